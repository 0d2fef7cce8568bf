// The grid's backup queue against the real backup thread: photos saved here are copied one at a time
// into the backup folder, a failed copy marks the photo Failed, a photo on another computer is handed
// to its holder and ends with what the holder answers or reports (or Failed when it is lost), another
// computer's request opens the backup here when a backup folder is set (and is refused with the
// reason when none is), and a queue without a backup node waits quietly until its pending photos are
// cancelled.
#include "support/gridfixture.h"
#include "../core/support/core_fixture.h"

#include "app/thread/backupthread.h"
#include "grid/gridmsg.h"
#include "grid/gridnode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

using namespace gridtest;

namespace {

class GridBackup : public GridFixture {
protected:
    void SetUp() override
    {
        GridFixture::SetUp();
        connectLocal();
        connectApi();
        bindLocalAddress();
        lines.install();
        backup_dir = dir.file("backups");
        string_set_cstr(&grid.options.camera.backup_path, backup_dir.c_str());
        msgnode_init(thread_node);
        // The program's owner of the backup node opens it when another computer asks for a backup.
        gridlistener_init(&listener);
        listener.userctx = this;
        listener.open_backup = [](void* userctx) { static_cast<GridBackup*>(userctx)->openBackupNode(); };
        grid_add_listener(grid, &listener);
    }
    void TearDown() override
    {
        if (thread_is_running(thread))
            msg_send_eom(msgnode_id(thread_node));
        thread_join(thread, 60, TIMEUNIT_Seconds);  // a hang guard
        msgnode_free(thread_node);
        grid_remove_listener(grid, &listener);
        qxtest::LogLines::remove();
        GridFixture::TearDown();
    }
    // The backup thread behind the "backup" pseudo-node, as the backup switch connects them; opened
    // again after a close, it finds the same node and thread.
    void openBackupNode()
    {
        if (!thread_is_running(thread))
            ASSERT_NE(workerthread_start(WORKERTHREAD_Backup, thread, thread_node, &backupthread_run), nullptr);
        const string_t key = string_make("backup");
        const string_t name = string_make("BACKUP");
        gridnode_t* node = grid_add_named_node(grid, &key, &name);
        ASSERT_NE(node, nullptr);
        grid_set_backup_node(grid, node);
        grid_connect_node(grid, node, "backup", msgnode_id(thread_node), nullptr, nullptr, nullptr);
    }
    // A photo row; with a node other than this one its file lies on that computer.
    PhotoId addPhoto(const char* uuid, bool saved, NodeId node)
    {
        const std::string folder = dir.file("download");
        std::filesystem::create_directories(folder);
        const std::string file = folder + "/" + uuid + ".jpg";
        if (saved)
            std::ofstream(file) << "jpeg " << uuid;
        sql(std::string("INSERT INTO photos (uuid, location, is_saved, name, computed_name, filename, extension, "
                        "node_id) VALUES ('") +
            uuid + "', 'Local Disk', " + (saved ? "1" : "0") + ", '" + uuid + ".jpg', 'day 1/" + uuid + ".jpg', '" +
            file + "', '.jpg', " + std::to_string(node.id) + ")");
        return PhotoId(scalar(std::string("SELECT id FROM photos WHERE uuid = '") + uuid + "'"));
    }
    std::string status(PhotoId id)
    {
        return text("SELECT backup_status FROM photos WHERE id = " + std::to_string(id.id));
    }
    // Polls and delivers until the photo's status is the wanted one; the bound (a minute) only guards
    // against a hang.
    bool settle(PhotoId id, const char* wanted)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (status(id) != wanted && std::chrono::steady_clock::now() < end) {
            grid_poll(grid);
            pump();
            msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
        }
        return status(id) == wanted;
    }
    int photoEvents() const
    {
        int n = 0;
        for (const Received& r : api.got)
            n += msg_type(r.msg()) == MSGTYPE_Event && r.id() == GRIDMSG_PhotoUpdated;
        return n;
    }

    void closeBackupNode() { grid_disconnect_node(grid, grid.backup_node); }
    // The backup statuses of the PhotoUpdated events published for the photo, in order.
    std::vector<std::string> publishedStatuses(const char* uuid) const
    {
        std::vector<std::string> statuses;
        for (const Received& r : api.got) {
            string_t key, status;
            string_init(&key);
            string_init(&status);
            if (msg_type(r.msg()) == MSGTYPE_Event && r.id() == GRIDMSG_PhotoUpdated && msg_data(r.msg()) &&
                msgdata_find_str(msg_data(r.msg()), nullptr, CAMERAFIELD_PhotoKey, &key) &&
                std::string(string_cstr(&key)) == uuid &&
                msgdata_find_str(msg_data(r.msg()), nullptr, CAMERAFIELD_PhotoBackupStatus, &status))
                statuses.emplace_back(string_cstr(&status));
        }
        return statuses;
    }

