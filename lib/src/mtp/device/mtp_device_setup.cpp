// Device setup, identification, connection and close.
//
// Setup runs once the transport is open: the camera's DeviceInfo names its maker, model and protocol,
// the protocol's setup fills the hook table, and the camera is recorded in the database (model, camera
// row keyed "make|model|serial", metadata row) before it is left Disconnected or connected at once.
// Identification runs again on DeviceInfoChanged; it resets hooks, counters and task state but keeps
// the connection, the objects and the downloads.
//
// The DeviceInfo and the per-format object property lists come from the camera and are parsed by the
// dataset readers, which check every field against the received bytes; nothing here reads raw bytes.
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpgeneric.h"

#include "qx/camera/cameracontext.h"
#include "qx/core/log.h"
#include "qx/db/schemacontext.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtpnames.h"
#include "qx/mtp/mtpspec_model.h"
#include "mtp_device_internal.h"

#include <memory>

namespace {

enum : uint16_t {
    OP_GetDeviceInfo = 0x1001,
    OP_GetObjectPropsSupported = 0x9801,
};

constexpr uint16_t PROPERTY_NONE = 0x5000;

// Everything identification flags as changed, and what the next step must read again.
constexpr uint32_t IDENTIFY_CHANGED =
    CAMERAUPDATEFLAG_Status | CAMERAUPDATEFLAG_DeviceInfo | CAMERAUPDATEFLAG_PropertyValue |
    CAMERAUPDATEFLAG_PropertyRange | CAMERAUPDATEFLAG_Power | CAMERAUPDATEFLAG_DateTime | CAMERAUPDATEFLAG_Capture |
    CAMERAUPDATEFLAG_Autofocus | CAMERAUPDATEFLAG_LiveviewImage | CAMERAUPDATEFLAG_LiveviewStatus |
    CAMERAUPDATEFLAG_Video | CAMERAUPDATEFLAG_Bulb | CAMERAUPDATEFLAG_MirrorLockup | CAMERAUPDATEFLAG_MemoryCard |
    CAMERAUPDATEFLAG_ShutterButton | CAMERAUPDATEFLAG_PowerZoom;
constexpr uint32_t IDENTIFY_REFRESH = CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange |
                                      CAMERAUPDATEFLAG_Power | CAMERAUPDATEFLAG_MemoryCard;
static_assert(IDENTIFY_CHANGED == 0xC3FFE8 && IDENTIFY_REFRESH == 0x201C0, "identification bits");

// Binds the fifteen camera properties the standard way; a protocol without a setup of its own gets
// only this and the hooks a reset installs.
void builtin_setup(mtpdevice_t& device)
{
    for (mtpcameraproperty_t& binding : device.camera_properties)
        mtpcameraproperty_bind(binding, device);
}

mtpprotocol_setup_t g_protocol_setups[MtpProtocol_num_names] = {};

void run_protocol_setup(mtpdevice_t& obj)
{
    const uint8_t protocol = obj.protocol < MtpProtocol_num_names ? obj.protocol : uint8_t(MTPPROTOCOL_Standard);
    mtpprotocol_setup_t setup = g_protocol_setups[protocol];
    (setup ? setup : builtin_setup)(obj);
}

// One list of object property codes per capture format, in the DeviceInfo's order, so that a later
// query by format finds its list at the format's index. A camera without the operation gets empty lists.
void mtpdevice_query_object_props(mtpdevice_t& obj)
{
    mtpdeviceinfo_t& info = obj.deviceinfo;
    const bool listed = mtpdeviceinfo_has_operation(info, OP_GetObjectPropsSupported);
    for (uint64_t i = 0; i < array_size(info.capture_formats); ++i) {
        const uint16_t format = *array_get(info.capture_formats, i);
        array_t<uint16_t> codes;
        array_init(codes);
        if (listed) {
            qx::MtpContext context;
            mtpbuffer_t& buffer = context.buffer();
            uint64_t pos = 0;
            if (!mtpdevice_read(obj, buffer, OP_GetObjectPropsSupported, mtpparams_make({format})) ||
                !mtpbuffer_read_u16_array(buffer, pos, codes)) {
                array_clear(codes);
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to query object properties for format: %s",
                           mtpdevice_name(obj), string_cstr(mtpspec_format_name(obj.protocol, format)));
            }
        }
        if (!array_push(info.object_properties, codes))
            array_free(codes);
    }
}

