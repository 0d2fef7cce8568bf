// The saving stage seen from the camera server: a camera whose photo is still being saved takes its
// next shot at once, every photo is saved whole and published in its camera's order, the bound on the
// memory of waiting photos holds back the next download and never a shot, and the stop waits for the
// photos being saved.
#include "support/cameraserver_fixture.h"

#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtp_photosaver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace qxtest;

namespace {

// The disk under every save: closed, a save waits at its first write until the test opens it (a hang
// guard of a minute); open, each write takes its share of `seconds` for the whole photo.
struct Disk {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int writes = 0;  // writes that reached the disk, waiting or not
    double seconds = 0;
    uint64_t photo_bytes = 1;
};
Disk g_disk;

void disk_write(uint64_t bytes)
{
    double seconds = 0;
    {
        std::unique_lock<std::mutex> guard(g_disk.lock);
        ++g_disk.writes;
        g_disk.changed.notify_all();
        g_disk.changed.wait_for(guard, std::chrono::seconds(60), [] { return g_disk.open; });
        seconds = g_disk.seconds * double(bytes) / double(g_disk.photo_bytes);
    }
    if (seconds > 0)
        time_sleep(int64_t(seconds * 1e6), TIMEUNIT_Microseconds);
}

void close_disk(double seconds, uint64_t photo_bytes)
{
    std::lock_guard<std::mutex> guard(g_disk.lock);
    g_disk.open = false;
    g_disk.writes = 0;
    g_disk.seconds = seconds;
    g_disk.photo_bytes = photo_bytes;
}

void open_disk()
{
    std::lock_guard<std::mutex> guard(g_disk.lock);
    g_disk.open = true;
    g_disk.changed.notify_all();
}

int disk_writes()
{
    std::lock_guard<std::mutex> guard(g_disk.lock);
    return g_disk.writes;
}

int whole_files(const fs::path& folder, const std::string& sample)
{
    int whole = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        whole += file_bytes(entry.path()) == sample;
    return whole;
}

class PhotoSaverTest : public CameraServerTest {
protected:
    void SetUp() override
    {
        CameraServerTest::SetUp();
        close_disk(0, 1);
        open_disk();
        mtpobject_set_save_hook(&disk_write);
    }
    void TearDown() override
    {
        open_disk();  // a failed test must not hold the stop
        stop_server();
        mtpobject_set_save_hook(nullptr);
        set_config("qxcamera.save_memory_limit_mb", "");
        CameraServerTest::TearDown();
    }

    // The cameras started with a 6 MiB photo each, the disk closed (its writes taking `seconds` a photo
    // once it opens), a Shoot taken, and every camera's save waiting at the disk.
    bool shoot_to_the_closed_disk(int cameras, double seconds, std::string& sample)
    {
        const size_t size = 6u << 20;
        sample = large_sample(dir / "samples", size);
        close_disk(seconds, size);
        return start_cameras(cameras).size() == size_t(cameras) && request(GRIDMSG_Shoot, {all_cameras()}) == 1 &&
               wait_until([&] { return disk_writes() == cameras; });
    }

    // Each camera's photo keys in the order they were taken, and in the order they were published saved.
    void expect_saved_in_camera_order()
    {
        std::map<std::string, std::vector<std::string>> taken, saved;
        for (const Received& e : events_of(GRIDMSG_PhotoUpdated)) {
            auto& list = e.str(CAMERAFIELD_PhotoLocation) == "Local Disk" ? saved : taken;
            std::vector<std::string>& keys = list[e.str(CAMERAFIELD_CameraKey)];
            if (std::find(keys.begin(), keys.end(), e.str(CAMERAFIELD_PhotoKey)) == keys.end())
                keys.push_back(e.str(CAMERAFIELD_PhotoKey));
        }
        EXPECT_EQ(taken, saved);
    }
};

}  // namespace

