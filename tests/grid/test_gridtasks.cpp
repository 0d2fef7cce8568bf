// Grid tasks with local work: photo ratings, deletion and rollback, the node purge, camera metadata.
#include "support/gridfixture.h"

#include "image/exif/exif.h"
#include "image/image.h"
#include "image/imagecontext.h"

#include "qx/camera/photofile.h"

#include <cstring>
#include <filesystem>
#include <fstream>

using namespace gridtest;

namespace {

class GridTasks : public GridFixture {
protected:
    void SetUp() override
    {
        GridFixture::SetUp();
        connectLocal();
        peers.push_back(std::make_unique<FakePeer>(grid, "10.0.0.2"));
        peers.back()->connect();
    }
    // A photo saved on this computer with a file in the test folder; its id.
    PhotoId addPhoto(int n)
    {
        const std::string file = dir.file(("photo" + std::to_string(n) + ".jpg").c_str());
        std::ofstream(file) << "jpeg";
        sql("INSERT INTO photos (id, uuid, location, is_saved, filename, sequence_num, batch_num, node_id) VALUES (" +
            std::to_string(n) + ", 'uuid-" + std::to_string(n) + "', 'Local Disk', 1, '" + file + "', " +
            std::to_string(100 + n) + ", " + std::to_string(200 + n) + ", " +
            std::to_string(grid_local_node_id(grid).id) + ")");
        return PhotoId(n);
    }
    FakePeer& peer() { return *peers.front(); }
    // A grey 16 x 16 JPEG's bytes; empty when it could not be made.
    static std::string grey_jpeg()
    {
        qx::Image img;
        uint32_t stride;
        uint8_t* pixels;
        if (!image_alloc(img, 16, 16, PIXELFORMAT_RGB_888, ORIENTATION_None) ||
            !image_lock(img, nullptr, &stride, &pixels))
            return {};
        memset(pixels, 128, size_t(stride) * 16);
        image_unlock(img);
        buffer_t jpeg;
        buffer_init(jpeg);
        std::string bytes;
        if (qx::ImageContext().encode(IMAGEFORMAT_JPEG, img, jpeg))
            bytes.assign(reinterpret_cast<const char*>(buffer_ptr(jpeg)), size_t(buffer_num_bytes(jpeg)));
        buffer_free(jpeg);
        return bytes;
    }
};

TEST_F(GridTasks, PhotoRatingIsClampedAndNeverReachesTheCameraServer)
{
    const PhotoId photo = addPhoto(1);
    struct Case {
        int32_t rating;
        int64_t stored;
        size_t sent;  // SetPhotoRating requests the peer got so far
    } cases[] = {{9, 5, 1}, {5, 5, 1}, {2, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rating);
        gridtask_SetPhotoRating(grid, photo, c.rating);
        pump();
        EXPECT_EQ(scalar("SELECT rating FROM photos WHERE id = 1"), c.stored);
        EXPECT_EQ(peer().requests().size(), c.sent) << "an equal rating sends nothing";
    }
    EXPECT_TRUE(camera.ids(MSGTYPE_Request).empty());
}

// Rating rewrites the saved file: the row takes the new hash and size, so checked copies still match.
TEST_F(GridTasks, RatingStoresTheRewrittenFilesHashAndSize)
{
    const PhotoId photo = addPhoto(2);
    const std::string file = dir.file("photo2.jpg");
    const std::string jpeg = grey_jpeg();
    ASSERT_FALSE(jpeg.empty());
    std::ofstream(file, std::ios::binary).write(jpeg.data(), std::streamsize(jpeg.size()));
    sql("UPDATE photos SET hash = 'OLD', num_bytes = 1 WHERE id = 2");
    gridtask_SetPhotoRating(grid, photo, 4);
    pump();
    path_t path;
    path_init(path);
    path_set(path, file.c_str());
    string_t hash;
    string_init(&hash);
    ASSERT_TRUE(photo_hash_file(&hash, path));
    EXPECT_EQ(text("SELECT hash FROM photos WHERE id = 2"), string_cstr(&hash));
    EXPECT_EQ(scalar("SELECT num_bytes FROM photos WHERE id = 2"), int64_t(std::filesystem::file_size(file)));
    string_free(&hash);
    path_free(path);
}

// A photo of this computer's camera, rated while it is still on its way (on the card or in the saving
// stage, no file yet), keeps the user's rating when its camera reports it saved with the rating read
// from the file; the rating then goes into the file, and the row takes the file's new hash and size. A
// photo nobody rated takes the camera's.
TEST_F(GridTasks, ARatingGivenWhileThePhotoIsOnItsWayOutlivesItsSave)
{
    const std::string camera_bytes = grey_jpeg();
    ASSERT_FALSE(camera_bytes.empty());
    const auto publish = [&](const std::string& key, const char* location, const std::string& file, uint32_t rating) {
        Received event = build(GRIDMSG_PhotoUpdated, MSGTYPE_Event, [&](msgwriter_t& w) {
            const string_t single = string_make("Single"), k = string_make(key.c_str()),
                           where = string_make(location), name = string_make(file.c_str());
            return msgwriter_add_str(w, CAMERAFIELD_PhotoSelection, &single) &&
                   msgwriter_add_str(w, CAMERAFIELD_PhotoKey, &k) &&
                   msgwriter_add_str(w, CAMERAFIELD_PhotoLocation, &where) &&
                   (file.empty() || msgwriter_add_str(w, CAMERAFIELD_PhotoFilename, &name)) &&
                   msgwriter_add_u32(w, CAMERAFIELD_PhotoRating, rating);
        });
        msgnode_event(camera.node, const_cast<msg_t*>(event.msg()));
        pump();
    };
    const struct {
        std::vector<int32_t> given;  // the user's ratings while the photo is on its way, in order
        uint32_t reported;           // the rating the camera read from the saved file
        int64_t stored;
        bool written;                // the file rewritten with the stored rating
    } cases[] = {
        {{3}, 0, 3, true},
        {{2}, 5, 2, true},
        {{}, 4, 4, false},
        {{4}, 4, 4, false},
        {{3, 0}, 5, 0, true},  // a rating cleared on the way is as much the user's as any other
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "given " << testing::PrintToString(c.given) << ", reported " << c.reported);
        const std::string key = "on-its-way-" + std::to_string(++n);
        const std::string where = "SELECT %s FROM photos WHERE uuid = '" + key + "'";
        const auto column = [&](const char* name) {
            std::string q = where;
            q.replace(q.find("%s"), 2, name);
            return q;
        };
        publish(key, "Camera", "", 0);
        ASSERT_EQ(scalar(column("COUNT(*)")), 1);
        for (const int32_t given : c.given)
            ASSERT_TRUE(gridtask_SetPhotoRating(grid, PhotoId(scalar(column("id"))), given));
        pump();
        const std::string file = dir.file((key + ".jpg").c_str());
        std::ofstream(file, std::ios::binary).write(camera_bytes.data(), std::streamsize(camera_bytes.size()));
        publish(key, "Local Disk", file, c.reported);
        EXPECT_EQ(scalar(column("is_saved")), 1);
        EXPECT_EQ(scalar(column("rating")), c.stored);
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes != camera_bytes, c.written);
        if (!c.written)
            continue;
        buffer_t held;
        buffer_init(held);
        buffer_set(held, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        exif_t exif;
        exif_init(&exif);
        EXPECT_TRUE(exif_read(&exif, held));
        EXPECT_EQ(int64_t(exif_rating(&exif)), c.stored);
        exif_free(&exif);
        buffer_free(held);
        EXPECT_EQ(scalar(column("num_bytes")), int64_t(bytes.size())) << "the row follows the rewritten file";
    }
}

