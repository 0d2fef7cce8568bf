// Shared by the grid tests: an open grid on a private catalogue, with a fake camera server node that
// acks what it is asked (and applies SetOptions to the camera context), an "api" pseudo-node that
// sends requests and records replies and events, and fake peers behind message sockets that record
// what the grid sends them and answer when told. Everything runs on the test's thread; pump() delivers
// the queued messages a bounded number of rounds.
#pragma once

#include "grid/grid.h"

#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/db/schemacontext.h"

#include "support/dbfixture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gridtest {

// A whole received message, kept after its bytes in the channel are gone.
struct Received {
    std::vector<uint8_t> bytes;
    const msg_t* msg() const { return reinterpret_cast<const msg_t*>(bytes.data()); }
    uint16_t id() const { return msg_id(msg()); }
};
Received keep(const msg_t* msg);

// A message node on the test's thread that records everything it is handed. A camera node acks every
// request unless fail is set, and takes SetOptions into the camera context as the camera server does.
struct FakeNode {
    explicit FakeNode(const char* name, bool camera);
    ~FakeNode();
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;
    uint32_t id() const { return msgnode_id(node); }
    std::vector<uint16_t> ids(MsgType type) const;

    msgnode_t node;
    bool camera;
    bool fail = false;
    bool silent = false;  // records requests without answering them
    std::vector<Received> got;
};

// A computer on the other side of a node's message socket: it records what the grid sends it and
// answers when the test says so.
struct FakePeer {
    FakePeer(grid_t& grid, const char* address);
    // Connects the node (it turns Pending) and answers the connect's ping, so that it is Ready.
    void connect(bool answer_ping = true);
    // Answers the request the peer got at that index.
    void reply(size_t index, bool ok);
    // Injects a message as if the peer had sent it.
    void inject(msg_t* msg);
    std::vector<uint16_t> requests() const;

    grid_t& grid;
    gridnode_t* node;
    std::vector<Received> got;
};

class GridFixture : public DbFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs SQL on the test's connection; false when it fails.
    bool sql(const std::string& text);
    int64_t scalar(const std::string& text);
    std::string text(const std::string& text);
    // Delivers queued messages until none is left (bounded).
    void pump();
    // Connects the local node to the fake camera server.
    void connectLocal();
    // Adds the "api" pseudo-node as the grid's relay, subscribed to the relay events.
    gridnode_t* connectApi();
    // Sends a request of that id with an empty body from the api node to the grid.
    void request(uint16_t id, const std::function<bool(msgwriter_t&)>& fields = nullptr);
    // Gives this computer a network address, as the node transport does once it bound one.
    void bindLocalAddress();
    // The usual start of a test: the fake camera server, the api node and a network address.
    void connectAll();
    // A reply to the request with the fields built by fields, addressed back to the grid.
    Received replyTo(const Received& request, const std::function<bool(msgwriter_t&)>& fields, bool ok = true);
    // A peer that is connected and, when ready, Ready.
    FakePeer& addPeer(const char* address, bool ready = true);
    // A whole message of that id and kind built by fields, kept.
    Received build(uint16_t id, MsgType type, const std::function<bool(msgwriter_t&)>& fields);
    // The replies the api node got, in order.
    std::vector<const Received*> replies() const;
    // A camera row owned by the node, Ready; its id.
    CameraId addCamera(const char* uuid, NodeId owner);

    grid_t grid;
    FakeNode camera{"fake camera", true};
    FakeNode api{"fake api", false};
    std::vector<std::unique_ptr<FakePeer>> peers;
    msgwriter_t writer;
};

}  // namespace gridtest