// Disks of every speed, with the barcode scan off and on: while both cameras' photos are being saved
// (the disk is closed until the next Shoot is answered), that Shoot is taken by both cameras at once;
// then every photo is saved whole, each camera's in the order they were taken.
TEST_F(PhotoSaverTest, AShootDuringTheSavesIsTakenAtOnceAndEveryPhotoIsSaved)
{
    const size_t size = 6u << 20;  // two chunks of a write
    const std::string sample = large_sample(dir / "samples", size);
    ASSERT_EQ(start_cameras(2).size(), 2u);
    const struct {
        double seconds;
        bool scan;
    } cases[] = {{0, false}, {1.5, false}, {3, false}, {1.5, true}};
    size_t saved = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s saves, scan " << (c.scan ? "on" : "off"));
        ASSERT_EQ(request(GRIDMSG_SetOptions, {bool_field(CAMERAFIELD_AutoScanBarcode, c.scan)}), 1);
        close_disk(c.seconds, size);
        log.clear();
        ASSERT_EQ(request(GRIDMSG_Shoot, {all_cameras()}), 1);
        ASSERT_TRUE(wait_until([] { return disk_writes() == 2; })) << "both saves at the disk";
        const uint32_t second = send(GRIDMSG_Shoot, {all_cameras()});
        ASSERT_EQ(outcome(second), 1);
        EXPECT_EQ(reason(second), "<none>");
        EXPECT_EQ(saved_photos().size(), saved) << "the shots came before the saves ended";
        EXPECT_EQ(log.count("] shot passed to the camera's download worker"), 0) << "the cameras were free";
        open_disk();
        saved += 4;
        ASSERT_TRUE(wait_until([&] { return saved_photos().size() == saved; })) << saved_photos().size();
    }
    EXPECT_EQ(whole_files(dir / "download", sample), int(saved));
    expect_saved_in_camera_order();
}

// With room for less than one photo, the second camera's download waits for the first one's save; a
// Shoot meanwhile is taken by both cameras all the same, and every photo comes in once the disk goes.
TEST_F(PhotoSaverTest, TheMemoryBoundHoldsTheNextDownloadNotTheShot)
{
    const size_t size = 6u << 20;
    const std::string sample = large_sample(dir / "samples", size);
    set_config("qxcamera.save_memory_limit_mb", "1");
    ASSERT_EQ(start_cameras(2).size(), 2u);
    close_disk(0, size);
    ASSERT_EQ(request(GRIDMSG_Shoot, {all_cameras()}), 1);
    ASSERT_TRUE(wait_until([&] { return disk_writes() == 1 && log.count("download waits for the photos being saved: ") >= 1; }));
    EXPECT_GE(mtpsaver_queued_bytes(), uint64_t(size)) << "the photo in the stage is counted";
    const uint32_t second = send(GRIDMSG_Shoot, {all_cameras()});
    ASSERT_EQ(outcome(second), 1);
    EXPECT_EQ(reason(second), "<none>");
    EXPECT_EQ(saved_photos().size(), 0u);
    EXPECT_EQ(disk_writes(), 1) << "the other download still held";
    open_disk();
    ASSERT_TRUE(wait_until([&] { return saved_photos().size() == 4; })) << saved_photos().size();
    EXPECT_EQ(whole_files(dir / "download", sample), 4);
    expect_saved_in_camera_order();
}

// The photos in the stage count as owed to the stop, and the camera thread's end waits for their
// saves: the files are whole once it has ended.
TEST_F(PhotoSaverTest, TheStopWaitsForThePhotosBeingSaved)
{
    std::string sample;
    ASSERT_TRUE(shoot_to_the_closed_disk(2, 1.5, sample));
    ASSERT_TRUE(wait_until([] { return cameraserver_progress().owed == 2; })) << cameraserver_progress().owed;
    open_disk();
    ASSERT_TRUE(stop_server());
    EXPECT_EQ(whole_files(dir / "download", sample), 2);
}

// Cameras lost while their photos are being saved close once the saves are done, and publish them
// saved with their last state.
TEST_F(PhotoSaverTest, CamerasLostDuringTheSavesPublishThePhotosSaved)
{
    std::string sample;
    ASSERT_TRUE(shoot_to_the_closed_disk(2, 0, sample));
    log.clear();
    set_config("qxcamera.num_test_devices", "0");
    ASSERT_EQ(request(GRIDMSG_DetectCameras, {}), 1);
    EXPECT_EQ(log.count("] transport closed (lost)"), 0) << "closed only once the saves are done";
    open_disk();
    ASSERT_TRUE(wait_until([&] { return log.count("] transport closed (lost)") == 2; }));
    ASSERT_TRUE(wait_until([&] { return saved_photos().size() == 2; })) << saved_photos().size();
    EXPECT_EQ(whole_files(dir / "download", sample), 2);
    EXPECT_EQ(log.count("ASSERT"), 0);
}

