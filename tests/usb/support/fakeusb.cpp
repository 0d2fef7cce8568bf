// The fake USB bus: see fakeusb.h. Handles and contexts are the fake's own objects passed through
// libusb's opaque pointer types; one fake is bound at a time.
#include "fakeusb.h"

#include "qx/core/time.h"
#include "qx/mtp/mtp_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qxtest {

// Carries libusb calls over to scripted devices in memory. Bytes written to a device collect in
// out_stream and are cut into containers; a command then waits until its data-out container
// arrives or the host reads with nothing queued, and only then runs on the camera. The resulting
// data and response containers go into in_queue, which bulk reads drain piece by piece. Event
// packets, cancellations and hotplug notices take a separate path and reach the host only through
// handle_events. Counters and device references follow what the host has taken, so a test can ask
// whether everything was given back.
struct FakeHandle {
    FakeUsbDevice* device;
};

namespace {

// Many libusb calls carry only a device or a handle, so the table's static functions reach the
// fake through this pointer. They use it without a null check, and therefore must not be called
// before a fake is constructed or after it is destroyed.
FakeUsb* g_fake = nullptr;

// Bit 7 of an endpoint address marks the in direction. bulk_transfer looks at that bit alone, so
// 0x82 reads and 0x01 writes.
constexpr uint8_t EP_OUT = 0x01;
constexpr uint8_t EP_IN = 0x82;
constexpr uint8_t EP_EVENT = 0x83;


// A configuration descriptor the caller frees: one interface, one alternate setting.
struct FakeConfig {
    // This must stay the first member: the caller receives a pointer to desc, and
    // free_config_descriptor casts it back to the whole FakeConfig.
    libusb_config_descriptor desc;
    libusb_interface iface;
    libusb_interface_descriptor alt;
    libusb_endpoint_descriptor eps[3];
};

FakeUsbDevice* dev_of(libusb_device* d)
{
    return reinterpret_cast<FakeUsbDevice*>(d);
}

// Goes through the FakeHandle, whose storage outlives close, so a transfer that still names a
// closed handle can be resolved.
FakeUsbDevice* dev_of(libusb_device_handle* h)
{
    return reinterpret_cast<FakeHandle*>(h)->device;
}

// Appends the low byte first: 0x01020304 becomes 04 03 02 01.
void put_u32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

void put_u16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// A container in out, reusing its capacity.
void frame_into(std::vector<uint8_t>& b, uint16_t type, uint16_t code, uint32_t id, const uint8_t* payload, size_t n)
{
    // clear keeps the capacity, so a recycled buffer need not allocate. The length field counts
    // the 12 header bytes too: a payload of 5 gives 17.
    b.clear();
    b.reserve(12 + n);
    put_u32(b, uint32_t(12 + n));
    put_u16(b, type);
    put_u16(b, code);
    put_u32(b, id);
    b.insert(b.end(), payload, payload + n);
}

std::vector<uint8_t> frame(uint16_t type, uint16_t code, uint32_t id, const uint8_t* payload, size_t n)
{
    std::vector<uint8_t> b;
    frame_into(b, type, code, id, payload, n);
    return b;
}

uint32_t get_u32(const uint8_t* p)
{
    // Each byte is widened before its shift, because a top byte of 0x80 or more would otherwise be
    // shifted into the sign bit of an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t get_u16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void queue_in(FakeUsbDevice& d, std::vector<uint8_t> bytes, bool data)
{
    // One tamper is used up per container, data or response alike. For a command that returns
    // data, the first queued tamper therefore changes the data container and the second its
    // response.
    if (!d.tampers.empty()) {
        d.tampers.front()(bytes);
        d.tampers.pop_front();
    }
    FakeUsbDevice::InContainer c;
    c.bytes = std::move(bytes);
    if (data)
        c.cuts = d.data_cuts;
    if (!d.splits.empty()) {
        // Grows the list by one element holding the split position. A split applies to the next
        // container of either kind, while data_cuts apply to every data container.
        c.cuts.resize(c.cuts.size() + 1, d.splits.front());
        d.splits.pop_front();
    }
    // bulk_transfer stops at the first cut beyond its read position, which is the nearest one only
    // if the cuts are in ascending order.
    std::sort(c.cuts.begin(), c.cuts.end());
    d.in_queue.push_back(std::move(c));
}

// Runs the pending command on the camera: data is the payload of a data-out phase, or null.
void run_command(FakeUsbDevice& d, const std::vector<uint8_t>* data)
{
    // Cleared before the camera runs, so that a later read on an empty queue does not run the same
    // command again.
    d.has_command = false;
    mtpbuffer_t& buffer = d.answer;
    mtpbuffer_reset(buffer);
    // The one buffer serves both directions: it hands the data-out payload to the camera, or
    // collects the camera's data for the host. The reset before this keeps an earlier command's
    // bytes out.
    if (data)
        mtpbuffer_write_bytes(buffer, data->data(), data->size());
    mtpparams_t response{};
    const uint16_t code = d.camera.serve(d.command_op, &d.command_params, &response, &buffer, data == nullptr);
    const bool data_in_op =
        std::find(d.data_in_ops.begin(), d.data_in_ops.end(), d.command_op) != d.data_in_ops.end();
    // After a data-out phase only a response is sent. Otherwise a data container goes first if
    // there are bytes, or if a successful operation is listed in data_in_ops; such an empty answer
    // is a bare 12-byte header.
    if (!data && (mtpbuffer_num_bytes(buffer) > 0 || (code == MTPRESPONSE_OK && data_in_op))) {
        std::vector<uint8_t> bytes;
        // Takes over the storage of a container that was read to its end, which saves allocating
        // again for large payloads.
        bytes.swap(d.spare);
        frame_into(bytes, MTPCONTAINER_Data, d.command_op, d.command_id, mtpbuffer_ptr(buffer), mtpbuffer_num_bytes(buffer));
        queue_in(d, std::move(bytes), true);
    }
    std::vector<uint8_t> params;
    // The count is capped so that the loop stays inside the values array. Two parameters make a
    // response of 20 bytes.
    for (uint32_t i = 0; i < std::min(response.count, MTPPARAMS_MAX); ++i)
        put_u32(params, response.values[i]);
    queue_in(d, frame(MTPCONTAINER_Response, code, d.command_id, params.data(), params.size()), false);
}

// Takes complete containers off the front of out_stream, however the host divided them into
// transfers. An incomplete one stays until more bytes arrive: with a length of 40 and 30 bytes
// present, nothing is removed.
void take_out_containers(FakeUsbDevice& d)
{
    while (d.out_stream.size() >= 12) {
        const uint32_t length = get_u32(d.out_stream.data());
        // A length below 12 cannot cover the header fields read further down, so parsing stops and
        // the bytes stay in the stream.
        if (length < 12 || d.out_stream.size() < length)
            return;
        std::vector<uint8_t> c(d.out_stream.begin(), d.out_stream.begin() + length);
        d.out_stream.erase(d.out_stream.begin(), d.out_stream.begin() + length);
        d.received.push_back(c);
        const uint16_t type = get_u16(&c[4]);
        if (type == MTPCONTAINER_Command) {
            // The command is only noted, since a data-out container may follow. A newer command
            // replaces one that has not run yet.
            d.has_command = true;
            d.command_op = get_u16(&c[6]);
            d.command_id = get_u32(&c[8]);
            d.command_params = mtpparams_t{};
            // Takes whole four-byte words after the header, up to MTPPARAMS_MAX. A 20-byte command
            // has two parameters, and a remainder of fewer than four bytes is ignored.
            for (size_t pos = 12; pos + 4 <= c.size() && d.command_params.count < MTPPARAMS_MAX; pos += 4)
                d.command_params.values[d.command_params.count++] = get_u32(&c[pos]);
        } else if (type == MTPCONTAINER_Data && d.has_command) {
            // The data container triggers the waiting command. One that arrives with no command
            // waiting is kept in received and otherwise ignored.
            const std::vector<uint8_t> payload(c.begin() + 12, c.end());
            run_command(d, &payload);
        }
    }
}

// A pending fault of the queue, or none.
bool pop_fault(std::deque<UsbFault>& faults, UsbFault& out)
{
    // out is left unset when nothing is queued, so callers must look at the result before they use
    // it.
    if (faults.empty())
        return false;
    out = faults.front();
    faults.pop_front();
    return true;
}

int fault_result(UsbFault f)
{
    // The kinds that are not errors by themselves fall to the default; bulk_transfer deals with
    // those on its own.
    switch (f) {
    case UsbFault::Stall: return LIBUSB_ERROR_PIPE;
    case UsbFault::Timeout: return LIBUSB_ERROR_TIMEOUT;
    case UsbFault::IoError: return LIBUSB_ERROR_IO;
    default: return LIBUSB_SUCCESS;
    }
}

}  // namespace

FakeUsbDevice::FakeUsbDevice()
{
    // The buffer lives as long as the device and is reset, not rebuilt, for each command; the
    // destructor frees it.
    mtpbuffer_init(answer);
}

FakeUsbDevice::~FakeUsbDevice()
{
    mtpbuffer_free(answer);
}

void FakeUsbDevice::wrong_transaction_id()
{
    // Byte 8 is the low byte of the transaction id, so id 5 goes out as 0x45. The change hits the
    // next container queued.
    tamper([](std::vector<uint8_t>& b) { b[8] ^= 0x40; });
}

void FakeUsbDevice::length_field(uint32_t value)
{
    // Overwrites the header's length only. The number of bytes delivered stays the same, so the
    // two can disagree.
    tamper([value](std::vector<uint8_t>& b) { memcpy(b.data(), &value, 4); });
}

void FakeUsbDevice::push_event(uint16_t code, std::vector<uint32_t> params, uint32_t id)
{
    std::vector<uint8_t> payload;
    for (uint32_t p : params)
        put_u32(payload, p);
    push_event_bytes(frame(MTPCONTAINER_Event, code, id, payload.data(), payload.size()));
}

void FakeUsbDevice::push_event_bytes(const std::vector<uint8_t>& bytes)
{
    // Cuts the event into interrupt packets, each of which completes one transfer. With
    // packet_event at 8, a 16-byte event takes two transfers.
    for (size_t pos = 0; pos < bytes.size(); pos += packet_event)
        event_packets.emplace_back(bytes.begin() + pos, bytes.begin() + std::min(bytes.size(), pos + packet_event));
}

// The table's entries: each takes the fake's lock, so a worker's transfer and the camera thread's event
// pump never interleave inside the fake.
struct FakeUsbCalls {
    using Lock = std::lock_guard<std::recursive_mutex>;

