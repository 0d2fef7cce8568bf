// The live state of one camera (camera_t) with its fifteen property slots, the change flags that say
// which parts of it changed, and the writer that turns it into the fields of a CameraUpdated message.
//
// Who writes: the PTP engine and the vendor hooks, on whichever thread holds the camera's device at the
// moment (the camera thread, or a transport or latch worker it was handed to). Who reads: the camera
// server on the camera thread, once per step, to build CameraUpdated for the flags that accumulated.
// Nothing here locks: the device hand-over is the lock. Only the two change stamps of a property slot
// are atomic, so a reader on another thread can compare them without taking the device.
#pragma once

#include "qx/core/base.h"
#include "qx/core/buffer.h"
#include "qx/core/config.h"
#include "qx/core/enums.h"
#include "qx/core/geometry.h"
#include "qx/core/msgwriter.h"
#include "qx/core/string.h"
#include "qx/core/stringarray.h"

constexpr uint32_t CAMERA_NUM_PROPERTIES = CameraPropertyType_num_names;

// A set of property types: bit n stands for CameraPropertyType n.
inline uint32_t camerapropertytype_bit(CameraPropertyType type) { return 1u << uint32_t(type); }

// One property slot: the current value as display text and the allowed values, as the camera orders
// them. Invariant: value is empty or one of the texts in range.
struct cameraproperty_t {
    CameraPropertyType type;  // fixed: slot i holds type i
    bool is_writeable;        // the camera accepts a new value now
    int32_t index;            // position of value in range, -1 when none
    string_t value;
    stringarray_t range;
    qx::Version value_version;  // counts changes of value and is_writeable
    qx::Version range_version;  // counts changes of range
};

struct camera_t {
    string_t key;  // "make|model|serial number": names the camera in every message and in the database
    CameraStatus status;
    string_t serial_number;  // camera log lines begin with it and "] "
    string_t model;
    string_t make;
    uint32_t num_cards;
    uint32_t batch_num;
    int64_t offset_from_localtime_ms;  // camera clock minus local time
    float download_rate;               // megabytes per second of the last finished download
    uint32_t num_photos_taken;
    uint32_t num_photos_failed;
    uint32_t num_downloads_complete;
    uint32_t num_downloads_failed;
    uint32_t num_autofocus;
    uint32_t photos_per_capture;
    struct {
        bool is_supported;
        bool is_enabled;  // never set by the camera side; kept for the database column of that name
        bool is_pending;
    } capture;
    struct {
        bool is_supported;
        bool is_pending;
        bool is_focused;
    } autofocus;
    PowerSource powersource;
    int32_t battery_level;  // percent
    struct {
        bool is_supported;
        bool is_zoom_supported;
        bool is_dof_supported;
        bool is_focus_supported;
        bool is_enabled;
        bool is_zoom_enabled;
        bool is_dof_enabled;
        uint32_t num_frames;
        uint32_t fps;
        uint32_t videofps;  // frame rate while recording video
        uint32_t sensor_width;
        uint32_t sensor_height;
        // Part of the sensor the frame shows and the autofocus frame, in sensor units: min is the
        // (left, top) corner, max the (right, bottom) corner.
        rect_t sensor_region;
        rect_t af_region;
        buffer_t image;  // the latest frame as the camera delivered it
    } liveview;
    struct {
        bool is_supported;
        bool is_enabled;  // recording
        bool is_pending;
        int64_t elapsed_ms;
    } video;
    struct {
        bool is_supported;
        bool is_enabled;
        bool is_pending;
    } bulb;
    struct {
        bool is_supported;
        bool is_enabled;
        bool is_up;
    } mirrorlockup;
    struct {
        bool is_supported;
        CameraShutterButtonState state;
    } shutterbutton;
    struct {
        bool is_supported;
        bool is_pending;
        int32_t position;
        int32_t target;  // -1 when no move runs
    } powerzoom;
    cameraproperty_t properties[CAMERA_NUM_PROPERTIES];
};

// The change bits that the camera server publishes in CameraUpdated; the others drive the transport
// layer and the server's own work.
constexpr uint32_t CAMERAUPDATEFLAG_PublishedMask = 0x83eff8u;

void camera_init(camera_t& camera);
void camera_free(camera_t& camera);

bool CameraStatus_is_connected(CameraStatus status);
bool CameraStatus_is_lost(CameraStatus status);
bool CameraStatus_is_present(CameraStatus status);
inline bool camera_is_connected(const camera_t& camera) { return CameraStatus_is_connected(camera.status); }
inline bool camera_is_lost(const camera_t& camera) { return CameraStatus_is_lost(camera.status); }

// Adds the fields of the groups in flags (CameraUpdateFlag bits) to the writer's open object;
// CameraSelection and CameraKey always. The property list holds the slots in updated_propertyvalue or
// updated_propertyrange (property-type masks), with ranges for the second. The Metadata group reads the
// camera's metadata row through the calling thread's database connection. False at the first field the
// writer cannot take; the caller then discards the message.
bool camera_write(const camera_t& camera, msgwriter_t& writer, uint32_t flags, uint32_t updated_propertyvalue,
                  uint32_t updated_propertyrange);
