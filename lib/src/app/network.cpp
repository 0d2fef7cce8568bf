#include "app/network.h"

#include "qx/core/log.h"

namespace qx {

void Network::close()
{
    // Nothing was opened, so there is nothing to close.
}

}  // namespace qx
