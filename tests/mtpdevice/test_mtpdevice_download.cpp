// Downloads against the scripted camera: which road an object takes and in how many chunks, that only a
// saved photo counts and only a whole one may then be deleted from the card, the already-downloaded
// skip, when the camera server may hand the device over, the poll interval, and the card import and
// relink.
#include "support/lifecycle_fixture.h"

#include "image/image.h"
#include "image/imagecontext.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtpgeneric.h"

#include <cstring>
#include <fstream>
#include <functional>

using namespace qxtest;

namespace {

enum : uint16_t {
    OP_GetObject = 0x1009,
    OP_DeleteObject = 0x100B,
    OP_GetPartialObject = 0x101B,
    FMT_Association = 0x3001,
    FMT_QuickTime = 0x300D,
    FMT_EXIF_JPEG = 0x3801,
};
constexpr uint32_t MiB = 1024 * 1024;

class Download : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        photos = dir / "photos";
        const std::string folder = photos.string();
        options([&](cameraoptions_t& o) { string_set_cstr(&o.download_path, folder.c_str()); });
    }
    // Connected, with the given download hooks; new objects stay on the card until queued.
    void start(bool memory, bool file)
    {
        protocol.with_memory_download = memory;
        protocol.with_file_download = file;
        ready();
        mtpdevice_update(*dev);  // the connect-time relink look-up finds nothing
        ASSERT_FALSE(dev->relink_pending || dev->relink_query_pending);
        dev->storage_target = STORAGETARGET_Card;
    }
    mtpobject_t* object(uint32_t handle, uint16_t format, uint32_t size, const char* name = "IMG_0001.JPG")
    {
        add_card_object(handle, format, name, int(handle % 60), size);
        EXPECT_TRUE(mtpdevice_handle_object_added(*dev, handle, false));
        return dev->objects_list.empty() ? nullptr : dev->objects_list.back();
    }
    // Queues the object and runs its download as a transport thread would.
    bool run(mtpobject_t* o, uint32_t task_id = 0, bool delete_after = false)
    {
        if (!o || !mtpdevice_queue_download_ex(*dev, *o, task_id, delete_after))
            return false;
        const uint32_t complete = dev->camera.num_downloads_complete;
        mtpdevice_process_download(*dev);
        return dev->camera.num_downloads_complete == complete + 1;
    }
    static uint64_t file_size(const path_t& p)
    {
        std::error_code ec;
        const auto n = std::filesystem::file_size(path_cstr(p), ec);
        return ec ? 0 : n;
    }

    std::filesystem::path photos;
};

TEST_F(Download, EachObjectTakesItsRoadInWholeChunks)
{
    struct Case {
        const char* what;
        uint16_t format;
        uint32_t size;
        uint64_t chunk;  // 0: the device's default
        bool file_hook;
        int get_object, partial;
    };
    const Case cases[] = {
        {"small image, both hooks", FMT_EXIF_JPEG, 1000, 0, true, 1, 0},
        {"movie through the file, default chunks", FMT_QuickTime, 31 * MiB, 0, true, 0, 2},
        {"movie through the file, 1 MiB chunks", FMT_QuickTime, 5 * MiB / 2, MiB, true, 0, 3},
        {"movie without a file hook", FMT_QuickTime, 3000, 0, false, 1, 0},
    };
    EXPECT_EQ(MTPDEVICE_DOWNLOAD_CHUNK, 30u * MiB);
    uint32_t handle = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (handle == 0)
            start(true, c.file_hook);
        dev->hooks.download_file = c.file_hook ? &mtpgeneric_download_file : nullptr;
        dev->download_chunk_size = c.chunk ? c.chunk : MTPDEVICE_DOWNLOAD_CHUNK;
        camera->clear_commands();
        mtpobject_t* o = object(++handle, c.format, c.size);
        ASSERT_TRUE(run(o));
        EXPECT_EQ(camera->count(OP_GetObject), c.get_object);
        EXPECT_EQ(camera->count(OP_GetPartialObject), c.partial);
        EXPECT_TRUE(o->is_saved);
        EXPECT_EQ(o->photo.location, PHOTOLOCATION_LocalDisk);
        EXPECT_EQ(file_size(o->photo.filename), c.size);
        EXPECT_EQ(o->photo.num_bytes, c.size);
        EXPECT_EQ(std::string(path_cstr(o->photo.filename)).rfind(photos.string() + "/", 0), 0u);
        // The saved record keeps its texts, the camera's file name among them, in one block.
        EXPECT_STREQ(string_cstr(&o->info.filename), "IMG_0001.JPG");
        EXPECT_EQ(o->info.filename.mem, o->photo.uuid.mem);
        EXPECT_EQ(o->photo.filename.full.mem, o->photo.uuid.mem);
    }
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Ready);
}

