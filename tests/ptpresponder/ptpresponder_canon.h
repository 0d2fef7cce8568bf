// The Canon personality of the scripted camera: an EOS body that answers DeviceInfoEx, remote and
// event mode, the event list (Canon_GetEvent) with its property, object, transfer and status records,
// Canon_SetDevicePropValueEx, the remote-release pair, DoAf and AfCancel, transfer acknowledgements,
// GetPartialObject with its position parameter and the viewfinder data. Its Canon properties live in
// the personality's own table (the engine learns them from event records, not from descriptors). It
// lives beside the responder it scripts and must not outlive it.
#pragma once

#include "ptpresponder.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qxtest {

class CanonCamera {
public:
    struct Prop {
        std::vector<uint32_t> allowed;  // sent as an allowed-values record; empty: none
        uint32_t value;
    };

    // model: the DeviceInfo's model string.
    explicit CanonCamera(PtpResponder& camera, const char* model = "Canon EOS 5D Mark IV");

    // Canon properties, listed through DeviceInfoEx; the first event list after event mode is switched
    // on reports all of them (allowed values, then the value).
    std::map<uint16_t, Prop> props;
    // Further properties listed through DeviceInfoEx whose records the tests queue themselves (image
    // format, custom functions, serial number, focus information).
    std::vector<uint16_t> listed = {0xD120, 0xD1A0, 0xD1AF, 0xD1D3};
    // Operations taken out of the DeviceInfo (call before the device reads it).
    void unlist(uint16_t op_code);

    // --- Event records the next Canon_GetEvent returns (the list ends with a code-0 record) ---------
    void record(uint32_t code, const std::vector<uint32_t>& body);
    void raw(const std::vector<uint8_t>& bytes);
    void prop_value(uint16_t code, uint32_t value);
    void avail_list(uint16_t code, const std::vector<uint32_t>& values);
    // One image-format value: per image (kind, size, compression).
    void image_format_value(uint16_t code, const std::vector<std::array<uint32_t, 3>>& images);
    void camera_status(uint32_t status);
    // An object on the card (handle, size, file name).
    void object_added(uint32_t handle, uint32_t size, const std::string& name);
    // An object waiting in the camera's memory, with its bytes for GetPartialObject.
    void transfer_request(uint32_t handle, uint16_t format, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> events;

    // The full press of a remote release queues a transfer request for a photo of these bytes (when
    // deliver_on_release) and then camera status 0.
    bool deliver_on_release = true;
    std::vector<uint8_t> photo = std::vector<uint8_t>(64, 0x5A);
    uint32_t next_handle = 0x9000;

    // Canon_GetViewFinderData answers these bytes with this response.
    std::vector<uint8_t> viewfinder;
    uint16_t viewfinder_response = MTPRESPONSE_OK;
    uint16_t doaf_response = MTPRESPONSE_OK;

    // Canon_SetDevicePropValueEx data phases received: (code, the bytes after the code).
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> writes;

private:
    void report_state();
    PtpResponder& m_camera;
    bool m_event_mode = false;
};

// Viewfinder records as the camera sends them: u32 size (header included), s32 type, the body.
void viewfinder_record(std::vector<uint8_t>& out, int32_t type, const std::vector<uint32_t>& body);
void viewfinder_frame(std::vector<uint8_t>& out, const std::vector<uint8_t>& jpeg);

}  // namespace qxtest
