#include "support/gridfixture.h"

#include "qx/camera/cameracontext.h"
#include "qx/core/msgsocket.h"

#include <cstring>

namespace gridtest {

// Copies the whole message, header and data in one block, so that the header's data offset still
// fits the copy.
Received keep(const msg_t* msg)
{
    Received r;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
    r.bytes.assign(bytes, bytes + msg_num_bytes(msg));
    return r;
}

// ---- fake camera server and api node -------------------------------------------------------------

static bool fakenode_handle(msgnode_t* node, const msg_t* msg, void* userctx)
{
    FakeNode& self = *static_cast<FakeNode*>(userctx);
    self.got.push_back(keep(msg));
    // The api node stops here, as does anything that is not a request: replies and events are
    // recorded but never answered.
    if (!self.camera || msg_type(msg) != MSGTYPE_Request)
        return true;
    // Runs before silent and fail are looked at, so a camera that stays quiet or refuses has still
    // taken the options.
    if (msg_id(msg) == GRIDMSG_SetOptions && msg_data(msg))
        qx::CameraContext().applyOptions(msg_data(msg));
    if (self.silent)
        return true;
    if (self.fail)
        msgnode_nack(*node, msg, nullptr);
    else
        msgnode_ack(*node, msg, nullptr);
    return true;
}

FakeNode::FakeNode(const char* name, bool is_camera) : camera(is_camera)
{
    msgnode_init(node);
    msgnode_set_name(msgnode_id(node), name);
    // The node keeps this pointer for its handler, so the object must stay where it is; copying is
    // deleted for that reason.
    msgnode_attach(node, &fakenode_handle, this);
}

FakeNode::~FakeNode()
{
    msgnode_detach(node);
    msgnode_free(node);
}

std::vector<uint16_t> FakeNode::ids(MsgType type) const
{
    std::vector<uint16_t> out;
    for (const Received& r : got)
        if (msg_type(r.msg()) == type)
            out.push_back(r.id());
    return out;
}

// ---- fake peers ----------------------------------------------------------------------------------

static bool fakepeer_send(msgsocket_t*, const msg_t* msg, void* userctx)
{
    // The context is the grid's node, and its socket is the FakePeer that connect() passed as the
    // last argument.
    gridnode_t* node = static_cast<gridnode_t*>(userctx);
    static_cast<FakePeer*>(node->socket)->got.push_back(keep(msg));
    return true;
}

FakePeer::FakePeer(grid_t& g, const char* address) : grid(g)
{
    const string_t key = string_make(address);
    node = grid_add_network_node(grid, &key, true);
}

void FakePeer::connect(bool answer_ping)
{
    const std::string endpoint = std::string("tcp://") + string_cstr(&node->key) + ":54442";
    grid_connect_node(grid, node, endpoint.c_str(), 0, &fakepeer_send, nullptr, this);
    if (!answer_ping)
        return;
    // Goes by index and reads the size anew each round, because a reply can make the grid send
    // more, and that appends to got while the loop runs.
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].id() == GRIDMSG_NetworkPing)
            reply(i, true);
}

void FakePeer::reply(size_t index, bool ok)
{
    // Starts from the request's header, so the fields that tie a reply to its request carry over.
    // Size and data offset are then reset to a bare header, since the request's body is not
    // copied. An index past the end throws from at().
    msg_t reply;
    memcpy(&reply, got.at(index).msg(), sizeof(reply));
    reply.num_bytes = sizeof(msg_t);
    reply.data_offset = 0;
    reply.type = MSGTYPE_Reply;
    reply.flags = ok ? 0u : uint32_t(MSGFLAG_Failed);
    reply.dst_id = msgnode_id(grid.grid_node);
    inject(&reply);
}

void FakePeer::inject(msg_t* msg)
{
    msgsocket_send(node->msgsocket, msgnode_id(grid.grid_node), msg);
}

std::vector<uint16_t> FakePeer::requests() const
{
    std::vector<uint16_t> out;
    // Pings are left out, so a test sees only the requests its own actions caused.
    for (const Received& r : got)
        if (msg_type(r.msg()) == MSGTYPE_Request && r.id() != GRIDMSG_NetworkPing)
            out.push_back(r.id());
    return out;
}

// ---- fixture -------------------------------------------------------------------------------------

void GridFixture::SetUp()
{
    DbFixture::SetUp();
    msgwriter_init(writer);
    // A failed assertion in SetUp keeps the test body from running on a grid that did not open.
    ASSERT_TRUE(grid_open(grid));
}

void GridFixture::TearDown()
{
    // Needs the relay event node's id, so it comes before the grid is closed.
    msgnode_unsubscribe(api.node, msgnode_id(grid.relayevent_node));
    grid_close(grid);
    // Delivers what closing queued while the peers and the writer still exist.
    pump();
    peers.clear();
    msgwriter_free(writer);
    // The camera context's options outlive the fixture's members, so they are cleared to keep them
    // from reaching the next test.
    qx::CameraContext(false).clearOptions();
    DbFixture::TearDown();
}

bool GridFixture::sql(const std::string& statement_text)
{
    qx::SchemaContext context;
    qx::DbStatement statement;
    if (!statement.prepare(context.connection(), statement_text.c_str()))
        return false;
    bool ok;
    {
        // The inner scope ends the operation before its statement is released.
        qx::DbOperation operation(statement);
        ok = operation.execute();
    }
    statement.release();
    return ok;
}

