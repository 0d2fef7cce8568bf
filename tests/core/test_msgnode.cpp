// Message nodes: requests, replies, events, self-sends, end of messages and cross-thread traffic.
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"

#include "support/core_fixture.h"
#include "support/msgnode_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer through this macro and Clang through __has_feature, so both routes
// set the one flag that shortens the stress test at the end.
#define QX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse the call, even behind a defined() check in the same condition.
#define QX_TSAN 1
#endif
#endif

namespace {

using qxtest::header;
using qxtest::Node;

// Every log text, for the warnings of the bus.
struct Capture {
    // Guards texts. Several tests run nodes on worker threads while a capture is installed, so
    // sink may be entered from more than one thread.
    std::mutex mutex;
    std::vector<std::string> texts;
    // The sink gets this object's address, so a capture must stay where it was built. The
    // destructor unhooks it before mutex and texts are destroyed.
    Capture() { log_set_test_sink(&Capture::sink, this); }
    ~Capture() { log_set_test_sink(nullptr, nullptr); }
    static void sink(void* user, const logline_t* l)
    {
        Capture* c = static_cast<Capture*>(user);
        std::lock_guard<std::mutex> lock(c->mutex);
        // The line is copied with its explicit length, so the text stays readable after the call
        // and needs no terminator.
        c->texts.emplace_back(l->text, l->text_length);
    }
    // Counts the lines that begin with start. A line that has the words further in is not counted,
    // so callers pass the exact opening of the message.
    int count(const std::string& start)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        // Searching backwards from position 0 can match at index 0 alone, which makes this a
        // prefix test; the comparison then adds 1 or 0.
        for (const std::string& t : texts)
            n += t.rfind(start, 0) == 0;
        return n;
    }
};

struct MsgNode : qxtest::ContextTest {};

// The exact ids need numbering that starts afresh for the test. The next test relies on the same
// when it expects 3 and 5.
TEST_F(MsgNode, IdsStartAtOneAndIncrease)
{
    msgnode_t a, b;
    msgnode_init(a);
    msgnode_init(b);
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(b.id, 2u);
    msgnode_free(a);
    msgnode_free(b);
}

TEST_F(MsgNode, RequestAndAckFollowTheWorkedExample)
{
    // These nodes exist to use up ids 1, 2 and 4. The order of the declarations and init calls
    // matters: it gives a id 3 and b id 5, which cannot be mistaken for the session number 1 in
    // the checks below.
    msgnode_t pad1, pad2, pad4;
    msgnode_init(pad1);
    msgnode_init(pad2);
    Node a;  // id 3
    msgnode_init(pad4);
    Node b;  // id 5
    ASSERT_EQ(a.id(), 3u);
    ASSERT_EQ(b.id(), 5u);
    ASSERT_TRUE(a.attach());
    ASSERT_TRUE(b.attach());
    uint64_t owed_in_handler = 0;
    b.on_msg = [&](Node& self, const msg_t* request) {
        // Read before the ack, to show that the request is entered in owed before the handler
        // runs. The ack then takes the entry out again.
        owed_in_handler = array_size(self.node.owed);
        EXPECT_TRUE(msgnode_ack(self.node, request, nullptr));
        EXPECT_EQ(array_size(self.node.owed), 0u) << "removed as the reply is sent";
    };

    msg_t req = header(2001);
    ASSERT_TRUE(msgnode_request(a.node, b.id(), 42, &req));
    // msgnode_request fills in the caller's header in place, so the checks read req itself. The
    // first request takes number 0 and leaves request_seq at 1 for the next.
    EXPECT_EQ(req.seq_num, 0u);
    EXPECT_EQ(req.user_id, 42u);
    EXPECT_EQ(msg_type(&req), MSGTYPE_Request);
    EXPECT_EQ(req.src_id, 3u);
    EXPECT_EQ(req.src_session, 1u);
    EXPECT_EQ(req.dst_id, 5u);
    // A request goes out with destination session 0, whereas the reply further down carries
    // session 1, copied from the request's src_session.
    EXPECT_EQ(req.dst_session, 0u);
    EXPECT_EQ(a.node.request_seq, 1u);
    EXPECT_EQ(msgnode_num_outstanding(a.node), 1u);
    EXPECT_TRUE(b.got.empty()) << "never handled on the sender's stack";

    msgchannel_dispatch(0, TIMEUNIT_Zero);
    ASSERT_EQ(b.got.size(), 1u);
    EXPECT_EQ(owed_in_handler, 1u);
    ASSERT_EQ(a.got.size(), 1u) << "the reply, sent from channel A, arrives through B in the same call";
    const msg_t& reply = a.got[0];
    EXPECT_EQ(reply.num_bytes, 64u);
    EXPECT_EQ(reply.msg_id, 2001);
    EXPECT_EQ(reply.seq_num, 0u);
    EXPECT_EQ(reply.user_id, 42u);
    EXPECT_EQ(msg_type(&reply), MSGTYPE_Reply);
    EXPECT_EQ(reply.flags, 0u);
    EXPECT_EQ(reply.src_id, 5u);
    EXPECT_EQ(reply.src_session, 1u);
    EXPECT_EQ(reply.dst_id, 3u);
    EXPECT_EQ(reply.dst_session, 1u);
    EXPECT_EQ(msgnode_num_outstanding(a.node), 0u);
    EXPECT_EQ(a.node.replies_received, 1u);
    EXPECT_EQ(b.node.requests_received, 1u);
    EXPECT_EQ(b.node.replies_sent, 1u);
    for (msgnode_t* n : {&pad1, &pad2, &pad4})
        msgnode_free(*n);
}

