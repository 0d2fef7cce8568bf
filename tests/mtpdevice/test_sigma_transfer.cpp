// The Sigma fp picture transfer against the scripted Sigma fp: captures and autofocus followed through
// the image database, DNG + JPEG shots, the recent names, Storage Buffer, the busy watchdog, short and
// failed downloads, and names that run to the end of the picture list.
#include "support/sigma_fixture.h"

#include <algorithm>
#include <fstream>
#include <iterator>

using namespace qxtest;

namespace {

using Files = std::vector<std::pair<std::string, uint32_t>>;

class SigmaTransfer : public SigmaTest {
protected:
    // The result of a task, once the engine completed it.
    std::optional<bool> result(uint32_t task_id) const
    {
        for (uint64_t i = 0; i < array_size(dev->completed_tasks); ++i)
            if (array_get(dev->completed_tasks, i)->task_id == task_id)
                return array_get(dev->completed_tasks, i)->ok;
        return std::nullopt;
    }
    // Rounds one second apart until the task is complete (at most 40 s of camera time).
    std::optional<bool> run_task(uint32_t task_id)
    {
        for (int i = 0; i < 40 && !result(task_id); ++i) {
            round();
            advance_ms(1000);
        }
        round();  // the downloads the last step queued
        return result(task_id);
    }
    int cleared(uint8_t id) const { return int(std::count(sigma->cleared.begin(), sigma->cleared.end(), id)); }
};

TEST_F(SigmaTransfer, CapturePhasesEndInAPictureOrAFailure)
{
    struct Case {
        const char* what;
        Files files;
        uint16_t status;
        int reads;  // status reads in progress before the final status
        bool ok;
        const char* log;
        bool slot_cleared;
    };
    const Case cases[] = {
        {"ready at once", {{"SDIM0001.JPG", 3000}}, 5, 0, true, "Sigma download complete: SDIM0001.JPG, 3000 bytes", true},
        {"ready after a while", {{"SDIM0002.JPG", 3000}}, 5, 3, true, "Sigma download complete: SDIM0002.JPG", true},
        {"no focus", {}, 0x6001, 1, false, "Sigma capture failed: no focus", true},
        {"other failure", {}, 0x6005, 0, false, "Sigma capture failed: status 0x6005", true},
        {"never finishes", {}, 5, 1000, false, "Sigma capture timed out", false},
        {"picture never listed", {}, 5, 0, false, "Sigma capture timed out waiting for ImageID", false},
    };
    start();
    uint32_t task = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sigma->slots.clear();
        sigma->cleared.clear();
        sigma->next_shot = c.files;
        sigma->shot_status = c.status;
        sigma->shot_reads = c.reads;
        const uint8_t id = sigma->tail;
        ASSERT_TRUE(mtpdevice_capture(*dev, T("shot"), ++task));
        EXPECT_EQ(dev->sigma.image_id, id);
        EXPECT_EQ(run_task(task), std::optional<bool>(c.ok));
        EXPECT_TRUE(log.saw(c.log));
        EXPECT_EQ(cleared(id), c.slot_cleared ? 1 : 0);
        EXPECT_EQ(dev->sigma.capture_phase, 0);
        EXPECT_FALSE(dev->task_pending);
    }
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"SDIM0001.JPG", "SDIM0002.JPG"}));
    EXPECT_EQ(sigma->bad_writes, 0);
}

TEST_F(SigmaTransfer, AutofocusEndsWithTheSlotsStatus)
{
    struct Case {
        const char* what;
        uint16_t status;
        int reads;
        bool focused;
        const char* log;  // null: none expected
    };
    const Case cases[] = {
        {"focused", 0x8001, 1, true, nullptr},
        {"no focus", 0x6001, 0, false, "Sigma AF failed (status 0x6001)"},
        {"no answer", 0x8001, 1000, false, "Sigma AF timed out (status 0x0002)"},
    };
    start();
    uint32_t task = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sigma->af_status = c.status;
        sigma->shot_reads = c.reads;
        const uint8_t id = sigma->tail;
        ASSERT_TRUE(mtpdevice_autofocus(*dev, ++task));
        EXPECT_EQ(run_task(task), std::optional<bool>(c.focused));
        EXPECT_EQ(dev->camera.autofocus.is_focused, c.focused);
        if (c.log)
            EXPECT_TRUE(log.saw(c.log));
        EXPECT_EQ(cleared(id), 1);  // the autofocus slot goes whatever the outcome
    }
    EXPECT_EQ(sent(MTPSIGMA_SnapCommand).back(), (std::vector<uint8_t>{2, 3, 1, 6}));
}

