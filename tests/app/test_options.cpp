/*
 * Exercises the options record against real files in a temporary folder: its defaults, reading and
 * writing its JSON, damaged and absent files, and conversion to and from the grid's record. The
 * fixture makes a fresh folder for each test, and prepare() brings a record to the state it has
 * before its first load. Tests then write raw text, call load() or save(), and compare fields,
 * file bytes or captured log lines. The version counter tells whether an operation took effect.
 * Log masks, the pictures location, HOME and the transport key outlive a single record, so
 * whatever changes them has to put them back.
 */
#include "app/options.h"
#include "grid/grid.h"

#include "qx/core/config.h"
#include "qx/core/context.h"
#include "qx/core/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Copies by length rather than up to a NUL, so a stray zero byte inside a string would show up in
// a comparison.
std::string str(const string_t& s) { return std::string(s.cstr, s.length); }
std::string str(const dirpath_t& p) { return str(dirpath_str(p)); }
std::string str(const path_t& p) { return str(path_str(p)); }

// A file that cannot be opened gives an empty string and no error, so a caller for whom that
// matters must check for emptiness itself.
std::string read_raw(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// next load() opens the path. Earlier content is replaced.
void write_raw(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Holds its own copy of the text, so that it can be searched after the sink call has returned.
struct Line {
    uint32_t level;
    std::string text;
};

// Every App line written while it lives.
class AppLog {
public:
    // The log keeps a raw pointer to this object, so it must stay where it is until the destructor
    // takes the sink away.
    AppLog() { log_set_test_sink(&AppLog::sink, this); }
    // Clears the sink instead of bringing back an earlier one, so two of these must not live at
    // the same time.
    ~AppLog() { log_set_test_sink(nullptr, nullptr); }

    // Lines at any level that contain the text.
    int count(const std::string& needle)
    {
        // The sink appends under the same mutex, so counting stays valid even if another thread is
        // logging.
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        // Adds 0 or 1 for each line: a line that holds the text twice still counts once.
        for (const Line& l : m_lines)
            n += l.text.find(needle) != std::string::npos;
        return n;
    }
    // Lines at the level that contain the text.
    int count(uint32_t level, const std::string& needle)
    {
        // The level is compared for equality and not as a mask, so pass a single level; two levels
        // joined with | would match no line logged at just one of them.
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const Line& l : m_lines)
            n += l.level == level && l.text.find(needle) != std::string::npos;
        return n;
    }

private:
    // Static because the log takes a plain function; the object comes back through the user
    // pointer.
    static void sink(void* user, const logline_t* line)
    {
        auto* self = static_cast<AppLog*>(user);
        // General lines are kept along with App lines, so counts cover both. Other categories are
        // dropped and cannot disturb a count.
        if (line->category != LOGCATEGORY_App && line->category != LOGCATEGORY_General)
            return;
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.push_back({line->level, std::string(line->text, line->text_length)});
    }
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// Options pointed at a fresh folder, with the product's names fixed, over a known pictures folder.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context_acquire();
        // mkdtemp overwrites the six X characters in place, which is why the template has to be a
        // writable string and is read back afterwards as the folder's name.
        std::string templ = (std::filesystem::temp_directory_path() / "qxoptions-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_dir = templ;
        // With a fixed location the default paths can be compared with constants on any machine.
        options_set_test_pictures_location("/home/studio/Pictures");
        m_saved_masks.clear();
        for (uint32_t c = 0; c < LOGCATEGORY_Count; c++) {
            uint32_t mask = 0;
            // Rebuilds the category's mask by asking for one bit at a time: 1, 2, 4 and so on up
            // to Verbose, the last one asked for.
            for (uint32_t bit = 1; bit <= LOGLEVEL_Verbose; bit <<= 1)
                mask |= log_is_enabled(bit, LogCategory(c)) ? bit : 0;
            m_saved_masks.push_back(mask);
        }
    }
    void TearDown() override
    {
        for (uint32_t c = 0; c < LOGCATEGORY_Count; c++) {
            // Switching off comes first because enabling only adds levels: one that a test turned
            // on would otherwise stay on for the next test.
            log_enable(0x7F, LogCategory(c), false);
            log_enable(m_saved_masks[c], LogCategory(c), true);
        }
        options_set_test_pictures_location(nullptr);
        // The overload with an error code does not throw for file system errors, so a failed
        // removal does not end the tear-down before the context is released.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        context_release();
    }

    // A record as the program has it after its start: names, paths and defaults.
    void prepare(qx::Options& o)
    {
        // Must be set before setDefaults(), which builds the default photo folder from it: the
        // pictures folder plus "/Quillary 6".
        o.m_displayName = "Quillary 6";
        // load() stores this value in lastVersion and compares the stored one with it to detect an
        // upgrade.
        o.m_programVersion = "v6.8";
        o.setPaths(m_dir.c_str(), "quillary6");
        o.setDefaults();
        // Comes after setDefaults(), which fills in a name of its own. A fixed one keeps the saved
        // bytes the same on every computer.
        o.applicationName = "STUDIO-PC";
    }
    // Must match what setPaths() makes of the same folder and base name, since tests write here
    // what load() is to read.
    std::string file() const { return m_dir + "/quillary6_options.json"; }

    std::string m_dir;
    // One mask per category, indexed by the category's value.
    std::vector<uint32_t> m_saved_masks;
};

// ---- record and defaults ------------------------------------------------------------------------

TEST_F(OptionsTest, ConstructionNamesTheFilesAndDefaultsFollowThePicturesFolder)
{
    // Has to run before the construction below, because the constructor takes its file names from
    // the context: "Quillary 6" becomes the prefix "quillary6".
    context_set_app("Quillary 6", "v6.8", APPFLAG_CurrentFolder);
    qx::Options o;
    const std::string data = str(*context_data_dir());
    EXPECT_EQ(str(o.m_optionsPath), data + "quillary6_options.json");
    EXPECT_EQ(str(o.m_scriptParametersPath), data + "quillary6_scriptparameters.json");
    EXPECT_EQ(str(o.m_databasePath), data + "quillary6_db.sqlite");
    // Holds in any test order only because the test that changes this backend sets it back to ICC.
    EXPECT_EQ(str(o.m_transportBackend.value()), "ICC");
    // Construction leaves everything empty or zero except the view records' fixed values.
    EXPECT_EQ(o.networkPort, 0);
    EXPECT_EQ(o.filmstrip.gridColumns, 8);
    EXPECT_EQ(o.photodb.filterBatchNum, -1);
    EXPECT_EQ(o.loupe[1].zoom, 100);
    EXPECT_EQ(o.liveview[3].brightnessBoost, 0);

    // One call moves the stamp by exactly one, however many fields it sets.
    const uint64_t stamp = o.m_version.counter.load();
    o.setDefaults();
    EXPECT_EQ(o.m_version.counter.load(), stamp + 1);
    EXPECT_EQ(str(o.photoPath), "/home/studio/Pictures/Quillary 6");
    EXPECT_EQ(str(o.fallbackPath), "/home/studio/Pictures/Quillary 6/Backup");
    EXPECT_EQ(str(o.scriptFile), "/home/studio/Pictures/Quillary 6/script.py");
    // Only checked for presence, since the test sets no name of its own here.
    EXPECT_FALSE(o.applicationName.isEmpty());
    EXPECT_EQ(o.liveview[3].brightnessBoost, 100);
    EXPECT_EQ(str(o.shortcuts.showOptions), "Ctrl+O");

    // Where Qt reports no pictures folder, the one in the home folder stands in.
    options_set_test_pictures_location("");
    const char* home = getenv("HOME");
    // Copied before setenv(), which may invalidate the pointer from getenv(). The pointer itself
    // is used later only to tell whether HOME was set.
    const std::string old_home = home ? home : "";
    setenv("HOME", m_dir.c_str(), 1);
    o.setDefaults();
    // A variable that was not set is removed again, because an empty HOME is not the same as none.
    if (home)
        setenv("HOME", old_home.c_str(), 1);
    else
        unsetenv("HOME");
    EXPECT_EQ(str(o.photoPath), m_dir + "/Pictures/Quillary 6");
    EXPECT_EQ(str(o.fallbackPath), m_dir + "/Pictures/Quillary 6/Backup");
}

TEST_F(OptionsTest, ResetKeepsLanguageEditorAndSkippedVersion)
{
    qx::Options o;
    prepare(o);
    o.language = "de";
    o.customEditor = "/usr/bin/gimp";
    o.skippedUpdateVersion = "v6.9";
    o.lastVersion = "v6.8";
    o.sessionName = "Monday";
    o.loupe[0].zoom = 400;
    // Any string will do as a path here; the entry only has to exist so that the reset can be seen
    // to remove it.
    o.addPhotoPathHistory(&o.sessionName);
    o.setDefaults();
    EXPECT_EQ(str(o.language), "de");
    EXPECT_EQ(str(o.customEditor), "/usr/bin/gimp");
    EXPECT_EQ(str(o.skippedUpdateVersion), "v6.9");
    EXPECT_EQ(str(o.lastVersion), "");
    EXPECT_EQ(str(o.sessionName), "");
    EXPECT_EQ(o.loupe[0].zoom, 100);
    EXPECT_EQ(stringarray_size(o.photoPathHistory), 0u);

    // Saved after the reset, the next start stores its version again without an upgrade line.
    o.save();
    // Created after the save, so it sees only what the second record logs.
    AppLog log;
    qx::Options next;
    prepare(next);
    next.load();
    // An empty stored version counts as unknown, not as older: it is filled in without reporting
    // an upgrade.
    EXPECT_EQ(str(next.lastVersion), "v6.8");
    EXPECT_EQ(log.count(LOGLEVEL_Info, "detected upgrade"), 0);
}

TEST_F(OptionsTest, PhotoPathHistoryIsNewestFirstWithoutCopiesOfTheNewPath)
{
    qx::Options o;
    auto add = [&](const std::string& s) {
        qx::String t(s.c_str());
        o.addPhotoPathHistory(&t);
    };
    auto history = [&] {
        std::vector<std::string> out;
        for (const string_t& s : o.photoPathHistory)
            out.push_back(str(s));
        return out;
    };
    // An empty path is not recorded.
    add("");
    EXPECT_TRUE(history().empty());
    add("/a");
    add("/b");
    add("/c");
    add("/a");
    // The list grows to /c, /b, /a. Adding /a again removes the old entry and puts the path in
    // front, which gives /a, /c, /b.
    EXPECT_EQ(history(), (std::vector<std::string>{"/a", "/c", "/b"}));
    add("/A");  // byte-wise: another folder
    EXPECT_EQ(history().size(), 4u);
    // Thirty new paths on top of four entries pass the limit of 20, and the oldest fall off: /f29
    // down to /f10 remain.
    for (int i = 0; i < 30; i++)
        add("/f" + std::to_string(i));
    std::vector<std::string> h = history();
    // Fatal, because front() and back() below are undefined on an empty vector.
    ASSERT_EQ(h.size(), 20u);
    EXPECT_EQ(h.front(), "/f29");
    EXPECT_EQ(h.back(), "/f10");
}

TEST_F(OptionsTest, FilenameExpressionAndMetadataMappings)
{
    qx::Options o;
    prepare(o);
    o.filenameExpression = "";
    // Only an empty expression is replaced; the next case shows that other text is left as it is.
    o.fixFilenameExpression();
    EXPECT_EQ(str(o.filenameExpression), "LMP_[S]");
    o.filenameExpression = "X_[N]";
    o.fixFilenameExpression();
    EXPECT_EQ(str(o.filenameExpression), "X_[N]");

    // An empty expression never reaches the file either.
    o.filenameExpression = "";
    o.save();
    EXPECT_NE(read_raw(file()).find("\"filenameExpression\": \"LMP_[S]\""), std::string::npos);

    EXPECT_EQ(o.photoMetadataMapping(0), &o.photoMetadataUserCommentMapping);
    EXPECT_EQ(o.photoMetadataMapping(3), &o.photoMetadataArtistMapping);
    // Must exist before the call below. An index past 3 logs a failed assertion and returns null,
    // and the program runs on.
    AppLog log;
    EXPECT_EQ(o.photoMetadataMapping(4), nullptr);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "ASSERT: false"), 1);
}

