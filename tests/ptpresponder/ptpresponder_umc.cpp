// The Sony UMC personality: the SDIO handshake, the extended datasets and the control writes.
#include "ptpresponder_umc.h"

#include "qx/mtp/mtp_value.h"

#include <algorithm>

namespace qxtest {

namespace {

// Scripts a responder to act as a camera: the constructor fills its property table and registers a
// handler for each extended operation. The handlers that need the camera's own state capture this,
// so the object has to stay at its address while the responder can still call them. Property
// values live in the responder's table, and m_codes holds the order in which both extended
// datasets list them. Control writes change that table or the zoom drive, and the host sees the
// result on its next read of the all-properties dataset. That read changes state as well: it
// advances a held zoom and withdraws the photo announcement.
enum : uint16_t {
    OP_GetAllExtDevicePropInfo = 0x96F6,
    OP_ControlDevice = 0x96F8,
    OP_SetExtDevicePropValue = 0x96FA,
    OP_GetExtDeviceInfo = 0x96FD,
    OP_Connect = 0x96FE,
    CTRL_MovieRecording = 0xD60F,
    CTRL_S2 = 0xD617,
    CTRL_S1 = 0xD61D,
    CTRL_ZoomTele = 0xD63C,
    CTRL_ZoomWide = 0xD63E,
};

// A value as the dataset carries it; byte arrays with their u32 count.
void write_value(mtpbuffer_t& out, const mtpvalue_t& value)
{
    // Other types go straight to the general writer. A one-element byte array holding 40 becomes
    // the count 1 in four bytes and then the byte 40.
    if (value.type != MTPDATATYPE_AUINT8) {
        mtpbuffer_write_value(out, value);
        return;
    }
    const uint64_t n = mtpvalue_array_size(value);
    mtpbuffer_write_u32(out, uint32_t(n));
    for (uint64_t i = 0; i < n; ++i)
        mtpbuffer_write_u8(out, uint8_t(mtpvalue_array_u32_at(value, i)));
}

}  // namespace

UmcCamera::UmcCamera(PtpResponder& camera) : m_camera(camera)
{
    camera.set_identity("Sony Corporation", "UMC-R10C", "UMC-0001");
    // The handshake operations are in the standard DeviceInfo; the rest arrives with the extended one.
    array_push(camera.deviceinfo().supported_operations, uint16_t(OP_Connect));
    array_push(camera.deviceinfo().supported_operations, uint16_t(OP_GetExtDeviceInfo));
    add_property(FOCUS_MODE, MTPDATATYPE_UINT16, {1, 2}, 2);
    add_property(SHOOTING_FILE_INFO, MTPDATATYPE_UINT16, {}, 0);
    add_property(MOVIE_RECORDING_STATE, MTPDATATYPE_UINT8, {0, 1}, 0);
    add_property(FOCUS_INDICATOR, MTPDATATYPE_UINT16, {}, 0);
    add_property(OPERATING_MODE, MTPDATATYPE_UINT8, {1, 2, 3}, 1);
    // ZoomInfo is a byte array: position first.
    mtppropertyinfo_t& zoom = add_property(ZOOM_INFO, MTPDATATYPE_UINT8, {}, 0);
    // add_property builds enumerations of scalars, so the entry is reshaped here. The old form is
    // freed before an empty one takes its place, and set_zoom_position then replaces both scalar
    // values with arrays.
    zoom.datatype = MTPDATATYPE_AUINT8;
    mtpform_free(zoom.dataset);
    zoom.formflag = MTPPROPERTYFORM_None;
    mtpform_init(zoom.dataset, MTPPROPERTYFORM_None, MTPDATATYPE_AUINT8);
    set_zoom_position(0);

    camera.on(OP_Connect, [this](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        // A parameter the host left out reads as 0, so a short Connect is still recorded before
        // its keys are compared.
        const auto param = [&](size_t i) { return i < cmd.params.size() ? cmd.params[i] : 0u; };
        connects.push_back({param(0), param(1), param(2)});
        mtpbuffer_write_u32(*out, 0);  // a status word the engine ignores
        // The phase does not influence the answer. key is read on each call, so a test can change
        // it after construction.
        return param(1) == key && param(2) == key ? MTPRESPONSE_OK : MTPRESPONSE_GeneralError;
    });
    camera.on(OP_GetExtDeviceInfo, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        // The counter rises before the comparison: with ext_info_failures at 2, calls 1 and 2
        // answer busy and call 3 succeeds.
        if (++ext_info_calls <= ext_info_failures)
            return MTPRESPONSE_DeviceBusy;
        mtpbuffer_write_u16(*out, 200);
        write_code_list(*out, {OP_GetAllExtDevicePropInfo, OP_ControlDevice, OP_SetExtDevicePropValue});
        write_code_list(*out, m_codes);
        return MTPRESPONSE_OK;
    });
    camera.on(OP_GetAllExtDevicePropInfo, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        // The zoom moves before the values are written, so this read already carries the new
        // position. At 95 with a drive of +1 and 10 units per read, the sum 105 is held at 100,
        // which also keeps it within the byte.
        if (m_zoom_drive != 0)
            set_zoom_position(uint8_t(std::clamp(zoom_position() + m_zoom_drive * zoom_units_per_read, 0, 100)));
        mtpbuffer_write_u64(*out, m_codes.size());
        for (uint16_t code : m_codes) {
            const mtppropertyinfo_t* p = m_camera.property(code);
            mtpbuffer_write_u16(*out, code);
            mtpbuffer_write_u16(*out, p->datatype);
            mtpbuffer_write_u8(*out, p->getset);
            mtpbuffer_write_u8(*out, 1);  // enabled
            write_value(*out, p->default_value);
            write_value(*out, p->current_value);
            mtpbuffer_write_u8(*out, p->formflag);
            mtpbuffer_write_form(*out, p->dataset);
        }
        // A photo is announced once; the engine then owns the transfer.
        m_camera.set_current(SHOOTING_FILE_INFO, 0);
        return MTPRESPONSE_OK;
    });
    camera.on(OP_SetExtDevicePropValue, [](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
        return c.apply_property_write(cmd);
    });
    camera.on(OP_ControlDevice, [this](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
        const uint16_t control = uint16_t(cmd.params.empty() ? 0 : cmd.params[0]);
        const std::vector<uint8_t>& d = cmd.data_out;
        // One byte is taken as it is, two are little-endian, and bytes beyond the second are
        // ignored: 02 00 gives 2.
        const uint16_t data = d.empty() ? 0 : d.size() == 1 ? d[0] : uint16_t(d[0] | d[1] << 8);
        controls.emplace_back(control, data);
        // The value 2 counts as a press and every other value as a release. Controls the switch
        // does not know are still recorded and answered with OK.
        const bool down = data == 2;
        switch (control) {
        case CTRL_S1:
            if (down)
                c.set_current(FOCUS_INDICATOR, focus_result);
            break;
        case CTRL_S2:
            if (down && takes_photo) {
                // The picture is added only while the handle is free, so a second press before the
                // first picture is removed announces the existing object again.
                if (!c.object_info(CAPTURE_HANDLE))
                    c.add_object(CAPTURE_HANDLE, 0, 0x3801, "DSC00001.JPG", std::vector<uint8_t>(256, 0x5A));
                c.set_current(SHOOTING_FILE_INFO, 0x8001);
            }
            break;
        case CTRL_MovieRecording:
            c.set_current(MOVIE_RECORDING_STATE, down ? 1 : 0);
            break;
        case CTRL_ZoomTele:
            // Only the direction is stored; the position changes when the dataset is read.
            // Releasing either zoom control stops the drive, whichever one started it.
            m_zoom_drive = down ? 1 : 0;
            break;
        case CTRL_ZoomWide:
            m_zoom_drive = down ? -1 : 0;
            break;
        default:
            break;
        }
        return MTPRESPONSE_OK;
    });
}

