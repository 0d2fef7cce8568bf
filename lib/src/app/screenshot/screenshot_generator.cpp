/*
 * Fills the program with sample data, puts the main window through a table of steps and saves a
 * framed PNG of each step whose name does not begin with an underscore. start() loads the data and
 * polls until the photos are settled or the wait runs out; then executeNext and captureStep hand
 * over to each other through single-shot timers until the table is used up and the application is
 * asked to quit. A step's setup leaves its pop-up, pressed button or dialog in m_popup,
 * m_pressedButton and m_dialog, which the capture reads and clears, and m_origin ties the pop-up's
 * place to the window grabbed last. The order of the table matters, since a step starts from the
 * docks, selection and options that earlier ones left.
 */
#include "app/screenshot/screenshot_generator.h"

#include "app/appcontext.h"
#include "app/gui/gpu/gpu_gpu.h"
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/dialog/dialog_options.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_loupe.h"
#include "app/gui/widget/widget_script.h"
#include "app/gui/widget/widget_panel.h"
#include "app/options.h"
#include "grid/gridliveview.h"
#include "grid/gridmsg.h"
#include "image/image.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/db/schemacontext.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <sqlite3.h>

#include <cmath>
#include <limits>

namespace qx {

namespace {

// The sample data's fixed keys.
const char k_cam005[] = "screenshot-cam-005";
const char k_cam007[] = "screenshot-cam-007";
const char k_cam008[] = "screenshot-cam-008";
// The photo that executeNext selects again before each step; a step that needs another one selects
// it in its own setup, which runs after that.
const char k_photo000[] = "screenshot-photo-000";
const char k_photo004[] = "screenshot-photo-004";
const char k_photo025[] = "screenshot-photo-025";
// The session's barcode in the barcode-scanning picture.
const char k_sampleBarcode[] = "Maren Lindqvist";
// This computer's address in the network picture, beside the sample nodes 127.0.10.21 to .23.
const char k_sampleLocalAddress[] = "127.0.10.20";

// Handles what is already queued, so that layout changes, selections and newly shown windows have
// taken effect before the next statement measures or grabs them.
void process_events()
{
    QCoreApplication::processEvents();
}

// Rounds halves away from zero and clamps to the range of int, because converting a double outside
// that range is undefined: 12.5 gives 13, and 3e9 gives 2147483647.
int round_offset(double value)
{
    const double rounded = std::round(value);
    if (rounded <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (rounded >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return int(rounded);
}

// Follows a change to the option fields, which are plain members here; without options it does
// nothing, so callers need no check of their own.
void apply_options()
{
    if (Options* options = panel_options())
        options->apply();
}

}  // namespace

// The path is fixed when the program is built. The sample SQL and the live-view photo are read
// below it at run time, so the generator needs that source tree to be in place still.
QString screenshot_build_root()
{
    return QStringLiteral(QX_BUILD_ROOT);
}

// The id has to be the row of the camera that the step selects by key (106 goes with k_cam007, 104
// with k_cam005), because the row is updated by id while the frame goes to the selected camera.
// The AF area is in sensor pixels and covers a quarter of each side: 3924 - 2424 = 1500 of 6000,
// and 2440 - 1440 = 1000 of 4000.
const ScreenshotGenerator::LiveviewSample ScreenshotGenerator::k_wide = {106, 6000, 4000, false, 2424, 1440, 3924, 2440};
const ScreenshotGenerator::LiveviewSample ScreenshotGenerator::k_zoomed = {104, 8256, 5504, true, 3335, 1981, 5399, 3357};

// The main window owns the generator as its Qt parent. A null output folder becomes an empty
// string, and the prefix comes out as "linux_qy6_". The steps are only stored here; none of their
// code touches a dock before start() has led to executeNext.
ScreenshotGenerator::ScreenshotGenerator(MainWindow* mainWindow, const char* outputDir)
    : QObject(mainWindow),
      m_mainWindow(mainWindow),
      m_outputDir(QString::fromUtf8(outputDir ? outputDir : "")),
      m_prefix(QStringLiteral("%1_%2_").arg("linux", "qy6"))
{
    buildSteps();
}

// Counts the pictures a complete run would write: a step such as "_reset" runs its setup and
// cleanup but is not saved, and captureStep applies the same underscore test.
size_t ScreenshotGenerator::savedStepCount() const
{
    size_t count = 0;
    for (const Step& step : m_steps)
        count += step.name[0] != '_';
    return count;
}

// The data has to be in the database before prefetchPhotos reads the photo ids from it. The method
// returns while the run is still going on, as the rest happens in timers on the event loop.
void ScreenshotGenerator::start()
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: starting, output dir: %s",
               m_outputDir.toUtf8().constData());
    // A folder that cannot be made does not stop the run: the pictures then fail to save one by
    // one and are counted in m_failed, which turns the closing log line into an error.
    if (!QDir().mkpath(m_outputDir))
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "screenshot generator: cannot create the output dir %s",
                   m_outputDir.toUtf8().constData());
    m_written = m_failed = 0;
    populateTestData();
    prefetchPhotos();
    m_index = 0;
    // The time limit for the photos counts from here, after the sample data and the first round of
    // requests, so a slow database does not use it up.
    m_startTime = QDateTime::currentMSecsSinceEpoch();
    waitForPhotosLoaded();
}

