// The start-up reconcile of the download journal: a complete file is catalogued (once), an unfinished
// one removed, a claim cut short loses only its empty file, entries that are not the journal's own
// (damaged, relative paths) touch nothing, and a download never finished stays owed while its photo is
// on the camera.
#include "support/running_logic.h"

#include "app/logic_reconcile.h"
#include "qx/camera/downloadjournal.h"
#include "qx/db/schemacontext.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class ReconcileTest : public qxtest::RunningLogic {
protected:
    void SetUp() override
    {
        RunningLogic::SetUp();
        folder = fs::path(m_pictures) / "shoot";
        photo_init(photo);
    }
    void TearDown() override
    {
        photo_free(photo);
        RunningLogic::TearDown();
    }
    void set_photo(const char* key, const fs::path& file)
    {
        string_set_cstr(&photo.uuid, key);
        string_set_cstr(&photo.owner, "camera-1");
        string_set_cstr(&photo.name, file.filename().c_str());
        string_set_cstr(&photo.computed_name, "LMP_1");
        string_set_cstr(&photo.hash, "0A1B2C3D");
        path_set(photo.filename, file.c_str());
        photo.num_bytes = 3;
    }
    qx::PhotoRecord row(const char* key)
    {
        qx::SchemaContext context;
        const string_t k = string_make(key);
        return context.findPhotoByUuid(&k);
    }

    fs::path folder;
    photo_t photo;
};

TEST_F(ReconcileTest, CompleteFilesAreCataloguedAndUnfinishedOnesRemoved)
{
    const fs::path done = folder / "LMP_1.jpg", partial = folder / "LMP_2.jpg", claimed = folder / "LMP_3.jpg",
                   other = folder / "LMP_3_1.jpg";
    write_file(done, "jpg");
    set_photo("key-done", done);
    ASSERT_TRUE(downloadjournal_complete(photo));

    write_file(partial, "jp");
    set_photo("key-partial", partial);
    ASSERT_TRUE(downloadjournal_begin(photo));

    // A claim cut short: the empty claimed file and a non-empty file of the same run of names.
    write_file(claimed, "");
    write_file(other, "someone else's");
    set_photo("key-claim", claimed);
    qx::FilePath candidate(claimed.c_str());
    ASSERT_TRUE(downloadjournal_claim(photo, candidate));

    // Not the journal's own: damaged text, a relative path, an unknown state.
    const fs::path journal = downloadjournal_dir();
    const fs::path keep = folder / "keep.jpg";
    write_file(keep, "mine");
    write_file(journal / "junk.entry", std::string("\x01\x02 no lines"));
    write_file(journal / "relative.entry", "state=writing\nuuid=k1\nfilename=shoot/keep.jpg\n");
    write_file(journal / "unknown.entry", "state=deleting\nuuid=k2\nfilename=" + keep.string() + "\n");

    EXPECT_EQ(qx::logic_reconcile_downloads(grid_local_node_id(grid())), 3u);

    const qx::PhotoRecord r = row("key-done");
    ASSERT_TRUE(r.id.isValid());
    EXPECT_EQ(r.location, PHOTOLOCATION_LocalDisk);
    EXPECT_TRUE(r.is_saved);
    EXPECT_EQ(std::string(r.filename.c_str()), done.string());
    EXPECT_EQ(std::string(r.name.c_str()), "LMP_1.jpg");
    EXPECT_EQ(std::string(r.hash.c_str()), "0A1B2C3D");
    EXPECT_EQ(r.num_bytes, 3u);
    EXPECT_EQ(r.node_id, grid_local_node_id(grid()));
    EXPECT_TRUE(fs::exists(done));

    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(row("key-partial").id.isValid());
    EXPECT_FALSE(fs::exists(claimed));
    EXPECT_TRUE(fs::exists(other)) << "a file with contents is never taken for a cut-short claim";
    EXPECT_TRUE(fs::exists(keep));

    // Settled entries are gone; a second start changes nothing.
    EXPECT_FALSE(fs::exists(journal / "key-done.entry"));
    EXPECT_EQ(qx::logic_reconcile_downloads(grid_local_node_id(grid())), 0u);
    EXPECT_EQ(row("key-done").id, r.id);
}

