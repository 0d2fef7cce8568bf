// The External API through its sockets: the real controller with the API on ephemeral loopback ports,
// a REQ and a SUB client of the test's own, and the grid engine behind it.
#include "support/loopback_grid.h"
#include "support/running_logic.h"

#include "app/api.h"
#include "app/externalapi.h"
#include "app/network.h"
#include "grid/grid.h"
#include "qx/camera/camera.h"
#include "qx/core/config.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/db/schemacontext.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qxtest::RunningLogic;
using qx::API_MAX_REQUEST_BYTES;
using qx::API_MAX_REQUEST_VALUES;

// The endpoint a socket is bound to ("tcp://127.0.0.1:*" picks a free port).
std::string bound_endpoint(void* socket)
{
    char text[256] = {};
    size_t size = sizeof(text);
    if (!socket || zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, text, &size) != 0)
        return {};
    return text;
}

// The log lines written while it lives.
class LogCapture {
public:
    LogCapture() { log_set_test_sink(&LogCapture::sink, this); }
    ~LogCapture() { log_set_test_sink(nullptr, nullptr); }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    size_t count(const std::string& fragment)
    {
        size_t n = 0;
        for (const std::string& line : lines())
            n += line.find(fragment) != std::string::npos;
        return n;
    }

private:
    static void sink(void* user, const logline_t* line)
    {
        LogCapture* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.emplace_back(line->text, size_t(line->text_length));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A request held by the grid until the test completes it: the handler adds a part it does not end.
uint32_t g_heldMapping = 0;
void hold_request(grid_t& grid, gridnode_t*, const msg_t*, gridtask_t* task)
{
    task_add_part(task);
    g_heldMapping = task->mapping;
    grid_handler_done(grid, task, true);
}

// The grid's SyncClocks handler behind one that notes the offset as the grid reads it.
gridrequest_fn g_syncClocks = nullptr;
int64_t g_clockOffset = 0;
void note_clock_offset(grid_t& grid, gridnode_t* node, const msg_t* request, gridtask_t* task)
{
    msgdata_find_s64(msg_data(request), nullptr, CAMERAFIELD_CameraDateTimeOffset, &g_clockOffset);
    g_syncClocks(grid, node, request, task);
}

// A request the grid fails without a word, as a handler whose cameras refused it does.
void fail_request(grid_t& grid, gridnode_t*, const msg_t*, gridtask_t* task)
{
    grid_handler_done(grid, task, false);
}

class ApiTest : public RunningLogic {
protected:
    void SetUp() override
    {
        RunningLogic::SetUp();
        if (HasFatalFailure())
            return;
        options().enableAPI = true;
        options().apiServerEndpoint = "tcp://127.0.0.1:*";
        options().apiPublisherEndpoint = "tcp://127.0.0.1:*";
        options().apply();
        update();
        update();
        ASSERT_TRUE(api().isOpen());
        m_context = zmq_ctx_new();
        m_sub = zmq_socket(m_context, ZMQ_SUB);
        zmq_setsockopt(m_sub, ZMQ_SUBSCRIBE, "", 0);
        ASSERT_EQ(zmq_connect(m_sub, bound_endpoint(socketApi().m_publisher).c_str()), 0);
        connectClient();
    }
    void TearDown() override
    {
        for (void* s : {m_req, m_sub})
            if (s) {
                const int linger = 0;
                zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof(linger));
                zmq_close(s);
            }
        if (m_context)
            zmq_ctx_term(m_context);
        RunningLogic::TearDown();
    }

    qx::Api& api() { return *m_record->api; }
    qx::ExternalApi& socketApi() { return *m_record->external_api; }

    void connectClient()
    {
        if (m_req) {
            const int linger = 0;
            zmq_setsockopt(m_req, ZMQ_LINGER, &linger, sizeof(linger));
            zmq_close(m_req);
        }
        m_req = zmq_socket(m_context, ZMQ_REQ);
        ASSERT_EQ(zmq_connect(m_req, bound_endpoint(socketApi().m_server).c_str()), 0);
    }

    // Runs controller updates until a frame arrives on the socket; empty when none came. A caller that
    // expects nothing gives a few updates; without them the wait is for a frame that is due, and its
    // bound (a minute) only guards against a hang. Once such a wait has run out the test has failed, and
    // the later ones give up at once instead of each waiting out the bound.
    std::string receive(void* socket, int updates = -1)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(m_hung ? 0 : 1);
        for (int i = 0; updates < 0 ? std::chrono::steady_clock::now() < end : i < updates; ++i) {
            update();
            zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 5) == 1) {
                char buffer[65536];
                const int n = zmq_recv(socket, buffer, sizeof(buffer), 0);
                return n < 0 ? std::string() : std::string(buffer, size_t(std::min(n, int(sizeof(buffer)))));
            }
        }
        m_hung = m_hung || updates < 0;
        return {};
    }
    void send(const std::string& text) { // Never blocks: a client without a server fails the test instead of hanging it.
        ASSERT_EQ(zmq_send(m_req, text.data(), text.size(), ZMQ_DONTWAIT), int(text.size())); }
    // Pumps the loop until the held grid handler has the request. Bounded in time only, as a guard
    // against a hang: the request crosses a TCP connection, which a loaded machine may take longer to
    // deliver than any count of updates.
    void awaitHeldRequest()
    {
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
             g_heldMapping == 0 && std::chrono::steady_clock::now() < end;)
            logic().update(10, TIMEUNIT_Milliseconds);
    }
    std::string ask(const std::string& text)
    {
        send(text);
        return receive(m_req);
    }
    static QJsonObject parse(const std::string& text)
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    }

    void* m_context = nullptr;
    void* m_req = nullptr;
    void* m_sub = nullptr;
    bool m_hung = false;  // a wait for a due frame ran out
};

