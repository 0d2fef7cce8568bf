// The portable-device driver: the client information every device is opened with, the listing of the
// present devices, the accept check, and the arrival and removal bits of its detector. Without an
// installed device layer (always on this platform) it does not open, which is by design and so said
// at Info, not as an error.
#include "qx/cameratransport/wpddriver.h"

#include "qx/cameratransport/transport.h"
#include "qx/core/log.h"
#include "qx/core/time.h"

#include <atomic>
#include <cctype>
#include <cstring>

namespace {

// Opening borrows the layer held here and fills the client values; from then on a non-null manager
// marks the driver as open, and detect, accept and close give up at once without it. Detect turns
// each non-empty id of the layer into a port entry pointing back at this driver, with name and
// port number filled in by the detector. Accept opens the device briefly, gathers two facts and
// leaves the verdict to wpd_accept_rule. Poll hands over the bits the detector has collected since
// the last poll.
std::atomic<qx::WpdDeviceLayer*> g_layer{nullptr};

// ASCII case-insensitive search: ids are device paths, ASCII by construction.
bool contains_nocase(const std::string& text, const char* needle)
{
    // The loop bound is a sum because text.size() - n would wrap around for a short text: with
    // size 5 and n 9 the test 0 + 9 <= 5 fails and the result is false.
    const size_t n = strlen(needle);
    for (size_t i = 0; i + n <= text.size(); ++i) {
        size_t k = 0;
        // tolower is undefined for negative values other than EOF, hence the casts to unsigned
        // char.
        while (k < n && tolower((unsigned char)text[i + k]) == tolower((unsigned char)needle[k]))
            ++k;
        if (k == n)
            return true;
    }
    return false;
}

}  // namespace

namespace qx {

WpdDeviceLayer* wpd_device_layer()
{
    // Acquire pairs with the release store below: a thread that sees the pointer also sees what
    // was written to the layer before it was installed.
    return g_layer.load(std::memory_order_acquire);
}

// A driver that is already open keeps the layer it took in wpddriver_open; a new one takes effect
// at the next open after a close.
void wpd_set_device_layer(WpdDeviceLayer* layer)
{
    g_layer.store(layer, std::memory_order_release);
}

}  // namespace qx

void wpddriver_init(wpddriver_t& obj)
{
    wpddetector_init(obj.detector);
    obj.manager = nullptr;
    qx::wpdvalues_clear(obj.clientinfo);
}

void wpddriver_free(wpddriver_t& obj)
{
    // Close has to come first: it resets manager and empties the port table, which
    // wpddetector_free asserts on.
    qx_ASSERT(obj.manager == nullptr);
    wpddetector_free(obj.detector);
}

bool wpddriver_open(wpddriver_t& obj)
{
    // A repeated open succeeds without registering the detector's sink a second time.
    if (obj.manager)
        return true;
    qx::WpdDeviceLayer* layer = qx::wpd_device_layer();
    if (!layer) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "camera transport not available on this platform: WPD");
        return false;
    }
    qx::wpdvalues_t& info = obj.clientinfo;
    qx::wpdvalues_clear(info);
    const struct {
        const qx::wpdkey_t& key;
        qx::wpdvariant_t value;
        const char* name;
    } values[] = {
        {qx::WPD_CLIENT_NAME, qx::wpdvariant_string("Lumquist"), "WPD_CLIENT_NAME"},
        {qx::WPD_CLIENT_MAJOR_VERSION, qx::wpdvariant_unsigned(qx::WPDVT_UI4, 3), "WPD_CLIENT_MAJOR_VERSION"},
        {qx::WPD_CLIENT_MINOR_VERSION, qx::wpdvariant_unsigned(qx::WPDVT_UI4, 0), "WPD_CLIENT_MINOR_VERSION"},
        {qx::WPD_CLIENT_REVISION, qx::wpdvariant_unsigned(qx::WPDVT_UI4, 0), "WPD_CLIENT_REVISION"},
        {qx::WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE, qx::wpdvariant_unsigned(qx::WPDVT_UI4, 0x20000),
         "WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE"},
    };
    // A value that cannot be set costs a warning, not the open.
    for (const auto& v : values)
        if (qx::wpdvalues_set(info, v.key, v.value) != qx::WPDRESULT_OK)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed to set WPD client info: %s", v.name);
    obj.manager = layer;
    wpddetector_create(obj.detector, layer);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "opened camera transport: WPD");
    return true;
}