// The ObjectInfo promises more than the camera delivers, on either road: the photo is saved with the
// size received and both sizes logged, but stays on the card even when set to be deleted. A retry that
// gets every byte saves the photo and only then deletes it from the card.
TEST_F(Download, ShortDownloadIsSavedButStaysOnTheCard)
{
    struct Case {
        const char* what;
        uint32_t announced;
        bool file_hook;
        int get_object, partial;
    };
    const Case cases[] = {
        {"image above 200 MiB goes through the file", 300 * MiB, true, 0, 2},
        {"image above 200 MiB without a file hook", 300 * MiB, false, 1, 0},
        {"small image through memory", 2000, true, 1, 0},
    };
    uint32_t handle = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (handle == 0)
            start(true, true);
        dev->hooks.download_file = c.file_hook ? &mtpgeneric_download_file : nullptr;
        mtpobject_t* o = object(++handle, FMT_EXIF_JPEG, 1000);
        camera->object_info(handle)->num_bytes = c.announced;
        o->info.num_bytes = c.announced;
        o->photo.num_bytes = c.announced;
        camera->clear_commands();
        log.clear();
        const uint32_t failed = dev->camera.num_downloads_failed;
        EXPECT_TRUE(run(o, 0, true));
        EXPECT_EQ(camera->count(OP_GetObject), c.get_object);
        EXPECT_EQ(camera->count(OP_GetPartialObject), c.partial);
        EXPECT_EQ(camera->count(OP_DeleteObject), 0);
        EXPECT_TRUE(log.saw("PTP download size mismatch: 1000 (expected " + std::to_string(c.announced) + ")"));
        EXPECT_TRUE(log.saw("SN42] photo kept on the camera, download was short: "));
        EXPECT_TRUE(o->exists);
        EXPECT_TRUE(o->is_saved);
        EXPECT_EQ(dev->camera.num_downloads_failed, failed);
        EXPECT_EQ(o->photo.location, PHOTOLOCATION_LocalDisk);
        EXPECT_EQ(o->photo.num_bytes, 1000u);
        EXPECT_EQ(file_size(o->photo.filename), 1000u);
        std::filesystem::remove(path_cstr(o->photo.filename));
    }
    // The camera now tells the truth: the last one downloads whole and then leaves the card.
    camera->object_info(handle)->num_bytes = 1000;
    mtpobject_t* o = dev->objects_list.back();
    o->info.num_bytes = 1000;
    o->photo.num_bytes = 1000;
    ASSERT_TRUE(run(o, 0, true));
    EXPECT_TRUE(o->is_saved);
    EXPECT_EQ(file_size(o->photo.filename), 1000u);
    EXPECT_EQ(camera->count(OP_DeleteObject), 1);
    EXPECT_FALSE(o->exists);
    EXPECT_EQ(o->photo.location, PHOTOLOCATION_LocalDisk);
}