TEST_F(ApiTest, RejectionsAndAnswersMadeHereKeepTheApiAnswering)
{
    struct Case {
        std::string request;
        std::string id;
        int seq, user;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not json", "", 0, 0, "request is not valid JSON"},
        {"", "", 0, 0, "request is not valid JSON"},
        {"[1, 2]", "", 0, 0, "request has a field that is unknown or has an invalid value"},
        {"{}", "", 0, 0, "missing or unknown msg_id"},
        {R"({"msg_id": "NoSuchThing", "msg_seq_num": 3, "msg_user_id": "x"})", "NoSuchThing", 3, 0,
         "missing or unknown msg_id"},
        {R"({"msg_id": 5, "msg_seq_num": 4})", "", 4, 0, "missing or unknown msg_id"},
        {R"({"msg_type": "Request", "msg_id": "Shoot", "CameraKey": null})", "Shoot", 0, 0,
         "request has a field that is unknown or has an invalid value"},
        {R"({"msg_type": "Request", "msg_id": "SetOptions", "msg_seq_num": 2, "AutoBackup": 1})", "SetOptions", 2, 0,
         "invalid value for AutoBackup: expected true or false"},
        {R"({"msg_type": "Request", "msg_id": "SetOptions", "NodeTimeout": -5})", "SetOptions", 0, 0,
         "invalid value for NodeTimeout: expected a whole number of 0 or more"},
        {R"({"msg_type": "Request", "msg_id": "SetOptions", "NodeTimeout": 2.5})", "SetOptions", 0, 0,
         "invalid value for NodeTimeout: expected a whole number of 0 or more"},
        {R"({"msg_type": "Request", "msg_id": "SetOptions", "NodeTimeout": 4294967296})", "SetOptions", 0, 0,
         "invalid value for NodeTimeout: expected a whole number from 0 to 4294967295"},
        {R"({"msg_type": "Request", "msg_id": "SetOptions", "UniqueTag": 3})", "SetOptions", 0, 0,
         "invalid value for UniqueTag: expected a string"},
        {R"({"msg_type": "Request", "msg_id": "SetOptions", "NodeKey": "x", "Colour": true})", "SetOptions", 0, 0,
         "unknown option: Colour"},
        {R"({"msg_type": "Request", "msg_id": "SetConfig", "msg_user_id": 8, "ConfigKey": "a.b"})", "SetConfig", 0, 8,
         "missing ConfigKey or ConfigValue"},
        {R"({"msg_type": "Request", "msg_id": "SetActiveCamera"})", "SetActiveCamera", 0, 0, "missing CameraKey"},
        {R"({"msg_type": "Request", "msg_id": "SetActiveCamera", "CameraKey": "c1"})", "SetActiveCamera", 0, 0,
         "there is no camera panel when the app runs without its GUI"},
        // Fields of the wrong kind, which the grid could not read, and members given twice.
        {R"({"msg_type": "Request", "msg_id": "SetSequenceNum", "msg_seq_num": 6, "PhotoSequenceNum": "12"})",
         "SetSequenceNum", 6, 0, "request has a field that is unknown or has an invalid value"},
        {R"({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All", "CameraKeys": ["a", 2]})", "Shoot",
         0, 0, "request has a field that is unknown or has an invalid value"},
        {R"({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All", "CameraSelection": "Single"})",
         "Shoot", 0, 0, "request has a duplicate member: CameraSelection"},
        {R"({"msg_type": "Request", "msg_id": "Shoot", "msg_id": "Shoot"})", "Shoot", 0, 0,
         "request has a duplicate member: msg_id"},
        // The program's internal messages are not requests of the API.
        {R"({"msg_type": "Request", "msg_id": "RunScript", "Script": "/tmp/x.py"})", "RunScript", 0, 0,
         "not a request of the API: RunScript"},
        // Texts longer than their field's limit.
        {R"({"msg_type": "Request", "msg_id": "SetOptions", "PhotoSessionName": ")" + std::string(256, 'n') + "\"}",
         "SetOptions", 0, 0, "invalid value for PhotoSessionName: expected a string of at most 255 bytes"},
        {R"({"msg_type": "Request", "msg_id": "SetOptions", "DownloadPath": "/)" + std::string(4096, 'p') + "\"}",
         "SetOptions", 0, 0, "invalid value for DownloadPath: expected a string of at most 4096 bytes"},
        {R"({"msg_type": "Request", "msg_id": "RenameCamera", "CameraKey": "k", "CameraName": ")" +
             std::string(300, 'c') + "\"}",
         "RenameCamera", 0, 0, "invalid value for CameraName: expected a string of at most 255 bytes"},
        {R"({"msg_type": "Request", "msg_id": "Shoot", "CameraKeys": ["a", ")" + std::string(256, 'k') + "\"]}",
         "Shoot", 0, 0, "invalid value for CameraKeys: expected a string of at most 255 bytes"},
        // Settings that decide what the program trusts, and keys that are no keys.
        {R"({"msg_type": "Request", "msg_id": "SetConfig", "ConfigKey": "qxupdater.public_key", "ConfigValue": "k"})",
         "SetConfig", 0, 0, "qxupdater.public_key cannot be set through the API"},
        {R"({"msg_type": "Request", "msg_id": "SetConfig", "ConfigKey": "a key", "ConfigValue": "v"})", "SetConfig",
         0, 0, "invalid ConfigKey: a key"},
        {R"({"msg_type": "Request", "msg_id": "SetConfig", "ConfigKey": "", "ConfigValue": "v"})", "SetConfig", 0, 0,
         "invalid ConfigKey: "},
        {R"({"msg_type": "Request", "msg_id": "SetConfig", "ConfigKey": "qxtest.v", "ConfigValue": ")" +
             std::string(5000, 'v') + "\"}",
         "SetConfig", 0, 0, "invalid value for ConfigValue: expected a string of at most 4096 bytes"},
        // Requests too large to be worth parsing.
        {std::string(API_MAX_REQUEST_BYTES + 1, ' '), "", 0, 0,
         "request is too large: " + std::to_string(API_MAX_REQUEST_BYTES + 1) + " bytes, at most " +
             std::to_string(API_MAX_REQUEST_BYTES)},
        {"[" + std::string(2 * API_MAX_REQUEST_VALUES, ',') + "]", "", 0, 0,
         "request has more than " + std::to_string(API_MAX_REQUEST_VALUES) + " values"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 200));
        const QJsonObject reply = parse(ask(c.request));
        EXPECT_EQ(reply["msg_type"].toString().toStdString(), "Reply");
        EXPECT_EQ(reply["msg_id"].toString().toStdString(), c.id);
        EXPECT_EQ(reply["msg_seq_num"].toInt(-1), c.seq);
        EXPECT_EQ(reply["msg_user_id"].toInt(-1), c.user);
        EXPECT_EQ(reply["msg_result"].toBool(true), false);
        EXPECT_EQ(reply["msg_error"].toString().toStdString(), c.error);
    }
    EXPECT_EQ(api().numPending(), 0u);
    qx::Config updaterKey;
    ASSERT_TRUE(updaterKey.open("qxupdater.public_key", "built in"));
    EXPECT_STREQ(updaterKey.value().c_str(), "built in") << "the refused key was not written";
}

