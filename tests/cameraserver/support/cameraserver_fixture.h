// Shared by the camera server tests: the server running on a camera thread of its own, as the program
// runs it, with simulated cameras taking their photos from a private copy of the sample JPEGs, a
// private catalogue and download folder; and a client node on the test thread that plays the grid:
// it sends requests, subscribes to the server's events and keeps every reply and event it receives.
#pragma once

#include "../../cameratransport/support/transport_fixture.h"

#include "qx/camera/cameracontext.h"
#include "qx/cameraserver/cameraserver.h"
#include "qx/cameratransport/testtransport.h"
#include "qx/cameratransport/trengine.h"
#include "qx/core/msgwriter.h"
#include "qx/db/db.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qxtest {

namespace fs = std::filesystem;

// A received message, copied out of the channel.
struct Received {
    std::vector<uint8_t> bytes;
    const msg_t* msg() const { return reinterpret_cast<const msg_t*>(bytes.data()); }
    std::string str(uint16_t field) const
    {
        qx::String s;
        if (!msgdata_find_string(msg_data(msg()), nullptr, field, &s))
            return "<none>";
        return std::string(string_cstr(&s), size_t(string_length(&s)));
    }
};

// The fields of one request: strings, signed and unsigned numbers and flags, in the order given.
struct Field {
    enum Kind { Str, S32, S64, U32, Bool, Strs } kind;
    uint16_t id;
    std::string text;
    int64_t number;
    std::vector<std::string> texts;
};
inline Field str_field(uint16_t id, const std::string& text) { return {Field::Str, id, text, 0, {}}; }
inline Field s32_field(uint16_t id, int32_t n) { return {Field::S32, id, "", n, {}}; }
inline Field s64_field(uint16_t id, int64_t n) { return {Field::S64, id, "", n, {}}; }
inline Field u32_field(uint16_t id, uint32_t n) { return {Field::U32, id, "", n, {}}; }
inline Field bool_field(uint16_t id, bool b) { return {Field::Bool, id, "", b, {}}; }
inline Field strs_field(uint16_t id, const std::vector<std::string>& texts) { return {Field::Strs, id, "", 0, texts}; }
inline Field all_cameras() { return str_field(CAMERAFIELD_CameraSelection, "All"); }

