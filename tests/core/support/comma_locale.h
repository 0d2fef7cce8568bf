// A locale whose decimal point is a comma, for tests of what a process locale must not change. None
// need be installed: it is made once per test process with localedef (from the locales package) into
// a folder of its own, which LOCPATH names, and removed at the process's end.
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <langinfo.h>
#include <locale.h>
#include <string>

// Its name, or empty when it could not be made.
inline std::string comma_locale()
{
    struct Made {
        std::string folder, name;
        Made()
        {
            char dir[] = "/tmp/qx_locale_XXXXXX";
            if (!mkdtemp(dir))
                return;
            folder = dir;
            // -c writes the locale despite the warnings localedef gives for the German sources.
            const std::string command = "localedef -c -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' > /dev/null 2>&1";
            if (std::system(command.c_str()) == -1)
                return;
            setenv("LOCPATH", dir, 1);
            if (const locale_t probe = newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t(0))) {
                if (std::string(nl_langinfo_l(RADIXCHAR, probe)) == ",")
                    name = "de_DE.UTF-8";
                freelocale(probe);
            }
        }
        ~Made()
        {
            std::error_code ignored;
            if (!folder.empty())
                std::filesystem::remove_all(folder, ignored);
        }
    };
    static const Made made;
    return made.name;
}