TEST_F(ApiTest, RefusalsOfRequestsTheGridWouldFailOrMisreadNameTheirReason)
{
    // Each of these used to reach the grid, which failed it without a reason or read it as something
    // else; they are refused here, every one with its reason, and the API goes on answering.
    struct Case {
        std::vector<std::string> parts;  // the frames the client sends
        std::string id;
        int seq;
        std::string error;
    };
    const std::string u32 = "a whole number from 0 to 4294967295";
    const std::string s32 = "a whole number from -2147483648 to 2147483647";
    const std::string s64 = "a whole number from -9223372036854775808 to 9223372036854775807";
    const std::vector<Case> cases = {
        {{R"({"msg_type": "Request", "msg_id": "NetworkPing", "msg_seq_num": 3})"}, "NetworkPing", 3,
         "missing NetworkTimestamp"},
        {{R"({"msg_type": "Request", "msg_id": "NetworkPing", "NetworkTimestamp": "now"})"}, "NetworkPing", 0,
         "request has a field that is unknown or has an invalid value"},
        // Without msg_type a request is a Request: it is checked as one, and the application's own
        // requests go to the grid, which does not serve them.
        {{R"({"msg_id": "Shoot", "msg_seq_num": 4})"}, "Shoot", 4, "missing CameraSelection"},
        {{R"({"msg_id": "Shutdown"})"}, "Shutdown", 0, "Shutdown is served only when msg_type is Request"},
        {{R"({"msg_type": "Event", "msg_id": "Shoot"})"}, "Shoot", 0, "invalid value for msg_type: expected Request"},
        {{R"({"msg_type": "Reply", "msg_id": "Shoot"})"}, "Shoot", 0, "invalid value for msg_type: expected Request"},
        {{R"({"msg_type": "Request", "msg_id": "Shoot", "msg_seq_num": "x"})"}, "Shoot", 0,
         "invalid value for msg_seq_num: expected " + u32},
        {{R"({"msg_type": "Request", "msg_id": "Shoot", "msg_seq_num": -5})"}, "Shoot", 0,
         "invalid value for msg_seq_num: expected " + u32},
        {{R"({"msg_type": "Request", "msg_id": "Shoot", "msg_seq_num": 4294967296})"}, "Shoot", 0,
         "invalid value for msg_seq_num: expected " + u32},
        {{R"({"msg_type": "Request", "msg_id": "Shoot", "msg_seq_num": 2.5})"}, "Shoot", 0,
         "invalid value for msg_seq_num: expected " + u32},
        {{R"({"msg_type": "Request", "msg_id": "Shoot", "msg_seq_num": 6, "msg_user_id": -1})"}, "Shoot", 6,
         "invalid value for msg_user_id: expected " + u32},
        // Numbers outside their field's type, which the grid would read as other numbers.
        {{R"({"msg_type": "Request", "msg_id": "SetSequenceNum", "PhotoSequenceNum": -3})"}, "SetSequenceNum", 0,
         "invalid value for PhotoSequenceNum: expected " + u32},
        {{R"({"msg_type": "Request", "msg_id": "SetSequenceNum", "PhotoSequenceNum": 1e12})"}, "SetSequenceNum", 0,
         "invalid value for PhotoSequenceNum: expected " + u32},
        {{R"({"msg_type": "Request", "msg_id": "SetSequenceNum", "PhotoSequenceNum": 4294967296})"}, "SetSequenceNum",
         0, "invalid value for PhotoSequenceNum: expected " + u32},
        {{R"({"msg_type": "Request", "msg_id": "SetSequenceNum", "PhotoSequenceNum": 7.5})"}, "SetSequenceNum", 0,
         "invalid value for PhotoSequenceNum: expected " + u32},
        // The same with a fraction or an exponent: a whole number is taken at any size (below), a
        // fraction is not, however large the number.
        {{R"({"msg_type": "Request", "msg_id": "SetSequenceNum", "PhotoSequenceNum": 36000000.5})"}, "SetSequenceNum",
         0, "invalid value for PhotoSequenceNum: expected " + u32},
        {{R"({"msg_type": "Request", "msg_id": "SetSequenceNum", "PhotoSequenceNum": 4294967296.0})"},
         "SetSequenceNum", 0, "invalid value for PhotoSequenceNum: expected " + u32},
        {{R"({"msg_type": "Request", "msg_id": "SetSequenceNum", "PhotoSequenceNum": -3.0})"}, "SetSequenceNum", 0,
         "invalid value for PhotoSequenceNum: expected " + u32},
        {{R"({"msg_type": "Request", "msg_id": "SetSequenceNum", "PhotoSequenceNum": -3.6e9})"}, "SetSequenceNum", 0,
         "invalid value for PhotoSequenceNum: expected " + u32},
        {{R"({"msg_type": "Request", "msg_id": "SyncClocks", "CameraSelection": "All",
              "CameraDateTimeOffset": -3600000000.5})"},
         "SyncClocks", 0, "invalid value for CameraDateTimeOffset: expected " + s64},
        {{R"({"msg_type": "Request", "msg_id": "SyncClocks", "CameraSelection": "All",
              "CameraDateTimeOffset": 9223372036854775808.0})"},
         "SyncClocks", 0, "invalid value for CameraDateTimeOffset: expected " + s64},
        {{R"({"msg_type": "Request", "msg_id": "SyncClocks", "CameraSelection": "All",
              "CameraDateTimeOffset": -1e19})"},
         "SyncClocks", 0, "invalid value for CameraDateTimeOffset: expected " + s64},
        {{R"({"msg_type": "Request", "msg_id": "LiveviewPosition", "CameraSelection": "All",
              "CameraLiveviewPositionX": 0, "CameraLiveviewPositionY": -2.147483649e9})"},
         "LiveviewPosition", 0, "invalid value for CameraLiveviewPositionY: expected " + s32},
        {{R"({"msg_type": "Request", "msg_id": "SetBatchNum", "PhotoBatchNum": -1})"}, "SetBatchNum", 0,
         "invalid value for PhotoBatchNum: expected " + u32},
        {{R"({"msg_type": "Request", "msg_id": "LiveviewPosition", "CameraSelection": "All",
              "CameraLiveviewPositionX": 2147483648, "CameraLiveviewPositionY": 0})"},
         "LiveviewPosition", 0, "invalid value for CameraLiveviewPositionX: expected " + s32},
        {{R"({"msg_type": "Request", "msg_id": "SyncClocks", "CameraSelection": "All",
              "CameraDateTimeOffset": 9223372036854775808})"},
         "SyncClocks", 0, "invalid value for CameraDateTimeOffset: expected " + s64},
        // Requests without what their handler needs.
        {{R"({"msg_type": "Request", "msg_id": "SetSequenceNum", "msg_seq_num": 2})"}, "SetSequenceNum", 2,
         "missing PhotoSequenceNum"},
        {{R"({"msg_type": "Request", "msg_id": "Shoot"})"}, "Shoot", 0, "missing CameraSelection"},
        {{R"({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "Single"})"}, "Shoot", 0,
         "missing CameraKey"},
        {{R"({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "Sideways"})"}, "Shoot", 0,
         "invalid value for CameraSelection: expected Single, Group, Multiple or All"},
        {{R"({"msg_type": "Request", "msg_id": "Connect", "CameraSelection": "Multiple", "CameraKeys": ["x", "y"]})"},
         "Connect", 0, "invalid value for CameraKeys: no known camera"},
        {{R"({"msg_type": "Request", "msg_id": "SetProperty", "CameraSelection": "Single", "CameraKey": "no-such-cam",
              "CameraPropertyType": "Aperture", "CameraPropertyValue": "f/8"})"},
         "SetProperty", 0, "unknown camera: no-such-cam"},
        {{R"({"msg_type": "Request", "msg_id": "SetProperty", "CameraSelection": "All",
              "CameraPropertyType": "Aperture"})"},
         "SetProperty", 0, "missing CameraPropertyValue"},
        {{R"({"msg_type": "Request", "msg_id": "RenameCamera", "CameraSelection": "All", "CameraName": "n"})"},
         "RenameCamera", 0, "invalid value for CameraSelection: expected Single"},
        {{R"({"msg_type": "Request", "msg_id": "LiveviewFPS", "CameraSelection": "All"})"}, "LiveviewFPS", 0,
         "missing CameraLiveviewFPS or CameraLiveviewVideoFPS"},
        {{R"({"msg_type": "Request", "msg_id": "Download"})"}, "Download", 0, "missing PhotoSelection"},
        {{R"({"msg_type": "Request", "msg_id": "Delete", "PhotoSelection": "Single", "PhotoKey": "no-such-photo"})"},
         "Delete", 0, "unknown photo: no-such-photo"},
        {{R"({"msg_type": "Request", "msg_id": "RemoveNode", "NodeKey": "10.9.9.9"})"}, "RemoveNode", 0,
         "unknown node: 10.9.9.9"},
        {{R"({"msg_type": "Request", "msg_id": "CleanNode"})"}, "CleanNode", 0, "missing NodeKey"},
        // A NUL inside a text is refused, not cut there.
        {{R"({"msg_type": "Request", "msg_id": "SetConfig", "ConfigKey": "qxtest.nul", "ConfigValue": "a\u0000b"})"},
         "SetConfig", 0, "invalid value for ConfigValue: expected text without a NUL character"},
        {{R"({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "Multiple", "CameraKeys": ["a", "b\u0000"]})"},
         "Shoot", 0, "invalid value for CameraKeys: expected text without a NUL character"},
        {{R"({"msg_type": "Request", "msg_id": "Shoot", "a\u0000b": 1})"}, "Shoot", 0,
         "request has a member name with a NUL character"},
        // Texts that are not UTF-8, raw or through an escape that makes half a surrogate pair.
        {{"{\"msg_type\": \"Request\", \"msg_id\": \"RenameNode\", \"NodeSelection\": \"Single\", "
          "\"NodeKey\": \"n1\", \"NodeName\": \"caf\xE9\"}"},
         "RenameNode", 0, "invalid value for NodeName: expected UTF-8 text"},
        {{R"({"msg_type": "Request", "msg_id": "RenameNode", "NodeName": "\uDC00"})"}, "RenameNode", 0,
         "invalid value for NodeName: expected UTF-8 text"},
        {{"{\"msg_type\": \"Request\", \"msg_id\": \"Shoot\", \"\xC0\xAF\": 1}"}, "Shoot", 0,
         "request has text that is not UTF-8"},
        // A text with a NUL, and a request in several parts.
        {{std::string(R"({"msg_type": "Request", "msg_id": "Shoot"})") + '\0' + "tail"}, "", 0,
         "request holds a NUL byte"},
        {{std::string(1, '\0')}, "", 0, "request holds a NUL byte"},
        {{R"({"msg_type": "Request", "msg_id": "Shoot"})", "{}"}, "", 0,
         "request has more than one part: a request is one JSON text in one frame"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parts[0]);
        for (size_t i = 0; i < c.parts.size(); ++i) {
            const std::string& part = c.parts[i];
            const int more = i + 1 < c.parts.size() ? ZMQ_SNDMORE : 0;
            ASSERT_EQ(zmq_send(m_req, part.data(), part.size(), ZMQ_DONTWAIT | more), int(part.size()));
        }
        const std::string text = receive(m_req);
        const QJsonObject reply = parse(text);
        EXPECT_EQ(reply["msg_id"].toString().toStdString(), c.id) << text;
        EXPECT_EQ(reply["msg_seq_num"].toInt(-1), c.seq);
        EXPECT_EQ(reply["msg_user_id"].toInt(-1), 0);
        EXPECT_EQ(reply["msg_result"].toBool(true), false);
        EXPECT_EQ(reply["msg_error"].toString().toStdString(), c.error);
    }
    EXPECT_EQ(api().numPending(), 0u);
    EXPECT_EQ(log.count("ASSERT"), 0u);
    qx::Config nul;
    ASSERT_TRUE(nul.open("qxtest.nul", "unset"));
    EXPECT_STREQ(nul.value().c_str(), "unset") << "the text was cut and taken";
    EXPECT_EQ(grid().sequence_num, 1u) << "the refused numbers were not taken as others";
    EXPECT_EQ(grid().batch_num, 1u);
    // The API still serves, and a valid ping is passed on and echoed.
    const QJsonObject ping =
        parse(ask(R"({"msg_type": "Request", "msg_id": "NetworkPing", "msg_seq_num": 9, "NetworkTimestamp": 1234})"));
    EXPECT_TRUE(ping["msg_result"].toBool()) << ping["msg_error"].toString().toStdString();
    EXPECT_EQ(ping["msg_seq_num"].toInt(), 9);
    EXPECT_EQ(ping["NetworkTimestamp"].toInt(), 1234);
}

