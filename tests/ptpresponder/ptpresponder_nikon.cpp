// The Nikon personality: the vendor operations and events a Nikon session uses.
#include "ptpresponder_nikon.h"

#include <algorithm>

namespace qxtest {

namespace {

// Plays the Nikon side of a PTP session by registering lambdas on a PtpResponder. The constructor
// installs the session, autofocus and capture operations, and add_liveview() adds the live-view
// ones in a separate call. Lambdas that need state keep the this pointer and read the public
// fields when a command arrives, so a test can change those fields between commands, and the
// object has to stay at its address while the responder can still dispatch. AfDrive and
// DeviceReady cooperate through m_busy and m_after_busy, and a capture reaches the host through
// the events queue that GetEvent drains.
enum : uint16_t {
    OP_InitiateCapture = 0x100E,
    OP_Nikon_InitiateCaptureRecInSdram = 0x90C0,
    OP_Nikon_AfDrive = 0x90C1,
    OP_Nikon_ChangeCameraMode = 0x90C2,
    OP_Nikon_DeleteImagesInSdram = 0x90C3,
    OP_Nikon_GetEvent = 0x90C7,
    OP_Nikon_DeviceReady = 0x90C8,
    OP_Nikon_StartLiveView = 0x9201,
    OP_Nikon_EndLiveView = 0x9202,
    OP_Nikon_GetLiveViewImage = 0x9203,
    OP_Nikon_MfDrive = 0x9204,
    OP_Nikon_ChangeAfArea = 0x9205,
    OP_Nikon_GetVendorStorageIDs = 0x9209,
    OP_Nikon_StartMovieRecInCard = 0x920A,
    OP_Nikon_EndMovieRec = 0x920B,
    OP_Nikon_TerminateCapture = 0x920C,
    EV_Nikon_ObjectAddedInSdram = 0xC101,
    EV_Nikon_CaptureCompleteRecInSdram = 0xC102,
    PROP_Nikon_RecordingMedia = 0xD10B,
    PROP_Nikon_ApplicationMode = 0xD1F0,
    PROP_Nikon_AfAtLiveView = 0xD05D,
    PROP_Nikon_LiveViewStatus = 0xD1A2,
    PROP_Nikon_LiveViewExposurePreview = 0xD1A5,
    PROP_Nikon_LiveViewImageSize = 0xD1AC,
    PROP_Nikon_LiveViewZoomArea = 0xD1BD,
};

}  // namespace

NikonCamera::NikonCamera(PtpResponder& camera) : m_camera(camera)
{
    camera.set_identity("Nikon Corporation", "Z 6_2", "NZ6II-0001");
    mtpdeviceinfo_t& info = camera.deviceinfo();
    for (uint16_t op : {OP_Nikon_InitiateCaptureRecInSdram, OP_Nikon_AfDrive, OP_Nikon_ChangeCameraMode,
                        OP_Nikon_DeleteImagesInSdram, OP_Nikon_GetEvent, OP_Nikon_DeviceReady,
                        OP_Nikon_GetVendorStorageIDs, OP_Nikon_TerminateCapture})
        array_push(info.supported_operations, op);
    camera.add_enum_property(PROP_Nikon_ApplicationMode, MTPDATATYPE_UINT8, {0, 1}, 0);
    camera.add_enum_property(PROP_Nikon_RecordingMedia, MTPDATATYPE_UINT8, {0, 1, 2}, 0);

    camera.on(OP_Nikon_ChangeCameraMode, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
        return MTPRESPONSE_OK;
    });
    camera.on(OP_Nikon_DeleteImagesInSdram, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
        return MTPRESPONSE_OK;
    });
    camera.on(OP_Nikon_TerminateCapture, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
        return MTPRESPONSE_OK;
    });
    // Scripted codes go first and leave the busy count untouched, so ready_script delays a running
    // autofocus sequence instead of shortening it. With an empty script and af_busy_polls at 2,
    // the polls after an AfDrive answer busy, busy, af_result, and then OK.
    camera.on(OP_Nikon_DeviceReady, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
        ++device_ready_calls;
        if (!ready_script.empty()) {
            const uint16_t code = ready_script.front();
            ready_script.pop_front();
            return code;
        }
        if (m_busy > 0) {
            --m_busy;
            return MTPRESPONSE_DeviceBusy;
        }
        // The autofocus result is handed out once. Without the reset to OK, a failed drive would
        // be reported again on later polls.
        const uint16_t code = m_after_busy;
        m_after_busy = MTPRESPONSE_OK;
        return code;
    });
    // OK here only means the drive was accepted; its outcome comes from DeviceReady. Both settings
    // are copied now, so later changes to them affect the next drive, and a second AfDrive
    // restarts the count.
    camera.on(OP_Nikon_AfDrive, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
        m_busy = af_busy_polls;
        m_after_busy = af_result;
        return MTPRESPONSE_OK;
    });
    // The answer is a u16 count followed by six bytes per event: two events make 14 bytes, and an
    // empty queue gives just the two-byte zero count.
    camera.on(OP_Nikon_GetEvent, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        mtpbuffer_write_u16(*out, uint16_t(events.size()));
        for (const mtpevent_t& e : events) {
            mtpbuffer_write_u16(*out, e.code);
            mtpbuffer_write_u32(*out, e.param);
        }
        // Emptying the queue after writing delivers an event once; otherwise the next poll would
        // announce the same capture again.
        events.clear();
        return MTPRESPONSE_OK;
    });
    camera.on(OP_Nikon_GetVendorStorageIDs, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        array_t<uint32_t> ids;
        array_init(ids);
        for (uint32_t id : storage_ids)
            array_push(ids, id);
        mtpbuffer_write_u32_array(*out, ids);
        array_free(ids);
        return MTPRESPONSE_OK;
    });
    // A capture into memory: the photo appears at the fixed SDRAM handle, announced by the event list.
    auto capture = [this](PtpResponder& c, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
        // The handle is fixed, so a repeated capture finds the object already present and does not
        // add it twice. The events below are queued on every capture regardless.
        if (!c.object_info(SDRAM_HANDLE))
            c.add_object(SDRAM_HANDLE, 0, 0x3801, "DSC_0001.JPG", photo);
        events.push_back({EV_Nikon_ObjectAddedInSdram, SDRAM_HANDLE});
        events.push_back({EV_Nikon_CaptureCompleteRecInSdram, 0});
        return MTPRESPONSE_OK;
    };
    camera.on(OP_Nikon_InitiateCaptureRecInSdram, capture);
}

