// A portable-device layer for the tests: it lists the devices a test adds, opens them, reports their
// categories and properties, and serves the MTP-extension commands from a scripted PTP camera. It can
// fail any command or any value of its results with a chosen code, shorten reads, report sizes that
// differ from the bytes it returns, post events from another thread and refuse the event registration.
// Installed as the process's device layer while it lives.
#pragma once

#include "ptpresponder.h"

#include "qx/cameratransport/wpddevicelayer.h"
#include "qx/mtp/mtp_device.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qxtest {

// What the fake's unregistration answers to a cookie it never handed out.
constexpr int32_t FAKEWPD_BadCookie = int32_t(0x80070057);

// One failure of the next command with the given command id (12 to 17).
struct WpdFault {
    // The call fails / the command's result / one value of the results / that value is missing.
    enum Where { Send, Result, Value, Drop } where;
    uint32_t command_id;
    int32_t code;
    qx::wpdkey_t key{};  // for Value and Drop
};

// A device the fake knows; shared between the layer and the device object the backend holds.
struct FakeWpdDeviceState {
    explicit FakeWpdDeviceState(std::string device_id);
    ~FakeWpdDeviceState();

    std::string id;
    PtpResponder* camera = nullptr;  // serves the commands; none: every command fails
    std::vector<qx::wpdvariant_t> categories;
    qx::wpdvalues_t properties;
    int32_t open_error = 0;
    int property_failures = 0;  // the first property queries that fail
    int32_t advise_error = 0;

    // Faults and lies of the data phases.
    std::deque<WpdFault> faults;
    uint32_t short_read = 0;    // at most this many bytes per read command; 0 what was asked
    int64_t count_lie = -1;     // the bytes-read count reported instead of the bytes returned
    int64_t total_lie = -1;     // the total size announced instead of the data's
    int64_t written_lie = -1;   // the bytes-written count reported instead of the bytes taken

    // What the backend did.
    std::vector<uint32_t> sent;  // command ids in order
    bool is_open = false;
    int unadvise_calls = 0;
    int advise_calls = 0;
    std::string advised_cookie;    // the cookie the last registration handed out
    std::string unadvised_cookie;  // the cookie the last unregistration was given
    std::shared_ptr<qx::WpdEventSink> sink;

    // Delivers an event on a thread of its own, as the platform does, and waits for it.
    void post(const qx::wpdevent_t& event);
    int count(uint32_t command_id) const;

    // The transaction in progress.
    mtpdevice_t link;
    mtpbuffer_t scratch;  // the camera's data phase, kept between transactions
    std::vector<uint8_t> data;
    size_t data_pos = 0;
    uint16_t op_code = 0;
    mtpparams_t params{};
    uint16_t response_code = 0;
    mtpparams_t response{};
    bool writing = false;
    uint64_t write_total = 0;
    std::mutex sink_lock;
};

class FakeWpdLayer : public qx::WpdDeviceLayer {
public:
    FakeWpdLayer();
    ~FakeWpdLayer() override;

    // A device listed by listDevices, with a present entry when location_path is not empty.
    FakeWpdDeviceState& add_device(const std::string& id, const std::string& location_path = "");
    FakeWpdDeviceState* device(const std::string& id);

    int32_t list_error = 0;
    int32_t watch_error = 0;
    int present_calls = 0;
    std::vector<qx::wpdpresent_t> present;
    qx::WpdChangeSink* watcher = nullptr;

    int32_t listDevices(std::vector<std::string>& ids) override;
    int32_t openDevice(const std::string& id, const qx::wpdvalues_t& client_info,
                       std::unique_ptr<qx::WpdDevice>& out) override;
    int32_t presentDevices(std::vector<qx::wpdpresent_t>& out) override;
    int32_t watchDevices(qx::WpdChangeSink* sink) override;
    std::string errorText(int32_t code) override;

    qx::wpdvalues_t last_client_info;

private:
    std::vector<std::shared_ptr<FakeWpdDeviceState>> m_devices;
};

}  // namespace qxtest