TEST_F(ApiTest, NumbersThatFitTheirFieldAndRequestsWithoutAKindAreServed)
{
    // The grid's SyncClocks handler, with the offset it read noted first.
    const uint32_t slot = GRIDMSG_SyncClocks - GRIDMSG_First;
    g_syncClocks = grid().handlers.request[slot];
    grid().handlers.request[slot] = &note_clock_offset;
    g_clockOffset = 0;
    struct Case {
        std::string request;
        uint32_t sequence, batch;  // the grid's numbers after it (both start at 1)
        int64_t offset;            // the last clock offset the grid read
    };
    const auto sequence = [](const std::string& number) {
        return R"({"msg_type": "Request", "msg_id": "SetSequenceNum", "PhotoSequenceNum": )" + number + "}";
    };
    const auto clocks = [](const std::string& number) {
        return R"({"msg_type": "Request", "msg_id": "SyncClocks", "CameraSelection": "All", "CameraDateTimeOffset": )" +
               number + "}";
    };
    const std::vector<Case> cases = {
        {sequence("4294967295"), 4294967295u, 1, 0},
        {sequence("0"), 0, 1, 0},
        // A whole number written with a fraction or an exponent is that number, as scripts write them
        // (Python writes every float so), at any size its field takes.
        {sequence("12.0"), 12, 1, 0},
        {sequence("36000000.0"), 36000000, 1, 0},
        {sequence("4294967295.0"), 4294967295u, 1, 0},
        {sequence("3.6e7"), 36000000, 1, 0},
        {R"({"msg_type": "Request", "msg_id": "SetBatchNum", "PhotoBatchNum": 1e3})", 36000000, 1000, 0},
        {clocks("3600000000.0"), 36000000, 1000, 3600000000LL},
        {clocks("1700000000000000.0"), 36000000, 1000, 1700000000000000LL},
        {clocks("-3.6e9"), 36000000, 1000, -3600000000LL},
        {clocks("9007199254740991.0"), 36000000, 1000, 9007199254740991LL},  // 2^53 - 1
        {clocks("-9.2233720368547758e18"), 36000000, 1000, -9223372036854775800LL},  // exactly, not rounded
        {clocks("-9.223372036854775808e18"), 36000000, 1000, INT64_MIN},
        {R"({"msg_id": "SetBatchNum", "PhotoBatchNum": 4294967295})", 36000000, 4294967295u, INT64_MIN},
        {R"({"msg_type": "Request", "msg_id": "LiveviewPosition", "CameraSelection": "All",
             "CameraLiveviewPositionX": -2147483648, "CameraLiveviewPositionY": 2147483647})",
         36000000, 4294967295u, INT64_MIN},
        {clocks("-9223372036854775807"), 36000000, 4294967295u, INT64_MIN + 1},
        {R"({"msg_id": "Shoot", "CameraSelection": "All", "BulbTimer": -1})", 36000000, 4294967295u, INT64_MIN + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const QJsonObject reply = parse(ask(c.request));
        EXPECT_TRUE(reply["msg_result"].toBool()) << reply["msg_error"].toString().toStdString();
        EXPECT_FALSE(reply.contains("msg_error"));
        EXPECT_EQ(grid().sequence_num, c.sequence);
        EXPECT_EQ(grid().batch_num, c.batch);
        EXPECT_EQ(g_clockOffset, c.offset);
    }
    grid().handlers.request[slot] = g_syncClocks;
    const QJsonObject ping = parse(ask(R"({"msg_type": "Request", "msg_id": "NetworkPing", "NetworkTimestamp": -7})"));
    EXPECT_EQ(ping["NetworkTimestamp"].toInt(), -7);
}