TEST_F(MsgNode, NackWithoutBodyAndQuietRequests)
{
    Node a, b;
    ASSERT_TRUE(a.attach());
    ASSERT_TRUE(b.attach());
    b.on_msg = [](Node& self, const msg_t* request) { msgnode_nack(self.node, request, nullptr); };

    msg_t req = header(77);
    req.flags = MSGFLAG_Quiet;
    ASSERT_TRUE(msgnode_request(a.node, b.id(), 9, &req));
    EXPECT_EQ(msgnode_num_outstanding(a.node), 0u) << "quiet requests are not tracked";
    msg_t loud = header(78);
    ASSERT_TRUE(msgnode_request(a.node, b.id(), 10, &loud));
    // Sending runs no handler, so this one is in place in time for both requests. The quiet one
    // must leave nothing in owed, yet it is still answered.
    b.on_msg = [](Node& self, const msg_t* request) {
        if (request->flags & MSGFLAG_Quiet) {
            EXPECT_EQ(array_size(self.node.owed), 0u);
        }
        msgnode_nack(self.node, request, nullptr);
    };
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    // Both nacks reach a, including the one for the untracked quiet request. Quiet requests use up
    // a number too: that one had 0, so the loud one at index 1 has 1.
    ASSERT_EQ(a.got.size(), 2u);
    const msg_t& nack = a.got[1];
    EXPECT_EQ(nack.num_bytes, 64u);
    EXPECT_TRUE(msg_is_nack(&nack));
    EXPECT_EQ(nack.msg_id, 78);
    EXPECT_EQ(nack.seq_num, 1u);
    EXPECT_EQ(nack.user_id, 10u);
    EXPECT_EQ(nack.dst_session, loud.src_session);
    EXPECT_EQ(msgnode_num_outstanding(a.node), 0u);
    EXPECT_EQ(array_size(b.node.owed), 0u);

    // Replying to something that is not a request sends nothing.
    msg_t ev = header(5);
    ev.type = MSGTYPE_Event;
    EXPECT_FALSE(msgnode_nack(b.node, &ev, nullptr));
}