TEST_F(SigmaTransfer, DngAndJpegArriveAsTwoPhotosBeforeTheSlotGoes)
{
    start();
    sigma->next_shot = {{"SDIM0007.DNG", 9000000}, {"SDIM0007.JPG", 5000}};
    const uint8_t id = sigma->tail;
    ASSERT_TRUE(mtpdevice_capture(*dev, T("shot"), 30));
    EXPECT_EQ(run_task(30), std::optional<bool>(true));
    ASSERT_EQ(saved_names(), (std::vector<std::string>{"SDIM0007.DNG", "SDIM0007.JPG"}));
    EXPECT_EQ(dev->objects_list[0]->info.format, 0x3802);
    EXPECT_EQ(dev->objects_list[1]->info.format, 0x3801);
    EXPECT_EQ(sigma->chunk_reads, 4u);  // 9,000,000 bytes in three 4 MiB chunks, the JPEG in one

    // The slot is cleared once, after the JPEG's last chunk.
    EXPECT_EQ(cleared(id), 1);
    const std::vector<PtpCommand>& cmds = camera->commands();
    size_t last_chunk = 0, clear = 0;
    for (size_t i = 0; i < cmds.size(); ++i) {
        if (cmds[i].op_code == MTPSIGMA_GetBigPartialPictFile)
            last_chunk = i;
        if (cmds[i].op_code == MTPSIGMA_ClearImageDBSingle)
            clear = i;
    }
    EXPECT_GT(clear, last_chunk);
    // The JPEG on disk is the camera's file, byte for byte.
    const std::vector<uint8_t> expected = sigma->pattern(5000, 0x01100000);
    std::ifstream in(path_cstr(dev->objects_list[1]->photo.filename), std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, expected);
}

TEST_F(SigmaTransfer, DownloadedNamesAreNotOfferedAgain)
{
    start();
    sigma->add_shot({{"SDIM0010.JPG", 100}});
    round();
    round();
    ASSERT_EQ(saved_names(), std::vector<std::string>{"SDIM0010.JPG"});
    // The camera lists the same file again in a slot it marks transferred: nothing new, the slot goes.
    SigmaCamera::Slot& again = sigma->add_shot({{"SDIM0010.JPG", 100}}, 0x8003);
    const uint8_t id = again.id;
    round();
    EXPECT_EQ(dev->objects_list.size(), 1u);
    EXPECT_TRUE(log.saw("Sigma clearing downloaded ImageID " + std::to_string(id)));
    EXPECT_EQ(cleared(id), 1);
    // A slot that finished without a picture is cleared too.
    const uint8_t empty = sigma->add_shot({}, 0x8002).id;
    round();
    EXPECT_TRUE(log.saw("Sigma clearing non-image ImageID " + std::to_string(empty) + " (status 0x8002)"));
}

TEST_F(SigmaTransfer, StorageBufferHoldsPicturesOnTheCamera)
{
    start();
    ASSERT_TRUE(mtpdevice_set_property(*dev, CAMERAPROPERTYTYPE_Storage, T("Buffer")));
    EXPECT_TRUE(dev->sigma.buffer_storage);
    const uint8_t id = sigma->tail;
    ASSERT_TRUE(mtpdevice_capture(*dev, T("shot"), 40));
    EXPECT_EQ(run_task(40), std::optional<bool>(true));
    for (int i = 0; i < 3; ++i)
        round();
    EXPECT_TRUE(dev->objects_list.empty());
    EXPECT_EQ(sigma->chunk_reads, 0u);
    EXPECT_EQ(cleared(id), 0);
    EXPECT_TRUE(log.saw("Sigma holding: image DB head="));
    // Identify would discard the picture it takes, which Buffer keeps: refused before any traffic.
    camera->clear_commands();
    EXPECT_FALSE(mtpdevice_identify(*dev, 41));
    EXPECT_TRUE(camera->commands().empty());
    // Disconnecting discards what the camera holds.
    mtpsigma_disconnect(*dev);
    EXPECT_TRUE(log.saw("Sigma: Storage is Buffer, discarding the images held on the camera"));
    EXPECT_EQ(cleared(id), 1);
    EXPECT_TRUE(sigma->slots.empty());
}

