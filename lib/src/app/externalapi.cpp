#include "app/externalapi.h"

#include "app/appcontext.h"
#include "app/options.h"
#include "qx/core/log.h"

namespace qx {

void ExternalApi::update()
{
    const Options* options = AppContext().options();
    const bool enable = options && options->enableAPI;
    // The sockets come with the External API; until then asking for them is said once per switch-on.
    if (enable && !m_enabled)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "External API sockets: not available yet");
    m_enabled = enable;
}

void ExternalApi::poll()
{
    // No socket is open, so there is nothing to serve.
}

void ExternalApi::close()
{
    // Nothing was opened, so there is nothing to close.
}

}  // namespace qx
