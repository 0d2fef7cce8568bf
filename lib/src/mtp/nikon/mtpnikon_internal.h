// Shared by the Nikon sources only: the codes they name, the DeviceInfo tests and the storage helpers.
#pragma once

#include "qx/core/string.h"
#include "qx/mtp/mtp_device.h"

namespace nikon {

enum : uint16_t {
    OP_InitiateCapture = 0x100E,
    OP_SetDevicePropValue = 0x1016,
    OP_GetPartialObject = 0x101B,
    OP_Nikon_InitiateCaptureRecInSdram = 0x90C0,
    OP_Nikon_AfDrive = 0x90C1,
    OP_Nikon_ChangeCameraMode = 0x90C2,
    OP_Nikon_DeleteImagesInSdram = 0x90C3,
    OP_Nikon_GetEvent = 0x90C7,
    OP_Nikon_DeviceReady = 0x90C8,
    OP_Nikon_GetVendorPropCodes = 0x90CA,
    OP_Nikon_StartLiveView = 0x9201,
    OP_Nikon_EndLiveView = 0x9202,
    OP_Nikon_GetLiveViewImage = 0x9203,
    OP_Nikon_MfDrive = 0x9204,
    OP_Nikon_ChangeAfArea = 0x9205,
    OP_Nikon_InitiateCaptureRecInMedia = 0x9207,
    OP_Nikon_GetVendorStorageIDs = 0x9209,
    OP_Nikon_StartMovieRecInCard = 0x920A,
    OP_Nikon_EndMovieRec = 0x920B,
    OP_Nikon_TerminateCapture = 0x920C,
    OP_Nikon_GetVendorCodes = 0x9439,
    EV_ObjectAdded = 0x4002,
    EV_CaptureComplete = 0x400D,
    EV_Nikon_ObjectAddedInSdram = 0xC101,
    EV_Nikon_CaptureCompleteRecInSdram = 0xC102,
    PROP_BatteryLevel = 0x5001,
    PROP_ImageSize = 0x5003,
    PROP_CompressionSetting = 0x5004,
    PROP_DateTime = 0x5011,
    PROP_StillCaptureMode = 0x5013,
    PROP_Nikon_WbColorTemp = 0xD01E,
    PROP_Nikon_AfAtLiveView = 0xD05D,
    PROP_Nikon_ShutterSpeed = 0xD100,
    PROP_Nikon_ExternalDCIN = 0xD101,
    PROP_Nikon_RecordingMedia = 0xD10B,
    PROP_Nikon_USBSpeed = 0xD10C,
    PROP_Nikon_AFModeSelect = 0xD161,
    PROP_Nikon_LiveViewStatus = 0xD1A2,
    PROP_Nikon_LiveViewImageZoomRatio = 0xD1A3,
    PROP_Nikon_LiveViewExposurePreview = 0xD1A5,
    PROP_Nikon_LiveViewImageSize = 0xD1AC,
    PROP_Nikon_CameraLiveViewStatus = 0xD1B8,
    PROP_Nikon_LiveViewZoomArea = 0xD1BD,
    PROP_Nikon_ApplicationMode = 0xD1F0,
    RC_Nikon_Bulb_Release_Busy = 0xA200,
};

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

// Applies a Storage binding index (a StorageTarget: Card 0, Disk 1) through the binding.
bool apply_storage_index(mtpdevice_t& device, uint64_t index);
// Ends a destination forced by live view or a movie: the Storage property is read afresh.
void unlock_storage(mtpdevice_t& device);
// Selects the card and starts a movie; reports the outcome as the video task's. A movie that started
// live view keeps movie_started_liveview, so that its stop ends live view again.
void start_movie(mtpdevice_t& device);

}  // namespace nikon
