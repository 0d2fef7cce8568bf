// What the three Fujifilm sources share: the codes they use, the property and command helpers, and
// the clock of the capture and focus waits.
#pragma once

#include "qx/core/string.h"
#include "qx/core/time.h"
#include "qx/mtp/mtp_device.h"

namespace fujifilm {

enum : uint16_t {
    OP_GetNumObjects = 0x1006,
    OP_GetObjectHandles = 0x1007,
    OP_GetObjectInfo = 0x1008,
    OP_GetObject = 0x1009,
    OP_DeleteObject = 0x100B,
    OP_InitiateCapture = 0x100E,
    OP_GetDevicePropValue = 0x1015,
    OP_TerminateOpenCapture = 0x1018,
    OP_GetPartialObject = 0x101B,
    OP_InitiateOpenCapture = 0x101C,
    PROP_NONE = 0x5000,
    PROP_ImageSize = 0x5003,
    PROP_WhiteBalance = 0x5005,
    PROP_FNumber = 0x5007,
    PROP_FocusMode = 0x500A,
    PROP_ExposureTime = 0x500D,
    PROP_ExposureProgramMode = 0x500E,
    PROP_ExposureIndex = 0x500F,
    PROP_ExposureBiasCompensation = 0x5010,
    PROP_DateTime = 0x5011,
    PROP_StillCaptureMode = 0x5013,
    PROP_WBColorTuning = 0xD017,
    PROP_ImageQuality = 0xD018,
    PROP_LiveZoom = 0xD01B,
    PROP_FocusPoints = 0xD025,
    PROP_FocalLength = 0xD170,
    PROP_FocusPos = 0xD171,
    PROP_LiveViewImageQuality = 0xD173,
    PROP_LiveViewImageSize = 0xD174,
    PROP_FunctionMode = 0xD201,
    PROP_Priority = 0xD207,
    PROP_CaptureFunction = 0xD208,
    PROP_AFStatus = 0xD209,
    PROP_PrioritySettingA = 0xD20A,
    PROP_PrioritySettingB = 0xD20B,
    PROP_MediaRecord = 0xD20C,
    PROP_ReleaseStatus = 0xD224,
    PROP_FocusArea0 = 0xD347,
    PROP_BatteryInfo = 0xD36A,
    PROP_LensZoomPos = 0xD38C,
    PROP_LensFNumberList = 0xD38D,
    PROP_FocusAreaCurrent = 0xD395,
};

enum : int16_t { PRIORITY_Camera = 1, PRIORITY_PC = 2 };
enum : uint16_t { CAPTURE_Focus = 0x0200, CAPTURE_Release = 0x0304, CAPTURE_End = 0x0004 };

inline const char* device_name(const mtpdevice_t& device)
{
    return string_cstr(&device.camera.serial_number);
}

inline bool has_op(const mtpdevice_t& device, uint16_t code)
{
    return mtpdeviceinfo_has_operation(device.deviceinfo, code);
}

inline bool has_prop(const mtpdevice_t& device, uint16_t code)
{
    return mtpdeviceinfo_has_property(device.deviceinfo, code);
}

// A property read (forced or not) that is usable as a number: null when unreadable or when the camera
// declares it of another type, so a lying camera never makes a number of a text.
mtppropertyinfo_t* read_number(mtpdevice_t& device, uint16_t code, bool force);

// Writes a property as a value of the given type (UINT16 unless said otherwise).
bool write_number(mtpdevice_t& device, uint16_t code, int64_t value, uint16_t type = MTPDATATYPE_UINT16);

// The camera's objects (all stores): true when GetNumObjects reports some; then their handles.
bool count_objects(mtpdevice_t& device);
bool read_object_handles(mtpdevice_t& device, array_t<uint32_t>& handles);
// A photo of the camera's memory that the host still owes a result: handed over and not yet removed,
// or given up on. Live view must never take one for a preview frame.
bool is_waiting_photo(const mtpfujifilmstate_t& fuji, uint32_t handle);

// The waits' clock (the test clock when one is set).
int64_t now_ticks();
void sleep_ms(int64_t ms);
void timer_start(stopwatch_t& timer, int64_t ms);
// True while the timer runs; false when stopped or once it ran out (it then stops).
bool timer_running(stopwatch_t& timer);
inline void timer_stop(stopwatch_t& timer)
{
    timer.start = 0;
    timer.limit = 0;
}

}  // namespace fujifilm
