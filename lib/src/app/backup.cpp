#include "app/backup.h"

#include "app/appcontext.h"
#include "app/options.h"
#include "qx/core/log.h"

namespace qx {

void Backup::update()
{
    const Options* options = AppContext().options();
    const bool enable = options && options->autoBackup;
    // The pseudo-node and its thread come with the backup work; until then asking for them is said
    // once per switch-on.
    if (enable && !m_enabled)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "automatic backup: not available yet");
    m_enabled = enable;
}

void Backup::close()
{
    // Nothing was opened, so there is nothing to close.
}

}  // namespace qx