// A large photo comes in chunks on either road (a shot may go between two of them), and the camera, not
// its ObjectInfo, says where the photo ends. Every download is set to delete the card's copy after it
// (storage target Disk): only a photo received whole may go.
TEST_F(Download, ChunkedDownloadTakesWhatTheCameraHas)
{
    enum class Camera {
        Honest,
        ShortChunks,        // never answers more than CAP bytes, whatever was asked
        RefusesPastTheEnd,  // a read at or past its end is refused (0x201D) instead of answered empty
        RefusesOverlong,    // so is any read that asks for more than it has from there
        LostAfterAChunk,    // the link is gone after the first chunk
    };
    constexpr uint32_t CAP = MiB + 3;
    constexpr uint32_t BIG = 9 * MiB + 123;
    struct Case {
        const char* what;
        bool file_road;
        Camera camera;
        uint32_t has, states;  // bytes the camera has, and its ObjectInfo's size
        int reads;             // GetPartialObject transactions
        uint64_t saved;        // bytes in the saved file (0: no file, the download failed)
        const char* line;      // in the log, or null: no size mismatch logged
        bool deleted;          // the card's copy deleted
    };
    const Case cases[] = {
        {"memory, honest", false, Camera::Honest, BIG, BIG, 3, BIG, nullptr, true},
        {"file, honest", true, Camera::Honest, BIG, BIG, 3, BIG, nullptr, true},
        {"memory, understates", false, Camera::Honest, BIG, 6 * MiB, 3, BIG,
         "PTP download size mismatch: 9437307 (expected 6291456)", true},
        {"file, understates", true, Camera::Honest, BIG, 6 * MiB, 3, BIG,
         "PTP download size mismatch: 9437307 (expected 6291456)", true},
        {"file, understates by more than a chunk", true, Camera::Honest, BIG, 5 * MiB / 2, 3, BIG,
         "PTP download size mismatch: 9437307 (expected 2621440)", true},
        {"memory, overstates", false, Camera::Honest, BIG, 12 * MiB, 4, BIG,
         "PTP download size mismatch: 9437307 (expected 12582912)", false},
        {"file, overstates", true, Camera::Honest, BIG, 12 * MiB, 4, BIG,
         "PTP download size mismatch: 9437307 (expected 12582912)", false},
        {"memory, short chunks", false, Camera::ShortChunks, BIG, BIG, 10, BIG,
         "SN42] PTP buffer fill mismatch: 1048579 (expected 4194304)", true},
        {"file, short chunks", true, Camera::ShortChunks, BIG, BIG, 10, BIG,
         "SN42] PTP buffer fill mismatch: 1048579 (expected 4194304)", true},
        {"memory, whole chunks, refused past the end", false, Camera::RefusesPastTheEnd, 8 * MiB, 8 * MiB, 3,
         8 * MiB, nullptr, true},
        {"file, overstates, refused past the end", true, Camera::RefusesPastTheEnd, 8 * MiB, 10 * MiB, 4, 8 * MiB,
         "PTP download size mismatch: 8388608 (expected 10485760)", false},
        {"memory, refuses more than it has", false, Camera::RefusesOverlong, BIG, BIG, 5, BIG, nullptr, true},
        {"file, refuses more than it has", true, Camera::RefusesOverlong, BIG, BIG, 5, BIG, nullptr, true},
        {"memory, lost between chunks", false, Camera::LostAfterAChunk, BIG, BIG, 2, 0, nullptr, false},
        {"file, lost between chunks", true, Camera::LostAfterAChunk, BIG, BIG, 2, 0,
         "PTP download failed, removing partial file (4194304 bytes): ", false},
    };
    // The download worker's work between two transactions, as the transport's: a command on a buffer
    // of its own in the thread's place, the download's bytes put back after it.
    struct Between {
        int calls = 0;
        MtpBuffer scratch;
        static void run(void* ctx)
        {
            Between& b = *static_cast<Between*>(ctx);
            ++b.calls;
            qx::MtpContext context;
            std::swap(context.buffer(), static_cast<mtpbuffer_t&>(b.scratch));
            mtpbuffer_reset(context.buffer());
            mtpbuffer_write_u32(context.buffer(), 0xdeadbeef);
            std::swap(context.buffer(), static_cast<mtpbuffer_t&>(b.scratch));
        }
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!first) {  // a fresh camera and card for each
            TearDown();
            SetUp();
        }
        first = false;
        start(true, true);
        const uint32_t handle = 1;
        std::vector<uint8_t> bytes(c.has);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7 + i / 4093);
        camera->add_object(handle, 0x00010001, c.file_road ? FMT_QuickTime : FMT_EXIF_JPEG,
                           c.file_road ? "MVI_0001.MOV" : "IMG_0001.JPG", bytes);
        camera->object_info(handle)->num_bytes = c.states;
        ASSERT_TRUE(mtpdevice_handle_object_added(*dev, handle, false));
        mtpobject_t* o = dev->objects_list.back();
        camera->on(OP_GetPartialObject, [&c, &bytes](PtpResponder& cam, const PtpCommand& cmd,
                                                     mtpbuffer_t* out) -> uint16_t {
            const uint64_t offset = std::min<uint64_t>(cmd.params[1], bytes.size());
            if (c.camera == Camera::RefusesPastTheEnd && offset == bytes.size())
                return 0x201D;
            if (c.camera == Camera::RefusesOverlong && offset + cmd.params[2] > bytes.size())
                return 0x201D;
            uint64_t length = std::min<uint64_t>(cmd.params[2], bytes.size() - offset);
            if (c.camera == Camera::ShortChunks)
                length = std::min<uint64_t>(length, CAP);
            mtpbuffer_write_bytes(*out, bytes.data() + offset, length);
            cam.response_params = mtpparams_make({uint32_t(length)});
            return MTPRESPONSE_OK;
        });
        if (c.camera == Camera::LostAfterAChunk) {
            camera->inject(PtpFault::Delay);  // the first chunk comes as asked
            camera->inject(PtpFault::Lost);
        }
        camera->clear_commands();
        log.clear();
        Between between;
        mtpcontext_set_between(&Between::run, &between);
        const bool saved = run(o, 0, true);
        mtpcontext_set_between(nullptr, nullptr);
        EXPECT_EQ(saved, c.saved != 0);
        EXPECT_EQ(camera->count(OP_GetObject), 0);
        EXPECT_EQ(camera->count(OP_GetPartialObject), c.reads);
        EXPECT_GE(between.calls, 1);
        if (c.line)
            EXPECT_TRUE(log.saw(c.line)) << c.line;
        else
            EXPECT_FALSE(log.saw("download size mismatch"));
        // The camera's end is no fault of the camera; a lost link is.
        const bool lost = c.camera == Camera::LostAfterAChunk;
        EXPECT_EQ(log.saw("failed to execute PTP read: GetPartialObject"), lost);
        EXPECT_EQ(dev->num_errors + dev->num_zero_reads != 0, lost);
        EXPECT_EQ(camera->count(OP_DeleteObject), c.deleted ? 1 : 0);
        EXPECT_EQ(o->exists, !c.deleted);
        EXPECT_EQ(log.saw("SN42] photo kept on the camera, download was short: "), c.saved != 0 && !c.deleted);
        if (c.saved != 0) {
            EXPECT_EQ(o->photo.num_bytes, c.saved);
            std::ifstream in(path_cstr(o->photo.filename), std::ios::binary);
            const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(file == std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(c.saved)));
            std::filesystem::remove(path_cstr(o->photo.filename));
        } else {
            EXPECT_FALSE(o->is_saved);
            EXPECT_TRUE(log.saw("SN42] failed to download: "));
            EXPECT_FALSE(std::filesystem::exists(photos) && !std::filesystem::is_empty(photos));
        }
    }
}

