// The PTP engine operations the transport layer drives, behind one table so the transports do not
// depend on how the device lifecycle is built. Two tables exist. The defaults are what the transports
// need on their own: setup stores the six callbacks and takes the port's name as serial number and key,
// capture_latched hands the latch to the transport and sends InitiateCapture, shoot, shutter button and
// downloads refuse, the rest report success without camera work. The lifecycle table runs the device
// lifecycle itself. Install one with trengine_set.
#pragma once

#include "qx/mtp/mtp_device.h"

struct trengine_t {
    bool (*setup)(mtpdevice_t& device, mtptransport_execute_t execute, mtptransport_data_t read,
                  mtptransport_data_t write, mtptransport_has_event_t has_event,
                  mtptransport_pop_event_t pop_event, mtptransport_set_latch_t set_latch, void* userctx,
                  const string_t* port_name);
    uint32_t (*update)(mtpdevice_t& device);  // the accumulated CameraUpdateFlag bits
    bool (*connect)(mtpdevice_t& device);
    void (*disconnect)(mtpdevice_t& device);
    void (*close_lost)(mtpdevice_t& device);
    bool (*set_shutter_button)(mtpdevice_t& device, uint8_t state);
    bool (*queue_download)(mtpdevice_t& device, mtpobject_t* object, uint32_t task_id);
    bool (*download_ready)(mtpdevice_t& device);
    void (*process_download)(mtpdevice_t& device);
    bool (*capture_latched)(mtpdevice_t& device, int32_t latch_index);
    // A Shoot's capture: a bulb exposure of bulb_ms when the camera is in bulb mode and bulb_ms is not -1,
    // else a capture; origin names the photos' origin. The outcome of a task it began or turned away goes
    // to the device's completed-task list, as the engine's task starts do.
    bool (*shoot)(mtpdevice_t& device, const string_t* origin, int64_t bulb_ms, uint32_t task_id);
    bool (*clean)(mtpdevice_t& device);
    bool (*object_is_saved)(const mtpobject_t* object);
    const string_t* (*object_key)(const mtpobject_t* object);  // the photo record's key
    // When the device next needs a step by itself (mtpdevice_step_due); null: at every round.
    int64_t (*step_due)(const mtpdevice_t& device, int64_t latest);
};

// The table in force (the defaults until trengine_set).
const trengine_t& trengine();
// Installs a table; null restores the defaults. Call before the camera thread starts.
void trengine_set(const trengine_t* engine);
const trengine_t& trengine_defaults();
// The device lifecycle's table: setup and identification, the device step, connect, disconnect, lost
// close, shutter button, downloads, latched capture, shoot, clean and the photo-object fields. The camera
// server installs it before its camera thread starts.
const trengine_t& trengine_lifecycle();
