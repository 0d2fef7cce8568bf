// Message sockets (the peer's side of the bus) and the message framer.
#include "qx/core/context.h"
#include "qx/core/msgframer.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgsocket.h"
#include "qx/core/msgwriter.h"

#include "support/core_fixture.h"
#include "support/msgnode_fixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using qxtest::header;
using qxtest::Node;

// A fake transport: keeps what the bus hands to the peer.
struct Peer {
    msgsocket_t sock;
    // Holds copies of the msg_t header alone: push_back(*msg) does not take along a body that
    // follows it in memory.
    std::vector<msg_t> sent;
    // The result transmit gives to the bus. Set to false it plays a broken connection: nothing is
    // recorded and the send fails for the caller.
    bool accept = true;
    Peer() { msgsocket_init(sock); }
    ~Peer()
    {
        // A test may have detached the socket already or never attached it. The detach has to come
        // before the free.
        if (sock.socket)
            msgsocket_detach(sock);
        msgsocket_free(sock);
    }
    // The bus keeps this object's address as the user pointer for transmit, so a Peer must not
    // move while it is attached.
    bool attach() { return msgsocket_attach(sock, &Peer::transmit, this); }
    static bool transmit(msgsocket_t*, const msg_t* msg, void* user)
    {
        Peer* p = static_cast<Peer*>(user);
        if (p->accept)
            p->sent.push_back(*msg);
        return p->accept;
    }
};

struct MsgSocket : qxtest::ContextTest {};

TEST_F(MsgSocket, InjectedRequestIsHandledAtOnceAndTheReplyGoesToThePeer)
{
    Peer peer;
    Node n;
    ASSERT_TRUE(peer.attach());
    ASSERT_TRUE(n.attach());
    const uint32_t first = msgsocket_session(peer.sock);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(msgchannel_num_attached(), 1u) << "sockets do not count as attached nodes";
    n.on_msg = [](Node& self, const msg_t* req) { msgnode_ack(self.node, req, nullptr); };

    msg_t req = header(600);
    // The number, user id and session all differ, so each value in the reply can be traced to the
    // request field it came from.
    req.seq_num = 17;
    req.user_id = 99;
    req.src_id = 12345;  // the peer's own endpoint: replaced by the socket's id
    // Unlike src_id this value is kept, and it returns as the dst_session of the reply, so the
    // peer can tell which of its sessions asked.
    req.src_session = 7;
    ASSERT_TRUE(msgsocket_send(peer.sock, n.node.id, &req));
    ASSERT_EQ(n.got.size(), 1u) << "delivered before msgsocket_send returned";
    EXPECT_EQ(n.got[0].src_id, peer.sock.id);
    ASSERT_EQ(peer.sent.size(), 1u);
    const msg_t& reply = peer.sent[0];
    EXPECT_EQ(msg_type(&reply), MSGTYPE_Reply);
    EXPECT_EQ(reply.dst_id, peer.sock.id);
    EXPECT_EQ(reply.src_id, n.node.id);
    EXPECT_EQ(reply.src_session, msgsocket_session(peer.sock)) << "the router writes the socket's session";
    EXPECT_EQ(reply.dst_session, 7u);
    EXPECT_EQ(reply.seq_num, 17u);
    EXPECT_EQ(reply.user_id, 99u);
    EXPECT_EQ(array_size(n.node.owed), 0u);

    // A new connection: the socket's session moves on and travels with what is sent to the peer.
    msgsocket_detach(peer.sock);
    EXPECT_FALSE(msgsocket_is_attached(peer.sock));
    ASSERT_TRUE(peer.attach());
    const uint32_t second = msgsocket_session(peer.sock);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    msg_t ask = header(601);
    // A message to a socket goes to transmit within the call, so peer.sent has grown without a
    // dispatch.
    ASSERT_TRUE(msgnode_request(n.node, peer.sock.id, 3, &ask));
    ASSERT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ(peer.sent[1].src_session, second);
    // The fake peer never answers this request, so its entry is removed by hand.
    array_clear(n.node.outstanding);
}

TEST_F(MsgSocket, InjectedForANodeOnAnotherThreadGoesThroughItsChannel)
{
    Peer peer;
    ASSERT_TRUE(peer.attach());
    std::atomic<uint32_t> id{0};
    std::atomic<uint32_t> handled_src{0};
    std::thread worker([&] {
        context_acquire();
        Node w;
        w.on_msg = [&](Node&, const msg_t* m) { handled_src = m->src_id; };
        EXPECT_TRUE(w.attach());
        id = w.node.id;
        while (!msgchannel_is_eom())
            msgchannel_dispatch(0, TIMEUNIT_Forever);
        msgnode_detach(w.node);
        context_release();
    });
    while (!id)
        std::this_thread::yield();
    msg_t ev = header(700);
    ev.type = MSGTYPE_Event;
    ASSERT_TRUE(msgsocket_send(peer.sock, id, &ev));
    // Queued behind the event, so the worker handles the event before its loop ends. After the
    // join handled_src is final.
    msg_send_eom(id);
    worker.join();
    EXPECT_EQ(handled_src.load(), peer.sock.id);

    // The socket is known only on the thread that attached it.
    bool from_other = true;
    std::thread([&] {
        context_acquire();
        msg_t m = header(701);
        from_other = msg_send(peer.sock.id, &m);
        // The answer depends on the calling thread: false here, while the same socket is still
        // attached for the thread that owns it.
        EXPECT_FALSE(msgsocket_is_attached(peer.sock));
        context_release();
    }).join();
    EXPECT_FALSE(from_other);
    EXPECT_TRUE(msgsocket_is_attached(peer.sock));
}

