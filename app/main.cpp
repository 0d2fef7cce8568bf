// Program entry (start-up only for now): brings the core up with the product identity, then down.
#include "qx/core/context.h"
#include "qx/core/log.h"

int main()
{
    context_acquire();
    context_set_app("Quillary 6", "v6.8", APPFLAG_LogFile);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "started");
    context_release();
    return 0;
}
