// The change bits of the periodic update and filename validation.
#include "app/logic_update.h"

#include "app/logic.h"
#include "qx/core/msgnode.h"

#include <csignal>

#include "qx/core/context.h"
#include "qx/core/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
    const logiccounters_t zero{};
    struct Case {
        const char* what;
        bool warning_seen;
        logiccounters_t seen;
        bool warning;
        logiccounters_t now;
        uint32_t bits;
    };
    logiccounters_t lost1 = zero;
    lost1.cameras[2] = 1;
    logiccounters_t lost2 = zero;
    lost2.cameras[2] = 2;
    logiccounters_t cams = zero;
    cams.cameras[0] = 3;
    logiccounters_t nodes = zero;
    nodes.nodes[1] = 1;
    logiccounters_t transfers = zero;
    transfers.transfers[2] = 9;
    logiccounters_t bw = zero;
    bw.bandwidth[1] = 1.5f;
    logiccounters_t nan = zero;
    nan.bandwidth[0] = std::numeric_limits<float>::quiet_NaN();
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

struct Lines {
    std::vector<std::string> texts;
    Lines() { log_set_test_sink(&Lines::sink, this); }
    ~Lines() { log_set_test_sink(nullptr, nullptr); }
    static void sink(void* user, const logline_t* l) { static_cast<Lines*>(user)->texts.emplace_back(l->text, l->text_length); }
    int count(const std::string& t) const
    {
        int n = 0;
        for (const std::string& s : texts)
            n += s == t;
        return n;
    }
};

// Without an application record: the first update starts the camera thread and reports the first
// update and the network; later ones report nothing new; after a signal only the exit bit.
TEST_F(LogicUpdate, FirstAndLaterUpdatesAndTheExitSignal)
{
    Lines lines;
    {
        qx::Logic logic;
        logic_install_signals();
        const uint32_t first = logic.update(0, TIMEUNIT_Zero);
        EXPECT_EQ(first, LOGICUPDATE_FirstUpdate | LOGICUPDATE_Network);
        EXPECT_TRUE(thread_is_running(logic.m_threads[qx::LOGICWORKER_Camera]));
        EXPECT_EQ(logic.update(1, TIMEUNIT_Milliseconds), 0u);
        EXPECT_EQ(lines.count("starting camera thread"), 1);

        logic_signal_handler(SIGINT);
        EXPECT_EQ(logic.update(0, TIMEUNIT_Zero), LOGICUPDATE_Exit);
        EXPECT_EQ(logic.update(0, TIMEUNIT_Zero), LOGICUPDATE_Exit);
        EXPECT_EQ(lines.count("exit due to signal interrupt"), 2);

        msg_send_eom(msgnode_id(logic.m_workerNodes[qx::LOGICWORKER_Camera]));
        EXPECT_TRUE(thread_join(logic.m_threads[qx::LOGICWORKER_Camera], 10, TIMEUNIT_Seconds));
        logic_restore_signals();
    }
}

}  // namespace
