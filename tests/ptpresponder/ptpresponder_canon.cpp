// The Canon personality: the vendor operations, the event list and the viewfinder data of an EOS body.
#include "ptpresponder_canon.h"

#include <cstring>

namespace qxtest {

namespace {

// Scripts a Canon body on top of a PtpResponder by registering handlers that share one byte queue,
// events, and one property table, props. Record builders append size-prefixed records to the
// queue, called by a test or by a handler, and the GetEvent handler hands over the whole queue and
// empties it. Property writes change the table and queue the matching record; a full release press
// stores a photo in the responder and queues its transfer request. The handlers capture the
// CanonCamera by pointer, so it must stay in place as long as the responder may be asked for these
// operations.
enum : uint16_t {
    OP_Canon_GetPartialObject = 0x9107,
    OP_Canon_GetDeviceInfoEx = 0x9108,
    OP_Canon_SetDevicePropValueEx = 0x9110,
    OP_Canon_SetRemoteMode = 0x9114,
    OP_Canon_SetEventMode = 0x9115,
    OP_Canon_GetEvent = 0x9116,
    OP_Canon_TransferComplete = 0x9117,
    OP_Canon_CancelTransfer = 0x9118,
    OP_Canon_PCHDDCapacity = 0x911A,
    OP_Canon_RequestDevicePropValue = 0x9127,
    OP_Canon_RemoteReleaseOn = 0x9128,
    OP_Canon_RemoteReleaseOff = 0x9129,
    OP_Canon_GetViewFinderData = 0x9153,
    OP_Canon_DoAf = 0x9154,
    OP_Canon_DriveLens = 0x9155,
    OP_Canon_Zoom = 0x9158,
    OP_Canon_ZoomPosition = 0x9159,
    OP_Canon_AfCancel = 0x9160,
    EV_Canon_ObjectAddedEx = 0xC181,
    EV_Canon_RequestObjectTransfer = 0xC186,
    EV_Canon_PropValueChanged = 0xC189,
    EV_Canon_AvailListChanged = 0xC18A,
    EV_Canon_CameraStatusChanged = 0xC18B,
};

// Puts the least significant byte first on any host: 0x9000 goes out as 00 90 00 00.
void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// Bytes past the end count as zero: with only 34 12 left the result is 0x1234. A caller that needs
// a complete word has to check the length first.
uint32_t get_u32(const std::vector<uint8_t>& bytes, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
        v |= uint32_t(bytes[at + i]) << (8 * i);
    return v;
}

// Both ends belong to the range. A value of these codes can span several words, which the single
// u32 of a Prop can't hold, so the write handler keeps them apart from the table.
bool is_image_format(uint16_t code)
{
    return code >= 0xD120 && code <= 0xD123;
}

}  // namespace

CanonCamera::CanonCamera(PtpResponder& camera, const char* model) : m_camera(camera)
{
    camera.set_identity("Canon Inc.", model, "0123456789");
    mtpdeviceinfo_t& info = camera.deviceinfo();
    for (uint16_t op : {OP_Canon_GetPartialObject, OP_Canon_GetDeviceInfoEx, OP_Canon_SetDevicePropValueEx,
                        OP_Canon_SetRemoteMode, OP_Canon_SetEventMode, OP_Canon_GetEvent, OP_Canon_TransferComplete,
                        OP_Canon_CancelTransfer, OP_Canon_PCHDDCapacity, OP_Canon_RequestDevicePropValue,
                        OP_Canon_RemoteReleaseOn, OP_Canon_RemoteReleaseOff, OP_Canon_GetViewFinderData,
                        OP_Canon_DoAf, OP_Canon_DriveLens, OP_Canon_Zoom, OP_Canon_ZoomPosition, OP_Canon_AfCancel})
        array_push(info.supported_operations, op);

    // The map sorts by code, so reports come out in ascending order whatever the order here:
    // 0xD17C goes before 0xD1B0.
    props = {
        {0xD101, {{48, 56, 64}, 56}},         // Aperture
        {0xD102, {{0x0C, 0x60, 0x68}, 0x60}}, // ShutterSpeed (0x0C: Bulb)
        {0xD105, {{0, 1, 2, 3}, 3}},          // AutoExposureMode
        {0xD106, {{0, 1, 7}, 0}},             // DriveMode
        {0xD108, {{0, 1}, 0}},                // FocusMode
        {0xD111, {{}, 2}},                    // BatteryPower
        {0xD112, {{}, 0}},                    // BatterySelect
        {0xD11C, {{1, 4, 6}, 1}},             // CaptureDestination
        {0xD1B0, {{0, 1, 2}, 0}},             // EVFOutputDevice
        {0xD1B1, {{}, 1}},                    // EVFMode
        {0xD1B2, {{0, 1}, 0}},                // DepthOfFieldPreview
        {0xD1B8, {{}, 3}},                    // EVFRecordStatus
        {0xD1BA, {{0, 1}, 0}},                // LvAfSystem
        {0xD1BF, {{0, 1, 2}, 0}},             // MirrorLockupState
        {0xD17C, {{}, 1700000000}},           // UTCTime
    };

    const auto ok = [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return MTPRESPONSE_OK; };
    // These are acknowledged and nothing more: no record is queued and no state of the personality
    // changes.
    for (uint16_t op : {OP_Canon_SetRemoteMode, OP_Canon_TransferComplete, OP_Canon_CancelTransfer,
                        OP_Canon_PCHDDCapacity, OP_Canon_RequestDevicePropValue, OP_Canon_AfCancel,
                        OP_Canon_DriveLens, OP_Canon_Zoom, OP_Canon_ZoomPosition, OP_Canon_RemoteReleaseOff})
        camera.on(op, ok);
    // In-memory objects are fetched by the standard GetPartialObject handler, which takes the fourth
    // (position) parameter as it comes; the commands record it.
    camera.on(OP_Canon_GetDeviceInfoEx, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        mtpbuffer_write_u32(*out, 0);
        mtpbuffer_write_u32(*out, 1);
        mtpbuffer_write_u32(*out, EV_Canon_PropValueChanged);
        // The count must match the two loops below: 15 table entries and the 4 default listed
        // codes give 19. Both containers are read at request time, so a test can still change them
        // after construction.
        mtpbuffer_write_u32(*out, uint32_t(props.size() + listed.size()));
        for (const auto& entry : props)
            mtpbuffer_write_u32(*out, entry.first);
        for (uint16_t code : listed)
            mtpbuffer_write_u32(*out, code);
        return MTPRESPONSE_OK;
    });
    camera.on(OP_Canon_SetEventMode, [this](PtpResponder&, const PtpCommand& c, mtpbuffer_t*) -> uint16_t {
        // Each request with 1 as its first parameter queues the full state again, behind whatever
        // is already waiting, even if the mode was on. Another value, or no parameter, leaves the
        // queue alone.
        m_event_mode = !c.params.empty() && c.params[0] == 1;
        if (m_event_mode)
            report_state();
        return MTPRESPONSE_OK;
    });
    camera.on(OP_Canon_GetEvent, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        // Each record is delivered once. With nothing queued, the answer is just the 8-byte end
        // record.
        mtpbuffer_write_bytes(*out, events.data(), events.size());
        events.clear();
        put_u32(events, 8);  // the list's own end record, kept for the next answer
        put_u32(events, 0);
        mtpbuffer_write_bytes(*out, events.data(), events.size());
        events.clear();
        return MTPRESPONSE_OK;
    });
    camera.on(OP_Canon_SetDevicePropValueEx, [this](PtpResponder&, const PtpCommand& c, mtpbuffer_t*) -> uint16_t {
        const std::vector<uint8_t>& data = c.data_out;
        // The smallest packet taken is 12 bytes: its own size, the code and one value word. This
        // makes the reads at offsets 4 and 8 complete, and a refused packet never reaches writes.
        if (data.size() < 12 || get_u32(data, 0) != data.size())
            return 0x201C;  // InvalidDevicePropValue
        const uint16_t code = uint16_t(get_u32(data, 4));
        // Logged before the code is looked up, so writes to codes the table lacks show up too;
        // those are answered OK without an event.
        writes.emplace_back(code, std::vector<uint8_t>(data.begin() + 8, data.end()));
        if (is_image_format(code)) {
            std::vector<uint32_t> body{code};
            for (size_t at = 8; at + 4 <= data.size(); at += 4)
                body.push_back(get_u32(data, at));
            record(EV_Canon_PropValueChanged, body);
            return MTPRESPONSE_OK;
        }
        auto it = props.find(code);
        if (it != props.end()) {
            // The value isn't checked against the allowed list. Writing 0x68 to 0xD102 arrives as
            // the words 12, 0xD102, 0x68 and queues 16, 0xC189, 0xD102, 0x68.
            it->second.value = get_u32(data, 8);
            prop_value(code, it->second.value);
        }
        return MTPRESPONSE_OK;
    });
    camera.on(OP_Canon_RemoteReleaseOn, [this](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
        // Other parameters are answered OK without effect. The transfer request is queued between
        // the two status records, so a host reading in order learns of the photo before status 0.
        if (cmd.params.size() >= 2 && cmd.params[0] == 2 && cmd.params[1] == 1) {
            camera_status(1);
            if (deliver_on_release)
                transfer_request(next_handle++, 0x3801, photo);
            camera_status(0);
        }
        return MTPRESPONSE_OK;
    });
    camera.on(OP_Canon_DoAf, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return doaf_response; });
    camera.on(OP_Canon_GetViewFinderData, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        // Any other response leaves the data phase empty, even when viewfinder holds bytes.
        if (viewfinder_response == MTPRESPONSE_OK)
            mtpbuffer_write_bytes(*out, viewfinder.data(), viewfinder.size());
        return viewfinder_response;
    });
}

