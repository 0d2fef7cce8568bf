// The Sony Alpha personality: the handshake, the extended datasets and the device commands.
#include "ptpresponder_sony.h"

#include "image/image.h"
#include "image/imagecontext.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtpsony.h"
#include "qx/mtp/mtpspec_model.h"

#include <algorithm>
#include <memory>

namespace qxtest {

namespace {

// Simulates a Sony Alpha body on a PtpResponder, and offers helpers that make a test JPEG and
// prepare an mtpdevice_t. Properties added through add_property() are announced by the extended
// DeviceInfo and sent together in one dataset, both in the order of m_codes. Device commands are
// recorded and then acted on: a half press sets the focus result, a full press delivers a photo in
// the way chosen by delivery, and the power zoom moves the zoom position. The host sees these
// results through later dataset reads, events or objects, so the order of commands and reads
// matters.
enum : uint16_t {
    OP_SetPCMode = 0x9201,
    OP_GetDeviceInfoEx = 0x9202,
    OP_SetDevicePropValueEx = 0x9205,
    OP_SendDeviceCommand = 0x9207,
    OP_GetDevicePropValues = 0x9209,
    EV_ObjectAdded = 0x4002,
    EV_RequestObjectTransfer = 0xC206,
    PROP_FocusResult = 0xD213,
    PROP_PendingTransfers = 0xD215,
    PROP_ZoomInfo = 0xD25D,
    CTRL_HalfPress = 0xD2C1,
    CTRL_FullPress = 0xD2C2,
    CTRL_PowerZoom = 0xD2DD,
};

}  // namespace

SonyCamera::SonyCamera(PtpResponder& camera, uint16_t version) : m_camera(camera), m_version(version)
{
    camera.set_identity("Sony Corporation", "ILCE-7M3", "SONY-0001");
    // The handshake operations are in the standard DeviceInfo; the rest arrives with the extended one.
    array_push(camera.deviceinfo().supported_operations, uint16_t(OP_SetPCMode));
    array_push(camera.deviceinfo().supported_operations, uint16_t(OP_GetDeviceInfoEx));

    // The phase is recorded and the status word written whatever pc_mode_answer is, so a test can
    // refuse the handshake and still see which phases were tried.
    camera.on(OP_SetPCMode, [this](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        pc_mode_phases.push_back(cmd.params.empty() ? 0 : cmd.params[0]);
        mtpbuffer_write_u32(*out, 0);  // a status word the engine ignores
        return pc_mode_answer;
    });
    camera.on(OP_GetDeviceInfoEx, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        mtpbuffer_write_u16(*out, m_version);
        // Operations and events share the first code list and the property codes form the second.
        // Both are built on request, so a property added later appears only when the host asks
        // again.
        std::vector<uint16_t> first = ex_operations;
        first.insert(first.end(), ex_events.begin(), ex_events.end());
        write_code_list(*out, first);
        write_code_list(*out, m_codes);
        return MTPRESPONSE_OK;
    });
    camera.on(OP_GetDevicePropValues, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        // A test's values_payload replaces the dataset completely and also leaves the
        // pending-transfer value alone.
        const std::vector<uint8_t> bytes = values_payload ? *values_payload : properties_dataset();
        mtpbuffer_write_bytes(*out, bytes.data(), bytes.size());
        // A waiting photo is announced once; the engine then owns the transfer.
        if (!values_payload)
            if (mtppropertyinfo_t* p = m_camera.property(PROP_PendingTransfers))
                mtpvalue_set_s64(p->current_value, 0);
        return MTPRESPONSE_OK;
    });
    camera.on(OP_SetDevicePropValueEx, [](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
        return c.apply_property_write(cmd);
    });
    camera.on(OP_SendDeviceCommand, [this](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
        const uint16_t control = uint16_t(cmd.params.empty() ? 0 : cmd.params[0]);
        const std::vector<uint8_t>& d = cmd.data_out;
        // Missing data reads as 0, one byte as itself, and longer data as little-endian from its
        // first two bytes, so 02 and 02 00 both give 2. The real length is kept in
        // device_commands.
        const uint16_t data = d.empty() ? 0 : d.size() == 1 ? d[0] : uint16_t(d[0] | d[1] << 8);
        device_commands.push_back({control, data, d.size()});
        // Only the value 2 triggers the two shutter controls; other values are just recorded.
        if (control == CTRL_HalfPress && data == 2)
            m_camera.set_current(PROP_FocusResult, focus_result);
        else if (control == CTRL_FullPress && data == 2)
            full_press();
        else if (control == CTRL_PowerZoom) {
            // 0x01 and 0xFF only choose a direction. The position moves when another value ends
            // the pulse, by one zoom_units_per_pulse whatever the time between the two commands.
            if (data == 0x01)
                m_zoom_drive = 1;
            else if (data == 0xFF)
                m_zoom_drive = -1;
            else if (mtppropertyinfo_t* zoom = m_camera.property(PROP_ZoomInfo)) {
                // The position is the low 24 bits of the property. With 5 units per pulse, 0x01
                // followed by 0 moves 40 to 45, and 98 stops at 100. Storing the result clears the
                // upper byte.
                const int64_t position = int64_t(mtpvalue_as_u32(zoom->current_value) & 0xFFFFFF) +
                                         int64_t(m_zoom_drive) * zoom_units_per_pulse;
                mtpvalue_set_s64(zoom->current_value, std::clamp<int64_t>(position, 0, 100));
                m_zoom_drive = 0;
            }
        }
        return MTPRESPONSE_OK;
    });
}

