#include "barcode/barcode_client.h"

#include "qx/core/log.h"

namespace qx {

bool Barcode::open()
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "barcode client: not available yet");
    return false;
}

void Barcode::close()
{
    // Nothing was opened, so there is nothing to close.
}

}  // namespace qx
