// Translators, the language dialog's preview, the style sheet lookup and the smaller dialogs.
#include "support/guitest.h"

#include "app/gui/gui_dialogs.h"
#include "app/gui/gui_dialogs_ui.h"
#include "app/gui/gui_mainwindow.h"
#include "app/notice.h"

#include "qx/core/config.h"
#include "qx/core/context.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTableView>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace {

using qxtest::GuiTest;

// Each case sets the option, installs translators for a locale and then compares the log, the
// reported locale and the loaded files. A non-empty locale wins over the option, so "de_DE" is
// logged with source "override" and the empty locale with option "de" with source "options".
TEST_F(GuiTest, TranslatorsFollowTheLocaleItsLanguageAndItsSource)
{
    struct Case {
        const char* locale;
        const char* option;
        std::vector<std::string> expected;  // log lines, in any order, after the "installing" line
        const char* app_file;               // file name of the loaded app translation; null: none
        bool qt_loaded;
    } const cases[] = {
        // Shortened from the right: de_DE finds qxlib_de.qm; the language is de, so Qt's loads too.
        {"de_DE", "", {"loaded app translation: qxlib_de_DE.qm", "loaded Qt translation: qtbase_de_DE.qm"}, "qxlib_de.qm", true},
        // en: the program's translation when one exists, never a Qt one.
        {"en_US", "", {"loaded app translation: qxlib_en_US.qm"}, "qxlib_en.qm", false},
        // A leading '_' makes the whole name the language part: not en, so Qt's is looked for.
        {"_x", "", {"no app translation for locale '_x' (falling back to English)",
                    "no Qt translation for locale '_x' (falling back to English)"}, nullptr, false},
        // An empty locale takes the option.
        {"", "de", {"loaded app translation: qxlib_de.qm"}, "qxlib_de.qm", true},
    };
    const QString dir = QDir::cleanPath(QCoreApplication::applicationDirPath()) + "/translations";
    for (const Case& c : cases) {
        // Without this, a line logged for an earlier case could satisfy the check for the current
        // one.
        m_log.clear();
        options().language = qx::String(c.option);
        m_app->installTranslators(QString::fromUtf8(c.locale));
        const std::string name = *c.locale ? c.locale : c.option;
        const char* source = *c.locale ? "override" : "options";
        EXPECT_TRUE(logged("installing translators: locale=" + name + ", source=" + source +
                           ", dir=" + dir.toStdString())) << name;
        for (const std::string& line : c.expected)
            EXPECT_TRUE(logged(line)) << line;
        // rfind with position 0 can match only at the start, so it acts as a "begins with" test:
        // "en_US" gives 0 and must log no Qt line, while "de_DE" and "_x" give npos and must log
        // one.
        EXPECT_EQ(loggedPrefix("loaded Qt translation") || loggedPrefix("no Qt translation"), name.rfind("en", 0) != 0)
            << "a Qt translation is looked for exactly when the language is not en: " << name;
        // The reported locale stays the full requested name even when a shorter file was found:
        // "de_DE" is reported although qxlib_de.qm was loaded.
        EXPECT_EQ(m_app->locale().toStdString(), name);
        if (c.app_file)
            EXPECT_TRUE(m_app->appTranslator()->filePath().endsWith(c.app_file)) << name;
        if (c.qt_loaded)
            EXPECT_FALSE(m_app->qtTranslator()->isEmpty()) << name;
    }
    // No locale and no option: the system's, said so.
    m_log.clear();
    options().language = qx::String("");
    m_app->installTranslators(QString());
    // The system's locale differs between machines, so it is read from QLocale, and the compared
    // prefix stops at the comma after the source.
    EXPECT_TRUE(loggedPrefix("installing translators: locale=" + QLocale::system().name().toStdString() + ", source=system,"));
}

