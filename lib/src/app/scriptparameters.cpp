#include "app/scriptparameters.h"

#include "qx/core/log.h"

namespace qx {

bool ScriptParameters::load(const string_t*)
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "script parameters: not available yet");
    return false;
}

bool ScriptParameters::save(const string_t*)
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "script parameters: not available yet");
    return false;
}

}  // namespace qx
