#include "app/network.h"

#include "app/appcontext.h"
#include "app/options.h"
#include "qx/core/log.h"

namespace qx {

void Network::update()
{
    const Options* options = AppContext().options();
    const bool enable = options && options->enableNetwork;
    // The transport itself comes with the grid network; until then asking for it is said once per
    // switch-on, and the network stays down.
    if (enable && !m_enabled)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "GRID network: not available yet");
    m_enabled = enable;
}

void Network::poll(int64_t, TimeUnit)
{
    // Down: nothing to receive. The update's last dispatch waits out the budget.
}

void Network::close()
{
    // Nothing was opened, so there is nothing to close.
}

}  // namespace qx