// The dialog installs a language as soon as it is picked, so the test watches the application's
// locale as well as the widgets. It runs the Cancel path without and with a parent, then Restart,
// then the choice of the opening entry.
TEST_F(GuiTest, LanguageDialogPreviewsAndCancelRestores)
{
    options().language = qx::String("en");
    m_app->installTranslators(QString());
    QMainWindow parent;
    // The casts give both list elements the same type, which a braced list in a range-for needs.
    for (QWidget* p : {static_cast<QWidget*>(nullptr), static_cast<QWidget*>(&parent)}) {
        auto* dialog = new qx::LanguageDialog(p);
        QComboBox* combo = dialog->findChild<QComboBox*>("combo_language");
        QLabel* title = dialog->findChild<QLabel*>("labelTitle");
        QPushButton* restart = dialog->findChild<QPushButton*>("buttonRestart");
        QLabel* hint = dialog->findChild<QLabel*>("labelRestartHint");
        // The count is fixed here, so adding or removing a language means changing this number,
        // and the positions used below (0 for English, 3 for German) must be kept in step.
        ASSERT_EQ(combo->count(), 19);
        EXPECT_EQ(dialog->selectedLanguage(), "en");
        // The source text is plain "Language"; the "(en)" ending shows that the English
        // translation is really loaded and that the text is not just the untranslated fallback.
        EXPECT_EQ(title->text(), "Language (en)");

        combo->setCurrentIndex(combo->findData("de"));
        QCoreApplication::processEvents();  // the language-change events are posted to the windows
        EXPECT_EQ(title->text(), "Sprache") << "the dialog's own texts switch with the preview";
        EXPECT_EQ(combo->itemText(3), QString::fromUtf8("Deutsch (German)")) << "names are never translated";
        EXPECT_EQ(m_app->locale(), "de");
        // The dialog is never shown, so isVisible() would be false for every child. isVisibleTo()
        // tells whether the child would appear if the dialog did.
        EXPECT_EQ(restart->isVisibleTo(dialog), p != nullptr) << "Restart only with a parent";
        EXPECT_EQ(restart->isEnabled(), p != nullptr);
        EXPECT_EQ(hint->isVisibleTo(dialog), p != nullptr);
        combo->setCurrentIndex(0);
        EXPECT_FALSE(restart->isEnabled()) << "back to the opening language";
        EXPECT_FALSE(hint->isVisibleTo(dialog));
        // Leaves a preview in force again, so that the reject below has something to undo.
        combo->setCurrentIndex(combo->findData("de"));

        dialog->reject();
        delete dialog;
        EXPECT_EQ(m_app->locale(), "en") << "Cancel restores the option's language";
        // Looks a text up through the installed translators, because the locale name alone would
        // not prove that the German texts are gone.
        EXPECT_EQ(QCoreApplication::translate("LanguageDialog", "Language"), "Language (en)");
    }
    // Restart accepts and keeps the preview; the option is the caller's to store.
    qx::LanguageDialog dialog(&parent);
    // The dialog has a parent here, since Restart is offered only then. Entry 3 is German.
    dialog.findChild<QComboBox*>("combo_language")->setCurrentIndex(3);
    dialog.handleRestartClicked();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(dialog.isRestartRequested());
    EXPECT_EQ(dialog.selectedLanguage(), "de");
    // The caller has to write the selected language into the options after an accepted restart;
    // otherwise the choice is not stored.
    EXPECT_STREQ(options().language.c_str(), "en");

    // The option selects the opening entry; an unknown code opens on English.
    for (auto [option, expected] : std::vector<std::pair<const char*, const char*>>{{"pt_BR", "pt_BR"}, {"xx", "en"}, {"", "en"}}) {
        options().language = qx::String(option);
        qx::LanguageDialog d(nullptr);
        EXPECT_EQ(d.selectedLanguage(), expected) << option;
    }
}