TEST_F(Download, SavedPhotoWhoseFileExistsIsNotFetchedAgain)
{
    start(true, true);
    mtpobject_t* o = object(1, FMT_EXIF_JPEG, 500);
    ASSERT_TRUE(run(o));
    const std::string first = path_cstr(o->photo.filename);
    camera->clear_commands();
    ASSERT_TRUE(run(o));
    EXPECT_EQ(camera->count(OP_GetObject), 0);
    EXPECT_TRUE(log.saw("SN42] photo already downloaded: " + first));
    EXPECT_EQ(dev->camera.num_downloads_complete, 2u);

    // Its file gone, it is fetched again under a fresh claim.
    std::filesystem::remove(first);
    ASSERT_TRUE(run(o));
    EXPECT_EQ(camera->count(OP_GetObject), 1);
    EXPECT_EQ(file_size(o->photo.filename), 500u);
}

TEST_F(Download, TwoPhotosOfTheSameNameGetTwoFiles)
{
    start(true, true);
    mtpobject_t* a = object(1, FMT_QuickTime, 3000, "MVI_1.MOV");
    mtpobject_t* b = object(2, FMT_QuickTime, 4000, "MVI_1.MOV");
    string_assign(&b->photo.computed_name, &a->photo.computed_name);
    ASSERT_TRUE(run(a));
    ASSERT_TRUE(run(b));
    EXPECT_NE(std::string(path_cstr(a->photo.filename)), std::string(path_cstr(b->photo.filename)));
    EXPECT_EQ(file_size(a->photo.filename), 3000u);
    EXPECT_EQ(file_size(b->photo.filename), 4000u);
}

// The download folder cannot be written (it is a file): the photo lands in the fallback folder; when
// that cannot be written either, the download fails and the photo names no file.
TEST_F(Download, UnwritableFolderFallsBackThenFails)
{
    const std::string blocked = (dir / "blocked").string();
    std::ofstream(blocked) << "not a folder";
    const std::string fallback = (dir / "fallback").string();
    struct Case {
        const char* what;
        uint16_t format;  // JPEG: memory road, movie: file road
        bool fallback_ok;
        const char* line;
    };
    const Case cases[] = {
        {"memory road, fallback", FMT_EXIF_JPEG, true, "saving photo to fallback location"},
        {"file road, fallback", FMT_QuickTime, true, "saving file to fallback location"},
        {"memory road, neither", FMT_EXIF_JPEG, false, "failed to save photo: "},
        {"file road, neither", FMT_QuickTime, false, "failed to save file: "},
    };
    start(true, true);
    uint32_t handle = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options([&](cameraoptions_t& o) {
            string_set_cstr(&o.download_path, blocked.c_str());
            string_set_cstr(&o.fallback_path, c.fallback_ok ? fallback.c_str() : blocked.c_str());
        });
        log.clear();
        mtpobject_t* o = object(++handle, c.format, 700, c.format == FMT_QuickTime ? "MVI_1.MOV" : "IMG_1.JPG");
        EXPECT_EQ(run(o), c.fallback_ok);
        EXPECT_TRUE(log.saw(c.line));
        EXPECT_EQ(o->is_saved, c.fallback_ok);
        if (c.fallback_ok) {
            EXPECT_EQ(std::string(path_cstr(o->photo.filename)).rfind(fallback + "/", 0), 0u);
            EXPECT_EQ(file_size(o->photo.filename), 700u);
        } else {
            EXPECT_TRUE(string_is_empty(&o->photo.name));
            EXPECT_TRUE(string_is_empty(&path_str(o->photo.filename)));
            EXPECT_TRUE(o->exists);
        }
    }
}