TEST_F(GridTasks, RollbackDeletesEveryLaterPhotoAndTakesItsNumbers)
{
    for (int n = 10; n <= 15; ++n)
        addPhoto(n);
    // A photo not saved here names no file of its own: the file at its filename is someone else's.
    sql("UPDATE photos SET is_saved = 0 WHERE id = 12");
    photoselection_t selection;
    selection.mode = PHOTOSELECTION_Single;
    selection.photoId = PhotoId(10);
    gridtask_Rollback(grid, selection);
    pump();
    EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM photos WHERE location = 'Deleted' ORDER BY id)"),
              "11,12,13,14,15");
    EXPECT_EQ(scalar("SELECT is_saved FROM photos WHERE id = 11"), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("photo10.jpg")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("photo11.jpg")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("photo12.jpg")));
    EXPECT_EQ(grid_sequence_num(grid), 110u);
    EXPECT_EQ(grid_batch_num(grid), 210u);
    // Delete, SetSequenceNum and SetBatchNum went to the camera server and the peer.
    EXPECT_EQ(peer().requests(), (std::vector<uint16_t>{GRIDMSG_Delete, GRIDMSG_SetSequenceNum, GRIDMSG_SetBatchNum}));
}

TEST_F(GridTasks, RenamingASavedPhotoRenamesItsFile)
{
    addPhoto(1);
    addPhoto(2);
    sql("UPDATE photos SET extension = '.jpg'");
    string_set_cstr(&grid.options.camera.download_path, dir.path.string().c_str());
    const string_t taken = string_make("photo2");  // the name of the other photo's file
    gridtask_RenamePhoto(grid, PhotoId(1), &taken);
    pump();
    EXPECT_EQ(text("SELECT computed_name || ' ' || name FROM photos WHERE id = 1"), "photo2 photo2_1.jpg");
    EXPECT_EQ(text("SELECT filename FROM photos WHERE id = 1"), dir.file("photo2_1.jpg"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("photo2_1.jpg")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("photo1.jpg")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("photo2.jpg")));
    EXPECT_EQ(peer().requests(), std::vector<uint16_t>{GRIDMSG_RenamePhoto});
}