void NikonCamera::add_liveview(const std::vector<int64_t>& zoom_values)
{
    PtpResponder& c = m_camera;
    for (uint16_t op : {OP_Nikon_StartLiveView, OP_Nikon_EndLiveView, OP_Nikon_GetLiveViewImage, OP_Nikon_MfDrive,
                        OP_Nikon_ChangeAfArea, OP_Nikon_StartMovieRecInCard, OP_Nikon_EndMovieRec})
        array_push(c.deviceinfo().supported_operations, op);
    // The trailing false makes the property read-only for the host; its value changes through the
    // start and end handlers below.
    c.add_enum_property(PROP_Nikon_LiveViewStatus, MTPDATATYPE_UINT8, {0, 1}, 0, false);
    c.add_enum_property(PROP_Nikon_LiveViewZoomArea, MTPDATATYPE_UINT8, zoom_values, 0);
    c.add_enum_property(PROP_Nikon_AfAtLiveView, MTPDATATYPE_UINT8, {0, 1, 2, 3}, 0);
    c.add_enum_property(PROP_Nikon_LiveViewImageSize, MTPDATATYPE_UINT8, {1, 2, 3}, 1);
    c.add_enum_property(PROP_Nikon_LiveViewExposurePreview, MTPDATATYPE_UINT8, {0, 1}, 0);

    // Builds a handler with the target state copied into it, so starting and ending live view
    // share one body.
    auto switch_to = [](int64_t state) {
        return [state](PtpResponder& cam, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
            cam.set_current(PROP_Nikon_LiveViewStatus, state);
            return MTPRESPONSE_OK;
        };
    };
    c.on(OP_Nikon_StartLiveView, switch_to(1));
    c.on(OP_Nikon_EndLiveView, switch_to(0));
    auto ok = [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return MTPRESPONSE_OK; };
    for (uint16_t op : {OP_Nikon_MfDrive, OP_Nikon_ChangeAfArea, OP_Nikon_StartMovieRecInCard, OP_Nikon_EndMovieRec})
        c.on(op, ok);
    c.on(OP_Nikon_GetLiveViewImage, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        const std::vector<uint8_t> bytes = liveview_payload ? *liveview_payload : liveview_data();
        mtpbuffer_write_bytes(*out, bytes.data(), bytes.size());
        return MTPRESPONSE_OK;
    });
}

std::vector<uint8_t> NikonCamera::liveview_data() const
{
    // The size covers the information block and the gap before the frame, whichever ends later.
    // With the defaults that is max(0 + 42, 64) = 64 bytes, and a 1000-byte frame then grows the
    // data to 1064.
    std::vector<uint8_t> data(std::max<size_t>(info_offset + 42, frame_offset), 0);
    for (size_t i = 0; i < 12; ++i) {
        // High byte first: 6000 is 0x1770, so info[2] puts 0x17 at byte 4 of the block and 0x70 at
        // byte 5.
        data[info_offset + i * 2] = uint8_t(info[i] >> 8);
        data[info_offset + i * 2 + 1] = uint8_t(info[i]);
    }
    // Taking the larger size keeps a short frame at a low offset from cutting off the block. The
    // frame is copied last, so it wins where a test makes the two overlap.
    data.resize(std::max(data.size(), frame_offset + frame.size()));
    std::copy(frame.begin(), frame.end(), data.begin() + frame_offset);
    return data;
}

}  // namespace qxtest
