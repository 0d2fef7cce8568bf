// One camera reached through the portable-device layer: PTP transactions carried as the MTP extension's
// commands 12 to 17 (execute without data; execute with data to read or write; read data; write data;
// end of transfer), and the camera's events, which the layer delivers on its own threads.
//
// Every step's result goes through com_check; a failed step keeps its code in last_error (never reset
// while open) and the transaction answers 0x2002, except inside a data phase, where a failure only
// stops the data and the transfer is still ended so the camera's own response code comes back. The
// transport dispatch asks wpdtransport_is_hung after every command that did not succeed.
//
// Everything in command results comes from the device: sizes are checked against the bytes actually
// returned, a read never takes more than it asked for, and every data loop is bounded by its failure
// count. Concurrency: transactions run on the thread that holds the device, one at a time; the event
// sink runs on the layer's threads and only appends to events under mutex; the camera thread's poll
// takes the same mutex. The sink's own lock orders a late event against close (sink lock, then mutex).
#pragma once

#include "qx/cameratransport/wpddevicelayer.h"
#include "qx/core/array.h"
#include "qx/mtp/mtp_device.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct transportinfo_t;

namespace qx {
class WPDDeviceCallback;
}

struct wpdtransport_t {
    std::unique_ptr<qx::WpdDevice> device;  // null while closed
    std::string cookie;                     // the event registration's cookie; empty when not registered
    std::shared_ptr<qx::WPDDeviceCallback> callback;
    int32_t last_error;
    std::mutex mutex;  // guards events
    std::vector<qx::wpdevent_t> events;
    int32_t latch_index;  // -1 none
};

void wpdtransport_init(wpdtransport_t& obj);
void wpdtransport_free(wpdtransport_t& obj);
// The port's handle is the WPD driver that listed it.
bool wpdtransport_open(wpdtransport_t& obj, const transportinfo_t& port);
void wpdtransport_close(wpdtransport_t& obj, bool lost);
void wpdtransport_set_latch(wpdtransport_t& obj, int32_t latch_index);
uint16_t wpdtransport_execute(wpdtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                              mtpparams_t* response, uint32_t* transaction_id);
uint16_t wpdtransport_read(wpdtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                           mtpparams_t* response, uint32_t* transaction_id, mtpbuffer_t* buffer);
uint16_t wpdtransport_write(wpdtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                            mtpparams_t* response, uint32_t* transaction_id, mtpbuffer_t* buffer);
// Moves the queued events into out as PTP events; 2 when the device was removed, else 0.
uint32_t wpdtransport_poll(wpdtransport_t& obj, array_t<mtpevent_t>& out);
bool wpdtransport_is_hung(const wpdtransport_t& obj);

// The size of the next read-data command: what remains, at most 0xFFFFFFFF (one command's count).
uint32_t wpd_read_chunk(uint64_t total, uint64_t done);

// What one device event means to the PTP engine.
enum WpdEventResult { WPDEVENTRESULT_Ignored, WPDEVENTRESULT_Event, WPDEVENTRESULT_DeviceRemoved };
WpdEventResult wpd_event_to_mtp(const qx::wpdevent_t& event, mtpevent_t& out);
// The event's name for the log.
const char* wpd_event_name(const qx::wpdevent_t& event);