// ---- the file -----------------------------------------------------------------------------------

TEST_F(OptionsTest, DefaultFileMatchesTheExpectedBytes)
{
    // Known log masks: Info everywhere, Trace for Camera only, no Verbose.
    for (uint32_t c = 0; c < LOGCATEGORY_Count; c++) {
        // save() writes the current log masks to the file, so without fixed masks the bytes would
        // depend on how the log happens to be set.
        log_enable(LOGLEVEL_Info, LogCategory(c), true);
        log_enable(LOGLEVEL_Trace | LOGLEVEL_Verbose, LogCategory(c), false);
    }
    log_enable(LOGLEVEL_Trace, LOGCATEGORY_Camera, true);

    qx::Options o;
    prepare(o);
    const uint64_t stamp = o.m_version.counter.load();
    o.save();
    EXPECT_EQ(o.m_version.counter.load(), stamp + 1);
    // The reference lies in the source tree, not in the test's folder. A change to a default, the
    // key order or the formatting needs that file updated too.
    const std::string expected = read_raw(std::string(QX_TEST_SOURCE_DIR) + "/tests/app/data/options_default.json");
    // read_raw() returns an empty string for a missing reference; this stops with a clear failure
    // instead of a puzzling comparison.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(read_raw(file()), expected);
}