TEST_F(SigmaTransfer, ACameraThatStopsMakingImagesIsReported)
{
    start();
    sigma->camera_status = 3;  // busy
    sigma->add_shot({{"SDIM0020.JPG", 100}}).status = 0x0002;
    sigma->slots.back().reads_until_final = 1000000;

    // With free frame buffers the camera may stay busy as long as it likes.
    sigma->set_field(1, 8, 2);
    for (int i = 0; i < 20; ++i) {
        round();
        advance_ms(1000);
    }
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Ready);

    // No free frame buffer and no progress for 5 s: Error, with the way out.
    sigma->set_field(1, 8, 0);
    for (int i = 0; i < 8; ++i) {
        round();
        advance_ms(1000);
    }
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Error);
    EXPECT_EQ(log.count("Sigma camera has stopped making images: frame buffer 0 free, busy with no progress for 5 "
                        "seconds. Unplug the USB cable and plug it back in to recover"),
              1);
    EXPECT_TRUE(log.saw("Sigma image DB (lockup)"));

    // Progress in the database clears it.
    sigma->slots.back().reads_until_final = 1;
    round();
    round();
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Ready);
    EXPECT_TRUE(log.saw("Sigma camera is making images again"));
    EXPECT_EQ(saved_names(), std::vector<std::string>{"SDIM0020.JPG"});
}

// The Sigma road follows the shared chunk loop: every byte the camera sends is taken, whatever the
// picture list stated; a file the camera ends early is saved as it came and counts as short; a shot
// goes between two chunks. Each way the slot goes after the file.
TEST_F(SigmaTransfer, EveryByteTheCameraSendsIsTaken)
{
    struct Between {
        int calls = 0;
        static void run(void* ctx) { ++static_cast<Between*>(ctx)->calls; }
    };
    const struct {
        const char* what;
        const char* name;
        uint32_t size;       // the file's bytes on the camera
        int32_t stated_off;  // what the picture list states beside them
        uint32_t ends_at;    // the camera ends the file after this many bytes (0: its end)
        uint64_t saved;
        bool is_short;
        const char* line;
        int chunks;
    } cases[] = {
        {"whole, one chunk", "SDIM0030.JPG", 3000, 0, 0, 3000, false, "Sigma download complete: SDIM0030.JPG, 3000 bytes", 1},
        {"more than stated", "SDIM0031.JPG", 3000, -500, 0, 3000, false,
         "Sigma download complete: SDIM0031.JPG, 3000 bytes", 1},
        {"far more than stated, several chunks", "SDIM0032.JPG", 9000000, -8000000, 0, 9000000, false,
         "Sigma download complete: SDIM0032.JPG, 9000000 bytes", 3},
        {"ended early", "SDIM0033.JPG", 3000, 0, 1000, 1000, true,
         "Sigma download of SDIM0033.JPG ended short: 1000 of 3000 bytes", 1},
        {"less than stated", "SDIM0034.JPG", 3000, 500, 0, 3000, true,
         "Sigma download of SDIM0034.JPG ended short: 3000 of 3500 bytes", 1},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        sigma->stated_off = c.stated_off;
        sigma->short_file_at = c.ends_at;
        sigma->chunk_reads = 0;
        const SigmaCamera::Slot& slot = sigma->add_shot({{c.name, c.size}});
        const uint8_t id = slot.id;
        const std::vector<uint8_t> bytes = slot.files[0].bytes;
        Between between;
        mtpcontext_set_between(&Between::run, &between);
        round();
        mtpcontext_set_between(nullptr, nullptr);
        ASSERT_FALSE(dev->objects_list.empty());
        const mtpobject_t& o = *dev->objects_list.back();
        EXPECT_TRUE(o.is_saved);
        EXPECT_EQ(o.photo.num_bytes, c.saved);
        EXPECT_EQ(o.is_short, c.is_short);
        EXPECT_TRUE(log.saw(c.line)) << c.line;
        EXPECT_FALSE(log.saw("overran"));
        EXPECT_EQ(int(sigma->chunk_reads), c.chunks);
        EXPECT_GE(between.calls, c.chunks - 1) << "a shot may go between two chunks";
        EXPECT_EQ(cleared(id), 1);
        std::ifstream in(path_cstr(o.photo.filename), std::ios::binary);
        const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(c.saved)));
    }
    sigma->stated_off = 0;
    sigma->short_file_at = 0;
}