// The sources are added from the lowest rank to the highest: first no file beside the program,
// then one there, then one in the data folder while the other still exists. The last step
// therefore proves precedence and not just that the file is found.
TEST_F(GuiTest, StyleSheetComesFromTheDataFolderThenBesideTheProgramThenBuiltIn)
{
    const QString data = QString::fromUtf8(string_cstr(context_data_dir())) + "/qtstyle.qss";
    const QString beside = QDir::cleanPath(QCoreApplication::applicationDirPath()) + "/qtstyle.qss";
    // The file is closed when f goes out of scope, so the text is on disk before the next load
    // reads it. A failed ASSERT leaves only this lambda, and the test carries on.
    auto write = [](const QString& path, const char* text) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // Clears a sheet left beside the program by an earlier run, which would otherwise be picked
    // instead of the built-in one.
    QFile::remove(beside);
    m_log.clear();
    EXPECT_EQ(qx::loadStyleSheet().toStdString(), string_cstr(&productinfo_get()->style_sheet));
    EXPECT_TRUE(logged("loading default stylesheet"));

    write(beside, "QWidget { color: red; }");
    m_log.clear();
    EXPECT_EQ(qx::loadStyleSheet(), "QWidget { color: red; }");
    EXPECT_TRUE(logged("loading stylesheet: " + beside.toStdString()));
    // Only a sheet from the data folder is announced as custom.
    EXPECT_FALSE(loggedPrefix("using custom stylesheet"));

    write(data, "QWidget { color: blue; }");
    m_log.clear();
    EXPECT_EQ(qx::loadStyleSheet(), "QWidget { color: blue; }");
    EXPECT_TRUE(logged("using custom stylesheet: " + QDir::cleanPath(data).toStdString() + "\nQWidget { color: blue; }"));
    EXPECT_TRUE(logged("loading stylesheet: " + QDir::cleanPath(data).toStdString()));
    // The program's folder outlives the test, so the file is removed; the data folder's sheet is
    // then the one applyStyle finds.
    QFile::remove(beside);

    qx::applyStyle();
    qx::applyStyle();  // the palette changes once, the sheet again
    EXPECT_EQ(m_app->styleSheet(), "QWidget { color: blue; }");
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Active, QPalette::Link), QColor(180, 180, 255));
}