TEST_F(MsgNode, SelfSendsAlternateBetweenTheTwoChannels)
{
    Node a, b;
    ASSERT_TRUE(a.attach());
    ASSERT_TRUE(b.attach());
    // a forwards the first message it gets to b; b forwards its first to a.
    a.on_msg = [&](Node& self, const msg_t*) {
        // Node stores a message in got before it calls on_msg, so size 1 means the first message.
        // Forwarding just that one ends the exchange after three deliveries: a, b, then a again.
        if (self.got.size() == 1) {
            msg_t m = header(3);
            msgnode_request(self.node, b.id(), 0, &m);
        }
    };
    b.on_msg = [&](Node& self, const msg_t*) {
        if (self.got.size() == 1) {
            msg_t m = header(4);
            msgnode_request(self.node, a.id(), 0, &m);
        }
    };
    msg_t m = header(2);
    ASSERT_TRUE(msg_send(a.id(), &m));  // outside dispatch: channel A
    EXPECT_TRUE(a.got.empty());
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    // a ran from A, so its send to b went to B and was handled in the same call; b's send from B went to
    // A for the next call.
    EXPECT_EQ(a.got.size(), 1u);
    EXPECT_EQ(b.got.size(), 1u);
    // This call reads the request b left in channel A. It is a's second message, so a does not
    // forward it and b stays at one.
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    EXPECT_EQ(a.got.size(), 2u);
    EXPECT_EQ(b.got.size(), 1u);
    // Clean up the requests that were never answered.
    array_clear(a.node.outstanding);
    array_clear(b.node.outstanding);
    array_clear(a.node.owed);
    array_clear(b.node.owed);
}

TEST_F(MsgNode, EventsReachTheSubscribersOfTheirTime)
{
    Node pub, s1, s2;
    ASSERT_TRUE(pub.attach());
    ASSERT_TRUE(s1.attach());
    ASSERT_TRUE(s2.attach());
    msg_t ev = header(300);
    EXPECT_TRUE(msgnode_event(pub.node, &ev)) << "no subscribers is no failure";
    // An event without subscribers uses up no number, which is why the first event s1 receives
    // below is number 0.
    EXPECT_EQ(pub.node.event_seq, 0u);

    EXPECT_TRUE(msgnode_subscribe(s1.node, pub.id()));
    // A repeated subscription is refused and not stored twice: the count below is 2 with s2
    // included.
    EXPECT_FALSE(msgnode_subscribe(s1.node, pub.id()));
    EXPECT_TRUE(msgnode_event(pub.node, &ev));
    EXPECT_EQ(pub.node.event_seq, 1u);
    EXPECT_TRUE(msgnode_subscribe(s2.node, pub.id()));  // seen by the next event
    EXPECT_EQ(msgnode_num_subscribers(pub.node), 2u);
    // Detaching does not end the subscription. The next event still tries s2 and fails on it, and
    // the unsubscribe further down still finds the entry.
    msgnode_detach(s2.node);
    EXPECT_FALSE(msgnode_event(pub.node, &ev)) << "one subscriber unreachable";
    EXPECT_EQ(pub.node.event_seq, 2u) << "advances when any send worked";
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    // s1 got both events, numbers 0 and 1, so the failed send to s2 did not keep the second event
    // from the reachable subscriber.
    ASSERT_EQ(s1.got.size(), 2u);
    EXPECT_EQ(s1.got[0].seq_num, 0u);
    EXPECT_EQ(s1.got[1].seq_num, 1u);
    EXPECT_EQ(msg_type(&s1.got[1]), MSGTYPE_Event);
    EXPECT_EQ(s1.node.events_received, 2u);

    EXPECT_TRUE(msgnode_unsubscribe(s1.node, pub.id()));
    EXPECT_TRUE(msgnode_unsubscribe(s2.node, pub.id()));
    EXPECT_FALSE(msgnode_unsubscribe(s2.node, pub.id()));
    EXPECT_EQ(msgnode_num_subscribers(pub.node), 0u);
}