TEST_F(ApiTest, NumbersAreReadFromTheirOwnTextHoweverLongOrLarge)
{
    // Spellings that once crashed the program, were taken as other numbers or were refused though whole.
    struct Case {
        std::string field;  // NetworkTimestamp (a ping, whose reply echoes it) or PhotoSequenceNum
        std::string number;
        std::string error;  // empty: served
        int64_t value;      // what the field then holds
    };
    const std::string u32 = "invalid value for PhotoSequenceNum: expected a whole number from 0 to 4294967295";
    const std::string s64 =
        "invalid value for NetworkTimestamp: expected a whole number from -9223372036854775808 to 9223372036854775807";
    const std::string notJson = "request is not valid JSON";
    const std::vector<Case> cases = {
        {"NetworkTimestamp", "0e308", "", 0},
        {"NetworkTimestamp", "0e400", "", 0},
        {"NetworkTimestamp", "-0.0e99999999999999999999", "", 0},
        {"NetworkTimestamp", "3.6e7", "", 36000000},
        {"NetworkTimestamp", "-9.223372036854775808e18", "", INT64_MIN},
        {"NetworkTimestamp", "1" + std::string(42, '0') + "e308", notJson, 0},  // 1e350
        {"NetworkTimestamp", "1" + std::string(200, '0') + "e150", notJson, 0},
        {"NetworkTimestamp", "1e99999999999999999999", notJson, 0},
        {"NetworkTimestamp", "-9223372036854775809", s64, 0},
        {"NetworkTimestamp", "36000000.000000000000000000001", s64, 0},
        {"NetworkTimestamp", "1e-400", s64, 0},
        {"PhotoSequenceNum", "4294967295" + std::string(30, '0') + "e-30", "", 4294967295u},
        {"PhotoSequenceNum", "0." + std::string(400, '0') + "1", u32, 4294967295u},
        {"PhotoSequenceNum", "0." + std::string(100000, '0') + "1", u32, 4294967295u},
        {"PhotoSequenceNum", "0e400", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field + ": " + c.number.substr(0, 60));
        const bool ping = c.field == "NetworkTimestamp";
        const std::string text = ask(std::string(R"({"msg_type": "Request", "msg_id": ")") +
                                     (ping ? "NetworkPing" : "SetSequenceNum") + R"(", ")" + c.field + R"(": )" +
                                     c.number + "}");
        const QJsonObject reply = parse(text);
        EXPECT_EQ(reply["msg_result"].toBool(), c.error.empty()) << text;
        EXPECT_EQ(reply["msg_error"].toString().toStdString(), c.error);
        if (!c.error.empty())
            continue;
        if (ping)
            EXPECT_EQ(reply["NetworkTimestamp"].toInteger(-1), c.value);
        else
            EXPECT_EQ(int64_t(grid().sequence_num), c.value);
    }
    EXPECT_EQ(api().numPending(), 0u);
}

// Cameras that are up, whose catalogue rows say whether ISO can be written: cam-ro and cam-ro2 do not
// allow it (an automatic mode), cam-rw does.
void add_iso_cameras()
{
    qx::SchemaContext context;
    qx::DbTransaction transaction = context.beginTransaction();
    for (const auto& [uuid, writable] : {std::pair{"cam-ro", false}, std::pair{"cam-rw", true},
                                         std::pair{"cam-ro2", false}}) {
        qx::CameraRecord camera;
        camera.uuid = qx::String(uuid);
        camera.status = CAMERASTATUS_Ready;
        const CameraId cameraId = context.upsertCamera(transaction, camera);
        ASSERT_TRUE(cameraId.isValid());
        qx::CameraPropertyRecord property;
        property.camera_id = cameraId;
        property.property_type = CAMERAPROPERTYTYPE_ISO;
        property.is_writeable = writable;
        ASSERT_TRUE(context.upsertCameraProperty(transaction, property).isValid());
    }
    ASSERT_TRUE(transaction.commit());
}

