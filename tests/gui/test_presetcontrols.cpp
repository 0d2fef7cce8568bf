// The Presets panel and the add-preset dialog over the real preset store on a throw-away catalogue,
// with the grid's property requests recorded in place of cameras.
#include "support/modeltest.h"

#include "app/gui/dialog/dialog_addpreset.h"
#include "app/gui/widget/widget_presets.h"
#include "app/presets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <sqlite3.h>

namespace {

using Lines = std::vector<std::string>;

// Drives the preset panel and its dialogs through their own widgets and compares short text
// digests of their state with literal strings. Presets enter through store() or through the add
// dialog, and the tests call dispatch() after a change so that the panel has been told of it
// before they read it. Property requests end up in m_applied through the grid's sink, in the order
// they were sent. The database helpers read the tables directly, so what was stored is checked
// apart from what the panel shows.
class PresetControlsTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // The sink captures the fixture, so it must not stay installed after the test. It ignores
        // the camera selection: the entries tell what was sent, not to which cameras.
        qx::AppContext().grid().property_sink = [this](const cameraselection_t&, CameraPropertyType property,
                                                       const string_t* value) {
            // One entry per property, such as "Aperture=f/2", so applying a preset with two
            // settings leaves two entries.
            m_applied.push_back(std::string(string_cstr(CameraPropertyType_to_string(property))) + "=" + string_cstr(value));
        };
    }
    void TearDown() override
    {
        // Removed before the base tears down, so that no late request can write into a fixture
        // that is going away.
        qx::AppContext().grid().property_sink = nullptr;
        ModelTest::TearDown();
    }

    // A preset stored through the store, as the dialog stores one, with its change delivered.
    static void store(const char* name, const char* aperture, const char* shutter = "", const char* iso = "")
    {
        qx::CameraPreset preset;
        preset.name = qx::String(name);
        preset.aperture = qx::String(aperture);
        // A setting passed as an empty string counts as one the preset lacks: the panel then shows
        // no value and disables its caption.
        preset.shutter_speed = qx::String(shutter);
        preset.iso = qx::String(iso);
        // A failed assertion leaves only this helper, before the dispatch; the calling test runs
        // on.
        ASSERT_TRUE(qx::AppContext().presets().save(preset));
        dispatch();
    }
    // Returns the entries in the combo's own order, so comparing them checks the sorting as well
    // as the content.
    static Lines names(const qx::PresetControls& panel)
    {
        Lines out;
        for (int i = 0; i < panel.comboCameraPreset->count(); i++)
            out.push_back(panel.comboCameraPreset->itemText(i).toStdString());
        return out;
    }
    // The value labels of the first three settings, and which of the fourteen captions are enabled.
    static std::string shown(const qx::PresetControls& panel)
    {
        // A preset "b" with f/8, no shutter speed and ISO 100 reads "b: f/8  100 |10100000000000".
        // An empty label still adds its space, which is why an empty panel has four spaces between
        // colon and bar.
        std::string out = panel.comboCameraPreset->currentText().toStdString() + ":";
        for (int i = 0; i < 3; i++)
            out += " " + panel.m_values[i]->text().toStdString();
        out += " |";
        // One digit per caption in array order, 1 for enabled, so the first three digits belong to
        // the three values before the bar.
        for (QLabel* caption : panel.m_captions)
            out += caption->isEnabled() ? "1" : "0";
        return out;
    }
    static std::string buttons(const qx::PresetControls& panel)
    {
        return std::string(panel.button_Remove->isEnabled() ? "remove" : "-") + " " +
               (panel.button_Apply->isEnabled() ? "apply" : "-");
    }
    // Joins the first column of the result rows with semicolons. No rows give an empty string,
    // which the tests use to recognise something absent.
    static std::string dbText(const std::string& query)
    {
        qx::DbStatement statement;
        if (!statement.prepare(qx::SchemaContext().connection(), query.c_str()))
            return "<prepare failed>";
        qx::DbOperation op(statement);
        std::string out;
        for (;;) {
            const auto step = op.step();
            // A failed step ends the loop just as the last row does, and the rows read so far are
            // returned.
            if (!step.hasValue || step.value != qx::DbOperation::Row)
                break;
            out += (out.empty() ? "" : ";") + std::string(op.columnString(0).value.c_str());
        }
        return out;
    }
    static std::string presetSettings(const char* name)
    {
        // Yields for example "aperture=f/8", in the order the settings were inserted. The name is
        // pasted into the query, so it must not contain a single quote. A preset without settings
        // and a missing preset both give an empty string.
        return dbText(std::string("SELECT s.setting_name || '=' || s.setting_value FROM camera_preset_settings s"
                                  " JOIN camera_presets p ON p.id = s.preset_id WHERE p.name = '") +
                      name + "' ORDER BY s.id");
    }
    static std::string presetId(const char* name)
    {
        return dbText(std::string("SELECT id FROM camera_presets WHERE name = '") + name + "'");
    }
    // Camera 1 with the values it reports: a current value outside the listed ones for the shutter
    // speed, and nothing listed for white balance.
    static void addCamera()
    {
        // The model row goes in first because the camera row refers to its id, 1000.
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
        sql("INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status) VALUES (1, 1000, 'u1', 'S1', 'Ready')");
        sql("INSERT INTO camera_properties (camera_id, property_type, is_writeable, value, range_json) VALUES"
            " (1, 'Aperture', 1, 'f/8', '[\"f/4\",\"f/8\",\"f/11\"]'),"
            " (1, 'ShutterSpeed', 1, '1/999', '[\"1/125\",\"1/250\"]'),"
            " (1, 'ISO', 1, '200', '[\"100\",\"200\"]'),"
            " (1, 'WhiteBalance', 1, 'Auto', '[]')");
        dispatch();
    }

    // Not cleared within a test, so an expected list holds the requests of all steps so far.
    Lines m_applied;
};