    qxtest::LogLines lines;
    gridlistener_t listener;
    std::string backup_dir;
    thread_t thread{};
    msgnode_t thread_node;
};

TEST_F(GridBackup, SavedPhotosAreCopiedOneAtATime)
{
    openBackupNode();
    const PhotoId first = addPhoto("p1", true, grid_local_node_id(grid));
    const PhotoId second = addPhoto("p2", true, grid_local_node_id(grid));
    grid_queue_backup(grid, first);
    grid_queue_backup(grid, second);
    EXPECT_EQ(status(first), "Pending");
    EXPECT_EQ(status(second), "Pending");

    grid_poll(grid);
    EXPECT_EQ(status(first), "In Progress");
    EXPECT_EQ(status(second), "Pending") << "one copy at a time";
    ASSERT_TRUE(settle(first, "Complete"));
    ASSERT_TRUE(settle(second, "Complete"));
    for (const char* uuid : {"p1", "p2"}) {
        std::ifstream in(backup_dir + "/day 1/" + uuid + ".jpg");
        std::string content;
        std::getline(in, content);
        EXPECT_EQ(content, std::string("jpeg ") + uuid);
    }
    EXPECT_GE(photoEvents(), 4) << "the thread's results are published";

    // Queued again over the existing copy: Failed, and the copy is kept.
    sql("UPDATE photos SET backup_status = 'None' WHERE id = " + std::to_string(first.id));
    grid_queue_backup(grid, first);
    ASSERT_TRUE(settle(first, "Failed"));
    EXPECT_TRUE(lines.saw("skipping backup, photo already exists: "));
}

// A photo held by another computer is asked of its holder, and the backup always ends: Complete when
// the holder's answer or its records say so, Failed when it refuses or is lost, and untouched by any
// other node's answer.
TEST_F(GridBackup, ARemoteBackupEndsCompleteOrFailed)
{
    openBackupNode();
    FakePeer& holder = addPeer("10.0.0.2");
    FakePeer& stranger = addPeer("10.0.0.3");
    enum Step { Answer, AnswerComplete, Refuse, RefuseWithReason, RefuseBare, Lose, AnswerFromStranger, RecordComplete };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* status;
    } cases[] = {
        {"queued there, then its record says Complete", {Answer, RecordComplete}, "Complete"},
        {"already backed up there", {AnswerComplete}, "Complete"},
        {"refused", {Refuse}, "Failed"},
        {"refused with its reason", {RefuseWithReason}, "Failed"},
        {"refused by an answer without the photo", {RefuseBare}, "Failed"},
        {"holder lost before answering", {Lose}, "Failed"},
        {"holder lost while its copy waits", {Answer, Lose}, "Failed"},
        {"another node answers for it", {AnswerFromStranger}, "Pending"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string uuid = "r" + std::to_string(++n);
        const PhotoId remote = addPhoto(uuid.c_str(), false, holder.node->nodeId);
        holder.got.clear();
        grid_queue_backup(grid, remote);
        EXPECT_EQ(status(remote), "Pending");
        ASSERT_EQ(holder.requests(), std::vector<uint16_t>{GRIDMSG_Backup});
        Received request;
        for (const Received& r : holder.got)
            if (r.id() == GRIDMSG_Backup && msg_type(r.msg()) == MSGTYPE_Request)
                request = r;
        // The answer a holder sends: the photo and where its backup stands.
        const auto answer = [&](const char* where, bool ok, const char* reason = nullptr) {
            return replyTo(
                request,
                [&](msgwriter_t& w) {
                    photoselection_t selection;
                    selection.mode = PHOTOSELECTION_Single;
                    selection.photoId = remote;
                    const string_t text = string_make(where), why = string_make(reason ? reason : "");
                    return photoselection_write(w, selection) &&
                           msgwriter_add_str(w, CAMERAFIELD_PhotoBackupStatus, &text) &&
                           (!reason || msgwriter_add_str(w, GRIDFIELD_CustomText, &why));
                },
                ok);
        };
        for (Step step : c.steps) {
            switch (step) {
            case Answer: holder.inject(const_cast<msg_t*>(answer("Pending", true).msg())); break;
            case AnswerComplete: holder.inject(const_cast<msg_t*>(answer("Complete", true).msg())); break;
            case Refuse: holder.inject(const_cast<msg_t*>(answer("None", false).msg())); break;
            case RefuseWithReason:
                holder.inject(const_cast<msg_t*>(answer("None", false, "no backup folder is set here").msg()));
                break;
            case RefuseBare: holder.inject(const_cast<msg_t*>(replyTo(request, nullptr, false).msg())); break;
            case AnswerFromStranger: stranger.inject(const_cast<msg_t*>(answer("Complete", true).msg())); break;
            case Lose:
                grid_disconnect_node(grid, holder.node);
                holder.connect();
                break;
            case RecordComplete: {
                Received event = build(GRIDMSG_PhotoUpdated, MSGTYPE_Event, [&](msgwriter_t& w) {
                    const string_t single = string_make("Single"), key = string_make(uuid.c_str()),
                                   complete = string_make("Complete"), node = string_make("10.0.0.2");
                    return msgwriter_add_str(w, CAMERAFIELD_PhotoSelection, &single) &&
                           msgwriter_add_str(w, CAMERAFIELD_PhotoKey, &key) &&
                           msgwriter_add_str(w, CAMERAFIELD_PhotoBackupStatus, &complete) &&
                           msgwriter_add_str(w, GRIDFIELD_NodeKey, &node);
                });
                holder.inject(const_cast<msg_t*>(event.msg()));
                break;
            }
            }
            pump();
        }
        EXPECT_EQ(status(remote), c.status);
    }
    // The user here learns why the holder refused.
    EXPECT_TRUE(lines.saw("photo backup refused by node 10.0.0.2: day 1/r4.jpg (no backup folder is set here)"));

    // A photo of another computer neither starts here nor holds back one saved here.
    const PhotoId remote = addPhoto("r-busy", false, holder.node->nodeId);
    sql("UPDATE photos SET backup_status = 'In Progress' WHERE id = " + std::to_string(remote.id));
    const PhotoId local = addPhoto("p3", true, grid_local_node_id(grid));
    grid_queue_backup(grid, local);
    EXPECT_TRUE(settle(local, "Complete"));
}

