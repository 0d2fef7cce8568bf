// One USB camera's PTP connection: the still-image interface's bulk OUT endpoint for command and data
// containers, bulk IN for data and response containers, and interrupt IN for event containers.
//
// Format: every container is a 12-byte little-endian header (u32 length including the header, u16 type
// 1 command / 2 data / 3 response / 4 event, u16 code, u32 transaction id), then u32 parameters or the
// data payload. Containers come from the camera and are untrusted: usbtransport_read_container checks
// the header (length at least 12, transaction id, type) before any payload is read, reserves memory only
// as bytes arrive, and bounds every retry loop by attempts and by the call's time-out; the event
// assembly drops a container whose length is below 12, below the bytes received or above 64 KiB.
//
// Concurrency: transactions run on whichever thread holds the device (camera thread or a worker, one
// at a time). The event transfer, its completion (inside the driver's event pump), the poll and the
// event list belong to the camera thread. The lost bit may be set by a worker while the camera thread
// polls: flags is atomic.
#pragma once

#include "qx/core/array.h"
#include "qx/core/base.h"
#include "qx/core/config.h"
#include "qx/mtp/mtp_buffer.h"
#include "qx/mtp/mtp_device.h"

#include <libusb.h>

#include <atomic>

struct transportinfo_t;
struct usbtransport_t;

enum : uint32_t {
    USBTRANSPORT_Lost = 2,  // a transfer reported the device gone; kept until the next session opens
};

enum PtpEventPhase : uint8_t {
    PTPEVENTPHASE_None = 0,
    PTPEVENTPHASE_Pending = 1,    // bytes of an event are being collected
    PTPEVENTPHASE_Completed = 2,  // the last transfer finished an event
    PTPEVENTPHASE_Failed = 3,
};

constexpr int32_t USBTRANSPORT_DEFAULT_TRANSFER_SIZE = 1048576;
constexpr int32_t USBTRANSPORT_DEFAULT_ASYNC_TRANSFERS = 8;
constexpr uint32_t USBTRANSPORT_MAX_EVENT_BYTES = 65536;

struct usbeventtransfer_t {
    usbtransport_t* transport;
    libusb_transfer* handle;  // allocated on first start, freed on stop
    bool is_pending;
    bool is_stopping;  // a completion during the stop wait does not submit again
    PtpEventPhase phase;
    uint64_t offset;      // bytes of the current event container so far
    mtpbuffer_t buffer;   // headerless; granularity the event endpoint's packet size
};

struct usbtransport_t {
    libusb_context* ctx;  // the driver's, not owned
    libusb_device_handle* handle;
    libusb_device_descriptor descriptor;
    libusb_config_descriptor* config;  // owned
    const libusb_interface_descriptor* interface;
    const libusb_endpoint_descriptor* endpoint_in;
    const libusb_endpoint_descriptor* endpoint_out;
    const libusb_endpoint_descriptor* endpoint_event;
    uint32_t session_id;
    uint32_t next_transaction_id;
    std::atomic<uint32_t> flags;
    int32_t latch_index;
    qx::Config* transfer_size_key;    // "qxcamera.usb_transfer_size"
    qx::Config* async_transfers_key;  // "qxcamera.usb_async_transfers"
    int32_t transfer_size;  // bytes per data-phase transfer; -1 the whole container, 0 one packet
    int32_t async_transfers;
    // Of the last transaction, to name the events in log lines; written by the thread that holds the
    // device, read by the camera thread's event completion.
    std::atomic<uint8_t> protocol;
    mtpbuffer_t command;
    array_t<mtpevent_t> events;
    usbeventtransfer_t event;
};

void usbtransport_init(usbtransport_t& obj);
void usbtransport_free(usbtransport_t& obj);
bool usbtransport_open(usbtransport_t& obj, const transportinfo_t& port);
void usbtransport_close(usbtransport_t& obj, bool lost_or_hung);
void usbtransport_set_latch(usbtransport_t& obj, int32_t latch_index);
uint16_t usbtransport_execute(usbtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                              mtpparams_t* response, uint32_t* transaction_id);
uint16_t usbtransport_read(usbtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                           mtpparams_t* response, uint32_t* transaction_id, mtpbuffer_t* buffer);
uint16_t usbtransport_write(usbtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                            mtpparams_t* response, uint32_t* transaction_id, mtpbuffer_t* buffer);
// Moves the received events into queue (oldest first) and returns the flags word.
uint32_t usbtransport_poll(usbtransport_t& obj, array_t<mtpevent_t>& queue);
uint32_t usbtransport_next_transaction_id(usbtransport_t& obj);
inline bool usbtransport_is_open(const usbtransport_t& obj) { return obj.handle != nullptr; }

// "%s: %d %s (%s)": context text, the negative libusb code, its name and text; at Error.
void usb_log_error(const char* context, int code);