// A photo the catalogue already holds on the disk only loses its entry, once the row says so.
TEST_F(ReconcileTest, EntryIsForgottenOnceTheRowHoldsThePhoto)
{
    const fs::path done = folder / "LMP_1.jpg";
    write_file(done, "jpg");
    set_photo("key-1", done);
    ASSERT_TRUE(downloadjournal_complete(photo));
    const fs::path entry = fs::path(downloadjournal_dir()) / "key-1.entry";
    ASSERT_TRUE(fs::exists(entry));

    qx::PhotoRecord record;
    string_set_cstr(&record.uuid, "key-1");
    record.location = PHOTOLOCATION_Camera;
    PhotoId id;
    {
        qx::SchemaContext context;
        qx::DbTransaction tr = context.beginTransaction();
        id = context.insertPhoto(tr, record);
        ASSERT_TRUE(tr.commit());
    }
    qx::logic_forget_download(id);
    EXPECT_TRUE(fs::exists(entry)) << "the row still says Camera";

    EXPECT_EQ(qx::logic_reconcile_downloads(grid_local_node_id(grid())), 1u);
    EXPECT_EQ(row("key-1").id, id) << "the existing row is completed, not doubled";
    EXPECT_EQ(row("key-1").location, PHOTOLOCATION_LocalDisk);
    EXPECT_FALSE(fs::exists(entry));
}

}  // namespace

// A download that never finished is owed: its photo stays on the card, and the entry waits for the
// camera to find it there. The catalogue gets a row at "Camera" for a shot it never heard of (its
// camera's), so that the camera finds it; a photo on the disk since, or one with no camera, is owed
// nothing.
TEST_F(ReconcileTest, UnfinishedAndQueuedDownloadsAreOwedWhileTheirPhotoIsOnTheCamera)
{
    CameraId camera;
    {
        qx::SchemaContext context;
        qx::DbTransaction tr = context.beginTransaction();
        const string_t make = string_make("Nikon"), model = string_make("Z 6 II"), key = string_make("camera-1"),
                       serial = string_make("S1");
        camera = context.insertOrIgnoreCamera(tr, context.insertCameraModelMakeModel(tr, &make, &model), &key, &serial);
        ASSERT_TRUE(tr.commit());
    }
    ASSERT_TRUE(camera.isValid());
    struct Case {
        const char* key;
        const char* state;           // the entry: "writing" with a partial file, or "owed"
        const char* owner;           // its camera
        int row;                     // the catalogue's row before: -1 none, else its location
        bool owed;                   // the entry is kept as owed
        PhotoLocation location;      // the row after (when owed or kept)
    } cases[] = {
        {"cut-off", "writing", "camera-1", PHOTOLOCATION_Camera, true, PHOTOLOCATION_Camera},
        {"queued", "owed", "camera-1", PHOTOLOCATION_Camera, true, PHOTOLOCATION_Camera},
        {"never-heard-of", "owed", "camera-1", -1, true, PHOTOLOCATION_Camera},
        {"fetched-since", "owed", "camera-1", PHOTOLOCATION_LocalDisk, false, PHOTOLOCATION_LocalDisk},
        {"no-camera", "owed", "camera-9", -1, false, PHOTOLOCATION_Invalid},
    };
    for (const Case& c : cases) {
        const fs::path file = folder / (std::string(c.key) + ".jpg");
        set_photo(c.key, file);
        string_set_cstr(&photo.owner, c.owner);
        string_set_cstr(&photo.original_path, "TEST_1.jpg");
        if (std::string(c.state) == "writing") {
            write_file(file, "jp");
            ASSERT_TRUE(downloadjournal_begin(photo));
        } else {
            ASSERT_TRUE(downloadjournal_owe(photo));
        }
        if (c.row >= 0) {
            qx::PhotoRecord record;
            string_set_cstr(&record.uuid, c.key);
            record.location = PhotoLocation(c.row);
            record.camera_id = camera;
            qx::SchemaContext context;
            qx::DbTransaction tr = context.beginTransaction();
            ASSERT_TRUE(context.insertPhoto(tr, record).isValid());
            ASSERT_TRUE(tr.commit());
        }
    }
    qx::logic_reconcile_downloads(grid_local_node_id(grid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(downloadjournal_is_owed(c.key), c.owed);
        EXPECT_FALSE(fs::exists(folder / (std::string(c.key) + ".jpg"))) << "no partial file is left";
        const qx::PhotoRecord r = row(c.key);
        EXPECT_EQ(r.id.isValid(), c.owed || c.row >= 0);
        if (r.id.isValid()) {
            EXPECT_EQ(r.location, c.location);
            EXPECT_EQ(r.camera_id, camera);
        }
        if (c.owed)
            EXPECT_EQ(std::string(r.original_path.c_str()), c.row < 0 ? "TEST_1.jpg" : "");
    }
    // An owed entry stays through further starts while its photo is still on the camera.
    qx::logic_reconcile_downloads(grid_local_node_id(grid()));
    EXPECT_TRUE(downloadjournal_is_owed("never-heard-of"));
    EXPECT_EQ(row("never-heard-of").location, PHOTOLOCATION_Camera);
}