double relativeLuminance(const QColor& c)
{
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The lighter colour is always the numerator, so the order of the arguments does not matter. Equal
// colours give 1 and white on black gives 1.05 / 0.05 = 21; the added 0.05 also keeps the divisor
// above zero.
double contrast(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Qt drops a style sheet it cannot parse with no more than a warning, and the panels colour their
// captions white (orange when they warn) on the sheet's backgrounds, so both must hold for the built-in
// sheet: it parses, and every text keeps a readable contrast, disabled texts dimmer but still legible.
TEST_F(GuiTest, BuiltInStyleSheetParsesAndKeepsTextsReadable)
{
    // The message handler must be a plain function pointer, so its lambda cannot capture anything;
    // a static list can be used without a capture. Being static, it also keeps its contents when
    // the test is repeated in one process, hence the clear.
    static QStringList warnings;
    warnings.clear();
    // Installed before any sheet is set, so that messages from the application's sheet and from
    // the labels' own sheets are both collected.
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& text) {
            // Everything but debug output counts, including informational messages.
            if (type != QtDebugMsg)
                warnings << text;
        });
    qx::applyFusionStyle();
    m_app->setStyleSheet(QString::fromUtf8(string_cstr(&productinfo_get()->style_sheet)));

    QWidget panel;
    auto* caption = new QLabel("Aperture:", &panel);
    caption->setStyleSheet("QLabel { color: #ffffff; } QGroupBox::title { color: #ffffff; }");
    auto* warning = new QLabel("ISO:", &panel);
    warning->setStyleSheet("QLabel { color: #f48120; } QGroupBox::title { color: #f48120; }");
    auto* label = new QLabel("Power:", &panel);
    auto* field = new QLineEdit("student L26", &panel);
    auto* combo = new QComboBox(&panel);
    auto* button = new QPushButton("Shoot", &panel);
    auto* check = new QCheckBox("Reverse", &panel);
    auto* group = new QGroupBox("Active Camera", &panel);
    auto* table = new QTableView(&panel);
    auto* menu = new QMenu(&panel);
    // A few more states, laid out for the picture written below.
    group->setCheckable(true);
    auto* inner = new QVBoxLayout(group);
    inner->addWidget(new QCheckBox("Checked", group));
    static_cast<QCheckBox*>(inner->itemAt(0)->widget())->setChecked(true);
    auto* off = new QPushButton("Disabled", group);
    off->setEnabled(false);
    inner->addWidget(off);
    table->hide();  // its colours are checked through its palette; an empty table shows nothing
    auto* layout = new QVBoxLayout(&panel);
    for (QWidget* w : std::initializer_list<QWidget*>{caption, warning, label, field, combo, button, check, group})
        layout->addWidget(w);
    menu->addAction("Shoot");
    menu->addAction("Connect")->setEnabled(false);
    menu->addSeparator();
    menu->addAction("Camera Controls")->setCheckable(true);
    menu->actions().last()->setChecked(true);
    // Widgets that were never shown have not been polished, and the sheet's colours reach their
    // palettes only then. The search is recursive, so the widgets inside the group box are covered
    // too.
    for (QWidget* w : panel.findChildren<QWidget*>())
        w->ensurePolished();
    // Put back before the first check, so that the handler is restored whatever the checks find.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();

    using P = QPalette;
    struct Case {
        const char* what;
        QWidget* widget;
        P::ColorRole text, background;
        double active, disabled;  // least contrast when enabled and when disabled; 0: not checked
    } const cases[] = {
        {"white caption", caption, P::WindowText, P::Window, 7.0, 0},
        {"warning caption", warning, P::WindowText, P::Window, 4.5, 0},
        {"label", label, P::WindowText, P::Window, 7.0, 3.0},
        {"line edit", field, P::Text, P::Base, 7.0, 3.0},
        {"combo box", combo, P::ButtonText, P::Button, 7.0, 3.0},
        {"push button", button, P::ButtonText, P::Button, 7.0, 3.0},
        {"check box", check, P::WindowText, P::Window, 7.0, 3.0},
        {"group box", group, P::WindowText, P::Window, 7.0, 3.0},
        {"table row", table, P::Text, P::Base, 7.0, 3.0},
        {"alternate table row", table, P::Text, P::AlternateBase, 7.0, 0},
        {"selected row", table, P::HighlightedText, P::Highlight, 4.5, 0},
        {"menu", menu, P::WindowText, P::Window, 7.0, 3.0},
    };
    for (const Case& c : cases) {
        const QPalette& pal = c.widget->palette();
        const double active = contrast(pal.color(P::Active, c.text), pal.color(P::Active, c.background));
        EXPECT_GE(active, c.active) << c.what;
        if (c.disabled > 0) {
            const double disabled = contrast(pal.color(P::Disabled, c.text), pal.color(P::Disabled, c.background));
            EXPECT_GE(disabled, c.disabled) << c.what;
            // Bounds the disabled text from above as well: with an active contrast of 10, the
            // disabled one must be at least 3.0 and below 6.0.
            EXPECT_LT(disabled, 0.6 * active) << c.what << ": disabled text not clearly dimmer";
        }
    }
    // For a look at the scheme.
    QDir().mkpath(QX_TEST_BINARY_DIR "/screens");
    panel.resize(320, panel.sizeHint().height());
    EXPECT_TRUE(panel.grab().save(QX_TEST_BINARY_DIR "/screens/stylesheet_panel.png"));
    // The menu has never been popped up, so it must be given its size before it is drawn into a
    // picture.
    menu->adjustSize();
    EXPECT_TRUE(menu->grab().save(QX_TEST_BINARY_DIR "/screens/stylesheet_menu.png"));
}

// A test camera needs a photo folder. Closing the prompt must leave the device count, the stored
// path and the process's working directory as they were.
TEST_F(GuiTest, TestCameraFolderPromptClosedWithoutChoiceChangesNothing)
{
    qx::Config count;
    count.open("qxcamera.num_test_devices", "");
    count.setValue("0");
    const QString current = QDir::currentPath();
    // The second function opens the modal dialog and blocks; the first is handed that dialog
    // meanwhile and closes it, which lets the call return.
    whileModal([](QWidget* dialog) { dialog->close(); }, []() { qx::addTestCamera(nullptr); });
    EXPECT_STREQ(count.value().c_str(), "0");
    qx::Config photos;
    photos.open("qxcamera.test_photo_path", "");
    EXPECT_STREQ(photos.value().c_str(), "");
    EXPECT_EQ(QDir::currentPath(), current);
}

