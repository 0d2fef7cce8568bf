// The backup thread and the backup pseudo-node: copies land below the backup folder (sub-folders
// created), never outside it, never over an existing copy unless asked, and never leave a partial
// file; the thread answers with the photo's key or a bare failure; the pseudo-node is the grid's
// backup node while open and is found again after a close.
#include "support/running_logic.h"
#include "../core/support/core_fixture.h"

#include "app/backup.h"
#include "app/thread/backupthread.h"
#include "grid/grid.h"
#include "grid/gridnode.h"

#include "qx/core/enums.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

// Drives without hard links (FAT, exFAT) answer link() with EPERM; the flag makes every link() of this
// process answer so, the way such a drive does.
std::atomic<bool> g_link_fails{false};

extern "C" int link(const char* from, const char* to)
{
    if (g_link_fails.load()) {
        errno = EPERM;
        return -1;
    }
    using link_fn = int (*)(const char*, const char*);
    static const link_fn real = reinterpret_cast<link_fn>(dlsym(RTLD_NEXT, "link"));
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(from, to);
}

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Files below root whose names mark an unfinished copy.
int temp_files(const fs::path& root)
{
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
        n += e.path().extension() == ".part";
    return n;
}

class BackupTest : public qxtest::RunningLogic {
protected:
    void SetUp() override
    {
        RunningLogic::SetUp();
        lines.install();
        root = m_dir.path().toStdString();
        source = root / "IMG_0001.jpg";
        write_all(source, "first");
        folder = root / "backups" / "day1";  // its parent does not exist yet either
    }
    void TearDown() override
    {
        RunningLogic::TearDown();
        qxtest::LogLines::remove();
    }
    // Dispatches the main thread's messages until done(); the bound (a minute) only guards against a hang.
    bool pump(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!done() && std::chrono::steady_clock::now() < end)
            msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
        return done();
    }
    bool copy(const std::string& name, bool overwrite, const fs::path& dir)
    {
        std::string destination;
        return backupthread_copy_file(source.string(), dir.string(), name, overwrite, destination);
    }

    qxtest::LogLines lines;
    fs::path root, source, folder;
};

TEST_F(BackupTest, CopiesBelowTheFolderWithoutOverwritingUnlessAsked)
{
    ASSERT_TRUE(copy("2026/set a/IMG_0001.jpg", false, folder));
    const fs::path copied = folder / "2026" / "set a" / "IMG_0001.jpg";
    EXPECT_EQ(read_all(copied), "first");
    EXPECT_EQ(lines.count("photo backed up: " + fs::canonical(copied).string()), 1);

    write_all(source, "second");
    EXPECT_FALSE(copy("2026/set a/IMG_0001.jpg", false, folder));
    EXPECT_EQ(lines.count("skipping backup, photo already exists: " + fs::canonical(copied).string()), 1);
    EXPECT_EQ(read_all(copied), "first") << "the existing copy is kept";

    EXPECT_TRUE(copy("2026\\set a\\IMG_0001.jpg", true, folder)) << "either separator names a sub-folder";
    EXPECT_EQ(read_all(copied), "second");
    EXPECT_EQ(temp_files(root), 0);
}

// Without hard links the copy is made all the same, and still never over an existing copy.
TEST_F(BackupTest, DriveWithoutHardLinksCopiesWithoutOverwriting)
{
    g_link_fails = true;
    const fs::path copied = folder / "IMG_0001.jpg";
    const bool first = copy("IMG_0001.jpg", false, folder);
    write_all(source, "second");
    const bool again = copy("IMG_0001.jpg", false, folder);
    const std::string kept = read_all(copied);
    const bool replaced = copy("IMG_0001.jpg", true, folder);
    g_link_fails = false;
    EXPECT_TRUE(first);
    EXPECT_FALSE(again);
    EXPECT_EQ(kept, "first") << "the existing copy is kept";
    EXPECT_EQ(lines.count("skipping backup, photo already exists: " + fs::canonical(copied).string()), 1);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(read_all(copied), "second");
    EXPECT_EQ(temp_files(root), 0);
}

// Names that would leave the folder, an empty folder, a symlinked sub-folder and a missing source:
// each fails, writes nothing outside and leaves no temporary file.
TEST_F(BackupTest, RefusedCopiesWriteNothing)
{
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    fs::create_directories(folder);
    fs::create_symlink(outside, folder / "link");
    struct Case {
        const char* name;
        const char* dir;  // null: the backup folder
        const char* log;
    } const cases[] = {
        {"../x.jpg", nullptr, "backup name not valid"},
        {"sub/../../x.jpg", nullptr, "backup name not valid"},
        {"/abs/x.jpg", nullptr, "backup name not valid"},
        {"a\x01.jpg", nullptr, "backup name not valid"},
        {"sub/", nullptr, "backup name not valid"},
        {"link/x.jpg", nullptr, "failed to back up photo"},
        {"x.jpg", "", "backup directory not valid: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        EXPECT_FALSE(copy(c.name, true, c.dir ? fs::path(c.dir) : folder));
        EXPECT_TRUE(lines.saw(c.log)) << lines.last();
    }
    source = root / "missing.jpg";
    EXPECT_FALSE(copy("gone.jpg", false, folder));
    EXPECT_FALSE(fs::exists(folder / "gone.jpg"));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(root / "x.jpg"));
    EXPECT_FALSE(fs::exists("/abs/x.jpg"));
    EXPECT_EQ(temp_files(root), 0);
}