void derive_supported_flags(mtpdevice_t& obj)
{
    const mtphooks_t& h = obj.hooks;
    camera_t& c = obj.camera;
    c.capture.is_supported = true;
    c.bulb.is_supported = h.start_bulb && h.stop_bulb;
    c.autofocus.is_supported = h.autofocus != nullptr;
    c.liveview.is_supported = h.enable_liveview != nullptr;
    c.liveview.is_zoom_supported = h.enable_liveview_zoom != nullptr;
    c.liveview.is_focus_supported = h.liveview_focus != nullptr;
    c.liveview.is_dof_supported = h.enable_liveview_dof != nullptr;
    c.video.is_supported = h.enable_video != nullptr;
    c.mirrorlockup.is_supported = obj.camera_properties[CAMERAPROPERTYTYPE_MirrorLockup].code != PROPERTY_NONE;
    c.shutterbutton.is_supported = h.set_shutter_button != nullptr;
    c.powerzoom.is_supported = h.powerzoom_position || h.powerzoom_direction;
}

void rebuild_property_table(mtpdevice_t& obj)
{
    for (auto& entry : obj.properties)
        mtppropertyinfo_free(*entry.second);
    obj.properties.clear();
    const array_t<uint16_t>& codes = obj.deviceinfo.supported_properties;
    for (uint64_t i = 0; i < array_size(codes); ++i) {
        const uint16_t code = *array_get(codes, i);
        if (obj.properties.count(code))
            continue;  // a camera that lists a code twice still gets one record
        auto record = std::make_unique<mtppropertyinfo_t>();
        mtppropertyinfo_init(*record);
        mtppropertyinfo_set_code(*record, obj.protocol, code);
        obj.properties.emplace(code, std::move(record));
    }
}

// Records the camera (model, camera row, metadata row) in one transaction; a database failure rolls
// it back and setup goes on.
void record_camera(mtpdevice_t& obj)
{
    qx::SchemaContext schema(true);
    qx::DbTransaction transaction = schema.beginTransaction();
    const CameraModelId modelId = schema.insertCameraModelMakeModel(transaction, &obj.camera.make, &obj.camera.model);
    const CameraId cameraId =
        schema.insertOrIgnoreCamera(transaction, modelId, &obj.camera.key, &obj.camera.serial_number);
    const CameraMetadataId metadataId = schema.insertOrIgnoreCameraMetadata(transaction, cameraId, &obj.camera.model);
    qx_ASSERT(metadataId.isValid());
    transaction.commit();

    const qx::CameraModelRecord model = schema.getCameraModel(modelId);
    if (model.id.isValid() && model.sensor_width > 0 && model.sensor_height > 0) {
        obj.sensor_width = uint32_t(model.sensor_width);
        obj.sensor_height = uint32_t(model.sensor_height);
    }
}

// Ends the running task of each kind as failed, in the order a close takes them.
void end_pending_tasks(mtpdevice_t& obj)
{
    camera_t& c = obj.camera;
    if (c.capture.is_pending)
        mtpdevice_capture_done(obj, false);
    if (c.autofocus.is_pending)
        mtpdevice_autofocus_done(obj, false);
    if (c.bulb.is_pending)
        mtpdevice_bulb_done(obj, false);
    if (c.video.is_pending)
        mtpdevice_video_done(obj, c.video.is_enabled, false);
    if (c.powerzoom.is_pending)
        mtpdevice_powerzoom_done(obj, false);
}

}  // namespace