// The studio key admits a computer to the GRID: it is read back as saved, and a file that holds one is
// the owner's alone.
TEST_F(OptionsTest, StudioKeyIsSavedForTheOwnerOnly)
{
    qx::Options o;
    prepare(o);
    o.networkStudioKey = qx::String("blue studio");
    o.save();
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // Masking with 0777 drops the file type bits. 0600 lets the owner read and write and gives
    // group and others nothing; 0644, for one, would fail.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    qx::Options back;
    prepare(back);
    back.load();
    EXPECT_STREQ(string_cstr(&back.networkStudioKey), "blue studio");
}

// The file's text is logged at every load, but the studio key's value never is: it reads "(set)",
// whether the file parses or not, however the member's name is spelt, and wherever a parse fails.
TEST_F(OptionsTest, StudioKeyNeverReachesTheLog)
{
    // One text to load, with what the log must show for it and what the record must hold
    // afterwards.
    struct Case {
        const char* name;
        const char* text;
        const char* shown;  // what the logged text holds in the key's place
        const char* loaded; // the key after the load; null: the file did not parse
    };
    // The raw strings need the delimiter j because "(set)" followed by a quote would end a plain
    // one. The escaped name decodes to the same key, so it must be masked too, while the log keeps
    // its spelling. With escaped quotes, masking must not stop at the first quote, or the rest of
    // the value would be logged. A nested object is masked as a whole. An empty value stays "", so
    // the log still tells a key that is set from one that is not.
    const Case cases[] = {
        {"plain", R"j({"sessionName": "s", "networkStudioKey": "blue studio"})j", R"j("networkStudioKey": "(set)")j",
         "blue studio"},
        {"empty", R"j({"networkStudioKey": ""})j", R"j("networkStudioKey": "")j", ""},
        {"escaped name", R"j({"network\u0053tudioKey" : "blue studio"})j", R"j("network\u0053tudioKey" : "(set)")j",
         "blue studio"},
        {"escaped quotes", R"j({"networkStudioKey": "blue \"studio\", \"x\": \"y"})j",
         R"j("networkStudioKey": "(set)")j", R"j(blue "studio", "x": "y)j"},
        {"not a string", R"j({"networkStudioKey": {"k": ["blue studio"]}, "sessionName": "s"})j",
         R"j("networkStudioKey": "(set)", "sessionName")j", ""},
        {"bare word", "{\"sessionName\": \"s\",\n \"networkStudioKey\": blue studio,\n \"x\": 1}",
         R"j("networkStudioKey": "(set)",)j", nullptr},
        {"unterminated", "{\"networkStudioKey\": \"blue studio\n}", R"j("networkStudioKey": "(set)")j", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_raw(file(), c.text);
        qx::Options o;
        prepare(o);
        // A value found in no case, so a record left untouched by a failed parse can be told from
        // one that was overwritten.
        string_set_cstr(&o.networkStudioKey, "kept");
        AppLog log;
        o.load();
        EXPECT_EQ(log.count(LOGLEVEL_Info, "options loaded from: "), 1);
        EXPECT_EQ(log.count(c.shown), 1);
        // Searches for the first word alone and at all levels, so a partly masked value or an
        // error message quoting the text is caught as well.
        EXPECT_EQ(log.count("blue"), 0) << "no line shows the key";
        if (c.loaded) {
            EXPECT_STREQ(string_cstr(&o.networkStudioKey), c.loaded);
        } else {
            EXPECT_EQ(log.count(LOGLEVEL_Error, "unable to read options"), 1);
            EXPECT_EQ(log.count(LOGLEVEL_Error, "JSON parse failed at character "), 1);
            EXPECT_STREQ(string_cstr(&o.networkStudioKey), "kept");
        }
    }
}

