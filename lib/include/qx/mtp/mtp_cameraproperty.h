// Camera property bindings: the link between one of the fifteen camera property slots of camera_t (the
// display texts users, presets and the External API see) and the one or two PTP device properties that
// carry it on the connected camera.
//
// Each binding owns four hooks that do the protocol's work (read the PTP properties into texts, write a
// chosen range entry, step the value, turn a raw value into text). The operations here are the only
// writers of a slot's value and range: each keeps the slot invariant (value empty or one of the range
// texts), moves the slot's change stamps and marks the device's per-type change bits, which the camera
// server publishes. Bindings live inside the device record and are used by whichever thread holds the
// device; nothing here locks (the stamps themselves are atomic).
#pragma once

#include "qx/camera/camera.h"
#include "qx/core/array.h"
#include "qx/core/config.h"
#include "qx/core/time.h"
#include "qx/mtp/mtp_value.h"

struct mtpdevice_t;
struct mtpcameraproperty_t;

typedef bool (*mtpbinding_refresh_t)(mtpdevice_t& device, mtpcameraproperty_t& binding);
typedef bool (*mtpbinding_apply_index_t)(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
typedef bool (*mtpbinding_increment_t)(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t steps);
typedef void (*mtpbinding_compute_str_t)(mtpdevice_t& device, string_t& text, const mtpvalue_t& value,
                                         uint16_t code);

struct mtpcameraproperty_t {
    cameraproperty_t* base;     // the slot this binding publishes to
    uint16_t code;              // primary PTP property; 0x5000 none
    uint16_t code2;             // secondary PTP property; 0x5000 none
    array_t<int32_t> raw_values;  // raw PTP value behind each range text, range order; may be empty
    qx::Version value_stamp;    // the properties' change stamps as the refresh hook last saw them
    qx::Version value_stamp2;
    qx::Version desc_stamp;
    qx::Version desc_stamp2;
    mtpbinding_refresh_t refresh;
    mtpbinding_apply_index_t apply_index;
    mtpbinding_increment_t increment;
    mtpbinding_compute_str_t compute_str;
};

// Copies source into stamp; true when they differed (the refresh hooks recompute only then).
bool mtpversion_sync(qx::Version& stamp, const qx::Version& source);

void mtpcameraproperty_init(mtpcameraproperty_t& obj);
void mtpcameraproperty_attach(mtpcameraproperty_t& obj, cameraproperty_t& slot);
void mtpcameraproperty_reset(mtpcameraproperty_t& obj);
// Reset, then the standard binding of the slot's type when the DeviceInfo lists its properties.
void mtpcameraproperty_bind(mtpcameraproperty_t& obj, mtpdevice_t& device);
void mtpcameraproperty_invalidate(mtpcameraproperty_t& obj);
bool mtpcameraproperty_refresh(mtpcameraproperty_t& obj, mtpdevice_t& device);
bool mtpcameraproperty_set_value(mtpcameraproperty_t& obj, mtpdevice_t& device, const string_t& text);
bool mtpcameraproperty_increment(mtpcameraproperty_t& obj, mtpdevice_t& device, int32_t steps);
void mtpcameraproperty_set_range(mtpcameraproperty_t& obj, mtpdevice_t& device, const stringarray_t& texts,
                                 const array_t<int32_t>& raw_values);
bool mtpcameraproperty_set_value_index(mtpcameraproperty_t& obj, mtpdevice_t& device, uint64_t index,
                                       bool writeable);
void mtpcameraproperty_clear_value(mtpcameraproperty_t& obj, mtpdevice_t& device, bool writeable);
void mtpcameraproperty_free(mtpcameraproperty_t& obj);

// The local time of the second that begins next, plus offset in unit. Returns when the clock is at
// least 960 ms into the current second (or has just passed into the next), so that a caller sending
// the result at once sets a camera clock to the whole second. Waits by re-reading the clock, for up to
// about one second.
void mtpclock_next_second(datetime_t& time, int64_t offset, TimeUnit unit);
// Tests only: the clock the alignment reads (null: the system clock).
void mtpclock_set_test_now(void (*now)(datetime_t& time));
