// The update dialog, offscreen, with the application's updater checking a loopback appcast that
// offers 6.9 (the program is 6.8): the page for each updater signal and button, the offer's texts,
// the progress display, skipping a version, opening the dialog twice and the links of the notes.
#include "app/gui/dialog/dialog_update.h"
#include "app/gui/gui_application.h"

#include "support/guitest.h"
#include "support/loopback.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTextCursor>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// Records every address the desktop would have opened, instead of opening it.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    // Covers the five schemes used by the link test, so that a link that does get through is
    // recorded and no browser or mail program starts.
    OpenedUrls()
    {
        for (const char* scheme : {"http", "https", "file", "javascript", "mailto"})
            QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~OpenedUrls() override
    {
        // The list has to match the constructor's, because handlers are process-wide and a scheme
        // missing here would stay redirected for later tests.
        for (const char* scheme : {"http", "https", "file", "javascript", "mailto"})
            QDesktopServices::unsetUrlHandler(scheme);
    }
    QStringList urls;
public slots:
    // Qt calls this by the name given to setUrlHandler, so it must stay a slot named open that
    // takes one QUrl.
    void open(const QUrl& url) { urls << url.toString(); }
};

// The indexes the tests rely on are 0 checking, 1 up to date, 2 offer, 3 downloading, 4 ready to
// install and 5 error. Reordering the stack's pages breaks them.
int page(const qx::UpdateDialog& dialog)
{
    return dialog.findChild<QStackedWidget*>("stack")->currentIndex();
}

// Every dialog made in these tests starts a check of its own against the loopback appcast. A test
// therefore waits for that check to end before it feeds the dialog anything, or the late answer
// would change the page under it.
class UpdateDialogTest : public qxtest::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        m_server = std::make_unique<qxtest::LoopbackServer>();
        // The release notes are HTML escaped inside the XML, so they become markup again once the
        // feed is parsed. The package address is built from the server's own url() and so stays on
        // the loopback server.
        m_server->put("appcast.xml",
                      "<rss><channel><item><title>Release 6.9</title><description>&lt;p&gt;Faster.&lt;/p&gt;</description>"
                      "<enclosure url=\"" + m_server->url("pkg.deb").toUtf8() + "\"/></item></channel></rss>");
        updater().start(false, QString(), m_server->url("appcast.xml"));
    }
    void TearDown() override
    {
        m_server.reset();
        GuiTest::TearDown();
    }

    // The updater is reached through m_app, so this is valid only between SetUp() and TearDown().
    qx::Updater& updater() { return *m_app->updater(); }

    // Runs the event loop until the condition holds; the bound (a minute) only guards against a hang.
    static bool until(const std::function<bool()>& condition)
    {
        // The condition is tested before any event is handled, so if it already holds nothing is
        // delivered; call pump() when queued signals matter. It is asked once more at the end, so
        // a timeout yields false, and it must be harmless to evaluate repeatedly.
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return condition();
    }
    // Several rounds, because handling one queued signal may post another that only a later round
    // delivers.
    static void pump()
    {
        for (int i = 0; i < 5; i++)
            QCoreApplication::processEvents();
    }
    // A dialog whose own check has offered 6.9.
    void settle(qx::UpdateDialog& dialog)
    {
        // Waiting for both the page and an idle updater keeps the next action from overlapping the
        // check. A failed assert here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(until([&] { return page(dialog) == 2 && !updater().isBusy(); }));
    }

    std::unique_ptr<qxtest::LoopbackServer> m_server;
};

// Fills only version, notes and address; the remaining members keep their defaults.
qx::UpdateInfo offer(const QString& version, const QString& notes = QString())
{
    qx::UpdateInfo info;
    info.version = version;
    info.releaseNotes = notes;
    info.url = "http://127.0.0.1:1/pkg.deb";
    return info;
}

// An updater signal, delivered (the dialog's connections are queued).
template <typename Signal, typename... Args>
std::function<void(qx::UpdateDialog&, qx::Updater&)> signal(Signal s, Args... args)
{
    // Everything is captured by value, because the function is stored in a table and runs after
    // the arguments given to signal() are gone. Calling the member pointer emits the signal.
    return [=](qx::UpdateDialog&, qx::Updater& u) {
        (u.*s)(args...);
        // The same five rounds as pump(), which is a protected member of the fixture and out of
        // reach here.
        for (int i = 0; i < 5; i++)
            QCoreApplication::processEvents();
    };
}

