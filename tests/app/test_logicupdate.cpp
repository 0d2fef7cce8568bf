// The change bits of the periodic update and filename validation.
#include "app/logic_update.h"

#include "app/logic.h"
#include "qx/core/msgnode.h"

#include <fstream>
#include <csignal>

#include "support/running_logic.h"

#include "app/appcontext.h"
#include "app/options.h"
#include "app/productinfo.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/uuid.h"
#include "qx/db/schemacontext.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct LogicUpdate : testing::Test {
    void SetUp() override { context_acquire(); }
    void TearDown() override { context_release(); }
};

TEST_F(LogicUpdate, BitsHaveTheirFixedValues)
{
    const uint32_t all = LOGICUPDATE_Exit | LOGICUPDATE_FirstUpdate | LOGICUPDATE_Options | LOGICUPDATE_Numbering |
                         LOGICUPDATE_Network | LOGICUPDATE_Bandwidth | LOGICUPDATE_Cameras | LOGICUPDATE_Nodes |
                         LOGICUPDATE_Transfers | LOGICUPDATE_CameraLost;
    EXPECT_EQ(all, 0x1FE3u);
    EXPECT_EQ(all & 0x1Cu, 0u);
}

TEST_F(LogicUpdate, CounterBits)
{
    const gridstats_t zero{};
    auto with = [&](void (*edit)(gridstats_t&)) {
        gridstats_t s = zero;
        edit(s);
        return s;
    };
    const gridstats_t lost1 = with([](gridstats_t& s) { s.cameras_lost = 1; });
    const gridstats_t lost2 = with([](gridstats_t& s) { s.cameras_lost = 2; });
    const gridstats_t cams = with([](gridstats_t& s) { s.cameras_present = 3; });
    const gridstats_t nodes = with([](gridstats_t& s) { s.nodes_pending = 1; });
    const gridstats_t transfers = with([](gridstats_t& s) { s.transfer_progress = 9; });
    const gridstats_t bw = with([](gridstats_t& s) { s.bandwidth_out = 1.5f; });
    const gridstats_t nan = with([](gridstats_t& s) { s.bandwidth_in = std::numeric_limits<float>::quiet_NaN(); });
    struct Case {
        const char* what;
        bool warning_seen;
        gridstats_t seen;
        bool warning;
        gridstats_t now;
        uint32_t bits;
    };
    const Case cases[] = {
        {"nothing changed", false, zero, false, zero, 0},
        {"camera lost", false, zero, false, lost1, LOGICUPDATE_CameraLost | LOGICUPDATE_Cameras},
        {"another lost", false, lost1, false, lost2, LOGICUPDATE_CameraLost | LOGICUPDATE_Cameras},
        {"found again", false, lost1, false, zero, LOGICUPDATE_Cameras},
        {"found, warning still on", true, lost1, true, zero, LOGICUPDATE_CameraLost | LOGICUPDATE_Cameras},
        {"warning raised", false, zero, true, zero, LOGICUPDATE_CameraLost},
        {"warning cleared", true, zero, false, zero, 0},
        {"warning steady", true, zero, true, zero, 0},
        {"camera count", false, zero, false, cams, LOGICUPDATE_Cameras},
        {"node count", false, zero, false, nodes, LOGICUPDATE_Nodes},
        {"transfer count", false, zero, false, transfers, LOGICUPDATE_Transfers},
        {"bandwidth", false, zero, false, bw, LOGICUPDATE_Bandwidth},
        {"NaN now", false, zero, false, nan, LOGICUPDATE_Bandwidth},
        {"NaN seen and now", false, nan, false, nan, LOGICUPDATE_Bandwidth},
    };
    for (const Case& c : cases) {
        logicseen_t seen{c.warning_seen, c.seen};
        EXPECT_EQ(logicupdate_counter_bits(seen, c.warning, c.now), c.bits) << c.what;
    }
}