TEST_F(ApiTest, APropertySettingGoesToTheCamerasThatAllowItAndNamesTheOnesThatDoNot)
{
    add_iso_cameras();
    ASSERT_FALSE(HasFatalFailure());

    // The cameras each setting handed on to the camera servers names; a camera that does not allow the
    // value refuses it there.
    std::vector<std::string> handedOn;
    grid().property_sink = [&](const cameraselection_t& selection, CameraPropertyType, const string_t* value) {
        std::vector<CameraId> ids;
        cameraselection_resolve(selection, ids);
        for (const CameraId id : ids) {
            const qx::CameraRecord camera = qx::SchemaContext().getCamera(id);
            handedOn.push_back(std::string(string_cstr(&camera.uuid)) + "=" + string_cstr(value));
        }
        std::sort(handedOn.begin(), handedOn.end());
    };
    struct Case {
        std::string request;
        std::vector<std::string> handedOn;
        std::string error;  // empty: served
    };
    const std::string setIso = R"("msg_id": "SetProperty", "CameraPropertyType": "ISO", "CameraPropertyValue": "800")";
    const std::string notAllowed = "ISO cannot be set on camera cam-ro: the camera does not allow it";
    const std::vector<Case> cases = {
        {R"("CameraSelection": "Multiple", "CameraKeys": ["cam-rw", "cam-ro"])", {"cam-ro=800", "cam-rw=800"},
         notAllowed},
        {R"("CameraSelection": "Multiple", "CameraKeys": ["cam-ro2", "cam-rw", "cam-ro"])",
         {"cam-ro2=800", "cam-ro=800", "cam-rw=800"},
         "ISO cannot be set on camera cam-ro2: the camera does not allow it (and on 1 more camera)"},
        {R"("CameraSelection": "All")", {"cam-ro2=800", "cam-ro=800", "cam-rw=800"},
         notAllowed + " (and on 1 more camera)"},
        {R"("CameraSelection": "Single", "CameraKey": "cam-ro")", {}, notAllowed},
        {R"("CameraSelection": "Single", "CameraKey": "cam-rw")", {"cam-rw=800"}, ""},
        {R"("CameraSelection": "Multiple", "CameraKeys": ["cam-rw"])", {"cam-rw=800"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        handedOn.clear();
        const std::string text =
            ask(R"({"msg_type": "Request", "msg_seq_num": 5, )" + setIso + ", " + c.request + "}");
        const QJsonObject reply = parse(text);
        EXPECT_EQ(handedOn, c.handedOn);
        EXPECT_EQ(reply["msg_id"].toString().toStdString(), "SetProperty");
        EXPECT_EQ(reply["msg_seq_num"].toInt(), 5);
        EXPECT_EQ(reply["msg_result"].toBool(), c.error.empty()) << text;
        EXPECT_EQ(reply["msg_error"].toString().toStdString(), c.error);
    }
    // A step goes the same way; the camera servers take it from the grid.
    const QJsonObject step = parse(ask(R"({"msg_type": "Request", "msg_id": "IncrementProperty",
        "CameraSelection": "All", "CameraPropertyType": "ISO", "CameraPropertyStep": 1})"));
    EXPECT_FALSE(step["msg_result"].toBool(true));
    EXPECT_EQ(step["msg_error"].toString().toStdString(), notAllowed + " (and on 1 more camera)");
    EXPECT_EQ(api().numPending(), 0u);
    grid().property_sink = nullptr;
}

TEST_F(ApiTest, APropertySettingThatAlsoFailsInTheGridNamesBothReasons)
{
    add_iso_cameras();
    ASSERT_FALSE(HasFatalFailure());
    const uint32_t slot = GRIDMSG_SetProperty - GRIDMSG_First;
    const gridrequest_fn previous = grid().handlers.request[slot];
    grid().options.camera.node_timeout = 1;
    struct Case {
        gridrequest_fn handler;  // the grid's, failing or never answering
        std::string keys;
        std::string error;
    };
    const std::string notAllowed = "ISO cannot be set on camera cam-ro: the camera does not allow it";
    const std::string failed = "the request failed on the nodes it was passed to";
    const std::vector<Case> cases = {
        {&fail_request, R"(["cam-rw", "cam-ro"])", notAllowed + "; " + failed},
        {&fail_request, R"(["cam-ro2", "cam-rw", "cam-ro"])",
         "ISO cannot be set on camera cam-ro2: the camera does not allow it (and on 1 more camera); " + failed},
        {&fail_request, R"(["cam-rw"])", failed},
        // Never answered: failed after the node timeout, about a second.
        {&hold_request, R"(["cam-rw", "cam-ro"])", notAllowed + "; node did not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys + (c.handler == &hold_request ? " held" : " failed"));
        grid().handlers.request[slot] = c.handler;
        g_heldMapping = 0;
        const QJsonObject reply = parse(ask(R"({"msg_type": "Request", "msg_id": "SetProperty", "msg_seq_num": 8,
            "CameraPropertyType": "ISO", "CameraPropertyValue": "800", "CameraSelection": "Multiple",
            "CameraKeys": )" + c.keys + "}"));
        EXPECT_EQ(reply["msg_seq_num"].toInt(), 8);
        EXPECT_FALSE(reply["msg_result"].toBool(true));
        EXPECT_EQ(reply["msg_error"].toString().toStdString(), c.error);
        if (g_heldMapping != 0)
            grid_complete_part(grid(), g_heldMapping, true);  // late: it reaches nobody
        update();
    }
    EXPECT_EQ(api().numPending(), 0u);
    grid().handlers.request[slot] = previous;
}

// A Shoot that cannot reach a computer of the grid (one Ready a moment ago, let go since) answers false,
// and its reason names the computer rather than a failure "on the nodes it was passed to".
TEST_F(ApiTest, AShootThatMissesAComputerOfTheGridNamesItInItsAnswer)
{
    const qx::String key("10.0.0.9");
    gridnode_t* node = grid_add_network_node(grid(), &key, true);
    ASSERT_NE(node, nullptr);
    node->ready_us = time_from_ticks(time_ticks(), TIMEUNIT_Microseconds);
    const QJsonObject reply =
        parse(ask(R"({"msg_type": "Request", "msg_id": "Shoot", "msg_seq_num": 5, "CameraSelection": "All"})"));
    EXPECT_EQ(reply["msg_seq_num"].toInt(), 5);
    EXPECT_FALSE(reply["msg_result"].toBool(true));
    EXPECT_EQ(reply["msg_error"].toString().toStdString(), "Shoot did not reach GRID node 10.0.0.9: it is Disconnected");
    EXPECT_TRUE(grid().failures.empty());
    // Away for long, it is passed over as ever.
    node->ready_us = 1;
    EXPECT_TRUE(parse(ask(R"({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All"})"))["msg_result"].toBool());
}

// A Shoot that this computer's own cameras cannot take (each waits on an engaged trigger latch) answers
// false, and its reason names each camera in the words of the camera's log line; the Shoot once the
// latch is cancelled answers true, with no reason.
TEST_F(ApiTest, AShootRefusedByCamerasOfThisComputerNamesThemInItsAnswer)
{
    qx::Config count;
    count.open("qxcamera.num_test_devices", "");
    count.setValue("2");
    std::vector<std::string> serials;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         serials.size() < 2 && std::chrono::steady_clock::now() < end;) {
        logic().update(10, TIMEUNIT_Milliseconds);
        serials.clear();
        qx::SchemaContext context;
        for (CameraId id : context.getAllCameraIds()) {
            const qx::CameraRecord camera = context.getCamera(id);
            if (CameraStatus_is_connected(camera.status))
                serials.push_back(camera.serial_number.c_str());
        }
    }
    ASSERT_EQ(serials.size(), 2u) << "both simulated cameras connected";
    struct Case {
        const char* what;
        std::string request;
        bool result;
    };
    const Case cases[] = {
        {"engage", R"({"msg_type": "Request", "msg_id": "EngageLatch", "CameraSelection": "All", "CameraLatchIndex": 3})",
         true},
        {"shoot", R"({"msg_type": "Request", "msg_id": "Shoot", "msg_seq_num": 6, "CameraSelection": "All"})", false},
        {"cancel", R"({"msg_type": "Request", "msg_id": "CancelLatch", "CameraLatchIndex": 3})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QJsonObject reply = parse(ask(c.request));
        ASSERT_EQ(reply["msg_result"].toBool(!c.result), c.result);
        const std::string error = reply["msg_error"].toString().toStdString();
        if (c.result) {
            EXPECT_EQ(error, "");
            continue;
        }
        EXPECT_EQ(reply["msg_seq_num"].toInt(), 6);
        for (const std::string& serial : serials)
            EXPECT_NE(error.find("[" + serial + "] shot not taken: the camera waits on trigger latch 3"), std::string::npos)
                << error;
    }
    EXPECT_TRUE(grid().failures.empty()) << "the reason was taken by its answer";
    count.setValue("0");
}

TEST_F(ApiTest, RequestTextsAreLoggedWithTheirControlAndForeignBytesEscaped)
{
    LogCapture log;
    // A line break, an escape sequence (raw, so the text is no JSON), a C1 control (U+009B) and a byte
    // that is no UTF-8.
    const std::string request = "{\"msg_type\": \"Request\",\n\"msg_id\": \"SetConfig\", \"ConfigKey\": "
                                "\"qxtest.log\", \"ConfigValue\": \"a\x1b[31m\xC2\x9B\xFFz\"}";
    EXPECT_EQ(parse(ask(request))["msg_error"].toString().toStdString(), "request is not valid JSON");
    const std::string shown = "received invalid API request:\n{\"msg_type\": \"Request\",\\x0a\"msg_id\": "
                              "\"SetConfig\", \"ConfigKey\": \"qxtest.log\", \"ConfigValue\": "
                              "\"a\\x1b[31m\\u009b\\xffz\"}";
    EXPECT_EQ(log.count(shown), 1u);
    for (const std::string& line : log.lines()) {
        if (line.find("API") == std::string::npos)
            continue;
        for (const char c : line) {
            EXPECT_TRUE(c == '\n' || (uint8_t(c) >= 0x20 && uint8_t(c) < 0x7F)) << line;
        }
    }
}

TEST_F(ApiTest, ABarcodeTakesWhatAQrCodeHolds)
{
    struct Case {
        std::string barcode;
        std::string error;  // empty: accepted
    };
    std::string accented;
    for (int i = 0; i < 4296; ++i)
        accented += "\xC3\xA9";
    const std::vector<Case> cases = {
        {std::string(4296, 'Q'), ""},
        {accented, ""},
        {std::string(4297, 'Q'), "invalid value for Barcode: expected a string of at most 4296 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.barcode.size());
        const QJsonObject reply = parse(ask(R"({"msg_type": "Request", "msg_id": "SetOptions", "Barcode": ")" +
                                            c.barcode + "\"}"));
        EXPECT_EQ(reply["msg_result"].toBool(), c.error.empty());
        EXPECT_EQ(reply["msg_error"].toString().toStdString(), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(std::string(string_cstr(&grid().options.camera.barcode)), c.barcode);
        }
    }
}

TEST_F(ApiTest, RepliesKeepTheClientsNumbersAndTheirMemberOrder)
{
    // Served here: the exact text, pretty-printed, members in order.
    EXPECT_EQ(ask(R"({"msg_type": "Request", "msg_id": "SetConfig", "msg_seq_num": 7, "msg_user_id": 99,
                      "ConfigKey": "qxtest.api_key", "ConfigValue": "on", "NotAField": 1})"),
              "{\n    \"msg_type\": \"Reply\",\n    \"msg_id\": \"SetConfig\",\n    \"msg_seq_num\": 7,\n"
              "    \"msg_user_id\": 99,\n    \"msg_result\": true\n}");
    qx::Config key;
    ASSERT_TRUE(key.open("qxtest.api_key", ""));
    EXPECT_STREQ(key.value().c_str(), "on");

    // Passed to the grid, whose failure reply carries no reason: the reply gets the one known here, or a
    // general one, as its last member.
    const uint32_t slot = GRIDMSG_Shoot - GRIDMSG_First;
    const gridrequest_fn previous = grid().handlers.request[slot];
    grid().handlers.request[slot] = &fail_request;
    struct Case {
        std::string request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"msg_type": "Request", "msg_id": "PropertyUpdated", "msg_seq_num": 7, "msg_user_id": 99})",
         "PropertyUpdated is not a request the grid serves"},
        {R"({"msg_type": "Request", "msg_id": "Shoot", "msg_seq_num": 7, "msg_user_id": 99, "CameraSelection": "All"})",
         "the request failed on the nodes it was passed to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string text = ask(c.request);
        const QJsonObject reply = parse(text);
        EXPECT_EQ(reply["msg_seq_num"].toInt(), 7);
        EXPECT_EQ(reply["msg_user_id"].toInt(), 99);
        EXPECT_FALSE(reply["msg_result"].toBool(true));
        const std::string tail = ",\n    \"msg_error\": \"" + c.error + "\"\n}";
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
    }
    grid().handlers.request[slot] = previous;
}

TEST_F(ApiTest, ForwardedRequestWaitsForTheGridWhileOtherClientsAreServed)
{
    const uint32_t slot = GRIDMSG_Shoot - GRIDMSG_First;
    const gridrequest_fn previous = grid().handlers.request[slot];
    grid().handlers.request[slot] = &hold_request;
    g_heldMapping = 0;

    send(R"({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All", "msg_seq_num": 11, "msg_user_id": 5})");
    awaitHeldRequest();
    ASSERT_NE(g_heldMapping, 0u);
    EXPECT_EQ(receive(m_req, 20), "");
    EXPECT_TRUE(socketApi().isBusy());
    EXPECT_EQ(api().numPending(), 1u);

    // Meanwhile other clients are served, a forwarded request of theirs included.
    void* other = zmq_socket(m_context, ZMQ_REQ);
    ASSERT_EQ(zmq_connect(other, bound_endpoint(socketApi().m_server).c_str()), 0);
    for (const char* request : {R"({"msg_type": "Request", "msg_id": "SetConfig", "msg_seq_num": 21,
                                    "ConfigKey": "qxtest.other", "ConfigValue": "v"})",
                                R"({"msg_type": "Request", "msg_id": "Synchronise", "msg_seq_num": 22})"}) {
        SCOPED_TRACE(request);
        ASSERT_EQ(zmq_send(other, request, strlen(request), ZMQ_DONTWAIT), int(strlen(request)));
        const QJsonObject reply = parse(receive(other));
        EXPECT_TRUE(reply["msg_result"].toBool());
        EXPECT_GT(reply["msg_seq_num"].toInt(), 20);
    }
    const int linger = 0;
    zmq_setsockopt(other, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_close(other);
    EXPECT_EQ(api().numPending(), 1u);

    grid_complete_part(grid(), g_heldMapping, true);
    const QJsonObject reply = parse(receive(m_req));
    EXPECT_EQ(reply["msg_id"].toString().toStdString(), "Shoot");
    EXPECT_EQ(reply["msg_seq_num"].toInt(), 11);
    EXPECT_EQ(reply["msg_user_id"].toInt(), 5);
    EXPECT_TRUE(reply["msg_result"].toBool());
    EXPECT_EQ(api().numPending(), 0u);
    grid().handlers.request[slot] = previous;
}

