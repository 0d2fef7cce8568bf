// The core byte hash: FarmHash Fingerprint32 from the system's FarmHash library. Fingerprint32 is the
// fixed, published function (the library's Hash32 may differ between builds), so values stay equal on
// every node.
#include "qx/core/hash.h"

#include <farmhash.h>

uint32_t hash_bytes(const void* data, uint64_t count)
{
    static const char nothing[1] = {0};
    if (count == 0)
        return util::Fingerprint32(nothing, 0);
    return util::Fingerprint32(static_cast<const char*>(data), size_t(count));
}
