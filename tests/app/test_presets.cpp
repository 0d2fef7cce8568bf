// Camera presets on a private database: saving, replacing, removing, and applying a preset as camera
// setter calls whose SetProperty requests are recorded in order.
#include "app/gui/gui_actions.h"
#include "app/presets.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/db/db.h"
#include "qx/db/schemacontext.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One SetProperty request as the sink saw it. Of the selection only the mode is kept, not the
// camera ids or the group, so requests for different cameras compare equal.
struct Request {
    CameraSelectionMode mode;
    CameraPropertyType property;
    std::string value;
    bool operator==(const Request& o) const { return mode == o.mode && property == o.property && value == o.value; }
};

// gtest finds this operator through the namespace of Request and prints a failed comparison as
// mode/property=value, with both enums as numbers.
std::ostream& operator<<(std::ostream& os, const Request& r)
{
    return os << int(r.mode) << "/" << int(r.property) << "=" << r.value;
}

// Ties an Actions object to a grid whose sink records into m_requests, and collects log lines in
// s_lines. Each test opens m_presets itself, so the state before open() can be tested too.
class PresetsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Set before the context is acquired, so that a lookup of the user's data directory from
        // here on leads into the temporary directory.
        setenv("XDG_DATA_HOME", m_dir.path().toUtf8().constData(), 1);
        context_acquire();
        // The vector is static and would still hold the lines of the test that ran before.
        s_lines.clear();
        log_set_test_sink(&PresetsTest::sink, nullptr);
        const std::string file = (m_dir.path() + "/presets.sqlite").toStdString();
        const string_t path = string_make(file.c_str());
        m_db.open(&path);
        string_free(const_cast<string_t*>(&path));
        ASSERT_TRUE(m_db.isOpen());
        // Drops whatever opening the database logged, because some tests compare the whole of
        // s_lines and not just lines with a given prefix.
        s_lines.clear();
        // The value is copied into a std::string, so a recorded request stays valid after the
        // setter call has returned.
        m_grid.property_sink = [this](const cameraselection_t& selection, CameraPropertyType property,
                                      const string_t* value) {
            m_requests.push_back({selection.mode, property, string_cstr(value)});
        };
        // A default selection selects nothing, and the grid would then send no request; All needs
        // neither an id nor a group name.
        cameraselection_t all;
        all.mode = CAMERASELECTION_All;
        m_actions.setCameraSelection(all);
    }
    void TearDown() override
    {
        // The presets hold prepared statements while open, so they close before the database. The
        // sink is taken out before the context is released, which keeps the lines of that release
        // out of s_lines.
        m_presets.close();
        m_db.close();
        log_set_test_sink(nullptr, nullptr);
        context_release();
    }
    // Static, since the log takes a plain function pointer; the user pointer registered with it is
    // null, so lines go to the static s_lines. The text is copied by its length and needs no
    // terminator.
    static void sink(void*, const logline_t* line) { s_lines.emplace_back(line->text, line->text_length); }

    // Runs SQL on the test's connection; false when it failed.
    bool sql(const char* text)
    {
        qx::SchemaContext context(false);
        return context.connection().exec(text);
    }
    // Joins columns with "|" and rows with ";", so two rows read "aperture|f/11;pixel_shift|On". A
    // failed step ends the loop just as the last row does, so an empty result can mean either; a
    // count compared with "0" tells them apart.
    std::string query(const char* text)
    {
        qx::SchemaContext context(false);
        qx::DbStatement statement(context.connection(), text);
        qx::DbOperation op(statement);
        std::string out;
        while (true) {
            const qx::Result<qx::DbOperation::State> step = op.step();
            if (!step.hasValue || step.value != qx::DbOperation::Row)
                break;
            if (!out.empty())
                out += ";";
            for (int32_t i = 0; i < op.columnCount; i++)
                out += (i ? "|" : "") + std::string(op.columnString(i).value.c_str());
        }
        return out;
    }
    // Gives -1 for a name that is not stored. The name is pasted into the SQL text, so it must not
    // contain a single quote.
    int64_t presetId(const char* name)
    {
        const std::string id = query((std::string("SELECT id FROM camera_presets WHERE name = '") + name + "'").c_str());
        return id.empty() ? -1 : std::stoll(id);
    }
    // Reads the change counter inside Presets. It is 1 on a fresh object; a removal and an add
    // raise it by one each, so a successful save raises it by two.
    uint64_t stamp() const { return m_presets.m_version.counter.load(); }
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test. The lines come back whole and in logging order.
    std::vector<std::string> appLines(const char* prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& line : s_lines)
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }

    // Declared first and so destroyed last: the directory is deleted only after the database
    // object that has its file in there.
    QTemporaryDir m_dir;
    qx::Db m_db;
    grid_t m_grid;
    // Built from m_grid, which must therefore be declared above it.
    qx::Actions m_actions{m_grid};
    qx::Presets m_presets;
    std::vector<Request> m_requests;
    static std::vector<std::string> s_lines;
};
std::vector<std::string> PresetsTest::s_lines;

