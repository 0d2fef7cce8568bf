// The Barcodes window over a seeded catalogue (offscreen): details, the count line, options, the
// barcode frame's geometry and the QR-code helper launch.
#include "support/modeltest.h"
#include "support/tableselect.h"

#include "app/gui/gpu/gpu_geometry.h"
#include "app/gui/gui_actions.h"
#include "app/gui/widget/widget_barcodedb.h"
#include "app/options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTableView>
#include <QToolTip>
#include <QHelpEvent>
#include <QPushButton>
#include <QThread>
#include <QToolButton>

#include <string>

namespace {

// Drives the Barcodes window over rows written by SQL and reads the results from its form, the
// command hub's selection, the global options and the captured log. Writes are followed by a
// dispatch, so that the models hear of them before the window is judged. The models are created in
// SetUp because the windows the tests build rely on them. Options that a window should start with
// are set before it is constructed.
class BarcodeDBTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        ASSERT_TRUE(m_app->createModels());
    }
    // Barcode 1 read from photo 1 (its name looks like markup), 2 from live view, 3 hidden.
    void seed()
    {
        sql("INSERT INTO photos (id, uuid, name, computed_name, location, date_added) VALUES"
            " (1, 'p1', '<b>bold</b>', '', 'Local Disk', '2024-01-01'), (2, 'p2', '', 'computed2', 'Local Disk', '2024-01-02')");
        // Barcode 2 has no photo, so its details have no file name to show; barcode 3 counts only
        // while hidden barcodes are shown.
        sql("INSERT INTO barcodes (id, uuid, origin, photo_id, info, format, date_added, is_hidden) VALUES"
            " (1, 'b1', 'PHOTO', 1, '<a href=x>code</a>', 'QRCode', '2024-02-01 10:00:00', 0),"
            " (2, 'b2', 'LIVEVIEW', NULL, 'live', 'EAN13', '2024-02-02 10:00:00', 0),"
            " (3, 'b3', 'PHOTO', 2, 'hidden', 'Code128', '2024-02-03 10:00:00', 1)");
        dispatch();
    }
};

TEST_F(BarcodeDBTest, DetailsOfPhotoAndLiveViewBarcodes)
{
    seed();
    qx::BarcodeDBWidget window;
    const auto& ui = window.form();
    EXPECT_TRUE(ui.label_barcodeFilename->text().isEmpty()) << "emptied at construction";
    EXPECT_EQ(ui.labelSelection->text(), QStringLiteral("2 barcode(s), 0 selected"));

    qxtest::selectRows(ui.table, {0});
    EXPECT_EQ(ui.label_barcodeFilename->text(), QStringLiteral("<b>bold</b>"));
    // A label left to detect the format itself would draw <b>bold</b> as bold text without its
    // tags, while text() still returned the source. The text checks alone cannot see that, so the
    // format is checked too.
    EXPECT_EQ(ui.label_barcodeFilename->textFormat(), Qt::PlainText);
    EXPECT_EQ(ui.label_barcodeFormat->textFormat(), Qt::PlainText);
    EXPECT_EQ(ui.label_barcodeDateAdded->textFormat(), Qt::PlainText);
    EXPECT_EQ(ui.label_barcodeInfo->text(), QStringLiteral("<a href=x>code</a>"));
    EXPECT_EQ(ui.label_barcodeFormat->text(), QStringLiteral("QRCode"));
    EXPECT_EQ(ui.label_barcodeDateAdded->text(), QStringLiteral("2024-02-01 10:00:00"));

    // Row 1 is the live-view barcode: the file name shown for row 0 must be cleared, not left
    // standing.
    qxtest::selectRows(ui.table, {1});
    EXPECT_TRUE(ui.label_barcodeFilename->text().isEmpty());
    EXPECT_EQ(ui.label_barcodeInfo->text(), QStringLiteral("live"));
    EXPECT_EQ(ui.label_barcodeFormat->text(), QStringLiteral("EAN13"));

    // The rows are selected one after the other, 0 and then 1; the details stay with row 0 instead
    // of following the latest.
    qxtest::selectRows(ui.table, {0, 1});
    EXPECT_EQ(ui.labelSelection->text(), QStringLiteral("2 barcode(s), 2 selected"));
    EXPECT_EQ(ui.label_barcodeFormat->text(), QStringLiteral("QRCode")) << "the first selected";
}