// The simulated cameras' one photo: a sample grown to the size given, so its download takes several
// chunks. Returns its bytes.
inline std::string large_sample(const fs::path& samples, size_t num_bytes)
{
    std::ifstream in(fs::path(QX_TEST_SOURCE_DIR) / "data" / "photos" / "samples" / "Nikon.jpg", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After the image's end: kept, never read as pixels. Appended a block at a time, so a photo of a
    // few hundred MiB takes no time under the sanitizers either.
    std::string block(251u << 12, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = char(i * 131 % 251);
    while (bytes.size() < num_bytes)
        bytes.append(block, 0, std::min(block.size(), num_bytes - bytes.size()));
    fs::remove_all(samples);
    fs::create_directories(samples);
    std::ofstream(samples / "large.jpg", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

inline std::string file_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return std::string();
    std::string bytes(size_t(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), std::streamsize(bytes.size()));
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

class CameraServerTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() /
              ("qx_cameraserver_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "samples");
        fs::create_directories(dir / "download");
        // The tree's own copies of camera JPEGs: a simulated camera without a sample file reports no photo.
        const fs::path samples = fs::path(QX_TEST_SOURCE_DIR) / "data" / "photos" / "samples";
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(samples, ec))
            if (entry.path().extension() == ".jpg")
                fs::copy_file(entry.path(), dir / "samples" / entry.path().filename());
        set_config("qxcamera.num_test_devices", "0");
        set_config("qxcamera.transport_backend", "ICC");  // no USB scan beside the simulated cameras
        set_config("qxcamera.test_photo_path", (dir / "samples").string().c_str());
        db_file = (dir / "catalogue.sqlite").string();
        const string_t path = string_make(db_file.c_str());
        db.open(&path);
        ASSERT_TRUE(db.isOpen());

        msgnode_init(server_node);
        msgnode_init(client);
        thread_init(thread);
        thread_start(thread, "qx camera", &server_body, &server_node);
        msgnode_wait_attached(server_node, 60, TIMEUNIT_Seconds);  // a hang guard
        ASSERT_TRUE(msgnode_is_attached(server_node));
        ASSERT_TRUE(msgnode_attach(client, &client_handle, this));
        ASSERT_TRUE(msg_subscribe(msgnode_id(server_node), msgnode_id(client)));
        msgwriter_init(writer);
    }

    void TearDown() override
    {
        testtransport_hold_downloads(false);  // a test that held them and failed must not slow the stop
        stop_server();
        msgwriter_free(writer);
        msg_unsubscribe(msgnode_id(server_node), msgnode_id(client));
        msgnode_detach(client);
        msgnode_free(client);
        msgnode_free(server_node);
        thread_free(thread);
        trengine_set(nullptr);
        set_config("qxcamera.test_photo_path", "");
        set_config("qxcamera.transport_backend", "");
        {
            qx::CameraContext context(false);
            context.clearOptions();
            context.setSequenceNum(1);
            context.setBatchNum(1);
        }
        db.close();
        TransportTest::TearDown();
        fs::remove_all(dir);
    }

    static void server_body(void* data)
    {
        cameraserver_serve(*static_cast<msgnode_t*>(data));
    }

    // Ends the camera thread; false when it did not end within a minute (a hang guard). The marker is sent again until it
    // goes in (it is refused while a worker's reply holds the channel's write lock), and the client keeps
    // taking what the server sends meanwhile, as the grid does.
    bool stop_server()
    {
        if (!thread.impl || !thread_is_running(thread))
            return true;
        bool sent = false;
        wait_until([&] {
            sent = sent || msg_send_eom(msgnode_id(server_node));
            return sent && !thread_is_running(thread);
        }, 60);
        return thread_join(thread, 60, TIMEUNIT_Seconds);
    }

    static bool client_handle(msgnode_t*, const msg_t* msg, void* userctx)
    {
        auto* self = static_cast<CameraServerTest*>(userctx);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(msg);
        Received copy{std::vector<uint8_t>(p, p + msg_num_bytes(msg))};
        if (msg_type(msg) == MSGTYPE_Reply) {
            self->replies[msg_user_id(msg)] = copy;
            self->events_before_reply[msg_user_id(msg)] = self->events.size();
        }
        else
            self->events.push_back(copy);
        return true;
    }

    // Sends a request; the returned number finds its reply.
    uint32_t send(uint16_t id, const std::vector<Field>& fields)
    {
        const uint32_t user_id = ++last_user_id;
        msgwriter_lock(writer);
        bool ok = msgwriter_begin(writer, id, MSGDATATYPE_Object);
        for (const Field& f : fields) {
            qx::String text;
            string_set_cstr(&text, f.text.c_str());
            qx::Stringarray texts;
            for (const std::string& t : f.texts) {
                qx::String s;
                string_set_cstr(&s, t.c_str());
                stringarray_append(texts, s);
            }
            switch (f.kind) {
            case Field::Str: ok = ok && msgwriter_add_str(writer, f.id, &text); break;
            case Field::S32: ok = ok && msgwriter_add_s32(writer, f.id, int32_t(f.number)); break;
            case Field::S64: ok = ok && msgwriter_add_s64(writer, f.id, f.number); break;
            case Field::U32: ok = ok && msgwriter_add_u32(writer, f.id, uint32_t(f.number)); break;
            case Field::Bool: ok = ok && msgwriter_add_bool(writer, f.id, f.number != 0); break;
            case Field::Strs: ok = ok && msgwriter_add_astr(writer, f.id, texts); break;
            }
        }
        msg_t* msg = nullptr;
        ok = ok && msgwriter_end(writer, &msg) && msg && msgnode_request(client, msgnode_id(server_node), user_id, msg);
        msgwriter_unlock(writer);
        EXPECT_TRUE(ok);
        return user_id;
    }

    // A request with no body at all, only its header.
    uint32_t send_bare(uint16_t id)
    {
        const uint32_t user_id = ++last_user_id;
        msg_t msg;
        msg_init_header(&msg);
        msg.msg_id = id;
        msg.num_bytes = sizeof(msg_t);
        EXPECT_TRUE(msgnode_request(client, msgnode_id(server_node), user_id, &msg));
        return user_id;
    }

    // Dispatches the client's channel until done() or the limit passed. The default limit only guards
    // against a hang; a caller that expects nothing to happen gives a short one.
    bool wait_until(const std::function<bool()>& done, int64_t limit_s = 60)
    {
        const int64_t end = time_ticks() + time_to_ticks(limit_s, TIMEUNIT_Seconds);
        while (!done()) {
            if (time_ticks() > end)
                return false;
            msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
        }
        return true;
    }

    // The request's outcome: 1 acknowledged, 0 refused, -1 no reply within the limit (a hang guard).
    int outcome(uint32_t user_id, int64_t limit_s = 60)
    {
        if (!wait_until([&] { return replies.count(user_id) != 0; }, limit_s))
            return -1;
        return msg_is_nack(replies[user_id].msg()) ? 0 : 1;
    }
    int request(uint16_t id, const std::vector<Field>& fields) { return outcome(send(id, fields)); }
    // The reason a reply gives (its CustomText: the cameras a refused request failed on), "<none>" without.
    std::string reason(uint32_t user_id) { return outcome(user_id) < 0 ? "<no reply>" : replies[user_id].str(GRIDFIELD_CustomText); }

    std::vector<Received> events_of(uint16_t id) const
    {
        std::vector<Received> out;
        for (const Received& e : events)
            if (msg_id(e.msg()) == id)
                out.push_back(e);
        return out;
    }

    // Saved photos: PhotoUpdated events with location LocalDisk, one per photo key.
    std::map<std::string, Received> saved_photos() const
    {
        std::map<std::string, Received> out;
        for (const Received& e : events_of(GRIDMSG_PhotoUpdated))
            if (e.str(CAMERAFIELD_PhotoLocation) == "Local Disk")
                out[e.str(CAMERAFIELD_PhotoKey)] = e;
        return out;
    }

    // The cameras, connected on detection, with photos named "LMP_" and the sequence number.
    std::vector<std::string> start_cameras(int count)
    {
        EXPECT_EQ(request(GRIDMSG_SetOptions, {bool_field(CAMERAFIELD_AutoConnect, true),
                                               str_field(CAMERAFIELD_FilenameExpression, "LMP_[S]"),
                                               str_field(CAMERAFIELD_DownloadPath, (dir / "download").string())}),
                  1);
        set_config("qxcamera.num_test_devices", std::to_string(count).c_str());
        EXPECT_EQ(request(GRIDMSG_DetectCameras, {}), 1);
        std::vector<std::string> keys;
        for (const Received& e : events_of(GRIDMSG_CameraUpdated))
            if (e.str(CAMERAFIELD_CameraStatus) == "Ready")
                keys.push_back(e.str(CAMERAFIELD_CameraKey));
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        return keys;
    }

    fs::path dir;
    std::string db_file;  // the database's name refers to it
    qx::Db db;
    thread_t thread;
    msgnode_t server_node;
    msgnode_t client;
    msgwriter_t writer;
    uint32_t last_user_id = 0;
    std::map<uint32_t, Received> replies;
    std::map<uint32_t, size_t> events_before_reply;  // by request: events received ahead of its reply
    std::vector<Received> events;
};

}  // namespace qxtest
