// The scripted PTP camera's core: the standard operations over the tables, the injected faults, and
// the callbacks that play the transport's part.
#include "ptpresponder.h"

#include "qx/core/time.h"

#include <algorithm>

namespace qxtest {

namespace {

enum : uint16_t {
    OP_GetDeviceInfo = 0x1001,
    OP_OpenSession = 0x1002,
    OP_CloseSession = 0x1003,
    OP_GetStorageIDs = 0x1004,
    OP_GetStorageInfo = 0x1005,
    OP_GetNumObjects = 0x1006,
    OP_GetObjectHandles = 0x1007,
    OP_GetObjectInfo = 0x1008,
    OP_GetObject = 0x1009,
    OP_DeleteObject = 0x100B,
    OP_InitiateCapture = 0x100E,
    OP_GetDevicePropDesc = 0x1014,
    OP_GetDevicePropValue = 0x1015,
    OP_SetDevicePropValue = 0x1016,
    OP_GetPartialObject = 0x101B,
};

enum : uint16_t {
    RC_OperationNotSupported = 0x2005,
    RC_InvalidStorageID = 0x2008,
    RC_InvalidObjectHandle = 0x2009,
    RC_DevicePropNotSupported = 0x200A,
    RC_AccessDenied = 0x200F,
    RC_InvalidDevicePropValue = 0x201C,
};

uint32_t param(const PtpCommand& command, size_t i)
{
    return i < command.params.size() ? command.params[i] : 0;
}

void write_u32_list(mtpbuffer_t* out, const std::vector<uint32_t>& values)
{
    mtpbuffer_write_u32(*out, uint32_t(values.size()));
    for (uint32_t v : values)
        mtpbuffer_write_u32(*out, v);
}

}  // namespace

PtpResponder::PtpResponder()
{
    mtpdeviceinfo_init(m_deviceinfo);
    m_deviceinfo.standard_version = 100;
    install_standard_handlers();
}

PtpResponder::~PtpResponder()
{
    mtpdeviceinfo_free(m_deviceinfo);
    for (auto& entry : m_properties)
        mtppropertyinfo_free(*entry.second);
    for (auto& entry : m_storages)
        mtpstorageinfo_free(entry.second);
    for (auto& entry : m_objects)
        mtpobjectinfo_free(entry.second.info);
}

void PtpResponder::attach(mtpdevice_t& device)
{
    device.userctx = this;
    device.execute = cb_execute;
    device.read = cb_read;
    device.write = cb_write;
    device.has_event = cb_has_event;
    device.pop_event = cb_pop_event;
    device.set_latch = cb_set_latch;
}

void PtpResponder::set_identity(const char* manufacturer, const char* model, const char* serial_number)
{
    string_set_cstr(&m_deviceinfo.manufacturer, manufacturer);
    string_set_cstr(&m_deviceinfo.model, model);
    string_set_cstr(&m_deviceinfo.serial_number, serial_number);
    string_set_cstr(&m_deviceinfo.device_version, "1.0");
}

void PtpResponder::list_standard_operations()
{
    for (const auto& entry : m_handlers)
        if (!mtpdeviceinfo_has_operation(m_deviceinfo, entry.first))
            array_push(m_deviceinfo.supported_operations, entry.first);
}

namespace {

mtppropertyinfo_t& new_property(std::map<uint16_t, std::unique_ptr<mtppropertyinfo_t>>& table,
                                mtpdeviceinfo_t& info, uint16_t code, uint16_t datatype, bool getset)
{
    auto& slot = table[code];
    if (slot)
        mtppropertyinfo_free(*slot);
    slot.reset(new mtppropertyinfo_t());
    mtppropertyinfo_t& p = *slot;
    mtppropertyinfo_init(p);
    p.property_code = code;
    p.code = code;
    p.datatype = datatype;
    p.getset = getset ? 1 : 0;
    p.is_valid = 1;
    p.formflag = MTPPROPERTYFORM_Enumeration;
    mtpform_free(p.dataset);
    mtpform_init(p.dataset, MTPPROPERTYFORM_Enumeration, datatype);
    mtpvalue_set_type(p.default_value, datatype);
    mtpvalue_set_type(p.current_value, datatype);
    if (!mtpdeviceinfo_has_property(info, code))
        array_push(info.supported_properties, code);
    return p;
}

}  // namespace

mtppropertyinfo_t& PtpResponder::add_enum_property(uint16_t code, uint16_t datatype, const std::vector<int64_t>& values,
                                                   int64_t current, bool getset)
{
    mtppropertyinfo_t& p = new_property(m_properties, m_deviceinfo, code, datatype, getset);
    for (int64_t v : values)
        mtpvalue_array_push_u64(p.dataset.values, uint64_t(v));
    mtpvalue_set_s64(p.default_value, current);
    mtpvalue_set_s64(p.current_value, current);
    return p;
}

mtppropertyinfo_t& PtpResponder::add_string_property(uint16_t code, const std::vector<std::string>& values,
                                                     const std::string& current, bool getset)
{
    mtppropertyinfo_t& p = new_property(m_properties, m_deviceinfo, code, MTPDATATYPE_STR, getset);
    for (const std::string& v : values)
        mtpvalue_array_push_string(p.dataset.values, string_make_n(v.data(), v.size()));
    string_set_n(&p.default_value.str, current.data(), current.size());
    string_set_n(&p.current_value.str, current.data(), current.size());
    return p;
}

mtppropertyinfo_t* PtpResponder::property(uint16_t code)
{
    auto it = m_properties.find(code);
    return it == m_properties.end() ? nullptr : it->second.get();
}

void PtpResponder::set_current(uint16_t code, int64_t value)
{
    if (mtppropertyinfo_t* p = property(code))
        mtpvalue_set_s64(p->current_value, value);
}

void PtpResponder::add_storage(uint32_t id, const mtpstorageinfo_t& info)
{
    auto [it, added] = m_storages.try_emplace(id);
    if (added)
        mtpstorageinfo_init(it->second);
    mtpstorageinfo_t& s = it->second;
    s.storage_type = info.storage_type;
    s.filesystem_type = info.filesystem_type;
    s.access_capability = info.access_capability;
    s.max_capacity = info.max_capacity;
    s.free_space = info.free_space;
    s.free_space_images = info.free_space_images;
    string_copy(&s.description, &info.description);
    string_copy(&s.volume_label, &info.volume_label);
}

void PtpResponder::add_object(uint32_t handle, uint32_t storage_id, uint16_t format, const std::string& filename,
                              const std::vector<uint8_t>& bytes)
{
    auto [it, added] = m_objects.try_emplace(handle);
    if (added)
        mtpobjectinfo_init(it->second.info);
    mtpobjectinfo_t& info = it->second.info;
    info.handle = handle;
    info.storage_id = storage_id;
    info.format = format;
    info.num_bytes = uint32_t(bytes.size());
    string_set_n(&info.filename, filename.data(), filename.size());
    it->second.bytes = bytes;
}

mtpobjectinfo_t* PtpResponder::object_info(uint32_t handle)
{
    auto it = m_objects.find(handle);
    return it == m_objects.end() ? nullptr : &it->second.info;
}

void PtpResponder::remove_object(uint32_t handle)
{
    auto it = m_objects.find(handle);
    if (it == m_objects.end())
        return;
    mtpobjectinfo_free(it->second.info);
    m_objects.erase(it);
}

void PtpResponder::unlist_property(uint16_t code)
{
    array_t<uint16_t>& listed = m_deviceinfo.supported_properties;
    uint64_t at = 0;
    if (array_lfind(listed, code, &at))
        array_remove_range(listed, at, 1);
}

void write_code_list(mtpbuffer_t& out, const std::vector<uint16_t>& codes)
{
    mtpbuffer_write_u32(out, uint32_t(codes.size()));
    for (uint16_t c : codes)
        mtpbuffer_write_u16(out, c);
}

void PtpResponder::push_event(uint16_t code, uint32_t param_value)
{
    m_events.push_back(mtpevent_t{code, param_value});
}

void PtpResponder::inject(PtpFault fault, int count, int delay_ms)
{
    for (int i = 0; i < count; ++i)
        m_faults.push_back(Injected{fault, delay_ms});
}

int PtpResponder::count(uint16_t op_code) const
{
    return int(std::count_if(m_commands.begin(), m_commands.end(),
                             [op_code](const PtpCommand& c) { return c.op_code == op_code; }));
}

// --- The standard operations -----------------------------------------------------------------------

void PtpResponder::install_standard_handlers()
{
    const auto ok = [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return MTPRESPONSE_OK; };
    on(OP_OpenSession, ok);
    on(OP_CloseSession, ok);
    on(OP_InitiateCapture, ok);
    on(OP_GetDeviceInfo, [](PtpResponder& c, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        return mtpdeviceinfo_write(c.m_deviceinfo, *out) ? MTPRESPONSE_OK : MTPRESPONSE_GeneralError;
    });
    on(OP_GetStorageIDs, [](PtpResponder& c, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        std::vector<uint32_t> ids;
        for (const auto& entry : c.m_storages)
            ids.push_back(entry.first);
        write_u32_list(out, ids);
        return MTPRESPONSE_OK;
    });
    on(OP_GetStorageInfo, [](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        auto it = c.m_storages.find(param(cmd, 0));
        if (it == c.m_storages.end())
            return RC_InvalidStorageID;
        mtpstorageinfo_write(it->second, *out);
        return MTPRESPONSE_OK;
    });
    const auto handles = [](PtpResponder& c, const PtpCommand& cmd) {
        std::vector<uint32_t> list;
        const uint32_t storage = param(cmd, 0);
        for (const auto& entry : c.m_objects)
            if (storage == 0xFFFFFFFF || storage == 0 || entry.second.info.storage_id == storage)
                list.push_back(entry.first);
        return list;
    };
    on(OP_GetNumObjects, [handles](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
        c.response_params = mtpparams_make({uint32_t(handles(c, cmd).size())});
        return MTPRESPONSE_OK;
    });
    on(OP_GetObjectHandles, [handles](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        write_u32_list(out, handles(c, cmd));
        return MTPRESPONSE_OK;
    });
    on(OP_GetObjectInfo, [](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        auto it = c.m_objects.find(param(cmd, 0));
        if (it == c.m_objects.end())
            return RC_InvalidObjectHandle;
        mtpobjectinfo_write(it->second.info, *out);
        return MTPRESPONSE_OK;
    });
    on(OP_GetObject, [](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        auto it = c.m_objects.find(param(cmd, 0));
        if (it == c.m_objects.end())
            return RC_InvalidObjectHandle;
        mtpbuffer_write_bytes(*out, it->second.bytes.data(), it->second.bytes.size());
        return MTPRESPONSE_OK;
    });
    on(OP_GetPartialObject, [](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        auto it = c.m_objects.find(param(cmd, 0));
        if (it == c.m_objects.end())
            return RC_InvalidObjectHandle;
        const std::vector<uint8_t>& bytes = it->second.bytes;
        const uint64_t offset = std::min<uint64_t>(param(cmd, 1), bytes.size());
        const uint64_t length = std::min<uint64_t>(param(cmd, 2), bytes.size() - offset);
        mtpbuffer_write_bytes(*out, bytes.data() + offset, length);
        c.response_params = mtpparams_make({uint32_t(length)});
        return MTPRESPONSE_OK;
    });
    on(OP_DeleteObject, [](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
        if (!c.object_info(param(cmd, 0)))
            return RC_InvalidObjectHandle;
        c.remove_object(param(cmd, 0));
        return MTPRESPONSE_OK;
    });
    on(OP_GetDevicePropDesc, [](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        if (c.before_read)
            c.before_read(uint16_t(param(cmd, 0)));
        mtppropertyinfo_t* p = c.property(uint16_t(param(cmd, 0)));
        if (!p)
            return RC_DevicePropNotSupported;
        mtppropertyinfo_write(*p, *out);
        return MTPRESPONSE_OK;
    });
    on(OP_GetDevicePropValue, [](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        if (c.before_read)
            c.before_read(uint16_t(param(cmd, 0)));
        mtppropertyinfo_t* p = c.property(uint16_t(param(cmd, 0)));
        if (!p)
            return RC_DevicePropNotSupported;
        mtpbuffer_write_value(*out, p->current_value);
        return MTPRESPONSE_OK;
    });
    on(OP_SetDevicePropValue, [](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
        return c.apply_property_write(cmd);
    });
}

uint16_t PtpResponder::apply_property_write(const PtpCommand& cmd)
{
    mtppropertyinfo_t* p = property(uint16_t(param(cmd, 0)));
    if (!p)
        return RC_DevicePropNotSupported;
    if (!p->getset)
        return RC_AccessDenied;
    mtpbuffer_t data;
    mtpbuffer_init(data);
    mtpbuffer_reset(data);
    mtpbuffer_write_bytes(data, cmd.data_out.data(), cmd.data_out.size());
    qx::MtpValue value(p->datatype);
    uint64_t pos = 0;
    const bool parsed = mtpbuffer_read_value(data, pos, value) && pos == cmd.data_out.size();
    mtpbuffer_free(data);
    if (!parsed)
        return RC_InvalidDevicePropValue;
    if (on_write) {
        const uint16_t answer = on_write(p->property_code, value);
        if (answer != MTPRESPONSE_OK)
            return answer;
    }
    if (apply_writes)
        mtpvalue_copy(p->current_value, value);
    return MTPRESPONSE_OK;
}

// --- The transport's part ----------------------------------------------------------------------------

uint16_t PtpResponder::transact(uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                                uint32_t* transaction_id, mtpbuffer_t* data, bool data_in)
{
    if (m_lost)
        return MTPRESPONSE_GeneralError;
    const int32_t latch = latch_index;
    latch_index = -1;  // the backend forgets the latch once the command went out (or never will)
    if (latch >= 0 && latch_wait && !latch_wait(latch, data_in))
        return MTPRESPONSE_LatchCancelled;
    const uint32_t id = op_code == OP_OpenSession ? 0 : m_next_transaction++;
    *transaction_id = id;
    PtpCommand command{op_code, {}, id, {}, latch};
    const uint32_t count = params ? std::min(params->count, MTPPARAMS_MAX) : 0;
    command.params.assign(params ? params->values : nullptr, params ? params->values + count : nullptr);
    if (data && !data_in)
        command.data_out.assign(mtpbuffer_ptr(*data), mtpbuffer_ptr(*data) + mtpbuffer_num_bytes(*data));
    if (record)
        m_commands.push_back(command);

    Injected fault{PtpFault::Delay, 0};
    const bool faulty = !m_faults.empty();
    if (faulty) {
        fault = m_faults.front();
        m_faults.pop_front();
    }
    if (faulty) {
        switch (fault.fault) {
        case PtpFault::Lost:
            m_lost = true;
            return MTPRESPONSE_GeneralError;
        case PtpFault::Busy:
            return MTPRESPONSE_DeviceBusy;
        case PtpFault::LatchCancelled:
            // The transport never sends a command whose latch wait was cancelled.
            if (record)
                m_commands.pop_back();
            return MTPRESPONSE_LatchCancelled;
        case PtpFault::Delay:
            time_sleep(fault.delay_ms, TIMEUNIT_Milliseconds);
            break;
        default:
            break;
        }
    }

    if (data_in) {
        mtpbuffer_reset(*data);
    }
    response_params = mtpparams_t{};
    auto it = m_handlers.find(op_code);
    const uint16_t code = it == m_handlers.end() ? RC_OperationNotSupported : it->second(*this, command, data);
    if (response)
        *response = response_params;

    if (faulty && fault.fault == PtpFault::WrongTransactionId) {
        // The response names another transaction: the link is out of step, as a transport sees it.
        return MTPRESPONSE_GeneralError;
    }
    if (faulty && data_in && code == MTPRESPONSE_OK) {
        if (fault.fault == PtpFault::ZeroRead) {
            mtpbuffer_reset(*data);
        } else if (fault.fault == PtpFault::ShortPacket) {
            const std::vector<uint8_t> payload(mtpbuffer_ptr(*data), mtpbuffer_ptr(*data) + mtpbuffer_num_bytes(*data));
            mtpbuffer_reset(*data);
            mtpbuffer_write_bytes(*data, payload.data(), payload.size() / 2);
        }
    }
    return code;
}

uint16_t PtpResponder::cb_execute(uint8_t, uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                                  uint32_t* transaction_id, void* userctx)
{
    return static_cast<PtpResponder*>(userctx)->transact(op_code, params, response, transaction_id, nullptr, false);
}

uint16_t PtpResponder::cb_read(uint8_t, uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                               uint32_t* transaction_id, mtpbuffer_t* buffer, void* userctx)
{
    return static_cast<PtpResponder*>(userctx)->transact(op_code, params, response, transaction_id, buffer, true);
}

uint16_t PtpResponder::cb_write(uint8_t, uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                                uint32_t* transaction_id, mtpbuffer_t* buffer, void* userctx)
{
    return static_cast<PtpResponder*>(userctx)->transact(op_code, params, response, transaction_id, buffer, false);
}

bool PtpResponder::cb_has_event(void* userctx)
{
    auto* self = static_cast<PtpResponder*>(userctx);
    return !self->m_lost && !self->m_events.empty();
}

bool PtpResponder::cb_pop_event(mtpevent_t* event, void* userctx)
{
    auto* self = static_cast<PtpResponder*>(userctx);
    if (self->m_lost || self->m_events.empty())
        return false;
    *event = self->m_events.front();
    self->m_events.pop_front();
    return true;
}

void PtpResponder::cb_set_latch(int32_t latch_index, void* userctx)
{
    static_cast<PtpResponder*>(userctx)->latch_index = latch_index;
}

}  // namespace qxtest