mtppropertyinfo_t& SonyCamera::add_property(uint16_t code, uint16_t datatype, const std::vector<int64_t>& values,
                                            int64_t current, bool getset, uint8_t is_enabled)
{
    mtppropertyinfo_t& p = m_camera.add_enum_property(code, datatype, values, current, getset);
    m_camera.unlist_property(code);  // announced by the extended DeviceInfo only
    // Adding the same code again must not list it twice, as the dataset writes one entry per
    // listed code; the enabled flag is still updated.
    if (std::find(m_codes.begin(), m_codes.end(), code) == m_codes.end())
        m_codes.push_back(code);
    m_enabled[code] = is_enabled;
    return p;
}

mtppropertyinfo_t& SonyCamera::add_range_property(uint16_t code, uint16_t datatype, int64_t min, int64_t max,
                                                  int64_t step, int64_t current)
{
    mtppropertyinfo_t& p = add_property(code, datatype, {}, current);
    p.formflag = MTPPROPERTYFORM_Range;
    // add_property() has built an enumeration form, so it is freed before the range form is set up
    // in its place. The form takes the property's datatype so that its limits are written at the
    // same width as the value.
    mtpform_free(p.dataset);
    mtpform_init(p.dataset, MTPPROPERTYFORM_Range, datatype);
    mtpvalue_set_s64(p.dataset.min_value, min);
    mtpvalue_set_s64(p.dataset.max_value, max);
    mtpvalue_set_s64(p.dataset.step, step);
    return p;
}

// Writes the property count, a zero word and then the properties in listing order. Codes in
// m_codes need both a responder property and an m_enabled entry; add_property() creates them
// together.
std::vector<uint8_t> SonyCamera::properties_dataset() const
{
    mtpbuffer_t out;
    mtpbuffer_init(out);
    mtpbuffer_reset(out);
    mtpbuffer_write_u32(out, uint32_t(m_codes.size()));
    mtpbuffer_write_u32(out, 0);
    for (uint16_t code : m_codes) {
        const mtppropertyinfo_t* p = m_camera.property(code);
        mtpbuffer_write_u16(out, code);
        mtpbuffer_write_u16(out, p->datatype);
        mtpbuffer_write_u8(out, p->getset);
        mtpbuffer_write_u8(out, m_enabled.at(code));
        mtpbuffer_write_value(out, p->default_value);
        mtpbuffer_write_value(out, p->current_value);
        mtpbuffer_write_u8(out, p->formflag);
        mtpbuffer_write_form(out, p->dataset);
        // Version 300 carries a second list after the first for enumerations. It comes from
        // m_second when the code has an entry there and otherwise repeats the first list; range
        // properties have none.
        if (m_version == 300 && p->formflag == MTPPROPERTYFORM_Enumeration) {
            auto second = m_second.find(code);
            mtpform_t form;
            mtpform_init(form, MTPPROPERTYFORM_Enumeration, p->datatype);
            if (second != m_second.end())
                for (int64_t v : second->second)
                    mtpvalue_array_push_u64(form.values, uint64_t(v));
            else
                mtpvalue_copy(form.values, p->dataset.values);
            mtpbuffer_write_form(out, form);
            mtpform_free(form);
        }
    }
    // The bytes are copied out before the buffer that owns them is freed.
    std::vector<uint8_t> bytes(mtpbuffer_ptr(out), mtpbuffer_ptr(out) + mtpbuffer_num_bytes(out));
    mtpbuffer_free(out);
    return bytes;
}