// The text is loaded into a freshly prepared record, and the check then runs on the result. Keys
// missing from the text therefore show their defaults.
struct LoadCase {
    const char* name;
    const char* text;
    std::function<void(const qx::Options&)> check;
};

TEST_F(OptionsTest, LoadRules)
{
    const LoadCase cases[] = {
        {"wrong JSON types read as false, 0 or empty",
         R"({"networkPort": "54442", "enableAPI": 1, "wakeScreenSaver": "true", "sessionName": 5,
             "backupPath": 7, "scriptFile": null, "cameradbState": 12, "nodeTimeout": [],
             "preview": {"gridRows": "8", "showInfo": null}})",
         [](const qx::Options& o) {
             // The text "54442" is not converted. As the default port is 54442, the 0 shows that a
             // value of the wrong type overwrites the field instead of leaving it alone.
             EXPECT_EQ(o.networkPort, 0);
             EXPECT_FALSE(o.enableAPI);
             EXPECT_FALSE(o.wakeScreenSaver);
             EXPECT_EQ(str(o.sessionName), "");
             EXPECT_EQ(str(o.backupPath), "");
             EXPECT_EQ(str(o.scriptFile), "");
             EXPECT_EQ(buffer_num_bytes(o.cameradbState), 0u);
             EXPECT_EQ(o.nodeTimeout, 0u);
             EXPECT_EQ(o.preview.gridRows, 0);
             EXPECT_FALSE(o.preview.showInfo);
             EXPECT_EQ(o.networkMaxTransfers, 4);  // absent keys keep their values
         }},
        {"numbers are cut toward zero and kept in 32 bits without a range check",
         R"({"triggerInterval": 2.9, "lineHistory": -3.5, "networkPort": 70000, "nodeTimeout": -1})",
         [](const qx::Options& o) {
             // 2.9 becomes 2 and -3.5 becomes -3; rounding down would have given -4.
             EXPECT_EQ(o.triggerInterval, 2);
             EXPECT_EQ(o.lineHistory, -3);
             EXPECT_EQ(o.networkPort, 70000);
             // This field is unsigned, so -1 wraps to the largest 32-bit value, 2^32 - 1.
             EXPECT_EQ(o.nodeTimeout, 4294967295u);
         }},
        {"enumeration names ignore case; unknown names give the value past the last",
         R"({"networkMode": "master", "networkTransferMode": "Hub",
             "filmstrip": {"layoutMode": "grid", "filterBatchNum": -1, "gridColumns": 3}})",
         [](const qx::Options& o) {
             EXPECT_EQ(o.networkMode, GRIDNETWORKMODE_Master);
             // An unknown name does not keep the default: it gives Invalid, so code that uses the
             // mode must be ready for that value.
             EXPECT_EQ(o.networkTransferMode, NETWORKTRANSFERMODE_Invalid);
             EXPECT_EQ(o.filmstrip.layoutMode, LAYOUTMODE_Grid);
             EXPECT_EQ(o.filmstrip.filterBatchNum, -1);
             EXPECT_EQ(o.filmstrip.gridColumns, 3);
         }},
        {"distributing options without a mode means Master",
         R"({"networkDistributeOptions": true})",
         [](const qx::Options& o) { EXPECT_EQ(o.networkMode, GRIDNETWORKMODE_Master); }},
        {"an explicit mode wins over distributing options",
         R"({"networkMode": "Slave", "networkDistributeOptions": true})",
         [](const qx::Options& o) { EXPECT_EQ(o.networkMode, GRIDNETWORKMODE_Slave); }},
        {"the older metadata key is read when the new one is absent",
         R"({"addBarcodeToMetadata": true})",
         [](const qx::Options& o) { EXPECT_TRUE(o.addMetadataToPhotos); }},
        {"the new metadata key wins over the older one",
         R"({"addBarcodeToMetadata": true, "addMetadataToPhotos": false})",
         [](const qx::Options& o) { EXPECT_FALSE(o.addMetadataToPhotos); }},
        {"a history that is not an array empties the history",
         R"({"photoPathHistory": "x"})",
         [](const qx::Options& o) { EXPECT_EQ(stringarray_size(o.photoPathHistory), 0u); }},
        {"a history keeps every element, non-texts as empty texts",
         R"({"photoPathHistory": [1, "/a", "/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h", "/i", "/j", "/k",
             "/l", "/m", "/n", "/o", "/p", "/q", "/r", "/s", "/t", "/u", "/v"]})",
         [](const qx::Options& o) {
             // The limit of 20 and the removal of copies belong to addPhotoPathHistory() and are
             // not applied here: one number, /a twice and /b to /v make 24 entries.
             ASSERT_EQ(stringarray_size(o.photoPathHistory), 24u);
             EXPECT_EQ(str(stringarray_get(o.photoPathHistory, 0)), "");
             EXPECT_EQ(str(stringarray_get(o.photoPathHistory, 2)), "/a");
             EXPECT_EQ(str(stringarray_get(o.photoPathHistory, 23)), "/v");
         }},
        {"one loupe element changes the first loupe only",
         R"({"loupe": [{"zoom": 250, "centerX": 0.25}]})",
         [](const qx::Options& o) {
             EXPECT_EQ(o.loupe[0].zoom, 250);
             EXPECT_EQ(o.loupe[0].centerX, 0.25f);
             // Not named in the element, so it keeps its default. The loupe is updated field by
             // field and not replaced.
             EXPECT_EQ(o.loupe[0].centerY, 0.5f);
             EXPECT_EQ(o.loupe[1].zoom, 100);
         }},
        {"elements past the records are ignored; a non-object element changes nothing",
         R"({"loupe": [{}, {"zoom": 5}, {"zoom": 6}],
             "liveview": [7, {"camera": "A7", "showGrid": true}, {}, {}, {"camera": "extra"}]})",
         [](const qx::Options& o) {
             EXPECT_EQ(o.loupe[0].zoom, 100);
             // The second element lands here; the third, with zoom 6, has no record and must not
             // overwrite this one.
             EXPECT_EQ(o.loupe[1].zoom, 5);
             // The number 7 at this position is skipped but still takes up its index, so the next
             // element goes to record 1.
             EXPECT_EQ(str(o.liveview[0].camera), "");
             EXPECT_EQ(str(o.liveview[1].camera), "A7");
             EXPECT_TRUE(o.liveview[1].showGrid);
             EXPECT_TRUE(o.liveview[1].mouseWheelFocus);
             // The element named "extra" is at index 4 and must not spill into the last record.
             EXPECT_EQ(str(o.liveview[3].camera), "");
         }},
        {"reset and clear flags are applied at load",
         R"({"resetSequenceNum": true, "sequenceNum": 42, "resetBatchNum": true, "batchNum": 9,
             "sessionNum": 7, "clearTextFields": true, "sessionName": "s", "uniqueTag": "u",
             "barcode": "b", "barcodeFormat": "EAN13"})",
         [](const qx::Options& o) {
             // The flags are applied after the numbers are read: 42 and 9 both turn into 1, while
             // the session number has no flag set and stays 7.
             EXPECT_EQ(o.sequenceNum, 1u);
             EXPECT_EQ(o.batchNum, 1u);
             EXPECT_EQ(o.sessionNum, 7u);
             EXPECT_EQ(str(o.sessionName), "");
             // The default is not empty, so this shows a real clearing. The barcode format is not
             // among the cleared fields.
             EXPECT_EQ(str(o.uniqueTag), "");
             EXPECT_EQ(str(o.barcode), "");
             EXPECT_EQ(str(o.barcodeFormat), "EAN13");
         }},
        {"counters stay as read without the reset flags",
         R"({"sequenceNum": 42, "batchNum": 9, "sessionName": "s"})",
         [](const qx::Options& o) {
             EXPECT_EQ(o.sequenceNum, 42u);
             EXPECT_EQ(o.batchNum, 9u);
             EXPECT_EQ(str(o.sessionName), "s");
         }},
        {"colour components that are present replace their values",
         R"({"backgroundColour": {"red": 0.5, "alpha": "x"}, "gridColour": 3,
             "preview": {"gridColour": {"blue": 0}}})",
         [](const qx::Options& o) {
             EXPECT_EQ(o.backgroundColour.red, 0.5f);
             // Absent components keep their defaults, but a present one of the wrong type, like
             // the alpha here, reads as 0.
             EXPECT_EQ(o.backgroundColour.green, 0.1f);
             EXPECT_EQ(o.backgroundColour.alpha, 0.0f);
             // The number 3 in place of an object leaves the whole colour as it was.
             EXPECT_EQ(o.gridColour.red, 1.0f);
             EXPECT_EQ(o.preview.gridColour.blue, 0.0f);
             EXPECT_EQ(o.preview.gridColour.green, 1.0f);
         }},
        {"window states are base64; a length that is not a multiple of four leaves them empty",
         R"({"cameradbState": "AAEC/w==", "nodedbState": "abc"})",
         [](const qx::Options& o) {
             // Eight characters make two groups of three bytes, less two for the padding: 4.
             // Fatal, because the next line reads the fourth byte.
             ASSERT_EQ(buffer_num_bytes(o.cameradbState), 4u);
             EXPECT_EQ(buffer_ptr(o.cameradbState)[3], 0xFF);
             // Three characters are no full group; the whole value is refused rather than partly
             // decoded.
             EXPECT_EQ(buffer_num_bytes(o.nodedbState), 0u);
         }},
        {"shortcuts are read one by one; a nested value that is not an object changes nothing",
         R"({"shortcuts": {"cameraShoot": "F10", "runScript": false, "unknownAction": "F1"},
             "dashboard": "x", "photodb": {"filterLocation": "Card"}})",
         [](const qx::Options& o) {
             EXPECT_EQ(str(o.shortcuts.cameraShoot), "F10");
             // A value that is not text empties the shortcut, whereas an absent one keeps its
             // default, as the next line shows.
             EXPECT_EQ(str(o.shortcuts.runScript), "");
             EXPECT_EQ(str(o.shortcuts.cameraAutofocus), "F6");
             EXPECT_TRUE(o.dashboard.showInfo);
             EXPECT_EQ(str(o.photodb.filterLocation), "Card");
         }},
        {"names are matched exactly",
         R"({"SessionName": "x", "photopath": "/y", "photoPath": "/z/"})",
         [](const qx::Options& o) {
             EXPECT_EQ(str(o.sessionName), "");
             // The key in lower case is ignored, and the path drops its trailing slash when it is
             // read.
             EXPECT_EQ(str(o.photoPath), "/z");
         }},
        {"a root that is not an object reads nothing but finishes the load",
         R"([{"sessionName": "x"}])",
         [](const qx::Options& o) {
             EXPECT_EQ(str(o.sessionName), "");
             // The load counts as completed although no field was read, so the version is stored.
             // After a missing or damaged file it is not.
             EXPECT_EQ(str(o.lastVersion), "v6.8");
         }},
        {"an empty object stores the program version and a valid expression",
         R"({"filenameExpression": ""})",
         [](const qx::Options& o) {
             EXPECT_EQ(str(o.lastVersion), "v6.8");
             EXPECT_EQ(str(o.filenameExpression), "LMP_[S]");
             EXPECT_EQ(str(o.uniqueTag), "CustomTag");
         }},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        qx::Options o;
        prepare(o);
        write_raw(file(), c.text);
        // Taken after prepare(), whose setDefaults() moves the stamp itself.
        const uint64_t stamp = o.m_version.counter.load();
        o.load();
        EXPECT_EQ(o.m_version.counter.load(), stamp + 1);
        c.check(o);
    }
}