// Runs the sample SQL, sets the options to fixed values and selects the first photo and camera. An
// SQL text that fails is logged and the options are still set.
void ScreenshotGenerator::populateTestData()
{
    const QString root = screenshot_build_root();
    const QString path = root + QStringLiteral("/lib/src/app/screenshot/screenshot_data.sql");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "screenshot generator: failed to open %s", path.toUtf8().constData());
        // Without the SQL file the options and the selection below are skipped too, yet start()
        // carries on with whatever data there is.
        return;
    }
    QString sql = QString::fromUtf8(file.readAll());
    // The placeholder is replaced as plain text before the SQL is run, so that paths in the sample
    // data point into this source tree.
    sql.replace(QStringLiteral("${BUILDROOT}"), root);
    if (gblCtx) {
        SchemaContext schema;
        if (schema.isOpen() && schema.connection().exec(sql.toUtf8().constData())) {
            schema.radio().dispatch();
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: populated test data");
        } else {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "screenshot generator: failed to execute test data SQL");
            // A text that opened a transaction and failed inside it would leave it open, holding every
            // later write of this connection back: the half-applied sample data is undone instead.
            if (schema.isOpen() && schema.connection().handle() && !sqlite3_get_autocommit(schema.connection().handle()))
                schema.connection().exec("ROLLBACK");
        }
    }
    Options* options = panel_options();
    if (options) {
        // Fixed numbers and names keep the pictures the same from run to run, whatever the options
        // held before.
        options->sessionNum = 8;
        options->sequenceNum = 400;
        options->batchNum = 42;
        options->showMismatchWarning = false;
        options->dashboard.highlightWarnings = false;
        options->filmstrip.gridColumns = 4;
        options->networkMode = GRIDNETWORKMODE_Master;
        for (Options::Liveview& liveview : options->liveview)
            liveview.showStatistics = true;
        options->sessionName = String("student L26");
    }
    if (gblCtx) {
        // The grid is given the sequence and batch numbers separately from the options, so the 400
        // and 42 here have to be changed together with the ones above.
        grid_set_sequence_num(AppContext().grid(), 400);
        grid_set_batch_num(AppContext().grid(), 42);
    }
    apply_options();
    GUIApplication* app = panel_application();
    if (app)
        emit app->numberingChanged();
    // The selection comes after the SQL has run, since both calls look their record up in the
    // database and do nothing when it is not there.
    selectPhoto(k_photo000);
    selectCamera(k_cam007);
    for (int i = 0; i < 2; ++i) {
        QWidget* loupe = m_mainWindow->loupeWidget(i);
        if (!loupe)
            continue;
        // Its centre is set by the Loupe's own step; its zoom slider now.
        loupe->update();
        if (QSlider* zoom = loupe->findChild<QSlider*>("sliderZoom"))
            zoom->setValue(40);
    }
}

// Asks for the full texture of each photo that has a location. waitForPhotosLoaded calls it again
// on each poll, so photos that could not be asked for while the tracker had not started are picked
// up in a later round.
void ScreenshotGenerator::prefetchPhotos()
{
    GUIApplication* app = panel_application();
    if (!app || !gblCtx)
        return;
    gputracker_t& tracker = gpu_get_tracker(*app->gpu());
    // Until a drawing window has opened the GPU context the tracker has no limits and no image node:
    // nothing can be asked for yet, and the wait goes on.
    if (!tracker.started)
        return;
    SchemaContext schema;
    for (const auto& [photoId, location] : schema.findPhotoIdsWithLocation()) {
        (void)location;
        if (gpuphoto_t* photo = gputracker_photo(tracker, photoId))
            gpuphoto_full_texture(*photo);
    }
    // One update follows the whole round of requests, not one per photo.
    gpu_update(*app->gpu());
}

// A photo counts as settled when the lowest bit of either loaded or failed is set, so a file that
// cannot be read does not hold the run until the timeout: two loaded and one failed give 3/3 and
// true. An empty tracker gives 0/0 and false, because nothing has been asked for yet.
bool ScreenshotGenerator::allPhotosLoaded()
{
    GUIApplication* app = panel_application();
    int total = 0;
    int settled = 0;
    if (app) {
        for (const auto& entry : gpu_get_tracker(*app->gpu()).photos) {
            const gpuphoto_t* photo = entry.second;
            if (!photo)
                continue;
            ++total;
            settled += ((photo->loaded | photo->failed) & 1u) != 0;
        }
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: photo prefetch progress %d/%d", settled, total);
    return total > 0 && settled == total;
}

// Polls through a timer instead of looping here, so that the event loop keeps running between two
// looks and the windows and textures can make progress.
void ScreenshotGenerator::waitForPhotosLoaded()
{
    const long long elapsed = QDateTime::currentMSecsSinceEpoch() - m_startTime;
    // Looked at before the time limit, so photos that settled during the last interval still count
    // as loaded and not as timed out.
    if (allPhotosLoaded()) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: all photos loaded after %lld ms", elapsed);
        executeNext();
        return;
    }
    // Another round of requests precedes the next look in 500 ms, which also covers a tracker that
    // has started since the last one.
    if (elapsed < k_photoWaitMs) {
        prefetchPhotos();
        QTimer::singleShot(500, this, &ScreenshotGenerator::waitForPhotosLoaded);
        return;
    }
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
               "screenshot generator: photo prefetch timed out after %lld ms; starting captures anyway", elapsed);
    executeNext();
}

// Runs the setup of the step at m_index and leaves the grab to a timer. m_index moves on only in
// captureStep, so exactly one step is under way at a time.
void ScreenshotGenerator::executeNext()
{
    if (m_index >= m_steps.size()) {
        // What was written, not what was meant to be: a folder that refused the pictures is an error.
        if (m_failed == 0)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: done, %zu screenshots saved", m_written);
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App,
                       "screenshot generator: done, %zu screenshots saved, %zu could not be written", m_written,
                       m_failed);
        if (GUIApplication* app = panel_application())
            app->requestQuit();
        return;
    }
    // The steps are referred to in place, here and in the timer below, so m_steps must not be
    // changed once a run has begun.
    const Step& step = m_steps[m_index];
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: capturing '%s'", step.name);
    // Selected, and shown in the Preview window once it exists, without raising its dock: each step
    // decides which docks are in front.
    if (GUIApplication* app = panel_application(); app && gblCtx) {
        // Undoes a photo selection made by an earlier step. It comes before the setup, so that a
        // step such as barcode_scanning can still choose a photo of its own.
        const String uuid(k_photo000);
        const PhotoRecord photo = SchemaContext().findPhotoByUuid(&uuid);
        if (photo.id.id > 0)
            app->actions()->selectPhoto(photo.id);
    }
    step.setup();
    const size_t index = m_index;
    // The 200 ms let the event loop lay out and paint what the setup changed. The index is
    // captured by value, and the step is looked up again when the timer fires.
    QTimer::singleShot(200, this, [this, index]() { captureStep(m_steps[index]); });
}

