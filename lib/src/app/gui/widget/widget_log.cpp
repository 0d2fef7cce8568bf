/*
 * Drains the in-memory log channel into a read-only text view. The constructor ties consumeLog()
 * to the application tick; a tick copies frames from the channel into m_buffer and moves text from
 * there into the view, as far as its time budget reaches. m_bufferPos marks how much of the buffer
 * is already shown, so leftover text waits for a later tick. A pause stops the second half of that
 * path: frames still leave the channel, but are held up to the line limit and discarded beyond it.
 * The level check boxes act on the log itself.
 */
#include "app/gui/widget/widget_log.h"

#include "app/gui/gui_application.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_panel.h"
#include "app/options.h"

#include "qx/core/channel.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"
#include "qx/core/time.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

namespace Ui {

// Holds plain pointers to controls that belong to their Qt parents, so deleting this object frees
// none of them. The pointers are unset until setupUi() has run.
class LogWidget {
public:
    QVBoxLayout* verticalLayout;
    QHBoxLayout* groupControls;
    QPushButton* buttonClear;
    QPushButton* buttonBrowse;
    QPushButton* buttonLogLevels;
    QLabel* label;
    QSpinBox* spinLineHistory;
    QCheckBox* checkPause;
    QPlainTextEdit* textLog;

    void setupUi(QWidget* form)
    {
        form->setObjectName("LogWidget");
        form->resize(463, 105);
        verticalLayout = qx::named<QVBoxLayout>(form, "verticalLayout");
        verticalLayout->setSpacing(0);
        verticalLayout->setContentsMargins(0, 0, 0, 0);

        // Created without a parent; addLayout() below hands it, and its ownership, to
        // verticalLayout.
        groupControls = new QHBoxLayout();
        groupControls->setObjectName("groupControls");
        groupControls->setSpacing(6);
        groupControls->setContentsMargins(6, 6, 6, 6);
        buttonClear = qx::named<QPushButton>(form, "buttonClear");
        groupControls->addWidget(buttonClear);
        buttonBrowse = qx::named<QPushButton>(form, "buttonBrowse");
        groupControls->addWidget(buttonBrowse);
        buttonLogLevels = qx::named<QPushButton>(form, "buttonLogLevels");
        groupControls->addWidget(buttonLogLevels);
        label = qx::named<QLabel>(form, "label");
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        groupControls->addWidget(label);
        spinLineHistory = qx::named<QSpinBox>(form, "spinLineHistory");
        // The lower bound of 1 matters: QPlainTextEdit takes a maximum block count of 0 as no
        // limit.
        spinLineHistory->setRange(1, 999999);
        spinLineHistory->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
        groupControls->addWidget(spinLineHistory);
        checkPause = qx::named<QCheckBox>(form, "checkPause");
        groupControls->addWidget(checkPause);
        groupControls->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout->addLayout(groupControls);

        textLog = qx::named<QPlainTextEdit>(form, "textLog");
        // The family stays the one stored with the form; the hint picks the system's monospaced face
        // where that family is not installed.
        QFont font("Courier New", 10);
        font.setStyleHint(QFont::TypeWriter);
        textLog->setFont(font);
        textLog->setFrameShape(QFrame::NoFrame);
        textLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        textLog->setUndoRedoEnabled(false);
        textLog->setReadOnly(true);
        verticalLayout->addWidget(textLog);

        qx::set_tab_chain({buttonClear, buttonBrowse, buttonLogLevels, spinLineHistory, checkPause, textLog});

        retranslateUi(form);
        // Clears the view alone: text still waiting in m_buffer or in the channel, such as lines
        // held during a pause, appears afterwards.
        QObject::connect(buttonClear, &QPushButton::clicked, textLog, &QPlainTextEdit::clear);
    }

    void retranslateUi(QWidget* form)
    {
        form->setWindowTitle(QCoreApplication::translate("LogWidget", "Log"));
        buttonClear->setText(QCoreApplication::translate("LogWidget", "Clear"));
        buttonBrowse->setText(QCoreApplication::translate("LogWidget", "Locate Log File"));
        buttonLogLevels->setText(QCoreApplication::translate("LogWidget", "Log Levels"));
        label->setText(QCoreApplication::translate("LogWidget", "Line history:"));
        spinLineHistory->setToolTip(
            QCoreApplication::translate("LogWidget", "The maximum number of lines that will be stored"));
        checkPause->setText(QCoreApplication::translate("LogWidget", "Pause"));
    }
};

}  // namespace Ui