TEST_F(BarcodeDBTest, CountFollowsRowsAndDeletedBarcodeEmptiesDetails)
{
    seed();
    qx::BarcodeDBWidget window;
    const auto& ui = window.form();
    qxtest::selectRows(ui.table, {0});
    // The steps share one window and run in order, each starting from what the last one left: 2
    // rows at first, 3 with the hidden one, 2 without it, 3 after the insert and 2 after the
    // delete.
    const struct {
        const char* step;
        std::function<void()> run;
        const char* label;
    } steps[] = {
        {"show hidden", [&] { ui.checkShowHidden->setChecked(true); }, "3 barcode(s), 1 selected"},
        {"hide hidden", [&] { ui.checkShowHidden->setChecked(false); }, "2 barcode(s), 1 selected"},
        {"insert",
         [&] {
             // The insert gives no is_hidden, and the row still counts while hidden barcodes are
             // off.
             sql("INSERT INTO barcodes (id, uuid, origin, info, date_added) VALUES (4, 'b4', 'APP', 'x', '2024-03-01')");
             dispatch();
         },
         "3 barcode(s), 1 selected"},
        // A refresh reloads the rows, which drops the table's row selection (the hub keeps its barcode).
        {"refresh", [&] { ui.buttonRefresh->click(); }, "3 barcode(s), 0 selected"},
        {"delete the current one",
         [&] {
             // No table row is selected by now, so the details can be emptied only by noticing
             // that the hub's own barcode is gone.
             sql("DELETE FROM barcodes WHERE id = 1");
             dispatch();
         },
         "2 barcode(s), 0 selected"},
    };
    for (const auto& s : steps) {
        s.run();
        EXPECT_EQ(ui.labelSelection->text().toStdString(), s.label) << s.step;
    }
    // The seeded ids start at 1, so an id below 1 means that no barcode is selected.
    EXPECT_LT(window.actions().selectedBarcodeId().id, 1);
    EXPECT_TRUE(ui.label_barcodeInfo->text().isEmpty());
    EXPECT_TRUE(ui.label_barcodeFormat->text().isEmpty());
}

