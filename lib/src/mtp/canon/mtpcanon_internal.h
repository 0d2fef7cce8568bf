// Shared by the Canon hooks only: the codes they send and read, and small helpers.
#pragma once

#include "qx/core/log.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpnames.h"

#include <cstdint>

// Puts the Canon operation, property and response codes in one unscoped enum, so a name can be
// passed straight to calls that take a 16-bit code. A hook can ask canon_has_op or canon_has_prop
// whether the device information lists a code before it relies on it. Property writes go through
// canon_write_u32, whose result tells the caller whether to take the new state as real.
enum : uint16_t {
    CANON_OP_GetPartialObject = 0x101B,
    CANON_OP_Canon_GetPartialObject = 0x9107,
    CANON_OP_GetDeviceInfoEx = 0x9108,
    CANON_OP_RemoteRelease = 0x910F,
    CANON_OP_SetDevicePropValueEx = 0x9110,
    CANON_OP_SetRemoteMode = 0x9114,
    CANON_OP_SetEventMode = 0x9115,
    CANON_OP_GetEvent = 0x9116,
    CANON_OP_TransferComplete = 0x9117,
    CANON_OP_CancelTransfer = 0x9118,
    CANON_OP_PCHDDCapacity = 0x911A,
    CANON_OP_RequestDevicePropValue = 0x9127,
    CANON_OP_RemoteReleaseOn = 0x9128,
    CANON_OP_RemoteReleaseOff = 0x9129,
    CANON_OP_GetViewFinderData = 0x9153,
    CANON_OP_DoAf = 0x9154,
    CANON_OP_DriveLens = 0x9155,
    CANON_OP_Zoom = 0x9158,
    CANON_OP_ZoomPosition = 0x9159,
    CANON_OP_AfCancel = 0x9160,

    CANON_PROP_BatteryLevel = 0x5001,
    CANON_PROP_DateTime = 0x5011,
    CANON_PROP_Aperture = 0xD101,
    CANON_PROP_ShutterSpeed = 0xD102,
    CANON_PROP_ISOSpeed = 0xD103,
    CANON_PROP_ExpCompensation = 0xD104,
    CANON_PROP_AutoExposureMode = 0xD105,
    CANON_PROP_DriveMode = 0xD106,
    CANON_PROP_MeteringMode = 0xD107,
    CANON_PROP_FocusMode = 0xD108,
    CANON_PROP_WhiteBalance = 0xD109,
    CANON_PROP_BatteryPower = 0xD111,
    CANON_PROP_BatterySelect = 0xD112,
    CANON_PROP_CameraTime = 0xD113,
    CANON_PROP_AvailableShots = 0xD11B,
    CANON_PROP_CaptureDestination = 0xD11C,
    CANON_PROP_ImageFormat = 0xD120,
    CANON_PROP_ImageFormatExtHD = 0xD123,
    CANON_PROP_MirrorUpSetting = 0xD13A,
    CANON_PROP_UTCTime = 0xD17C,
    CANON_PROP_CustomFuncEx = 0xD1A0,
    CANON_PROP_SerialNumber = 0xD1AF,
    CANON_PROP_EVFOutputDevice = 0xD1B0,
    CANON_PROP_EVFMode = 0xD1B1,
    CANON_PROP_DepthOfFieldPreview = 0xD1B2,
    CANON_PROP_EVFRecordStatus = 0xD1B8,
    CANON_PROP_LvAfSystem = 0xD1BA,
    CANON_PROP_MirrorLockupState = 0xD1BF,
    CANON_PROP_FocusInfoEx = 0xD1D3,

    CANON_RC_ObjectNotReady = 0xA102,
};

// One mebibyte, 1024 * 1024 bytes.
constexpr uint64_t CANON_CHUNK_SIZE = 1048576;
// Whole seconds, so a comparison with a time in milliseconds needs 4000.
constexpr int64_t CANON_AUTOFOCUS_TIMEOUT_S = 4;

// Returns a pointer into the camera record's own serial number string; use it at once and do not
// keep it past a change to that string.
inline const char* canon_name(const mtpdevice_t& device)
{
    return string_cstr(&device.camera.serial_number);
}

// Answers from the device information already held in the record, so asking sends nothing to the
// camera.
inline bool canon_has_op(const mtpdevice_t& device, uint16_t code)
{
    return mtpdeviceinfo_has_operation(device.deviceinfo, code);
}

inline bool canon_has_prop(const mtpdevice_t& device, uint16_t code)
{
    return mtpdeviceinfo_has_property(device.deviceinfo, code);
}

// Inclusive at both ends: 0xD121 and 0xD122 count too, although the enum gives them no names,
// while 0xD124 does not.
inline bool canon_is_image_format(uint16_t code)
{
    return code >= CANON_PROP_ImageFormat && code <= CANON_PROP_ImageFormatExtHD;
}

// Canon_RemoteReleaseOn / Off; a success moves the camera's shutter-button state.
bool canon_release_on(mtpdevice_t& device, uint32_t button, uint32_t second);
bool canon_release_off(mtpdevice_t& device, uint32_t button);
// Applies a storage-target index through the Storage binding.
bool canon_apply_storage(mtpdevice_t& device, uint64_t index);
// A property's current value as a UINT32 number value, written through the engine.
bool canon_write_u32(mtpdevice_t& device, uint16_t code, uint32_t value);
