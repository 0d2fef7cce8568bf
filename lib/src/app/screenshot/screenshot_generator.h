// The developer screenshot run ("-s <folder>"): fills the catalogue with sample data, waits for the
// photos' textures, then walks a fixed sequence of steps, each bringing the main window, one dock, a
// menu, a list or a dialog into a prepared state and writing it as a PNG with a transparent margin and a
// drop shadow. After the last step it quits the application.
#pragma once

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

class QAbstractButton;
class QWidget;

namespace qx {

class MainWindow;
class DockWidget;

class ScreenshotGenerator : public QObject {
    Q_OBJECT

public:
    enum class Target : int32_t { MainWindow = 0, Dock = 1 };

    struct Step {
        Step(const char* name, std::function<void()> setup, Target target = Target::MainWindow,
             const char* dockTitle = nullptr, std::function<void(QWidget*)> prepare = {}, QSize size = QSize(-1, -1),
             std::function<void()> cleanup = {})
            : name(name),
              setup(std::move(setup)),
              target(target),
              dockTitle(dockTitle),
              prepare(std::move(prepare)),
              size(size),
              cleanup(std::move(cleanup))
        {
        }
        const char* name;  // a leading '_' prepares state and saves nothing
        std::function<void()> setup;
        Target target;
        const char* dockTitle;
        std::function<void(QWidget*)> prepare;
        QSize size;  // invalid: the content's own size, at least 400 x 300
        std::function<void()> cleanup;
    };

    struct LiveviewSample {
        int32_t cameraId;
        int32_t sensorWidth;
        int32_t sensorHeight;
        bool zoom;
        int32_t afLeft;
        int32_t afTop;
        int32_t afRight;
        int32_t afBottom;
    };
    static const LiveviewSample k_wide;
    static const LiveviewSample k_zoomed;

    // The margin added on every side of a capture.
    static constexpr int k_margin = 56;
    // The longest wait for the photos' textures before the captures start anyway.
    static constexpr int64_t k_photoWaitMs = 60000;

    ScreenshotGenerator(MainWindow* mainWindow, const char* outputDir);

    void start();
    const std::vector<Step>& steps() const { return m_steps; }
    // The number of steps that write a file.
    size_t savedStepCount() const;

    // (w + 112) x (h + 112), transparent, with the capture centred and its shadow falling downwards.
    static QImage addDropShadow(const QPixmap& capture);
    // The AF area of a decoded frame scaled from sensor to image pixels, encoded as JPEG; the whole
    // file unchanged without zoom. False when the frame cannot be decoded, cropped or encoded.
    static bool sampleFrame(const LiveviewSample& sample, const QByteArray& file, QByteArray& frame);

private slots:
    void waitForPhotosLoaded();
    void executeNext();

private:
    void buildSteps();
    void populateTestData();
    void prefetchPhotos();
    bool allPhotosLoaded();
    void captureStep(const Step& step);
    QPixmap grabStep(const Step& step);
    QPixmap grabWindow(QWidget* widget);
    void overlayPopup(QPixmap& capture);

    // Step actions.
    void selectCamera(const char* key);
    void selectPhoto(const char* uuid);
    void resetLayout();
    DockWidget* dock(const char* title) const;
    void raiseDock(const char* title);
    void openDock(const char* title);
    void showOnlyDock(const char* title);
    void closeAllDocks();
    void selectRow(const char* title, int row);
    void checkFilters(QWidget* window);
    void openMenu(QAbstractButton* button);
    QAbstractButton* button(const char* dockTitle, const char* name) const;
    void openOptionsDialog(const char* tab);
    void liveviewOn(const LiveviewSample& sample);
    void liveviewOff(const LiveviewSample& sample);
    void feedFrame(int64_t cameraId, const LiveviewSample& sample);

    MainWindow* m_mainWindow;
    QString m_outputDir;
    QString m_prefix;
    std::vector<Step> m_steps;
    size_t m_index = 0;
    size_t m_written = 0;  // pictures this run wrote
    size_t m_failed = 0;   // pictures it could not write
    QWidget* m_popup = nullptr;
    QAbstractButton* m_pressedButton = nullptr;
    QWidget* m_dialog = nullptr;
    QPoint m_origin;
    int64_t m_startTime = 0;
};

// The folder of the source tree the program was built from (sample data and the sample RAW photo).
QString screenshot_build_root();

}  // namespace qx
