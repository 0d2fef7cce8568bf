// Camera commands in flight between computers: a command a peer sent is carried out here only while the
// peer still waits for it, judged by the peer's clock as its pings show it; a command sent to a peer that
// does not show it took it within a second fails naming the peer, and a peer's refusal is named in the
// answer in the peer's words; no latch stays engaged after an Engage that answered false, or after the
// computer that engaged it is gone.
#include "grid/grid_internal.h"
#include "grid/gridactions.h"
#include "support/dbfixture.h"
#include "support/gridfixture.h"
#include "../core/support/comma_locale.h"

#include "qx/core/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <string>

using namespace gridtest;

namespace {

class GridCommands : public GridFixture {
protected:
    void SetUp() override
    {
        GridFixture::SetUp();
        connectAll();
    }
    static bool all_cameras(msgwriter_t& w) { return msgwriter_add_str(w, CAMERAFIELD_CameraSelection, &k_all); }
    // The peer's own clock: a monotonic one, which no step of this computer's wall clock moves.
    static int64_t peer_now_us() { return time_from_ticks(time_ticks(), TIMEUNIT_Microseconds); }
    // A request as the peer sends it, stamped `age_us` before now on the peer's clock (none when negative),
    // which is `peer_clock_us` from peer_now_us.
    void inject(FakePeer& peer, uint16_t id, int64_t peer_clock_us, int64_t age_us,
                const std::function<bool(msgwriter_t&)>& fields)
    {
        Received msg = build(id, MSGTYPE_Request, [&](msgwriter_t& w) {
            return (age_us < 0 ||
                    msgwriter_add_s64(w, GRIDFIELD_NetworkTimestamp, peer_now_us() + peer_clock_us - age_us)) &&
                   (!fields || fields(w));
        });
        const_cast<msg_t*>(msg.msg())->seq_num = ++m_seq;
        peer.inject(const_cast<msg_t*>(msg.msg()));
        pump();
    }
    // The peer's last failed reply to the request injected last: its text ("ok" when it succeeded).
    std::string answerTo(const FakePeer& peer) const
    {
        for (auto it = peer.got.rbegin(); it != peer.got.rend(); ++it) {
            if (msg_type(it->msg()) != MSGTYPE_Reply || msg_seq_num(it->msg()) != m_seq)
                continue;
            if (!msg_is_nack(it->msg()))
                return "ok";
            qx::String text;
            msgdata_find_str(msg_data(it->msg()), nullptr, GRIDFIELD_CustomText, &text);
            return std::string("failed: ") + text.c_str();
        }
        return "none";
    }
    // Polls the grid (as the logic update does) until done or a generous bound.
    template <class Done>
    bool pollUntil(Done done)
    {
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !done() && std::chrono::steady_clock::now() < end;) {
            grid_poll(grid);
            pump();
            time_sleep(10, TIMEUNIT_Milliseconds);
        }
        return done();
    }
    // Answers every ping the peer got, echoing its time stamp as a computer does.
    void answerPings(FakePeer& peer)
    {
        const std::vector<Received> got = peer.got;
        for (const Received& r : got) {
            int64_t stamp = 0;
            if (r.id() != GRIDMSG_NetworkPing || msg_type(r.msg()) != MSGTYPE_Request ||
                !msgdata_find_s64(msg_data(r.msg()), nullptr, GRIDFIELD_NetworkTimestamp, &stamp))
                continue;
            Received reply = replyTo(r, [&](msgwriter_t& w) { return msgwriter_add_s64(w, GRIDFIELD_NetworkTimestamp, stamp); });
            peer.inject(const_cast<msg_t*>(reply.msg()));
        }
        pump();
    }
    // Polls the grid (as the logic update does) for about that many 10 ms rounds.
    void pollFor(int rounds)
    {
        for (int i = 0; i < rounds; ++i) {
            grid_poll(grid);
            pump();
            time_sleep(10, TIMEUNIT_Milliseconds);
        }
    }
    // The Cancel Latch requests among what a node got.
    static size_t cancels(const std::vector<Received>& got)
    {
        size_t n = 0;
        for (const Received& r : got)
            if (msg_type(r.msg()) == MSGTYPE_Request && r.id() == GRIDMSG_CancelLatch)
                n += 1;
        return n;
    }
    // A Release of the latch asked here, which the peer takes and answers with success: its answer here.
    const Received* releaseLatch(FakePeer& peer, int32_t latch)
    {
        api.got.clear();
        peer.got.clear();
        request(GRIDMSG_ReleaseLatch,
                [&](msgwriter_t& w) { return msgwriter_add_s32(w, CAMERAFIELD_CameraLatchIndex, latch); });
        pump();
        answerPings(peer);
        for (size_t i = 0; i < peer.got.size(); ++i)
            if (peer.got[i].id() == GRIDMSG_ReleaseLatch)
                peer.reply(i, true);
        pump();
        const std::vector<const Received*> got = replies();
        return got.size() == 1 ? got.front() : nullptr;
    }
    static const string_t k_all;
    uint32_t m_seq = 100;
};

