// A locale whose decimal point is a comma, for tests of what a process locale must not change. None
// need be installed: it is made once per test process with localedef (from the locales package) into
// a folder of its own, which LOCPATH names, and removed at the process's end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// Its name, or empty when it could not be made (the test then checks its decimal comma itself).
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
            // Looked for rather than opened: glibc's newlocale keeps the LOCPATH list it reads.
            std::error_code ignored;
            if (std::filesystem::exists(folder + "/de_DE.UTF-8/LC_NUMERIC", ignored)) {
                setenv("LOCPATH", dir, 1);
                name = "de_DE.UTF-8";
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
