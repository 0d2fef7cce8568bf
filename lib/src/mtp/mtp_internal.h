// Shared inside the PTP engine's data layer only.
#pragma once

#include "qx/core/array.h"
#include "qx/core/buffer.h"
#include "qx/mtp/mtp_dataset.h"
#include "qx/mtp/mtpnames.h"

// One distinct DeviceInfo already logged in full, with the type number later cameras point back to.
struct mtpdeviceinfo_cacheentry_t {
    int32_t type;
    buffer_t bytes;
};

// Lives from the first DeviceInfo record's init to the last one's free.
struct mtpdeviceinfo_cache_t {
    int32_t refcount;
    array_t<mtpdeviceinfo_cacheentry_t> entries;
};

// The process-wide cache, locked until mtpdeviceinfo_cache_unlock.
mtpdeviceinfo_cache_t& mtpdeviceinfo_cache_lock();
void mtpdeviceinfo_cache_unlock();

// The property's name for its protocol, or its code in hex when it has none (for log lines).
inline const char* mtppropertyinfo_name(const mtppropertyinfo_t& obj, mtpcodetext_t* scratch)
{
    return mtpspec_code_text(mtpspec_property_name(obj.protocol, obj.property_code),
                             obj.property_code, scratch);
}