TEST_F(SigmaTransfer, AFailedDownloadKeepsThePictureComing)
{
    start();
    const uint8_t first = sigma->add_shot({{"SDIM0030.JPG", 3000}}).id;
    // A camera busy at the first chunk: the download fails and the slot stays.
    sigma->failing_chunks = 1;
    round();
    EXPECT_TRUE(log.saw("Sigma download of SDIM0030.JPG failed"));
    EXPECT_TRUE(saved_names().empty());
    EXPECT_EQ(cleared(first), 0);

    // Offered again as a new object, it arrives whole; the slot goes after it.
    round();
    round();
    EXPECT_EQ(saved_names(), std::vector<std::string>{"SDIM0030.JPG"});
    EXPECT_EQ(cleared(first), 1);

    // A file that fails three times is given up and its slot cleared, so later shots still arrive.
    const uint8_t stuck = sigma->add_shot({{"SDIM0031.JPG", 100}}).id;
    sigma->add_shot({{"SDIM0032.JPG", 100}});
    sigma->failing_chunks = 3;
    for (int i = 0; i < 8; ++i)
        round();
    EXPECT_TRUE(log.saw("Sigma giving up on SDIM0031.JPG (ImageID " + std::to_string(stuck) + ") after 3 failed downloads"));
    EXPECT_EQ(cleared(stuck), 1);
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"SDIM0030.JPG", "SDIM0032.JPG"}));
    EXPECT_TRUE(sigma->slots.empty());
}

TEST_F(SigmaTransfer, AFailedRawWaitsForItsRetryBeforeTheSlotGoes)
{
    start();
    const uint8_t id = sigma->add_shot({{"SDIM0040.DNG", 2000}, {"SDIM0040.JPG", 1000}}).id;
    sigma->failing_chunks = 1;  // the DNG's first chunk
    for (int i = 0; i < 4; ++i)
        round();
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"SDIM0040.JPG", "SDIM0040.DNG"}));
    EXPECT_EQ(cleared(id), 1);
}

TEST_F(SigmaTransfer, AnIdentifyPictureIsDiscardedAndItsSlotCleared)
{
    start();
    const uint8_t id = sigma->tail;
    ASSERT_TRUE(mtpdevice_identify(*dev, 50));
    EXPECT_EQ(run_task(50), std::optional<bool>(true));
    EXPECT_EQ(cleared(id), 1);
    EXPECT_EQ(sigma->chunk_reads, 0u);
    // The next shot is not held up behind it.
    sigma->add_shot({{"SDIM0061.JPG", 100}});
    round();
    EXPECT_EQ(saved_names(), std::vector<std::string>{"SDIM0061.JPG"});
}

TEST_F(SigmaTransfer, ReconnectForgetsRecordsOfTheOldConnection)
{
    start();
    sigma->add_shot({{"SDIM0050.JPG", 100}});
    stopwatch_stop(dev->poll_timer);
    mtpdevice_update(*dev);  // listed and queued, not yet downloaded
    ASSERT_EQ(dev->objects_list.size(), 1u);
    mtpdevice_disconnect(*dev);
    EXPECT_TRUE(sigma->slots.empty());  // the disconnect flushed the camera's database
    sigma->add_shot({{"SDIM0051.JPG", 100}});
    ASSERT_TRUE(mtpdevice_connect(*dev));
    EXPECT_TRUE(sigma->slots.empty());  // and so does the connect
    for (const mtpsigmarecord_t& rec : dev->sigma.records)
        EXPECT_EQ(rec.handle, 0u);
}

TEST_F(SigmaTransfer, NamesEndAtTheEndOfThePictureList)
{
    start();
    // One record whose name runs to the payload's end without a NUL.
    std::vector<uint8_t> list = {0, 0, 0, 0, 1, 0, 0, 0, 12, 0, 0, 0};
    const uint8_t record[28] = {0, 0, 0, 2, 4, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 'J', 'P', 'G', 0, 1, 0, 1, 0};
    list.insert(list.end(), record, record + 28);
    for (char ch : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.JPG"))
        list.push_back(uint8_t(ch));
    camera->on(MTPSIGMA_GetPictFileInfo2, [list](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        mtpbuffer_write_bytes(*out, list.data(), list.size());
        return MTPRESPONSE_OK;
    });
    const uint8_t id = 9;
    ASSERT_EQ(mtpsigma_add_new_pictures(*dev, &id, 1), 1u);
    EXPECT_STREQ(dev->sigma.records[0].name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");  // 31 characters kept
    EXPECT_EQ(dev->sigma.records[0].size, 4u);
    mtpdevice_flush_downloads(*dev);
}

}  // namespace