// The holder's side: another computer's Backup opens the backup here as the backup command does and
// is answered with the photo and its backup status. It fails, with the reason, unless the backup is
// done, queued or under way, so that the asker stops waiting for a copy nobody will make.
TEST_F(GridBackup, TheHolderSaysWhereTheBackupStands)
{
    FakePeer& asker = addPeer("10.0.0.2");
    FakePeer& other = addPeer("10.0.0.3");
    const NodeId here = grid_local_node_id(grid);
    const char* const no_folder = "no backup folder is set here";
    const char* const not_here = "photo is not saved here";
    struct Case {
        const char* uuid;
        bool backup_open;  // before the request
        bool folder;       // a backup folder is set
        NodeId holder;     // invalid: no such photo
        const char* stored;
        bool ok;
        const char* reported;  // "" when the answer cannot name the photo
        const char* after;
        const char* reason;  // the refusal's reason in the answer, null when none
        bool opened;         // the backup is open afterwards
    } cases[] = {
        {"closed", false, true, here, "None", true, "Pending", "Pending", nullptr, true},
        {"closed-queued", false, true, here, "Pending", true, "Pending", "Pending", nullptr, true},
        {"closed-done", false, true, here, "Complete", true, "Complete", "Complete", nullptr, false},
        {"closed-no-folder", false, false, here, "None", false, "None", "None", no_folder, false},
        {"open-no-folder", true, false, here, "Failed", false, "Failed", "Failed", no_folder, true},
        {"here", true, true, here, "None", true, "Pending", "Pending", nullptr, true},
        {"failed-before", true, true, here, "Failed", true, "Pending", "Pending", nullptr, true},
        {"done", true, true, here, "Complete", true, "Complete", "Complete", nullptr, true},
        {"elsewhere", false, true, other.node->nodeId, "None", false, "None", "None", not_here, false},
        {"unknown", true, true, NodeId(), "", false, "", "", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uuid);
        if (c.backup_open && !grid.backup_node)
            openBackupNode();
        if (!c.backup_open && grid.backup_node)
            closeBackupNode();
        string_set_cstr(&grid.options.camera.backup_path, c.folder ? backup_dir.c_str() : "");
        PhotoId id;
        if (c.holder.isValid()) {
            id = addPhoto(c.uuid, grid_is_local_id(grid, c.holder), c.holder);
            sql(std::string("UPDATE photos SET backup_status = '") + c.stored + "' WHERE id = " + std::to_string(id.id));
        }
        other.got.clear();
        Received request = build(GRIDMSG_Backup, MSGTYPE_Request, [&](msgwriter_t& w) {
            const string_t single = string_make("Single"), key = string_make(c.uuid);
            return msgwriter_add_str(w, CAMERAFIELD_PhotoSelection, &single) &&
                   msgwriter_add_str(w, CAMERAFIELD_PhotoKey, &key);
        });
        const_cast<msg_t*>(request.msg())->seq_num = 77;
        asker.got.clear();
        asker.inject(const_cast<msg_t*>(request.msg()));
        pump();
        const Received* reply = nullptr;
        for (const Received& r : asker.got)
            if (msg_type(r.msg()) == MSGTYPE_Reply && msg_seq_num(r.msg()) == 77)
                reply = &r;
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(!msg_is_nack(reply->msg()), c.ok);
        string_t key, reported, reason;
        string_init(&key);
        string_init(&reported);
        string_init(&reason);
        const msgdata_t* data = msg_data(reply->msg());
        const bool named = data && msgdata_find_str(data, nullptr, CAMERAFIELD_PhotoKey, &key) &&
                           msgdata_find_str(data, nullptr, CAMERAFIELD_PhotoBackupStatus, &reported);
        EXPECT_EQ(named, *c.reported != 0);
        if (named) {
            EXPECT_STREQ(string_cstr(&key), c.uuid);
            EXPECT_STREQ(string_cstr(&reported), c.reported);
        }
        const bool explained = data && msgdata_find_str(data, nullptr, GRIDFIELD_CustomText, &reason);
        EXPECT_EQ(explained, c.reason != nullptr);
        if (explained && c.reason) {
            EXPECT_STREQ(string_cstr(&reason), c.reason);
        }
        if (id.isValid()) {
            EXPECT_EQ(status(id), c.after);
        }
        EXPECT_EQ(grid.backup_node != nullptr, c.opened);
        EXPECT_TRUE(other.requests().empty()) << "a request from the network is not passed on to another computer";
    }
    EXPECT_TRUE(lines.saw("backup refused, no backup folder is set here: day 1/closed-no-folder.jpg"));
}