// A reshot photo replaces the earlier file only once its own bytes are saved, and takes its name.
TEST_F(Download, ReshootReplacesTheEarlierFileAfterTheSave)
{
    start(true, true);
    mtpobject_t* o = object(1, FMT_EXIF_JPEG, 500);
    ASSERT_TRUE(run(o));
    const std::string earlier = path_cstr(o->photo.filename);
    ASSERT_TRUE(mtpdevice_reshoot(*dev, o, 6));
    add_card_object(2, FMT_EXIF_JPEG, "IMG_0002.JPG", 9, 800);
    ASSERT_TRUE(mtpdevice_handle_object_added(*dev, 2, false));
    mtpdevice_capture_done(*dev, true);
    ASSERT_EQ(o->info.handle, 2u);
    ASSERT_TRUE(run(o));
    EXPECT_EQ(std::string(path_cstr(o->photo.filename)), earlier);
    EXPECT_EQ(file_size(o->photo.filename), 800u);
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(photos))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// A real JPEG tells its size where the ObjectInfo did not; bytes that are no image change nothing.
TEST_F(Download, ImageSizeComesFromTheBytesWhenTheCameraGaveNone)
{
    image_t img;
    image_init(&img);
    ASSERT_TRUE(image_alloc(&img, 64, 48, PIXELFORMAT_RGB_888, ORIENTATION_Invalid));
    uint32_t stride = 0;
    uint8_t* pixels = nullptr;
    ASSERT_TRUE(image_lock(&img, nullptr, &stride, &pixels));
    memset(pixels, 0x80, size_t(stride) * 48);
    image_unlock(&img);
    buffer_t jpeg;
    buffer_init(jpeg);
    ASSERT_TRUE(qx::ImageContext().encode(IMAGEFORMAT_JPEG, &img, jpeg));
    start(true, true);
    camera->add_object(1, 0x00010001, FMT_EXIF_JPEG, "IMG_0001.JPG",
                       std::vector<uint8_t>(buffer_ptr(jpeg), buffer_ptr(jpeg) + buffer_num_bytes(jpeg)));
    ASSERT_TRUE(mtpdevice_handle_object_added(*dev, 1, false));
    mtpobject_t* o = dev->objects_list.back();
    mtpobject_t* junk = object(2, FMT_EXIF_JPEG, 300);
    ASSERT_TRUE(run(o));
    ASSERT_TRUE(run(junk));
    EXPECT_EQ(o->photo.width, 64u);
    EXPECT_EQ(o->photo.height, 48u);
    EXPECT_EQ(junk->photo.width, 0u);
    EXPECT_EQ(file_size(o->photo.filename), buffer_num_bytes(jpeg));
    buffer_free(jpeg);
    image_free(&img);
}

TEST_F(Download, HandOverWaitsForConnectWorkAndBoundTasks)
{
    start(true, false);
    mtpobject_t* o = object(1, FMT_EXIF_JPEG, 100);
    EXPECT_FALSE(mtpdevice_download_ready(*dev));  // nothing pending
    ASSERT_TRUE(mtpdevice_queue_download(*dev, *o, 0));
    EXPECT_TRUE(mtpdevice_download_ready(*dev));
    dev->import_pending = true;
    EXPECT_FALSE(mtpdevice_download_ready(*dev));
    dev->import_pending = false;

    // A capture runs: the unbound entry may go, an entry bound to a Download task waits.
    ASSERT_TRUE(mtpdevice_capture(*dev, string_t{}, 3));
    EXPECT_TRUE(mtpdevice_download_ready(*dev));
    mtpobject_t* p = object(2, FMT_EXIF_JPEG, 100);
    ASSERT_TRUE(mtpdevice_queue_download(*dev, *p, 9));
    EXPECT_FALSE(mtpdevice_download_ready(*dev));
    mtpdevice_capture_done(*dev, true);
    EXPECT_TRUE(mtpdevice_download_ready(*dev));
    mtpdevice_process_download(*dev);
    mtpdevice_process_download(*dev);
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Ready);
    EXPECT_EQ(dev->camera.num_downloads_complete, 2u);
}

