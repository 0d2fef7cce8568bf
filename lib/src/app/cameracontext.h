// The process-wide camera state the camera threads read under a lock: the camera options and the
// session's barcode. The options and the naming grow with the camera server.
#pragma once

#include "qx/core/string.h"

namespace qx {

class CameraContext {
public:
    // Drops the camera options and the cached barcode text (the controller's stop, after the workers
    // have ended).
    static void clearOptions();
    // The cached session barcode; empty when none.
    static String barcode();
    static void setBarcode(const string_t* text);
};

}  // namespace qx