TEST_F(GridTasks, PurgingAnotherNodeStillEmptiesThisCatalogue)
{
    dbtest::LogCapture log;
    addPhoto(1);
    const std::string folder = dir.file("download");
    std::filesystem::create_directories(folder + "/session");
    std::ofstream(folder + "/session/a.jpg") << "jpeg";
    string_set_cstr(&grid.options.camera.download_path, folder.c_str());

    gridtask_CleanNode(grid, nodeselection_single(peer().node->nodeId));
    pump();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos"), 0);
    EXPECT_TRUE(std::filesystem::exists(folder + "/session/a.jpg")) << "this computer was not selected";
    EXPECT_EQ(peer().requests(), std::vector<uint16_t>{GRIDMSG_CleanNode});
    EXPECT_TRUE(camera.ids(MSGTYPE_Request).empty());

    gridtask_CleanNode(grid, nodeselection_single(grid_local_node_id(grid)));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(log.count("all files purged from download folder: " + folder), 1u);
}

TEST_F(GridTasks, CameraMetadataOfTheSelectionInOneTransaction)
{
    const CameraId a = addCamera("a", grid_local_node_id(grid));
    const CameraId b = addCamera("b", peer().node->nodeId);
    sql("INSERT INTO camera_metadata (camera_id, name) VALUES (" + std::to_string(a.id) + ", 'A'), (" +
        std::to_string(b.id) + ", 'B')");
    cameraselection_t both;
    both.mode = CAMERASELECTION_Multiple;
    both.cameraIds = {a, b};
    gridtask_SetCameraOrientation(grid, both, ORIENTATION_Rotate180);
    gridtask_SetCameraOrientation(grid, both, ORIENTATION_Invalid);  // an unknown orientation: nothing
    gridtask_SetCameraTriggerIndex(grid, both, 4);
    pump();
    EXPECT_EQ(text("SELECT group_concat(orientation || '/' || trigger_index) FROM camera_metadata"),
              "Rotate180/4,Rotate180/4");
    EXPECT_EQ(peer().requests(), (std::vector<uint16_t>{GRIDMSG_SetCameraOrientation, GRIDMSG_SetCameraTriggerIndex}));
    EXPECT_TRUE(camera.ids(MSGTYPE_Request).empty()) << "the grid does this work itself";
}

}  // namespace