TEST_F(MsgSocket, NackOnThePeersBehalfAnswersTheRequester)
{
    Peer peer;
    Node n;
    ASSERT_TRUE(peer.attach());
    ASSERT_TRUE(n.attach());
    msg_t first = header(800), second = header(801);
    ASSERT_TRUE(msgnode_request(n.node, peer.sock.id, 5, &first));
    ASSERT_TRUE(msgnode_request(n.node, peer.sock.id, 6, &second));
    ASSERT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ(msgnode_num_outstanding(n.node), 2u);

    // The connection went away: the grid refuses what is pending, in any order.
    ASSERT_TRUE(msgsocket_nack(peer.sock, &peer.sent[1]));
    ASSERT_TRUE(msgsocket_nack(peer.sock, &peer.sent[0]));
    // These nacks wait in the channel until this dispatch, unlike messages injected with
    // msgsocket_send on the node's own thread, which are handled at once.
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    ASSERT_EQ(n.got.size(), 2u);
    const msg_t& r = n.got[0];
    EXPECT_EQ(r.num_bytes, 64u);
    EXPECT_TRUE(msg_is_nack(&r));
    EXPECT_EQ(r.msg_id, 801);
    EXPECT_EQ(r.seq_num, 1u);
    EXPECT_EQ(r.user_id, 6u);
    EXPECT_EQ(r.src_id, peer.sock.id);
    EXPECT_EQ(r.src_session, msgsocket_session(peer.sock));
    EXPECT_EQ(r.dst_session, peer.sent[1].src_session) << "the session of the request it answers";
    EXPECT_EQ(msgnode_num_outstanding(n.node), 0u) << "each nack matched its request";
}

TEST_F(MsgSocket, SubscribedSocketGetsEventsAndAFailingTransportFailsTheSend)
{
    Peer peer;
    Node pub;
    ASSERT_TRUE(peer.attach());
    ASSERT_TRUE(pub.attach());
    EXPECT_TRUE(msgsocket_subscribe(peer.sock, pub.node.id));
    EXPECT_EQ(peer.sock.num_subscriptions, 1u);
    msg_t ev = header(900);
    EXPECT_TRUE(msgnode_event(pub.node, &ev));
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(msg_type(&peer.sent[0]), MSGTYPE_Event);
    // The subscription stays in place, so the next event still reaches transmit, whose false
    // result becomes the result of msgnode_event.
    peer.accept = false;
    EXPECT_FALSE(msgnode_event(pub.node, &ev));
    EXPECT_TRUE(msgsocket_unsubscribe(peer.sock, pub.node.id));
    EXPECT_EQ(peer.sock.num_subscriptions, 0u);

    msgsocket_t twin = peer.sock;
    // With its pointers cleared the copy looks unattached, so the id it shares with peer.sock is
    // what makes the attach fail.
    twin.socket = nullptr;
    twin.userctx = nullptr;
    EXPECT_FALSE(msgsocket_attach(twin, &Peer::transmit, &peer)) << "an id attaches once per thread";
}

// ---- framer -------------------------------------------------------------------------------------------

struct Framer : testing::Test {
    msgframer_t f;
    msgwriter_t w;
    void SetUp() override
    {
        // The context comes first and is released last, so the framer and the writer live entirely
        // within it.
        context_acquire();
        msgframer_init(f);
        msgwriter_init(w);
    }
    void TearDown() override
    {
        msgwriter_free(w);
        msgframer_free(f);
        context_release();
    }
    // A message with one U32 field, as bytes.
    std::vector<uint8_t> bytes(uint16_t id, uint32_t value)
    {
        msgwriter_lock(w);
        msg_t* m = nullptr;
        msgwriter_begin(w, id, MSGDATATYPE_Object);
        msgwriter_add_u32(w, 1016, value);
        msgwriter_end(w, &m);
        // num_bytes covers header and body, so this takes the whole frame. The copy is made before
        // the unlock because m points to memory of the writer.
        std::vector<uint8_t> out(reinterpret_cast<uint8_t*>(m), reinterpret_cast<uint8_t*>(m) + m->num_bytes);
        msgwriter_unlock(w);
        return out;
    }
    void feed(const uint8_t* data, size_t n)
    {
        uint8_t* p;
        // Reserving 16 spare bytes shows that the committed count alone decides how much is
        // framed, not the size of the reserved room.
        ASSERT_TRUE(msgframer_reserve(f, n + 16, &p));  // more room than is filled, as a socket read
        // An empty vector may return a null data pointer, which memcpy does not allow even for
        // zero bytes.
        if (n)
            std::memcpy(p, data, n);
        msgframer_commit(f, n);
    }
    uint32_t value_of(const msg_t* m)
    {
        // A missing field leaves 0, so the tests use values other than 0 to tell the two apart.
        uint32_t v = 0;
        msgdata_find_u32(msg_data(m), nullptr, 1016, &v);
        return v;
    }
};