const string_t GridCommands::k_all = qx_STRING_LITERAL("All");

TEST_F(GridCommands, APeersCameraCommandIsCarriedOutOnlyWhileItsSenderStillWaits)
{
    FakePeer& peer = addPeer("10.0.0.2");
    // The peer's clock is 40 s behind this one; one ping came at once, one was held 5 s by a blip: the
    // one with the least delay counts.
    const int64_t behind = -40 * 1000000LL;
    for (int64_t delay : {5000000LL, 2000LL})
        inject(peer, GRIDMSG_NetworkPing, behind, delay, nullptr);
    const auto latch = [](msgwriter_t& w) { return msgwriter_add_s32(w, CAMERAFIELD_CameraLatchIndex, 4); };
    struct Case {
        const char* what;
        uint16_t id;
        int64_t age_ms;  // on the peer's clock; -1: no time stamp (an older computer)
        std::function<bool(msgwriter_t&)> fields;
        bool carried;
    };
    const Case cases[] = {
        {"a Shoot in time", GRIDMSG_Shoot, 200, all_cameras, true},
        {"a Shoot late", GRIDMSG_Shoot, 800, all_cameras, false},
        {"a Release late", GRIDMSG_ReleaseLatch, 700, latch, false},
        {"an Autofocus in time", GRIDMSG_Autofocus, 600, all_cameras, true},
        {"an Engage late", GRIDMSG_EngageLatch, 1200, [&](msgwriter_t& w) { return all_cameras(w) && latch(w); },
         false},
        {"a Shoot of an older computer", GRIDMSG_Shoot, -1, all_cameras, true},
        {"a request that is no camera command", GRIDMSG_SetSequenceNum, 5000,
         [](msgwriter_t& w) { return msgwriter_add_u32(w, CAMERAFIELD_PhotoSequenceNum, 9); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        camera.got.clear();
        dbtest::LogCapture log;
        inject(peer, c.id, behind, c.age_ms < 0 ? -1 : c.age_ms * 1000, c.fields);
        EXPECT_EQ(camera.ids(MSGTYPE_Request), c.carried ? std::vector<uint16_t>{c.id} : std::vector<uint16_t>{});
        const std::string answer = answerTo(peer);
        if (c.carried) {
            EXPECT_EQ(answer, "ok");
        } else {
            EXPECT_NE(answer.find(" was not carried out: it came "), std::string::npos) << answer;
            EXPECT_EQ(log.count("dropping "), 1u);
        }
    }
}

// A false answer names every computer that failed, however many, each once with its cameras: a few each in
// its own words, four or more that failed for one reason together, counted past ten; a computer whose
// connection closes while its answer is awaited is named too.
TEST_F(GridCommands, AFalseAnswerNamesEveryComputerAndItsCamerasOnAGridOfAnySize)
{
    constexpr int computers = 12;
    std::vector<FakePeer*> peers;
    for (int i = 0; i <= computers; ++i)  // the last one's connection closes while it is awaited
        peers.push_back(&addPeer(("10.0.0." + std::to_string(10 + i)).c_str()));
    for (FakePeer* p : peers)
        p->got.clear();
    request(GRIDMSG_Shoot, all_cameras);
    pump();
    ASSERT_TRUE(pollUntil([&] {
        for (FakePeer* p : peers)
            if (p->got.empty() || p->got.back().id() != GRIDMSG_NetworkPing)
                return false;
        return true;
    }));
    // Four cameras of each computer busy, two waiting on a latch.
    const auto camera_text = [](int i) {
        const std::string p = "[P" + std::to_string(i);
        std::string text;
        for (const char* c : {"A", "B", "C", "D"})
            text += p + c + "] shot not taken: the camera is busy with its previous task; ";
        return text + p + "E] shot not taken: the camera waits on trigger latch 3; " + p +
               "F] shot not taken: the camera waits on trigger latch 3";
    };
    for (int i = 0; i < computers; ++i) {
        answerPings(*peers[i]);
        const Received refusal = replyTo(peers[i]->got.front(), [&](msgwriter_t& w) {
            const qx::String text(camera_text(i).c_str());
            return msgwriter_add_str(w, GRIDFIELD_CustomText, &text);
        }, false);
        peers[i]->inject(const_cast<msg_t*>(refusal.msg()));
    }
    pump();
    EXPECT_TRUE(replies().empty());
    grid_disconnect_node(grid, peers[computers]->node);
    pump();
    ASSERT_EQ(replies().size(), 1u);
    const std::string why = grid_take_failure(grid, replies().front()->msg());
    for (int i = 0; i < computers; ++i) {
        const std::string p = "[P" + std::to_string(i);
        const std::string entry = "GRID node 10.0.0." + std::to_string(10 + i) + ": 4 cameras (" + p + "A], " + p +
                                  "B], " + p + "C], " + p + "D]) shot not taken: the camera is busy with its previous task; " +
                                  p + "E] shot not taken: the camera waits on trigger latch 3; " + p +
                                  "F] shot not taken: the camera waits on trigger latch 3";
        EXPECT_NE(why.find(entry), std::string::npos) << entry << "\n" << why;
    }
    EXPECT_NE(why.find("request 2011 on GRID node 10.0.0.22: its connection closed"), std::string::npos) << why;
    EXPECT_EQ(why.find(" more)"), std::string::npos) << why;

    // Many cameras of one reason on one computer: counted past ten; a reason that names what it missed
    // stays an entry of its own.
    std::string many;
    for (int i = 0; i < 25; ++i)
        many += (i ? "; [C" : "[C") + std::to_string(i) + "] shot not taken: the camera is busy with its previous task";
    const std::vector<grid_t::failure_line_t> lines = {
        {"", "Shoot did not reach GRID node 10.0.0.9: it is Pending", true},
        {"GRID node 10.0.0.8 (qxgc)", many, false},
        {"", "[L1] shot not taken: the camera waits on trigger latch 3", false},
    };
    EXPECT_EQ(grid_compose_failure(lines, 2),
              "Shoot did not reach GRID node 10.0.0.9: it is Pending; GRID node 10.0.0.8 (qxgc): 25 cameras ([C0], "
              "[C1], [C2], [C3], [C4], [C5], [C6], [C7], [C8], [C9] and 15 more) shot not taken: the camera is busy "
              "with its previous task; [L1] shot not taken: the camera waits on trigger latch 3 (and 2 more)");
}

// A computer whose recent pings came back slowly (a loaded one) is given four of their round trips to show
// it took a command, five seconds at most; a quick one a second.
TEST(GridCommandTaken, ASlowComputerIsGivenTheTimeItsPingsTake)
{
    struct Case {
        uint32_t slowest_ping_ms;
        int64_t window_us;
    };
    const Case cases[] = {{0, 1000000}, {120, 1000000}, {250, 1000000}, {600, 2400000}, {1250, 5000000}, {9000, 5000000}};
    for (const Case& c : cases) {
        gridnode_t node;
        node.ping_slow_ms = c.slowest_ping_ms;
        EXPECT_EQ(grid_command_taken_us(node), c.window_us) << c.slowest_ping_ms;
    }
}

// A computer that shows nothing of a command within a second is given up for it, even one whose pings
// came back slowly before (a blip returns nothing at all); one whose own connection still brings its
// frames is alive and busy, and has the time its slow pings take.
TEST_F(GridCommands, ACommandAPeerDoesNotShowItTookFailsWithinASecondNamingThePeer)
{
    FakePeer& quiet = addPeer("10.0.0.2");
    FakePeer& refusing = addPeer("10.0.0.3");
    FakePeer& older = addPeer("10.0.0.4");
    FakePeer& busy = addPeer("10.0.0.5");
    quiet.node->ping_slow_ms = 1250;  // five seconds, were it heard from
    busy.node->ping_slow_ms = 1250;
    for (FakePeer* p : {&quiet, &refusing, &older, &busy})
        p->got.clear();
    dbtest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    request(GRIDMSG_Shoot, all_cameras);
    pump();
    // The busy peer's frames keep coming while it is awaited.
    const auto heard = [&] { busy.node->heard_us = grid_clock_us(); };
    // The ping after the Shoot: the refusing and the older peer answer it, the quiet one (cut off) does not.
    ASSERT_TRUE(pollUntil([&] { return heard(), !refusing.got.empty() && refusing.got.back().id() == GRIDMSG_NetworkPing; }));
    ASSERT_TRUE(pollUntil([&] { return heard(), !older.got.empty() && older.got.back().id() == GRIDMSG_NetworkPing; }));
    for (FakePeer* p : {&refusing, &older})
        answerPings(*p);
    // The refusing peer names its camera; the older one says only that it failed.
    const Received refusal = replyTo(refusing.got.front(), [](msgwriter_t& w) {
        const string_t text = qx_STRING_LITERAL("[CAM3] shot not taken: the camera is busy with its previous task");
        return msgwriter_add_str(w, GRIDFIELD_CustomText, &text);
    }, false);
    refusing.inject(const_cast<msg_t*>(refusal.msg()));
    older.reply(0, false);
    pump();
    EXPECT_TRUE(replies().empty()) << "the quiet peer still has its second";
    const char* quiet_line = " did not reach GRID node 10.0.0.2: it did not show it took it within ";
    ASSERT_TRUE(pollUntil([&] { return heard(), log.count(quiet_line) == 1; }));
    // A second, scaled as the commands' limits are, and what that scale allows a loaded machine.
    const auto second = std::chrono::microseconds(GRID_COMMAND_TAKEN_US * grid_timing_scale());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * second) << "not the slow pings' five seconds";
    EXPECT_EQ(log.count("10.0.0.2 has not shown it took"), 0u);
    // The busy peer's line may come a poll after the quiet peer's on a loaded machine.
    EXPECT_TRUE(pollUntil([&] { return heard(), log.count("10.0.0.5 has not shown it took") == 1; }));
    // The busy peer shows it took the Shoot after its second and answers: it is not named.
    ASSERT_TRUE(pollUntil([&] { return heard(), std::chrono::steady_clock::now() > start + second + second / 2; }));
    EXPECT_TRUE(replies().empty());
    answerPings(busy);
    busy.reply(0, true);
    pump();
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_TRUE(msg_is_nack(replies().front()->msg()));
    const std::string why = grid_take_failure(grid, replies().front()->msg());
    // (The tests register no message names: a request is named by its number here.)
    EXPECT_NE(why.find(std::string(quiet_line) + (grid_timing_scale() == 1 ? "a second" : "")), std::string::npos) << why;
    EXPECT_NE(why.find("GRID node 10.0.0.3: [CAM3] shot not taken: the camera is busy"), std::string::npos) << why;
    EXPECT_NE(why.find("GRID node 10.0.0.4: request 2011 failed there"), std::string::npos) << why;
    EXPECT_EQ(why.find("10.0.0.5"), std::string::npos) << why;
    // The quiet peer's answer, should it still come, completes nothing.
    quiet.reply(0, true);
    pump();
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_EQ(array_size(grid.taskpool.tasks), 0u);
}

// The times in the grid's answers and log lines read with a point under a comma-decimal locale, set for
// the process (a script's setlocale) or for the thread that makes them (one the core did not start):
// a late command dropped, an answer that did not come, a computer given up after its slow pings' time.
TEST_F(GridCommands, TheTimesInAnswersReadWithAPointWhateverTheLocale)
{
    const std::string comma = comma_locale();
    if (comma.empty())
        GTEST_SKIP() << "no comma-decimal locale could be made (localedef and the locales package)";
    FakePeer& late = addPeer("10.0.0.9");
    inject(late, GRIDMSG_NetworkPing, 0, 1000, nullptr);
    for (const bool own_thread : {false, true}) {
        SCOPED_TRACE(own_thread ? "the thread's locale" : "the process's locale");
        const locale_t numbers = newlocale(LC_NUMERIC_MASK, comma.c_str(), locale_t(0));
        ASSERT_NE(numbers, locale_t(0));
        locale_t before = locale_t(0);
        if (own_thread)
            before = uselocale(numbers);
        else
            ASSERT_NE(setlocale(LC_ALL, comma.c_str()), nullptr);
        struct PutBack {
            locale_t numbers, before;
            ~PutBack()
            {
                if (before)
                    uselocale(before);
                setlocale(LC_ALL, "C");
                freelocale(numbers);
            }
        } put_back{numbers, before};
        char probe[16];
        std::snprintf(probe, sizeof(probe), "%.1f", 2.5);
        ASSERT_EQ(std::string(probe), own_thread ? "2,5" : "2.5") << "the thread's numbers as the case sets them";

        dbtest::LogCapture log;
        inject(late, GRIDMSG_Shoot, 0, 2600000, all_cameras);
        // A Shoot to a peer that took it and never answers, and to one given up after its slow pings'
        // time: both are made due at once rather than waited for.
        FakePeer& silent = addPeer(own_thread ? "10.0.0.2" : "10.0.0.4");
        FakePeer& slow = addPeer(own_thread ? "10.0.0.3" : "10.0.0.5");
        for (FakePeer* p : {&silent, &slow})
            p->got.clear();
        api.got.clear();
        request(GRIDMSG_Shoot, all_cameras);
        pump();
        ASSERT_TRUE(pollUntil([&] { return !silent.got.empty() && silent.got.back().id() == GRIDMSG_NetworkPing; }));
        answerPings(silent);
        ASSERT_EQ(silent.node->commands.size(), 1u);
        ASSERT_TRUE(silent.node->commands.front().taken);
        silent.node->commands.front().due_us = 0;
        ASSERT_EQ(slow.node->commands.size(), 1u);
        gridnode_t::command_t& waited = slow.node->commands.front();
        waited.waited = true;
        waited.given_us -= 2400000;
        waited.due_us = 0;
        slow.node->heard_us = 0;
        ASSERT_TRUE(pollUntil([&] { return !replies().empty(); }));
        const std::string why = grid_take_failure(grid, replies().front()->msg());

        struct Text {
            const char* what;
            std::string said;  // where the users and the peers read it
            const char* expected;
        };
        const Text texts[] = {
            {"a late command dropped", answerTo(late), "it came 2.6 s after it was sent (0.50 s at most)"},
            {"an answer that did not come", why, "its answer did not come within 6.0 s"},
            {"a computer given up", why, "it did not show it took it within 2.4 s"},
        };
        for (const Text& t : texts) {
            SCOPED_TRACE(t.what);
            EXPECT_NE(t.said.find(t.expected), std::string::npos) << t.said;
            EXPECT_EQ(log.count(t.expected), 1u);
        }
        grid_remove_node(grid, silent.node);
        grid_remove_node(grid, slow.node);
    }
}

// A step of this computer's wall clock (a time service setting it) between a peer's pings and its
// command, or between this computer's command and its ping, moves no command's age: a peer's command in
// time is carried out and a late one dropped, and a command this computer sent is shown taken.
TEST_F(GridCommands, AWallClockStepMovesNoCommandsAge)
{
    FakePeer& peer = addPeer("10.0.0.2");
    const int64_t behind = -40 * 1000000LL;
    inject(peer, GRIDMSG_NetworkPing, behind, 2000, nullptr);
    struct Case {
        const char* what;
        int64_t step_s;
        int64_t age_ms;
        bool carried;
    };
    const Case cases[] = {
        {"forward, in time", 30, 200, true},
        {"forward, late", 30, 800, false},
        {"back, in time", -30, 200, true},
        {"back, late", -30, 800, false},
    };
    // Set right again however the test ends.
    struct Steps {
        int64_t total = 0;
        ~Steps() { time_step_wall_clock(-total); }
    } steps;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        time_step_wall_clock(c.step_s * 1000000);
        steps.total += c.step_s * 1000000;
        camera.got.clear();
        inject(peer, GRIDMSG_Shoot, behind, c.age_ms * 1000, all_cameras);
        EXPECT_EQ(camera.ids(MSGTYPE_Request).size(), c.carried ? 1u : 0u);
        EXPECT_EQ(answerTo(peer) == "ok", c.carried) << answerTo(peer);
    }
    // This computer's Shoot, its clock set back a minute before the ping that follows it.
    peer.got.clear();
    request(GRIDMSG_Shoot, all_cameras);
    pump();
    time_step_wall_clock(-60 * 1000000LL);
    steps.total -= 60 * 1000000LL;
    ASSERT_TRUE(pollUntil([&] { return !peer.got.empty() && peer.got.back().id() == GRIDMSG_NetworkPing; }));
    answerPings(peer);
    pollFor(150);  // past the second in which it must show it took it
    EXPECT_TRUE(replies().empty()) << "taken: it waits for its answer";
    peer.reply(0, true);
    pump();
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_FALSE(msg_is_nack(replies().front()->msg())) << grid_take_failure(grid, replies().front()->msg());
}

