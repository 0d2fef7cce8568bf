// The dialog base and the smaller dialogs: language, error, notice, warning and About.
#pragma once

#include "qx/core/string.h"

#include <QDialog>
#include <QString>

class QImage;

namespace Ui {
class LanguageDialog;
class ErrorDialog;
class NoticeDialog;
class WarningDialog;
class AboutDialog;
}  // namespace Ui

namespace qx {

class Notice;

// The base of every dialog of the program: a title bar with a system menu and a close button, and no
// minimise, maximise or context-help buttons.
class Dialog : public QDialog {
    Q_OBJECT
public:
    // The title is UTF-8 and shown as given (window titles stay the same in every language).
    Dialog(QWidget* parent, const char* title);
    // For a title the caller has already translated.
    Dialog(const QString& title, QWidget* parent);
    ~Dialog() override;

    static constexpr Qt::WindowFlags k_windowFlags =
        Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

    // Every way out (accept, reject, a dialog that closes itself): a dialog that had the keyboard
    // gives it back to the window it belongs to.
    void done(int result) override;
};

// Picks the interface language from a fixed list. Choosing an entry previews it at once; Cancel (or
// destroying the dialog unaccepted) restores the language of the options. With a parent it also offers
// a Restart button. It never writes the option itself.
class LanguageDialog : public Dialog {
    Q_OBJECT
public:
    explicit LanguageDialog(QWidget* parent);
    ~LanguageDialog() override;

    QString selectedLanguage() const;
    bool isRestartRequested() const { return m_restartRequested; }

    // The fixed list: native name (never translated) and code, which is also the suffix of the
    // translation files.
    struct Language {
        const char* name;
        const char* code;
    };
    static const Language k_languages[19];

public slots:
    void handleComboChanged(int index);
    void handleRestartClicked();

protected:
    void changeEvent(QEvent* event) override;

private:
    Ui::LanguageDialog* m_ui;
    QString m_language;
    bool m_restartRequested = false;
    bool m_canRestart = false;
};

// Shown after the GUI ended abnormally: the product line and the whole log file.
class ErrorDialog : public Dialog {
    Q_OBJECT
public:
    explicit ErrorDialog(QWidget* parent);
    ~ErrorDialog() override;
    Ui::ErrorDialog* ui() const { return m_ui; }

public slots:
    void handleBrowse();

private:
    Ui::ErrorDialog* m_ui;
};

// The current notice: as the automatic reminder, or on demand (without the dismiss box).
class NoticeDialog : public Dialog {
    Q_OBJECT
public:
    NoticeDialog(const Notice& notice, bool onDemand, QWidget* parent);
    ~NoticeDialog() override;

    bool isDismissed() const;
    bool remindLater() const { return m_remindLater; }
    Ui::NoticeDialog* ui() const { return m_ui; }

    // Opens the notice's link (web addresses only), then accepts.
    virtual void handleLink();
    // Sets remind-later, then accepts.
    virtual void handleLater();

private:
    Ui::NoticeDialog* m_ui;
    String m_link;
    bool m_remindLater = false;
};

// A general warning with a "Do not show this warning again" box.
class WarningDialog : public Dialog {
    Q_OBJECT
public:
    WarningDialog(const QString& title, const QString& description, bool show, QWidget* parent);
    ~WarningDialog() override;

    // The box is not ticked.
    bool showAgain() const;
    Ui::WarningDialog* ui() const { return m_ui; }
    // Runs the dialog modally; whether the warning should be shown next time, however it was closed.
    static bool showModal(const QString& title, const QString& description, bool show, QWidget* parent);

private:
    Ui::WarningDialog* m_ui;
};

// Whether a logo (as rendered for the About window) is mostly dark where its wordmark stands, so it
// needs a light card to stay readable on the dark window style.
bool logo_wants_light_card(const QImage& logo);

class AboutDialog : public Dialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent);
    ~AboutDialog() override;
    Ui::AboutDialog* ui() const { return m_ui; }

private:
    Ui::AboutDialog* m_ui;
};

// Flushes the log and runs the error dialog (no parent) modally.
void show_error_dialog();

// For a second copy of the desktop program, started on a display: a message box saying that the
// program already runs (its window was asked to come to the front), so a start from a menu or an icon
// does not end without a word. Nothing for headless, test and screenshot runs, without a display, or
// when no window system can be reached. Call before the core context exists; it makes its own
// application object.
void show_already_running_box(const char* text);

}  // namespace qx
