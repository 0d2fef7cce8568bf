// The fake portable-device layer: each command's values are read the way a device reads them, and
// the scripted PTP camera answers the PTP operation inside.
#include "fakewpd.h"

#include <algorithm>
#include <thread>

namespace qxtest {

namespace {

// The cast makes this negative as an int32_t, so it has the sign of a failed HRESULT. serve()
// returns it for a command that does not fit the current transfer direction, and sendCommand()
// also uses it when the device has no camera.
constexpr int32_t FAKE_OutOfOrder = int32_t(0x8EF0FF01);

uint32_t get_u32(const qx::wpdvalues_t& values, const qx::wpdkey_t& key)
{
    // The getter's result is dropped, so a value it does not fill in reads as 0.
    uint32_t v = 0;
    qx::wpdvalues_get_u32(values, key, v);
    return v;
}

qx::wpdvariant_t collection(const mtpparams_t& params)
{
    qx::wpdvariant_t list;
    list.type = qx::WPDVT_Object;
    // The count comes from the camera's response, so the second bound keeps the loop inside the
    // fixed values array.
    for (uint32_t i = 0; i < params.count && i < MTPPARAMS_MAX; ++i)
        list.items.push_back(qx::wpdvariant_unsigned(qx::WPDVT_UI4, params.values[i]));
    return list;
}

void respond(FakeWpdDeviceState& d, qx::wpdvalues_t& results)
{
    qx::wpdvalues_set_u32(results, qx::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, d.response_code);
    qx::wpdvalues_set(results, qx::WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS, collection(d.response));
}

// The PTP command a begin command carries.
void take_command(FakeWpdDeviceState& d, const qx::wpdvalues_t& cmd)
{
    d.op_code = uint16_t(get_u32(cmd, qx::WPD_PROPERTY_MTP_EXT_OPERATION_CODE));
    d.params = mtpparams_t{};
    const std::vector<qx::wpdvariant_t>* list = nullptr;
    // Parameters beyond MTPPARAMS_MAX are dropped, and a command without the collection leaves the
    // count at 0.
    if (qx::wpdvalues_get_collection(cmd, qx::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS, list) == qx::WPDRESULT_OK)
        for (const qx::wpdvariant_t& v : *list)
            if (d.params.count < MTPPARAMS_MAX)
                d.params.values[d.params.count++] = qx::wpd_propvariant_to_u32(v);
    d.response = mtpparams_t{};
    // Bytes and position left by the previous transaction must go, or a new write would append to
    // them and a new read would start mid-way.
    d.data.clear();
    d.data_pos = 0;
}

// Runs one command against the camera's link callbacks. An operation without data answers at once.
// One with data spans several commands, its state kept in d between calls, and gives its response
// only at EndDataTransfer. The return value becomes the HRESULT inside the results, not the result
// of the call.
int32_t serve(FakeWpdDeviceState& d, const qx::wpdvalues_t& cmd, qx::wpdvalues_t& results)
{
    const uint32_t id = get_u32(cmd, qx::WPD_PROPERTY_COMMON_COMMAND_ID);
    uint32_t tid = 0;
    switch (id) {
    case qx::WPDCOMMAND_ExecuteWithoutData:
        take_command(d, cmd);
        d.response_code = d.link.execute(0, d.op_code, &d.params, &d.response, &tid, d.link.userctx);
        respond(d, results);
        return 0;
    case qx::WPDCOMMAND_ExecuteWithDataToRead: {
        take_command(d, cmd);
        mtpbuffer_reset(d.scratch);
        // The camera delivers its whole data phase here. ReadData then hands it out in pieces from
        // d.data, while the response code and parameters wait in d for EndDataTransfer.
        d.response_code = d.link.read(0, d.op_code, &d.params, &d.response, &tid, &d.scratch, d.link.userctx);
        if (const uint8_t* p = mtpbuffer_ptr(d.scratch))
            d.data.assign(p, p + mtpbuffer_num_bytes(d.scratch));
        d.writing = false;
        qx::wpdvalues_set_string(results, qx::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, "ctx-read");
        // Only the announcement changes: with 100 bytes of data and total_lie 40, the results say
        // 40 but reads can still fetch all 100.
        qx::wpdvalues_set_u64(results, qx::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE,
                              d.total_lie >= 0 ? uint64_t(d.total_lie) : d.data.size());
        return 0;
    }
    case qx::WPDCOMMAND_ExecuteWithDataToWrite:
        take_command(d, cmd);
        d.writing = true;
        qx::wpdvalues_get_u64(cmd, qx::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, d.write_total);
        qx::wpdvalues_set_string(results, qx::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, "ctx-write");
        return 0;
    case qx::WPDCOMMAND_ReadData: {
        if (d.writing)
            return FAKE_OutOfOrder;
        uint64_t give = get_u32(cmd, qx::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ);
        // With 1000 bytes of data, position 900 and 512 asked, this gives 100; a short_read of 64
        // then lowers it to 64. Once the data is used up it gives 0 bytes and still succeeds.
        give = std::min<uint64_t>(give, d.data.size() - d.data_pos);
        if (d.short_read)
            give = std::min<uint64_t>(give, d.short_read);
        qx::wpdvalues_set(results, qx::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA,
                          qx::wpdvariant_bytes(d.data.data() + d.data_pos, give));
        qx::wpdvalues_set_u32(results, qx::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ,
                              d.count_lie >= 0 ? uint32_t(d.count_lie) : uint32_t(give));
        // Advances by the bytes really returned, so a false count in the results does not shift
        // the next read.
        d.data_pos += give;
        return 0;
    }
    case qx::WPDCOMMAND_WriteData: {
        if (!d.writing)
            return FAKE_OutOfOrder;
        const uint32_t ask = get_u32(cmd, qx::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_WRITE);
        const std::vector<uint8_t>* bytes = nullptr;
        if (qx::wpdvalues_get_bytes(cmd, qx::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, bytes) != qx::WPDRESULT_OK)
            return FAKE_OutOfOrder;
        const size_t take = std::min<size_t>(ask, bytes->size());
        // The lie also limits what is kept. For 64 bytes offered, written_lie 10 keeps 10 and
        // reports 10, while written_lie 100 keeps 64 and reports 100.
        const size_t taken = d.written_lie >= 0 ? std::min<size_t>(take, size_t(d.written_lie)) : take;
        d.data.insert(d.data.end(), bytes->begin(), bytes->begin() + taken);
        qx::wpdvalues_set_u32(results, qx::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN,
                              d.written_lie >= 0 ? uint32_t(d.written_lie) : uint32_t(taken));
        return 0;
    }
    case qx::WPDCOMMAND_EndDataTransfer:
        // A write reaches the camera only now, as one buffer joined from the WriteData pieces, so
        // the response exists only after this call. For a read the camera has already run, and its
        // stored response is simply reported.
        if (d.writing) {
            mtpbuffer_t buffer;
            mtpbuffer_init(buffer);
            mtpbuffer_reset(buffer);
            mtpbuffer_write_bytes(buffer, d.data.data(), d.data.size());
            d.response_code = d.link.write(0, d.op_code, &d.params, &d.response, &tid, &buffer, d.link.userctx);
            mtpbuffer_free(buffer);
            d.writing = false;
        }
        respond(d, results);
        return 0;
    default:
        return FAKE_OutOfOrder;
    }
}

// Holds no state of its own: everything lives in the shared FakeWpdDeviceState, so a test can
// still inspect it after the backend has closed or destroyed this object.
class FakeWpdDevice : public qx::WpdDevice {
public:
    explicit FakeWpdDevice(std::shared_ptr<FakeWpdDeviceState> state) : m_state(std::move(state)) {}

