// A fake USB bus and device layer behind the USB call table, so the USB transport and driver run their
// framing, retry, fault, hot-plug and reset paths without a USB bus.
//
// Each fake device carries a scripted PTP camera (PtpResponder). Its bulk OUT endpoint deframes the
// containers the host sends; a command runs on the camera when the host first reads after it (or when
// its data-out container arrives), and the camera's answer is framed into a data container (when it
// produced a payload) and a response container on the bulk IN queue. A bulk IN transfer returns up to
// the length asked, ending early at a "cut" (a short packet) or at the container's end. Events are
// framed into interrupt packets of the event endpoint's size and complete the submitted transfer
// inside handle_events, as libusb does on the thread that pumps events.
//
// Faults are queued per direction and consumed one per transfer; container faults (another transaction
// id, a length field below 12, a first packet split after k bytes) change the next framed container.
// Every device reference, descriptor, handle and transfer handed out is counted, so a test can check
// that the code under test gave each one back.
#pragma once

#include "ptpresponder.h"

#include "qx/cameratransport/usbapi.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qxtest {

enum class UsbFault : uint8_t {
    Stall,     // LIBUSB_ERROR_PIPE, nothing moved
    Timeout,   // LIBUSB_ERROR_TIMEOUT, nothing moved
    IoError,   // LIBUSB_ERROR_IO, nothing moved
    Empty,     // success with no byte
    HalfOut,   // an OUT transfer takes only half its bytes
    Vanish,    // the device is unplugged before the transfer: NO_DEVICE from now on
    Pass,      // no fault: lets the transfers before a fault go through
};

struct FakeUsbDevice {
    FakeUsbDevice();
    ~FakeUsbDevice();
    FakeUsbDevice(const FakeUsbDevice&) = delete;
    FakeUsbDevice& operator=(const FakeUsbDevice&) = delete;

    uint8_t bus = 1;
    uint8_t port = 2;
    uint8_t address = 5;
    std::vector<uint8_t> path{2};  // port numbers from the root; empty on a root port
    uint16_t vendor = 0x04A9;
    uint16_t product = 0x32F4;
    // The interface the device offers.
    uint8_t iface_class = 6;
    uint8_t iface_subclass = 1;
    uint8_t iface_protocol = 1;
    int num_endpoints = 3;
    bool descriptor_fails = false;  // its device descriptor cannot be read
    int open_result = 0;            // e.g. LIBUSB_ERROR_ACCESS without the udev rule
    int claim_result = 0;           // e.g. LIBUSB_ERROR_BUSY while another program holds it
    uint16_t packet_in = 512;
    uint16_t packet_out = 512;
    uint16_t packet_event = 64;

    PtpResponder camera;
    // Operations whose successful answer has a data phase even when it is empty; any other operation
    // has one when the camera wrote a payload.
    std::vector<uint16_t> data_in_ops{0x1001, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009, 0x100A, 0x1014, 0x1015, 0x101B};

    // --- Wire faults and shaping ------------------------------------------------------------------
    void fail_in(UsbFault fault, int count = 1) { in_faults.insert(in_faults.end(), size_t(count), fault); }
    void fail_out(UsbFault fault, int count = 1) { out_faults.insert(out_faults.end(), size_t(count), fault); }
    // Changes the next container the camera frames (its bytes, header included).
    void tamper(std::function<void(std::vector<uint8_t>&)> change) { tampers.push_back(std::move(change)); }
    // The next container passes untouched (to reach a later one with the faults below).
    void pass() { tamper([](std::vector<uint8_t>&) {}); }
    void wrong_transaction_id();
    void length_field(uint32_t value);
    // The next container's first packet ends after k bytes.
    void split_first(uint32_t k) { splits.push_back(k); }
    // Short packets at these offsets of every data container from now on.
    std::vector<uint32_t> data_cuts;

    // Frames an event container (code, then the parameters) into interrupt packets.
    void push_event(uint16_t code, std::vector<uint32_t> params, uint32_t id = 0xFFFFFFFF);
    void push_event_bytes(const std::vector<uint8_t>& bytes);
    // A cancelled event transfer never completes (a device that stopped answering).
    bool ignore_cancel = false;

    // --- What the host did -------------------------------------------------------------------------
    std::vector<std::vector<uint8_t>> received;  // containers that arrived on bulk OUT
    int resets = 0;
    int claims = 0;
    int set_configurations = 0;
    // After a reset the device is off the bus this long; -1: it never comes back.
    int64_t reset_absent_ms = 50;

    // --- Internal state (the fake's own) ---------------------------------------------------------------
    struct InContainer {
        std::vector<uint8_t> bytes;
        size_t pos = 0;
        std::vector<uint32_t> cuts;
    };
    bool present = true;  // listed on the bus
    bool gone = false;    // unplugged: every call answers NO_DEVICE
    int64_t back_at = 0;  // ticks at which a reset device returns; 0 none
    std::deque<UsbFault> in_faults;
    std::deque<UsbFault> out_faults;
    std::deque<std::function<void(std::vector<uint8_t>&)>> tampers;
    std::deque<uint32_t> splits;
    std::deque<InContainer> in_queue;
    // Kept from one answer to the next, so a large object costs copies, not fresh pages each time.
    mtpbuffer_t answer;
    std::vector<uint8_t> spare;
    std::deque<std::vector<uint8_t>> event_packets;
    std::vector<uint8_t> out_stream;
    bool has_command = false;
    uint16_t command_op = 0;
    uint32_t command_id = 0;
    mtpparams_t command_params{};
    int refs = 0;  // device references handed out and not given back
};

struct FakeHandle;

class FakeUsb {
public:
    // Binds itself as the USB call table; the destructor binds libusb again.
    FakeUsb();
    ~FakeUsb();
    FakeUsb(const FakeUsb&) = delete;
    FakeUsb& operator=(const FakeUsb&) = delete;

    FakeUsbDevice& add_device();
    // Hot-plug: the device leaves the bus (its calls answer NO_DEVICE) and the departure is reported.
    void unplug(FakeUsbDevice& device);
    // The same camera plugged in again: a new address, so a new port id.
    FakeUsbDevice& replug(FakeUsbDevice& device);

    bool init_fails = false;
    bool list_fails = false;  // the bus cannot be listed
    bool has_hotplug = true;
    int log_level = -1;  // the level the driver set last

    // Everything handed out and not given back; 0 after a clean close.
    int outstanding() const;
    int outstanding_transfers() const { return m_transfers; }
    int open_handles() const { return m_handles; }
    std::vector<std::unique_ptr<FakeUsbDevice>>& devices() { return m_devices; }

    // The call table's entries.
    static const usbapi_t api;

private:
    friend struct FakeUsbCalls;
    std::recursive_mutex m_mutex;
    std::vector<std::unique_ptr<FakeUsbDevice>> m_devices;
    std::vector<std::unique_ptr<FakeHandle>> m_handle_store;
    std::vector<libusb_transfer*> m_submitted;
    std::vector<libusb_transfer*> m_cancelled;
    std::deque<std::pair<FakeUsbDevice*, libusb_hotplug_event>> m_hotplug_events;
    libusb_hotplug_callback_fn m_hotplug_cb = nullptr;
    void* m_hotplug_user = nullptr;
    int m_configs = 0;
    int m_transfers = 0;
    int m_handles = 0;
    int m_lists = 0;
    bool m_context = false;
    uint8_t m_next_address = 20;
};

}  // namespace qxtest