TEST_F(ApiTest, NewServerEndpointWhileARequestIsPendingServesTheNextClient)
{
    const uint32_t slot = GRIDMSG_Shoot - GRIDMSG_First;
    const gridrequest_fn previous = grid().handlers.request[slot];
    grid().handlers.request[slot] = &hold_request;
    g_heldMapping = 0;
    send(R"({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All", "msg_seq_num": 1})");
    awaitHeldRequest();
    ASSERT_NE(g_heldMapping, 0u);
    EXPECT_EQ(receive(m_req, 20), "");

    // The old socket and its pending request go; the new socket reads at once.
    options().apiServerEndpoint = "tcp://127.0.0.1:0";
    options().apply();
    update();
    ASSERT_EQ(socketApi().m_serverEndpoint, qx::String("tcp://127.0.0.1:0"));
    connectClient();
    ASSERT_FALSE(HasFatalFailure());
    const std::string ping = R"({"msg_type": "Request", "msg_id": "SetConfig", "msg_seq_num": 2,
                                 "ConfigKey": "qxtest.k", "ConfigValue": "v"})";
    send(ping);
    // The late answer to the lost request reaches nobody, not the new client.
    grid_complete_part(grid(), g_heldMapping, true);
    EXPECT_EQ(parse(receive(m_req))["msg_seq_num"].toInt(), 2);
    EXPECT_EQ(parse(ask(ping))["msg_seq_num"].toInt(), 2);
    EXPECT_EQ(api().numPending(), 0u);
    grid().handlers.request[slot] = previous;
}

TEST_F(ApiTest, ForwardedRequestThatIsNeverAnsweredFailsAfterTheNodeTimeout)
{
    const uint32_t slot = GRIDMSG_Shoot - GRIDMSG_First;
    const gridrequest_fn previous = grid().handlers.request[slot];
    grid().handlers.request[slot] = &hold_request;
    g_heldMapping = 0;
    grid().options.camera.node_timeout = 1;

    send(R"({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All", "msg_seq_num": 31, "msg_user_id": 4})");
    // About a second is due.
    const QJsonObject reply = parse(receive(m_req));
    EXPECT_EQ(reply["msg_id"].toString().toStdString(), "Shoot");
    EXPECT_EQ(reply["msg_seq_num"].toInt(), 31);
    EXPECT_EQ(reply["msg_user_id"].toInt(), 4);
    EXPECT_FALSE(reply["msg_result"].toBool(true));
    EXPECT_EQ(reply["msg_error"].toString().toStdString(), "node did not answer");
    EXPECT_EQ(api().numPending(), 0u);

    // The grid's late answer reaches nobody; the client goes on.
    ASSERT_NE(g_heldMapping, 0u);
    grid_complete_part(grid(), g_heldMapping, true);
    update();
    EXPECT_EQ(parse(ask("{}"))["msg_error"].toString().toStdString(), "missing or unknown msg_id");
    grid().handlers.request[slot] = previous;
}

TEST_F(ApiTest, ARequestArrivingDuringTheUpdatesWaitIsReadAtOnce)
{
    // Only the main thread's message wait runs here, never the update's own read of the socket: the
    // request is answered only if its arrival wakes that wait.
    send(R"({"msg_type": "Request", "msg_id": "SetConfig", "msg_seq_num": 5, "ConfigKey": "qxtest.w",
             "ConfigValue": "v"})");
    std::string reply;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);  // a hang guard
    while (reply.empty() && std::chrono::steady_clock::now() < end) {
        msgchannel_dispatch(100, TIMEUNIT_Milliseconds);
        zmq_pollitem_t item{m_req, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 10) == 1) {
            char buffer[4096];
            const int n = zmq_recv(m_req, buffer, sizeof(buffer), 0);
            reply.assign(buffer, size_t(std::max(0, std::min(n, int(sizeof(buffer))))));
        }
    }
    EXPECT_EQ(parse(reply)["msg_seq_num"].toInt(), 5) << reply;
    EXPECT_TRUE(parse(reply)["msg_result"].toBool());
}