void mtpdevice_set_protocol_setup(MtpProtocol protocol, mtpprotocol_setup_t setup)
{
    if (protocol < MtpProtocol_num_names)
        g_protocol_setups[protocol] = setup;
}

void camerakey_build(string_t& key, const string_t& serial_number, const string_t& make, const string_t& model)
{
    string_clear(&key);
    if (string_is_empty(&serial_number) || string_is_empty(&make) || string_is_empty(&model))
        return;
    string_format(&key, "%s|%s|%s", string_cstr(&make), string_cstr(&model), string_cstr(&serial_number));
}

bool mtpdevice_setup(mtpdevice_t& obj, mtptransport_execute_t execute, mtptransport_data_t read,
                     mtptransport_data_t write, mtptransport_has_event_t has_event,
                     mtptransport_pop_event_t pop_event, mtptransport_set_latch_t set_latch, void* userctx)
{
    obj.userctx = userctx;
    obj.execute = execute;
    obj.read = read;
    obj.write = write;
    obj.has_event = has_event;
    obj.pop_event = pop_event;
    obj.set_latch = set_latch;

    if (!mtpdevice_query_device_info(obj)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to query PTP device info", mtpdevice_name(obj));
        return false;
    }
    if (obj.hooks.setup && !obj.hooks.setup(obj)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to setup PTP device", mtpdevice_name(obj));
        return false;
    }
    string_assign(&obj.camera.make, &obj.deviceinfo.manufacturer);
    string_assign(&obj.camera.model, &obj.deviceinfo.model);
    string_assign(&obj.camera.serial_number, &obj.deviceinfo.serial_number);
    camerakey_build(obj.camera.key, obj.camera.serial_number, obj.camera.make, obj.camera.model);
    if (string_is_empty(&obj.camera.key))
        return false;

    record_camera(obj);
    mtpdevice_update(obj);
    mtpdevice_set_status(obj, CAMERASTATUS_Disconnected);

    if (qx::CameraContext().autoConnect() || obj.connect_requested)
        mtpdevice_connect(obj);
    obj.connect_requested = false;
    return true;
}

bool mtpdevice_query_device_info(mtpdevice_t& obj)
{
    {
        qx::MtpContext context;
        mtpbuffer_t& buffer = context.buffer();
        uint64_t pos = 0;
        if (!mtpdevice_read(obj, buffer, OP_GetDeviceInfo, mtpparams_t{}) ||
            !mtpdeviceinfo_read(obj.deviceinfo, buffer, pos))
            return false;
    }
    mtpdevice_query_object_props(obj);
    mtpdevice_reset(obj);

    const MtpVendor vendor = mtpspec_identify_vendor(obj.deviceinfo);
    const uint16_t model = mtpspec_identify_model(obj.deviceinfo, vendor);
    const MtpProtocol protocol = mtpspec_identify_protocol(obj.deviceinfo, vendor, model);
    obj.vendor = vendor;
    obj.model = model;
    obj.protocol = protocol;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "identified camera as: %s %s (%s)",
               string_cstr(MtpVendor_to_string(vendor)), string_cstr(mtpspec_model_name(model)),
               string_cstr(MtpProtocol_to_string(protocol)));

    run_protocol_setup(obj);
    // Reported, not fatal: the transactions and property reads step around a missing hook.
    qx_ASSERT(obj.hooks.read_devicepropdesc != nullptr);
    qx_ASSERT(obj.hooks.read_devicepropvalue != nullptr);
    qx_ASSERT(obj.hooks.write_devicepropvalue != nullptr);
    qx_ASSERT(obj.hooks.compute_str != nullptr);
    qx_ASSERT(obj.hooks.record_error != nullptr);
    qx_ASSERT(obj.hooks.record_zero_read != nullptr);

    derive_supported_flags(obj);
    mtpdeviceinfo_log(obj.deviceinfo, obj.protocol);
    mtpdevice_set_changed(obj, IDENTIFY_CHANGED);
    mtpdevice_request_refresh(obj, IDENTIFY_REFRESH);
    for (uint32_t type = 0; type < CAMERA_NUM_PROPERTIES; ++type)
        mtpdevice_mark_property_range_changed(obj, type);
    rebuild_property_table(obj);
    return true;
}