    static int init_context(libusb_context** ctx)
    {
        Lock l(g_fake->m_mutex);
        if (g_fake->init_fails)
            return LIBUSB_ERROR_OTHER;
        g_fake->m_context = true;
        *ctx = reinterpret_cast<libusb_context*>(g_fake);
        return 0;
    }
    static void exit(libusb_context*)
    {
        Lock l(g_fake->m_mutex);
        g_fake->m_context = false;
        // Hotplug notices still queued after this are dropped, because handle_events finds no
        // callback for them.
        g_fake->m_hotplug_cb = nullptr;
    }
    static void set_log_cb(libusb_log_cb) {}
    static int set_log_level(libusb_context*, int level)
    {
        g_fake->log_level = level;
        return 0;
    }
    static int has_capability(uint32_t cap)
    {
        // Only hotplug support can be switched off by a test; every other capability is reported
        // as present.
        return cap == LIBUSB_CAP_HAS_HOTPLUG ? g_fake->has_hotplug : 1;
    }
    static int hotplug_register(libusb_context*, int, int, int, int, int, libusb_hotplug_callback_fn cb, void* user,
                                libusb_hotplug_callback_handle* handle)
    {
        Lock l(g_fake->m_mutex);
        // There is room for one callback, so a second registration replaces the first. This is why
        // the handle is a constant and deregistering ignores it.
        g_fake->m_hotplug_cb = cb;
        g_fake->m_hotplug_user = user;
        *handle = 1;
        return 0;
    }
    static void hotplug_deregister(libusb_context*, libusb_hotplug_callback_handle)
    {
        Lock l(g_fake->m_mutex);
        g_fake->m_hotplug_cb = nullptr;
    }
    static ssize_t get_device_list(libusb_context*, libusb_device*** list)
    {
        Lock l(g_fake->m_mutex);
        if (g_fake->list_fails)
            return LIBUSB_ERROR_NO_MEM;
        std::vector<FakeUsbDevice*> present;
        for (auto& d : g_fake->m_devices) {
            // A device that left through a reset comes back here, on the first listing after its
            // time has passed. A back_at of 0 means no return is scheduled.
            if (d->back_at != 0 && time_ticks() >= d->back_at) {
                d->present = true;
                d->back_at = 0;
            }
            if (d->present && !d->gone)
                present.push_back(d.get());
        }
        // The extra zeroed entry is the null that ends the list; free_device_list relies on it.
        // With no devices present the list is still allocated and holds just that entry.
        auto** out = static_cast<libusb_device**>(calloc(present.size() + 1, sizeof(libusb_device*)));
        for (size_t i = 0; i < present.size(); ++i) {
            // Each listed device gains a reference, which free_device_list takes back when unref
            // is set. Otherwise the caller has to release each one.
            present[i]->refs++;
            out[i] = reinterpret_cast<libusb_device*>(present[i]);
        }
        g_fake->m_lists++;
        *list = out;
        return ssize_t(present.size());
    }
    static void free_device_list(libusb_device** list, int unref)
    {
        Lock l(g_fake->m_mutex);
        if (!list)
            return;
        for (size_t i = 0; list[i]; ++i)
            if (unref)
                dev_of(list[i])->refs--;
        g_fake->m_lists--;
        free(list);
    }
    static int get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc)
    {
        const FakeUsbDevice& d = *dev_of(dev);
        if (d.descriptor_fails)
            return LIBUSB_ERROR_IO;
        *desc = libusb_device_descriptor{};
        desc->bLength = LIBUSB_DT_DEVICE_SIZE;
        desc->bDescriptorType = LIBUSB_DT_DEVICE;
        desc->idVendor = d.vendor;
        desc->idProduct = d.product;
        desc->bNumConfigurations = 1;
        return 0;
    }
    static int get_config_descriptor(libusb_device* dev, uint8_t index, libusb_config_descriptor** config)
    {
        Lock l(g_fake->m_mutex);
        const FakeUsbDevice& d = *dev_of(dev);
        if (index != 0)
            return LIBUSB_ERROR_NOT_FOUND;
        // The descriptors point at each other inside one allocation, so a single delete releases
        // them all.
        auto* c = new FakeConfig{};
        c->desc.bConfigurationValue = 1;
        c->desc.bNumInterfaces = 1;
        c->desc.interface = &c->iface;
        c->iface.altsetting = &c->alt;
        c->iface.num_altsetting = 1;
        c->alt.bInterfaceNumber = 0;
        c->alt.bInterfaceClass = d.iface_class;
        c->alt.bInterfaceSubClass = d.iface_subclass;
        c->alt.bInterfaceProtocol = d.iface_protocol;
        // All three endpoints are filled in below, and this number decides how many the host sees.
        // With 2 the event endpoint, which is last, is left out; a number above 3 would lead the
        // host past the array.
        c->alt.bNumEndpoints = uint8_t(d.num_endpoints);
        c->alt.endpoint = c->eps;
        c->eps[0] = libusb_endpoint_descriptor{};
        c->eps[0].bEndpointAddress = EP_IN;
        c->eps[0].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        c->eps[0].wMaxPacketSize = d.packet_in;
        c->eps[1] = libusb_endpoint_descriptor{};
        c->eps[1].bEndpointAddress = EP_OUT;
        c->eps[1].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        c->eps[1].wMaxPacketSize = d.packet_out;
        c->eps[2] = libusb_endpoint_descriptor{};
        c->eps[2].bEndpointAddress = EP_EVENT;
        c->eps[2].bmAttributes = LIBUSB_TRANSFER_TYPE_INTERRUPT;
        c->eps[2].wMaxPacketSize = d.packet_event;
        g_fake->m_configs++;
        *config = &c->desc;
        return 0;
    }
    static void free_config_descriptor(libusb_config_descriptor* config)
    {
        Lock l(g_fake->m_mutex);
        if (!config)
            return;
        g_fake->m_configs--;
        delete reinterpret_cast<FakeConfig*>(config);
    }
    static uint8_t get_bus_number(libusb_device* dev) { return dev_of(dev)->bus; }
    static uint8_t get_port_number(libusb_device* dev) { return dev_of(dev)->port; }
    static uint8_t get_device_address(libusb_device* dev) { return dev_of(dev)->address; }
    static int get_port_numbers(libusb_device* dev, uint8_t* numbers, int length)
    {
        const auto& path = dev_of(dev)->path;
        // Checked before anything is copied, so a buffer that is too short stays untouched.
        if (int(path.size()) > length)
            return LIBUSB_ERROR_OVERFLOW;
        std::copy(path.begin(), path.end(), numbers);
        return int(path.size());
    }
    static libusb_device* ref_device(libusb_device* dev)
    {
        Lock l(g_fake->m_mutex);
        dev_of(dev)->refs++;
        return dev;
    }
    static void unref_device(libusb_device* dev)
    {
        Lock l(g_fake->m_mutex);
        dev_of(dev)->refs--;
    }
    static int open(libusb_device* dev, libusb_device_handle** handle)
    {
        Lock l(g_fake->m_mutex);
        // An unplugged device answers this whatever open_result says, and a failed open adds
        // neither a handle nor a count.
        if (dev_of(dev)->gone)
            return LIBUSB_ERROR_NO_DEVICE;
        if (dev_of(dev)->open_result < 0)
            return dev_of(dev)->open_result;
        g_fake->m_handles++;
        // Kept until the fake goes: a transfer may still name its handle after the close.
        g_fake->m_handle_store.push_back(std::make_unique<FakeHandle>(FakeHandle{dev_of(dev)}));
        *handle = reinterpret_cast<libusb_device_handle*>(g_fake->m_handle_store.back().get());
        return 0;
    }
    static void close(libusb_device_handle* handle)
    {
        Lock l(g_fake->m_mutex);
        (void)handle;
        g_fake->m_handles--;
    }
    static int reset_device(libusb_device_handle* handle)
    {
        Lock l(g_fake->m_mutex);
        FakeUsbDevice& d = *dev_of(handle);
        d.resets++;
        d.present = false;
        // Queued answers, partly received containers and the waiting command are dropped, so
        // nothing from before the reset is read after it. No hotplug notice is queued; the device
        // just disappears from the listing.
        d.in_queue.clear();
        d.out_stream.clear();
        d.has_command = false;
        // A negative time means the device never comes back, 0 keeps it present, and 200 lets it
        // reappear on the first listing at least 200 ms later.
        d.back_at = d.reset_absent_ms < 0 ? 0 : time_ticks() + time_to_ticks(d.reset_absent_ms, TIMEUNIT_Milliseconds);
        if (d.reset_absent_ms == 0)
            d.present = true;
        return 0;
    }
    static int set_auto_detach(libusb_device_handle*, int) { return 0; }
    static int get_configuration(libusb_device_handle*, int* config)
    {
        *config = 0;  // unconfigured, as a device fresh from the bus can be
        return 0;
    }
    static int set_configuration(libusb_device_handle* handle, int)
    {
        dev_of(handle)->set_configurations++;
        return 0;
    }
    static int claim_interface(libusb_device_handle* handle, int)
    {
        Lock l(g_fake->m_mutex);
        FakeUsbDevice& d = *dev_of(handle);
        if (d.gone)
            return LIBUSB_ERROR_NO_DEVICE;
        if (d.claim_result < 0)
            return d.claim_result;
        // Only successful claims are counted.
        d.claims++;
        return 0;
    }
    static int release_interface(libusb_device_handle* handle, int)
    {
        return dev_of(handle)->gone ? LIBUSB_ERROR_NO_DEVICE : 0;
    }
    static int bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                             int* transferred, unsigned int)
    {
        Lock l(g_fake->m_mutex);
        FakeUsbDevice& d = *dev_of(handle);
        *transferred = 0;
        const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
        UsbFault fault;
        // Each call uses up one entry of its direction's queue, even if the device is already
        // gone.
        bool faulty = pop_fault(in ? d.in_faults : d.out_faults, fault);
        // Pass takes a place in the queue without doing harm: Pass followed by Stall lets the
        // first transfer through and stalls the second.
        faulty = faulty && fault != UsbFault::Pass;
        // Unplugging first makes the check below answer with no device, and also queues the
        // hotplug notice that a real removal would cause.
        if (faulty && fault == UsbFault::Vanish)
            g_fake->unplug(d);
        if (d.gone)
            return LIBUSB_ERROR_NO_DEVICE;
        if (faulty && fault != UsbFault::HalfOut)
            return fault_result(fault);
        if (!in) {
            // Half the bytes are accepted, rounded down, and the call still reports success: of 31
            // bytes, 15 arrive. The host must look at transferred and send the rest before the
            // container is complete.
            const int n = faulty ? length / 2 : length;
            d.out_stream.insert(d.out_stream.end(), data, data + n);
            *transferred = n;
            take_out_containers(d);
            return 0;
        }
        // A command with no data-out phase runs at the first read that finds the queue empty, so
        // answers left from an earlier command are read before it runs.
        if (d.in_queue.empty() && d.has_command)
            run_command(d, nullptr);
        // The timeout is reported at once, without waiting.
        if (d.in_queue.empty())
            return LIBUSB_ERROR_TIMEOUT;
        FakeUsbDevice::InContainer& c = d.in_queue.front();
        size_t end = c.bytes.size();
        for (uint32_t cut : c.cuts)
            if (cut > c.pos) {
                end = std::min<size_t>(end, cut);
                break;
            }
        // A read ends at the caller's length, the next cut or the container's end, whichever comes
        // first, and never spans two containers. For 600 bytes with a cut at 512, two reads of
        // length 1024 return 512 and 88.
        const size_t n = std::min(size_t(length), end - c.pos);
        memcpy(data, c.bytes.data() + c.pos, n);
        c.pos += n;
        *transferred = int(n);
        if (c.pos >= c.bytes.size()) {
            // Keeps the larger of the two buffers for the next data container.
            if (c.bytes.capacity() > d.spare.capacity())
                d.spare.swap(c.bytes);
            d.in_queue.pop_front();
        }
        return 0;
    }
    static libusb_transfer* alloc_transfer(int)
    {
        Lock l(g_fake->m_mutex);
        g_fake->m_transfers++;
        return static_cast<libusb_transfer*>(calloc(1, sizeof(libusb_transfer)));
    }
    static int submit_transfer(libusb_transfer* t)
    {
        Lock l(g_fake->m_mutex);
        if (dev_of(t->dev_handle)->gone)
            return LIBUSB_ERROR_NO_DEVICE;
        g_fake->m_submitted.push_back(t);
        return 0;
    }
    static int cancel_transfer(libusb_transfer* t)
    {
        Lock l(g_fake->m_mutex);
        auto& s = g_fake->m_submitted;
        // A transfer that is not submitted cannot be cancelled. Otherwise it is only marked here,
        // and its callback comes from a later handle_events.
        if (std::find(s.begin(), s.end(), t) == s.end())
            return LIBUSB_ERROR_NOT_FOUND;
        g_fake->m_cancelled.push_back(t);
        return 0;
    }
    static void free_transfer(libusb_transfer* t)
    {
        Lock l(g_fake->m_mutex);
        auto& s = g_fake->m_submitted;
        // Taken off the submitted list before the memory is released, so handle_events cannot pick
        // it up again.
        s.erase(std::remove(s.begin(), s.end(), t), s.end());
        g_fake->m_transfers--;
        free(t);
    }
    static void complete(libusb_transfer* t, libusb_transfer_status status, const std::vector<uint8_t>* packet)
    {
        auto& s = g_fake->m_submitted;
        // Both lists forget the transfer before its callback runs, so the callback can submit it
        // again without the new submission being removed or counting as cancelled.
        s.erase(std::remove(s.begin(), s.end(), t), s.end());
        auto& c = g_fake->m_cancelled;
        c.erase(std::remove(c.begin(), c.end(), t), c.end());
        t->status = status;
        t->actual_length = 0;
        if (packet) {
            // A packet longer than the transfer's buffer is cut to fit, and the excess is lost.
            t->actual_length = std::min(t->length, int(packet->size()));
            memcpy(t->buffer, packet->data(), size_t(t->actual_length));
        }
        // The callback runs under the fake's lock, which is recursive so that it can call back
        // into the table. The transfer is not touched afterwards, since the callback may have
        // freed it.
        t->callback(t);
    }
    static int handle_events(libusb_context*, struct timeval*, int*)
    {
        Lock l(g_fake->m_mutex);
        while (!g_fake->m_hotplug_events.empty()) {
            auto e = g_fake->m_hotplug_events.front();
            // Taken off the queue before the callback, so a nested handle_events call does not
            // deliver it twice.
            g_fake->m_hotplug_events.pop_front();
            if (g_fake->m_hotplug_cb)
                g_fake->m_hotplug_cb(reinterpret_cast<libusb_context*>(g_fake), reinterpret_cast<libusb_device*>(e.first),
                                     e.second, g_fake->m_hotplug_user);
        }
        // Works on a copy because callbacks change m_submitted. A transfer submitted again from
        // its callback waits for the next call, so each takes at most one packet per call.
        const std::vector<libusb_transfer*> pending = g_fake->m_submitted;
        for (libusb_transfer* t : pending) {
            FakeUsbDevice& d = *dev_of(t->dev_handle);
            // With ignore_cancel set, a cancelled transfer stays pending even when packets are
            // waiting, and completes only once the device is gone.
            const bool cancelled = std::find(g_fake->m_cancelled.begin(), g_fake->m_cancelled.end(), t) !=
                                   g_fake->m_cancelled.end();
            if (d.gone) {
                complete(t, LIBUSB_TRANSFER_NO_DEVICE, nullptr);
            } else if (!d.event_packets.empty() && !(cancelled && d.ignore_cancel)) {
                // A packet that came before the cancel completes the transfer normally, as on a real bus.
                const std::vector<uint8_t> packet = d.event_packets.front();
                d.event_packets.pop_front();
                complete(t, LIBUSB_TRANSFER_COMPLETED, &packet);
            } else if (cancelled && !d.ignore_cancel) {
                complete(t, LIBUSB_TRANSFER_CANCELLED, nullptr);
            }
        }
        return 0;
    }
};