qx::CameraPreset makePreset(const char* name, const char* aperture, const char* iso, const char* pixel_shift)
{
    qx::CameraPreset preset;
    preset.name = qx::String(name);
    preset.aperture = qx::String(aperture);
    preset.iso = qx::String(iso);
    preset.pixel_shift = qx::String(pixel_shift);
    return preset;
}

}  // namespace

// The database is open here and only m_presets is not, so the count at the end can still be
// queried. The whole log is compared: exists() refuses silently, and save() logs one line although
// it would both remove and add.
TEST_F(PresetsTest, BeforeOpenEveryOperationRefuses)
{
    const qx::String name("Studio");
    EXPECT_FALSE(m_presets.exists(&name));
    m_presets.save(makePreset("Studio", "f/8", "", ""));
    m_presets.remove(&name);
    m_presets.apply(1, m_actions);
    EXPECT_EQ(s_lines, (std::vector<std::string>{"preset insertion statements not prepared",
                                                 "preset removal statements not prepared",
                                                 "preset select statement not prepared"}));
    EXPECT_EQ(stamp(), 1u);
    EXPECT_EQ(query("SELECT count(*) FROM camera_presets"), "0");
}

// Follows the stamp through the saves: 1 at the start, 3 after the first save, 5 after the
// replacement. After that only differences are checked.
TEST_F(PresetsTest, SaveReplaceRemoveAndExists)
{
    ASSERT_TRUE(m_presets.open());
    const qx::String name("Studio");
    const qx::String empty;
    EXPECT_FALSE(m_presets.exists(&empty));
    EXPECT_FALSE(m_presets.exists(&name));

    // A new name: the removal of any earlier preset is logged before the add, and both raise the stamp.
    qx::CameraPreset full;
    full.name = name;
    // Paired by index with the fields below, in the order in which the rows are expected in the
    // table. A larger PRESET_NUM_SETTINGS would leave null pointers at the end of both arrays, so
    // both must grow with it.
    const char* values[qx::PRESET_NUM_SETTINGS] = {"f/8", "1/125", "100", "+1/3", "RAW", "Spot", "Daylight",
                                                   "5600", "AF-S", "Single", "Card 1", "Manual", "On", "Off"};
    qx::String* fields[qx::PRESET_NUM_SETTINGS] = {
        &full.aperture,    &full.shutter_speed, &full.iso,        &full.exposure,   &full.quality,
        &full.metering_mode, &full.white_balance, &full.colour_temp, &full.focus_mode, &full.drive_mode,
        &full.storage,     &full.control_mode,  &full.mirror_lockup, &full.pixel_shift};
    for (uint32_t i = 0; i < qx::PRESET_NUM_SETTINGS; i++)
        *fields[i] = qx::String(values[i]);
    m_presets.save(full);
    // Nothing was stored under this name yet; the removal step of a save is logged all the same.
    EXPECT_EQ(appLines("removed preset: ").size(), 1u);
    EXPECT_EQ(s_lines.back(), "added preset: Studio");
    EXPECT_EQ(stamp(), 3u);
    EXPECT_TRUE(m_presets.exists(&name));
    EXPECT_EQ(query("SELECT setting_name FROM camera_preset_settings ORDER BY id"),
              "aperture;shutter_speed;iso;exposure;quality;metering_mode;white_balance;colour_temp;focus_mode;"
              "drive_mode;storage;control_mode;mirror_lockup;pixel_shift");

    // The same name again replaces the settings: what the new preset leaves empty is gone.
    m_presets.save(makePreset("Studio", "f/11", "", "On"));
    // Looked up after the second save, because replacing removes the old row and adds another,
    // which may have a different id.
    const int64_t id = presetId("Studio");
    EXPECT_EQ(query(("SELECT setting_name, setting_value FROM camera_preset_settings WHERE preset_id = " +
                     std::to_string(id) + " ORDER BY id").c_str()),
              "aperture|f/11;pixel_shift|On");
    EXPECT_EQ(query("SELECT count(*) FROM camera_presets"), "1");
    EXPECT_EQ(stamp(), 5u);

    // Every setting empty: the preset row alone.
    m_presets.save(makePreset("Blank", "", "", ""));
    EXPECT_EQ(query(("SELECT count(*) FROM camera_preset_settings WHERE preset_id = " +
                     std::to_string(presetId("Blank"))).c_str()), "0");

    // An empty name does nothing; removing a name that is not stored still counts.
    s_lines.clear();
    // The aperture is filled in, so it is the empty name alone that stops the save.
    m_presets.save(makePreset("", "f/2", "", ""));
    m_presets.remove(&empty);
    EXPECT_TRUE(s_lines.empty());
    const uint64_t before = stamp();
    const qx::String missing("Nowhere");
    m_presets.remove(&missing);
    EXPECT_EQ(s_lines, (std::vector<std::string>{"removed preset: Nowhere"}));
    EXPECT_EQ(stamp(), before + 1);
    m_presets.remove(&name);
    EXPECT_FALSE(m_presets.exists(&name));
}

