// The Nikon personality of the scripted camera: a Z 6 II that answers the Nikon session operations
// (camera mode, device ready, the event list, SDRAM and media captures, autofocus drive, storage ids)
// and offers the application-mode and recording-media properties, on a camera whose standard
// operations are listed. It lives beside the responder it
// scripts and must not outlive it.
#pragma once

#include "ptpresponder.h"

#include <cstdint>
#include <deque>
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

private:
    PtpResponder& m_camera;
    int m_busy = 0;
    uint16_t m_after_busy = MTPRESPONSE_OK;
};

}  // namespace qxtest
