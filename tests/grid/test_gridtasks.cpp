// Grid tasks with local work: photo ratings, deletion and rollback, the node purge, camera metadata.
#include "support/gridfixture.h"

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
    {
        qx::Image img;
        ASSERT_TRUE(image_alloc(img, 16, 16, PIXELFORMAT_RGB_888, ORIENTATION_None));
        uint32_t stride;
        uint8_t* pixels;
        ASSERT_TRUE(image_lock(img, nullptr, &stride, &pixels));
        memset(pixels, 128, size_t(stride) * 16);
        image_unlock(img);
        qx::ImageContext ctx;
        buffer_t jpeg;
        buffer_init(jpeg);
        ASSERT_TRUE(ctx.encode(IMAGEFORMAT_JPEG, img, jpeg));
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(buffer_ptr(jpeg)), std::streamsize(buffer_num_bytes(jpeg)));
        buffer_free(jpeg);
    }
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