// click() acts at once and also on a button whose page is not showing. No events are handled
// afterwards, so the caller sees just what the button's handler did directly.
std::function<void(qx::UpdateDialog&, qx::Updater&)> click(const char* name)
{
    return [name](qx::UpdateDialog& d, qx::Updater&) { d.findChild<QPushButton*>(name)->click(); };
}

// Joins two steps into one; nesting gives longer chains, such as install, wait until idle, then
// cancel.
std::function<void(qx::UpdateDialog&, qx::Updater&)> then(std::function<void(qx::UpdateDialog&, qx::Updater&)> first,
                                                          std::function<void(qx::UpdateDialog&, qx::Updater&)> second)
{
    return [=](qx::UpdateDialog& d, qx::Updater& u) {
        first(d, u);
        second(d, u);
    };
}

// Each row runs on a fresh dialog that already shows the offer, page 2. Rows that expect another
// page therefore prove a change, and rows that expect page 2 either leave it first or check that
// it stays.
TEST_F(UpdateDialogTest, PagesFollowSignalsAndButtons)
{
    // Lies outside the page indexes 0 to 5, so it cannot be mistaken for a page.
    constexpr int closed = -1;
    const auto error = signal(&qx::Updater::error, QString("boom"));
    const auto checking = signal(&qx::Updater::checking);
    const auto complete = signal(&qx::Updater::downloadComplete, QString("/x"));
    // The pump afterwards delivers signals the job queued just before it became idle.
    const auto idle = [this](qx::UpdateDialog&, qx::Updater& u) {
        until([&] { return !u.isBusy(); });
        pump();
    };
    // The result is compared only for rows that close the dialog. "an offer" goes through the
    // error page first, since the dialog is already on page 2 after settle() and the signal would
    // otherwise prove nothing.
    struct Case {
        const char* name;
        std::function<void(qx::UpdateDialog&, qx::Updater&)> act;
        int page;  // right after the action, or closed
        QDialog::DialogCode result;
        const char* log;  // a line the updater logs because of the action
    } cases[] = {
        {"checking", checking, 0, QDialog::Rejected, nullptr},
        {"nothing newer", signal(&qx::Updater::noUpdateAvailable), 1, QDialog::Rejected, nullptr},
        {"an error replaces the offer", error, 5, QDialog::Rejected, nullptr},
        {"an offer", then(error, signal(&qx::Updater::updateAvailable, offer("7.0"))), 2, QDialog::Rejected, nullptr},
        {"progress keeps the page", signal(&qx::Updater::downloadProgress, 1LL, 2LL), 2, QDialog::Rejected, nullptr},
        {"complete", complete, 4, QDialog::Rejected, nullptr},
        {"Try Again", then(error, click("button_Error_TryAgain")), 0, QDialog::Rejected, "updater: fetching appcast"},
        {"Close on the error page", then(error, click("button_Error_Close")), closed, QDialog::Rejected, nullptr},
        {"Cancel while checking", then(checking, click("button_Checking_Cancel")), closed, QDialog::Rejected,
         "updater: cancel requested"},
        {"Close when up to date", then(signal(&qx::Updater::noUpdateAvailable), click("button_UpToDate_Close")), closed,
         QDialog::Accepted, nullptr},
        {"Remind Me Later", click("button_Available_Later"), closed, QDialog::Rejected, nullptr},
        {"Install Update", click("button_Available_Install"), 3, QDialog::Rejected, "updater: downloading"},
        // The download has ended by the time Cancel is clicked, so that the two threads never log at
        // once (the thread checker cannot see the log's lock taken inside Qt's signal delivery).
        {"Cancel while downloading", then(then(click("button_Available_Install"), idle), click("button_Downloading_Cancel")),
         closed, QDialog::Rejected, "updater: cancel requested"},
        {"Cancel when ready", then(complete, click("button_Ready_Cancel")), closed, QDialog::Rejected, nullptr},
        {"Install Now", then(complete, click("button_Ready_Install")), closed, QDialog::Accepted, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList errors;
        // Collects the updater's errors for one row. Rows that emit "boom" land here too, which is
        // why only the "Install Now" row compares the list.
        const QMetaObject::Connection spy =
            QObject::connect(&updater(), &qx::Updater::error, m_app, [&](const QString& m) { errors << m; });
        {
            qx::UpdateDialog dialog(nullptr);
            dialog.show();
            settle(dialog);
            // Taken after settle(), because the dialog's own check also logs "updater: fetching
            // appcast" and would satisfy the "Try Again" row by itself. The mutex is needed since
            // the updater's thread writes to the same log.
            size_t before;
            {
                std::lock_guard<std::mutex> lock(m_logMutex);
                before = m_log.size();
            }
            c.act(dialog, updater());
            if (c.page == closed) {
                EXPECT_FALSE(dialog.isVisible());
                EXPECT_EQ(dialog.result(), c.result);
            } else {
                EXPECT_TRUE(dialog.isVisible());
                EXPECT_EQ(page(dialog), c.page);
            }
            // The job the action started ends (its log lines written) before the log is read and
            // before the next dialog checks.
            ASSERT_TRUE(until([&] { return !updater().isBusy(); }));
            pump();
            if (c.log) {
                std::lock_guard<std::mutex> lock(m_logMutex);
                // Searches only the lines added since the action; the text may stand anywhere in a
                // line.
                EXPECT_TRUE(std::any_of(m_log.begin() + std::ptrdiff_t(before), m_log.end(),
                                        [&](const std::string& l) { return l.find(c.log) != std::string::npos; }));
            }
        }
        // The connected lambda refers to this pass's local errors list, so it must not stay
        // connected into the next pass.
        QObject::disconnect(spy);
        // The row only announced a finished download through the signal, so the updater has no
        // file and answers with this one error. That answer shows the button passed the request
        // on.
        if (std::string(c.name) == "Install Now") {
            EXPECT_EQ(errors, QStringList{"No installer has been downloaded."}) << "Install Now asked the updater";
        }
    }
}

TEST_F(UpdateDialogTest, OfferSentenceVersionLabelsAndNotes)
{
    productinfo_t info = k_productinfo;
    // A display name ending in the major number loses it in the sentence, so "Quillary 6" reads
    // "Quillary v6.9", while "Quillary 6 Pro" stays whole. "v6.9", "V6.9" and "6.9" all show as
    // "v6.9". The running "v6.9-beta-2" is shortened to "v6.9" in the sentence but kept whole in
    // the label. The "%1" row checks that a placeholder inside a version is not filled in by a
    // later arg().
    struct Case {
        const char* displayName;
        const char* running;
        QString offered;
        QString notes;
        QString sentence;
        QString label;
        QString notesText;
    } cases[] = {
        {"Quillary 6", "v6.8", "v6.9", "", "Quillary v6.9 is available, you have v6.8.", "Version: v6.8",
         "No release notes provided."},
        {"Quillary 6", "v6.8", "V6.9", "<h3>v6.9</h3><p>Faster <b>saving</b></p>",
         "Quillary v6.9 is available, you have v6.8.", "Version: v6.8", "v6.9\nFaster saving"},
        {"Quillary 6", "v6.8", "6.9", "", "Quillary v6.9 is available, you have v6.8.", "Version: v6.8",
         "No release notes provided."},
        {"Quillary", "v6.8", "6.9", "", "Quillary v6.9 is available, you have v6.8.", "Version: v6.8",
         "No release notes provided."},
        {"Quillary 6 Pro", "v6.8", "6.9", "", "Quillary 6 Pro v6.9 is available, you have v6.8.", "Version: v6.8",
         "No release notes provided."},
        {"Quillary 6", "v6.9-beta-2", "6.9%1", "", "Quillary v6.9%1 is available, you have v6.9.",
         "Version: v6.9-beta-2", "No release notes provided."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.displayName + std::string(" ") + c.offered.toStdString());
        // The strings refer to the table's literals without owning them, with the length taken by
        // strlen.
        info.display_name = string_t{c.displayName, nullptr, strlen(c.displayName), 0, 0, 0, 0, STRINGSTORAGE_ConstReference};
        info.version = string_t{c.running, nullptr, strlen(c.running), 0, 0, 0, 0, STRINGSTORAGE_ConstReference};
        // Must come before the dialog is made, as its title and version labels are checked against
        // these values.
        productinfo_set(&info);
        qx::UpdateDialog dialog(nullptr);
        // The dialog's own check has to be over first, or the appcast's 6.9 could replace the
        // offer given below. Where that check ends does not matter, so settle() is not used.
        ASSERT_TRUE(until([&] { return !updater().isBusy(); }));
        pump();
        // The slot is called by name and, being on the same thread, runs before this returns, so
        // the labels can be read at once.
        QMetaObject::invokeMethod(&dialog, "onUpdateAvailable", Q_ARG(qx::UpdateInfo, offer(c.offered, c.notes)));
        EXPECT_EQ(page(dialog), 2);
        EXPECT_EQ(dialog.findChild<QLabel*>("text_Available")->text(), c.sentence);
        EXPECT_EQ(dialog.findChild<QLabel*>("label_version_UpToDate")->text(), c.label);
        EXPECT_EQ(dialog.findChild<QLabel*>("label_version_Error")->text(), c.label);
        EXPECT_EQ(dialog.findChild<QTextBrowser*>("text_Available_Notes")->toPlainText(), c.notesText);
        EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(c.displayName) + " Update");
        EXPECT_EQ(dialog.findChild<QLabel*>("text_UpToDate")->text(),
                  "You have the latest version of " + QString::fromUtf8(c.displayName) + ".");
    }
    // The product info is global, so the real one is put back for later tests.
    productinfo_set(&k_productinfo);
}

