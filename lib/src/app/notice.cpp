#include "app/notice.h"

#include "app/options.h"
#include "qx/core/log.h"

#include <cstdio>
#include <ctime>

namespace qx {

void Notice::start()
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "notices: not available yet");
}

void Notice::cancel()
{
    // Nothing was opened, so there is nothing to close.
}

void Notice::stop()
{
    // Nothing was opened, so there is nothing to close.
}

void Notice::setLanguage(const char*)
{
    // The fetcher keeps no per-language cache yet: the texts stay as they are.
}

void Notice::setContent(const char* id, const char* title, const char* message, const char* link,
                        const char* linkText, const char* menuText)
{
    m_id = String(id ? id : "");
    m_title = String(title ? title : "");
    m_message = String(message ? message : "");
    m_link = String(link ? link : "");
    m_linkText = String(linkText ? linkText : "");
    m_menuText = String(menuText ? menuText : "");
}

// Days since the epoch of a "%04d-%02d-%02d" date; false when the text is no such date.
static bool notice_days(const char* text, long& days)
{
    int y = 0, m = 0, d = 0;
    char extra = 0;
    if (!text || sscanf(text, "%4d-%2d-%2d%c", &y, &m, &d, &extra) != 3 || m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = 12;
    days = long(timegm(&t) / 86400);
    return true;
}

bool Notice::isDue(const Options& options) const
{
    if (m_id.isEmpty())
        return false;
    if (m_id != options.noticeID)
        return true;
    if (options.noticeDismissed)
        return false;
    long shown = 0;
    if (!notice_days(options.noticeShownDate.c_str(), shown))
        return true;
    return long(time(nullptr) / 86400) - shown >= 3;
}

void Notice::markShown(Options& options, bool dismissed, bool remindLater) const
{
    options.noticeID = m_id;
    options.noticeDismissed = dismissed;
    if (remindLater) {
        const time_t now = time(nullptr);
        struct tm t = {};
        localtime_r(&now, &t);
        char date[16];
        snprintf(date, sizeof date, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        options.noticeShownDate = String(date);
    }
    options.apply();
}

}  // namespace qx