// Only the announcement goes; a handler registered for the code still answers. The search repeats
// after each removal, so duplicates go too.
void CanonCamera::unlist(uint16_t op_code)
{
    mtpdeviceinfo_t& info = m_camera.deviceinfo();
    uint64_t at = 0;
    while (array_lfind(info.supported_operations, op_code, &at))
        array_remove(info.supported_operations, at);
}

// The default table has ten properties with allowed values, so this queues 25 records: 10 lists
// and 15 values.
void CanonCamera::report_state()
{
    for (const auto& entry : props) {
        if (!entry.second.allowed.empty())
            avail_list(entry.first, entry.second.allowed);
        prop_value(entry.first, entry.second.value);
    }
}

// The size word counts itself and the code word: two body words give 8 + 4 * 2 = 16.
void CanonCamera::record(uint32_t code, const std::vector<uint32_t>& body)
{
    put_u32(events, uint32_t(8 + 4 * body.size()));
    put_u32(events, code);
    for (uint32_t v : body)
        put_u32(events, v);
}

// Nothing is framed or checked here; the caller's bytes must already hold the size and code words.
void CanonCamera::raw(const std::vector<uint8_t>& bytes)
{
    events.insert(events.end(), bytes.begin(), bytes.end());
}

void CanonCamera::prop_value(uint16_t code, uint32_t value)
{
    record(EV_Canon_PropValueChanged, {code, value});
}

