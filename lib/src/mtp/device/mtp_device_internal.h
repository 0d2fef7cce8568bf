// Shared inside the device module only.
#pragma once

#include "qx/mtp/mtp_device.h"

// The camera's serial number, which begins every log line of the device ("%s] ...").
inline const char* mtpdevice_name(const mtpdevice_t& obj)
{
    return string_cstr(&obj.camera.serial_number);
}

// The counting hooks are mandatory, but a protocol setup that left one out is only reported; such a
// device counts nothing and logs every failure rather than jumping through a null slot.
inline bool mtpdevice_record_error(mtpdevice_t& obj, uint16_t op_code, uint16_t response)
{
    return obj.hooks.record_error ? obj.hooks.record_error(obj, op_code, response) : true;
}
inline bool mtpdevice_record_zero_read(mtpdevice_t& obj, uint16_t op_code)
{
    return obj.hooks.record_zero_read ? obj.hooks.record_zero_read(obj, op_code) : true;
}

// Power (source given, level 0), bulb, live view, video and mirror lockup back to off: what a reset and
// a close leave of the camera's live state.
void mtpdevice_clear_camera_state(mtpdevice_t& obj, PowerSource source);

// Frees every photo object and empties the list and both lookups.
void mtpdevice_free_objects(mtpdevice_t& obj);
