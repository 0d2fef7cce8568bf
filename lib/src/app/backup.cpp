#include "app/backup.h"

#include "qx/core/log.h"

namespace qx {

void Backup::close()
{
    // Nothing was opened, so there is nothing to close.
}

}  // namespace qx