TEST_F(OptionsTest, FixedPhotoFolderIsNotRead)
{
    qx::Options o;
    prepare(o);
    // Set after the defaults, so the default photo folder is the value to be kept. The other paths
    // are still read.
    o.m_fixedPhotoPath = true;
    write_raw(file(), R"({"photoPath": "/elsewhere", "backupPath": "/b"})");
    o.load();
    EXPECT_EQ(str(o.photoPath), "/home/studio/Pictures/Quillary 6");
    EXPECT_EQ(str(o.backupPath), "/b");
}

TEST_F(OptionsTest, UpgradeCheckAndTransportBackend)
{
    // An upgrade is reported only when a version is stored and differs from v6.8, so neither the
    // equal nor the absent one gives a line.
    struct {
        const char* text;
        int upgrade_lines;
    } cases[] = {
        {R"({"lastVersion": "v6.7", "transportBackend": "USB"})", 1},
        {R"({"lastVersion": "v6.8", "transportBackend": "USB"})", 0},
        {R"({"transportBackend": "USB"})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new log for each case, so that counts start from zero.
        AppLog log;
        qx::Options o;
        prepare(o);
        write_raw(file(), c.text);
        o.load();
        EXPECT_EQ(log.count(LOGLEVEL_Info, "detected upgrade from version: v6.7"), c.upgrade_lines);
        EXPECT_EQ(str(o.lastVersion), "v6.8");
        qx::Config key;
        // load() passes the backend on to this configuration key, and a separately opened handle
        // sees the change.
        key.open("qxcamera.transport_backend", "ICC");
        EXPECT_EQ(str(key.value()), "USB");
        // The value outlives the record, so it is set back for the tests that expect ICC.
        key.setValue("ICC");
    }
}

TEST_F(OptionsTest, LogLevelsAreReadForSixLevelsAndWrittenForThree)
{
    // A known start: the levels the text turns on are off, and the one it does not mention is on.
    log_enable(LOGLEVEL_Debug | LOGLEVEL_Perf, LOGCATEGORY_Camera, false);
    log_enable(LOGLEVEL_Info, LOGCATEGORY_App, true);
    qx::Options o;
    prepare(o);
    write_raw(file(), R"({"loglevels": {"Debug": {"Camera": true}, "Info": {"Network": false, "Nope": true},
                           "Perf": {"Camera": true}, "Verbose": {"File": true}}})");
    o.load();
    EXPECT_TRUE(log_is_enabled(LOGLEVEL_Debug, LOGCATEGORY_Camera));
    EXPECT_FALSE(log_is_enabled(LOGLEVEL_Info, LOGCATEGORY_Network));
    // The category is not named under Info, so its setting stays; the unknown name "Nope" is
    // ignored.
    EXPECT_TRUE(log_is_enabled(LOGLEVEL_Info, LOGCATEGORY_App));
    // Perf is not among the levels taken from the file, so the true given for it has no effect.
    EXPECT_FALSE(log_is_enabled(LOGLEVEL_Perf, LOGCATEGORY_Camera));
    EXPECT_TRUE(log_is_enabled(LOGLEVEL_Verbose, LOGCATEGORY_File));

    o.save();
    const std::string text = read_raw(file());
    // Debug is read but not written, so a level turned on this way is gone from the file after the
    // next save.
    EXPECT_EQ(text.find("\"Debug\""), std::string::npos);
    EXPECT_NE(text.find("\"Verbose\": {"), std::string::npos);
    EXPECT_NE(text.find("\"Network\": false"), std::string::npos);
}