TEST_F(GuiTest, ErrorDialogWithoutALogFile)
{
    // The log must be gone before the dialog is built, because its text and button are checked
    // straight after construction.
    QFile::remove(QString::fromUtf8(string_cstr(context_log_path())));
    qx::ErrorDialog dialog(nullptr);
    EXPECT_FALSE(dialog.ui()->buttonBrowse->isEnabled());
    const QString expected = QStringLiteral("Quillary 6 v6.8 (linux x64)\n\nLog file does not exist: \n") +
                             QString::fromUtf8(string_cstr(context_log_path()));
    EXPECT_EQ(dialog.ui()->text->toPlainText(), expected);
    EXPECT_EQ(dialog.windowTitle(), "Quillary 6 Error");
    EXPECT_EQ(dialog.ui()->text->font().styleHint(), QFont::TypeWriter);
}

// Records every address the desktop would have opened, instead of opening it.
class UrlSink : public QObject {
    Q_OBJECT
public:
    UrlSink()
    {
        // The handler is found by its name, so "open" has to remain an invokable slot taking a
        // QUrl; a rename would still compile. A scheme used in a test must be listed here, or its
        // address would go to the real desktop.
        for (const char* scheme : {"http", "https", "ftp", "file", "javascript"})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    // URL handlers are registered for the whole process, so they are removed before this object
    // goes away.
    ~UrlSink() override
    {
        for (const char* scheme : {"http", "https", "ftp", "file", "javascript"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    std::vector<QString> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url.toString()); }
};

TEST_F(GuiTest, NoticeDialogButtonsAndLinks)
{
    struct Case {
        const char* link;
        const char* link_text;
        bool on_demand;
        bool link_visible;
        const char* link_button;
        const char* later_button;
    } const cases[] = {
        {"", "", false, false, "Learn More", "Remind Me Later"},
        {"https://example.com/n", "", false, true, "Learn More", "Remind Me Later"},
        {"https://example.com/n", "Read it", false, true, "Read it", "Remind Me Later"},
        {"https://example.com/n", "Read it", true, true, "Read it", "Close"},
    };
    qx::Notice notice;
    for (const Case& c : cases) {
        notice.setContent("id", "The title", "<b>Text</b>", c.link, c.link_text, "");
        qx::NoticeDialog dialog(notice, c.on_demand, nullptr);
        EXPECT_EQ(dialog.windowTitle(), "The title");
        // An empty link hides the button, yet its text is still set to the default, as the first
        // case expects.
        EXPECT_EQ(dialog.ui()->button_Link->isVisibleTo(&dialog), c.link_visible) << c.link;
        EXPECT_EQ(dialog.ui()->button_Link->text(), c.link_button);
        EXPECT_EQ(dialog.ui()->button_Later->text(), c.later_button);
        EXPECT_EQ(dialog.ui()->check_Dismiss->isVisibleTo(&dialog), !c.on_demand);
    }
    // Closed with Escape: the box is still read, and no remind-later.
    notice.setContent("id", "T", "M", "", "", "");
    qx::NoticeDialog dialog(notice, false, nullptr);
    dialog.ui()->check_Dismiss->setChecked(true);
    // QDialog turns the Escape key into reject(), so calling it takes the same path.
    dialog.reject();
    EXPECT_TRUE(dialog.isDismissed());
    EXPECT_FALSE(dialog.remindLater());
    // The closed dialog still exists and its button still responds, which shows that only this
    // button sets remind-later.
    dialog.ui()->button_Later->click();
    EXPECT_TRUE(dialog.remindLater());
}

TEST_F(GuiTest, NoticeLinksOpenOnlyWebAddresses)
{
    UrlSink sink;
    struct Case {
        const char* link;
        bool opens;
    } const cases[] = {
        {"https://example.com/notice", true},
        {"HTTP://example.com/", true},
        {"ftp://example.com/file", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https:///no-host", false},
        {"", false},
    };
    qx::Notice notice;
    for (const Case& c : cases) {
        sink.opened.clear();
        notice.setContent("id", "T", "M", c.link, "", "");
        qx::NoticeDialog dialog(notice, false, nullptr);
        // Called directly, as the button is hidden when the link is empty. The dialog is accepted
        // whether or not the address is opened.
        dialog.handleLink();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(sink.opened.size(), c.opens ? 1u : 0u) << c.link;
        // The message's own links take the same check.
        sink.opened.clear();
        // Sends the signal the label gives when a link in its text is clicked, so the message
        // needs no real link.
        emit dialog.ui()->label_Message->linkActivated(QString::fromUtf8(c.link));
        EXPECT_EQ(sink.opened.size(), c.opens ? 1u : 0u) << c.link;
    }
}

TEST_F(GuiTest, WarningDialogTellsWhetherToShowAgain)
{
    struct Case {
        bool show;
        bool tick;  // the user changes the box to this
        bool accept;
        bool expected;
    } const cases[] = {
        {true, false, true, true},
        {true, true, false, false},  // ticked, then Escape: still not shown again
        {false, true, true, false},
        {false, false, false, true},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of what is expected, so a result that was never assigned fails
        // the check.
        bool result = !c.expected;
        whileModal(
            [&c](QWidget* w) {
                auto* d = qobject_cast<qx::WarningDialog*>(w);
                ASSERT_NE(d, nullptr);
                // The box means "do not show again", so it starts as the inverse of show. The
                // result depends on the box alone: in the last case it starts ticked, is cleared,
                // and the answer is true even though the dialog was rejected.
                EXPECT_EQ(d->ui()->check_DisableWarning->isChecked(), !c.show);
                d->ui()->check_DisableWarning->setChecked(c.tick);
                c.accept ? d->ui()->button_Close->click() : d->reject();
            },
            [&]() { result = qx::WarningDialog::showModal("Title", "Text", c.show, nullptr); });
        EXPECT_EQ(result, c.expected);
    }
}

// A logo with a dark wordmark gets a light card on the dark window style; a light one stays as it is.
TEST_F(GuiTest, AboutLogoWithADarkWordmarkGetsALightCard)
{
    // The emblem fills the left square and the wordmark a bar to its right. The last case would
    // fail if the brightness of the whole logo were averaged.
    struct Case {
        QColor emblem, wordmark;
        bool card;
    } const cases[] = {
        {QColor(42, 111, 176), QColor(51, 51, 51), true},
        {QColor(42, 111, 176), QColor(240, 240, 240), false},
        {QColor(255, 255, 255), QColor(20, 20, 20), true},  // a white emblem does not hide a dark wordmark
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wordmark.name().toStdString());
        QImage logo(384, 128, QImage::Format_ARGB32);
        // A new QImage has undefined pixels, so it must be filled before anything is drawn on it.
        logo.fill(Qt::transparent);
        QPainter p(&logo);
        p.fillRect(QRect(2, 2, 124, 124), c.emblem);
        p.fillRect(QRect(140, 50, 220, 30), c.wordmark);
        // Painting must be finished before the image is read.
        p.end();
        EXPECT_EQ(qx::logo_wants_light_card(logo), c.card);
    }
    QImage empty(384, 128, QImage::Format_ARGB32);
    empty.fill(Qt::transparent);
    // With no visible pixel there is no wordmark to judge, so a transparent image and a null one
    // both get no card.
    EXPECT_FALSE(qx::logo_wants_light_card(empty));
    EXPECT_FALSE(qx::logo_wants_light_card(QImage()));
}

TEST_F(GuiTest, AboutDialogShowsTheProductAndTheSupportLink)
{
    qx::AboutDialog dialog(nullptr);
    EXPECT_EQ(dialog.windowTitle(), "About Quillary 6");
    EXPECT_EQ(dialog.ui()->label_version->text(), "v6.8");
    EXPECT_EQ(dialog.ui()->label_supportWebsite->text(),
              "<CENTER><A href=\"https://quillary.brennolt.net/support\">https://quillary.brennolt.net/support</A></CENTER>");
}

}  // namespace

#include "test_dialogs.moc"
