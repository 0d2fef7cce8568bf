#include "app/externalapi.h"

#include "app/appcontext.h"
#include "app/options.h"
#include "app/serviceswitch.h"
#include "qx/core/log.h"

namespace qx {

void ExternalApi::update()
{
    const Options* options = AppContext().options();
    service_switch_unavailable(m_enabled, options && options->enableAPI, LOGCATEGORY_App, "External API sockets");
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
