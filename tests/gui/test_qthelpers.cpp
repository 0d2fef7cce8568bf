// Crossing between core and Qt types, handing files and programs to the desktop, and the icon set.
#include "app/gui/qthelpers.h"
#include "app/gui/resources.h"

#include "app/productinfo.h"
#include "image/image.h"
#include "qx/core/context.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace {

// Gives each test a fresh core context and a QGuiApplication on the offscreen platform, so pixmaps
// and icons work with no display. The context is acquired before the application is made and
// released after it is deleted, and that nesting must be kept. Text, path, colour and address
// tests compare conversion results directly, while the program test watches the file system. The
// icon tests read pictures compiled into the binary through ":/" paths, so they depend on the
// registration done in SetUp.
class QtHelpers : public testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the application is constructed, because Qt picks its platform plugin
        // there; the 1 overwrites a value already in the environment.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        context_acquire();
        m_app = new QGuiApplication(m_argc, m_argv);
        // Registers the compiled-in pictures explicitly, since a linker may drop the automatic
        // registration of resources held in a static library.
        qInitResources_icons();
    }
    void TearDown() override
    {
        delete m_app;
        context_release();
    }
    // QGuiApplication takes argc by reference and needs argc and argv for its whole life, so they
    // are writable members that outlive m_app, not locals of SetUp.
    int m_argc = 1;
    char m_name[8] = "test";
    char* m_argv[2] = {m_name, nullptr};
    QGuiApplication* m_app = nullptr;
};

TEST_F(QtHelpers, TextsAndPathsRoundTripAsUtf8)
{
    // The emoji takes four bytes in UTF-8 and a surrogate pair in QString, so it catches
    // conversions that handle only the basic plane.
    for (const char* text : {"", "plain", "Čeština 日本語 😀", "with space/and\\backslash"}) {
        qx::String core(text);
        const QString q = qstring_from_string(core);
        EXPECT_EQ(q, QString::fromUtf8(text));
        // Starts non-empty so the "" case proves that the old text is replaced, not kept or
        // appended to.
        qx::String back("something");
        string_from_qstring(back, q);
        EXPECT_STREQ(back.c_str(), text);
    }
    path_t file;
    path_init(file);
    filepath_from_qstring(file, QString::fromUtf8("/tmp/fötö dir/IMG 1.jpg"));
    EXPECT_EQ(qstring_from_filepath(file), QString::fromUtf8("/tmp/fötö dir/IMG 1.jpg"));
    EXPECT_STREQ(string_cstr(&path_extension(file)), ".jpg");
    // A null QString must clear the path set above.
    filepath_from_qstring(file, QString());
    EXPECT_FALSE(path_not_empty(file));
    path_free(file);

    colour_t c{0.25f, 0.5f, 1.0f, 0.75f};
    colour_t back{};
    colour_from_qcolor(back, qcolor_from_colour(c));
    // The tolerance fits 16-bit channels: 0.25 is stored as 16384/65535, about 0.250004. Rounding
    // to 8 bits would give 64/255, about 0.25098, and fail.
    EXPECT_NEAR(back.red, 0.25f, 1e-4);
    EXPECT_NEAR(back.green, 0.5f, 1e-4);
    EXPECT_NEAR(back.blue, 1.0f, 1e-4);
    EXPECT_NEAR(back.alpha, 0.75f, 1e-4);
}

TEST_F(QtHelpers, IconPathLooksResourcesUpThroughTheIconsSearchPath)
{
    // A leading colon becomes the search-path prefix "icons:" and the rest is kept; names without
    // a colon pass through unchanged.
    EXPECT_EQ(icon_path(":"), "icons:");
    EXPECT_EQ(icon_path(":/icons/v4/camera.svg"), "icons:/icons/v4/camera.svg");
    EXPECT_EQ(icon_path("Default"), "Default");
    EXPECT_EQ(icon_path(nullptr), QString());
}

TEST_F(QtHelpers, ProgramGetsAPathWithSpacesAsOneArgument)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.path() + "/a file with spaces.txt";
    qx::String file(target.toUtf8().constData());
    qx::String program("touch");
    ASSERT_TRUE(shell_open_with(file, program));
    QElapsedTimer wait;
    wait.start();
    // The launch can return before touch has made the file, so the test polls for it.
    while (!QFile::exists(target) && wait.elapsed() < 60000)  // the bound only guards against a hang
        QThread::msleep(10);
    EXPECT_TRUE(QFile::exists(target));
    // Had the path been split at its spaces, touch would have created "a" in the same folder.
    EXPECT_FALSE(QFile::exists(dir.path() + "/a"));
    EXPECT_FALSE(shell_execute(qx::String("/nonexistent/program")));
}

