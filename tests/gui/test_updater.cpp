// The updater against a loopback HTTP server: the check (what is offered, with which notes, and the
// failures), the download with its signature check, cancel and stall, the private download folder,
// and the hand-over of the package to the exit path.
#include "app/restart.h"
#include "app/updater.h"

#include "support/guitest.h"
#include "support/loopback.h"

#include "qx/core/context.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using qxtest::DsaKey;
using qxtest::LoopbackServer;

// What the updater emitted, in order; the job's last signal ends the wait.
struct Events {
    // Download progress is left out of this list and reaches only onEvent, so comparing the whole
    // list does not depend on how many progress reports arrive.
    QStringList names;
    qx::UpdateInfo info;
    // Holds the path after "complete" and the message after "error". The other signals leave it
    // alone, so an error text can still be read after a later "available".
    QString text;
    qint64 received = 0;
    qint64 total = 0;
    // Called inside the signal, once the data of that signal is stored, so a handler can read the
    // other fields and call the updater again.
    std::function<void(const QString& name)> onEvent;

    // Looks at the last name only. A "checking" that follows an "error" makes the record
    // unfinished again, and a leftover "available" makes it finished before a new job has begun,
    // so names must be cleared between two jobs.
    bool finished() const
    {
        static const QStringList finals = {"noUpdate", "available", "complete", "error"};
        return !names.isEmpty() && finals.contains(names.last());
    }
};

// Must run before the job starts, or its first signals are lost. The lambdas refer to the caller's
// Events, which has to live as long as signals can arrive; the connections end with the updater or
// with the context object.
void record(qx::Updater& updater, Events& events, QObject* context)
{
    auto note = [&events](const QString& name) {
        events.names << name;
        if (events.onEvent)
            events.onEvent(name);
    };
    // The handlers take a copy of note, because the local one is gone when record returns. The
    // copy still refers to the same Events.
    QObject::connect(&updater, &qx::Updater::checking, context, [=] { note("checking"); });
    QObject::connect(&updater, &qx::Updater::noUpdateAvailable, context, [=] { note("noUpdate"); });
    QObject::connect(&updater, &qx::Updater::updateAvailable, context, [=, &events](qx::UpdateInfo info) {
        events.info = info;
        note("available");
    });
    // Does not go through note, as that would add "progress" to names.
    QObject::connect(&updater, &qx::Updater::downloadProgress, context, [&events](qlonglong r, qlonglong t) {
        events.received = r;
        events.total = t;
        if (events.onEvent)
            events.onEvent("progress");
    });
    QObject::connect(&updater, &qx::Updater::downloadComplete, context, [=, &events](QString path) {
        events.text = path;
        note("complete");
    });
    QObject::connect(&updater, &qx::Updater::error, context, [=, &events](QString message) {
        events.text = message;
        note("error");
    });
}