// A reshoot of a photo still being saved goes at once; the earlier capture's file, saved after the
// reshoot reached the photo, is replaced by the new one, which takes over its name.
TEST_F(PhotoSaverTest, AReshootDuringTheSaveReplacesTheSavedFile)
{
    std::string sample;
    ASSERT_TRUE(shoot_to_the_closed_disk(1, 0, sample));
    const std::vector<Received> taken = events_of(GRIDMSG_PhotoUpdated);
    ASSERT_FALSE(taken.empty());
    const std::string photo = taken.front().str(CAMERAFIELD_PhotoKey);
    log.clear();
    ASSERT_EQ(request(GRIDMSG_Reshoot, {str_field(CAMERAFIELD_PhotoSelection, "Single"), str_field(CAMERAFIELD_PhotoKey, photo)}), 1);
    EXPECT_EQ(saved_photos().size(), 0u) << "the reshoot came before the save ended";
    open_disk();
    ASSERT_TRUE(wait_until([&] { return log.count("photo saved in ") == 2 && saved_photos().count(photo) == 1; }));
    ASSERT_TRUE(wait_until([&] {
        size_t files = 0;
        for (const auto& entry : fs::directory_iterator(dir / "download"))
            files += entry.is_regular_file();
        return files == 1;
    })) << "the earlier capture's file was replaced";
    EXPECT_EQ(whole_files(dir / "download", sample), 1);
    EXPECT_TRUE(fs::exists(dir / "download" / saved_photos()[photo].str(CAMERAFIELD_PhotoName)))
        << saved_photos()[photo].str(CAMERAFIELD_PhotoName);
    EXPECT_EQ(log.count("ASSERT"), 0);
}

// A photo too large for the memory road (a video's size) goes through the stage chunk by chunk: with a
// bound smaller than one chunk, the download waits between two chunks for the disk, and a Shoot then
// is taken there at once; the stage never holds the whole photo, the photo counts as owed while its
// file is being written, the card keeps it until the file is durable, and it is saved whole once the
// disk goes.
TEST_F(PhotoSaverTest, APhotoTooLargeToHoldIsSavedAsItComesAndTheShotStillGoes)
{
    const size_t size = (200u << 20) + (3u << 20);  // past the memory road's size, some 51 chunks
    const std::string sample = large_sample(dir / "samples", size);
    set_config("qxcamera.save_memory_limit_mb", "1");
    ASSERT_EQ(start_cameras(1).size(), 1u);
    close_disk(0, size);
    ASSERT_EQ(request(GRIDMSG_Shoot, {all_cameras()}), 1);
    ASSERT_TRUE(wait_until([&] { return disk_writes() == 1 && log.count("download waits for the photos being saved: ") >= 1; }));
    EXPECT_LE(mtpsaver_queued_bytes(), uint64_t(MTPDEVICE_BETWEEN_CHUNK)) << "one chunk in the stage, not the photo";
    EXPECT_GE(cameraserver_progress().owed, 1u);
    const uint32_t second = send(GRIDMSG_Shoot, {all_cameras()});
    ASSERT_EQ(outcome(second), 1);
    EXPECT_EQ(reason(second), "<none>");
    EXPECT_EQ(log.count("between two download transactions"), 1) << "taken between two chunks";
    EXPECT_EQ(saved_photos().size(), 0u);
    EXPECT_EQ(log.count("] photo removed from camera: "), 0) << "the card keeps it until its file is durable";
    open_disk();
    ASSERT_TRUE(wait_until([&] { return saved_photos().size() == 2; })) << saved_photos().size();
    EXPECT_EQ(whole_files(dir / "download", sample), 2);
    EXPECT_TRUE(wait_until([&] { return log.count("] photo removed from camera: ") == 2; }));
    EXPECT_EQ(log.count("photo saved in "), 0) << "the file road's save, not the memory road's";
    expect_saved_in_camera_order();
    EXPECT_EQ(log.count("ASSERT"), 0);
}