TEST_F(UpdateDialogTest, ProgressAndByteSizes)
{
    // German writes a decimal comma; expecting "1.5 KB" shows that the sizes do not follow the
    // default locale.
    QLocale::setDefault(QLocale(QLocale::German));
    // The unit is chosen before rounding: 1048575 bytes is still below 1 MB, and 1023.999 KB
    // rounds to "1024.0 KB". MB is the largest unit, so 5 GB reads "5120.0 MB".
    struct Size {
        qint64 bytes;
        const char* text;
    } sizes[] = {
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1024 * 1024 - 1, "1024.0 KB"},
        {1024 * 1024, "1.0 MB"},
        {5LL * 1024 * 1024 * 1024, "5120.0 MB"},
    };
    for (const Size& s : sizes)
        EXPECT_EQ(qx::format_byte_size(s.bytes).toStdString(), s.text);

    qx::UpdateDialog dialog(nullptr);
    settle(dialog);
    QProgressBar* bar = dialog.findChild<QProgressBar*>("progress_Downloading");
    QLabel* bytes = dialog.findChild<QLabel*>("text_Downloading_Bytes");
    // Without a total, minimum and maximum are both 0, which Qt draws as a busy bar, and the text
    // names only the bytes received.
    QMetaObject::invokeMethod(&dialog, "onDownloadProgress", Q_ARG(qint64, 512), Q_ARG(qint64, 0));
    EXPECT_EQ(bar->maximum(), 0) << "a busy bar while the total is unknown";
    EXPECT_EQ(bytes->text(), "512 B");
    QMetaObject::invokeMethod(&dialog, "onDownloadProgress", Q_ARG(qint64, 512), Q_ARG(qint64, 2048));
    EXPECT_EQ(bar->maximum(), 100);
    // The bar counts percent: 512 * 100 / 2048 = 25.
    EXPECT_EQ(bar->value(), 25);
    EXPECT_EQ(bytes->text(), "512 B / 2.0 KB");
    // 5LL << 30 is 5368709120, beyond a 32-bit int, so the percentage has to be worked out in 64
    // bits before it goes to the bar.
    QMetaObject::invokeMethod(&dialog, "onDownloadProgress", Q_ARG(qint64, 5LL << 30), Q_ARG(qint64, 10LL << 30));
    EXPECT_EQ(bar->value(), 50) << "no overflow for large packages";
    // The default locale is process-wide; German must not reach other tests.
    QLocale::setDefault(QLocale::c());
}