// The entries are matched to the members of usbapi_t by position, so their order has to follow
// that struct.
const usbapi_t FakeUsb::api = {
    FakeUsbCalls::init_context,
    FakeUsbCalls::exit,
    FakeUsbCalls::set_log_cb,
    FakeUsbCalls::set_log_level,
    FakeUsbCalls::has_capability,
    FakeUsbCalls::hotplug_register,
    FakeUsbCalls::hotplug_deregister,
    FakeUsbCalls::get_device_list,
    FakeUsbCalls::free_device_list,
    FakeUsbCalls::get_device_descriptor,
    FakeUsbCalls::get_config_descriptor,
    FakeUsbCalls::free_config_descriptor,
    FakeUsbCalls::get_bus_number,
    FakeUsbCalls::get_port_number,
    FakeUsbCalls::get_port_numbers,
    FakeUsbCalls::get_device_address,
    FakeUsbCalls::ref_device,
    FakeUsbCalls::unref_device,
    FakeUsbCalls::open,
    FakeUsbCalls::close,
    FakeUsbCalls::reset_device,
    FakeUsbCalls::set_auto_detach,
    FakeUsbCalls::get_configuration,
    FakeUsbCalls::set_configuration,
    FakeUsbCalls::claim_interface,
    FakeUsbCalls::release_interface,
    FakeUsbCalls::bulk_transfer,
    FakeUsbCalls::alloc_transfer,
    FakeUsbCalls::submit_transfer,
    FakeUsbCalls::cancel_transfer,
    FakeUsbCalls::free_transfer,
    FakeUsbCalls::handle_events,
};