// A decoded text longer than its line reads from its start, as a person reads it, with the whole text
// in the tool tip; so does the next barcode's, and no selection leaves no tip behind.
TEST_F(BarcodeDBTest, LongTextReadsFromItsStartWithTheWholeTextInTheToolTip)
{
    // Each text is 317 characters long, 17 of heading and 300 of filler. The two differ in both
    // parts, so a text or tip left over from the first row cannot pass for the second.
    const QString texts[] = {QStringLiteral("STUDENT-L26-0417 ") + QString(300, u'x'),
                             QStringLiteral("STUDENT-L26-0418 ") + QString(300, u'y')};
    for (int i = 0; i < 2; ++i)
        sql("INSERT INTO barcodes (id, uuid, origin, info, format, date_added) VALUES (" + std::to_string(i + 1) +
            ", 'b" + std::to_string(i + 1) + "', 'LIVEVIEW', '" + texts[i].toStdString() + "', 'QRCode', '2026-12-1" +
            std::to_string(i + 1) + " 14:14:52')");
    dispatch();
    qx::BarcodeDBWidget window;
    const auto& ui = window.form();
    // The line gets its real width only when the window is shown and laid out, and the checks
    // below compare against that width.
    window.resize(1366, 600);
    window.show();
    QCoreApplication::processEvents();
    QLineEdit* line = ui.label_barcodeInfo;
    // Sends the event that a resting mouse would cause and returns the tip then on display. The
    // tip is shared by the whole application, so the previous one is hidden first, or it could be
    // read back in place of the new one.
    const auto tip = [&] {
        QToolTip::hideText();
        QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), line->mapToGlobal(QPoint(2, 2)));
        QCoreApplication::sendEvent(line, &help);
        return QToolTip::text();
    };
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        qxtest::selectRows(ui.table, {row});
        ASSERT_EQ(line->text(), texts[row]);
        ASSERT_GT(line->fontMetrics().horizontalAdvance(texts[row]), line->width()) << "longer than its line";
        line->grab();  // a paint scrolls the line to its cursor
        // The cursor, and with it the part of the text in view, at the line's start.
        const QRect cursor = line->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        // With the cursor at the end of so long a text, the line would scroll until the cursor
        // stood near its right edge, far beyond an eighth of the width.
        EXPECT_LT(cursor.left(), line->width() / 8) << "the start in view";
        EXPECT_EQ(tip(), texts[row]);
    }
    // An empty list only clears the selection.
    qxtest::selectRows(ui.table, {});
    EXPECT_TRUE(line->text().isEmpty());
    EXPECT_TRUE(line->toolTip().isEmpty());
    QToolTip::hideText();
}

TEST_F(BarcodeDBTest, OptionsAndColumnState)
{
    options().restrictBarcodeFormat = true;
    string_set_cstr(&options().barcodeFormat, "EAN13");
    {
        qx::BarcodeDBWidget window;
        const auto& ui = window.form();
        ASSERT_EQ(ui.combo_barcodeFormat->count(), 16);
        EXPECT_EQ(ui.combo_barcodeFormat->currentText(), QStringLiteral("EAN13"));
        EXPECT_TRUE(ui.combo_barcodeFormat->isEnabled());
        ui.check_restrictBarcodeFormat->setChecked(false);
        EXPECT_FALSE(ui.combo_barcodeFormat->isEnabled());
        EXPECT_FALSE(options().restrictBarcodeFormat);

        // A stored name that is no choice leaves the combo where it was.
        string_set_cstr(&options().barcodeFormat, "Nonsense");
        // The window does not watch the option text, so it is told to read the options again.
        window.populateOptions();
        EXPECT_EQ(ui.combo_barcodeFormat->currentText(), QStringLiteral("EAN13"));

        // Unticking the entry hides column 1. This window is destroyed at the end of the block, so
        // the next one can know of it only from what was stored.
        window.columnsMenu()->actions()[1]->setChecked(false);
        EXPECT_TRUE(ui.table->horizontalHeader()->isSectionHidden(1));
    }
    qx::BarcodeDBWidget again;
    EXPECT_TRUE(again.form().table->horizontalHeader()->isSectionHidden(1));
    EXPECT_FALSE(again.columnsMenu()->actions()[1]->isChecked());
}

