/*
 * Keeps one notice, a small JSON document with texts and dates, and decides when it is to be
 * shown. Starting reads the copy cached on disk on the caller's thread, then a background thread
 * downloads the current one and only replaces or deletes that file, so the texts in memory stay
 * those of the cached copy. The thread works with the address, the cache path, the curl handle and
 * the cancel flag, never with the parsed fields. A non-null m_multi means the thread was started,
 * and stopping joins it before that handle is freed.
 */
#include "app/notice.h"

#include "app/cmdline.h"
#include "app/curlglobal.h"
#include "app/options.h"
#include "app/productinfo.h"
#include "qx/core/context.h"
#include "qx/core/filesys.h"
#include "qx/core/file.h"
#include "qx/core/json.h"
#include "qx/core/log.h"
#include "qx/core/path.h"

#include <curl/curl.h>

#include <cstdio>

namespace qx {

namespace {

CURLM* multi_handle(void* multi)
{
    return static_cast<CURLM*>(multi);
}

// libcurl's write callback. The data has no terminating zero, hence the append by length, and any
// return value other than the full byte count would make libcurl abort the transfer.
size_t append_block(char* data, size_t size, size_t count, void* user)
{
    string_append_n(static_cast<String*>(user), data, uint64_t(size * count));
    return size * count;
}

// Copies the member into the field when it is a non-empty string; anything else leaves the field.
void take(const jsonvalue_t* object, const char* name, String& field)
{
    const String key(name);
    const jsonvalue_t* value = json_object_get(object, &key);
    if (json_type(value) == JSONTYPE_String && string_length(json_string(value)) > 0)
        field = String(*json_string(value));
}

}  // namespace

Notice::Notice()
{
    thread_init(m_thread);
}

Notice::~Notice()
{
    stop();
    thread_free(m_thread);
}

void Notice::start()
{
    const productinfo_t* info = productinfo_get();
    if (!info || string_length(&info->notice_url) == 0 || app_screenshot())
        return;
    path_t cache;
    path_init(cache);
    const string_t* dataDir = context_data_dir();
    path_set_joinf(cache, dataDir ? string_cstr(dataDir) : ".", "%s_notice.json",
                   string_cstr(&info->lower_identifier));
    start(string_cstr(&info->notice_url), path_cstr(cache));
    path_free(cache);
}

void Notice::start(const char* url, const char* cachePath)
{
    m_url = String(url);
    m_cachePath = String(cachePath);
    textfile_t cached;
    textfile_init(cached);
    path_t path;
    path_init(path);
    path_set(path, cachePath);
    if (textfile_load_path(cached, path)) {
        m_text = String(textfile_str(cached));
        // No language yet: the texts of the root object apply until setLanguage parses the kept
        // m_text again.
        parse(m_text, "");
        if (m_valid)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "notice found: %s", m_id.c_str());
    }
    path_free(path);
    textfile_free(cached);

    curl_global_once();
    m_multi = curl_multi_init();
    // The cached notice stays usable without a download, and the null handle turns cancel and stop
    // into no-ops.
    if (!m_multi) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "unable to check for notices");
        return;
    }
    // Cleared before the thread runs, since fetch tests the flag before its first transfer step
    // and a cancel left from an earlier run would end it there.
    m_cancel.store(0);
    thread_start(m_thread, "qx notice", &Notice::threadMain, this);
}

// Only asks the thread to end and does not wait for it. The flag is set before the wake-up: the
// other way round, the thread could wake, still read 0 and poll for up to another second.
void Notice::cancel()
{
    if (!m_multi)
        return;
    m_cancel.store(1);
    // The one call libcurl allows on a multi handle from another thread: it ends the poll at once.
    curl_multi_wakeup(multi_handle(m_multi));
}

void Notice::stop()
{
    if (!m_multi)
        return;
    cancel();
    // fetch uses the multi handle until it returns, so the join has to come before the cleanup.
    thread_join(m_thread, 0, TIMEUNIT_Forever);
    curl_multi_cleanup(multi_handle(m_multi));
    m_multi = nullptr;
}