// The first comparison reports the options (the seen stamp starts as one of its own), later ones only
// when the options' stamp moved.
TEST_F(LogicUpdate, OptionsStampAndNumbering)
{
    qx::Version options;
    qx::Version seen;
    EXPECT_TRUE(logicupdate_options_moved(seen, options)) << "first update";
    EXPECT_FALSE(logicupdate_options_moved(seen, options));
    options.increment();
    EXPECT_TRUE(logicupdate_options_moved(seen, options)) << "counter moved";
    options.renew();
    EXPECT_TRUE(logicupdate_options_moved(seen, options)) << "id changed";
    EXPECT_FALSE(logicupdate_options_moved(seen, options));

    uint32_t seq = 1, batch = 1;
    EXPECT_FALSE(logicupdate_numbering(seq, batch, 1, 1));
    EXPECT_TRUE(logicupdate_numbering(seq, batch, 1, 7)) << "batch number changed on the grid";
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(batch, 7u);
    EXPECT_FALSE(logicupdate_numbering(seq, batch, 1, 7)) << "reported once";
    EXPECT_TRUE(logicupdate_numbering(seq, batch, 12, 7));
    EXPECT_EQ(seq, 12u);
}

TEST_F(LogicUpdate, Pulse)
{
    for (float s : {0.0f, 0.25f, 0.5f, 3.7f})
        EXPECT_EQ(logicupdate_pulse(s, true), 1.0f);
    EXPECT_FLOAT_EQ(logicupdate_pulse(0.0f, false), 0.5f);
    EXPECT_NEAR(logicupdate_pulse(0.25f, false), 1.0f, 1e-6);
    EXPECT_NEAR(logicupdate_pulse(0.75f, false), 0.0f, 1e-6);
}

struct Warnings {
    std::vector<std::string> texts;
    Warnings() { log_set_test_sink(&Warnings::sink, this); }
    ~Warnings() { log_set_test_sink(nullptr, nullptr); }
    static void sink(void* user, const logline_t* l)
    {
        if (l->level == LOGLEVEL_Warning)
            static_cast<Warnings*>(user)->texts.emplace_back(l->text, l->text_length);
    }
};

TEST_F(LogicUpdate, FilenameValidationMatchesWholeNames)
{
    filenamevalidation_t v;
    filenamevalidation_init(v);
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } const cases[] = {
        {"IMG_[0-9]+\\.jpg", "IMG_0042.jpg", true},
        {"IMG_[0-9]+", "IMG_0042.jpg", false},        // only a part matches
        {"[0-9]+\\.jpg", "IMG_0042.jpg", false},      // a suffix only
        {"a|ab", "ab", true},                         // the longest alternative covers the name
        {"[A-Z]{3}_[0-9]{4}\\.(jpg|cr3)", "ABC_1234.cr3", true},
        {"[A-Z]{3}_[0-9]{4}\\.(jpg|cr3)", "ABC_1234.cr3x", false},
        {".*", "", true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(filenamevalidation_compile(v, true, c.pattern)) << c.pattern;
        EXPECT_TRUE(v.active);
        EXPECT_EQ(filenamevalidation_match(v, c.name), c.match) << c.pattern << " / " << c.name;
    }
    filenamevalidation_free(v);
}

TEST_F(LogicUpdate, FilenameValidationOffOrBrokenKeepsThePreviousExpression)
{
    filenamevalidation_t v;
    filenamevalidation_init(v);
    ASSERT_TRUE(filenamevalidation_compile(v, true, "good_[0-9]+"));

    EXPECT_FALSE(filenamevalidation_compile(v, false, "other")) << "validation switched off";
    EXPECT_FALSE(v.active);
    EXPECT_TRUE(filenamevalidation_match(v, "good_1")) << "the compiled expression stays";
    EXPECT_FALSE(filenamevalidation_compile(v, true, ""));
    EXPECT_FALSE(v.active);

    Warnings warnings;
    EXPECT_FALSE(filenamevalidation_compile(v, true, "bad[0-9"));
    EXPECT_FALSE(v.active);
    EXPECT_TRUE(filenamevalidation_match(v, "good_1"));
    ASSERT_EQ(warnings.texts.size(), 1u);
    EXPECT_NE(warnings.texts[0].find("failed to compile filename validation regex: bad[0-9"), std::string::npos);
    EXPECT_NE(warnings.texts[0].find("error: "), std::string::npos);

    filenamevalidation_free(v);
}

}  // namespace

