// One camera's connection (transport_t): the seam between the PTP engine and the backends. It hands the
// engine six callbacks, dispatches each by TransportKind, keeps the camera's event queue, and keeps the
// lost, hung and communication-issue flags that make every later call answer 0x2002 at once instead of
// reaching a dead device.
//
// Concurrency: used by one thread at a time (the camera thread, or the worker that holds the device
// while it is handed over); the hand-over through the manager's messages orders the accesses. The one
// exception is is_lost, which the camera thread sets while a worker may hold the device: it is atomic.
//
// Backends: USB (libusb) and Test are built in; WPD works through a device layer that this platform does
// not have, so its driver reports itself not available and lists no port.
#pragma once

#include "qx/cameratransport/testtransport.h"
#include "qx/cameratransport/usbdriver.h"
#include "qx/cameratransport/usbtransport.h"
#include "qx/cameratransport/wpddriver.h"
#include "qx/cameratransport/wpdtransport.h"
#include "qx/core/array.h"
#include "qx/core/base.h"
#include "qx/core/enums.h"
#include "qx/core/string.h"
#include "qx/mtp/mtp_device.h"

#include <atomic>

// Response codes of the callbacks besides the camera's own.
enum : uint16_t {
    TRANSPORT_LatchCancelled = MTPRESPONSE_LatchCancelled,  // 0x0001: not sent, latch wait failed
    TRANSPORT_GeneralError = MTPRESPONSE_GeneralError,      // 0x2002: closed, lost, hung or backend failure
};

// Change bits of the polls.
enum : uint32_t {
    TRANSPORT_Arrived = 1,
    TRANSPORT_Departed = 2,
    TRANSPORT_NeedsReopen = 4,  // hung or with lasting communication issues
};

struct transportinfo_t {
    TransportKind kind;  // TRANSPORTKIND_Invalid (4) until filled; 2 is no valid kind either
    string_t id;         // the backend's stable name of the port
    string_t name;       // display text
    int32_t port;        // port number for download-pool grouping; -1 unknown
    void* handle;        // the listing driver's context, not owned
};

void transportinfo_init(transportinfo_t& obj);
void transportinfo_free(transportinfo_t& obj);
void transportinfo_copy(transportinfo_t& obj, const transportinfo_t& other);
// Same kind and byte-equal ids (letter case matters).
bool transportinfo_equal(const transportinfo_t& a, const transportinfo_t& b);
inline TransportKind transportinfo_kind(const transportinfo_t& obj) { return obj.kind; }
inline const string_t* transportinfo_id(const transportinfo_t& obj) { return &obj.id; }
inline const string_t* transportinfo_name(const transportinfo_t& obj) { return &obj.name; }
inline int32_t transportinfo_port(const transportinfo_t& obj) { return obj.port; }
inline void* transportinfo_handle(const transportinfo_t& obj) { return obj.handle; }

struct transport_t {
    bool is_open;
    std::atomic<bool> is_lost;
    bool has_hung;
    bool has_comm_issues;
    transportinfo_t info;
    array_t<mtpevent_t> events;  // oldest first
    usbtransport_t usb;
    wpdtransport_t wpd;
    testtransport_t test;
};

void transport_init(transport_t& obj);
void transport_free(transport_t& obj);
// Opens the backend of the port's kind, then sets the PTP device up on it through the engine.
bool transport_open(transport_t& obj, const transportinfo_t& port, mtpdevice_t& device);
void transport_close(transport_t& obj);
uint32_t transport_poll(transport_t& obj);
void transport_mark_lost(transport_t& obj);
void transport_mark_hung(transport_t& obj);
void transport_flag_comm_issues(transport_t& obj);
inline bool transport_is_open(const transport_t& obj) { return obj.is_open; }
inline bool transport_is_lost(const transport_t& obj) { return obj.is_lost.load(std::memory_order_acquire); }
inline bool transport_has_hung(const transport_t& obj) { return obj.has_hung; }
inline bool transport_has_comm_issues(const transport_t& obj) { return obj.has_comm_issues; }

// The six callbacks, in the order the PTP engine takes them; userctx is the transport.
uint16_t transport_execute(uint8_t protocol, uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                           uint32_t* transaction_id, void* userctx);
uint16_t transport_read(uint8_t protocol, uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                        uint32_t* transaction_id, mtpbuffer_t* buffer, void* userctx);
uint16_t transport_write(uint8_t protocol, uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                         uint32_t* transaction_id, mtpbuffer_t* buffer, void* userctx);
bool transport_has_event(void* userctx);
bool transport_pop_event(mtpevent_t* event, void* userctx);
void transport_set_latch(int32_t latch_index, void* userctx);
// The permission bits a photo's copy may keep (mtptransport_share_mode_t): the simulated cameras'.
uint32_t transport_share_mode(uint32_t handle, void* userctx);

// --- The driver set (camera thread only) -----------------------------------------------------------
constexpr int TRDRIVER_NUM_KINDS = 4;

struct trdriver_t {
    usbdriver_t usb;
    wpddriver_t wpd;
    testdriver_t test;
    bool enabled[TRDRIVER_NUM_KINDS];
    bool open[TRDRIVER_NUM_KINDS];
    qx::Config* backend;  // "qxcamera.transport_backend"; null once closed
};

void trdriver_init(trdriver_t& obj);
void trdriver_open(trdriver_t& obj);
void trdriver_close(trdriver_t& obj);
void trdriver_free(trdriver_t& obj);
// Appends the ports of every open driver (USB, WPD, Test); true when every open driver listed them.
bool trdriver_detect(trdriver_t& obj, std::vector<transportinfo_t>& ports);
bool trdriver_accept(trdriver_t& obj, const transportinfo_t& port);
uint32_t trdriver_poll(trdriver_t& obj);
bool trdriver_backend_changed(trdriver_t& obj);
bool trdriver_recheck_usb(trdriver_t& obj);
bool trdriver_is_disabled(const trdriver_t& obj, int kind);