// A command a peer took waits for its answer as long as the cameras may take and about a second more,
// and not at all once the link to the peer is given up: one Shoot to four peers, each a case.
TEST_F(GridCommands, ACommandAPeerTookFailsWhenItsAnswerIsLostAndNamesThePeer)
{
    struct Case {
        const char* what;
        const char* address;
        bool acks;     // answers the ping after the Shoot
        bool answers;  // answers the Shoot, just before its answer is due
        bool dropped;  // its link is given up while the answer is awaited
        bool heard;    // its own connection brought a frame a moment before
        bool alive;    // and its frames keep coming after (its process did not end with the link)
        const char* named;  // how the answer names it (null: not at all)
    };
    const Case cases[] = {
        {"answer lost after the ack", "10.0.0.2", true, false, true, false, false,
         "on GRID node 10.0.0.2: it took the command, its answer was lost (link dropped)"},
        {"no ack", "10.0.0.3", false, false, true, false, false,
         " did not reach GRID node 10.0.0.3: it did not show it took it"},
        {"answer just before it is due", "10.0.0.4", true, true, false, false, false, nullptr},
        {"answer never comes, link up", "10.0.0.5", true, false, false, false, false,
         "on GRID node 10.0.0.5: it took the command, its answer did not come within 6.0 s"},
        {"link given up, the peer's frames still come", "10.0.0.6", true, true, true, true, true, nullptr},
        {"link closed just after a frame, then nothing (the peer's process ended)", "10.0.0.7", true, false, true,
         true, false, "on GRID node 10.0.0.7: it took the command, then its connection closed before its answer came"},
    };
    std::vector<FakePeer*> peers;
    for (const Case& c : cases)
        peers.push_back(&addPeer(c.address));
    for (FakePeer* p : peers)
        p->got.clear();
    request(GRIDMSG_Shoot, all_cameras);
    pump();
    const auto pinged = [](const FakePeer& p) {
        for (const Received& r : p.got)
            if (r.id() == GRIDMSG_NetworkPing)
                return true;
        return false;
    };
    ASSERT_TRUE(pollUntil([&] {
        for (FakePeer* p : peers)
            if (!pinged(*p))
                return false;
        return true;
    }));
    for (size_t i = 0; i < peers.size(); ++i)
        if (cases[i].acks)
            answerPings(*peers[i]);
    const auto acked = std::chrono::steady_clock::now();

    // The link is given up: the command the peer took fails at once, the one not shown taken waits for
    // its second as before.
    dbtest::LogCapture log;
    for (size_t i = 0; i < peers.size(); ++i) {
        if (cases[i].heard)
            peers[i]->node->heard_us = grid_clock_us();
        if (cases[i].dropped)
            grid_link_dropped(grid, peers[i]->node);
    }
    pump();
    EXPECT_EQ(log.count(cases[0].named), 1u) << "at once";
    EXPECT_EQ(log.count(cases[1].named), 0u);
    // Its answer, should it still come, changes nothing, and is no stranger's (a Debug line).
    const bool debug = log_is_enabled(LOGLEVEL_Debug, LOGCATEGORY_Network);
    log_enable(LOGLEVEL_Debug, LOGCATEGORY_Network, true);
    peers[0]->reply(0, true);
    pump();
    log_enable(LOGLEVEL_Debug, LOGCATEGORY_Network, debug);
    EXPECT_EQ(log.count("came after its command failed there: it changes nothing"), 1u);
    EXPECT_EQ(log.count("matches no request"), 0u);

    // The one that answers just before its answer is due is taken; the other is failed when it is due.
    // The one whose connection closed and that is heard no more failed within about a second, long
    // before then.
    bool closed_failed_early = false;
    ASSERT_TRUE(pollUntil([&] {
        for (size_t i = 0; i < peers.size(); ++i)
            if (cases[i].alive)
                peers[i]->node->heard_us = grid_clock_us();
        closed_failed_early = closed_failed_early || log.count(cases[5].named) == 1;
        return std::chrono::steady_clock::now() > acked + std::chrono::milliseconds(5500);
    }));
    EXPECT_TRUE(closed_failed_early);
    EXPECT_TRUE(replies().empty());
    for (size_t i = 0; i < peers.size(); ++i)
        if (cases[i].answers)
            peers[i]->reply(0, true);
    pump();
    ASSERT_TRUE(pollUntil([&] { return !replies().empty(); }));
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_TRUE(msg_is_nack(replies().front()->msg()));
    const std::string why = grid_take_failure(grid, replies().front()->msg());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.named)
            EXPECT_NE(why.find(c.named), std::string::npos) << why;
        else
            EXPECT_EQ(why.find(c.address), std::string::npos) << why;
    }
    EXPECT_EQ(array_size(grid.taskpool.tasks), 0u);
}

