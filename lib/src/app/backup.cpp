#include "app/backup.h"

#include "app/appcontext.h"
#include "app/options.h"
#include "app/serviceswitch.h"
#include "qx/core/log.h"

namespace qx {

void Backup::update()
{
    const Options* options = AppContext().options();
    service_switch_unavailable(m_enabled, options && options->autoBackup, LOGCATEGORY_App, "automatic backup");
}

void Backup::close()
{
    // Nothing was opened, so there is nothing to close.
}

}  // namespace qx