// Creates the entry in the responder's table first, then records its code. Adding a code again
// replaces nothing in m_codes, so it keeps its first place in the dataset order and is listed
// once.
mtppropertyinfo_t& UmcCamera::add_property(uint16_t code, uint16_t datatype, const std::vector<int64_t>& values,
                                           int64_t current)
{
    mtppropertyinfo_t& p = m_camera.add_enum_property(code, datatype, values, current);
    m_camera.unlist_property(code);  // announced by the extended DeviceInfo only
    if (std::find(m_codes.begin(), m_codes.end(), code) == m_codes.end())
        m_codes.push_back(code);
    return p;
}

// Builds a fresh one-element array and copies it into both the current and the default value, so
// the two records agree. The property must already be in the table, which is why the constructor
// calls this after adding it.
void UmcCamera::set_zoom_position(uint8_t position)
{
    mtppropertyinfo_t* zoom = m_camera.property(ZOOM_INFO);
    qx::MtpValue v(MTPDATATYPE_AUINT8);
    mtpvalue_array_push_u64(v, position);
    mtpvalue_copy(zoom->current_value, v);
    mtpvalue_copy(zoom->default_value, v);
}

// Reads the first array element, and gives 0 when the array is empty.
int32_t UmcCamera::zoom_position() const
{
    const mtppropertyinfo_t* zoom = m_camera.property(ZOOM_INFO);
    return mtpvalue_array_size(zoom->current_value) ? int32_t(mtpvalue_array_u32_at(zoom->current_value, 0)) : 0;
}

}  // namespace qxtest