TEST_F(GridCommands, NoLatchStaysEngagedAfterAFailedEngageOrOnceItsComputerIsGone)
{
    FakePeer& peer = addPeer("10.0.0.2");
    const auto latch = [](msgwriter_t& w) { return all_cameras(w) && msgwriter_add_s32(w, CAMERAFIELD_CameraLatchIndex, 6); };
    // An Engage the peer refuses answers false, and is cancelled here and on the peer until it took it.
    peer.got.clear();
    request(GRIDMSG_EngageLatch, latch);
    pump();
    ASSERT_FALSE(peer.got.empty());
    peer.reply(0, false);
    pump();
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_TRUE(msg_is_nack(replies().front()->msg()));
    ASSERT_TRUE(pollUntil([&] { return cancels(camera.got) == 1 && cancels(peer.got) >= 2; }))
        << "the cancel goes again while the peer has not shown it took it";
    // Its ping answered: taken, and sent no more.
    answerPings(peer);
    const size_t sent = cancels(peer.got);
    pollFor(80);
    EXPECT_LE(cancels(peer.got), sent + 1) << "at most the one on its way when the ping came";

    // A Release of that latch fires no camera and says so, naming what the Engage missed; once the latch
    // is engaged again, a Release answers as ever.
    for (bool engaged_again : {false, true}) {
        SCOPED_TRACE(engaged_again ? "engaged again" : "after the failed Engage");
        if (engaged_again) {
            api.got.clear();
            peer.got.clear();
            request(GRIDMSG_EngageLatch, latch);
            pump();
            answerPings(peer);
            peer.reply(0, true);
            pump();
            ASSERT_EQ(replies().size(), 1u);
            ASSERT_FALSE(msg_is_nack(replies().front()->msg()));
        }
        const Received* answer = releaseLatch(peer, 6);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(msg_is_nack(answer->msg()), !engaged_again);
        const std::string why = grid_take_failure(grid, answer->msg());
        EXPECT_EQ(why.find("trigger latch 6 fires no camera: its Engage answered false (GRID node 10.0.0.2: "),
                  engaged_again ? std::string::npos : 0u)
            << why;
    }

    // The peer engages a latch here and is let go: the latch ends with it.
    camera.got.clear();
    inject(peer, GRIDMSG_EngageLatch, 0, -1, latch);
    EXPECT_EQ(camera.ids(MSGTYPE_Request), std::vector<uint16_t>{GRIDMSG_EngageLatch});
    grid_disconnect_node(grid, peer.node);
    ASSERT_TRUE(pollUntil([&] { return cancels(camera.got) == 1; }));
}

