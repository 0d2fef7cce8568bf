#include "app/presets.h"

#include "qx/core/log.h"

namespace qx {

bool Presets::open()
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "camera presets: not available yet");
    return false;
}

void Presets::close()
{
    // Nothing was opened, so there is nothing to close.
}

}  // namespace qx