TEST_F(MsgNode, AttachRulesSessionsAndDroppedFrames)
{
    Capture capture;
    Node a, b;
    ASSERT_TRUE(a.attach());
    msgnode_t twin = a.node;  // same id
    // The copy carries a's attached state. With these three pointers cleared it looks like an
    // unattached node, so the refusal has to come from the id it shares with a.
    twin.channel = nullptr;
    twin.handler = nullptr;
    twin.userctx = nullptr;
    EXPECT_FALSE(msgnode_attach(twin, &Node::handle, &a)) << "an id attaches once";
    EXPECT_TRUE(msgnode_is_attached(a.node));
    EXPECT_EQ(msgchannel_num_attached(), 1u);

    ASSERT_TRUE(b.attach());
    msg_t m = header(8);
    ASSERT_TRUE(msg_send(b.id(), &m));
    msgnode_detach(b.node);
    EXPECT_FALSE(msgnode_is_attached(b.node));
    EXPECT_FALSE(msg_send(b.id(), &m)) << "detached ids are unreachable";
    ASSERT_TRUE(b.attach());
    // The session goes up with each attach, from 1 to 2 here, and the request sent below carries
    // the new value as its source session.
    EXPECT_EQ(b.node.session, 2u);
    msg_t req = header(9);
    ASSERT_TRUE(msgnode_request(b.node, a.id(), 1, &req));
    EXPECT_EQ(req.src_session, 2u);
    msgchannel_dispatch(0, TIMEUNIT_Zero);  // b's earlier frame is still delivered: b is attached again
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    EXPECT_EQ(a.got.size(), 1u);

    // The request a received stays owed, b's stays outstanding: both are reported at detach.
    msgnode_detach(b.node);
    msgnode_detach(a.node);
    EXPECT_EQ(capture.count("msgnode detached with outstanding requests: " + std::to_string(b.id()) + " (1 messages)"), 1);
    EXPECT_EQ(capture.count("msgnode detached with outstanding replies: " + std::to_string(a.id()) + " (1 messages)"), 1);
}