// A Release that another computer refused or dropped as late (however long this computer waited for it:
// one whose pings come back slowly is waited for up to five seconds) left its cameras in the latch: it
// is cancelled there, again half a second apart until that computer took it; one taken is not. The
// computer that drops a late Release ends the latch itself, and the next Shoot is carried out.
TEST_F(GridCommands, AReleaseDroppedOrRefusedAnywhereEndsItsLatchThere)
{
    struct Case {
        const char* what;
        uint32_t slowest_ping_ms;
        bool refuses;
        const char* text;  // what its failed reply says
    };
    const Case cases[] = {
        {"dropped as late by a computer with slow pings", 1250, true,
         "request 2056 was not carried out: it came 0.6 s after it was sent (0.50 s at most)"},
        {"refused by a computer with quick pings", 0, true, "[CAM3] does not fire on trigger latch 6: its latched capture failed"},
        {"taken", 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePeer& peer = addPeer("10.0.0.2");
        peer.node->ping_slow_ms = c.slowest_ping_ms;
        api.got.clear();
        peer.got.clear();
        request(GRIDMSG_ReleaseLatch,
                [&](msgwriter_t& w) { return msgwriter_add_s32(w, CAMERAFIELD_CameraLatchIndex, 6); });
        pump();
        ASSERT_FALSE(peer.got.empty());
        ASSERT_EQ(peer.got.front().id(), GRIDMSG_ReleaseLatch);
        const Received answer = replyTo(peer.got.front(), [&](msgwriter_t& w) {
            const qx::String text(c.text ? c.text : "");
            return !c.refuses || msgwriter_add_str(w, GRIDFIELD_CustomText, &text);
        }, !c.refuses);
        peer.inject(const_cast<msg_t*>(answer.msg()));
        pump();
        ASSERT_EQ(replies().size(), 1u) << "answered as soon as the computer said so";
        EXPECT_EQ(msg_is_nack(replies().front()->msg()), c.refuses);
        if (c.refuses) {
            EXPECT_NE(grid_take_failure(grid, replies().front()->msg()).find(std::string("GRID node 10.0.0.2: ") + c.text),
                      std::string::npos);
            ASSERT_TRUE(pollUntil([&] { return cancels(peer.got) >= 2; })) << "sent again until taken";
            answerPings(peer);
            const size_t sent = cancels(peer.got);
            pollFor(80);
            EXPECT_LE(cancels(peer.got), sent + 1) << "at most the one on its way when the ping came";
        } else {
            answerPings(peer);
            pollFor(80);
            EXPECT_EQ(cancels(peer.got), 0u);
        }
        grid_remove_node(grid, peer.node);
    }

    // The other end: a peer's Release that comes late here ends the latch it engaged, and a Shoot in time
    // afterwards is carried out.
    FakePeer& peer = addPeer("10.0.0.3");
    inject(peer, GRIDMSG_NetworkPing, 0, 1000, nullptr);
    const auto latch = [](msgwriter_t& w) { return all_cameras(w) && msgwriter_add_s32(w, CAMERAFIELD_CameraLatchIndex, 6); };
    inject(peer, GRIDMSG_EngageLatch, 0, 1000, latch);
    camera.got.clear();
    dbtest::LogCapture log;
    inject(peer, GRIDMSG_ReleaseLatch, 0, 700000, latch);
    EXPECT_TRUE(camera.ids(MSGTYPE_Request).empty()) << "dropped";
    ASSERT_TRUE(pollUntil([&] { return cancels(camera.got) == 1; }));
    EXPECT_EQ(log.count("cancelling trigger latch 6 on this computer's cameras: its request 2056 from GRID node 10.0.0.3 came late"),
              1u);
    camera.got.clear();
    inject(peer, GRIDMSG_Shoot, 0, 1000, all_cameras);
    EXPECT_EQ(camera.ids(MSGTYPE_Request), std::vector<uint16_t>{GRIDMSG_Shoot});
    pollFor(80);
    EXPECT_EQ(cancels(camera.got), 0u) << "cancelled once";
}

// A Shoot that another computer dropped as late did not fire there: the answer names that computer with
// the reason its failed reply gave (the words the dropping computer writes, taken from this computer's
// own dropping of a late Shoot), whether that reply comes before the ping's answer that shows the Shoot
// taken or after it, never that its answer was lost; a link given up afterwards changes nothing.
TEST_F(GridCommands, AShootAnotherComputerDroppedAsLateIsNamedAsNotFiredThere)
{
    FakePeer& late = addPeer("10.0.0.3");
    inject(late, GRIDMSG_NetworkPing, 0, 1000, nullptr);
    inject(late, GRIDMSG_Shoot, 0, 2600000, all_cameras);
    const std::string dropped = answerTo(late);
    ASSERT_EQ(dropped.rfind("failed: ", 0), 0u) << dropped;
    const std::string reason = dropped.substr(std::string("failed: ").size());
    ASSERT_NE(reason.find(" was not carried out: it came 2.6 s after it was sent"), std::string::npos) << reason;
    grid_remove_node(grid, late.node);

    for (const bool ping_first : {false, true}) {
        SCOPED_TRACE(ping_first ? "the ping's answer first" : "the failed reply first");
        FakePeer& peer = addPeer("10.0.0.2");
        peer.node->ping_slow_ms = 1250;
        api.got.clear();
        peer.got.clear();
        dbtest::LogCapture log;
        request(GRIDMSG_Shoot, all_cameras);
        pump();
        ASSERT_FALSE(peer.got.empty());
        const Received shoot = peer.got.front();
        ASSERT_EQ(shoot.id(), GRIDMSG_Shoot);
        const Received refusal = replyTo(shoot, [&](msgwriter_t& w) {
            const qx::String text(reason.c_str());
            return msgwriter_add_str(w, GRIDFIELD_CustomText, &text);
        }, false);
        if (ping_first) {
            ASSERT_TRUE(pollUntil([&] {
                peer.node->heard_us = grid_clock_us();
                return peer.got.back().id() == GRIDMSG_NetworkPing;
            }));
            answerPings(peer);
        }
        peer.inject(const_cast<msg_t*>(refusal.msg()));
        pump();
        grid_link_dropped(grid, peer.node);
        ASSERT_EQ(replies().size(), 1u) << "answered as soon as the computer said so";
        EXPECT_TRUE(msg_is_nack(replies().front()->msg()));
        const std::string why = grid_take_failure(grid, replies().front()->msg());
        EXPECT_NE(why.find("GRID node 10.0.0.2: " + reason), std::string::npos) << why;
        EXPECT_EQ(why.find("its answer"), std::string::npos) << why;
        EXPECT_EQ(log.count("its answer was lost"), 0u);
        grid_remove_node(grid, peer.node);
    }
}

// The window's own Engage, which no requester waits for, is cancelled on every computer as a
// requester's is when it fails anywhere: refused by another computer or by this one's cameras, or not
// shown taken by a computer; one taken everywhere stays engaged.
TEST_F(GridCommands, TheWindowsOwnEngageThatFailsIsCancelledOnEveryComputer)
{
    struct Case {
        const char* what;
        const char* address;
        bool peer_acks;
        bool peer_refuses;
        bool cameras_refuse;  // this computer's camera server
        const char* reason;   // what a Release of the latch names (null: the Engage held)
    };
    const Case cases[] = {
        {"another computer refuses", "10.0.0.2", true, true, false,
         "GRID node 10.0.0.2: [CAM3] cannot take its latched capture"},
        {"this computer's cameras refuse", "10.0.0.3", true, false, true, "(this computer's cameras: request "},
        {"another computer does not show it took it", "10.0.0.4", false, false, false,
         "did not reach GRID node 10.0.0.4: it did not show it took it within a second"},
        {"taken everywhere", "10.0.0.5", true, false, false, nullptr},
    };
    cameraselection_t all;
    all.mode = CAMERASELECTION_All;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePeer& peer = addPeer(c.address);
        peer.got.clear();
        camera.got.clear();
        camera.fail = c.cameras_refuse;
        dbtest::LogCapture log;
        grid_engage_latch(grid, all, 6);
        pump();
        camera.fail = false;
        ASSERT_FALSE(peer.got.empty());
        ASSERT_EQ(peer.got.front().id(), GRIDMSG_EngageLatch);
        ASSERT_TRUE(pollUntil([&] { return peer.got.back().id() == GRIDMSG_NetworkPing; }));
        if (c.peer_acks)
            answerPings(peer);
        if (c.peer_refuses) {
            const Received refusal = replyTo(peer.got.front(), [](msgwriter_t& w) {
                const string_t text = qx_STRING_LITERAL("[CAM3] cannot take its latched capture");
                return msgwriter_add_str(w, GRIDFIELD_CustomText, &text);
            }, false);
            peer.inject(const_cast<msg_t*>(refusal.msg()));
        } else if (c.peer_acks) {
            peer.reply(0, true);
        }
        pump();
        if (c.reason) {
            ASSERT_TRUE(pollUntil([&] { return cancels(camera.got) >= 1 && cancels(peer.got) >= 1; }));
            EXPECT_EQ(log.count("answered false: trigger latch 6 is cancelled on every computer"), 1u);
        } else {
            pollFor(150);  // past the second in which the peer shows it took it
            EXPECT_EQ(cancels(camera.got) + cancels(peer.got), 0u);
        }
        // A Release of the latch then fires no camera, naming what the Engage missed.
        const Received* answer = releaseLatch(peer, 6);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(msg_is_nack(answer->msg()), c.reason != nullptr);
        const std::string why = grid_take_failure(grid, answer->msg());
        if (c.reason) {
            EXPECT_EQ(why.find("trigger latch 6 fires no camera: its Engage answered false ("), 0u) << why;
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
        grid_remove_node(grid, peer.node);
    }
}

}  // namespace