bool mtpdevice_connect(mtpdevice_t& obj)
{
    if (obj.is_connected)
        return true;
    obj.is_connected = true;
    mtpdevice_set_status(obj, CAMERASTATUS_Ready);
    array_clear(obj.properties_to_read);
    array_clear(obj.pending_events);
    for (mtpobjectinfo_t& info : obj.card_objects)
        mtpobjectinfo_free(info);
    obj.card_objects.clear();
    for (auto& entry : obj.properties) {
        entry.second->needs_desc = 1;
        entry.second->needs_value = 1;
        array_push(obj.properties_to_read, entry.first);
    }
    for (mtpcameraproperty_t& binding : obj.camera_properties)
        mtpcameraproperty_invalidate(binding);

    if (obj.hooks.connect && !obj.hooks.connect(obj)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to connect PTP device", mtpdevice_name(obj));
        // Not left connected: a device that stayed Ready would make every later connect a silent
        // success without the camera ever having been prepared.
        obj.is_connected = false;
        mtpdevice_set_status(obj, CAMERASTATUS_Error);
        return false;
    }

    // Every protocol: the live view's sensor size is the widest image size the camera offers.
    mtpgeneric_read_sensor_size(obj);
    obj.refresh &= ~uint32_t(CAMERAUPDATEFLAG_MemoryCard);
    mtpdevice_count_cards(obj);

    qx::CameraContext session;
    mtpdevice_set_batch_num(obj, int32_t(session.batchNum()));
    mtpdevice_set_liveview_fps(obj, int32_t(session.defaultLiveviewFPS()), int32_t(session.defaultVideoFPS()));
    string_t value;
    string_init(&value);
    for (uint32_t type = 0; type < CAMERA_NUM_PROPERTIES; ++type) {
        session.defaultPropertyValue(CameraPropertyType(type), &value);
        if (string_not_empty(&value))
            mtpdevice_set_property(obj, CameraPropertyType(type), value);
    }
    string_free(&value);

    if (session.autoSynchroniseTime())
        mtpdevice_write_datetime(obj, 0, TIMEUNIT_Milliseconds);
    else
        mtpdevice_read_datetime(obj);
    if (obj.hooks.update_power)
        obj.hooks.update_power(obj);
    obj.relink_query_pending = true;
    obj.autoimport_pending = session.autoImport();
    return true;
}

void mtpdevice_close(mtpdevice_t& obj, bool lost)
{
    if (lost)
        mtpdevice_set_status(obj, CAMERASTATUS_Lost);
    // The photos saved meanwhile are published with the camera's last state (a lost camera's card
    // keeps its copies).
    mtpdevice_apply_saves(obj);
    if (obj.is_connected) {
        if (array_not_empty(obj.pending_downloads)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] PTP device has pending downloads: %llu",
                       mtpdevice_name(obj), (unsigned long long)array_size(obj.pending_downloads));
            mtpdevice_flush_downloads(obj);
        }
        if (!lost && obj.hooks.disconnect)
            obj.hooks.disconnect(obj);
        end_pending_tasks(obj);
        if (!lost) {
            mtpdevice_enable_liveview_dof(obj, false);
            mtpdevice_enable_liveview(obj, false);
            if (obj.camera.video.is_enabled)
                mtpdevice_enable_video(obj, false, 0);
        }
        obj.is_connected = false;
    }
    mtpdevice_clear_camera_state(obj, POWERSOURCE_Unknown);
    if (!lost)
        mtpdevice_set_status(obj, CAMERASTATUS_Disconnected);
}

void mtpdevice_disconnect(mtpdevice_t& obj)
{
    mtpdevice_close(obj, false);
}

void mtpdevice_close_lost(mtpdevice_t& obj)
{
    mtpdevice_close(obj, true);
}