TEST_F(OptionsTest, MissingFileKeepsEverything)
{
    AppLog log;
    qx::Options o;
    prepare(o);
    o.sessionName = "kept";
    const uint64_t stamp = o.m_version.counter.load();
    o.load();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "unable to load options"), 1);
    EXPECT_EQ(str(o.sessionName), "kept");
    // load() returns early: neither the program version nor the stamp is touched.
    EXPECT_EQ(str(o.lastVersion), "");
    EXPECT_EQ(o.m_version.counter.load(), stamp);
}

// A file cut short, and one whose text is valid up to a NUL byte with garbage after it, are both damaged.
TEST_F(OptionsTest, DamagedFileIsKeptAsBadBeforeTheFirstSave)
{
    // Lacks the closing brace, so the text ends in the middle of the object.
    const std::string cut = "\xEF\xBB\xBF{\n    \"sessionName\": \"Monday\",\n    \"networkPort\": 5444\n";
    // The explicit length keeps the zero bytes; without it the string would stop at the first and
    // add nothing. Up to that NUL the text is complete JSON, so a reader that stops there would
    // take the file for a good one.
    const std::string cases[] = {cut, cut + "}\n" + std::string("\0\0\x01{\"sess", 8)};
    for (const std::string& damaged : cases) {
        SCOPED_TRACE(damaged.size());
        const std::string bad = file() + ".bad";
        // Already in place, so that the save has to replace it with the newer damaged file.
        write_raw(bad, "an older damaged file");
        write_raw(file(), damaged);

        AppLog log;
        qx::Options o;
        prepare(o);
        const uint64_t stamp = o.m_version.counter.load();
        o.load();
        EXPECT_EQ(log.count(LOGLEVEL_Error, "unable to read options"), 1);
        // Damaged input is an expected condition and must not be reported as a failed assertion.
        EXPECT_EQ(log.count(LOGLEVEL_Error, "ASSERT"), 0);
        EXPECT_EQ(o.m_version.counter.load(), stamp);
        EXPECT_EQ(str(o.sessionName), "");
        // The text holds 5444 before the point where it breaks off. Nothing from a failed parse is
        // applied, so the default stays.
        EXPECT_EQ(o.networkPort, 54442);
        EXPECT_EQ(read_raw(file()), damaged);  // the load itself touches nothing

        // The record remembers the failed load. Its first save puts the damaged bytes aside before
        // it writes a new file in their place.
        o.save();
        EXPECT_EQ(read_raw(bad), damaged);
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "kept the unreadable options file as: " + bad), 1);
        EXPECT_NE(read_raw(file()), damaged);

        // Later saves leave the kept file alone.
        o.sessionName = "Tuesday";
        o.save();
        EXPECT_EQ(read_raw(bad), damaged);
        // Still one after two saves: the duty to keep the file ends with the first. A second move
        // would replace the damaged bytes with good ones.
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "kept the unreadable options file"), 1);

        qx::Options next;
        prepare(next);
        next.load();
        EXPECT_EQ(str(next.sessionName), "Tuesday");
    }
}

