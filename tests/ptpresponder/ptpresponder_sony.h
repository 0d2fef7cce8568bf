// The Sony Alpha personality of the scripted camera: an a7 III that answers the remote-mode handshake
// (SetPCMode phases), the extended DeviceInfo at a chosen protocol version, the all-properties dataset
// built from the responder's property table, property writes, and device commands sent as data-out
// writes: the half and full press (a full press "takes" a photo, which arrives in the camera's memory
// at 0xFFFFC001, on the card with ObjectAdded, or stays on the card with RequestObjectTransfer), the
// power zoom moved by pulses, focus steps and pixel shift. Live-view payloads are objects at
// 0xFFFFC002. It lives beside the responder it scripts and must not outlive it.
#pragma once

#include "ptpresponder.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace qxtest {

class SonyCamera {
public:
    static constexpr uint32_t CAPTURE_HANDLE = 0xFFFFC001;
    static constexpr uint32_t LIVEVIEW_HANDLE = 0xFFFFC002;

    explicit SonyCamera(PtpResponder& camera, uint16_t version = 200);

    // A property announced by the extended DeviceInfo (not the standard one) and carried by the
    // all-properties dataset. is_enabled is the record's byte after get/set.
    mtppropertyinfo_t& add_property(uint16_t code, uint16_t datatype, const std::vector<int64_t>& values,
                                    int64_t current, bool getset = true, uint8_t is_enabled = 1);
    mtppropertyinfo_t& add_range_property(uint16_t code, uint16_t datatype, int64_t min, int64_t max, int64_t step,
                                          int64_t current);
    // At version 300: the second enumeration of an enumerated property's record.
    void set_second_enum(uint16_t code, const std::vector<int64_t>& values) { m_second[code] = values; }

    // The all-properties dataset as it would be sent.
    std::vector<uint8_t> properties_dataset() const;
    // When set, GetDevicePropValues answers these bytes instead.
    std::optional<std::vector<uint8_t>> values_payload;

    enum class Delivery { Memory, CardEvent, CardRequest, Nothing };
    // What a full press does with the photo.
    Delivery delivery = Delivery::Memory;
    std::vector<uint8_t> photo = std::vector<uint8_t>(512, 0x5A);
    // The FocusResult a half press leads to.
    int64_t focus_result = 2;
    // Zoom units one pulse moves (towards tele for 0x01, wide for 0xFF).
    int32_t zoom_units_per_pulse = 8;
    // Device commands as received: control code and data (one or two bytes, little-endian).
    struct DeviceCommand {
        uint16_t control;
        uint16_t data;
        size_t bytes;
    };
    std::vector<DeviceCommand> device_commands;
    std::vector<uint32_t> pc_mode_phases;
    // The operations and events the extended DeviceInfo adds.
    std::vector<uint16_t> ex_operations{0x9201, 0x9202, 0x9205, 0x9207, 0x9209};
    std::vector<uint16_t> ex_events{0xC201, 0xC203, 0xC206};
    uint16_t pc_mode_answer = MTPRESPONSE_OK;

    // A small grey JPEG of the given size, as a camera's live-view picture.
    static std::vector<uint8_t> jpeg(uint32_t width, uint32_t height);

    // Stands in for identification of the attached device: reads the DeviceInfo, takes the model from
    // the given Model string, runs the Sony set-up (handshake, extended codes, bindings) and builds the
    // property table from the extended lists. Leaves the device connected and Ready, with a sensor of
    // 6000 x 4000.
    static bool set_up_device(mtpdevice_t& device, const char* model = "ILCE-7M3");

private:
    PtpResponder& m_camera;
    uint16_t m_version;
    std::vector<uint16_t> m_codes;  // properties in dataset order
    std::map<uint16_t, uint8_t> m_enabled;
    std::map<uint16_t, std::vector<int64_t>> m_second;
    int32_t m_zoom_drive = 0;
    uint32_t m_next_card_handle = 0x10001;

    void full_press();
};

}  // namespace qxtest
