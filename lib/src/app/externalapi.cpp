#include "app/externalapi.h"

#include "qx/core/log.h"

namespace qx {

void ExternalApi::close()
{
    // Nothing was opened, so there is nothing to close.
}

}  // namespace qx
