// The grid's backup queue against the real backup thread: photos saved here are copied one at a time
// into the backup folder, a failed copy marks the photo Failed, a photo on another computer is handed
// to its holder and stays Pending until the holder reports it, and a queue without a backup node
// waits quietly until its pending photos are cancelled.
#include "support/gridfixture.h"
#include "../core/support/core_fixture.h"

#include "app/thread/backupthread.h"
#include "grid/gridmsg.h"
#include "grid/gridnode.h"

#include <gtest/gtest.h>

#include <cstring>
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
    }
    void TearDown() override
    {
        if (thread_is_running(thread))
            msg_send_eom(msgnode_id(thread_node));
        thread_join(thread, 10, TIMEUNIT_Seconds);
        msgnode_free(thread_node);
        qxtest::LogLines::remove();
        GridFixture::TearDown();
    }
    // The backup thread behind the "backup" pseudo-node, as the backup switch connects them.
    void openBackupNode()
    {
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
    // Polls and delivers until the photo's status is the wanted one (at most about 5 s).
    bool settle(PhotoId id, const char* wanted)
    {
        for (int i = 0; i < 500 && status(id) != wanted; ++i) {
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

    qxtest::LogLines lines;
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

TEST_F(GridBackup, RemotePhotoStaysPendingUntilItsHolderReports)
{
    openBackupNode();
    FakePeer& peer = addPeer("10.0.0.2");
    const PhotoId remote = addPhoto("r1", false, peer.node->nodeId);
    peer.got.clear();
    grid_queue_backup(grid, remote);
    EXPECT_EQ(status(remote), "Pending");
    ASSERT_EQ(peer.requests(), std::vector<uint16_t>{GRIDMSG_Backup});

    // The holder's success only says it queued the photo; a refusal fails it.
    for (bool ok : {true, false}) {
        Received reply = build(GRIDMSG_Backup, MSGTYPE_Reply, [&](msgwriter_t& w) {
            photoselection_t selection;
            selection.mode = PHOTOSELECTION_Single;
            selection.photoId = remote;
            return photoselection_write(w, selection);
        });
        msg_t* msg = const_cast<msg_t*>(reply.msg());
        const uint32_t num_bytes = msg->num_bytes, data_offset = msg->data_offset;
        std::memcpy(msg, peer.got.front().msg(), sizeof(msg_t));
        msg->num_bytes = num_bytes;
        msg->data_offset = data_offset;
        msg->type = MSGTYPE_Reply;
        msg->flags = ok ? 0u : uint32_t(MSGFLAG_Failed);
        msg->dst_id = msgnode_id(grid.grid_node);
        peer.inject(msg);
        pump();
        EXPECT_EQ(status(remote), ok ? "Pending" : "Failed");
    }

    // A photo of another computer neither starts here nor holds back one saved here.
    sql("UPDATE photos SET backup_status = 'In Progress' WHERE id = " + std::to_string(remote.id));
    const PhotoId local = addPhoto("p3", true, grid_local_node_id(grid));
    grid_queue_backup(grid, local);
    EXPECT_TRUE(settle(local, "Complete"));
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