TEST_F(OptionsTest, RoundTripChangesNothing)
{
    qx::Options o;
    prepare(o);
    // Quotes and a line break need escapes in JSON, and the last two bytes are one UTF-8 character
    // that must come back whole.
    o.sessionName = "Session \"1\"\n\xC3\xA9";
    o.networkMode = GRIDNETWORKMODE_Slave;
    o.filmstrip.layoutMode = LAYOUTMODE_Vertical;
    o.filmstrip.filterBatchNum = -1;
    o.photodb.filterSessionNum = 12;
    o.triggerInterval = -250;
    // Above 2147483647, so reading or writing it as a signed 32-bit number would change it.
    o.nodeTimeout = 4000000000u;
    // One third has no exact decimal form, so enough digits must be written for the very same
    // float to come back.
    o.backgroundColour = colour_t{0.2f, 0.3f, 1.0f / 3.0f, 0.75f};
    o.loupe[1].centerX = 0.123f;
    o.liveview[2].overlayImage = "/overlays/frame.png";
    o.shortcuts.photoHide = "Ctrl+Shift+H";
    // Five bytes are not a multiple of three, so the encoded text needs padding.
    const uint8_t state[] = {0, 1, 2, 0xFE, 0xFF};
    buffer_set(o.photodbState, state, sizeof(state));
    qx::String folder("/photos/a");
    o.addPhotoPathHistory(&folder);
    folder = "/photos/b";
    o.addPhotoPathHistory(&folder);
    // Otherwise load() would fill in the version and the second save would differ from the first.
    o.lastVersion = "v6.8";  // as every start leaves it
    o.save();
    const std::string first = read_raw(file());

    qx::Options again;
    prepare(again);
    again.load();
    EXPECT_EQ(str(again.sessionName), str(o.sessionName));
    EXPECT_EQ(again.nodeTimeout, 4000000000u);
    EXPECT_EQ(again.backgroundColour.blue, 1.0f / 3.0f);
    EXPECT_EQ(again.loupe[1].centerX, 0.123f);
    EXPECT_TRUE(buffer_eq(again.photodbState, o.photodbState));
    EXPECT_TRUE(stringarray_eq(again.photoPathHistory, o.photoPathHistory));
    again.save();
    // Comparing whole files also covers the fields that are not checked one by one above.
    EXPECT_EQ(read_raw(file()), first);

    // A mode no name stands for is written as "" and reads back as the same invalid value.
    again.networkTransferMode = NETWORKTRANSFERMODE_Invalid;
    again.save();
    EXPECT_NE(read_raw(file()).find("\"networkTransferMode\": \"\","), std::string::npos);
    qx::Options third;
    prepare(third);
    third.load();
    // An empty text is an unknown name like any other, so it reads as Invalid.
    EXPECT_EQ(third.networkTransferMode, NETWORKTRANSFERMODE_Invalid);
}