void SonyCamera::full_press()
{
    switch (delivery) {
    case Delivery::Memory:
        // No event is pushed for a photo in memory: the host learns of it from the
        // pending-transfer value in the next dataset read.
        m_camera.add_object(CAPTURE_HANDLE, 0, 0x3801, "DSC00001.JPG", photo);
        m_camera.set_current(PROP_PendingTransfers, 0x8001);
        return;
    case Delivery::CardEvent: {
        // A new handle per press keeps successive card photos apart, even though they share a file
        // name.
        const uint32_t handle = m_next_card_handle++;
        m_camera.add_object(handle, 0x00010001, 0x3801, "DSC00002.JPG", photo);
        m_camera.push_event(EV_ObjectAdded, handle);
        return;
    }
    case Delivery::CardRequest:
        // Only the request is sent; no object is added for it.
        m_camera.push_event(EV_RequestObjectTransfer, 0);
        return;
    case Delivery::Nothing:
        return;
    }
}

// Encodes a uniform grey picture. If allocation, locking or encoding fails the result is empty, so
// callers can test for that.
std::vector<uint8_t> SonyCamera::jpeg(uint32_t width, uint32_t height)
{
    image_t img;
    image_init(&img);
    std::vector<uint8_t> out;
    uint32_t stride = 0;
    uint8_t* pixels = nullptr;
    if (image_alloc(&img, width, height, PIXELFORMAT_RGB_888, ORIENTATION_Invalid) &&
        image_lock(&img, nullptr, &stride, &pixels)) {
        // Rows are filled one at a time because the stride may be larger than the three bytes per
        // pixel that a row uses.
        for (uint32_t y = 0; y < height; ++y)
            std::fill(pixels + size_t(y) * stride, pixels + size_t(y) * stride + size_t(width) * 3, uint8_t(128));
        image_unlock(&img);
        buffer_t bytes;
        buffer_init(bytes);
        if (qx::ImageContext().encode(IMAGEFORMAT_JPEG, &img, bytes))
            out.assign(buffer_ptr(bytes), buffer_ptr(bytes) + buffer_num_bytes(bytes));
        buffer_free(bytes);
    }
    image_free(&img);
    return out;
}

// Fills a device record from the responder's DeviceInfo. When reading or parsing fails it returns
// false before the vendor, model and protocol are set.
bool SonyCamera::set_up_device(mtpdevice_t& device, const char* model)
{
    qx::MtpContext context;
    uint64_t pos = 0;
    if (!mtpdevice_read(device, context.buffer(), 0x1001, mtpparams_t{}) ||
        !mtpdeviceinfo_read(device.deviceinfo, context.buffer(), pos))
        return false;
    const string_t name = string_make(model);
    device.vendor = MTPVENDOR_Sony;
    // The model comes from the argument, not from the identity the responder reports, so one
    // scripted camera can stand for several bodies.
    device.model = mtpspec_identify_model_str(&name, MTPVENDOR_Sony);
    device.protocol = MTPPROTOCOL_SonyAlpha;
    mtpsony_setup(device);
    for (uint64_t i = 0; i < array_size(device.deviceinfo.supported_properties); ++i) {
        const uint16_t code = *array_get(device.deviceinfo.supported_properties, i);
        // Records that already exist are kept; the loop only fills gaps, so that supported
        // properties all have an entry. It needs device.protocol set beforehand, since the code is
        // assigned under that protocol.
        if (device.properties.count(code))
            continue;
        auto record = std::make_unique<mtppropertyinfo_t>();
        mtppropertyinfo_init(*record);
        mtppropertyinfo_set_code(*record, device.protocol, code);
        device.properties[code] = std::move(record);
    }
    device.sensor_width = 6000;
    device.sensor_height = 4000;
    device.is_connected = true;
    device.camera.status = CAMERASTATUS_Ready;
    return true;
}

}  // namespace qxtest
