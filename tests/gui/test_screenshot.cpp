// The screenshot run: the picture frame every capture gets, the live-view sample crop, the step table,
// and the whole program driven with "-s" in a scratch folder on the display.
#include "support/guitest.h"

#include "app/screenshot/screenshot_generator.h"

#include "app/gui/gui_mainwindow.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <set>

namespace {

using qx::ScreenshotGenerator;

int alpha(const QImage& image, int x, int y)
{
    return qAlpha(image.pixel(x, y));
}

// The capture sits exactly in the middle, opaque, with a see-through margin of 56 pixels around it
// that only the shadow marks: returns an empty text when it does, else what is wrong.
std::string framingFault(const QImage& image, QSize capture)
{
    const int m = ScreenshotGenerator::k_margin;
    if (image.size() != capture + QSize(2 * m, 2 * m))
        return "size";
    const int right = m + capture.width() - 1;
    const int bottom = m + capture.height() - 1;
    for (QPoint corner : {QPoint(m, m), QPoint(right, m), QPoint(m, bottom), QPoint(right, bottom)})
        if (alpha(image, corner.x(), corner.y()) != 255)
            return "capture corner not opaque";
    for (QPoint outside : {QPoint(m - 1, m + 20), QPoint(right + 1, m + 20), QPoint(m + 20, m - 1)})
        if (alpha(image, outside.x(), outside.y()) == 255)
            return "margin not see-through";
    for (QPoint edge : {QPoint(0, 0), QPoint(image.width() - 1, 0), QPoint(image.width() / 2, 0)})
        if (alpha(image, edge.x(), edge.y()) != 0)
            return "outer edge not transparent";
    // The shadow falls downwards: more of it below the capture than above.
    if (alpha(image, image.width() / 2, bottom + 20) <= alpha(image, image.width() / 2, m - 20))
        return "shadow not below";
    return "";
}

// What a failed run printed: a sanitizer's report from its first line (the tail alone cuts off its
// kind and the first stack), then the end of the log.
std::string runFailure(const QString& log)
{
    const qsizetype report = log.indexOf(QRegularExpression(QStringLiteral("(WARNING|ERROR): \\w+Sanitizer")));
    QString text = report < 0 ? QString() : log.mid(report, 6000) + QStringLiteral("\n[…]\n");
    return (text + log.right(2000)).toStdString();
}

class ScreenshotTest : public qxtest::GuiTest {
protected:
    void SetUp() override
    {
        if (getenv("DISPLAY"))
            m_platform = "xcb";
        // No window draws with GL yet: without the GL integration no driver is loaded (and none leaks).
        setenv("QT_XCB_GL_INTEGRATION", "none", 1);
        GuiTest::SetUp();
    }
};

TEST_F(ScreenshotTest, CaptureGetsATransparentMarginAndADownwardShadow)
{
    for (QSize size : {QSize(300, 200), QSize(1, 1)}) {
        SCOPED_TRACE(size.width());
        QPixmap capture(size);
        capture.fill(QColor(200, 40, 40));
        const QImage framed = ScreenshotGenerator::addDropShadow(capture);
        EXPECT_EQ(framed.size(), size + QSize(112, 112));
        EXPECT_EQ(alpha(framed, 0, 0), 0);
        EXPECT_EQ(framed.pixel(56, 56), capture.toImage().pixel(0, 0));
        if (size.width() > 1)
            EXPECT_EQ(framingFault(framed, size), "");
    }
}

TEST_F(ScreenshotTest, LiveViewSampleFrameIsTheAfAreaScaledToTheImage)
{
    // A frame of 826 x 551 pixels: the zoomed sample's AF area maps to 333..540 x 198..336 of it.
    QImage source(826, 551, QImage::Format_RGB32);
    source.fill(Qt::darkGray);
    {
        QPainter painter(&source);
        painter.fillRect(QRect(QPoint(333, 198), QPoint(539, 335)), Qt::yellow);
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
    ASSERT_TRUE(source.save(&buffer, "JPEG", 95));

    QByteArray frame;
    ASSERT_TRUE(ScreenshotGenerator::sampleFrame(ScreenshotGenerator::k_zoomed, jpeg, frame));
    const QImage cropped = QImage::fromData(frame, "JPEG");
    ASSERT_FALSE(cropped.isNull());
    EXPECT_EQ(cropped.size(), QSize(540 - 333, 336 - 198));
    const QColor centre = cropped.pixelColor(cropped.width() / 2, cropped.height() / 2);
    EXPECT_GT(centre.red(), 200);
    EXPECT_LT(centre.blue(), 80) << "the AF area, not the grey around it";

    // The wide sample passes the file on whole; what cannot be cropped gives no frame.
    ASSERT_TRUE(ScreenshotGenerator::sampleFrame(ScreenshotGenerator::k_wide, jpeg, frame));
    EXPECT_EQ(frame, jpeg);
    ScreenshotGenerator::LiveviewSample outside = ScreenshotGenerator::k_zoomed;
    outside.afRight = outside.sensorWidth * 2;
    EXPECT_FALSE(ScreenshotGenerator::sampleFrame(outside, jpeg, frame));
    EXPECT_FALSE(ScreenshotGenerator::sampleFrame(ScreenshotGenerator::k_zoomed, jpeg.left(200), frame));
    EXPECT_FALSE(ScreenshotGenerator::sampleFrame(ScreenshotGenerator::k_zoomed, QByteArray("not a picture"), frame));
}

TEST_F(ScreenshotTest, StepTableHasThirtyTwoStepsOfWhichThirtyOneSave)
{
    ASSERT_TRUE(m_app->createModels());
    ASSERT_TRUE(m_app->createWindow());
    ScreenshotGenerator generator(m_app->window(), "/nonexistent");
    const auto& steps = generator.steps();
    ASSERT_EQ(steps.size(), 32u);
    EXPECT_EQ(generator.savedStepCount(), 31u);
    EXPECT_STREQ(steps[0].name, "_reset");
    std::set<std::string> names;
    for (const auto& step : steps) {
        EXPECT_TRUE(names.insert(step.name).second) << step.name;
        if (step.target == ScreenshotGenerator::Target::Dock)
            EXPECT_NE(m_app->window()->dockManager()->findDockWidget(step.dockTitle), nullptr) << step.name;
    }
}

TEST_F(ScreenshotTest, ProgramRunWritesThirtyOneFramedPictures)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "the screenshot run needs a display";
    const QString scratch = m_dir.filePath("run");
    // The output folder does not exist yet: the run makes it.
    const QString out = m_dir.filePath("run/pictures/new");
    ASSERT_TRUE(QDir().mkpath(scratch));
    QProcess program;
    program.setWorkingDirectory(scratch);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", scratch);
    env.insert("XDG_DATA_HOME", scratch);
    env.insert("XDG_CONFIG_HOME", scratch);
    env.insert("QT_QPA_PLATFORM", "xcb");
    // The Preview, Filmstrip and other drawing windows show their photos with GL.
    env.remove("QT_XCB_GL_INTEGRATION");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qx-test-bus");
    // Mesa's driver keeps a few blocks for the process and is unloaded at exit, so the leak checker
    // can name no frame of them and no suppression can match: the program run is not leak-checked
    // (the in-process tests of the same windows are).
    const QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", asan.isEmpty() ? QStringLiteral("detect_leaks=0") : asan + QStringLiteral(":detect_leaks=0"));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    // The photo wait is at most 60 s; the steps take a few seconds more. Starting and running share one
    // bound of 4 minutes, which only guards against a hang and stays inside the test's own time-out.
    QElapsedTimer run;
    run.start();
    program.start(QStringLiteral(QX_TEST_BINARY_DIR "/app/Quillary6"), {"-s", out});
    ASSERT_TRUE(program.waitForStarted(60000));
    const bool finished = program.waitForFinished(int(std::max<qint64>(240000 - run.elapsed(), 1)));
    if (!finished)
        program.kill();
    const QString log = QString::fromUtf8(program.readAll());
    ASSERT_TRUE(finished) << runFailure(log);
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << runFailure(log);
    EXPECT_TRUE(log.contains("screenshot generator: populated test data"));
    EXPECT_TRUE(log.contains("screenshot generator: done, 31 screenshots saved"));
    // The sample data, the steps' own updates and the pictures went through without a failure.
    const QRegularExpression errorLine(QStringLiteral("^\\[[^\\]]*\\bError:.*$"), QRegularExpression::MultilineOption);
    EXPECT_FALSE(errorLine.match(log).hasMatch()) << errorLine.match(log).captured().toStdString();

    const QStringList files = QDir(out).entryList({"*.png"}, QDir::Files);
    EXPECT_EQ(files.size(), 31);
    EXPECT_TRUE(files.contains("linux_qy6_defaultlayout.png"));
    EXPECT_FALSE(files.contains("linux_qy6__reset.png"));
    for (const QString& name : files) {
        SCOPED_TRACE(name.toStdString());
        const QImage image(QDir(out).filePath(name));
        ASSERT_FALSE(image.isNull());
        ASSERT_TRUE(image.hasAlphaChannel());
        EXPECT_EQ(framingFault(image, image.size() - QSize(112, 112)), "");
    }
    // The Script Controls show the shipped sample script with its parameters.
    EXPECT_TRUE(log.contains(QRegularExpression("parsing script: \\S*/scripts/Timelapse\\.py")));
    EXPECT_FALSE(log.contains("unable to read the script description"));
    // The Options dialog is captured on its own, not the main window behind it.
    const QImage dialog(QDir(out).filePath("linux_qy6_namepolicy.png"));
    const QImage main(QDir(out).filePath("linux_qy6_defaultlayout.png"));
    EXPECT_NE(dialog.size(), main.size());
}

}  // namespace