// Nobody opened the backup here: another computer's Backup opens it, and the photo goes Pending, In
// Progress and Complete, each step published for the asker.
TEST_F(GridBackup, ARemoteRequestOpensTheBackupAndCompletes)
{
    FakePeer& asker = addPeer("10.0.0.2");
    const PhotoId id = addPhoto("asked", true, grid_local_node_id(grid));
    Received request = build(GRIDMSG_Backup, MSGTYPE_Request, [&](msgwriter_t& w) {
        const string_t single = string_make("Single"), key = string_make("asked");
        return msgwriter_add_str(w, CAMERAFIELD_PhotoSelection, &single) &&
               msgwriter_add_str(w, CAMERAFIELD_PhotoKey, &key);
    });
    asker.inject(const_cast<msg_t*>(request.msg()));
    pump();
    ASSERT_NE(grid.backup_node, nullptr);
    ASSERT_TRUE(settle(id, "Complete"));
    pump();
    EXPECT_EQ(publishedStatuses("asked"), (std::vector<std::string>{"Pending", "In Progress", "Complete"}));
    EXPECT_TRUE(std::filesystem::exists(backup_dir + "/day 1/asked.jpg"));
}

// The grid action behind the Photos window's Backup: the selected photos are queued, each where its
// file lies; an empty selection queues nothing.
TEST_F(GridBackup, TheBackupActionQueuesTheSelectedPhotos)
{
    FakePeer& holder = addPeer("10.0.0.2");
    const PhotoId local = addPhoto("a1", true, grid_local_node_id(grid));
    const PhotoId remote = addPhoto("a2", false, holder.node->nodeId);
    const PhotoId left = addPhoto("a3", true, grid_local_node_id(grid));
    photoselection_t none;
    grid_backup_photos(grid, none);
    EXPECT_EQ(status(local), "None");
    photoselection_t selection;
    selection.mode = PHOTOSELECTION_Multiple;
    selection.photoIds = {local, remote};
    holder.got.clear();
    grid_backup_photos(grid, selection);
    EXPECT_EQ(status(local), "Pending");
    EXPECT_EQ(status(remote), "Pending");
    EXPECT_EQ(status(left), "None");
    EXPECT_EQ(holder.requests(), std::vector<uint16_t>{GRIDMSG_Backup});
}

TEST_F(GridBackup, WithoutBackupNodePendingPhotosWaitQuietlyUntilCancelled)
{
    PhotoId ids[3];
    for (int i = 0; i < 3; ++i) {
        ids[i] = addPhoto(("w" + std::to_string(i)).c_str(), true, grid_local_node_id(grid));
        grid_queue_backup(grid, ids[i]);
    }
    pump();
    const int before = photoEvents();
    for (int i = 0; i < 5; ++i) {
        grid_poll(grid);
        pump();
    }
    EXPECT_EQ(photoEvents(), before) << "nothing changed, so nothing is published";
    EXPECT_EQ(status(ids[0]), "Pending");

    grid_cancel_backups(grid);
    EXPECT_TRUE(lines.saw("cancelled 3 pending photo backup"));
    for (PhotoId id : ids)
        EXPECT_EQ(status(id), "None");
}

}  // namespace
