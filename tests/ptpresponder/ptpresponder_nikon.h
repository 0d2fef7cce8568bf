// The Nikon personality of the scripted camera: a Z 6 II that answers the Nikon session operations
// (camera mode, device ready, the event list, SDRAM and media captures, autofocus drive, storage ids)
// and offers the application-mode and recording-media properties, on a camera whose standard
// operations are listed. With add_liveview() it also serves live view: Nikon_GetLiveViewImage (a
// big-endian information block and a JPEG at offsets a test can move), the live-view properties, the
// focus drive, the AF-area move and the movie commands. It lives beside the responder it scripts and
// must not outlive it.
#pragma once

#include "ptpresponder.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace qxtest {

class NikonCamera {
public:
    static constexpr uint32_t SDRAM_HANDLE = 0xFFFF0001;

    explicit NikonCamera(PtpResponder& camera);

    // DeviceReady answers busy this many times after an AfDrive, then OK (or af_result).
    int af_busy_polls = 2;
    uint16_t af_result = MTPRESPONSE_OK;
    // DeviceReady answers these first, one per call, before the normal state.
    std::deque<uint16_t> ready_script;
    // Events the next GetEvent returns (code, parameter).
    std::vector<mtpevent_t> events;
    // A capture into memory puts a JPEG of these bytes at SDRAM_HANDLE and queues its events.
    std::vector<uint8_t> photo;
    std::vector<uint32_t> storage_ids{0x00010001};
    int device_ready_calls = 0;

    // --- Live view (after add_liveview) ---------------------------------------------------------
    // Lists the live-view operations and properties: LiveViewStatus, LiveViewZoomArea with the given
    // values, AfAtLiveView (Face, Wide, Normal, Tracking; current Face), LiveViewImageSize (1-3) and
    // LiveViewExposurePreview.
    void add_liveview(const std::vector<int64_t>& zoom_values = {0, 1, 2, 3});
    // The twelve values of the information block (sent big-endian) and where the block and the frame
    // lie in the data; bytes between them are zero.
    uint16_t info[12] = {0, 0, 6000, 4000, 6000, 4000, 3000, 2000, 600, 400, 3000, 2000};
    uint32_t info_offset = 0;
    uint32_t frame_offset = 64;
    std::vector<uint8_t> frame;
    // When set, Nikon_GetLiveViewImage answers these bytes instead.
    std::optional<std::vector<uint8_t>> liveview_payload;
    std::vector<uint8_t> liveview_data() const;

private:
    PtpResponder& m_camera;
    int m_busy = 0;
    uint16_t m_after_busy = MTPRESPONSE_OK;
};

}  // namespace qxtest
