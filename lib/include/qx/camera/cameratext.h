// Small texts about cameras: the camera key, the cleaned serial number, the power-source text, and the
// download rate recorded after each object download.
#pragma once

#include "qx/camera/camera.h"
#include "qx/core/base.h"
#include "qx/core/string.h"
#include "qx/core/time.h"

// out_key = "make|model|serial number", the key of a camera in the catalogue and in messages. False, and
// out_key unchanged, when any of the three is empty.
bool camerakey_build(string_t* out_key, const string_t* serial_number, const string_t* make, const string_t* model);

// Removes white space at both ends and then every leading '0'; an empty result becomes "0".
void serialnumber_clean(string_t* serial);

// "A/C", "<level> %" or "Unknown"; any other source leaves out_text as it was.
void powersource_format(string_t* out_text, PowerSource source, int32_t battery_level);

// Stores megabytes per second of a finished download (stopwatch running since its start) in the
// camera's download rate and logs it.
void mtpdevice_record_download_rate(camera_t& camera, stopwatch_t& stopwatch, uint64_t num_bytes);
