// Program entry: product record, command line, single instance, core context, application record,
// then the exit-time action (installer or restart) once the core is down.
#include "app/appcontext.h"
#include "app/cmdline.h"
#include "app/gui/gui_dialogs.h"
#include "app/productinfo.h"
#include "app/restart.h"
#include "app/singleinstance.h"

#include "qx/core/context.h"

#include <cstdio>

#ifdef QX_TEST_HOOKS
#include "testhooks.h"
#endif

int main(int argc, char** argv)
{
    productinfo_set(&k_productinfo);
    if (!app_parse_command_line(argc, argv))
        return 0;
    if (single_instance_check()) {
        static const char k_running[] = "Quillary6 already running";
        fputs(k_running, stdout);
        fputc('\n', stdout);
        fflush(stdout);
        qx::show_already_running_box(k_running);
        return 0;
    }
#ifdef QX_TEST_HOOKS
    testhooks_started(argc, argv);
#endif

    context_acquire();
    const productinfo_t* info = productinfo_get();
    uint32_t flags = APPFLAG_LogFile | (app_screenshot() ? uint32_t(APPFLAG_CurrentFolder) : 0u);
    context_set_app(string_cstr(&info->display_name), string_cstr(&info->version), flags);

    int result = qx::AppContext::run();

    context_release();

    if (installer_pending())
        launch_installer();
    else if (restart_requested())
        restart_self(argc, argv);
    return result;
}