// Parses the whole text again instead of laying one translation over another, so a text the new
// language lacks falls back to the root's and not to the previous language's.
void Notice::setLanguage(const char* language)
{
    if (m_valid)
        parse(m_text, language ? language : "");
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
    // Without dates the notice has no bounds in isActive.
    m_start = String();
    m_end = String();
    m_valid = !m_id.isEmpty() && !m_title.isEmpty() && !m_message.isEmpty();
}

void Notice::parse(const String& text, const char* language)
{
    // Everything is emptied first, so a text that fails to parse leaves no notice rather than
    // parts of the previous one.
    m_valid = false;
    for (String* field : {&m_id, &m_title, &m_message, &m_link, &m_linkText, &m_menuText, &m_start, &m_end})
        *field = String();
    if (text.isEmpty())
        return;
    Json json;
    if (!json_parse(json, &text)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "unable to read notice");
        return;
    }
    const jsonvalue_t* root = json_root(json);
    if (json_type(root) != JSONTYPE_Object)
        return;
    take(root, "id", m_id);
    takeTexts(root);
    take(root, "start", m_start);
    take(root, "end", m_end);
    // Judged on the root's texts alone. A translation cannot undo it, because take never replaces
    // a field with an empty string.
    m_valid = !m_id.isEmpty() && !m_title.isEmpty() && !m_message.isEmpty();
    if (!m_valid || !language || !*language)
        return;

    const String translationsKey("translations");
    const jsonvalue_t* translations = json_object_get(root, &translationsKey);
    const String name(language);
    const jsonvalue_t* translation = json_object_get(translations, &name);
    // The exact name wins, then the part before the underscore: "de_AT" without an entry of its
    // own is looked up as "de".
    const char* underscore = strchr(language, '_');
    if (!translation && underscore) {
        String base;
        string_set_n(&base, language, uint64_t(underscore - language));
        translation = json_object_get(translations, &base);
    }
    if (json_type(translation) == JSONTYPE_Object)
        takeTexts(translation);
}

// Leaves out the id and the dates, so a translation cannot change which notice this is or when it
// runs.
void Notice::takeTexts(const jsonvalue_t* object)
{
    take(object, "title", m_title);
    take(object, "message", m_message);
    take(object, "link", m_link);
    take(object, "link_text", m_linkText);
    take(object, "menu_text", m_menuText);
}

void Notice::threadMain(void* data)
{
    Notice* self = static_cast<Notice*>(data);
    String text;
    path_t cache;
    path_init(cache);
    path_set(cache, self->m_cachePath.c_str());
    switch (self->fetch(text)) {
    case Fetched: {
        // Validated only: the new notice takes effect at the next start.
        Json json;
        // A download that does not parse is not saved, and the former cached copy stays.
        if (!json_parse(json, &text))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "unable to read downloaded notice");
        else if (!filesys_save_text_path(cache, text, FILEFLAG_SafeSave))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "unable to save notice");
        break;
    }
    // A withdrawn notice loses its cached copy and is gone at the next start.
    case NonePublished:
        if (filesys_exists(cache))
            filesys_delete_path(cache);
        break;
    // No answer about the notice: the cached copy is kept, so a start without a network does not
    // lose it.
    case Failed:
    case Cancelled:
        break;
    }
    path_free(cache);
}

