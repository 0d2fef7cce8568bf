// The test backend: simulated cameras that answer the PTP engine as a Nikon Z 6 II, so the camera
// server, the latches, downloads, naming and the grid run without hardware.
//
// The driver lists "qxcamera.num_test_devices" ports; each opened port answers the few commands the
// engine needs (DeviceInfo, storage ids, autofocus, capture, Nikon event polling, object info and the
// object itself, taken from "qxcamera.test_photo_path" or generated as a large blank JPEG). Nothing
// comes from outside but the settings: the count is parsed as a bounded decimal, a photo file is only
// read, never parsed here. Its card holds the photos it took (GetObjectHandles lists them, DeleteObject
// takes them off); with "qxcamera.test_card_path" set to a folder, each camera keeps its card there as
// "<name>.card", so that the photos outlive the program as a real camera's card does. A transport is used by one thread at a time (camera thread or a worker);
// the driver runs on the camera thread.
#pragma once

#include "qx/core/base.h"
#include "qx/core/config.h"
#include "qx/core/string.h"
#include "qx/core/time.h"
#include "qx/mtp/mtp_device.h"

#include <vector>

struct transportinfo_t;

// The platform token in the simulated ports' names ("TEST_%d_%d_%s").
extern const char* const TESTTRANSPORT_PLATFORM;
constexpr int32_t TESTTRANSPORT_NUM_PORTS = 6;  // the i-th camera reports port i modulo 6
constexpr int32_t TESTDRIVER_MAX_DEVICES = 1000;

struct testdriver_t {
    qx::Config* count_key;  // "qxcamera.num_test_devices"; null while closed
    int32_t count;
};

void testdriver_init(testdriver_t& obj);
bool testdriver_open(testdriver_t& obj);
void testdriver_close(testdriver_t& obj);
void testdriver_free(testdriver_t& obj);
// Appends one port per simulated camera.
bool testdriver_detect(testdriver_t& obj, std::vector<transportinfo_t>& ports);
bool testdriver_accept(testdriver_t& obj, const transportinfo_t& port);
// 1 when the count rose, 2 when it fell, 0 otherwise.
uint32_t testdriver_update_count(testdriver_t& obj);

struct testtransport_t {
    string_t name;  // also the camera's serial number
    stopwatch_t busy_timer;
    bool capture_pending;
    bool busy;
    uint32_t photo_count;  // also the handle of the last reported photo; handles 1 to photo_count are on the card
    uint32_t session_photos;  // photos taken since the transport opened
    array_t<uint32_t> deleted; // handles taken off the card, ascending
    string_t card_file;        // where the card is kept; empty: in memory only
    int32_t latch_index;   // -1 none
    int64_t command_ticks; // when the last command reached the camera (after its latch wait), 0 none
    // The photo a chunked download (GetPartialObject) reads, kept from its first chunk to its last.
    uint32_t chunk_handle;  // 0 none
    buffer_t chunk_bytes;
    uint32_t chunks_served;  // chunks of that photo sent so far
    bool mid_download;       // a chunk was sent and the photo's last one not yet
};

void testtransport_init(testtransport_t& obj);
void testtransport_free(testtransport_t& obj);
bool testtransport_open(testtransport_t& obj, const transportinfo_t& port);
void testtransport_close(testtransport_t& obj, bool lost);
void testtransport_set_latch(testtransport_t& obj, int32_t latch_index);
uint16_t testtransport_execute(testtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                               mtpparams_t* response, uint32_t* transaction_id);
uint16_t testtransport_read(testtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                            mtpparams_t* response, uint32_t* transaction_id, mtpbuffer_t* buffer);
uint16_t testtransport_write(testtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                             mtpparams_t* response, uint32_t* transaction_id, mtpbuffer_t* buffer);
uint32_t testtransport_poll(testtransport_t& obj);
// The group and other permission bits of the sample file the handle's photo is read from (of 077):
// its copy in the download folder keeps no more. 077 for the generated photo; none when the sample
// cannot be looked at.
uint32_t testtransport_share_mode(testtransport_t& obj, uint32_t handle);

// For tests: while the hold is on, every simulated download waits (on the worker that runs it, at most a
// minute) before the photo's bytes go out, so the camera stays with its download worker.
void testtransport_hold_downloads(bool on);
// How many downloads wait on the hold now.
int32_t testtransport_held_downloads();
