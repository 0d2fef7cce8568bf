#include "app/notice.h"

#include "qx/core/log.h"

namespace qx {

void Notice::start()
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "notices: not available yet");
}

void Notice::cancel()
{
    // Nothing was opened, so there is nothing to close.
}

void Notice::stop()
{
    // Nothing was opened, so there is nothing to close.
}

}  // namespace qx
