// Shared by the Sony sources only: the codes they name, the DeviceInfo tests, the replaceable clock and
// a scoped text.
#pragma once

#include "qx/core/log.h"
#include "qx/core/string.h"
#include "qx/core/time.h"
#include "qx/mtp/mtp_cameraproperty.h"
#include "qx/mtp/mtp_device.h"

namespace sony {

enum : uint16_t {
    OP_GetObject = 0x1009,
    OP_GetObjectInfo = 0x1008,
    OP_GetPartialObject = 0x101B,
    OP_SetPCMode = 0x9201,
    OP_GetDeviceInfoEx = 0x9202,
    OP_GetDevicePropDescEx = 0x9203,
    OP_GetDevicePropValueEx = 0x9204,
    OP_SetDevicePropValueEx = 0x9205,
    OP_SendDeviceCommand = 0x9207,
    OP_GetDevicePropValues = 0x9209,
    OP_UMC_GetAllExtDevicePropInfo = 0x96F6,
    OP_UMC_GetExtDeviceInfo = 0x96FD,
    EV_ObjectAdded = 0x4002,
    EV_CaptureComplete = 0x400D,
    EV_DevicePropChanged = 0xC203,
    EV_RequestObjectTransfer = 0xC206,
    PROP_BatteryLevel = 0x5001,
    PROP_CompressionSetting = 0x5004,
    PROP_WhiteBalance = 0x5005,
    PROP_FNumber = 0x5007,
    PROP_FocusMode = 0x500A,
    PROP_ExposureMeteringMode = 0x500B,
    PROP_ExposureProgramMode = 0x500E,
    PROP_ExposureBiasCompensation = 0x5010,
    PROP_DateTime = 0x5011,
    PROP_StillCaptureMode = 0x5013,
    PROP_ImageSize = 0xD203,
    PROP_ShutterSpeed = 0xD20D,
    PROP_ColourTemperature = 0xD20F,
    PROP_FocusResult = 0xD213,
    PROP_PendingTransfers = 0xD215,
    PROP_SonyBatteryLevel = 0xD218,
    PROP_ISO = 0xD21E,
    PROP_StorageMode = 0xD222,
    PROP_PXShootStatus = 0xD239,
    PROP_PXPhotos = 0xD23A,
    PROP_PXShootingInterval = 0xD23B,
    PROP_JPEGQuality = 0xD252,
    PROP_FileFormat = 0xD253,
    PROP_LiveviewZoom = 0xD254,
    PROP_ZoomScale = 0xD25C,
    PROP_ZoomInfo = 0xD25D,
    PROP_UMC_DriveMode = 0xD6B0,
    PROP_UMC_AspectRatio = 0xD6B3,
    PROP_UMC_ImageSize = 0xD6B7,
    PROP_UMC_WhiteBalance = 0xD6B8,
    PROP_UMC_CompressionSetting = 0xD6B9,
    PROP_UMC_ZoomInfo = 0xD6BF,
    PROP_UMC_ExposureCompensation = 0xD6C3,
    PROP_UMC_FNumber = 0xD6C5,
    PROP_UMC_FocusMode = 0xD6CB,
    PROP_UMC_ExposureMode = 0xD6CC,
    PROP_UMC_SaveMedia = 0xD6CF,
    PROP_UMC_ShutterSpeed = 0xD6EA,
    PROP_UMC_ColourTemperature = 0xD6F0,
    PROP_UMC_BatteryLevelIndicator = 0xD6F1,
    PROP_UMC_ISO = 0xD6F2,
};

// Device-command control codes.
enum : uint16_t {
    CTRL_HalfPress = 0xD2C1,
    CTRL_FullPress = 0xD2C2,
    CTRL_Disconnect = 0xD2C5,
    CTRL_FocusStep = 0xD2D1,
    CTRL_PixelShift = 0xD2D4,
    CTRL_PowerZoom = 0xD2DD,
};
constexpr uint16_t PRESS_DOWN = 2;
constexpr uint16_t PRESS_UP = 1;
// The captured image held in the camera's memory, and the live-view picture.
constexpr uint32_t HANDLE_CAPTURE = 0xFFFFC001;
constexpr uint32_t HANDLE_LIVEVIEW = 0xFFFFC002;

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

// A string holder for the short texts built here.
struct Text : string_t {
    Text() { string_init(this); }
    ~Text() { string_free(this); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
};

// Replaces one binding: its codes (0x5000 = none) and hooks, formatted by the device's compute_str.
void bind(mtpdevice_t& device, CameraPropertyType type, uint16_t code, uint16_t code2, mtpbinding_refresh_t refresh,
          mtpbinding_apply_index_t apply, mtpbinding_increment_t increment);

// Timers on the replaceable clock (mtpsony_set_test_clock). A stopwatch with start 0 is stopped.
void timer_start(stopwatch_t& timer, int64_t ms);
// True while the period runs; an expired timer stops.
bool timer_running(stopwatch_t& timer);
void timer_stop(stopwatch_t& timer);
void sleep_ms(int64_t ms);

}  // namespace sony