// Reply and request numbers may come from another computer: a reply that answers none of a node's
// requests is refused with a line (one for several), and the request it claimed still waits for its own.
TEST_F(MsgNode, AReplyWhoseUserIdAnswersNoRequestIsRefused)
{
    struct Case {
        const char* how;
        bool direct;  // delivered at once (as a message socket does) or through the channel
    } cases[] = {{"through the channel", false}, {"directly", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // A new capture for each case keeps the lines of the first case out of the counts of the
        // second.
        Capture capture;
        Node a, b;
        ASSERT_TRUE(a.attach());
        ASSERT_TRUE(b.attach());
        msg_t req = header(2001);
        // After the two requests a waits for number 0 with user id 42 and number 1 with user id 7.
        // The forged replies below combine these values wrongly.
        ASSERT_TRUE(msgnode_request(a.node, b.id(), 42, &req));
        msg_t other = header(2002);
        ASSERT_TRUE(msgnode_request(a.node, b.id(), 7, &other));
        msgchannel_dispatch(0, TIMEUNIT_Zero);  // b records both as owed; its handler answers nothing
        ASSERT_EQ(b.got.size(), 2u);

        // Builds a reply by hand and sends it with msg_send_ex, because msgnode_ack would copy the
        // matching number and user id from a real request.
        const auto forged = [&](uint32_t seq, uint32_t user_id) {
            msg_t reply = header(2001);
            reply.type = MSGTYPE_Reply;
            reply.seq_num = seq;
            reply.user_id = user_id;
            reply.src_id = b.id();
            // The send reports success even though a refuses the reply: the refusal happens at the
            // receiver and is not passed back to the sender.
            EXPECT_TRUE(msg_send_ex(a.id(), &reply, c.direct));
        };
        // Number 0 is outstanding, but its user id is 42, so a match on the number alone would
        // wrongly complete that request.
        forged(0, 43);
        forged(0, 7);  // the user id of another outstanding request, under the wrong number
        msgchannel_dispatch(0, TIMEUNIT_Zero);
        EXPECT_TRUE(a.got.empty()) << "refused replies never reach the handler";
        EXPECT_EQ(msgnode_num_outstanding(a.node), 2u);
        // One line a minute per thread: the second case's refusals are counted, not written.
        EXPECT_EQ(capture.count("msgnode " + std::to_string(a.id()) + " refused a reply"), c.direct ? 0 : 1);

        // The real answers, the second first, still complete their own requests.
        EXPECT_TRUE(msgnode_ack(b.node, &b.got[1], nullptr));
        EXPECT_EQ(array_size(b.node.owed), 1u);
        // b.got[1] was the request with user id 7, so the entry left over must be the one with 42,
        // although it was recorded first.
        EXPECT_EQ(array_get(b.node.owed, 0)->user_id, 42u);
        EXPECT_TRUE(msgnode_ack(b.node, &b.got[0], nullptr));
        msgchannel_dispatch(0, TIMEUNIT_Zero);
        ASSERT_EQ(a.got.size(), 2u);
        EXPECT_EQ(a.got[0].user_id, 7u);
        EXPECT_EQ(a.got[1].user_id, 42u);
        EXPECT_EQ(msgnode_num_outstanding(a.node), 0u);
        EXPECT_EQ(array_size(b.node.owed), 0u);
        // Looks for the word anywhere in a line, which count cannot do because it compares the
        // beginning.
        for (const std::string& text : capture.texts)
            EXPECT_EQ(text.find("ASSERT"), std::string::npos) << text;
    }
}

// A peer may send two requests under one number: each reply takes the owed entry of its own user id.
TEST_F(MsgNode, RequestsSharingANumberAreAnsweredByUserId)
{
    Capture capture;
    Node a, b;
    ASSERT_TRUE(a.attach());
    ASSERT_TRUE(b.attach());
    for (uint32_t user_id : {1u, 2u}) {
        // The requests are built by hand and sent with msg_send, since msgnode_request would give
        // them the numbers 0 and 1 itself. It also means that a has no outstanding entry for
        // either.
        msg_t req = header(2001);
        req.type = MSGTYPE_Request;
        req.seq_num = 5;
        req.user_id = user_id;
        req.src_id = a.id();
        ASSERT_TRUE(msg_send(b.id(), &req));
    }
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    ASSERT_EQ(b.got.size(), 2u);
    // The second request is answered first on purpose: a lookup by number 5 alone could take the
    // entry of user id 1, which has to remain.
    EXPECT_TRUE(msgnode_ack(b.node, &b.got[1], nullptr));
    ASSERT_EQ(array_size(b.node.owed), 1u);
    EXPECT_EQ(array_get(b.node.owed, 0)->user_id, 1u);
    EXPECT_TRUE(msgnode_ack(b.node, &b.got[0], nullptr));
    EXPECT_EQ(array_size(b.node.owed), 0u);
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    EXPECT_EQ(a.got.size(), 2u) << "replies to requests a never tracked are delivered as before";
    for (const std::string& text : capture.texts)
        EXPECT_EQ(text.find("ASSERT"), std::string::npos) << text;
}

TEST_F(MsgNode, FramesForADetachedNodeAreDropped)
{
    Node a, b;
    ASSERT_TRUE(a.attach());
    ASSERT_TRUE(b.attach());
    std::thread other([&] {
        // The context belongs to a thread, so each thread in these tests that uses the bus
        // acquires it first and releases it last.
        context_acquire();
        msg_t m = header(11);
        EXPECT_TRUE(msg_send(b.id(), &m));
        EXPECT_TRUE(msg_send(a.id(), &m));
        context_release();
    });
    // Both frames have to be queued before b detaches, because a send to a detached id returns
    // false and would leave nothing to drop.
    other.join();
    // b leaves before its frame is read; the frame is dropped and ends the pass, a's frame comes next.
    msgnode_t& bn = b.node;
    // Detach b without emptying the thread (a stays attached).
    msgnode_detach(bn);
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    EXPECT_TRUE(a.got.empty());
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    EXPECT_EQ(a.got.size(), 1u);
    EXPECT_TRUE(b.got.empty());
}

TEST_F(MsgNode, EndOfMessagesStopsAWorkerLoop)
{
    Capture capture;
    Node client;
    ASSERT_TRUE(client.attach());
    // Points to a node on the worker's stack, so it may be followed only until the EOM is sent.
    // After that the worker can leave its loop and destroy the node.
    std::atomic<Node*> worker_node{nullptr};
    std::atomic<int> handled{0};
    std::thread worker([&] {
        context_acquire();
        Node w;
        w.on_msg = [&](Node& self, const msg_t* msg) {
            handled++;
            msgnode_ack(self.node, msg, nullptr);
        };
        ASSERT_TRUE(w.attach());
        // Published after the attach, so the main thread never sees a node that is still being set
        // up.
        worker_node = &w;
        msgnode_wait_attached(w.node, 0, TIMEUNIT_Zero);
        // The dispatch waits without limit, so an idle worker stays here until msg_send_eom wakes
        // it. What was queued ahead of the EOM is handled first, which is why handled ends at 1.
        while (!msgchannel_is_eom())
            msgchannel_dispatch(0, TIMEUNIT_Forever);
        msgnode_detach(w.node);
        context_release();
    });
    while (!worker_node)
        std::this_thread::yield();
    msgnode_wait_attached(worker_node.load()->node, 0, TIMEUNIT_Forever);
    // Copied while the node surely exists; the last check needs the id after the worker and its
    // node are gone.
    uint32_t wid = worker_node.load()->id();
    msg_t req = header(12);
    ASSERT_TRUE(msgnode_request(client.node, wid, 5, &req));
    msg_send_eom(wid);
    msg_t late = header(13);
    msg_send(wid, &late);  // behind the EOM: never delivered, and no pending warning at detach
    worker.join();
    EXPECT_EQ(handled.load(), 1);
    EXPECT_EQ(capture.count("channel detached with pending messages"), 0);
    // The worker's ack was sent from another thread and waits in this thread's channel until it is
    // dispatched here.
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    ASSERT_EQ(client.got.size(), 1u);
    EXPECT_EQ(msgnode_num_outstanding(client.node), 0u);
    EXPECT_FALSE(msg_endpoint_is_attached(wid));
}

TEST_F(MsgNode, WaitAttachedReturnsOnceTheNodeIsThere)
{
    msgnode_t n;
    msgnode_init(n);
    // Nothing has attached n yet, so this call has to come back by itself after a millisecond.
    msgnode_wait_attached(n, 1, TIMEUNIT_Milliseconds);  // times out
    std::atomic<bool> seen{false};
    std::thread t([&] {
        context_acquire();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Nothing is sent to n, so the handler does not run and a null user pointer will do.
        EXPECT_TRUE(msgnode_attach(n, &Node::handle, nullptr));
        // Keeps n attached until the main thread has checked it. Without this wait the detach
        // could come before msgnode_is_attached is called.
        while (!seen)
            std::this_thread::yield();
        msgnode_detach(n);
        context_release();
    });
    msgnode_wait_attached(n, 0, TIMEUNIT_Forever);
    EXPECT_TRUE(msgnode_is_attached(n));
    seen = true;
    t.join();
    msgnode_free(n);
}

TEST_F(MsgNode, BodiesTravelWholeAndTraceWhenAsked)
{
    Capture capture;
    log_enable(LOGLEVEL_Trace, LOGCATEGORY_Message, true);
    Node a, b;
    ASSERT_TRUE(a.attach());
    ASSERT_TRUE(b.attach());
    uint32_t value = 0;
    b.on_msg = [&](Node& self, const msg_t* msg) {
        msgdata_find_u32(msg_data(msg), nullptr, 1016, &value);
        msgnode_ack(self.node, msg, nullptr);
    };
    msgwriter_t w;
    msgwriter_init(w);
    msgwriter_lock(w);
    msg_t* msg = nullptr;
    ASSERT_TRUE(msgwriter_begin(w, 2001, MSGDATATYPE_Object));
    ASSERT_TRUE(msgwriter_add_u32(w, 1016, 5));
    ASSERT_TRUE(msgwriter_end(w, &msg));
    ASSERT_TRUE(msgnode_request(a.node, b.id(), 1, msg));
    // The writer is unlocked and freed before the dispatch that delivers the request, so the body
    // b reads must be the bus's own copy. The lock is held until the request call has returned.
    msgwriter_unlock(w);
    msgwriter_free(w);
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(capture.count("sent request:\n"), 1);
    EXPECT_EQ(capture.count("sent ack:\n"), 1);
    log_enable(LOGLEVEL_Trace, LOGCATEGORY_Message, false);
}

// Requests from one thread to a server on another and back, many at once; nothing left over, nothing
// leaked.
TEST(MsgNodeStress, CrossThreadRequestsAllGetTheirReply)
{
#ifdef QX_TSAN
    // ThreadSanitizer slows each memory access and lock considerably, so a tenth of the requests
    // keeps the run time reasonable.
    constexpr uint32_t REQUESTS = 5000;
#else
    constexpr uint32_t REQUESTS = 50000;
#endif
    // Declared before the context is acquired and read after it is released, so lines logged
    // during the release are counted too.
    Capture capture;
    context_acquire();
    {
        // Zero can stand for "not attached yet" because node ids start at 1.
        std::atomic<uint32_t> server_id{0};
        std::thread server([&] {
            context_acquire();
            Node s;
            s.on_msg = [](Node& self, const msg_t* request) {
                // The reply is a bare header with the request's msg_id. msgnode_ack supplies the
                // number and user id that the client checks.
                msg_t reply = header(request->msg_id);
                msgnode_ack(self.node, request, &reply);
                self.got.clear();
            };
            EXPECT_TRUE(s.attach());
            server_id = s.id();
            while (!msgchannel_is_eom())
                msgchannel_dispatch(0, TIMEUNIT_Forever);
            msgnode_detach(s.node);
            context_release();
        });
        while (!server_id)
            std::this_thread::yield();
        Node c;
        ASSERT_TRUE(c.attach());
        uint64_t replies = 0, bad = 0;
        c.on_msg = [&](Node& self, const msg_t* reply) {
            replies++;
            // Request i has number i and user id i + 1000, so number 7 must come back with 1007. A
            // reply with another pairing, or a nack, counts as bad.
            bad += reply->user_id != reply->seq_num + 1000 || msg_is_nack(reply);
            self.got.clear();
        };
        for (uint32_t i = 0; i < REQUESTS; i++) {
            // Message ids run from 1 to 100 and start over, so i = 100 gives 1 again and id 0 is
            // not used.
            msg_t req = header(uint16_t(1 + i % 100));
            ASSERT_TRUE(msgnode_request(c.node, server_id, i + 1000, &req));
            // Bounded in flight, so neither thread's channel can fill while the other waits on it.
            while (msgnode_num_outstanding(c.node) > 1000)
                msgchannel_dispatch(1, TIMEUNIT_Milliseconds);
        }
        // Up to 1000 replies can still be under way when the sending loop ends. A wait that times
        // out simply starts again.
        while (replies < REQUESTS)
            msgchannel_dispatch(1, TIMEUNIT_Seconds);
        // Sent after the last reply has arrived, so the server owes nothing when it detaches and
        // no warning is logged.
        msg_send_eom(server_id);
        server.join();
        EXPECT_EQ(replies, REQUESTS);
        EXPECT_EQ(bad, 0u);
        EXPECT_FALSE(msgnode_has_outstanding(c.node));
    }
    // The client node went out of scope with the block above, so what it held is already given
    // back when the context is released.
    context_release();
    EXPECT_EQ(capture.count("memory leak"), 0);
    EXPECT_EQ(capture.count("msgnode detached with outstanding"), 0);
}

}  // namespace