int64_t GridFixture::scalar(const std::string& statement_text)
{
    // std::stoll throws when the text is no number, which includes the empty text of a query
    // without rows and "prepare failed".
    return std::stoll(text(statement_text));
}

// Gives the first column of the first row only. No row gives an empty text, the same as a stored
// empty value.
std::string GridFixture::text(const std::string& statement_text)
{
    qx::SchemaContext context;
    qx::DbStatement statement;
    std::string out;
    if (!statement.prepare(context.connection(), statement_text.c_str()))
        return "prepare failed";
    {
        qx::DbOperation operation(statement);
        qx::Result<qx::DbOperation::State> row = operation.step();
        if (row.hasValue && row.value == qx::DbOperation::Row)
            out = operation.columnString(0).value.c_str();
    }
    statement.release();
    return out;
}

void GridFixture::pump()
{
    // Every round delivers what the previous one queued; a request and its replies need a few.
    for (int round = 0; round < 20; ++round)
        msgchannel_dispatch(0, TIMEUNIT_Zero);
}

void GridFixture::connectLocal()
{
    grid_connect_node(grid, grid_local_node(grid), "thread", camera.id(), nullptr, nullptr, nullptr);
}

gridnode_t* GridFixture::connectApi()
{
    const string_t key = string_make("api");
    gridnode_t* node = grid_find_or_add_node(grid, &key, true, false, false);
    grid_connect_node(grid, node, "api", api.id(), nullptr, nullptr, nullptr);
    grid_set_relay_node(grid, node);
    msgnode_subscribe(api.node, msgnode_id(grid.relayevent_node));
    return node;
}

void GridFixture::request(uint16_t id, const std::function<bool(msgwriter_t&)>& fields)
{
    // The message lies in the writer's memory, so the lock is held until the request has been
    // handed over.
    msgwriter_lock(writer);
    msg_t* msg = nullptr;
    // The steps stop at the first failure. Without a fields function the body is an empty object.
    const bool built = msgwriter_begin(writer, id, MSGDATATYPE_Object) && (!fields || fields(writer)) &&
                       msgwriter_end(writer, &msg);
    ASSERT_TRUE(built);
    msgnode_request(api.node, msgnode_id(grid.grid_node), 0, msg);
    msgwriter_unlock(writer);
}

void GridFixture::bindLocalAddress()
{
    const string_t address = string_make("10.0.0.1"), endpoint = string_make("tcp://10.0.0.1:54442");
    grid_set_local_address(grid, &address, &endpoint);
}

void GridFixture::connectAll()
{
    connectLocal();
    connectApi();
    bindLocalAddress();
}

Received GridFixture::replyTo(const Received& request, const std::function<bool(msgwriter_t&)>& fields, bool ok)
{
    Received reply = build(request.id(), MSGTYPE_Reply, fields);
    msg_t* msg = const_cast<msg_t*>(reply.msg());
    // The request's header is copied over the reply's to take on its addressing, but size and data
    // offset describe the reply's own body, so they are saved first and put back.
    const uint32_t num_bytes = msg->num_bytes, data_offset = msg->data_offset;
    memcpy(msg, request.msg(), sizeof(msg_t));
    msg->num_bytes = num_bytes;
    msg->data_offset = data_offset;
    msg->type = MSGTYPE_Reply;
    msg->flags = ok ? 0u : uint32_t(MSGFLAG_Failed);
    msg->dst_id = msgnode_id(grid.grid_node);
    return reply;
}

FakePeer& GridFixture::addPeer(const char* address, bool ready)
{
    // Each peer is allocated on its own, so its address stays valid for the grid when the vector
    // grows.
    peers.push_back(std::make_unique<FakePeer>(grid, address));
    peers.back()->connect(ready);
    return *peers.back();
}

// The pointers lead into api.got and may dangle once the api node receives another message, so
// fetch them again after a pump().
std::vector<const Received*> GridFixture::replies() const
{
    std::vector<const Received*> out;
    for (const Received& r : api.got)
        if (msg_type(r.msg()) == MSGTYPE_Reply)
            out.push_back(&r);
    return out;
}

Received GridFixture::build(uint16_t id, MsgType type, const std::function<bool(msgwriter_t&)>& fields)
{
    msgwriter_lock(writer);
    msg_t* msg = nullptr;
    const bool built = msgwriter_begin(writer, id, MSGDATATYPE_Object) && (!fields || fields(writer)) &&
                       msgwriter_end(writer, &msg);
    Received kept;
    if (built) {
        msg->type = type;
        // Copied before the unlock, after which the writer may reuse its memory. If building
        // failed, the result is empty and the test is marked failed but goes on.
        kept = keep(msg);
    }
    msgwriter_unlock(writer);
    EXPECT_TRUE(built);
    return kept;
}

// Adds a camera model only if there is none, so repeated calls share one. The uuid doubles as the
// serial number, and an invalid owner is stored as NULL.
CameraId GridFixture::addCamera(const char* uuid, NodeId owner)
{
    if (scalar("SELECT COUNT(*) FROM camera_models") == 0)
        sql("INSERT INTO camera_models (make, model) VALUES ('Make', 'Model')");
    sql(std::string("INSERT INTO cameras (camera_model_id, uuid, serial_number, status, node_id) VALUES ((SELECT ") +
        "MIN(id) FROM camera_models), '" + uuid + "', '" + uuid + "', 'Ready', " +
        (owner.isValid() ? std::to_string(owner.id) : std::string("NULL")) + ")");
    return CameraId(scalar(std::string("SELECT id FROM cameras WHERE uuid = '") + uuid + "'"));
}

}  // namespace gridtest
