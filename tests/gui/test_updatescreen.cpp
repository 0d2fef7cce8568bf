// Under a real X server: the "Update Available" page with the notes of two newer versions, as the
// updater assembles them from a loopback appcast, grabbed to screens/update_available.png for a
// person to look at.
#include "app/gui/dialog/dialog_update.h"
#include "app/productinfo.h"
#include "app/updater.h"

#include "support/loopback.h"

#include "qx/core/context.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QStackedWidget>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Uses no fixture: it sets up the environment, the product record and the context itself, in that
// order, and only then creates the application.
TEST(UpdateScreen, UpdateAvailableWithTwoVersionsOfNotes)
{
    QTemporaryDir data;
    // Set before the context is acquired, so data looked up through this variable lands in the
    // temporary folder and not in the user's own.
    setenv("XDG_DATA_HOME", data.path().toUtf8().constData(), 1);
    qxtest::route_transfers_to_loopback();
    // No desktop services from a test, and no bus started for one (under X libdbus would launch one).
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    productinfo_set(&k_productinfo);
    context_acquire();
    context_set_app("Quillary 6", "v6.8", 0);
    // QApplication keeps references to argc and argv, so they are declared outside the block and
    // outlive it.
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    {
        QApplication app(argc, argv);
        qxtest::LoopbackServer server;
        // Neither item has a version attribute, so 7.0 and 6.9 must come from the titles. One
        // description is CDATA and the other escaped markup, so the page shows both forms.
        server.put("appcast.xml",
                   "<rss><channel>"
                   "<item><title>Release 7.0</title><pubDate>Tue, 10 Nov 2026 09:00:00 +0000</pubDate>"
                   "<description><![CDATA[<p>Highlights of this release:</p><ul><li>Faster transfers from every "
                   "camera</li><li>Barcodes read from tilted labels</li></ul><p>See <a "
                   "href=\"https://quillary.brennolt.net/notes\">the full notes</a>.</p>]]></description>"
                   "<enclosure url=\"" + server.url("pkg.deb").toUtf8() + "\" length=\"52428800\"/></item>"
                   "<item><title>Release 6.9</title><pubDate>Mon, 14 Sep 2026 09:00:00 +0000</pubDate>"
                   "<description>&lt;p&gt;Live view overlays keep their settings per camera.&lt;/p&gt;</description>"
                   "<enclosure url=\"" + server.url("old.deb").toUtf8() + "\"/></item>"
                   "</channel></rss>");
        qx::Updater updater;
        qx::UpdateInfo offered;
        // An error ends the wait too, but leaves offered empty, so the version ASSERT below fails
        // at once instead of after a minute.
        bool done = false;
        QObject::connect(&updater, &qx::Updater::updateAvailable, &app, [&](qx::UpdateInfo info) {
            offered = info;
            done = true;
        });
        QObject::connect(&updater, &qx::Updater::error, &app, [&](QString) { done = true; });
        // No check() follows: with true as the first argument, start() has to begin the check by
        // itself.
        updater.start(true, QString(), server.url("appcast.xml"));
        QElapsedTimer timer;
        timer.start();
        while (!done && timer.elapsed() < 60000)  // the bound only guards against a hang
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_EQ(offered.version, "7.0");

        qx::UpdateDialog dialog(nullptr);
        dialog.show();
        // The slot is called by name with the offer collected above, so the page does not depend
        // on a check made by the dialog.
        QMetaObject::invokeMethod(&dialog, "onUpdateAvailable", Q_ARG(qx::UpdateInfo, offered));
        // Gives layout and painting several passes to settle before the picture is taken.
        for (int i = 0; i < 20; i++)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_EQ(dialog.findChild<QStackedWidget*>("stack")->currentIndex(), 2);
        const QPixmap shot = dialog.grab();
        ASSERT_FALSE(shot.isNull());
        EXPECT_GE(shot.width(), 520);
        // QPixmap::save does not create missing folders.
        QDir().mkpath(QX_TEST_BINARY_DIR "/screens");
        EXPECT_TRUE(shot.save(QX_TEST_BINARY_DIR "/screens/update_available.png"));
    }
    // Comes after the block, so the dialog, updater, server and application are gone before the
    // context is released.
    context_release();
}

}  // namespace