TEST_F(PresetControlsTest, PanelFollowsTheStore)
{
    // Built while the store is still empty, so everything it shows later must have come through
    // change notifications.
    qx::PresetControls panel;
    const std::string allOff = "00000000000000";
    EXPECT_EQ(names(panel), Lines{});
    EXPECT_EQ(buttons(panel), "- -");
    EXPECT_EQ(shown(panel), ":    |" + allOff);

    // The first preset becomes current with its values; captions of settings it lacks are disabled.
    store("b", "f/8", "", "100");
    EXPECT_EQ(buttons(panel), "remove apply");
    EXPECT_EQ(shown(panel), "b: f/8  100 |10100000000000");

    // Names sort case-sensitively; every stored preset becomes current when its rows arrive.
    store("a", "f/2", "1/60");
    store("B", "f/16");
    // Upper case sorts before lower case, which puts "B" ahead of "a" although it was stored last.
    EXPECT_EQ(names(panel), (Lines{"B", "a", "b"}));
    EXPECT_EQ(shown(panel), "B: f/16   |10000000000000");

    // Choosing an entry applies it at once; choosing it again applies it again; Apply re-applies.
    m_app->actions()->selectCamera(CameraId(1));
    // Emitting the signal stands for a user's choice but does not move the combo itself, so the
    // panel has to make entry 1, "a", current.
    emit panel.comboCameraPreset->activated(1);
    EXPECT_EQ(shown(panel), "a: f/2 1/60  |11000000000000");
    emit panel.comboCameraPreset->activated(1);
    panel.button_Apply->click();
    // Two choices and one click make three applications of two settings each, six entries. The
    // preset has no ISO, so none is sent.
    EXPECT_EQ(m_applied, (Lines{"Aperture=f/2", "ShutterSpeed=1/60", "Aperture=f/2", "ShutterSpeed=1/60",
                                "Aperture=f/2", "ShutterSpeed=1/60"}));
}

// A picture of the panel for a person to look at: build/screens/presets.png.
TEST_F(PresetControlsTest, GrabWithTwoPresets)
{
    qx::PresetControls panel;
    store("Daylight", "f/8", "1/250", "100");
    store("Tungsten", "f/4", "1/60", "800");
    panel.resize(260, 420);
    const QString folder = QStringLiteral(QX_TEST_BINARY_DIR "/screens");
    ASSERT_TRUE(QDir().mkpath(folder));
    // Only the writing of the file is checked; how the picture looks is left to the person.
    EXPECT_TRUE(panel.grab().save(folder + "/presets.png"));
}