// Runs a single transfer through the multi interface, because its poll can be woken by cancel. The
// text also receives the body of an error page, so it counts only with Fetched.
Notice::FetchResult Notice::fetch(String& text)
{
    CURL* easy = curl_easy_init();
    if (!easy)
        return Failed;
    CURLM* multi = multi_handle(m_multi);
    curl_easy_setopt(easy, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
    // Keeps libcurl from using signals for its timeouts, which does not suit a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_block);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &text);
    curl_multi_add_handle(multi, easy);

    // Stands when the loop ends without a finished transfer, so a failing multi call is reported
    // as Failed.
    CURLcode result = CURLE_FAILED_INIT;
    bool cancelled = false;
    for (;;) {
        if (m_cancel.load()) {
            cancelled = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            break;
        if (running == 0) {
            int queued = 0;
            const CURLMsg* message = curl_multi_info_read(multi, &queued);
            if (message && message->msg == CURLMSG_DONE)
                result = message->data.result;
            break;
        }
        // Waits for the sockets, a wake-up or one second. A wake-up sent between two polls is not
        // lost: the next poll returns at once.
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK)
            break;
    }
    long status = 0;
    // Read before the cleanup below, since the easy handle holds the response.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);

    if (cancelled) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "cancelled checking for notices");
        return Cancelled;
    }
    if (result != CURLE_OK) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "unable to check for notices: %d - %s", int(result),
                   curl_easy_strerror(result));
        return Failed;
    }
    // An HTTP error still gives CURLE_OK, so the status is judged apart: 404 and 410 say that
    // there is no notice, while a 503 says nothing about it and counts as Failed.
    if (status == 200)
        return Fetched;
    if (status == 404 || status == 410) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "no notices published");
        return NonePublished;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "unable to check for notices: http %ld", status);
    return Failed;
}

// Gives midnight at the start of the day. When it returns false the date is untouched.
bool Notice::parseDate(const char* text, datetime_t& date)
{
    int year = 0, month = 0, day = 0;
    if (!text || !*text || sscanf(text, "%d-%d-%d", &year, &month, &day) != 3)
        return false;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31)
        return false;
    datetime_set(date, year, month, day, 0, 0, 0, 0);
    return true;
}

bool Notice::isActive() const
{
    datetime_t now;
    datetime_now(now);
    return isActive(now);
}

bool Notice::isActive(const datetime_t& now) const
{
    const productinfo_t* info = productinfo_get();
    if (!m_valid || (info && info->fixed_photo_path))
        return false;
    datetime_t bound;
    datetime_init(bound);
    // An empty or unreadable date sets no bound on its side.
    if (parseDate(m_start.c_str(), bound) && datetime_lt(now, bound))
        return false;
    if (parseDate(m_end.c_str(), bound)) {
        // The end day is included: with an end of 2030-05-10 the bound is 2030-05-11 00:00, and
        // 23:59 on the 10th is still active.
        datetime_add(bound, 1, TIMEUNIT_Days);
        if (datetime_lt(bound, now))
            return false;
    }
    return true;
}

bool Notice::isDue(const Options& options) const
{
    datetime_t now;
    datetime_now(now);
    return isDue(options, now);
}

bool Notice::isDue(const Options& options, const datetime_t& now) const
{
    if (!isActive(now))
        return false;
    // A dismissal or reminder belongs to one id, so a notice with another id is due at once.
    if (options.noticeID != m_id)
        return true;
    if (options.noticeDismissed)
        return false;
    datetime_t shown;
    datetime_init(shown);
    // No date means that no reminder was asked for, and the notice is due every time until it is
    // dismissed.
    if (!parseDate(options.noticeShownDate.c_str(), shown))
        return true;
    // Shown on 2030-05-10, it is due again from 2030-05-13 00:00.
    datetime_add(shown, 3, TIMEUNIT_Days);
    return !datetime_lt(now, shown);
}

void Notice::markShown(Options& options, bool dismissed, bool remindLater) const
{
    datetime_t today;
    datetime_now(today);
    markShown(options, dismissed, remindLater, today);
}

void Notice::markShown(Options& options, bool dismissed, bool remindLater, const datetime_t& today) const
{
    options.noticeID = m_id;
    options.noticeDismissed = dismissed;
    if (remindLater) {
        char date[48];
        // The form parseDate reads back. The time of day is dropped, so the three days in isDue
        // count from midnight.
        snprintf(date, sizeof date, "%04d-%02d-%02d", today.year, today.month, today.day);
        options.noticeShownDate = String(date);
    } else {
        options.noticeShownDate = String();
    }
    options.apply();
}

}  // namespace qx
