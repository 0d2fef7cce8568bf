#include "app/network.h"

#include "app/appcontext.h"
#include "app/options.h"
#include "app/serviceswitch.h"
#include "qx/core/log.h"

#include <zmq.h>

#include <cerrno>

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

void* Network::zmqContext()
{
    if (!m_zmqContext) {
        m_zmqContext = zmq_ctx_new();
        if (!m_zmqContext)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to create ZeroMQ context: %s", zmq_strerror(errno));
    }
    return m_zmqContext;
}

Network::~Network()
{
    // Every socket has been closed with linger 0 by now, so ending the context does not wait.
    if (m_zmqContext)
        zmq_ctx_term(m_zmqContext);
}

}  // namespace qx