TEST_F(ApiTest, ARequestEndsTheGridSocketsWait)
{
    // With the GRID network up the update waits on the GRID socket, not for messages: a request must
    // end that wait too, or it waits for the whole budget. The GRID listens on 127.0.0.1 only and
    // sends no discovery.
    struct ListerGuard {
        ListerGuard() { qx::network_set_interface_lister(&qxtest::loopback_only); }
        ~ListerGuard() { qx::network_set_interface_lister(nullptr); }
    } lister;
    const int32_t port = qxtest::free_loopback_port();
    ASSERT_NE(port, 0);
    qx::Options& o = options();
    o.enableNetwork = true;
    string_set_cstr(&o.networkAddress, "127.0.0.1");
    o.networkPort = port;
    string_set_cstr(&o.networkDiscoveryMode, "Manual");
    o.networkSendDiscovery = false;
    o.apply();
    qx::Network& network = *m_record->network;
    ASSERT_TRUE(network.listen("127.0.0.1", port));
    update();
    ASSERT_EQ(network.m_status, qx::NETWORK_Up);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        send(R"({"msg_type": "Request", "msg_id": "SetConfig", "msg_seq_num": )" + std::to_string(40 + round) +
             R"(, "ConfigKey": "qxtest.g", "ConfigValue": "v"})");
        // Far longer than any wake-up takes on a loaded machine; without the wake-up the whole of it
        // passes.
        const auto start = std::chrono::steady_clock::now();
        network.poll(30, TIMEUNIT_Seconds);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(parse(receive(m_req))["msg_seq_num"].toInt(), 40 + round);
    }

    // The answer to a forwarded request comes as a message, which the GRID socket's wait does not see:
    // while one is outstanding, that wait must not take the update's budget.
    const uint32_t slot = GRIDMSG_Shoot - GRIDMSG_First;
    const gridrequest_fn previous = grid().handlers.request[slot];
    grid().handlers.request[slot] = &hold_request;
    g_heldMapping = 0;
    send(R"({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All", "msg_seq_num": 50})");
    // Bounded in time, not in count: the request crosses a TCP connection, which a loaded machine may
    // take longer to deliver than any number of updates that never wait. The bound only guards against
    // a hang.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         g_heldMapping == 0 && std::chrono::steady_clock::now() < end;)
        logic().update(10, TIMEUNIT_Milliseconds);
    ASSERT_NE(g_heldMapping, 0u);
    ASSERT_TRUE(socketApi().isBusy());
    const auto start = std::chrono::steady_clock::now();
    network.poll(30, TIMEUNIT_Seconds);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    grid_complete_part(grid(), g_heldMapping, true);
    EXPECT_EQ(parse(receive(m_req))["msg_seq_num"].toInt(), 50);
    grid().handlers.request[slot] = previous;

    o.enableNetwork = false;
    o.apply();
    update();
}

TEST_F(ApiTest, TheRequestsEnvelopeComesBackWithItsReply)
{
    // As a REP socket would: frames that a broker put before the delimiter return in front of the
    // reply, and a client that sends its text bare gets a bare reply.
    void* dealer = zmq_socket(m_context, ZMQ_DEALER);
    ASSERT_EQ(zmq_connect(dealer, bound_endpoint(socketApi().m_server).c_str()), 0);
    const std::vector<std::vector<std::string>> sends = {
        {"broker-1", "client-7", "", "{}"},
        {"", "{}"},
        {"{}"},
        {"", "{}", "trailing part"},
    };
    const std::vector<std::vector<std::string>> replies = {
        {"broker-1", "client-7", ""},
        {""},
        {},
        {""},
    };
    const std::string multipart = "request has more than one part: a request is one JSON text in one frame";
    const std::vector<std::string> errors = {"missing or unknown msg_id", "missing or unknown msg_id",
                                             "missing or unknown msg_id", multipart};
    for (size_t c = 0; c < sends.size(); ++c) {
        SCOPED_TRACE(c);
        for (size_t i = 0; i < sends[c].size(); ++i) {
            const std::string& part = sends[c][i];
            ASSERT_EQ(zmq_send(dealer, part.data(), part.size(), i + 1 < sends[c].size() ? ZMQ_SNDMORE : 0),
                      int(part.size()));
        }
        std::vector<std::string> got;
        for (int more = 1, i = 0; more && i < 20; ++i) {
            const std::string part = got.empty() ? receive(dealer) : [&] {
                char buffer[4096];
                const int n = zmq_recv(dealer, buffer, sizeof(buffer), ZMQ_DONTWAIT);
                return n < 0 ? std::string() : std::string(buffer, size_t(std::min(n, int(sizeof(buffer)))));
            }();
            got.push_back(part);
            int value = 0;
            size_t size = sizeof(value);
            zmq_getsockopt(dealer, ZMQ_RCVMORE, &value, &size);
            more = value;
        }
        ASSERT_EQ(got.size(), replies[c].size() + 1);
        for (size_t i = 0; i < replies[c].size(); ++i)
            EXPECT_EQ(got[i], replies[c][i]);
        EXPECT_EQ(parse(got.back())["msg_error"].toString().toStdString(), errors[c]);
    }
    const int linger = 0;
    zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_close(dealer);
    EXPECT_FALSE(socketApi().isBusy());
}

TEST_F(ApiTest, FramesAboveTheSocketLimitDropOnlyTheirConnection)
{
    void* big = zmq_socket(m_context, ZMQ_REQ);
    ASSERT_EQ(zmq_connect(big, bound_endpoint(socketApi().m_server).c_str()), 0);
    const std::string huge(size_t(qx::API_MAX_FRAME_BYTES) + 1024, 'x');
    ASSERT_EQ(zmq_send(big, huge.data(), huge.size(), ZMQ_DONTWAIT), int(huge.size()));
    EXPECT_EQ(receive(big, 50), "");
    const int linger = 0;
    zmq_setsockopt(big, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_close(big);
    EXPECT_EQ(parse(ask("{}"))["msg_error"].toString().toStdString(), "missing or unknown msg_id");
    EXPECT_FALSE(socketApi().isBusy());
}

TEST_F(ApiTest, EventsArePublishedCompactAndLiveViewOnlyForAConsumer)
{
    // A SUB socket sees only what is published after its subscription arrived: publish until it does.
    const string_t text = qx_STRING_LITERAL("hello studio");
    std::string event;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);  // a hang guard
    while (event.empty() && std::chrono::steady_clock::now() < end) {
        grid_relay_custom_text(grid(), &text);
        event = receive(m_sub, 2);
    }
    ASSERT_FALSE(event.empty());
    EXPECT_EQ(event.find('\n'), std::string::npos);
    EXPECT_EQ(event.rfind("{\"msg_type\":\"Event\",\"msg_id\":\"RelayCustomText\",", 0), 0u) << event;
    EXPECT_NE(event.find("\"hello studio\""), std::string::npos) << event;
    while (!receive(m_sub, 2).empty()) {
    }

    msgwriter_t writer;
    msgwriter_init(writer);
    const auto publish_liveview = [&] {
        msgwriter_lock(writer);
        msg_t* msg = nullptr;
        ASSERT_TRUE(msgwriter_begin(writer, GRIDMSG_LiveviewUpdated, MSGDATATYPE_Object) &&
                    msgwriter_end(writer, &msg));
        msg->type = MSGTYPE_Event;
        msgnode_event(grid().relayevent_node, msg);
        msgwriter_unlock(writer);
    };
    for (bool consumer : {false, true}) {
        SCOPED_TRACE(consumer);
        options().apiLiveviewConsumer = consumer;
        publish_liveview();
        const std::string got = receive(m_sub, consumer ? -1 : 20);  // waits only for what is to come
        EXPECT_EQ(got.find("\"LiveviewUpdated\"") != std::string::npos, consumer) << got;
    }
    msgwriter_free(writer);
}

TEST_F(ApiTest, TurningTheApiOffAndOnBindsAnew)
{
    options().enableAPI = false;
    options().apply();
    update();
    EXPECT_FALSE(socketApi().isOpen());
    EXPECT_EQ(socketApi().m_server, nullptr);
    options().enableAPI = true;
    options().apply();
    update();
    ASSERT_NE(socketApi().m_server, nullptr);
    connectClient();
    EXPECT_EQ(parse(ask("{}"))["msg_error"].toString().toStdString(), "missing or unknown msg_id");
}

}  // namespace
