// The OpenGL driver kept loaded to the end of a drawing test program.
#pragma once

#include <cstring>
#include <dlfcn.h>
#include <link.h>

namespace qxtest {

// Mesa's driver unloads at exit and leaves blocks the leak checker could not name; kept loaded, they
// are named and suppressed with the other window-system libraries' own.
inline void keep_gl_driver_loaded()
{
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void*) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "_dri.so"))
                dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

}  // namespace qxtest