// Grabs the step's picture, takes down the menu, button and dialog that belong to it, saves the
// picture, and then cleans up and moves on. A picture that cannot be written is counted and the
// run continues.
void ScreenshotGenerator::captureStep(const Step& step)
{
    if (step.name[0] != '_') {
        QPixmap capture = grabStep(step);
        // Draws a pop-up that the setup opened over the main window. For a step with a dock of its
        // own, grabStep has already drawn and closed the pop-up it opened, and this call then
        // finds none.
        overlayPopup(capture);
        // The button is released only after the grab, because the picture shows it pressed below
        // its open menu.
        if (m_pressedButton) {
            m_pressedButton->setDown(false);
            m_pressedButton = nullptr;
        }
        // Closing also deletes the dialog, as openOptionsDialog set it to delete itself on close,
        // so the pointer is cleared with it.
        if (m_dialog) {
            m_dialog->close();
            m_dialog = nullptr;
        }
        const QImage image = addDropShadow(capture);
        // For the step "dashboard" the file is <output folder>/linux_qy6_dashboard.png. The three
        // values are filled in by one arg call, so a percent sign followed by a digit in the
        // folder's name is not taken for a placeholder.
        const QString path = QStringLiteral("%1/%2%3.png").arg(m_outputDir, m_prefix, QString::fromUtf8(step.name));
        if (image.save(path)) {
            ++m_written;
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "screenshot generator: saved '%s' (%dx%d)",
                       path.toUtf8().constData(), image.width(), image.height());
        } else {
            ++m_failed;
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "screenshot generator: failed to write '%s'",
                       path.toUtf8().constData());
        }
    }
    // Runs for unsaved steps and after a failed write as well, so that options a step changed do
    // not carry over into the next picture.
    if (step.cleanup)
        step.cleanup();
    ++m_index;
    // Going back through the event loop lets a dialog closed above be deleted and the cleanup's
    // changes settle before the next setup, and keeps the calls from nesting deeper with each
    // step.
    QTimer::singleShot(100, this, &ScreenshotGenerator::executeNext);
}

// A menu or drop-down list is a window of its own, so grabbing the widget below it leaves it out;
// it is grabbed separately and painted into the capture. Whatever reaches past the edge of the
// capture is cut off.
void ScreenshotGenerator::overlayPopup(QPixmap& capture)
{
    if (!m_popup || !m_popup->isVisible())
        return;
    QPixmap popup = m_popup->grab();
    const double ratio = popup.devicePixelRatio();
    // m_origin has to come from the grab that produced this capture. At a pixel ratio of 1, a menu
    // at (130, 148) over a window whose origin is (100, 100) is painted at (30, 48).
    const QPoint offset = m_popup->mapToGlobal(QPoint(0, 0)) - m_origin;
    popup.setDevicePixelRatio(1);
    {
        // The inner block ends the painter before the pop-up is closed and the caller goes on with
        // the pixmap.
        QPainter painter(&capture);
        painter.drawPixmap(QPoint(round_offset(offset.x() * ratio), round_offset(offset.y() * ratio)), popup);
    }
    m_popup->close();
    m_popup = nullptr;
}