// Runs the event loop until the job's final signal; the bound (a minute) only guards against a hang.
bool wait_final(Events& events, int limitMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    // processEvents returns as soon as nothing is pending, so this loop polls; the 20 ms only
    // limits a single pass. The final signal is delivered from inside one of these passes.
    while (!events.finished() && timer.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asks again instead of assuming success: false means that the time ran out first.
    return events.finished();
}

// The u prefix has to be declared here, since the items use it for their version and signature
// attributes.
QByteArray appcast(const QByteArray& items)
{
    return "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" xmlns:u=\"urn:example:updates\">"
           "<channel><title>Feed</title>" +
           items + "</channel></rss>";
}

// The default address is for items that are offered but not downloaded. The length is 10 whatever
// the package size; the download test expects a total of 200010 for its package, so that figure
// cannot come from here.
QByteArray item(const QByteArray& version, const QByteArray& url = "http://127.0.0.1:1/pkg.bin",
                const QByteArray& extra = {})
{
    return "<item><title>Version " + version + "</title><description><![CDATA[<p>notes " + version +
           "</p>]]></description><enclosure url=\"" + url + "\" u:version=\"" + version + "\" length=\"10\" " +
           extra + "/></item>";
}

// The running version is 6.3 in these tests.
class UpdaterTest : public qxtest::LoopbackTest {
protected:
    // The record is a member, so the address given to productinfo_set stays good for the whole
    // test body. The leading "v" is deliberate input too: the feeds mostly write versions without
    // it, and the two forms must compare.
    void SetUp() override
    {
        LoopbackTest::SetUp();
        m_info = k_productinfo;
        m_info.version = qx_STRING_LITERAL("v6.3");
        productinfo_set(&m_info);
    }

    // An updater that offered `items` of the appcast (the check ran to its end).
    void check(qx::Updater& updater, Events& events, const QByteArray& body, const QString& path = "appcast.xml")
    {
        // The feed is stored under this name whatever path says; path only changes the address the
        // updater asks for. That is how the HTTP status case gets a 404 with a good feed in place.
        m_server->put("appcast.xml", appcast(body));
        record(updater, events, m_app);
        updater.setDownloadFolder(m_dir.filePath("updates"));
        updater.start(false, DsaKey::instance().publicPem(), m_server->url(path));
        updater.check();
        // A failed ASSERT leaves this helper only, and the calling test carries on. Callers
        // therefore look at the recorded names themselves.
        ASSERT_TRUE(wait_final(events));
    }
    // Offers a package named `name` with the signature, then downloads it to the end.
    void download(qx::Updater& updater, Events& events, const QString& name, const QString& signature)
    {
        // An empty signature drops the attribute altogether instead of writing an empty one, which
        // is the "did not include a signature" case.
        QByteArray extra = signature.isEmpty() ? QByteArray() : "u:dsaSignature=\"" + signature.toLatin1() + "\"";
        check(updater, events, item("6.4", m_server->url(name).toUtf8(), extra));
        ASSERT_EQ(events.names.last(), "available");
        // Without this the "available" of the check would still be last, and the wait below would
        // return before the download had ended.
        events.names.clear();
        updater.download();
        ASSERT_TRUE(wait_final(events));
    }

    // A changeable copy of k_productinfo, in which only the version differs.
    productinfo_t m_info;
};

TEST_F(UpdaterTest, CheckOffersTheFirstUsableItemWhenNewer)
{
    // Has a version newer than all the others but no url, so it must be passed over and not
    // offered.
    const QByteArray noUrl = "<item><title>Release 9.9</title><enclosure u:version=\"9.9\"/></item>";
    const QByteArray malformed = "<item><title>Release <b>6.4</b></title></item>";
    // In the first row 9.9 is passed over for its missing url and 6.3.5 becomes the item that
    // decides. Against 6.3 its third number does not count, so the result is no update, even
    // though 6.5 follows. The two rows with both version attributes differ only in attribute
    // order: the later one replaces the earlier.
    struct Case {
        const char* name;
        QByteArray items;
        QString path;
        QString skipped;
        QString signal;
        // The exact version for an offer, but only the beginning of the message for an error. The
        // malformed feed's row stops after the colon, so the parser's own wording is not pinned
        // down.
        QString versionOrText;
    } cases[] = {
        {"only the first usable item counts", noUrl + item("6.3.5") + item("6.5"), "appcast.xml", "", "noUpdate", ""},
        {"a third number does not count", item("6.3.2"), "appcast.xml", "", "noUpdate", ""},
        {"a newer minor is offered", item("6.4"), "appcast.xml", "", "available", "6.4"},
        {"version from the title",
         "<item><title>Release 6.4.1</title><enclosure url=\"http://127.0.0.1:1/p\"/></item>", "appcast.xml", "",
         "available", "6.4.1"},
        {"shortVersionString written last wins",
         "<item><enclosure url=\"http://127.0.0.1:1/p\" u:version=\"100\" u:shortVersionString=\"6.4\"/></item>",
         "appcast.xml", "", "available", "6.4"},
        {"version written last wins",
         "<item><enclosure url=\"http://127.0.0.1:1/p\" u:shortVersionString=\"6.4\" u:version=\"100\"/></item>",
         "appcast.xml", "", "noUpdate", ""},
        {"no usable item", noUrl, "appcast.xml", "", "error",
         "Could not read update information: no usable <item> found in appcast"},
        {"a child element inside a title", malformed, "appcast.xml", "", "error", "Could not read update information: "},
        {"HTTP status", item("6.4"), "status/404/appcast.xml", "", "error", "Could not fetch update information: HTTP 404"},
        {"the skipped version", item("6.4"), "appcast.xml", "6.4", "noUpdate", ""},
        {"the skip matches the exact text", item("v6.4"), "appcast.xml", "6.4", "available", "v6.4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new updater for each row keeps the skipped version and the result of one row out of
        // the next.
        qx::Updater updater;
        updater.setSkippedVersion(c.skipped);
        Events events;
        check(updater, events, c.items, c.path);
        // Comparing the whole list also proves that just one final signal came and that nothing
        // preceded "checking".
        EXPECT_EQ(events.names, QStringList({"checking", c.signal}));
        if (c.signal == "available") {
            EXPECT_EQ(events.info.version, c.versionOrText);
        } else if (c.signal == "error") {
            EXPECT_TRUE(events.text.startsWith(c.versionOrText)) << events.text.toStdString();
        }
    }
}

TEST_F(UpdaterTest, NotesOfEveryNewerItemWithHeadings)
{
    // Newest first, then 6.3.9, which is not newer than 6.3, then 6.6 behind it. The expected
    // notes contain 6.5 and 6.4 only, so a newer item placed after an old one adds nothing. Only
    // 6.5 gets a date.
    const QByteArray items =
        item("6.5", "http://127.0.0.1:1/a.bin").replace("</title>", "</title><pubDate>Mon, 02 Mar 2026 10:00:00 +0000</pubDate>") +
        item("6.4", "http://127.0.0.1:1/b.bin") + item("6.3.9") + item("6.6");
    qx::Updater updater;
    Events events;
    // With German as the default locale, a heading that used it would not say "March". The date in
    // the notes must stay English whatever the user's locale.
    QLocale::setDefault(QLocale(QLocale::German));
    check(updater, events, items);
    // Put back before the first ASSERT, which could leave the test early and pass the German
    // default on to later tests.
    QLocale::setDefault(QLocale::c());
    ASSERT_EQ(events.names.last(), "available");
    EXPECT_EQ(events.info.version, "6.5");
    EXPECT_EQ(events.info.url, "http://127.0.0.1:1/a.bin");
    EXPECT_EQ(events.info.length, 10);
    // The heading has a date only where the item had a pubDate, and the rule stands between two
    // versions, not after the last one.
    EXPECT_EQ(events.info.releaseNotes,
              "<h3>v6.5 &mdash; 2 March 2026</h3><p>notes 6.5</p><hr><h3>v6.4</h3><p>notes 6.4</p>");
}

// The updater is neither started nor given a feed. Both refusals come as error signals during the
// call itself, since no event loop runs before they are examined.
TEST_F(UpdaterTest, SlotsRefuseWithoutAnOffer)
{
    qx::Updater updater;
    Events events;
    record(updater, events, m_app);
    updater.download();
    EXPECT_EQ(events.text, "No update is currently selected for download.");
    updater.installAndQuit();
    EXPECT_EQ(events.names, QStringList({"error", "error"}));
    EXPECT_EQ(events.text, "No installer has been downloaded.");
    // A refused install must not leave anything behind for the exit path to launch.
    EXPECT_FALSE(installer_pending());
}

// The name is taken after percent-decoding: "..%2F..%2Fetc%2Fpasswd" becomes "../../etc/passwd",
// and only "passwd" is left, so an address cannot lead out of the folder. "%2E%2E" decodes to ".."
// and falls back to "update.bin". The query is cut off first, so the slash in "token=a/b" does not
// matter. Spaces, "+" and brackets are dropped, while accented letters stay.
TEST_F(UpdaterTest, FileNameRule)
{
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://h/dl/App%20Setup%206.4.exe", "AppSetup6.4.exe"},
        {"http://h/dl/", "update.bin"},
        {"http://h", "update.bin"},
        {"http://h/dl/pkg.deb?token=a/b&x=1", "pkg.deb"},
        {"http://h/dl/%2E%2E", "update.bin"},
        {"http://h/dl/..%2F..%2Fetc%2Fpasswd", "passwd"},
        {"http://h/dl/%C3%A9t%C3%A9+(1).deb", "été1.deb"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qx::Updater::updateFileName(c.url).toStdString(), c.name) << c.url;
}

TEST_F(UpdaterTest, DownloadVerifiesTheSignatureAndKeepsOnlyGoodPackages)
{
    // 10 + 200000 = 200010 bytes, the number expected from the progress signal below.
    const QByteArray package = QByteArray("installer ") + QByteArray(200000, 'p');
    QByteArray changed = package;
    // Same length, one different byte: only the signature can tell this package from the good one.
    changed[5000] = 'q';
    m_server->put("good.deb", package);
    m_server->put("changed.deb", changed);
    const QString signature = DsaKey::instance().sign(package);
    // An empty signature would make download() leave the attribute out and quietly turn the signed
    // rows into the unsigned case.
    ASSERT_FALSE(signature.isEmpty());
    // Unlike the check, the download is not expected to report the HTTP status. The body of the
    // 404 page is received like a package and then fails the signature.
    struct Case {
        const char* name;
        QString file;
        QString signature;
        QString error;
    } cases[] = {
        {"signed", "good.deb", signature, ""},
        {"one changed byte", "changed.deb", signature, "Update signature could not be verified: DSA signature mismatch"},
        {"no signature", "good.deb", "", "Update signature could not be verified: appcast did not include a signature"},
        {"an error page", "status/404/good.deb", signature, "Update signature could not be verified: DSA signature mismatch"},
        {"not base64", "good.deb", "!!!!", "Update signature could not be verified: signature is not valid base64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::Updater updater;
        Events events;
        download(updater, events, c.file, c.signature);
        // Only the last part of the address names the file, so "status/404/good.deb" also ends up
        // as updates/good.deb.
        const QString path = m_dir.filePath("updates/") + QFileInfo(c.file).fileName();
        if (c.error.isEmpty()) {
            EXPECT_EQ(events.names.last(), "complete");
            EXPECT_EQ(events.text, path);
            EXPECT_EQ(updater.installerPath(), path);
            // These are the values of the last progress report, which must have reached the full
            // size by the time of completion.
            EXPECT_EQ(events.received, package.size());
            EXPECT_EQ(events.total, package.size());
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), package);
            struct stat st;
            ASSERT_EQ(stat(QFile::encodeName(m_dir.filePath("updates")).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << "the download folder is private";
            // Later rows use the same file name and expect no file there, so the good package must
            // not stay behind.
            QFile::remove(path);
        } else {
            EXPECT_EQ(events.text, c.error);
            EXPECT_FALSE(QFileInfo::exists(path)) << "a rejected package is removed";
            EXPECT_TRUE(updater.installerPath().isEmpty());
        }
    }
}

TEST_F(UpdaterTest, PlantedLinksAreNeverWrittenThrough)
{
    const QByteArray package = "the real package";
    m_server->put("pkg.deb", package);
    const QString signature = DsaKey::instance().sign(package);
    const QString victim = m_dir.filePath("victim");
    const QString elsewhere = m_dir.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QString updates = m_dir.filePath("updates");
    {
        // The inner scope closes the file, so "keep" is on disk before any download starts.
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }

    // A symlink where the package goes: replaced by a fresh file, the target untouched.
    ASSERT_TRUE(QDir().mkpath(updates));
    // Opened up on purpose: a folder that was 0700 already would not show that the updater
    // tightens it. chmod sets the mode regardless of the umask.
    ASSERT_EQ(chmod(QFile::encodeName(updates).constData(), 0755), 0);
    // The link is created at the second path and points to the first, so writing to
    // updates/pkg.deb without care would overwrite the victim.
    ASSERT_TRUE(QFile::link(victim, updates + "/pkg.deb"));
    {
        qx::Updater updater;
        Events events;
        download(updater, events, "pkg.deb", signature);
        EXPECT_EQ(events.names.last(), "complete") << events.text.toStdString();
        EXPECT_FALSE(QFileInfo(updates + "/pkg.deb").isSymLink());
        struct stat st;
        ASSERT_EQ(stat(QFile::encodeName(updates).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "an existing folder is made private";
    }

    // The download folder itself a symlink: refused, nothing written anywhere.
    ASSERT_TRUE(QDir(updates).removeRecursively());
    // The package and its signature are the ones that were just accepted, so the refusal can only
    // come from the folder being a link.
    ASSERT_TRUE(QFile::link(elsewhere, updates));
    {
        qx::Updater updater;
        Events events;
        download(updater, events, "pkg.deb", signature);
        EXPECT_TRUE(events.text.startsWith("Could not download update: download folder is not a private folder"))
            << events.text.toStdString();
        EXPECT_TRUE(QDir(elsewhere).isEmpty());
    }
    // Read after both attempts, so it covers the replaced link as well as the refused folder.
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "keep");
}

TEST_F(UpdaterTest, CancelAndStallEndTheDownloadAndTheNextCheckRuns)
{
    struct Case {
        const char* name;
        bool cancel;
        QString error;
    } cases[] = {
        {"cancel", true, "Could not download update: Cancelled."},
        {"stalled server", false, "Could not download update: Timeout was reached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::Updater updater;
        // One second keeps the stalled row short; wait_final would allow a minute.
        updater.setStallSeconds(1);
        Events events;
        // Lets the handler start one more check only. Otherwise an error in that second check
        // would start a third, and so on.
        bool checkedAgain = false;
        // Calling check() from the error handler puts "checking" behind "error", so the record is
        // no longer finished and wait_final goes on to the "available" of the second check.
        // Cancelling waits for received bytes, so it hits a transfer that is under way.
        events.onEvent = [&](const QString& name) {
            if (name == "progress" && c.cancel && events.received > 0)
                updater.cancel();
            // Straight from the final signal: the busy flag is clear by then.
            if (name == "error" && !checkedAgain) {
                checkedAgain = true;
                updater.check();
            }
        };
        // The check started from the error handler is not refused as busy: it runs to its end.
        download(updater, events, "stall/pkg.deb", "c2ln");
        EXPECT_EQ(events.names, QStringList({"error", "checking", "available"}));
        // Still the message of the ended download, because "available" does not write text.
        EXPECT_EQ(events.text, c.error);
        // The part that had arrived must be gone as well, not just the offer.
        EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("updates/pkg.deb")));
    }
}

class UpdaterInstallTest : public qxtest::GuiTest {};

TEST_F(UpdaterInstallTest, InstallAndQuitHandsThePackageToTheOpenerAtExit)
{
    // The package is stored under its plain name and offered under the escaped one; on disk it
    // becomes AppSetup.deb, without the space.
    LoopbackServer server;
    const QByteArray package = "package bytes";
    server.put("App Setup.deb", package);
    server.put("appcast.xml", appcast(item("9.1", server.url("App%20Setup.deb").toUtf8(),
                                            "u:dsaSignature=\"" + DsaKey::instance().sign(package).toLatin1() + "\"")));
    // The application's own updater, since installAndQuit has to end this application. No download
    // folder is set here, so the path below also shows the default one.
    qx::Updater& updater = *m_app->updater();
    Events events;
    record(updater, events, m_app);
    updater.start(false, DsaKey::instance().publicPem(), server.url("appcast.xml"));
    updater.check();
    ASSERT_TRUE(wait_final(events));
    ASSERT_EQ(events.names.last(), "available");
    events.names.clear();
    updater.download();
    ASSERT_TRUE(wait_final(events));
    ASSERT_EQ(events.names.last(), "complete") << events.text.toStdString();
    const QString path = events.text;
    EXPECT_TRUE(path.startsWith(m_dir.path()) && path.endsWith("/updates/AppSetup.deb")) << path.toStdString();

    updater.installAndQuit();
    EXPECT_TRUE(m_app->isRunning()) << "the quit is queued behind the current handler";
    // One pass delivers the queued quit.
    QCoreApplication::processEvents();
    EXPECT_FALSE(m_app->isRunning());
    EXPECT_TRUE(logged("updater: scheduling installer at exit: " + path.toStdString()));
    ASSERT_TRUE(installer_pending());

    // What main does once the core is down, with a recording opener first on the search path.
    QTemporaryDir bin;
    const QString recorded = bin.filePath("opened");
    {
        QFile opener(bin.filePath("xdg-open"));
        ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
        // The text goes to a temporary name and is then renamed, so the wait below, which tests
        // only for existence, cannot read a half-written file. "$*" joins all arguments, so an
        // extra one would show in the comparison.
        opener.write("#!/bin/sh\nprintf '%s' \"$*\" > \"" + recorded.toUtf8() + ".tmp\" && mv \"" + recorded.toUtf8() +
                     ".tmp\" \"" + recorded.toUtf8() + "\"\n");
        // The script must be executable, and it must be closed, as it is at the end of this scope,
        // before it is run: Linux refuses to execute a file that is open for writing.
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.path().toStdString() + ":" + oldPath).c_str(), 1);
    launch_installer();
    setenv("PATH", oldPath.c_str(), 1);
    // The pending path outlives this test's objects, so it is replaced here to keep it from later
    // tests in the same process.
    string_t none = string_make("");
    installer_set_path(&none);
    string_free(&none);
    for (int i = 0; i < 6000 && !QFileInfo::exists(recorded); i++)  // a minute or more, against a hang
        usleep(10000);
    QFile f(recorded);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), path);
}

}  // namespace