// Log lines and stamp must reflect only a save that went through as a whole: after the failure
// neither the removal nor the add is reported, and the counter has not moved.
TEST_F(PresetsTest, FailedSaveKeepsTheEarlierPreset)
{
    ASSERT_TRUE(m_presets.open());
    m_presets.save(makePreset("Studio", "f/8", "100", ""));
    const int64_t id = presetId("Studio");
    const uint64_t before = stamp();
    // The store refuses one setting row: the whole save rolls back, the earlier removal included.
    ASSERT_TRUE(sql("CREATE TRIGGER refuse BEFORE INSERT ON camera_preset_settings WHEN NEW.setting_value = 'bad' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    s_lines.clear();
    // The aperture row goes in before the iso row hits the trigger, so there is partial work to
    // undo. In SQLite, ABORT undoes only the failing statement and leaves the transaction open;
    // the rollback of the rest has to come from save().
    EXPECT_FALSE(m_presets.save(makePreset("Studio", "f/2", "bad", "")));
    EXPECT_EQ(appLines("failed to add preset: "), (std::vector<std::string>{"failed to add preset: Studio"}));
    EXPECT_TRUE(appLines("removed preset: ").empty());
    EXPECT_TRUE(appLines("added preset: ").empty());
    EXPECT_EQ(stamp(), before);
    // The same id shows that the old row was kept, not written again.
    EXPECT_EQ(presetId("Studio"), id);
    EXPECT_EQ(query(("SELECT setting_name, setting_value FROM camera_preset_settings WHERE preset_id = " +
                     std::to_string(id) + " ORDER BY id").c_str()),
              "aperture|f/8;iso|100");
}

// White balance is added after the preset was saved, so it is expected after pixel shift, although
// save() would write it earlier. This tells row order apart from the fixed order of the settings.
TEST_F(PresetsTest, ApplySendsOneRequestPerStoredSettingInRowOrder)
{
    ASSERT_TRUE(m_presets.open());
    m_presets.save(makePreset("Studio", "f/8", "100", "On"));
    m_presets.save(makePreset("Blank", "", "", ""));
    const int64_t studio = presetId("Studio");
    // Rows another program wrote: an unknown name, an empty value and a name in another case are passed over.
    const std::string foreign = "INSERT INTO camera_preset_settings (preset_id, setting_name, setting_value) VALUES (" +
                                std::to_string(studio) + ", 'program_mode', 'M'), (" + std::to_string(studio) +
                                ", 'quality', ''), (" + std::to_string(studio) + ", 'ISO', '200'), (" +
                                std::to_string(studio) + ", 'white_balance', 'Shade')";
    ASSERT_TRUE(sql(foreign.c_str()));

    cameraselection_t none;
    cameraselection_t single;
    single.mode = CAMERASELECTION_Single;
    // The id only makes the selection select something; Request does not record it.
    single.cameraId = CameraId(7);
    cameraselection_t empty_group;
    empty_group.mode = CAMERASELECTION_Group;
    const std::vector<Request> studio_requests = {
        {CAMERASELECTION_Single, CAMERAPROPERTYTYPE_Aperture, "f/8"},
        {CAMERASELECTION_Single, CAMERAPROPERTYTYPE_ISO, "100"},
        {CAMERASELECTION_Single, CAMERAPROPERTYTYPE_PixelShiftMode, "On"},
        {CAMERASELECTION_Single, CAMERAPROPERTYTYPE_WhiteBalance, "Shade"},
    };
    // The logs field separates two ways of sending nothing: ids 0 and -1 return before the log
    // line, while an unknown id, an empty preset or a selection without cameras is still logged as
    // applied.
    struct Case {
        const char* what;
        int64_t id;
        const cameraselection_t* selection;
        bool logs;
        std::vector<Request> requests;
    };
    const Case cases[] = {
        {"stored settings in row order", studio, &single, true, studio_requests},
        {"no settings", presetId("Blank"), &single, true, {}},
        {"id 0", 0, &single, false, {}},
        {"id -1", -1, &single, false, {}},
        {"an id that is not stored", 999, &single, true, {}},
        {"no camera selected", studio, &none, true, {}},
        {"a group without a name", studio, &empty_group, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_lines.clear();
        m_requests.clear();
        // Comes before apply(), whose setter calls use the selection that the actions hold at that
        // moment.
        m_actions.setCameraSelection(*c.selection);
        m_presets.apply(c.id, m_actions);
        EXPECT_EQ(m_requests, c.requests);
        const std::vector<std::string> expected_log =
            c.logs ? std::vector<std::string>{"applying preset: " + std::to_string(c.id)} : std::vector<std::string>{};
        EXPECT_EQ(appLines("applying preset: "), expected_log);
    }
}

// Core strings need the core context.
class ActionsTest : public testing::Test {
protected:
    void SetUp() override { context_acquire(); }
    void TearDown() override { context_release(); }
};

// The setters are called in the order of the expected list, so a setter wired to the wrong
// property shows up at its own position.
TEST_F(ActionsTest, EachSetterSendsItsPropertyType)
{
    grid_t grid;
    std::vector<CameraPropertyType> sent;
    grid.property_sink = [&](const cameraselection_t&, CameraPropertyType property, const string_t* value) {
        // The two bytes after the v are one accented letter in UTF-8, so a conversion from QString
        // to Latin-1 would fail here.
        EXPECT_STREQ(string_cstr(value), "v\xc3\xa9");
        sent.push_back(property);
    };
    qx::Actions actions(grid);
    // Needs at least one id, or the grid would drop every request.
    cameraselection_t multiple;
    multiple.mode = CAMERASELECTION_Multiple;
    multiple.cameraIds = {CameraId(3)};
    actions.setCameraSelection(multiple);
    const QString value = QString::fromUtf8("v\xc3\xa9");
    actions.cameraSetAperture(value);
    actions.cameraSetShutterSpeed(value);
    actions.cameraSetISO(value);
    actions.cameraSetExposure(value);
    actions.cameraSetQuality(value);
    actions.cameraSetMeteringMode(value);
    actions.cameraSetFocusMode(value);
    actions.cameraSetDriveMode(value);
    actions.cameraSetWhiteBalance(value);
    actions.cameraSetColourTemperature(value);
    actions.cameraSetStorage(value);
    actions.cameraSetMirrorLockup(value);
    actions.cameraSetPixelShiftMode(value);
    actions.cameraSetControlMode(value);
    EXPECT_EQ(sent, (std::vector<CameraPropertyType>{
                        CAMERAPROPERTYTYPE_Aperture, CAMERAPROPERTYTYPE_ShutterSpeed, CAMERAPROPERTYTYPE_ISO,
                        CAMERAPROPERTYTYPE_Exposure, CAMERAPROPERTYTYPE_Quality, CAMERAPROPERTYTYPE_MeteringMode,
                        CAMERAPROPERTYTYPE_FocusMode, CAMERAPROPERTYTYPE_DriveMode, CAMERAPROPERTYTYPE_WhiteBalance,
                        CAMERAPROPERTYTYPE_ColourTemperature, CAMERAPROPERTYTYPE_Storage,
                        CAMERAPROPERTYTYPE_MirrorLockup, CAMERAPROPERTYTYPE_PixelShiftMode,
                        CAMERAPROPERTYTYPE_ControlMode}));
}

// Rows also fill fields that belong to other modes, to show that only the mode's own field counts:
// Group with id 5 but no name sends nothing, and Group "A" with id -1 sends.
TEST_F(ActionsTest, GridSendsOnlyForASelectionThatSelectsSomething)
{
    grid_t grid;
    uint32_t sent = 0;
    grid.property_sink = [&](const cameraselection_t&, CameraPropertyType, const string_t*) { sent++; };
    struct Case {
        CameraSelectionMode mode;
        int64_t id;
        std::vector<CameraId> ids;
        const char* group;
        bool sends;
    };
    const Case cases[] = {
        {CAMERASELECTION_None, 5, {CameraId(5)}, "A", false},
        {CAMERASELECTION_Single, 0, {}, "", false},
        {CAMERASELECTION_Single, 5, {}, "", true},
        {CAMERASELECTION_Group, 5, {}, "", false},
        {CAMERASELECTION_Group, -1, {}, "A", true},
        {CAMERASELECTION_Multiple, 5, {}, "A", false},
        {CAMERASELECTION_Multiple, -1, {CameraId(2)}, "", true},
        {CAMERASELECTION_All, -1, {}, "", true},
        {CAMERASELECTION_Invalid, 5, {CameraId(5)}, "A", false},
    };
    const qx::String value("f/8");
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        cameraselection_t selection;
        selection.mode = c.mode;
        selection.cameraId = CameraId(c.id);
        selection.cameraIds = c.ids;
        selection.group = qx::String(c.group);
        sent = 0;
        // The return value must agree with the sink: true with exactly one call, false with none.
        EXPECT_EQ(grid_set_property(grid, selection, CAMERAPROPERTYTYPE_Aperture, &value), c.sends);
        EXPECT_EQ(sent, c.sends ? 1u : 0u);
    }
}