// An open dialog takes precedence, then the content of the step's dock in a plain window of its
// own. If the dock or its content cannot be found, the whole main window becomes the picture.
QPixmap ScreenshotGenerator::grabStep(const Step& step)
{
    if (m_dialog)
        return grabWindow(m_dialog);
    DockWidget* target = step.target == Target::Dock && step.dockTitle ? dock(step.dockTitle) : nullptr;
    QWidget* content = target ? target->widget() : nullptr;
    if (!content)
        return grabWindow(m_mainWindow);

    // Noted before the content moves, because the layout of the new window resizes it.
    const QSize contentSize = content->size();
    // No parent, which makes it a top-level window with a size independent of the main window.
    QWidget* window = new QWidget(nullptr);
    window->setWindowTitle(QString::fromUtf8(step.dockTitle));
    QVBoxLayout* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // This takes the content out of its dock: from here until setWidget below, the temporary
    // window is its parent.
    layout->addWidget(content);
    content->show();
    // The default size QSize(-1, -1) is invalid and stands for the size the content had in its
    // dock, raised to at least 400 x 300: 320 x 900 becomes 400 x 900.
    window->resize(step.size.isValid() ? step.size : contentSize.expandedTo(QSize(400, 300)));
    window->move(100, 100);
    // Asking for the id creates the native window before it is shown.
    window->winId();
    window->show();
    window->raise();
    window->activateWindow();
    {
        // A nested event loop gives the window half a second to appear and paint. The next step
        // cannot start inside it, because captureStep sets the timer for that step only after this
        // method has returned.
        QEventLoop loop;
        QTimer::singleShot(500, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Runs once the window is on screen, because a menu is placed by its button's global position,
    // which has to be final by then.
    if (step.prepare) {
        step.prepare(content);
        process_events();
    }
    QPixmap capture = grabWindow(window);
    // Done here and not left to captureStep, so that the pop-up is closed before the button and
    // menu it belongs to go back to the dock.
    overlayPopup(capture);
    // The content must be back in its dock before the window is deleted, since a window deletes
    // its children and would take the panel with it.
    target->setWidget(content);
    process_events();
    delete window;
    return capture;
}

QPixmap ScreenshotGenerator::grabWindow(QWidget* widget)
{
    // Without a window manager there is no frame to take: the window's own client area is the picture.
    m_origin = widget->mapToGlobal(QPoint(0, 0));
    // Renders the widget and its children into a pixmap instead of copying the screen, so windows
    // lying over it do not show up in the picture.
    return widget->grab();
}

// Places the capture in the middle of a transparent image that is k_margin larger on each side,
// and lets a graphics scene paint the shadow into that margin.
QImage ScreenshotGenerator::addDropShadow(const QPixmap& capture)
{
    const int w = capture.width();
    const int h = capture.height();
    QImage image(w + 2 * k_margin, h + 2 * k_margin, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so the margin has to be cleared before anything is
    // painted over it.
    image.fill(Qt::transparent);
    QGraphicsScene scene;
    QGraphicsPixmapItem* item = scene.addPixmap(capture);
    QGraphicsDropShadowEffect* shadow = new QGraphicsDropShadowEffect;
    // With a blur of 40 and an offset of 16 downwards the shadow can reach 24 pixels above the
    // capture, 40 to the sides and 56 below it. A k_margin smaller than 56 could cut it off at the
    // bottom.
    shadow->setBlurRadius(40);
    shadow->setOffset(0, 16);
    shadow->setColor(QColor(0, 0, 0, 220));
    // The item takes ownership of the effect, and the scene owns the item, so neither is deleted
    // here.
    item->setGraphicsEffect(shadow);
    // Starts at minus k_margin so that the margin belongs to the scene, while the capture stays at
    // the scene's origin and lands at (k_margin, k_margin) in the image.
    scene.setSceneRect(-k_margin, -k_margin, w + 2 * k_margin, h + 2 * k_margin);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Source and target have the same size, so the picture is not scaled.
    scene.render(&painter, QRectF(0, 0, w + 2 * k_margin, h + 2 * k_margin), scene.sceneRect(), Qt::KeepAspectRatio);
    return image;
}

// Makes the live-view frame from a photo file. Without zoom the file's bytes are passed on as they
// are; with zoom the photo is decoded, cut to the AF area and encoded again as JPEG. False means
// there is no frame to feed.
bool ScreenshotGenerator::sampleFrame(const LiveviewSample& sample, const QByteArray& file, QByteArray& frame)
{
    if (!sample.zoom) {
        frame = file;
        return !frame.isEmpty();
    }
    // Both sizes are divisors below, and a negative one would become a huge unsigned number in the
    // conversion.
    if (sample.sensorWidth <= 0 || sample.sensorHeight <= 0)
        return false;
    buffer_t bytes = buffer_make(file.constData(), uint64_t(file.size()));
    decodedimage_t decoded;
    decodedimage_init(&decoded);
    bool ok = false;
    image_t crop;
    image_init(&crop);
    // A loop that runs once: a break on any failure leads to the frees below it, which is why
    // decoded and crop are initialised before it.
    do {
        if (!decodedimage_decode(&decoded, bytes))
            break;
        const imageinfo_t* info = decodedimage_info(&decoded);
        const uint64_t W = info->width;
        const uint64_t H = info->height;
        const uint64_t B = pixelformat_num_bytes(PixelFormat(info->format));
        // The AF area is given in sensor pixels, and the decoded picture may have another size.
        // Multiplying first, in 64 bits, keeps the fraction that dividing first would drop: for a
        // decoded width of 4128 and k_zoomed, left is 4128 * 3335 / 8256 = 1667, right is 2699,
        // and the crop is 1032 pixels wide.
        const uint64_t left = W * uint64_t(sample.afLeft) / uint64_t(sample.sensorWidth);
        const uint64_t top = H * uint64_t(sample.afTop) / uint64_t(sample.sensorHeight);
        const uint64_t right = W * uint64_t(sample.afRight) / uint64_t(sample.sensorWidth);
        const uint64_t bottom = H * uint64_t(sample.afBottom) / uint64_t(sample.sensorHeight);
        // An AF area outside the frame would read past the decoded pixels.
        if (B == 0 || right <= left || bottom <= top || right > W || bottom > H)
            break;
        const uint64_t width = right - left;
        const uint64_t height = bottom - top;
        const rect_t whole = {{0, 0}, {float(W), float(H)}};
        const uint8_t* source = image_pixels(decodedimage_image(&decoded), &whole);
        // The crop keeps the pixel format, so that rows can be copied byte for byte, and the
        // orientation, so that it is turned the same way as the whole photo.
        if (!source || !image_alloc(&crop, uint32_t(width), uint32_t(height), PixelFormat(info->format),
                                    Orientation(info->orientation)))
            break;
        uint32_t stride = 0;
        uint8_t* pixels = nullptr;
        const rect_t all = image_bounds(&crop);
        if (!image_lock(&crop, &all, &stride, &pixels))
            break;
        // Copied row by row because the rows of the crop are stride bytes apart, which may be more
        // than width * B. The source rows are taken as packed, W * B bytes each: with W = 4128, B
        // = 3, top = 990 and left = 1667, the first row starts at byte (990 * 4128 + 1667) * 3 =
        // 12265161.
        for (uint64_t i = 0; i < height; ++i)
            memcpy(pixels + i * stride, source + ((top + i) * W + left) * B, size_t(width * B));
        // The pixels are released before the crop is handed to the encoder.
        image_unlock(&crop);
        decodedimage_t cropped;
        decodedimage_init(&cropped);
        decodedimage_set(&cropped, IMAGEFORMAT_JPEG, &crop);
        buffer_t jpeg;
        buffer_init(jpeg);
        if (decodedimage_encode(&cropped, jpeg)) {
            frame = QByteArray(reinterpret_cast<const char*>(jpeg.ptr), qsizetype(jpeg.num_bytes));
            ok = !frame.isEmpty();
        }
        buffer_free(jpeg);
        decodedimage_free(&cropped);
    } while (false);
    // Reached on success and on failure alike; the crop is freed only after the image that was
    // encoded from it.
    image_free(&crop);
    decodedimage_free(&decoded);
    buffer_free(bytes);
    return ok;
}

// ---- step actions -----------------------------------------------------------------------------------

void ScreenshotGenerator::selectCamera(const char* key)
{
    // The sample records are found by their fixed keys. A key that is not in the database gives a
    // record without a positive id, and the selection then stays as it was.
    GUIApplication* app = panel_application();
    if (!app || !gblCtx)
        return;
    const String text(key);
    const CameraRecord camera = SchemaContext().findCameraByKey(&text);
    if (camera.id.id > 0)
        app->actions()->selectCamera(camera.id);
}

// Goes further than the selection in executeNext: the photo is viewed as well as selected, so a
// step can call this to change what is on view.
void ScreenshotGenerator::selectPhoto(const char* uuid)
{
    GUIApplication* app = panel_application();
    if (!app || !gblCtx)
        return;
    const String text(uuid);
    const PhotoRecord photo = SchemaContext().findPhotoByUuid(&text);
    if (photo.id.id > 0) {
        app->actions()->selectPhoto(photo.id);
        app->actions()->photoView();
    }
}

// Events are handled before returning, so that callers which look up or raise a dock next find the
// default layout in place.
void ScreenshotGenerator::resetLayout()
{
    m_mainWindow->handleResetLayout();
    process_events();
}

// Null when there is no dock of that name, which the callers check before using it.
DockWidget* ScreenshotGenerator::dock(const char* title) const
{
    return m_mainWindow->dockManager()->findDockWidget(QString::fromUtf8(title));
}

// Starts from the default layout, so the dock's place does not depend on the steps before. It only
// brings the dock to the front; openDock is for one that may be closed in that layout.
void ScreenshotGenerator::raiseDock(const char* title)
{
    resetLayout();
    if (DockWidget* found = dock(title))
        found->setAsCurrentTab();
}

void ScreenshotGenerator::openDock(const char* title)
{
    resetLayout();
    if (DockWidget* found = dock(title)) {
        found->toggleView(true);
        found->setAsCurrentTab();
    }
}

// Closes the picture docks (the Filmstrip, the Loupes and the Live Views) and brings the named one
// to the front. Other open docks stay, and the layout is not reset. The trailing spaces in the
// prefixes limit the match to numbered docks such as "Loupe 1".
void ScreenshotGenerator::showOnlyDock(const char* title)
{
    for (DockWidget* d : m_mainWindow->dockManager()->dockWidgets()) {
        const QString name = d->objectName();
        if (name == QLatin1String("Filmstrip") || name.startsWith(QLatin1String("Loupe ")) ||
            name.startsWith(QLatin1String("Live View ")))
            d->toggleView(false);
    }
    // Opened after the loop, so a name that the loop itself closes, such as "Filmstrip", would
    // still end up open.
    if (DockWidget* found = dock(title)) {
        found->toggleView(true);
        found->setAsCurrentTab();
    }
    process_events();
    // Closing docks hands their space to those that remain, so the camera controls are set back to
    // their preferred width. This waits for the events above, because the layout has to settle
    // first; a hidden or floating dock has no share in the split and is skipped.
    DockWidget* controls = dock("Camera Controls");
    if (controls && !controls->isHidden() && !controls->isFloating()) {
        const int width = controls->sizeHint().width();
        m_mainWindow->resizeDocks({controls}, {width}, Qt::Horizontal);
    }
    process_events();
}

// Leaves the main window without docks, for steps that put an arrangement together from nothing;
// they open the docks they want afterwards.
void ScreenshotGenerator::closeAllDocks()
{
    for (DockWidget* d : m_mainWindow->dockManager()->dockWidgets())
        d->toggleView(false);
}

// Rows count from zero, so 3 selects the fourth. With fewer rows, or without a table in the dock,
// the selection is left alone.
void ScreenshotGenerator::selectRow(const char* title, int row)
{
    DockWidget* found = dock(title);
    QTableView* table = found && found->widget() ? found->widget()->findChild<QTableView*>() : nullptr;
    if (table && table->model() && table->model()->rowCount() > row)
        table->selectRow(row);
}

// Only ever switches the filters on, so a second call does not close them again. A button that is
// not checkable is left alone; the filmstrip_filter step deals with that form itself.
void ScreenshotGenerator::checkFilters(QWidget* window)
{
    QAbstractButton* filters = window ? window->findChild<QAbstractButton*>("buttonFilters") : nullptr;
    if (filters && filters->isCheckable() && !filters->isChecked())
        filters->setChecked(true);
}

// Returns null if the dock, its content or the button is missing; openMenu accepts that and does
// nothing.
QAbstractButton* ScreenshotGenerator::button(const char* dockTitle, const char* name) const
{
    DockWidget* found = dock(dockTitle);
    return found && found->widget() ? found->widget()->findChild<QAbstractButton*>(name) : nullptr;
}

// Opens the button's menu and notes both for the capture. The two button classes are tried in turn
// because each has a menu() of its own; a null button fails both casts and ends at the check
// below.
void ScreenshotGenerator::openMenu(QAbstractButton* button)
{
    QMenu* menu = nullptr;
    if (QPushButton* push = qobject_cast<QPushButton*>(button))
        menu = push->menu();
    else if (QToolButton* tool = qobject_cast<QToolButton*>(button))
        menu = tool->menu();
    if (!menu)
        return;
    button->setDown(true);
    // popup() returns at once, whereas exec() would wait here until the menu was closed and the
    // capture would never get its turn.
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
    process_events();
    // Read by overlayPopup, which paints the menu into the picture and closes it, and by
    // captureStep, which then releases the button.
    m_popup = menu;
    m_pressedButton = button;
}

// Opens the dialog without waiting for it, so that captureStep can grab it and close it. A page
// name that is not found leaves the dialog on the tab it opens with.
void ScreenshotGenerator::openOptionsDialog(const char* tab)
{
    OptionsDialog* dialog = new OptionsDialog(m_mainWindow);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QTabWidget* tabs = dialog->findChild<QTabWidget*>("tabs");
    QWidget* page = dialog->findChild<QWidget*>(tab);
    if (tabs && page)
        tabs->setCurrentWidget(page);
    // The dialog's own show: it fills the pages from the options first.
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    process_events();
    process_events();
    // From here on grabStep takes the dialog instead of the main window, until captureStep has
    // closed it.
    m_dialog = dialog;
}

namespace {

// The camera row's live-view columns: the sample's values when on, all zero when off.
void write_liveview_row(const ScreenshotGenerator::LiveviewSample& s, bool on)
{
    if (!gblCtx)
        return;
    // The factor 1 or 0 lets one statement serve both cases: k_wide switched on writes 30 frames
    // at 30 per second and a 6000 x 4000 sensor, and switched off it writes zero in each column.
    const int v = on ? 1 : 0;
    SchemaContext schema;
    // The values put into the text are all integers, so nothing in it needs quoting.
    const QByteArray sql =
        QString::asprintf("UPDATE cameras SET  liveview_is_enabled        = %d,  liveview_num_frames        = %d,  "
                          "liveview_fps               = %d,  liveview_sensor_width      = %d,  liveview_sensor_height "
                          "    = %d,  liveview_is_zoom_supported = %d,  liveview_is_zoom_enabled   = %d,  "
                          "liveview_af_region_left    = %d,  liveview_af_region_top     = %d,  "
                          "liveview_af_region_right   = %d,  liveview_af_region_bottom  = %d WHERE id = %d",
                          v, 30 * v, 30 * v, s.sensorWidth * v, s.sensorHeight * v, int(s.zoom) * v, int(s.zoom) * v,
                          s.afLeft * v, s.afTop * v, s.afRight * v, s.afBottom * v, s.cameraId)
            .toUtf8();
    if (schema.isOpen() && schema.connection().exec(sql.constData()))
        schema.radio().dispatch();
}

}  // namespace

// The camera must have been selected before, which withCamera sees to: the row is written by the
// sample's id, but the frame goes to the primary camera.
void ScreenshotGenerator::liveviewOn(const LiveviewSample& s)
{
    write_liveview_row(s, true);
    if (DockWidget* view = dock("Live View 1")) {
        for (const char* name : {"check_useActiveCamera", "check_showStatistics"})
            if (QCheckBox* box = view->widget() ? view->widget()->findChild<QCheckBox*>(name) : nullptr)
                box->setChecked(true);
    }
    GUIApplication* app = panel_application();
    const CameraId camera = app ? app->actions()->primaryCameraId() : CameraId();
    if (camera.id > 0) {
        feedFrame(camera.id, s);
        // The live-view record belongs to a started tracker (one a drawing window opened).
        gputracker_t& tracker = gpu_get_tracker(*app->gpu());
        if (gpucamera_t* record = tracker.started ? gputracker_camera(tracker, camera.id) : nullptr) {
            // Fixed figures, so that the picture does not depend on how fast this run happened to
            // be.
            record->fps = 15;
            record->frame_count = 0;
        }
    }
    process_events();
}

// Clears only the camera's row. The check boxes set in the Live View dock and the frame that was
// fed stay as they are.
void ScreenshotGenerator::liveviewOff(const LiveviewSample& s)
{
    write_liveview_row(s, false);
}

// Reads the sample photo, turns it into a frame and gives it to the grid as if the camera had sent
// it. If the file is missing or no frame can be made, it returns without a word and the live view
// gets no new picture.
void ScreenshotGenerator::feedFrame(int64_t cameraId, const LiveviewSample& sample)
{
    QFile file(screenshot_build_root() + QStringLiteral("/data/photos/LMP_005.NEF"));
    if (!file.open(QIODevice::ReadOnly))
        return;
    QByteArray frame;
    if (!sampleFrame(sample, file.readAll(), frame))
        return;
    grid_t& grid = AppContext().grid();
    grid_liveview_tick(grid);
    const buffer_t bytes = buffer_make(frame.constData(), uint64_t(frame.size()));
    grid_set_liveview_frame(grid, CameraId(cameraId), bytes);
}

// ---- the sequence -----------------------------------------------------------------------------------

void ScreenshotGenerator::buildSteps()
{
    // The fields of a step are its name, setup, target, dock title, prepare, window size and
    // cleanup. Setup works on the main window; prepare runs later in grabStep with the dock's
    // content in its own window, so a menu over a single dock is opened there and not in the
    // setup.
    const Target D = Target::Dock;
    auto content = [this](const char* title) -> QWidget* {
        DockWidget* found = dock(title);
        return found ? found->widget() : nullptr;
    };
    // Makes a prepare function that looks for the button inside the content it is given and opens
    // its menu; a missing button leaves the picture without one.
    auto menuOf = [this](const char* name) { return [this, name](QWidget* widget) {
        if (QAbstractButton* b = widget ? widget->findChild<QAbstractButton*>(name) : nullptr)
            openMenu(b);
    }; };
    // Selects the camera first, so that the panels already show it when the rest of the setup
    // arranges them.
    auto withCamera = [this](const char* key, std::function<void()> then) {
        return [this, key, then]() {
            selectCamera(key);
            then();
        };
    };
    // Used in pairs: the setup switches the labels on and the step's cleanup switches them off for
    // the pictures that follow.
    auto setLoupeLabels = [](bool on) {
        if (Options* options = panel_options()) {
            options->loupe[0].showPhotoName = on;
            options->loupe[0].showInfo = on;
        }
        apply_options();
    };
    auto setAddMetadata = [](bool on) {
        if (Options* options = panel_options())
            options->addMetadataToPhotos = on;
        apply_options();
    };
    // Holds the review time between the setup and the cleanup of preview_liveview_zoom. Both
    // functions keep a copy of the pointer, so they share one value that outlives this method.
    auto reviewTime = std::make_shared<int32_t>(0);

    m_steps = {
        {"_reset", [this]() { m_mainWindow->handleResetLayout(); }},
        {"defaultlayout", []() {}},
        {"dashboard", [this]() { showOnlyDock("Dashboard"); }},
        {"dashboard_filter", [this]() { resetLayout(); }, D, "Dashboard",
         [this](QWidget* widget) { checkFilters(widget); }, QSize(800, 600)},
        {"cameratable_options",
         [this]() {
             showOnlyDock("Cameras");
             // Opened in the setup because this picture is of the whole main window; captureStep
             // paints the menu in.
             openMenu(button("Cameras", "buttonOptions"));
         }},
        {"photomenu",
         [this]() {
             showOnlyDock("Photos");
             selectRow("Photos", 3);
             process_events();
             openMenu(button("Photos", "buttonPhoto"));
         }},
        {"cameramenu",
         [this]() {
             showOnlyDock("Cameras");
             selectRow("Cameras", 0);
             openMenu(button("Cameras", "buttonCamera"));
         }},
        {"namepolicy", [this]() { openOptionsDialog("tabNamePolicy"); }},
        {"externalapi", [this]() { openOptionsDialog("tabExternalAPI"); }},
        {"networktable",
         [this, content]() {
             showOnlyDock("Network");
             if (QWidget* network = content("Network")) {
                 if (QLabel* status = network->findChild<QLabel*>("label_statusNetwork"))
                     status->setText(QStringLiteral("Ready"));
                 if (QLabel* icon = network->findChild<QLabel*>("label_statusIcon"))
                     icon->setPixmap(QPixmap(QStringLiteral(":/icons/v4/status.svg")));
                 // The run keeps the GRID off, so the panel would show a ready network without an
                 // address: it gets the record a running node of the sample studio would have, on the
                 // loopback range of the sample nodes.
                 const Options* options = panel_options();
                 if (QLabel* address = network->findChild<QLabel*>("label_statusAddress"))
                     address->setText(QString::fromLatin1(k_sampleLocalAddress));
                 if (QLabel* port = network->findChild<QLabel*>("label_statusPort"))
                     port->setText(QString::number(options ? int(options->networkPort) : 54442));
             }
             process_events();
         }},
        {"barcode_scanning",
         [this]() {
             selectCamera(k_cam007);
             resetLayout();
             // The default layout is restored first and then emptied, so the docks opened next
             // return to their usual places.
             closeAllDocks();
             for (const char* title : {"Preview", "Session"})
                 if (DockWidget* d = dock(title)) {
                     d->toggleView(true);
                     d->setAsCurrentTab();
                 }
             process_events();
             // Replaces the photo that executeNext selected just before this setup.
             selectPhoto(k_photo025);
             if (Options* options = panel_options())
                 options->barcode = String(k_sampleBarcode);
             apply_options();
             process_events();
         },
         Target::MainWindow, nullptr, {}, QSize(-1, -1),
         []() {
             // Takes the sample barcode out again, so that it does not appear in the later
             // pictures.
             if (Options* options = panel_options())
                 options->barcode = String("");
             apply_options();
         }},
        {"photo_management",
         [this]() {
             selectCamera(k_cam007);
             resetLayout();
             closeAllDocks();
             DockWidget* photos = dock("Photos");
             DockWidget* session = dock("Session");
             DockWidget* presets = dock("Presets");
             if (photos) {
                 photos->toggleView(true);
                 // The photo table goes in first, because the other tables are added as tabs to
                 // it; it is brought to the front again once they are all there.
                 m_mainWindow->addDockWidget(Qt::TopDockWidgetArea, photos);
                 for (const char* title : {"Cameras", "Dashboard", "Network"})
                     if (DockWidget* tab = dock(title)) {
                         tab->toggleView(true);
                         m_mainWindow->tabifyDockWidget(photos, tab);
                     }
                 photos->setAsCurrentTab();
             }
             if (session) {
                 session->toggleView(true);
                 m_mainWindow->addDockWidget(Qt::RightDockWidgetArea, session);
                 if (presets) {
                     presets->toggleView(true);
                     // Splits the area of the session dock, so the session has to be placed before
                     // the presets can go below it.
                     m_mainWindow->splitDockWidget(session, presets, Qt::Vertical);
                 }
             }
             selectRow("Photos", 3);
             process_events();
         }},
        {"cameracontrols", withCamera(k_cam007, [this]() { raiseDock("Camera Controls"); }), D, "Camera Controls"},
        {"cameracontrols_storage", withCamera(k_cam007, [this]() { raiseDock("Camera Controls"); }), D,
         "Camera Controls",
         [this](QWidget* widget) {
             QComboBox* storage = widget ? widget->findChild<QComboBox*>("comboStorage") : nullptr;
             if (!storage)
                 return;
             storage->showPopup();
             process_events();
             // The list of a combo box sits inside a separate pop-up window, its parent, and that
             // window is what has to be painted into the picture.
             m_popup = storage->view() ? storage->view()->parentWidget() : nullptr;
         }},
        {"filmstrip", withCamera(k_cam007, [this]() { raiseDock("Filmstrip"); }), D, "Filmstrip", {}, QSize(1000, 220)},
        {"filmstrip_filter",
         withCamera(k_cam007,
                    [this, content]() {
                        raiseDock("Filmstrip");
                        checkFilters(content("Filmstrip"));
                        process_events();
                    }),
         D, "Filmstrip",
         // Where the filters do not fit beside the strip, the filter button opens them as a pop-up
         // instead of showing a bar: floated, the strip may have switched to that form, so the
         // pop-up is opened the way a click would and drawn into the picture.
         [this](QWidget* widget) {
             checkFilters(widget);
             QAbstractButton* filters = widget ? widget->findChild<QAbstractButton*>("buttonFilters") : nullptr;
             // A checkable button is the form with a filter bar, which checkFilters has just
             // opened, so there is no pop-up to look for.
             if (!filters || filters->isCheckable())
                 return;
             filters->click();
             process_events();
             if (QWidget* popup = QApplication::activePopupWidget()) {
                 m_popup = popup;
                 filters->setDown(true);
                 m_pressedButton = filters;
             }
         },
         QSize(900, 800)},
        {"preview",
         withCamera(k_cam007,
                    [this]() {
                        raiseDock("Preview");
                        // The Loupes are closed after the reset in raiseDock, which would
                        // otherwise bring back any that belong to the default layout.
                        for (const char* title : {"Loupe 1", "Loupe 2"})
                            if (DockWidget* d = dock(title))
                                d->toggleView(false);
                    }),
         D, "Preview", {}, QSize(680, 490)},
        {"loupe",
         withCamera(k_cam007,
                    [this, setLoupeLabels]() {
                        openDock("Loupe 1");
                        // Earlier steps viewed other photos: the Loupe magnifies the one the Preview
                        // shows, so the sample photo is viewed again, around its test chart's centre.
                        selectPhoto(k_photo000);
                        if (auto* loupe = qobject_cast<LoupeWidget*>(m_mainWindow->loupeWidget(0)))
                            loupe->setCentre(vec2_t{0.56f, 0.568f});
                        setLoupeLabels(true);
                    }),
         D, "Loupe 1", {}, QSize(-1, -1), [setLoupeLabels]() { setLoupeLabels(false); }},
        {"phototable",
         withCamera(k_cam007,
                    [this]() {
                        raiseDock("Photos");
                        selectRow("Photos", 3);
                    }),
         D, "Photos"},
        {"phototable_filter",
         withCamera(k_cam007,
                    [this, content]() {
                        raiseDock("Photos");
                        checkFilters(content("Photos"));
                        process_events();
                    }),
         D, "Photos"},
        {"phototable_options",
         withCamera(k_cam007,
                    [this, setAddMetadata]() {
                        raiseDock("Photos");
                        selectRow("Photos", 3);
                        // Switched on for this picture only; the cleanup of the step switches it
                        // off again.
                        setAddMetadata(true);
                    }),
         D, "Photos", menuOf("buttonOptions"), QSize(-1, -1), [setAddMetadata]() { setAddMetadata(false); }},
        {"cameratable",
         withCamera(k_cam007,
                    [this, content]() {
                        raiseDock("Cameras");
                        checkFilters(content("Cameras"));
                        process_events();
                    }),
         D, "Cameras", {}, QSize(680, 440)},
        {"photoimport",
         withCamera(k_cam007,
                    [this]() {
                        raiseDock("Cameras");
                        selectRow("Cameras", 0);
                        process_events();
                    }),
         D, "Cameras", menuOf("buttonImportPhotos")},
        {"barcode_options",
         withCamera(k_cam007,
                    [this]() {
                        openDock("Barcodes");
                        selectRow("Barcodes", 0);
                        process_events();
                    }),
         D, "Barcodes", menuOf("buttonOptions")},
        {"scriptcontrols",
         withCamera(k_cam007,
                    [this]() {
                        openDock("Script Controls");
                        if (ScriptControls* controls = m_mainWindow->scriptControls()) {
                            const QString script =
                                QDir(QString::fromUtf8(dirpath_cstr(Path(KNOWNFOLDER_AppResource))))
                                    .filePath(QStringLiteral("scripts/Timelapse.py"));
                            String path;
                            string_from_qstring(path, script);
                            controls->loadScript(path);
                        }
                        process_events();
                    }),
         D, "Script Controls"},
        {"session", withCamera(k_cam007, [this]() { raiseDock("Session"); }), D, "Session"},
        {"triggercontrols", withCamera(k_cam008, [this]() { openDock("Trigger Controls"); }), D, "Trigger Controls"},
        {"backup", withCamera(k_cam007, [this]() { raiseDock("Backup"); }), D, "Backup"},
        {"liveview",
         withCamera(k_cam007,
                    [this]() {
                        openDock("Live View 1");
                        liveviewOn(k_wide);
                    }),
         D, "Live View 1", {}, QSize(-1, -1), [this]() { liveviewOff(k_wide); }},
        {"liveview_options",
         withCamera(k_cam007,
                    [this]() {
                        openDock("Live View 1");
                        liveviewOn(k_wide);
                    }),
         D, "Live View 1", menuOf("buttonOptions"), QSize(700, 700), [this]() { liveviewOff(k_wide); }},
        {"liveview_zoom",
         withCamera(k_cam005,
                    [this]() {
                        openDock("Live View 1");
                        liveviewOn(k_zoomed);
                    }),
         D, "Live View 1", {}, QSize(-1, -1), [this]() { liveviewOff(k_zoomed); }},
        {"preview_liveview_zoom",
         withCamera(k_cam005,
                    [this, reviewTime]() {
                        resetLayout();
                        for (const char* title : {"Preview", "Live View 1"})
                            if (DockWidget* d = dock(title))
                                d->setAsCurrentTab();
                        process_events();
                        if (Options* options = panel_options()) {
                            *reviewTime = options->preview.photoReviewTime;
                            // The old value is kept for the cleanup. The change has to be applied
                            // before the photo is selected below, so that the selection already
                            // meets a review time of 0.
                            options->preview.photoReviewTime = 0;
                        }
                        apply_options();
                        // The live view is started before the photo is selected, so both docks
                        // have their content when the main window is grabbed.
                        liveviewOn(k_zoomed);
                        selectPhoto(k_photo004);
                        process_events();
                    }),
         Target::MainWindow, nullptr, {}, QSize(-1, -1),
         [this, reviewTime]() {
             // Switches the live view off and puts back the review time that the setup had noted.
             liveviewOff(k_zoomed);
             if (Options* options = panel_options())
                 options->preview.photoReviewTime = *reviewTime;
             apply_options();
         }},
    };
}

}  // namespace qx
