// The standard (generic) protocol hooks that every device starts from: the property reads and writes,
// value texts and error counting a reset installs, and the hooks of the standard camera-property
// bindings. Protocol extensions keep them where they have no step of their own.
#pragma once

#include "qx/mtp/mtp_cameraproperty.h"
#include "qx/mtp/mtp_dataset.h"

struct mtpdevice_t;
struct mtpobject_t;

// --- Device hooks ----------------------------------------------------------------------------------
bool mtpgeneric_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& property);
bool mtpgeneric_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property);
bool mtpgeneric_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property, const mtpvalue_t& value);
void mtpgeneric_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code);
bool mtpgeneric_record_error(mtpdevice_t& device, uint16_t op_code, uint16_t response);
bool mtpgeneric_record_zero_read(mtpdevice_t& device, uint16_t op_code);
// The standard downloads a protocol may install: the whole object into the thread's transfer buffer
// (GetObject), or into the photo's file in chunks of the device's download_chunk_size
// (GetPartialObject), which claims and finishes the file through the photo object.
bool mtpgeneric_download_memory(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer);
bool mtpgeneric_download_file(mtpdevice_t& device, mtpobject_t& object);

// --- Camera-property binding hooks -----------------------------------------------------------------
bool mtpgeneric_refresh_property(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpgeneric_apply_property(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpgeneric_increment_property(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t steps);
bool mtpgeneric_refresh_quality(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpgeneric_apply_quality(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpgeneric_refresh_storage_target(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpgeneric_apply_storage_target(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