FakeUsb::FakeUsb()
{
    // The newest fake takes over both the pointer and the table, so two must not be in use
    // together.
    g_fake = this;
    usbapi_bind(&api);
}

FakeUsb::~FakeUsb()
{
    // Unbound first, so that calls through the bound table no longer lead to this fake while its
    // transfers are freed.
    usbapi_bind(nullptr);
    // Transfers a test left with the fake (an abandoned event transfer) die with it.
    for (libusb_transfer* t : m_submitted)
        free(t);
    g_fake = nullptr;
}

FakeUsbDevice& FakeUsb::add_device()
{
    std::lock_guard<std::recursive_mutex> l(m_mutex);
    // Devices are held by pointer, so references handed out earlier stay valid when the vector
    // grows.
    m_devices.push_back(std::make_unique<FakeUsbDevice>());
    FakeUsbDevice& d = *m_devices.back();
    d.address = m_next_address++;
    d.camera.list_standard_operations();
    d.camera.set_identity("Fake", "USB Camera", "FAKE0001");
    return d;
}

void FakeUsb::unplug(FakeUsbDevice& device)
{
    std::lock_guard<std::recursive_mutex> l(m_mutex);
    // A second unplug does nothing, so the host gets one departure notice per device.
    if (device.gone)
        return;
    device.gone = true;
    device.present = false;
    // The notice waits for handle_events. The device stays in m_devices, which keeps the pointer
    // in the notice valid.
    m_hotplug_events.emplace_back(&device, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
}

// Queues the departure before the arrival, as the host would see them. The new device shares the
// old one's place on the bus and its ids but has a new address, and its remaining settings start
// from their defaults. If the old one was already unplugged, only the arrival is added.
FakeUsbDevice& FakeUsb::replug(FakeUsbDevice& device)
{
    std::lock_guard<std::recursive_mutex> l(m_mutex);
    unplug(device);
    FakeUsbDevice& fresh = add_device();
    fresh.bus = device.bus;
    fresh.port = device.port;
    fresh.path = device.path;
    fresh.vendor = device.vendor;
    fresh.product = device.product;
    m_hotplug_events.emplace_back(&fresh, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return fresh;
}

// Adds up configs, transfers, handles, lists and device references that were taken and not yet
// returned; 0 means the host gave everything back. Devices already unplugged are counted too, so a
// reference kept past a removal still shows.
int FakeUsb::outstanding() const
{
    int n = m_configs + m_transfers + m_handles + m_lists;
    for (const auto& d : m_devices)
        n += d->refs;
    return n;
}

}  // namespace qxtest
