// A scripted PTP camera behind the six transport callbacks of a device record, for the engine's tests
// and benchmarks (no camera is attached to the machines that run them).
//
// The core answers the standard operations from tables the test fills: DeviceInfo, device properties
// (descriptor and value), storages, object handles, ObjectInfo and object bytes. A test changes what
// the camera does through faults queued for the next transactions (busy, a wrong transaction id, a
// short data packet, an empty data phase, a lost link, a cancelled latch, a delay) and through its own
// handlers for any operation code. The callbacks play the transport's part as well: they number the
// transactions (0 for OpenSession), and they check each answer the way a transport checks a container
// (a response for another transaction means the link is out of step: 0x2002).
//
// Vendor personalities live in files of their own (ptpresponder_<vendor>.cpp), which register handlers
// for their operation codes and properties; the core knows no vendor.
#pragma once

#include "qx/mtp/mtp_buffer.h"
#include "qx/mtp/mtp_dataset.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_value.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qxtest {

enum class PtpFault : uint8_t {
    Busy,                // answer 0x2019 without acting
    WrongTransactionId,  // the response names another transaction
    ShortPacket,         // the data phase arrives with only its first half
    ZeroRead,            // the data phase arrives empty, the response is OK
    Lost,                // the link is gone: 0x2002 now and for every later call
    LatchCancelled,      // 0x0001: the command's trigger latch wait was cancelled
    Delay,               // answer normally after a pause
};

struct PtpCommand {
    uint16_t op_code;
    std::vector<uint32_t> params;
    uint32_t transaction_id;
    std::vector<uint8_t> data_out;  // the data phase a write sent
    int32_t latch;                  // the trigger latch the command waited on; -1 none
};

// A vendor dataset's list of codes: a u32 count, then the u16 codes.
void write_code_list(mtpbuffer_t& out, const std::vector<uint16_t>& codes);

class PtpResponder {
public:
    // One operation: reads the command (and, for writes, the data phase in data_out), fills the data
    // phase of a read into data_in and returns the response code.
    using Handler = std::function<uint16_t(PtpResponder& camera, const PtpCommand& command, mtpbuffer_t* data_in)>;

    PtpResponder();
    ~PtpResponder();
    PtpResponder(const PtpResponder&) = delete;
    PtpResponder& operator=(const PtpResponder&) = delete;

    // Gives the device this camera's six callbacks.
    void attach(mtpdevice_t& device);

    // --- What the camera is ----------------------------------------------------------------------
    mtpdeviceinfo_t& deviceinfo() { return m_deviceinfo; }
    void set_identity(const char* manufacturer, const char* model, const char* serial_number);
    // The standard operations the core answers, listed in the DeviceInfo.
    void list_standard_operations();

    // A property with an enumeration form; listed in the DeviceInfo. getset false: read only.
    mtppropertyinfo_t& add_enum_property(uint16_t code, uint16_t datatype, const std::vector<int64_t>& values,
                                         int64_t current, bool getset = true);
    mtppropertyinfo_t& add_string_property(uint16_t code, const std::vector<std::string>& values,
                                           const std::string& current, bool getset = true);
    mtppropertyinfo_t* property(uint16_t code);
    // Takes a property out of the standard DeviceInfo (a vendor dataset announces it instead); it
    // stays in the property table.
    void unlist_property(uint16_t code);
    // Sets the camera's current value (a number of the property's type) without a write from the engine.
    void set_current(uint16_t code, int64_t value);
    // When false, the camera acknowledges SetDevicePropValue but keeps its value.
    bool apply_writes = true;
    // A property write as the camera takes it: the property named by the first parameter, its value
    // the whole data phase. Vendor write operations answer with it too.
    uint16_t apply_property_write(const PtpCommand& command);

    void add_storage(uint32_t id, const mtpstorageinfo_t& info);
    // An object on the given storage; its ObjectInfo's size is the byte count.
    void add_object(uint32_t handle, uint32_t storage_id, uint16_t format, const std::string& filename,
                    const std::vector<uint8_t>& bytes);
    // The ObjectInfo the camera reports for a handle (to give it a capture date); null when unknown.
    mtpobjectinfo_t* object_info(uint32_t handle);
    void remove_object(uint32_t handle);
    void push_event(uint16_t code, uint32_t param);

    // --- Behaviour ---------------------------------------------------------------------------------
    void on(uint16_t op_code, Handler handler) { m_handlers[op_code] = std::move(handler); }
    // Personality hooks into the standard property operations: before_read runs before a property's
    // descriptor or value is answered; on_write sees every parsed SetDevicePropValue, and an answer
    // other than OK refuses it (the value stays).
    std::function<void(uint16_t code)> before_read;
    std::function<uint16_t(uint16_t code, const mtpvalue_t& value)> on_write;
    // Faults apply to the next transactions, one per transaction, in the order queued.
    void inject(PtpFault fault, int count = 1, int delay_ms = 0);
    bool is_lost() const { return m_lost; }

    // The camera's side of one transaction for a fake bus that frames its own containers: the command
    // with its parameters, and data_in (filled) for a data-in phase or data (read) for a data-out phase.
    uint16_t serve(uint16_t op_code, const mtpparams_t* params, mtpparams_t* response, mtpbuffer_t* data, bool data_in)
    {
        uint32_t id = 0;
        return transact(op_code, params, response, &id, data, data_in);
    }

    // --- What the engine sent ------------------------------------------------------------------------
    const std::vector<PtpCommand>& commands() const { return m_commands; }
    int count(uint16_t op_code) const;
    void clear_commands() { m_commands.clear(); }
    // Record the commands (on by default; the benchmarks switch it off).
    bool record = true;
    // The transport's latch wait: called for a command that carries a trigger latch, before it goes
    // out (data_in: a read); false answers 0x0001 and sends nothing. Unset: the latch is only recorded.
    std::function<bool(int32_t latch, bool data_in)> latch_wait;

private:
    struct Object {
        mtpobjectinfo_t info;
        std::vector<uint8_t> bytes;
    };
    struct Injected {
        PtpFault fault;
        int delay_ms;
    };

    uint16_t transact(uint16_t op_code, const mtpparams_t* params, mtpparams_t* response, uint32_t* transaction_id,
                      mtpbuffer_t* data, bool data_in);
    void install_standard_handlers();

    static uint16_t cb_execute(uint8_t protocol, uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                               uint32_t* transaction_id, void* userctx);
    static uint16_t cb_read(uint8_t protocol, uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                            uint32_t* transaction_id, mtpbuffer_t* buffer, void* userctx);
    static uint16_t cb_write(uint8_t protocol, uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                             uint32_t* transaction_id, mtpbuffer_t* buffer, void* userctx);
    static bool cb_has_event(void* userctx);
    static bool cb_pop_event(mtpevent_t* event, void* userctx);
    static void cb_set_latch(int32_t latch_index, void* userctx);

    mtpdeviceinfo_t m_deviceinfo;
    std::map<uint16_t, std::unique_ptr<mtppropertyinfo_t>> m_properties;
    std::map<uint32_t, mtpstorageinfo_t> m_storages;
    std::map<uint32_t, Object> m_objects;
    std::deque<mtpevent_t> m_events;
    std::map<uint16_t, Handler> m_handlers;
    std::deque<Injected> m_faults;
    std::vector<PtpCommand> m_commands;
    uint32_t m_next_transaction = 1;
    bool m_lost = false;

public:
    int32_t latch_index = -1;       // the latch the next command waits on
    mtpparams_t response_params{};  // a handler's response parameters

};

}  // namespace qxtest
