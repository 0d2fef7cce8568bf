// The Log window: every line the core log writes anywhere in the process, shown verbatim in a bounded,
// read-only view. Lines reach it through the in-memory log channel, whose only reader is the main
// thread; the window drains that channel on every application tick, visible or not, so the channel
// never backs up. It can pause the display (holding at most the line limit meanwhile), clear it, open
// the folder of the log file, and switch the Info and Verbose levels of each category while running.
// GUI thread only.
#pragma once

#include <QMetaType>
#include <QString>
#include <QWidget>

#include <cstdint>

namespace Ui {
class LogWidget;
}

namespace qx {

// The level bit and category a check box of the Log Levels menu switches (its "loglevel" property).
struct logwidgetdata_t {
    uint32_t level = 0;
    uint8_t category = 0;
};

class LogWidget : public QWidget {
    Q_OBJECT

public:
    explicit LogWidget(QWidget* parent = nullptr);
    ~LogWidget() override;

    // True while a Log window exists: the application then leaves the log channel to it instead of
    // dropping its lines.
    static bool isReading();

public slots:
    void consumeLog();
    void updateLineHistory(int lineHistory);
    void enableLog(bool enable);
    void checkPauseBuffer(bool paused);

private:
    QWidget* createLevelGroup(uint32_t level, QWidget* parent);

    Ui::LogWidget* m_ui = nullptr;
    QString m_buffer;
    int64_t m_bufferPos = 0;
    int32_t m_pausedLines = 0;
};

}  // namespace qx

Q_DECLARE_METATYPE(qx::logwidgetdata_t)