TEST_F(Framer, MessageFedInTwoPiecesComesOutWhole)
{
    std::vector<uint8_t> a = bytes(2001, 5);
    // One byte short of the 64-byte header; the second feed supplies that byte and the body.
    feed(a.data(), 63);
    EXPECT_EQ(msgframer_next(f), nullptr) << "63 bytes are not even a header";
    feed(a.data() + 63, a.size() - 63);
    msg_t* m = msgframer_next(f);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->msg_id, 2001);
    EXPECT_EQ(value_of(m), 5u);
    EXPECT_EQ(msgframer_next(f), nullptr) << "returned once";
}

TEST_F(Framer, BackToBackMessagesComeOutInOrderAndGarbageNever)
{
    std::vector<uint8_t> a = bytes(2001, 1), b = bytes(2002, 2);
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    feed(both.data(), both.size());
    msg_t* m1 = msgframer_next(f);
    ASSERT_NE(m1, nullptr);
    EXPECT_EQ(value_of(m1), 1u);
    msg_t* m2 = msgframer_next(f);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(value_of(m2), 2u);
    EXPECT_EQ(msgframer_next(f), nullptr);

    // A datagram of noise is never framed; the owner resets before the next one.
    std::vector<uint8_t> noise(200, 0xAB);
    msgframer_reset(f);
    feed(noise.data(), noise.size());
    // Asked twice to show that the noise does not turn into a message on a later call.
    EXPECT_EQ(msgframer_next(f), nullptr);
    EXPECT_EQ(msgframer_next(f), nullptr);
    msgframer_reset(f);
    feed(a.data(), a.size());
    ASSERT_NE(msgframer_next(f), nullptr);
}

// Bytes still waiting for the rest of a message are told apart from bytes that never form one, and a
// length above the limit is refused as soon as it is in, not buffered for.
TEST_F(Framer, InvalidInputIsReportedApartFromIncomplete)
{
    const std::vector<uint8_t> good = bytes(2001, 7);
    // Takes the first 8 bytes of a good message and overwrites the length in them. The bytes
    // before the length stay valid, so the verdict depends on the length alone.
    auto with_length = [&](uint32_t n) {
        std::vector<uint8_t> v(good.begin(), good.begin() + 8);
        std::memcpy(v.data() + offsetof(msg_t, num_bytes), &n, sizeof n);
        return v;
    };
    std::vector<uint8_t> bad_type = good;
    // The length is untouched, so the frame is complete and must be rejected for its header, not
    // for missing bytes.
    bad_type[offsetof(msg_t, type)] = 0xEE;
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        MsgFrameResult expected;
    };
    // The length cases sit on both sides of each bound: MSG_MAX_BYTES is still waited for and one
    // more is refused, while 63 is one less than a header.
    const Case cases[] = {
        {"nothing yet", {}, MSGFRAME_Incomplete},
        {"first marker byte", {good[0]}, MSGFRAME_Incomplete},
        {"header and part of the body", std::vector<uint8_t>(good.begin(), good.end() - 1), MSGFRAME_Incomplete},
        {"length at the limit", with_length(MSG_MAX_BYTES), MSGFRAME_Incomplete},
        {"whole message", good, MSGFRAME_Ready},
        {"wrong first byte", {0xAB}, MSGFRAME_Invalid},
        {"noise", std::vector<uint8_t>(200, 0xAB), MSGFRAME_Invalid},
        {"length 4 GiB", with_length(0xFFFFFFFFu), MSGFRAME_Invalid},
        {"length above the limit", with_length(MSG_MAX_BYTES + 1), MSGFRAME_Invalid},
        {"length below the header", with_length(63), MSGFRAME_Invalid},
        {"complete frame with a bad header", bad_type, MSGFRAME_Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left behind; an invalid or partial frame would otherwise
        // stand in front of the new bytes.
        msgframer_reset(f);
        feed(c.data.data(), c.data.size());
        for (int call = 0; call < 2; call++) {  // a verdict other than Ready does not change on asking again
            // Starts as Ready, so a call that failed to write its verdict would show up in the
            // Incomplete and Invalid cases.
            MsgFrameResult result = MSGFRAME_Ready;
            msg_t* m = msgframer_next(f, &result);
            // The first call must give the listed verdict. On the second, a Ready case turns
            // Incomplete because its one message has been taken out, and the others repeat their
            // verdict.
            EXPECT_EQ(result, call == 0 ? c.expected : c.expected == MSGFRAME_Ready ? MSGFRAME_Incomplete : c.expected);
            EXPECT_EQ(m != nullptr, call == 0 && c.expected == MSGFRAME_Ready);
        }
    }
}

}  // namespace