TEST_F(QtHelpers, OnlyWebAddressesWithAHostCount)
{
    struct Case {
        const char* address;
        bool web;
    } const cases[] = {
        {"https://example.com/a?b=c", true}, {"http://127.0.0.1:8080/", true}, {"HTTPS://Example.com", true},
        {"ftp://example.com/", false},       {"file:///etc/passwd", false},    {"/etc/passwd", false},
        {"mailto:a@example.com", false},     {"http:///path", false},          {"", false},
        {"javascript:alert(1)", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(url_is_web(QString::fromUtf8(c.address)), c.web) << c.address;
}

TEST_F(QtHelpers, IconSetMakesDistinctObjectsAndReleasesSafely)
{
    qx::Resources set;
    set.release();  // an empty set
    set.load();
    std::set<const void*> objects;
    int null_pixmaps = 0;
// Pointers go into a set, so an object shared by two entries would lower the count; 96 means 48
// entries with one pixmap and one icon each.
#define QX_COLLECT(name, file)                          \
    objects.insert(set.m_##name##Pixmap);               \
    objects.insert(set.m_##name##Icon);                 \
    null_pixmaps += set.m_##name##Pixmap->isNull() ? 1 : 0;
    QX_RESOURCE_ENTRIES(QX_COLLECT)
#undef QX_COLLECT
    EXPECT_EQ(objects.size(), 96u);
    EXPECT_EQ(objects.count(nullptr), 0u);
    EXPECT_EQ(null_pixmaps, 0) << "every picture is built in and decodes";
    EXPECT_NE(set.m_nodeReadyIcon, set.m_cameraReadyIcon) << "same file, separate objects";
    EXPECT_EQ(set.m_nodeReadyPixmap->toImage(), set.m_cameraReadyPixmap->toImage());
    set.release();
    EXPECT_EQ(set.m_cameraLensPixmap, nullptr);
    EXPECT_EQ(set.m_imageArrowIcon, nullptr);
    // The first release nulled the pointers, so repeating it must not delete anything twice.
    set.release();
}

TEST_F(QtHelpers, BuiltInPicturesAreAllThere)
{
    int count = 0;
    for (const char* root : {":/icons/v4", ":/icons/v5", ":/logo"})
        count += QDir(root).entryList(QDir::Files).size();
    // entryList does not descend into subfolders. The decoding test expects this same total, so
    // adding or removing a picture changes both.
    EXPECT_EQ(count, 77);
    EXPECT_FALSE(QIcon(":/logo/quillary6_icon.svg").isNull());
}

// Each picture decodes at the size its users lay out for (menus and tables 16, tool buttons 24, the
// program icon 64, the wordmark 384 x 128) and draws something.
TEST_F(QtHelpers, BuiltInPicturesDecodeAtTheirDrawnSize)
{
    const struct {
        const char* root;
        const char* suffix;
        QSize size;
    } groups[] = {
        {":/icons/v4", ".svg", QSize(16, 16)},
        {":/icons/v5", ".svg", QSize(24, 24)},
        {":/logo", "_icon.svg", QSize(64, 64)},
        {":/logo", "_logo.svg", QSize(384, 128)},
    };
    int checked = 0;
    for (const auto& group : groups) {
        for (const QString& name : QDir(group.root).entryList(QDir::Files)) {
            if (!name.endsWith(QLatin1String(group.suffix)))
                continue;
            const QString path = QStringLiteral("%1/%2").arg(QLatin1String(group.root), name);
            SCOPED_TRACE(path.toStdString());
            QImageReader reader(path);
            const QImage image = reader.read();
            ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
            EXPECT_EQ(image.size(), group.size);
            bool painted = false;
            // Both loops stop at the first pixel that is not fully transparent.
            for (int y = 0; y < image.height() && !painted; ++y)
                for (int x = 0; x < image.width() && !painted; ++x)
                    painted = qAlpha(image.pixel(x, y)) != 0;
            EXPECT_TRUE(painted);
            ++checked;
        }
    }
    // A picture whose name fits no suffix of its folder is skipped above, and shows up here as a
    // total below 77.
    EXPECT_EQ(checked, 77);
}

TEST_F(QtHelpers, BuiltInStyleSheetNamesOnlyBuiltInPictures)
{
    productinfo_set(&k_productinfo);
    const QString sheet = QString::fromUtf8(string_cstr(&productinfo_get()->style_sheet));
    // Captures everything between the parentheses, so url(:/a.svg) yields ":/a.svg"; quotes would
    // become part of the path and fail the existence check.
    QRegularExpressionMatchIterator urls = QRegularExpression("url\\(([^)]*)\\)").globalMatch(sheet);
    int count = 0;
    while (urls.hasNext()) {
        const QString path = urls.next().captured(1);
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
        ++count;
    }
    // Without a minimum, a sheet with no matches would pass the loop without checking anything.
    EXPECT_GT(count, 20);
    // The windows name these buttons and set no picture of their own.
    for (const char* name : {"buttonLiveview", "buttonOptions", "buttonRefresh", "buttonFilters",
                             "buttonLiveviewFocusFar3", "buttonLiveviewFocusNear3", "buttonDecrZoom", "buttonIncrZoom"})
        EXPECT_TRUE(sheet.contains(QStringLiteral("QToolButton#%1 { image: url(").arg(QLatin1String(name)))) << name;
}

}  // namespace