TEST_F(Download, MemoryObjectsGoFirstAndACloseFailsBoundTasks)
{
    start(true, false);
    std::vector<mtpobject_t*> card;
    for (uint32_t h = 1; h <= 3; ++h) {
        card.push_back(object(h, FMT_EXIF_JPEG, 100));
        ASSERT_TRUE(mtpdevice_queue_download(*dev, *card.back(), 10 + h));
    }
    add_card_object(9, FMT_EXIF_JPEG, "IMG_0009.JPG", 9);
    mtpobject_t* memory = mtpdevice_create_object(*dev, *camera->object_info(9), true, false);
    ASSERT_NE(memory, nullptr);
    ASSERT_TRUE(mtpdevice_queue_download(*dev, *memory, 0));
    ASSERT_EQ(array_size(dev->pending_downloads), 4u);
    EXPECT_EQ(array_get(dev->pending_downloads, 0)->object, memory);
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Busy);

    mtpdevice_process_download(*dev);  // the memory object, then it is released on the camera
    EXPECT_TRUE(memory->is_saved);
    EXPECT_TRUE(memory->is_acknowledged);
    mtpdevice_process_download(*dev);  // the first card object, bound to task 11
    ASSERT_EQ(array_size(dev->completed_tasks), 1u);
    EXPECT_EQ(array_get(dev->completed_tasks, 0)->task_id, 11u);
    EXPECT_TRUE(array_get(dev->completed_tasks, 0)->ok);

    array_clear(dev->completed_tasks);
    mtpdevice_disconnect(*dev);
    EXPECT_TRUE(array_is_empty(dev->pending_downloads));
    ASSERT_EQ(array_size(dev->completed_tasks), 2u);
    for (uint64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(array_get(dev->completed_tasks, i)->task_id, 12u + i);
        EXPECT_FALSE(array_get(dev->completed_tasks, i)->ok);
    }
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Disconnected);
}

// After a connect the step runs one piece of work at a time: the relink look-up, the relink, the
// automatic import's request, the import; downloads wait meanwhile.
TEST_F(Download, ConnectWorkRunsOnePieceEachStep)
{
    options([&](cameraoptions_t& o) {
        o.auto_import = true;
        string_set_cstr(&o.download_path, photos.string().c_str());
    });
    protocol.with_memory_download = true;
    ready();
    add_card_object(1, FMT_EXIF_JPEG, "IMG_0001.JPG", 1);
    ASSERT_TRUE(dev->relink_query_pending);
    ASSERT_TRUE(dev->autoimport_pending);
    mtpdevice_update(*dev);  // relink look-up: nothing in the catalogue
    EXPECT_FALSE(dev->relink_query_pending || dev->relink_pending);
    EXPECT_TRUE(dev->autoimport_pending);
    mtpdevice_update(*dev);  // the import is requested as an internal task
    EXPECT_TRUE(dev->import_pending);
    EXPECT_TRUE(dev->task_pending);
    EXPECT_TRUE(dev->objects_list.empty());
    mtpdevice_update(*dev);  // the import runs and its task completes unreported
    EXPECT_FALSE(dev->import_pending || dev->task_pending);
    ASSERT_EQ(dev->objects_list.size(), 1u);
    EXPECT_TRUE(log.saw("SN42] import card: 1 imported, 0 skipped in "));
    EXPECT_TRUE(array_is_empty(dev->completed_tasks));
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Ready);
}

TEST_F(Download, PollIntervalFollowsPowerAndTask)
{
    struct Case {
        PowerSource source;
        int32_t level;
        bool fast;
        int64_t interval;
    };
    const Case cases[] = {
        {POWERSOURCE_AC, 0, false, 100},        {POWERSOURCE_Battery, 95, false, 100},
        {POWERSOURCE_Battery, 90, false, 1000}, {POWERSOURCE_Unknown, 100, false, 1000},
        {POWERSOURCE_AC, 0, true, 20},          {POWERSOURCE_Battery, 95, true, 20},
        {POWERSOURCE_Battery, 90, true, 100},
    };
    start(true, false);
    int polls = 0;
    static int* counter;
    counter = &polls;
    dev->hooks.poll = [](mtpdevice_t&) { ++*counter; };
    for (const Case& c : cases) {
        dev->camera.powersource = c.source;
        dev->camera.battery_level = c.level;
        dev->fast_poll = c.fast;
        stopwatch_stop(dev->poll_timer);
        const int before = polls;
        mtpdevice_update(*dev);
        EXPECT_EQ(polls, before + 1);
        EXPECT_EQ(dev->poll_interval, c.interval) << c.source << " " << c.level << " " << c.fast;
        mtpdevice_update(*dev);  // the timer runs: no second poll
        EXPECT_EQ(polls, before + 1);
    }
}