TEST_F(PresetControlsTest, DeleteChooser)
{
    qx::PresetControls panel;
    store("Solo", "f/8");
    struct Case {
        const char* what;
        bool choose;
        Lines names;
        std::string buttons;
    };
    // The cases share one panel and run in order: the first must leave "Solo" in place for the
    // second to delete.
    const Case cases[] = {
        {"closing the chooser deletes nothing", false, {"Solo"}, "remove apply"},
        {"deleting the only preset empties the panel", true, {}, "- -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lines offered;
        whileModal(
            [&](QWidget* w) {
                auto* chooser = qobject_cast<QInputDialog*>(w);
                // Inside the callback a failed assertion returns from the lambda only, not from
                // the test.
                ASSERT_NE(chooser, nullptr);
                offered.push_back(chooser->windowTitle().toStdString() + ": " + chooser->textValue().toStdString());
                // Both branches close the chooser, since the click that opened it returns only
                // when its modal loop ends.
                if (c.choose)
                    chooser->accept();
                else
                    chooser->reject();
            },
            [&] { panel.button_Remove->click(); });
        dispatch();
        // Exactly one chooser appears per click, with the current preset already selected.
        EXPECT_EQ(offered, Lines{"Delete Camera Preset: Solo"});
        EXPECT_EQ(names(panel), c.names);
        EXPECT_EQ(buttons(panel), c.buttons);
    }
    EXPECT_EQ(shown(panel), ":    |00000000000000");
}

// ---- the add-preset dialog -------------------------------------------------------------------------

TEST_F(PresetControlsTest, AddWithoutPrimaryCameraOnlyWarns)
{
    qx::PresetControls panel;
    Lines seen;
    whileModal(
        [&](QWidget* w) {
            // The class name is recorded for whatever window opens, so the add dialog appearing
            // instead of the warning would show up in the comparison.
            seen.push_back(w->metaObject()->className());
            if (auto* box = qobject_cast<QMessageBox*>(w))
                seen.push_back(box->text().toStdString());
            w->close();
        },
        [&] { panel.button_Add->click(); });
    EXPECT_EQ(seen, (Lines{"QMessageBox",
                           "Please connect a camera first, so that available camera settings can be retrieved."}));
    EXPECT_FALSE(panel.addPresetDialog()->isVisible());
}

TEST_F(PresetControlsTest, NameValidation)
{
    store("Studio", "f/8");
    qx::AddPresetDialog dialog;
    struct Case {
        const char* name;
        bool checkReplace;
        bool addEnabled;
        bool replaceShown;
    };
    const Case cases[] = {
        {"", false, false, false},
        {" ", false, true, false},        // one blank is a name
        {"Studio", false, false, true},   // asks first
        {"Studio", true, true, true},     // and may replace
        {"studio", false, true, false},   // names differ by case
        {"Studio ", false, true, false},  // and are not trimmed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + "'");
        // A line edit reports no change when given the text it already holds. Going through "x"
        // makes each name a real change, even for the two "Studio" rows in a row.
        dialog.textName->setText(QStringLiteral("x"));
        dialog.textName->setText(QString::fromUtf8(c.name));
        // The box must come up unticked each time a taken name is entered, so consent to replace
        // has to be given anew.
        if (c.replaceShown) {
            EXPECT_FALSE(dialog.checkReplace->isChecked());
        }
        if (c.checkReplace)
            dialog.checkReplace->setChecked(true);
        EXPECT_EQ(dialog.buttonAddPreset->isEnabled(), c.addEnabled);
        // Uses isHidden() because the dialog is never shown: isVisible() would be false for its
        // children whatever their own state.
        EXPECT_EQ(!dialog.checkReplace->isHidden(), c.replaceShown);
    }
}

TEST_F(PresetControlsTest, AddStoresTheCheckedCameraValues)
{
    addCamera();
    m_app->actions()->selectCamera(CameraId(1));
    qx::PresetControls panel;
    std::string rows;
    whileModal(
        [&](QWidget* w) {
            auto* dialog = qobject_cast<qx::AddPresetDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            // checked / enabled / current text of the first eight rows
            for (int i = 0; i < 8; i++)
                rows += std::string(dialog->m_checks[i]->isChecked() ? "x" : "-") +
                        (dialog->m_values[i]->isEnabled() ? "e" : "-") + "'" +
                        dialog->m_values[i]->currentText().toStdString() + "' ";
            dialog->textName->setText(QStringLiteral("Studio"));
            dialog->buttonAddPreset->click();
        },
        [&] { panel.button_Add->click(); });
    dispatch();
    // Here x means checked and e enabled. The shutter speed 1/999 is not among the listed values,
    // so its row is checked but blank; ISO shows 200 but is unchecked and disabled.
    EXPECT_EQ(rows, "xe'f/8' xe'' --'200' --'' --'' --'' --'' --'' ");
    // The shutter speed had no current value and ISO was not checked: only the aperture is stored.
    EXPECT_EQ(presetSettings("Studio"), "aperture=f/8");
    EXPECT_EQ(shown(panel), "Studio: f/8   |10000000000000");

    // Replacing: a new row with a new id, with what is checked now (and no settings at all is fine).
    const std::string before = presetId("Studio");
    whileModal(
        [&](QWidget* w) {
            auto* dialog = qobject_cast<qx::AddPresetDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            dialog->m_checks[0]->setChecked(false);
            dialog->m_checks[1]->setChecked(false);
            dialog->textName->setText(QStringLiteral("Studio"));
            // The name is taken, so adding stays disabled until the replace box is ticked.
            EXPECT_FALSE(dialog->buttonAddPreset->isEnabled());
            dialog->checkReplace->setChecked(true);
            dialog->buttonAddPreset->click();
        },
        [&] { panel.button_Add->click(); });
    dispatch();
    EXPECT_NE(presetId("Studio"), before);
    // Needed beside the previous check, because a preset that had vanished would give an empty id,
    // which also differs from the old one.
    EXPECT_NE(presetId("Studio"), "");
    EXPECT_EQ(presetSettings("Studio"), "");
}

TEST_F(PresetControlsTest, FailedSaveKeepsTheDialogOpen)
{
    addCamera();
    m_app->actions()->selectCamera(CameraId(1));
    // Stored before the lock is taken, and with f/11 where the camera reports f/8, so a
    // replacement that got through would be noticed.
    store("Studio", "f/11");
    const std::string before = presetId("Studio");

    // Another process holds the write lock on the catalogue.
    sqlite3* ours = qx::SchemaContext().connection().handle();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(sqlite3_db_filename(ours, "main"), &other), SQLITE_OK);
    // An immediate transaction takes the write lock at once without changing anything; our
    // connection can still read but not write.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // A short wait of 20 ms makes the blocked save fail quickly.
    sqlite3_busy_timeout(ours, 20);

    qx::PresetControls panel;
    Lines seen;
    whileModal(
        [&](QWidget* w) {
            // The callback runs once per window it finds: first the dialog, then the warning, then
            // the dialog again.
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                seen.push_back("warning: " + box->text().toStdString());
                box->close();
                return;
            }
            auto* dialog = qobject_cast<qx::AddPresetDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            // A recorded warning means the save has already failed, so finding the dialog here
            // proves it stayed open. Cancelling it lets the outer click return.
            if (!seen.empty()) {
                seen.push_back("still open");
                dialog->buttonCancel->click();
                return;
            }
            dialog->textName->setText(QStringLiteral("Studio"));
            dialog->checkReplace->setChecked(true);
            // Queued: the warning box runs its own loop, which must not run inside this poll.
            QMetaObject::invokeMethod(dialog->buttonAddPreset, &QPushButton::click, Qt::QueuedConnection);
        },
        [&] { panel.button_Add->click(); });
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Restores a longer wait once the lock is gone.
    sqlite3_busy_timeout(ours, 5000);

    EXPECT_EQ(seen, (Lines{"warning: The camera preset \"Studio\" could not be saved. See the log for details.",
                           "still open"}));
    EXPECT_EQ(panel.addPresetDialog()->result(), QDialog::Rejected);
    // The unchanged id shows that the failed replacement did not remove the old preset.
    EXPECT_EQ(presetId("Studio"), before);
    EXPECT_EQ(presetSettings("Studio"), "aperture=f/11");
}

}  // namespace
