#include "app/network.h"

#include "app/appcontext.h"
#include "app/options.h"
#include "app/serviceswitch.h"
#include "qx/core/log.h"

namespace qx {

void Network::update()
{
    const Options* options = AppContext().options();
    service_switch_unavailable(m_enabled, options && options->enableNetwork, LOGCATEGORY_Network, "GRID network");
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