namespace {

// Lines come from every thread (the camera thread logs as it starts), so they are kept under a lock.
struct Lines {
    mutable std::mutex lock;
    std::vector<std::string> texts;
    Lines() { log_set_test_sink(&Lines::sink, this); }
    ~Lines() { log_set_test_sink(nullptr, nullptr); }
    static void sink(void* user, const logline_t* l)
    {
        auto* self = static_cast<Lines*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->texts.emplace_back(l->text, l->text_length);
    }
    int count(const std::string& t) const
    {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (const std::string& s : texts)
            n += s == t;
        return n;
    }
};

using qxtest::RunningLogic;

// The first update starts the camera thread and reports itself, the options, the network and the
// nodes (the local node joined the camera server and counts as connected); the second reports the options again (the first update applied them); then nothing until something
// moves. After a signal every update returns the exit bit alone.
TEST_F(RunningLogic, FirstAndLaterUpdatesAndTheExitSignal)
{
    Lines lines;
    const uint32_t first = update();
    EXPECT_EQ(first, LOGICUPDATE_FirstUpdate | LOGICUPDATE_Options | LOGICUPDATE_Network | LOGICUPDATE_Nodes);
    EXPECT_EQ(grid().stats.nodes_connected, 1u);
    EXPECT_TRUE(thread_is_running(logic().m_threads[qx::LOGICWORKER_Camera]));
    EXPECT_EQ(grid().sequence_num, options().sequenceNum) << "the camera thread's start sets the numbers";
    EXPECT_EQ(grid().batch_num, options().batchNum);
    EXPECT_EQ(update(), uint32_t(LOGICUPDATE_Options));
    EXPECT_EQ(logic().update(1, TIMEUNIT_Milliseconds), 0u);
    EXPECT_EQ(lines.count("starting camera thread"), 1);

    logic_signal_handler(SIGINT);
    EXPECT_EQ(update(), uint32_t(LOGICUPDATE_Exit));
    EXPECT_EQ(update(), uint32_t(LOGICUPDATE_Exit));
    EXPECT_EQ(lines.count("exit due to signal interrupt"), 2);
}

// Nothing in the program asks for the file thread yet; its starter must still bring up the right
// worker on the right node, once, for stop to end it with the others.
TEST_F(RunningLogic, FileThreadStartsOnceOnItsOwnNode)
{
    Lines lines;
    msgnode_t* node = logic().startFileThread();
    ASSERT_EQ(node, &logic().m_workerNodes[qx::LOGICWORKER_File]);
    EXPECT_TRUE(msgnode_is_attached(*node));
    EXPECT_EQ(logic().startFileThread(), node);
    EXPECT_EQ(lines.count("starting file thread"), 1);
    EXPECT_STREQ(thread_name(logic().m_threads[qx::LOGICWORKER_File]), "qx file");
}

TEST_F(RunningLogic, GridCountersAndNumbering)
{
    update();
    update();
    grid().stats.cameras_lost = 1;
    EXPECT_EQ(update(), uint32_t(LOGICUPDATE_CameraLost | LOGICUPDATE_Cameras)) << "a camera was lost";
    EXPECT_EQ(update(), 0u);
    grid().stats.cameras_lost = 0;
    EXPECT_EQ(update(), uint32_t(LOGICUPDATE_Cameras)) << "found again";

    grid().sequence_num = options().sequenceNum;
    grid().batch_num = options().batchNum + 4;
    const uint32_t batch = grid().batch_num;
    EXPECT_EQ(update(), uint32_t(LOGICUPDATE_Numbering)) << "the options stamp does not move";
    EXPECT_EQ(options().batchNum, batch);
    EXPECT_EQ(update(), 0u) << "reported once";

    // The grid counts its copies on each poll: one in progress moves the transfer counters.
    phototransfer_t* copy = phototransfer_find(grid(), PhotoId(1), true);
    ASSERT_NE(copy, nullptr);
    copy->state = PHOTOTRANSFER_Active;
    stopwatch_start(copy->waiting, 60, TIMEUNIT_Seconds);
    grid().stats.bandwidth_in = 3.5f;
    EXPECT_EQ(update(), uint32_t(LOGICUPDATE_Transfers | LOGICUPDATE_Bandwidth));
}

// The whole clipboard text becomes the session name; the change is logged once and applied, so the
// next update reports the options; an unchanged clipboard changes nothing.
TEST_F(RunningLogic, SessionNameFollowsTheClipboard)
{
    options().autofillSessionName = true;
    update();
    update();
    Lines lines;
    QGuiApplication::clipboard()->setText(QStringLiteral("  Smith Family 3 "));
    EXPECT_EQ(update(), 0u);
    EXPECT_STREQ(string_cstr(&options().sessionName), "  Smith Family 3 ");
    EXPECT_STRNE(string_cstr(&options().uniqueTag), "  Smith Family 3 ") << "its own option is off";
    EXPECT_EQ(update(), uint32_t(LOGICUPDATE_Options));
    EXPECT_EQ(update(), 0u);
    EXPECT_EQ(lines.count("updating Session Name from clipboard:   Smith Family 3 "), 1);
}

// A saved photo whose file name does not match the whole expression is reported with its full path.
TEST_F(RunningLogic, SavedPhotoNameIsValidatedAsAWhole)
{
    options().validateFilenames = true;
    string_set_cstr(&options().filenameValidation, "IMG_[0-9]+\\.jpg");
    update();
    auto saved = [&](const char* name) {
        qx::SchemaContext schema(false);
        qx::PhotoRecord photo;
        string_set_uuid(&photo.uuid);
        photo.location = PHOTOLOCATION_LocalDisk;
        string_set_cstr(&photo.name, name);
        string_format(&photo.filename, "/photos/%s", name);
        qx::DbTransaction tr = schema.beginTransaction();
        const PhotoId id = schema.insertPhoto(tr, photo);
        EXPECT_TRUE(tr.commit());
        for (gridlistener_t* listener : grid().listeners)
            if (listener->photo_saved)
                listener->photo_saved(listener->userctx, id.id);
    };
    Warnings warnings;
    saved("IMG_0042.jpg");
    EXPECT_TRUE(warnings.texts.empty());
    saved("IMG_0042.jpg.bak");
    ASSERT_EQ(warnings.texts.size(), 1u);
    EXPECT_EQ(warnings.texts[0], "photo filename validation failed for: /photos/IMG_0042.jpg.bak");

    // A pattern that does not compile turns validation off until the options change again.
    string_set_cstr(&options().filenameValidation, "IMG_[0-9");
    options().apply();
    update();
    saved("anything.png");
    EXPECT_EQ(warnings.texts.size(), 2u) << "only the compile failure";
}

}  // namespace

namespace {

// Options that arrive through the grid (a SetOptions from a master or the External API) become the
// options record's own and are saved at once.
// The grid tells its listeners of the options it was handed, and they are this computer's own.
TEST_F(RunningLogic, AppliedOptionsAreNotSavedBack)
{
    update();
    string_set_cstr(&options().sessionName, "Applied here");
    options().apply();
    EXPECT_STREQ(options().sessionName.c_str(), "Applied here");
    std::ifstream file(path_str(options().m_optionsPath).cstr);
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved.find("Applied here"), std::string::npos) << "applying writes no options file";
}

TEST_F(RunningLogic, OptionsFromTheGridAreTakenAndSaved)
{
    update();
    string_set_cstr(&grid().options.camera.session_name, "From the master");
    grid_send_options(grid(), true);
    EXPECT_STREQ(options().sessionName.c_str(), "From the master");
    std::ifstream file(path_str(options().m_optionsPath).cstr);
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find("From the master"), std::string::npos);
}

}  // namespace
