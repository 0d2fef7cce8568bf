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
#include <cstdlib>

#include <malloc.h>

#ifdef QX_TEST_HOOKS
#include "testhooks.h"
#endif

// Photo copies move their bytes in blocks of a few MiB (network frames, chunk buffers).
// By default the allocator maps such a block afresh and unmaps it when freed, or trims the heap after
// it, so every chunk faulted in fresh pages; on a virtual machine that cost more than copying the bytes.
// Blocks up to k_heap_block_max come from the heap, and up to k_heap_keep of free heap stays for the
// next ones. Larger blocks (decoded images) are still mapped and unmapped each time.
constexpr int k_heap_block_max = 16 * 1024 * 1024;
constexpr int k_heap_keep = 64 * 1024 * 1024;

int main(int argc, char** argv)
{
    mallopt(M_MMAP_THRESHOLD, k_heap_block_max);
    mallopt(M_TRIM_THRESHOLD, k_heap_keep);
    productinfo_set(&k_productinfo);
    if (!app_parse_command_line(argc, argv))
        return app_command_line_exit_code();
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
    if (qx::AppContext::workersLeft()) {
        // The log named the worker that did not end, and everything else was saved and closed. It may
        // still run: the process ends here rather than destroy its static objects under its feet.
        std::fflush(nullptr);
        std::_Exit(result);
    }
    return result;
}