void wpddriver_close(wpddriver_t& obj)
{
    if (!obj.manager)
        return;
    wpddetector_destroy(obj.detector);
    qx::wpdvalues_clear(obj.clientinfo);
    obj.manager = nullptr;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "closed camera transport: WPD");
}

bool wpddriver_detect(wpddriver_t& obj, std::vector<transportinfo_t>& ports)
{
    // False means not open or listing failed; true with nothing appended means that no device is
    // present.
    if (!obj.manager)
        return false;
    std::vector<std::string> ids;
    if (qx::com_check(obj.manager->listDevices(ids), "WPD device listing failed"))
        return false;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "number of WPD devices: %d", int(ids.size()));
    for (const std::string& id : ids) {
        if (id.empty())
            continue;
        transportinfo_t port;
        transportinfo_init(port);
        port.kind = TRANSPORTKIND_WPD;
        port.handle = &obj;
        string_set_n(&port.id, id.data(), id.size());
        // The lookup matches on port.id, so the id must be set before this call.
        wpddetector_lookup(obj.detector, port);
        ports.push_back(port);
    }
    return true;
}

// For ids with the first vendor number the camera type alone is not enough:
// "usb#vid_04b0&pid_0001" with false and true gives false, while most other vendors would pass.
// Ids with vid_1003& pass whatever the device reported. The closing ampersand makes the number
// match in full.
bool wpd_accept_rule(const std::string& pnp_id, bool still_capture, bool camera_type)
{
    if (contains_nocase(pnp_id, "vid_04b0&"))
        return still_capture;
    return still_capture || camera_type || contains_nocase(pnp_id, "vid_1003&");
}

// What the device itself says: a still-capture functional category, and the camera device type.
static void check_device(qx::WpdDevice& device, bool& still_capture, bool& camera_type)
{
    std::vector<qx::wpdvariant_t> categories;
    if (!qx::com_check(device.functionalCategories(categories), "failed to get WPD categories"))
        for (const qx::wpdvariant_t& category : categories)
            if (category.type == qx::WPDVT_Guid && category.guid == qx::WPD_FUNCTIONAL_CATEGORY_STILL_IMAGE_CAPTURE)
                still_capture = true;
    qx::wpdvalues_t properties;
    int32_t rc = device.deviceProperties(properties);
    if (qx::com_check(rc, "failed to get WPD property values")) {
        // A device that has just arrived may not answer its first property query yet.
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "retrying WPD device property query ...");
        time_sleep(10, TIMEUNIT_Milliseconds);
        // Drops whatever the failed first query may have left behind.
        qx::wpdvalues_clear(properties);
        rc = device.deviceProperties(properties);
    }
    if (qx::com_check(rc, "failed to get WPD property values"))
        return;
    if (const qx::wpdvariant_t* type = qx::wpdvalues_find(properties, qx::WPD_DEVICE_TYPE))
        camera_type = qx::wpd_propvariant_to_u32(*type) == 1;
}

bool wpddriver_accept(wpddriver_t& obj, const transportinfo_t& port)
{
    if (!obj.manager)
        return false;
    const std::string id(string_cstr(&port.id), size_t(port.id.length));
    bool still_capture = false;
    bool camera_type = false;
    std::unique_ptr<qx::WpdDevice> device;
    // If the open fails, both facts stay false and the id alone decides.
    if (!qx::com_check(obj.manager->openDevice(id, obj.clientinfo, device), "failed to open WPD device") && device) {
        check_device(*device, still_capture, camera_type);
        qx::com_check(device->close(), "failed to close WPD device");
    }
    return wpd_accept_rule(id, still_capture, camera_type);
}

uint32_t wpddriver_poll(wpddriver_t& obj)
{
    // Reading and clearing are one atomic step; a separate load and store could lose a bit set by
    // the sink in between. Several arrivals between two polls show as one bit.
    return obj.detector.flags.exchange(0);
}
