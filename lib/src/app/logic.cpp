#include "app/logic.h"

#include "qx/core/log.h"

namespace qx {

int Logic::run()
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "logic: not available yet, no mode to run");
    return 1;
}

}  // namespace qx