    int32_t close() override
    {
        m_state->is_open = false;
        std::lock_guard<std::mutex> guard(m_state->sink_lock);
        m_state->sink.reset();
        return 0;
    }
    int32_t functionalCategories(std::vector<qx::wpdvariant_t>& out) override
    {
        out = m_state->categories;
        return 0;
    }
    int32_t deviceProperties(qx::wpdvalues_t& out) override
    {
        // Counts down, so a value of 2 fails two queries and lets the third succeed.
        if (m_state->property_failures > 0) {
            --m_state->property_failures;
            return int32_t(0x8EF0FF02);
        }
        out = m_state->properties;
        return 0;
    }
    int32_t sendCommand(const qx::wpdvalues_t& cmd, qx::wpdvalues_t& results) override
    {
        FakeWpdDeviceState& d = *m_state;
        const uint32_t id = get_u32(cmd, qx::WPD_PROPERTY_COMMON_COMMAND_ID);
        // Recorded before any fault applies, so count() includes commands whose call fails.
        d.sent.push_back(id);
        const auto fault = std::find_if(d.faults.begin(), d.faults.end(),
                                        [id](const WpdFault& f) { return f.command_id == id; });
        WpdFault applied{WpdFault::Send, 0, 0};
        const bool faulty = fault != d.faults.end();
        if (faulty) {
            applied = *fault;
            // Each fault is used once. Two queued for the same command id hit two successive
            // sends, in queue order.
            d.faults.erase(fault);
            // A Send fault returns before serve(), so the camera never sees the command and the
            // results stay untouched.
            if (applied.where == WpdFault::Send)
                return applied.code;
        }
        // The other fault kinds still let the command run, so the transaction moves on even though
        // the backend is told of a failure.
        int32_t hr = d.camera ? serve(d, cmd, results) : FAKE_OutOfOrder;
        if (faulty && applied.where == WpdFault::Result)
            hr = applied.code;
        qx::wpdvalues_set(results, qx::WPD_PROPERTY_COMMON_HRESULT, qx::wpdvariant_error(hr, ""));
        // Value and Drop act on the finished results, after the HRESULT is set, so they can target
        // that entry too.
        if (faulty && applied.where == WpdFault::Value)
            qx::wpdvalues_set(results, applied.key, qx::wpdvariant_error(applied.code, ""));
        if (faulty && applied.where == WpdFault::Drop)
            results.items.erase(std::remove_if(results.items.begin(), results.items.end(),
                                               [&](const qx::wpdvalue_t& v) { return v.key == applied.key; }),
                                results.items.end());
        return 0;
    }
    int32_t advise(std::shared_ptr<qx::WpdEventSink> sink, std::string& cookie) override
    {
        // A refused registration leaves the sink, the cookie and advise_calls as they were.
        if (m_state->advise_error)
            return m_state->advise_error;
        std::lock_guard<std::mutex> guard(m_state->sink_lock);
        m_state->sink = std::move(sink);
        // The counter makes every cookie of this device distinct: "{cookie-1}", then "{cookie-2}".
        cookie = m_state->advised_cookie = "{cookie-" + std::to_string(++m_state->advise_calls) + "}";
        return 0;
    }
    int32_t unadvise(const std::string& cookie) override
    {
        // The call and its cookie are noted even when the cookie is wrong; in that case the sink
        // stays registered.
        ++m_state->unadvise_calls;
        m_state->unadvised_cookie = cookie;
        if (cookie != m_state->advised_cookie)
            return FAKEWPD_BadCookie;
        std::lock_guard<std::mutex> guard(m_state->sink_lock);
        m_state->sink.reset();
        return 0;
    }

private:
    std::shared_ptr<FakeWpdDeviceState> m_state;
};

}  // namespace

FakeWpdDeviceState::FakeWpdDeviceState(std::string device_id) : id(std::move(device_id))
{
    mtpdevice_init(link);
    mtpbuffer_init(scratch);
}

FakeWpdDeviceState::~FakeWpdDeviceState()
{
    mtpdevice_free(link);
    mtpbuffer_free(scratch);
}

// Copies the sink under the lock but calls it with the lock released, so a handler may call
// unadvise() or close() without deadlock. The copy also keeps the sink alive during the call.
void FakeWpdDeviceState::post(const qx::wpdevent_t& event)
{
    std::shared_ptr<qx::WpdEventSink> target;
    {
        std::lock_guard<std::mutex> guard(sink_lock);
        target = sink;
    }
    // Capturing by reference is sound only because join() waits here. For the same reason the
    // caller must not hold a lock that onEvent() needs.
    std::thread([&] {
        if (target)
            target->onEvent(event);
    }).join();
}

int FakeWpdDeviceState::count(uint32_t command_id) const
{
    return int(std::count(sent.begin(), sent.end(), command_id));
}

FakeWpdLayer::FakeWpdLayer()
{
    qx::wpd_set_device_layer(this);
}

FakeWpdLayer::~FakeWpdLayer()
{
    qx::wpd_set_device_layer(nullptr);
}

// The returned reference stays valid as more devices are added, because the vector holds shared
// pointers and the state itself does not move.
FakeWpdDeviceState& FakeWpdLayer::add_device(const std::string& id, const std::string& location_path)
{
    m_devices.push_back(std::make_shared<FakeWpdDeviceState>(id));
    if (!location_path.empty()) {
        qx::wpdpresent_t entry;
        entry.device_path = id;
        entry.location_path = location_path;
        present.push_back(entry);
    }
    return *m_devices.back();
}

FakeWpdDeviceState* FakeWpdLayer::device(const std::string& id)
{
    for (auto& d : m_devices)
        if (d->id == id)
            return d.get();
    return nullptr;
}

// Appends to ids without clearing it, and adds nothing when list_error is set.
int32_t FakeWpdLayer::listDevices(std::vector<std::string>& ids)
{
    if (list_error)
        return list_error;
    for (auto& d : m_devices)
        ids.push_back(d->id);
    return 0;
}

int32_t FakeWpdLayer::openDevice(const std::string& id, const qx::wpdvalues_t& client_info,
                                 std::unique_ptr<qx::WpdDevice>& out)
{
    // Stored before the lookup, so the client info of a failed open can be checked as well.
    last_client_info = client_info;
    for (auto& d : m_devices)
        if (d->id == id) {
            if (d->open_error)
                return d->open_error;
            // Commands go through the callbacks in link, so the camera must be assigned before the
            // device is opened.
            if (d->camera)
                d->camera->attach(d->link);
            d->is_open = true;
            out.reset(new FakeWpdDevice(d));
            return 0;
        }
    return int32_t(0x8EF0FF03);
}

int32_t FakeWpdLayer::presentDevices(std::vector<qx::wpdpresent_t>& out)
{
    ++present_calls;
    out = present;
    return 0;
}

int32_t FakeWpdLayer::watchDevices(qx::WpdChangeSink* sink)
{
    // watch_error refuses only a registration; a null sink always clears the watcher.
    if (sink && watch_error)
        return watch_error;
    watcher = sink;
    return 0;
}

std::string FakeWpdLayer::errorText(int32_t code)
{
    return uint32_t(code) == 0x802A0006u ? "the device is hung" : std::string();
}

}  // namespace qxtest
