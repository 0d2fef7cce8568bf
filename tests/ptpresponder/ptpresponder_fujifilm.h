// The Fujifilm personality of the scripted camera: an X-T4 under its own control (Priority 1) that
// shoots through CaptureFunction and InitiateCapture, reports focusing in AFStatus and the shutter's
// readiness in ReleaseStatus, keeps each new photo in its memory until the host deletes it, and shows
// live view as an open capture whose frames are objects of their own. It lives beside the responder
// it scripts and must not outlive it.
#pragma once

#include "ptpresponder.h"

#include <cstdint>
#include <set>
#include <vector>

namespace qxtest {

class FujifilmCamera {
public:
    static constexpr uint32_t FIRST_PHOTO = 1;       // handles of photos in the camera's memory
    static constexpr uint32_t FIRST_FRAME = 0x1000;  // handles of live-view frames
    static constexpr uint16_t FOCUSING = 1, FOCUSED = 2, FOCUS_FAILED = 3;

    explicit FujifilmCamera(PtpResponder& camera);

    // A focus start (CaptureFunction 0x0200) reads AFStatus 1 this many times, then af_result.
    int af_focusing_reads = 1;
    uint16_t af_result = FOCUSED;
    // ReleaseStatus reads before the shutter can be released (bit 0x0200); release_ready false: never.
    int release_busy_reads = 0;
    bool release_ready = true;
    // The bytes of each photo a release puts into the camera's memory.
    std::vector<uint8_t> photo;
    // CaptureFunction 0x0004 writes refused (0x2002) before one is taken.
    int refuse_end_writes = 0;
    // LiveZoom codes the camera refuses to set.
    std::set<uint16_t> refused_zooms;
    // What the host did: every CaptureFunction write (refused ones too), in order, and the photos
    // released.
    std::vector<uint16_t> capture_functions;
    int photos_taken = 0;
    bool open_capture = false;

    // Puts a photo into the camera's memory as a release would; returns its handle.
    uint32_t add_photo();
    // The CaptureFunction value in force when each InitiateCapture was sent, in order.
    std::vector<uint16_t> initiated() const { return m_initiated; }

private:
    void add_frame();

    PtpResponder& m_camera;
    uint16_t m_function = 0;
    int m_af_reads = 0;
    int m_release_reads = 0;
    uint32_t m_next_photo = FIRST_PHOTO;
    uint32_t m_next_frame = FIRST_FRAME;
    std::vector<uint16_t> m_initiated;
};

}  // namespace qxtest