TEST_F(UpdateDialogTest, SkipStoresTheVersionAndTheManualCheckClearsIt)
{
    {
        // Before any offer there is nothing to skip: the dialog only closes.
        qx::UpdateDialog dialog(nullptr);
        // No event has been handled since the dialog was made, so its check cannot have delivered
        // an offer yet.
        dialog.findChild<QPushButton*>("button_Available_Skip")->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_TRUE(options().skippedUpdateVersion.isEmpty());
        // The check started by this dialog has to finish before the next dialog starts its own.
        ASSERT_TRUE(until([&] { return !updater().isBusy(); }));
        pump();
    }
    {
        qx::UpdateDialog dialog(nullptr);
        settle(dialog);
        dialog.findChild<QPushButton*>("button_Available_Skip")->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_STREQ(options().skippedUpdateVersion.c_str(), "6.9");
    }
    {
        qx::UpdateDialog dialog(nullptr);
        // The appcast still lists 6.9, but the stored version turns the same answer into "up to
        // date".
        EXPECT_TRUE(until([&] { return page(dialog) == 1 && !updater().isBusy(); })) << "the skipped version is not offered";
        EXPECT_TRUE(logged("updater: version 6.9 previously skipped"));
    }
    qx::UpdateDialog::clearSkippedVersion();
    EXPECT_TRUE(logged("manual update check: clearing skipped version '6.9'"));
    EXPECT_TRUE(options().skippedUpdateVersion.isEmpty());
    // With the stored version cleared, a new dialog gets the offer again; settle() fails if it
    // does not.
    qx::UpdateDialog dialog(nullptr);
    settle(dialog);
}

