#include "app/api.h"

#include "qx/core/log.h"

namespace qx {

bool Api::open()
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "External API handler: not available yet");
    return false;
}

void Api::close()
{
    // Nothing was opened, so there is nothing to close.
}

}  // namespace qx
