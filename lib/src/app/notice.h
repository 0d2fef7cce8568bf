// The notice fetching, and the notice the program shows: its texts, already in the user's language.
#pragma once

#include "qx/core/string.h"

namespace qx {

class Options;

// Notice fetching.
class Notice {
public:
    Notice() = default;
    virtual ~Notice() = default;
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;

    // Reads the cached notice and starts the "qx notice" download when a notice address is set.
    void start();
    // Asks a running download to end.
    void cancel();
    // Cancels and joins the download thread; nothing when none runs.
    void stop();

    // Re-reads the cached notice for the language (locale name); nothing is cached yet.
    void setLanguage(const char* locale);
    // Sets the notice's texts (the parsed notice file; tests give their own).
    void setContent(const char* id, const char* title, const char* message, const char* link,
                    const char* linkText, const char* menuText);
    // A notice exists and either its id is not the one last shown, or it was not dismissed and was
    // last shown at least 3 days ago (or on no readable date).
    bool isDue(const Options& options) const;
    // Inside the notice's date window; no window is known yet, so never.
    bool isActive() const { return false; }
    // Records the id, the dismissed flag and, for remind later, today's date in the options and
    // applies them.
    void markShown(Options& options, bool dismissed, bool remindLater) const;

    const String& id() const { return m_id; }
    const String& title() const { return m_title; }
    const String& message() const { return m_message; }
    const String& link() const { return m_link; }
    const String& linkText() const { return m_linkText; }
    const String& menuText() const { return m_menuText; }

private:
    String m_id;
    String m_title;
    String m_message;
    String m_link;
    String m_linkText;
    String m_menuText;
};

}  // namespace qx