TEST_F(UpdateDialogTest, SecondOpeningOnlyRaisesTheDialog)
{
    // rfind with position 0 matches only at the start of a line, so this counts the checks begun
    // so far.
    auto fetches = [&] {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return std::count_if(m_log.begin(), m_log.end(),
                             [](const std::string& l) { return l.rfind("updater: fetching appcast", 0) == 0; });
    };
    // open() fills this pointer and looks at it on the next call, so the caller has to keep one
    // and the same pointer between openings.
    QPointer<qx::UpdateDialog> dialog;
    qx::UpdateDialog::open(dialog, nullptr);
    ASSERT_TRUE(dialog);
    qx::UpdateDialog* first = dialog;
    settle(*first);
    EXPECT_EQ(fetches(), 1);
    qx::UpdateDialog::open(dialog, nullptr);
    pump();
    EXPECT_EQ(dialog.data(), first);
    EXPECT_EQ(fetches(), 1) << "no second check";
    EXPECT_EQ(page(*first), 2);

    first->close();
    // Runs the event loop while waiting, so the deletion may come later than close() itself. Once
    // the pointer is null, the next open() makes a new dialog and with it a second check.
    ASSERT_TRUE(until([&] { return dialog.isNull(); })) << "deleted on closing";
    qx::UpdateDialog::open(dialog, nullptr);
    ASSERT_TRUE(dialog);
    settle(*dialog);
    EXPECT_EQ(fetches(), 2);
    dialog->close();
    until([&] { return dialog.isNull(); });
}

TEST_F(UpdateDialogTest, NoteLinksOpenOnlyWebAddresses)
{
    // Declared before the dialog, so the handlers are in place first and outlast it.
    OpenedUrls opened;
    qx::UpdateDialog dialog(nullptr);
    // The dialog must be shown, because the click below needs the notes laid out at a real
    // position.
    dialog.show();
    settle(dialog);
    QTextBrowser* notes = dialog.findChild<QTextBrowser*>("text_Available_Notes");
    struct Case {
        const char* link;
        bool opens;
    } cases[] = {
        {"https://example.com/release", true},
        {"http://example.com/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:someone@example.com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        opened.urls.clear();
        QMetaObject::invokeMethod(&dialog, "onUpdateAvailable",
                                  Q_ARG(qx::UpdateInfo, offer("6.9", QString("<p><a href=\"%1\">read the whole story</a></p>").arg(c.link))));
        // A real click on the link, as the user makes it.
        QTextCursor cursor(notes->document());
        // Position 5 comes after "read ", inside the link text. cursorRect() gives viewport
        // coordinates, and the viewport is also the widget that takes the mouse events, so the
        // point can be used as it is.
        cursor.setPosition(5);
        const QPoint at = notes->cursorRect(cursor).center();
        QTest::mouseClick(notes->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        pump();
        // Every scheme in the table has a handler in OpenedUrls, so an empty list means the dialog
        // did not ask the desktop to open the link.
        EXPECT_EQ(opened.urls, c.opens ? QStringList{QString::fromUtf8(c.link)} : QStringList{});
        EXPECT_TRUE(notes->toPlainText().contains("read the whole story")) << "the browser never follows a link itself";
    }
}

}  // namespace

#include "test_updatedialog.moc"