void CanonCamera::avail_list(uint16_t code, const std::vector<uint32_t>& values)
{
    std::vector<uint32_t> body{code, 3, uint32_t(values.size())};
    body.insert(body.end(), values.begin(), values.end());
    record(EV_Canon_AvailListChanged, body);
}

// Each image takes four words, the constant 16 and its three numbers, so one image makes a 32-byte
// record and each further one adds 16 bytes.
void CanonCamera::image_format_value(uint16_t code, const std::vector<std::array<uint32_t, 3>>& images)
{
    std::vector<uint32_t> body{code, uint32_t(images.size())};
    for (const auto& image : images)
        body.insert(body.end(), {16, image[0], image[1], image[2]});
    record(EV_Canon_PropValueChanged, body);
}

void CanonCamera::camera_status(uint32_t status)
{
    record(EV_Canon_CameraStatusChanged, {status});
}

// Built by hand because the name can make the length something other than a multiple of four,
// which record() can't express. The name starts at offset 40 and ends with a zero byte:
// "IMG_0001.JPG" gives 40 + 12 + 1 = 53 bytes.
void CanonCamera::object_added(uint32_t handle, uint32_t size, const std::string& name)
{
    m_camera.add_object(handle, 0x00010001, 0x3801, name, std::vector<uint8_t>(size, uint8_t(handle)));
    std::vector<uint8_t> bytes;
    put_u32(bytes, 0);  // size, filled below
    put_u32(bytes, EV_Canon_ObjectAddedEx);
    // The format 0x3801 sits in the upper half of its word, so it lands in bytes 18 and 19 of the
    // record.
    for (uint32_t v : {handle, 0x00010001u, 0x38010000u, 0u, 0u, size, 0u, 0u})
        put_u32(bytes, v);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
    const uint32_t total = uint32_t(bytes.size());
    std::memcpy(bytes.data(), &total, 4);
    raw(bytes);
}

// The object is stored before it is announced, so the handle in the record can already be fetched.
void CanonCamera::transfer_request(uint32_t handle, uint16_t format, const std::vector<uint8_t>& bytes)
{
    m_camera.add_object(handle, 0, format, "IMG_0000.JPG", bytes);
    record(EV_Canon_RequestObjectTransfer, {handle, format, 0, uint32_t(bytes.size())});
}

void viewfinder_record(std::vector<uint8_t>& out, int32_t type, const std::vector<uint32_t>& body)
{
    put_u32(out, uint32_t(8 + 4 * body.size()));
    put_u32(out, uint32_t(type));
    for (uint32_t v : body)
        put_u32(out, v);
}

// The JPEG isn't padded, so a record appended after it may start at an offset that isn't a
// multiple of four.
void viewfinder_frame(std::vector<uint8_t>& out, const std::vector<uint8_t>& jpeg)
{
    put_u32(out, uint32_t(8 + jpeg.size()));
    put_u32(out, 1);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
}

}  // namespace qxtest