TEST_F(OptionsTest, FailedSaveKeepsTheStamp)
{
    AppLog log;
    qx::Options o;
    prepare(o);
    // A plain file takes the folder's place, so nothing can be created beneath it. Unlike removed
    // permissions, this also fails for a privileged user.
    write_raw(m_dir + "/plainfile", "x");
    o.setPaths((m_dir + "/plainfile").c_str(), "quillary6");
    const uint64_t stamp = o.m_version.counter.load();
    o.save();
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to save options"), 1);
    EXPECT_EQ(o.m_version.counter.load(), stamp);
}

}  // namespace

// ---- the grid's options record ------------------------------------------------------------------

struct GridOptions {
    // Paired with the destructor, so the record is freed even when a fatal check leaves the test
    // early.
    GridOptions() { gridoptions_init(o); }
    ~GridOptions() { gridoptions_free(o); }
    gridoptions_t o;
};

TEST_F(OptionsTest, MetadataMappingsBecomeOneFieldList)
{
    // An empty mapping and "None" in any case leave the field out. The rest follow in this fixed
    // order, joined by ";" only between entries: with "Barcode" first and "Me" last, the two in
    // between vanish without a trace.
    struct {
        const char* mappings[4];  // UserComment, ImageDescription, Copyright, Artist
        const char* list;
    } cases[] = {
        {{"", "", "", ""}, ""},
        {{"Barcode", "None", "", "Me"}, "UserComment=Barcode;Artist=Me"},
        {{"none", "Session", "", ""}, "ImageDescription=Session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        qx::Options o;
        prepare(o);
        o.photoMetadataUserCommentMapping = c.mappings[0];
        o.photoMetadataImageDescriptionMapping = c.mappings[1];
        o.photoMetadataCopyrightMapping = c.mappings[2];
        o.photoMetadataArtistMapping = c.mappings[3];
        GridOptions grid;
        o.toGridOptions(grid.o);
        EXPECT_EQ(str(grid.o.camera.photo_metadata_fields), c.list);
    }
}

TEST_F(OptionsTest, GridOptionsRoundTripExceptTheBarcodeFormat)
{
    qx::Options o;
    prepare(o);
    o.photoPath = qx::Path("/data/photos");
    o.sessionNum = 7;
    o.networkMode = GRIDNETWORKMODE_Master;
    o.networkTransferSize = -5;  // a hand-edited file: no wrap to a huge size
    GridOptions grid;
    o.toGridOptions(grid.o);
    EXPECT_EQ(str(grid.o.camera.download_path), "/data/photos");
    EXPECT_STREQ(string_cstr(&grid.o.camera.application_name), "STUDIO-PC");
    EXPECT_EQ(grid.o.camera.session_num, 7u);
    EXPECT_EQ(grid.o.network_mode, GRIDNETWORKMODE_Master);
    // The target is unsigned, so a plain conversion of -5 would give a huge number; negative sizes
    // become 0.
    EXPECT_EQ(grid.o.network_transfer_size, 0u);

    // Options from a master: the artist mapping arrives in lower case, the format is ignored.
    string_set_cstr(&grid.o.camera.photo_metadata_fields, "artist=Studio");
    // Deliberately different from the receiving record's QRCode, so that taking it over would be
    // noticed.
    string_set_cstr(&grid.o.camera.barcode_format, "EAN13");
    string_set_cstr(&grid.o.camera.session_name, "Spring");
    grid.o.network_mode = GRIDNETWORKMODE_Slave;
    qx::Options back;
    prepare(back);
    // A copy of the whole stamp, since the last check compares stamps and not just counters.
    const qx::Version before = back.m_version;
    back.fromGridOptions(grid.o);
    // Field names in the list are matched without regard to case.
    EXPECT_EQ(str(back.photoMetadataArtistMapping), "Studio");
    // Fields the list does not name end up empty.
    EXPECT_EQ(str(back.photoMetadataUserCommentMapping), "");
    // The one value that does not cross over: the receiver keeps its own format.
    EXPECT_EQ(str(back.barcodeFormat), "QRCode");
    EXPECT_EQ(str(back.sessionName), "Spring");
    EXPECT_EQ(str(back.photoPath), "/data/photos");
    EXPECT_EQ(back.networkMode, GRIDNETWORKMODE_Slave);
    EXPECT_EQ(back.sessionNum, 7u);
    EXPECT_FALSE(before == back.m_version) << "the stamp moves";
}
