// The switch of a main-thread service that follows an option.
#pragma once

#include "qx/core/log.h"

// Records whether the options ask for the service; a service that does not exist yet says so once
// each time it is switched on, and stays off.
inline void service_switch_unavailable(bool& enabled, bool wanted, LogCategory category, const char* name)
{
    if (wanted && !enabled)
        log_printf(LOGLEVEL_Info, category, "%s: not available yet", name);
    enabled = wanted;
}