namespace qx {

namespace {

// Time one tick may spend draining the channel, and the largest piece inserted at once: a long catch-up
// after a pause must not stall the GUI.
constexpr int64_t k_drainBudgetMs = 5;
// Counted in the UTF-16 units of m_buffer, not in bytes of the log.
constexpr int64_t k_maxInsert = 65536;

// The categories the menu offers, in menu order (Example and Test are not offered).
struct LevelCategory {
    const char* text;
    LogCategory category;
};
constexpr LevelCategory k_categories[] = {
    {"App", LOGCATEGORY_App},         {"Camera", LOGCATEGORY_Camera},   {"Database", LOGCATEGORY_Database},
    {"Font", LOGCATEGORY_Font},       {"General", LOGCATEGORY_General}, {"Graphics", LOGCATEGORY_Graphics},
    {"Image", LOGCATEGORY_Image},     {"Message", LOGCATEGORY_Message}, {"Network", LOGCATEGORY_Network},
    {"Script", LOGCATEGORY_Script},   {"DB", LOGCATEGORY_DB},           {"File", LOGCATEGORY_File},
};

// The number of LogWidget objects alive, raised in the constructor and lowered in the destructor;
// isReading() tests it.
int g_readers = 0;

// The limit from the options, or 4000 while there are none. consumeLog() asks again at each tick,
// so an edited limit also governs a pause already running.
int32_t line_history()
{
    const Options* options = panel_options();
    return options ? options->lineHistory : 4000;
}

}  // namespace

LogWidget::LogWidget(QWidget* parent) : QWidget(parent), m_ui(new Ui::LogWidget)
{
    qRegisterMetaType<logwidgetdata_t>("qx::logwidgetdata_t");
    m_ui->setupUi(this);
    g_readers++;

    // Set before the connections: nothing is trimmed or stored at start.
    m_ui->checkPause->setChecked(false);
    // With tracking on, typing 500 would report 5, 50 and 500 in turn, and the first would already
    // cut the log to five lines.
    m_ui->spinLineHistory->setKeyboardTracking(false);
    const int32_t lines = line_history();
    m_ui->spinLineHistory->setValue(lines);
    m_ui->textLog->setMaximumBlockCount(lines);

    // The check boxes sit in a widget action, so a click on one leaves the menu open for the next.
    // setMenu() takes no ownership; the parent given here deletes the menu.
    auto* menu = new QMenu(this);
    auto* action = new QWidgetAction(this);
    auto* container = new QWidget(this);
    auto* layout = new QHBoxLayout(container);
    layout->addWidget(createLevelGroup(LOGLEVEL_Info, container));
    layout->addWidget(createLevelGroup(LOGLEVEL_Verbose, container));
    action->setDefaultWidget(container);
    menu->addAction(action);
    m_ui->buttonLogLevels->setMenu(menu);

    if (GUIApplication* app = panel_application()) {
        connect(app, &GUIApplication::tick, this, &LogWidget::consumeLog);
        connect(m_ui->buttonBrowse, &QPushButton::clicked, app, &GUIApplication::locateLog);
    }
    connect(m_ui->spinLineHistory, &QSpinBox::valueChanged, this, &LogWidget::updateLineHistory);
    connect(m_ui->checkPause, &QCheckBox::toggled, this, &LogWidget::checkPauseBuffer);
}

LogWidget::~LogWidget()
{
    g_readers--;
    delete m_ui;
}

bool LogWidget::isReading()
{
    return g_readers > 0;
}

// Builds one column of the menu. The boxes take their state from the log once, when the window is
// built. The level must have a name, since the result of LogLevel_to_string() is dereferenced
// unchecked.
QWidget* LogWidget::createLevelGroup(uint32_t level, QWidget* parent)
{
    auto* group = new QGroupBox(qstring_from_string(*LogLevel_to_string(LogLevel(level))), parent);
    auto* layout = new QVBoxLayout(group);
    for (const LevelCategory& entry : k_categories) {
        auto* check = new QCheckBox(QString::fromLatin1(entry.text), group);
        check->setChecked(log_is_enabled(level, entry.category));
        check->setProperty("loglevel", QVariant::fromValue(logwidgetdata_t{level, uint8_t(entry.category)}));
        // Connected after setChecked(), so that showing the current state does not call
        // enableLog().
        connect(check, &QCheckBox::toggled, this, &LogWidget::enableLog);
        layout->addWidget(check);
    }
    return group;
}

// A pass of the loop reads at most one frame and then inserts at most one piece. It ends when the
// budget is spent, or when there is neither a frame to read nor text to show.
void LogWidget::consumeLog()
{
    Ui::LogWidget* ui = m_ui;
    qx_ASSERT(ui != nullptr);
    if (!ui)
        return;

    const bool paused = ui->checkPause->isChecked();
    const int32_t limit = line_history();
    stopwatch_t budget;
    stopwatch_init(budget);
    stopwatch_start(budget, k_drainBudgetMs, TIMEUNIT_Milliseconds);
    // A copy: the cursor and selection the user sees stay as they are until setTextCursor() below.
    QTextCursor cursor = ui->textLog->textCursor();
    bool inserted = false;
    channel_t& channel = log_channel();

    while (stopwatch_update(budget)) {
        const void* payload = nullptr;
        uint64_t size = 0;
        const bool read = channel_try_read(channel, &payload, &size);
        if (read) {
            // With a limit of 4000 and 5000 lines arriving during a pause, the first 4000 are kept
            // for the view and the last 1000 are dropped.
            if (!paused || m_pausedLines < limit) {
                // One line per frame: its text, then the NUL the frame size counts.
                const char* text = static_cast<const char*>(payload);
                uint64_t length = size;
                while (length > 0 && text[length - 1] == '\0')
                    length--;
                m_buffer.append(QString::fromUtf8(text, qsizetype(length)));
                if (paused)
                    m_pausedLines++;
            }
            // Dropped frames are consumed as well, so a pause does not fill the channel. The text
            // has been copied into m_buffer by now; payload must not be used after this.
            channel_consume(channel);
        }
        if (!paused && m_bufferPos < m_buffer.size()) {
            if (!inserted) {
                // One edit block spans the pieces of this tick, so the view is updated once at its
                // end. The flag makes sure that it is closed exactly when it was opened.
                cursor.beginEditBlock();
                cursor.movePosition(QTextCursor::End);
                inserted = true;
            }
            const qsizetype piece = qsizetype(std::min<int64_t>(k_maxInsert, m_buffer.size() - m_bufferPos));
            cursor.insertText(m_buffer.mid(qsizetype(m_bufferPos), piece));
            m_bufferPos += piece;
            // Skips the exit test below, so waiting text goes on being inserted when the channel
            // is empty: 150000 characters take passes of 65536, 65536 and 18928.
            continue;
        }
        if (!read)
            break;
    }
    stopwatch_free(budget);

    if (inserted) {
        cursor.endEditBlock();
        ui->textLog->setTextCursor(cursor);
        ui->textLog->ensureCursorVisible();
    }
    // The buffer is emptied once it has been shown in full; until then it must stay, because
    // m_bufferPos counts from its start.
    if (m_bufferPos >= m_buffer.size()) {
        m_buffer.clear();
        m_bufferPos = 0;
    }
}

void LogWidget::updateLineHistory(int lineHistory)
{
    Ui::LogWidget* ui = m_ui;
    qx_ASSERT(ui != nullptr);
    if (!ui)
        return;
    // Kept for the next save of the options file; nothing else depends on it at once.
    if (Options* options = panel_options())
        options->lineHistory = lineHistory;

    QTextDocument* document = ui->textLog->document();
    // Taken when the limit falls by two lines or more below what is shown: the newest blocks are
    // collected from the end backwards, put in order by prepend(), and replace the text in one
    // step. From 4000 to 3000 lines, the last 3000 stay.
    if (lineHistory > 0 && document->blockCount() > lineHistory + 1) {
        QStringList lines;
        QTextBlock block = document->lastBlock();
        for (int i = 0; i < lineHistory && block.isValid(); i++, block = block.previous())
            lines.prepend(block.text());
        ui->textLog->setPlainText(lines.join('\n'));
        ui->textLog->moveCursor(QTextCursor::End);
    }
    document->setMaximumBlockCount(lineHistory);
}

// Finds out which box was toggled through sender(), so it works only as a slot; a direct call has
// no sender and does nothing.
void LogWidget::enableLog(bool enable)
{
    Ui::LogWidget* ui = m_ui;
    qx_ASSERT(ui != nullptr);
    const QObject* check = sender();
    if (!ui || !check)
        return;
    const QVariant value = check->property("loglevel");
    if (!value.isValid() || !value.canConvert<logwidgetdata_t>())
        return;
    const logwidgetdata_t data = value.value<logwidgetdata_t>();
    log_enable(data.level, LogCategory(data.category), enable);
}

// Starts a new count for each pause. Resuming needs no work here: the next tick finds the box
// unchecked and inserts what was held.
void LogWidget::checkPauseBuffer(bool paused)
{
    if (paused)
        m_pausedLines = 0;
}

}  // namespace qx