TEST_F(BarcodeDBTest, FrameIsGrownClampedAndMapped)
{
    // The expected frame is the location scaled to the photo on screen, then grown on each side by
    // 4 pixels across and 2 down, 2 % of this photo's size. In the first case 0.25 to 0.5 is 150
    // to 200 across and 75 to 100 down, which grows to 146 to 204 and 73 to 102.
    const Rect2 photo(100, 50, 300, 150);  // 200 x 100 on screen
    // The location is in the stored pixels' frame: a photo stored 100 x 200 and turned a quarter
    // clockwise (EXIF 6) or mirrored (EXIF 2) shows its code elsewhere, and the frame follows it.
    const struct {
        // Two opposite corners as fractions of the stored photo, not a corner and a size.
        rect_t location;
        Orientation orientation;
        // For the quarter turn, 0.70 to 0.90 down becomes 0.10 to 0.30 across, and 0.10 to 0.30
        // across becomes the same down: 120 to 160 and 60 to 80 before growing. The mirrored case
        // turns only the across values round, to 0.70 to 0.90, or 240 to 280.
        Rect2 frame;
    } cases[] = {
        {{{0.25f, 0.25f}, {0.5f, 0.5f}}, ORIENTATION_None, Rect2(146, 73, 204, 102)},
        {{{0.01f, 0.10f}, {0.20f, 0.30f}}, ORIENTATION_None, Rect2(100, 58, 144, 82)},  // left edge clamped
        {{{0.90f, 0.99f}, {1.0f, 1.0f}}, ORIENTATION_None, Rect2(276, 147, 300, 150)},
        {{{0.10f, 0.70f}, {0.30f, 0.90f}}, ORIENTATION_Rotate90, Rect2(116, 58, 164, 82)},
        {{{0.10f, 0.70f}, {0.30f, 0.90f}}, ORIENTATION_FlipX, Rect2(236, 118, 284, 142)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.orientation));
        const Rect2 frame = qx::BarcodeDBWidget::barcodeFrame(c.location, photo, c.orientation);
        EXPECT_NEAR(frame.left, c.frame.left, 0.01f);
        EXPECT_NEAR(frame.top, c.frame.top, 0.01f);
        EXPECT_NEAR(frame.right, c.frame.right, 0.01f);
        EXPECT_NEAR(frame.bottom, c.frame.bottom, 0.01f);
    }
}

TEST_F(BarcodeDBTest, QRCodeHelperLaunch)
{
    qx::BarcodeDBWidget window;
    const QString local = m_dir.path() + QStringLiteral("/Programs/pellucor-qr-code");

    // Missing: both folders checked (local data first), the error line and the warning box.
    QString boxText;
    // The click does not return while the message box is open, so the first function runs
    // meanwhile, keeps the text and closes the box.
    whileModal(
        [&](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                boxText = box->text();
                box->close();
            }
        },
        [&] { window.form().buttonQRCodeGenerator->click(); });
    // The lines keep their logged order, so the indexes below also prove which folder is tried
    // first.
    std::vector<std::string> checks;
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        for (const std::string& line : m_log)
            if (line.rfind("checking: ", 0) == 0)
                checks.push_back(line);
    }
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0], "checking: " + local.toStdString() + "/pellucor-qr-code");
    EXPECT_EQ(checks[1], "checking: /opt/pellucor-qr-code/pellucor-qr-code");
    EXPECT_TRUE(logged("failed to find location of QR Code Generator app"));
    EXPECT_EQ(boxText, QStringLiteral("Unable to find QR Code Generator app.\nPlease check that it has been installed."));

    // A planted helper starts, without arguments.
    ASSERT_TRUE(QDir().mkpath(local));
    const QString program = local + QStringLiteral("/pellucor-qr-code");
    const QString marker = m_dir.path() + QStringLiteral("/started");
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script writes its argument count under a temporary name and then renames the file. The
    // wait below looks only for the marker's existence, so the marker must not appear before its
    // content is complete.
    script.write(QStringLiteral("#!/bin/sh\necho \"$#\" > '%1.tmp' && mv '%1.tmp' '%1'\n").arg(marker).toUtf8());
    // Closing writes out what is still buffered, and Linux refuses to run a file that is open for
    // writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    window.form().buttonQRCodeGenerator->click();
    EXPECT_TRUE(logged("launching: " + program.toStdString()));
    QElapsedTimer timer;
    timer.start();
    while (!QFile::exists(marker) && timer.elapsed() < 60000)  // the bound only guards against a hang
        QThread::msleep(20);
    QFile started(marker);
    ASSERT_TRUE(started.open(QIODevice::ReadOnly)) << "the helper did not start";
    EXPECT_EQ(started.readAll().trimmed(), QByteArray("0"));
}

}  // namespace
