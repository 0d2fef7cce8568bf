// Crash reporting. CrashReportSender records a crash locally through the core's crash handler: a fatal
// signal writes the crash file "<stem>_crash.dmp" in the data folder, headed by the product line, then
// the sender's hook runs the callback, which attaches files (the log), and copies those beside the dump
// as "<stem>_crash_<name>". Nothing is sent anywhere. qx::Bugsplat sets the one
// process-wide sender up from the product record for the life of the application record.
#pragma once

#include "qx/core/base.h"

#include <csignal>

namespace qx {

// The callback's code for an unhandled fatal signal; the program attaches its log on it.
constexpr uint32_t CRASHCODE_Exception = 0x50;

typedef bool (*crashcallback_t)(uint32_t code, void* context, void* extra);

class CrashReportSender {
public:
    static constexpr int MaxFiles = 8;
    static constexpr int MaxPath = 4096;

    // Registers with the core's fatal-signal handler, installing it when it is not yet. The dump goes to
    // the core context's data folder; without one there is no crash file. Without a core context
    // nothing is registered.
    CrashReportSender(const char* database, const char* application, const char* version,
                      const char* app_identifier, uint32_t flags);
    // Unregisters; puts the previous signal actions back when this sender installed the handler.
    virtual ~CrashReportSender();

    bool setFlags(uint32_t flags);
    void setCallback(crashcallback_t callback);
    // Adds a file to the report being recorded; beyond MaxFiles or MaxPath the file is left out.
    void sendAdditionalFile(const char* path);

    uint32_t flags() const { return m_flags; }
    const char* dumpPath() const { return m_dump_path; }
    int additionalFileCount() const { return m_file_count; }
    const char* additionalFile(int index) const;

    // The sender's part of a crash, run inside the core's handler after the dump: callback, copies of
    // the attached files.
    void record(int sig, const siginfo_t* info);

private:
    void copyAttached();

    char m_database[128] = {};
    char m_application[128] = {};
    char m_version[64] = {};
    char m_app_identifier[128] = {};
    uint32_t m_flags = 0;
    crashcallback_t m_callback = nullptr;
    char m_dump_path[MaxPath] = {};
    char m_copy_prefix[MaxPath] = {};
    char m_files[MaxFiles][MaxPath] = {};
    int m_file_count = 0;
    bool m_installed = false;  // this sender installed the core's handler and so removes it
};

// The application record's first member: the crash reporter covers everything built after it.
class Bugsplat {
public:
    Bugsplat();
    virtual ~Bugsplat();
};

}  // namespace qx

// The process-wide sender; null before set-up and after tear-down.
qx::CrashReportSender* bugsplat_sender();
void bugsplat_init();
// The sender's callback: on code 80 flushes the log and attaches the log file. Always returns false.
bool bugsplat_on_crash(uint32_t code, void* context, void* extra);