// A quiet device needs its next step only at its poll deadline (or the caller's latest); anything in
// flight wants it at once, while a refresh no step acts on (power, without a power hook) does not.
TEST_F(Download, StepDueFollowsThePollTimerAndWorkInFlight)
{
    start(true, false);
    dev->hooks.poll = [](mtpdevice_t&) {};
    dev->hooks.update_power = nullptr;
    dev->camera.powersource = POWERSOURCE_AC;
    stopwatch_stop(dev->poll_timer);
    mtpdevice_update(*dev);  // polls and starts every timer
    mtpdevice_clear_changes(*dev);
    const int64_t far = time_ticks() + time_to_ticks(10, TIMEUNIT_Seconds);
    const int64_t poll_deadline = dev->poll_timer.start + dev->poll_timer.limit;
    ASSERT_NE(dev->poll_timer.start, 0);
    EXPECT_EQ(mtpdevice_step_due(*dev, far), poll_deadline);
    EXPECT_EQ(mtpdevice_step_due(*dev, poll_deadline - 1), poll_deadline - 1);
    dev->refresh |= CAMERAUPDATEFLAG_Power;
    EXPECT_EQ(mtpdevice_step_due(*dev, far), poll_deadline) << "no step acts on this refresh";
    dev->refresh = 0;

    struct Case {
        const char* what;
        std::function<void(mtpdevice_t&)> set, undo;
    };
    const Case cases[] = {
        {"task", [](mtpdevice_t& d) { d.task_pending = true; }, [](mtpdevice_t& d) { d.task_pending = false; }},
        {"event", [](mtpdevice_t& d) { array_push(d.pending_events, mtpevent_t{}); },
         [](mtpdevice_t& d) { array_clear(d.pending_events); }},
        {"property refresh", [](mtpdevice_t& d) { d.refresh |= CAMERAUPDATEFLAG_PropertyValue; },
         [](mtpdevice_t& d) { d.refresh = 0; }},
        {"changes", [](mtpdevice_t& d) { d.changed |= CAMERAUPDATEFLAG_Status; }, [](mtpdevice_t& d) { d.changed = 0; }},
        {"live view", [](mtpdevice_t& d) { d.camera.liveview.is_enabled = true; },
         [](mtpdevice_t& d) { d.camera.liveview.is_enabled = false; }},
        {"capture", [](mtpdevice_t& d) { d.camera.capture.is_pending = true; },
         [](mtpdevice_t& d) { d.camera.capture.is_pending = false; }},
        {"busy", [](mtpdevice_t& d) { d.camera.status = CAMERASTATUS_Busy; },
         [](mtpdevice_t& d) { d.camera.status = CAMERASTATUS_Ready; }},
        {"not connected", [](mtpdevice_t& d) { d.is_connected = false; }, [](mtpdevice_t& d) { d.is_connected = true; }},
        {"poll timer stopped", [](mtpdevice_t& d) { stopwatch_stop(d.poll_timer); },
         [](mtpdevice_t&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.set(*dev);
        EXPECT_EQ(mtpdevice_step_due(*dev, far), 0);
        c.undo(*dev);
    }
}

// Three card objects and a folder; the catalogue knows one of them by its original path.
TEST_F(Download, ImportCountsAndRelinkMatches)
{
    start(true, false);
    add_card_object(1, FMT_EXIF_JPEG, "IMG_0001.JPG", 3);
    add_card_object(2, FMT_EXIF_JPEG, "IMG_0002.JPG", 1);
    add_card_object(3, FMT_QuickTime, "MVI_0003.MOV", 2);
    add_card_object(4, FMT_Association, "DCIM", 0);
    qx::SchemaContext schema(true);
    const CameraId camera_id = schema.findCameraByKey(&dev->camera.key).id;
    ASSERT_TRUE(camera_id.isValid());
    auto add_row = [&](const char* uuid, const char* original_path, uint32_t storage) {
        qx::PhotoRecord row;
        row.uuid = uuid;
        row.camera_id = camera_id;
        row.owner = qx::String(dev->camera.key);
        row.location = PHOTOLOCATION_Camera;
        row.original_path = original_path;
        row.computed_name = "from_db";
        row.session_num = 4;
        row.storage_id = storage;
        qx::DbTransaction t = schema.beginTransaction();
        const PhotoId id = schema.insertPhoto(t, row);
        t.commit();
        return id;
    };
    add_row("11111111-1111-1111-1111-111111111111", "IMG_0002.JPG", 0x00010001);

    ASSERT_TRUE(mtpdevice_import_card(*dev));
    EXPECT_TRUE(log.saw("SN42] import card: 4 objects on card"));
    EXPECT_TRUE(log.saw("SN42] import card: 2 imported, 1 skipped in "));
    ASSERT_EQ(dev->objects_list.size(), 2u);
    EXPECT_STREQ(string_cstr(&dev->objects_list[0]->photo.origin), "import");
    EXPECT_EQ(dev->objects_list[0]->info.handle, 3u);  // oldest capture first
    log.clear();
    ASSERT_TRUE(mtpdevice_import_card(*dev));
    EXPECT_TRUE(log.saw("SN42] import card: 0 imported, 3 skipped in "));

    // Relink: two of three rows are on the card (one matched by path), one has no storage.
    add_row("22222222-2222-2222-2222-222222222222", "MVI_0099.MOV", 0x00010001);
    add_row("33333333-3333-3333-3333-333333333333", "IMG_0001.JPG", 0);
    log.clear();
    mtpdevice_load_relink_list(*dev);
    ASSERT_TRUE(dev->relink_pending);
    EXPECT_EQ(dev->relink_photo_ids.size(), 3u);
    dev->relink_pending = false;
    mtpdevice_complete_task(*dev, mtpdevice_relink_photos(*dev));
    EXPECT_TRUE(log.saw("SN42] relink: 3 photos in database, 4 objects on card"));
    EXPECT_TRUE(log.saw("SN42] relink: 1 of 3 photos matched in "));
    EXPECT_TRUE(dev->relink_photo_ids.empty());
    auto it = dev->objects_by_key.find("11111111-1111-1111-1111-111111111111");
    ASSERT_NE(it, dev->objects_by_key.end());
    EXPECT_EQ(it->second->info.handle, 2u);
    EXPECT_STREQ(string_cstr(&it->second->photo.computed_name), "from_db");
    EXPECT_EQ(it->second->photo.session_num, 4u);
    EXPECT_EQ(dev->objects_by_handle[2], it->second);

    // An empty list does not list the cards.
    camera->clear_commands();
    EXPECT_TRUE(mtpdevice_relink_photos(*dev));
    EXPECT_TRUE(camera->commands().empty());
}

// A photo the catalogue holds on the card, found there again after a restart (a download owed at the
// last stop), keeps the origin its row has: the tag of the Shoot it came from, an external shot's,
// an import's; a row without one (an older catalogue) gets the card's "external".
TEST_F(Download, ARelinkedPhotoKeepsTheOriginItsRowHas)
{
    start(true, false);
    struct Case {
        const char* what;
        const char* uuid;
        const char* origin;    // in the row
        const char* expected;  // the relinked photo's
    };
    const Case cases[] = {
        {"a Shoot's tag", "11111111-1111-1111-1111-111111111111", "session-7", "session-7"},
        {"a Shoot from the window", "22222222-2222-2222-2222-222222222222", "ui", "ui"},
        {"an external shot", "33333333-3333-3333-3333-333333333333", "external", "external"},
        {"an import", "44444444-4444-4444-4444-444444444444", "import", "import"},
        {"no origin in the row", "55555555-5555-5555-5555-555555555555", "", "external"},
    };
    qx::SchemaContext schema(true);
    const CameraId camera_id = schema.findCameraByKey(&dev->camera.key).id;
    ASSERT_TRUE(camera_id.isValid());
    uint32_t handle = 0;
    for (const Case& c : cases) {
        const std::string name = "IMG_000" + std::to_string(++handle) + ".JPG";
        add_card_object(handle, FMT_EXIF_JPEG, name, int(handle));
        qx::PhotoRecord row;
        row.uuid = c.uuid;
        row.camera_id = camera_id;
        row.owner = qx::String(dev->camera.key);
        row.location = PHOTOLOCATION_Camera;
        row.original_path = name.c_str();
        row.computed_name = ("relinked_" + std::to_string(handle)).c_str();
        row.origin = c.origin;
        row.storage_id = 0x00010001;
        qx::DbTransaction t = schema.beginTransaction();
        ASSERT_TRUE(schema.insertPhoto(t, row).isValid());
        ASSERT_TRUE(t.commit());
    }
    mtpdevice_load_relink_list(*dev);
    ASSERT_TRUE(dev->relink_pending);
    dev->relink_pending = false;
    mtpdevice_complete_task(*dev, mtpdevice_relink_photos(*dev));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto it = dev->objects_by_key.find(c.uuid);
        ASSERT_NE(it, dev->objects_by_key.end());
        EXPECT_STREQ(string_cstr(&it->second->photo.origin), c.expected);
    }
    // The download of one keeps it in the record it reports.
    mtpobject_t* first = dev->objects_by_key.at(cases[0].uuid);
    ASSERT_TRUE(run(first));
    EXPECT_STREQ(string_cstr(&first->photo.origin), cases[0].expected);
}

TEST_F(Download, DeleteAndClean)
{
    start(true, false);
    mtpobject_t* o = object(1, FMT_EXIF_JPEG, 100);
    ASSERT_TRUE(mtpdevice_delete_object(*dev, *o));
    EXPECT_FALSE(o->exists);
    EXPECT_EQ(o->photo.location, PHOTOLOCATION_Deleted);
    camera->clear_commands();
    EXPECT_TRUE(mtpdevice_delete_object(*dev, *o));  // already gone: no command
    EXPECT_TRUE(camera->commands().empty());

    ASSERT_TRUE(mtpdevice_capture(*dev, string_t{}, 3));
    EXPECT_FALSE(mtpdevice_clean(*dev));
    mtpdevice_capture_done(*dev, true);
    ASSERT_TRUE(mtpdevice_clean(*dev));
    EXPECT_TRUE(dev->objects_list.empty());
    EXPECT_TRUE(dev->objects_by_handle.empty());
}

}  // namespace
