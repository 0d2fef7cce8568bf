// The maker's notice: one short announcement published as a JSON document on its web server. At start
// the notice that the previous run downloaded is read from its cache file in the data folder; a
// thread "qx notice" meanwhile downloads the current document once and, when it is valid JSON,
// replaces the cache for the next start. The user's answer (seen, remind me later, do not show again)
// lives in the options noticeID, noticeDismissed and noticeShownDate.
//
// The document comes from the network: it is read only through the JSON reader (parse), and only
// non-empty string members count. Its link is opened through open_url, which takes web addresses only.
//
// Threads: the main thread owns every member except the download's own text; the thread reads only
// m_url, m_multi, m_cancel and m_cachePath, which do not change while it runs. cancel may be called
// from any thread: it sets m_cancel and wakes the transfer's poll.
#pragma once

#include "qx/core/string.h"
#include "qx/core/thread.h"
#include "qx/core/time.h"

#include <atomic>

struct jsonvalue_t;

namespace qx {

class Options;

class Notice {
public:
    Notice();
    virtual ~Notice();
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;

    // With the product's notice address (and not in screenshot mode): reads the cache file
    // "<identifier>_notice.json" of the data folder and starts the download.
    void start();
    // The same with a given address and cache file.
    void start(const char* url, const char* cachePath);
    // Asks a running download to end within one pass of its loop.
    void cancel();
    // Cancels, joins the download thread and frees the transfer handle; nothing when none was made.
    void stop();
    // The download thread still runs.
    bool isFetching() const { return thread_is_running(m_thread); }

    // Reads the cached notice again with the language's translation (a name with a region, such as
    // pt_BR, falls back to its language).
    void setLanguage(const char* language);
    // Sets the notice's texts directly (tests, and notices made by the program itself).
    void setContent(const char* id, const char* title, const char* message, const char* link,
                    const char* linkText, const char* menuText);

    // Valid, and now inside the window from local midnight of "start" to local midnight after "end".
    bool isActive() const;
    bool isActive(const datetime_t& now) const;
    // Active, and the user has not answered this id, or asked to be reminded three days ago or
    // earlier, or closed it without choosing.
    bool isDue(const Options& options) const;
    bool isDue(const Options& options, const datetime_t& now) const;
    // Records the answer in the options and applies them.
    void markShown(Options& options, bool dismissed, bool remindLater) const;
    void markShown(Options& options, bool dismissed, bool remindLater, const datetime_t& today) const;

    // "year-month-day" at local midnight; false for an empty text, a year before 1970, a month outside
    // 1..12 or a day outside 1..31. Text after the day is ignored.
    static bool parseDate(const char* text, datetime_t& date);

    bool isValid() const { return m_valid; }
    const String& id() const { return m_id; }
    const String& title() const { return m_title; }
    const String& message() const { return m_message; }
    const String& link() const { return m_link; }
    const String& linkText() const { return m_linkText; }
    const String& menuText() const { return m_menuText; }

private:
    enum FetchResult { Fetched = 0, NonePublished = 1, Failed = 2, Cancelled = 3 };

    void parse(const String& text, const char* language);
    // The members a translation may replace: title, message, link, link_text and menu_text.
    void takeTexts(const jsonvalue_t* object);
    static void threadMain(void* data);
    FetchResult fetch(String& text);

    thread_t m_thread;
    void* m_multi = nullptr;  // the libcurl multi handle
    std::atomic<uint8_t> m_cancel{0};
    String m_cachePath;
    String m_url;
    String m_text;
    String m_id;
    String m_title;
    String m_message;
    String m_link;
    String m_linkText;
    String m_menuText;
    String m_start;
    String m_end;
    bool m_valid = false;
};

}  // namespace qx