TEST_F(BackupTest, ThreadAnswersWithTheKeyOrABareFailure)
{
    msgnode_t* thread = logic().startBackupThread();
    ASSERT_NE(thread, nullptr);
    struct Got {
        bool done = false, failed = false, body = false;
        std::string key, selection;
    } got;
    msgnode_t client;
    msgnode_init(client);
    ASSERT_TRUE(msgnode_attach(client, [](msgnode_t*, const msg_t* msg, void* user) {
        Got* g = static_cast<Got*>(user);
        g->done = true;
        g->failed = msg_is_nack(msg);
        g->body = msg_data(msg) != nullptr;
        string_t text;
        string_init(&text);
        if (g->body && msgdata_find_str(msg_data(msg), nullptr, CAMERAFIELD_PhotoKey, &text))
            g->key = string_cstr(&text);
        if (g->body && msgdata_find_str(msg_data(msg), nullptr, CAMERAFIELD_PhotoSelection, &text))
            g->selection = string_cstr(&text);
        string_free(&text);
        return true;
    }, &got));

    struct Case {
        bool has_overwrite;
        bool failed;
        bool body;
    } const cases[] = {
        {true, false, true},   // copied
        {true, true, true},    // exists now: failed, with the key
        {false, true, false},  // OverwriteBackup missing: bare failure
    };
    msgwriter_t w;
    msgwriter_init(w);
    for (const Case& c : cases) {
        got = Got{};
        string_t key, file, name, dir;
        string_init(&key);
        string_init(&file);
        string_init(&name);
        string_init(&dir);
        string_set_cstr(&key, "photo-key-1");
        string_set_cstr(&file, source.c_str());
        string_set_cstr(&name, "sub/IMG_0001.jpg");
        string_set_cstr(&dir, folder.c_str());
        msg_t* request = nullptr;
        msgwriter_lock(w);
        ASSERT_TRUE(msgwriter_begin(w, GRIDMSG_Backup, MSGDATATYPE_Object));
        msgwriter_add_str(w, CAMERAFIELD_PhotoKey, &key);
        msgwriter_add_str(w, CAMERAFIELD_PhotoFilename, &file);
        msgwriter_add_str(w, CAMERAFIELD_PhotoComputedName, &name);
        msgwriter_add_str(w, CAMERAFIELD_BackupPath, &dir);
        if (c.has_overwrite)
            msgwriter_add_bool(w, CAMERAFIELD_OverwriteBackup, false);
        ASSERT_TRUE(msgwriter_end(w, &request));
        ASSERT_TRUE(msgnode_request(client, msgnode_id(*thread), 1, request));
        msgwriter_unlock(w);
        string_free(&key);
        string_free(&file);
        string_free(&name);
        string_free(&dir);
        ASSERT_TRUE(pump([&] { return got.done; }));
        EXPECT_EQ(got.failed, c.failed);
        EXPECT_EQ(got.body, c.body);
        if (c.body) {
            EXPECT_EQ(got.key, "photo-key-1");
            EXPECT_EQ(got.selection, "Single");
        }
    }
    EXPECT_EQ(read_all(folder / "sub" / "IMG_0001.jpg"), "first");
    msgwriter_free(w);
    msgnode_detach(client);
    msgnode_free(client);
}

TEST_F(BackupTest, ThreadNodeCarriesItsName)
{
    // The name is what message dumps and the log show for the node's id.
    const bool verbose = log_is_enabled(LOGLEVEL_Verbose, LOGCATEGORY_Message);
    log_enable(LOGLEVEL_Verbose, LOGCATEGORY_Message, true);
    msgnode_t* thread = logic().startBackupThread();
    ASSERT_NE(thread, nullptr);
    msgnode_wait_attached(*thread, 60, TIMEUNIT_Seconds);  // a hang guard
    log_enable(LOGLEVEL_Verbose, LOGCATEGORY_Message, verbose);
    ASSERT_TRUE(msgnode_is_attached(*thread));
    EXPECT_TRUE(lines.saw("msgnode id " + std::to_string(msgnode_id(*thread)) + ": backupthread"));
}

TEST_F(BackupTest, PseudoNodeIsTheGridsBackupNodeWhileOpen)
{
    qx::Backup& backup = *m_record->backup;
    options().autoBackup = false;
    backup.update();
    EXPECT_FALSE(backup.isOpen()) << "autoBackup off opens nothing";
    options().autoBackup = true;
    backup.update();
    ASSERT_TRUE(backup.isOpen());
    ASSERT_TRUE(backup.isOpen());
    gridnode_t* node = backup.node();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(grid().backup_node, node);
    msgnode_t* thread = logic().startBackupThread();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(node->dst_id, msgnode_id(*thread));
    backup.open();
    EXPECT_EQ(backup.node(), node) << "a second open changes nothing";

    backup.close();
    EXPECT_FALSE(backup.isOpen());
    EXPECT_EQ(grid().backup_node, nullptr);
    backup.open();
    EXPECT_EQ(backup.node(), node) << "the node object is found again";
    EXPECT_EQ(grid().backup_node, node);
}

}  // namespace
