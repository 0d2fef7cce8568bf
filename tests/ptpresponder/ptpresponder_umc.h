// The Sony UMC personality of the scripted camera: a UMC-R10C that answers the SDIO handshake (three
// Connect phases that check the key in both parameters), an extended DeviceInfo that can fail for a
// number of calls, the all-properties dataset built from the responder's property table, single
// property writes and ControlDevice writes. The controls act as a camera's would: a full press takes
// a photo (ShootingFileInfo bit 15 until the next dataset is sent, the picture at 0xFFFFC001), a half
// press sets FocusIndicator, movie recording sets MovieRecordingState, and a held zoom control moves
// ZoomInfo by a number of units each time the dataset is read. It lives beside the responder it
// scripts and must not outlive it.
#pragma once

#include "ptpresponder.h"
#include "qx/mtp/mtpumc.h"

#include <cstdint>
#include <vector>

namespace qxtest {

class UmcCamera {
public:
    static constexpr uint32_t CAPTURE_HANDLE = 0xFFFFC001;
    static constexpr uint16_t FOCUS_MODE = 0xD6CB;
    static constexpr uint16_t SHOOTING_FILE_INFO = 0xD6C6;
    static constexpr uint16_t MOVIE_RECORDING_STATE = 0xD6CD;
    static constexpr uint16_t FOCUS_INDICATOR = 0xD6EC;
    static constexpr uint16_t ZOOM_INFO = 0xD6BF;
    static constexpr uint16_t OPERATING_MODE = 0xD6E2;

    explicit UmcCamera(PtpResponder& camera);

    // A property announced by the extended DeviceInfo and carried by the all-properties dataset.
    mtppropertyinfo_t& add_property(uint16_t code, uint16_t datatype, const std::vector<int64_t>& values,
                                    int64_t current);
    void set_zoom_position(uint8_t position);
    int32_t zoom_position() const;

    // The key the camera accepts in both Connect parameters; another answers 0x2002.
    uint16_t key = MTPUMC_SDIO_KEY;
    // GetExtDeviceInfo answers 0x2019 this many times before it succeeds.
    int ext_info_failures = 0;
    int ext_info_calls = 0;
    // Whether a full press takes a photo, and the FocusIndicator a half press leads to.
    bool takes_photo = true;
    int64_t focus_result = 2;
    // ZoomInfo units a held zoom control moves per dataset read.
    int32_t zoom_units_per_read = 10;

    struct Connect {
        uint32_t phase, key1, key2;
    };
    std::vector<Connect> connects;
    // ControlDevice writes that reached the camera, in order: control code and data.
    std::vector<std::pair<uint16_t, uint16_t>> controls;

private:
    PtpResponder& m_camera;
    std::vector<uint16_t> m_codes;  // properties in dataset order
    int32_t m_zoom_drive = 0;
};

}  // namespace qxtest
