// Camera events, new objects and photo objects against the scripted camera: what each event does, what
// becomes of a new object under each storage target, repeated reports, objects of an identify capture,
// how photos are named and numbered, the PhotoUpdated record, and a reshoot that never delivers.
#include "support/lifecycle_fixture.h"

#include <algorithm>
#include <fstream>

using namespace qxtest;

namespace {

// Unscoped with a fixed 16-bit type, so the values pass without a cast as the format argument of
// report() and as the operation code the scripted camera counts.
enum : uint16_t {
    OP_DeleteObject = 0x100B,
    FMT_Undefined = 0x3000,
    FMT_QuickTime = 0x300D,
    FMT_EXIF_JPEG = 0x3801,
    FMT_RAW = 0xB101,
};

// Shared steps for the tests below. The object pointers the helpers return belong to the device's
// list, so they must not be used after a successful mtpdevice_clean.
class Object : public LifecycleTest {
protected:
    // Relies on the engine appending new objects at the back. A reshoot sets up an existing object
    // again, so after one this is not necessarily the object just reported.
    mtpobject_t* last() { return dev->objects_list.empty() ? nullptr : dev->objects_list.back(); }
    // Copies the queue entries, so the result outlives an array_clear of the queue. The object
    // pointers inside are still the device's own and can be compared with what report() returned.
    std::vector<mtpdownload_t> downloads()
    {
        std::vector<mtpdownload_t> out;
        for (uint64_t i = 0; i < array_size(dev->pending_downloads); ++i)
            out.push_back(*array_get(dev->pending_downloads, i));
        return out;
    }
    // A JPEG already downloaded and saved as shoot_0007.JPG (its path in old_file), then a reshoot of
    // it started as task 6.
    mtpobject_t* saved_then_reshot(std::string& old_file)
    {
        ready();
        // With target Card the report queues no download, so the file written by hand below is the
        // object's only one.
        dev->storage_target = STORAGETARGET_Card;
        mtpobject_t* object = report(1, FMT_EXIF_JPEG, "IMG_0001.JPG", 1);
        if (!object)
            return nullptr;
        old_file = (dir / "shoot_0007.JPG").string();
        // The temporary stream closes at the end of the statement, so the content is on the disk
        // before the reshoot starts.
        std::ofstream(old_file) << "earlier photo";
        // The reshoot takes its name from this one: the stem shoot_0007 stays and the extension
        // follows the new object, so a .CR3 becomes shoot_0007.CR3.
        string_set_cstr(&object->photo.computed_name, "shoot_0007.JPG");
        path_set(object->photo.filename, old_file.c_str());
        object->is_saved = true;
        // A refused reshoot gives null just as a failed report does, so the callers' one null
        // check covers both.
        return mtpdevice_reshoot(*dev, object, 6) ? object : nullptr;
    }
    // Saves the object's new file with the given content, as the download step would.
    void save_as(mtpobject_t* object, const std::string& file, const char* name)
    {
        // Written in full before is_saved is set, since mtpobject_finish_replace then works on the
        // file that photo.filename points at.
        std::ofstream(file) << "new photo";
        path_set(object->photo.filename, file.c_str());
        string_set_cstr(&object->photo.name, name);
        object->is_saved = true;
    }
    // A new card object reported by handle.
    mtpobject_t* report(uint32_t handle, uint16_t format, const std::string& name, int second = 0)
    {
        // The second goes into the capture date. Name and date together identify a photo, so a
        // test that wants separate photos must vary one of them.
        add_card_object(handle, format, name, second);
        // The handler also returns true for an object it chose to ignore, so only growth of the
        // list tells a new object from a duplicate or a folder.
        const size_t before = dev->objects_list.size();
        // The last argument says whether the object lives in the camera's memory; false means it
        // is on the card.
        EXPECT_TRUE(mtpdevice_handle_object_added(*dev, handle, false));
        return dev->objects_list.size() > before ? last() : nullptr;
    }
};

TEST_F(Object, EventsAreTakenOrQueuedForTheProtocol)
{
    struct Case {
        uint16_t code;
        std::vector<uint32_t> params;
        uint32_t refresh;          // refresh bits requested
        int queued_properties;     // entries of properties_to_read
        int queued_events;         // entries of pending_events
        const char* line;
    };
    // The first four digits of each line are the event code, or the property code where the event
    // is named without its own. A DevicePropChanged without a parameter names no property, so
    // nothing is queued for reading. ObjectAdded is the one case left to the protocol, and it must
    // stay last because the dispatch after the loop uses what it queued.
    const Case cases[] = {
        {0x4004, {0x10001}, CAMERAUPDATEFLAG_MemoryCard, 0, 0, "SN42] PTP event: 4004 StoreAdded - 10001"},
        {0x4005, {0x10001}, CAMERAUPDATEFLAG_MemoryCard, 0, 0, "PTP event: 4005 StoreRemoved - 10001"},
        {0x4006, {0x5007}, 0, 1, 0, "SN42] PTP event: DevicePropChanged - 5007 - FNumber"},
        {0x4006, {}, 0, 0, 0, "SN42] PTP event: DevicePropChanged"},
        {0x4008, {}, CAMERAUPDATEFLAG_DeviceInfo, 0, 0, "PTP event: DeviceInfoChanged"},
        {0x4002, {0x42}, 0, 0, 1, "PTP event: 4002 ObjectAdded - 0042"},
    };
    ready();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Refresh bits, both queues and the log build up across events, so each pass starts from
        // empty. Nothing is cleared at the end of a pass, which leaves the last case's event
        // pending.
        dev->refresh = 0;
        array_clear(dev->properties_to_read);
        array_clear(dev->pending_events);
        log.clear();
        // Value-initialised, so count starts at zero and an event without parameters is passed on
        // as such.
        mtpparams_t params{};
        for (uint32_t p : c.params)
            params.values[params.count++] = p;
        mtpdevice_handle_event(*dev, c.code, params);
        EXPECT_EQ(dev->refresh, c.refresh);
        EXPECT_EQ(array_size(dev->properties_to_read), uint64_t(c.queued_properties));
        EXPECT_EQ(array_size(dev->pending_events), uint64_t(c.queued_events));
        EXPECT_TRUE(log.saw(c.line)) << log.last();
    }
    // The queued ObjectAdded reaches the protocol's hook in the next step, not the engine.
    std::vector<std::pair<uint16_t, uint32_t>> seen;
    // Static so that the hook below can reach it without a capture. It is set again on the next
    // line for each run, as seen is a local.
    static std::vector<std::pair<uint16_t, uint32_t>>* sink;
    sink = &seen;
    dev->hooks.handle_event = [](mtpdevice_t&, uint16_t code, uint32_t param) { sink->emplace_back(code, param); };
    mtpdevice_dispatch_events(*dev);
    EXPECT_EQ(seen, (std::vector<std::pair<uint16_t, uint32_t>>{{0x4002, 0x42}}));
    // Dispatching empties the queue, so an event is handed over once.
    EXPECT_TRUE(array_is_empty(dev->pending_events));
    EXPECT_TRUE(dev->objects_list.empty());
}

TEST_F(Object, StorageTargetDecidesDownloadAndDelete)
{
    struct Case {
        uint8_t target;
        uint16_t format;
        bool queued;
        bool delete_after;
    };
    // Disk is the only target that asks for deletion after the download. Invalid still downloads,
    // and keeps the camera's copy. JPEG chooses by format: the JPEG is queued, the RAW stays on
    // the card.
    const Case cases[] = {
        {STORAGETARGET_Card, FMT_EXIF_JPEG, false, false},  {STORAGETARGET_Disk, FMT_EXIF_JPEG, true, true},
        {STORAGETARGET_Both, FMT_EXIF_JPEG, true, false},   {STORAGETARGET_Invalid, FMT_RAW, true, false},
        {STORAGETARGET_JPEG, FMT_EXIF_JPEG, true, false},   {STORAGETARGET_JPEG, FMT_RAW, false, false},
    };
    ready();
    uint32_t handle = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.target) << " " << c.format);
        // Without this the entry of an earlier case would be counted again and d[0] would be the
        // wrong object.
        array_clear(dev->pending_downloads);
        dev->storage_target = c.target;
        camera->clear_commands();
        // The handle also serves as the number in the name and as the second, so no report repeats
        // an earlier one.
        mtpobject_t* object = report(handle, c.format, "IMG_" + std::to_string(handle) + ".X", int(handle));
        ++handle;
        ASSERT_NE(object, nullptr);  // a photo either way
        const auto d = downloads();
        ASSERT_EQ(d.size(), c.queued ? 1u : 0u);
        if (c.queued) {
            EXPECT_EQ(d[0].object, object);
            // No capture is running, so the download belongs to no task.
            EXPECT_EQ(d[0].task_id, 0u);
            EXPECT_EQ(d[0].delete_after, c.delete_after);
            EXPECT_EQ(dev->camera.status, CAMERASTATUS_Busy);
        }
        EXPECT_EQ(camera->count(OP_DeleteObject), 0);  // nothing is deleted before its download
        EXPECT_TRUE(protocol.acknowledged.empty());
    }
    // Leaves no queued entry pointing at an object when the test is torn down.
    array_clear(dev->pending_downloads);
}

TEST_F(Object, RepeatedReportsAndFoldersAreIgnored)
{
    // Switched on before the reports, so that verbose camera lines reach the log searched below.
    log_enable(LOGLEVEL_Verbose, LOGCATEGORY_Camera, true);
    ready();
    mtpdevice_set_photos_per_capture(*dev, 2);
    dev->storage_target = STORAGETARGET_Card;
    ASSERT_NE(report(1, FMT_EXIF_JPEG, "IMG_0001.JPG", 5), nullptr);
    // Same name and same date under a new handle: the handle plays no part in recognising a
    // repeat.
    EXPECT_EQ(report(2, FMT_EXIF_JPEG, "IMG_0001.JPG", 5), nullptr);
    EXPECT_TRUE(log.saw("SN42] ignoring duplcate PTP pbject: IMG_0001.JPG"));
    EXPECT_NE(report(3, FMT_EXIF_JPEG, "IMG_0001.JPG", 6), nullptr);  // another capture date: a new photo
    EXPECT_EQ(report(4, 0x3001, "DCIM"), nullptr);
    EXPECT_TRUE(log.saw("SN42] ignoring PTP object (folder): DCIM"));
    // The first photo and the one dated a second later; the repeat and the folder left nothing
    // behind.
    EXPECT_EQ(dev->objects_list.size(), 2u);
}

TEST_F(Object, IdentifyCaptureObjectsAreDiscarded)
{
    ready();
    ASSERT_TRUE(mtpdevice_identify(*dev, 8));
    // Drops what the identify capture itself sent, so the count below covers the reports alone.
    camera->clear_commands();
    add_card_object(1, FMT_EXIF_JPEG, "IMG_0001.JPG");
    EXPECT_TRUE(mtpdevice_handle_object_added(*dev, 1, false));
    // A card object is discarded by deleting it from the camera. The in-memory one that follows is
    // acknowledged instead.
    EXPECT_EQ(camera->count(OP_DeleteObject), 1);
    add_card_object(2, FMT_EXIF_JPEG, "IMG_0002.JPG");
    EXPECT_TRUE(mtpdevice_handle_object_added(*dev, 2, true));
    EXPECT_EQ(protocol.acknowledged, std::vector<uint32_t>({2}));
    EXPECT_TRUE(dev->objects_list.empty());
    // The first object does not end the identify state, as the second is discarded under it too;
    // the end of the capture clears it.
    mtpdevice_capture_done(*dev, true);
    EXPECT_FALSE(dev->identify_pending);
}

TEST_F(Object, UnreadableInMemoryObjectIsReleased)
{
    ready();
    EXPECT_FALSE(mtpdevice_handle_object_added(*dev, 77, true));  // the camera knows no such handle
    // The call fails, yet the handle is still acknowledged, so a failure to read the object info
    // does not leave the camera holding it.
    EXPECT_EQ(protocol.acknowledged, std::vector<uint32_t>({77}));
    EXPECT_TRUE(dev->objects_list.empty());
}

TEST_F(Object, SetupFillsThePhotoFromTheObjectInfo)
{
    struct Case {
        const char* name;
        uint16_t format;
        bool in_memory;
        const char* origin;  // task name of a running capture; null: none runs
        ImageFormat expect_format;
        bool is_image;
        uint32_t storage_id;
        const char* expect_origin;
    };
    // The NEF comes with an undefined format, so its extension has to make it a Raw image. The
    // movie is no image and gets no image format. The in-memory object has storage id 0 because it
    // is on no card, and its origin is the running capture's task name instead of "external".
    const Case cases[] = {
        {"DSC_0001.NEF", FMT_Undefined, false, nullptr, IMAGEFORMAT_Raw, true, 0x00010001, "external"},
        {"MOV_0001.MOV", FMT_QuickTime, false, nullptr, IMAGEFORMAT_Unknown, false, 0x00010001, "external"},
        {"IMG_0001.JPG", FMT_EXIF_JPEG, true, "studio-a", IMAGEFORMAT_JPEG, true, 0, "studio-a"},
    };
    ready();
    uint32_t handle = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture must be running before the object is reported, as the origin is filled in
        // while the object is set up.
        if (c.origin)
            ASSERT_TRUE(mtpdevice_capture(*dev, text(c.origin), 4));
        add_card_object(handle, c.format, c.name, 30);
        ASSERT_TRUE(mtpdevice_handle_object_added(*dev, handle++, c.in_memory));
        const photo_t& p = last()->photo;
        EXPECT_EQ(p.format, c.expect_format);
        EXPECT_EQ(p.is_image, c.is_image);
        EXPECT_EQ(p.storage_id, c.storage_id);
        EXPECT_EQ(str(p.origin), c.expect_origin);
        EXPECT_EQ(str(p.original_name), c.name);
        EXPECT_EQ(str(p.owner), "Maker|Model 1|SN42");
        // The seconds are the 30 given to add_card_object above.
        EXPECT_EQ(str(p.date_captured), "20260304 10:20:30.000");
        EXPECT_EQ(p.location, PHOTOLOCATION_Camera);
        // The usual text form of a UUID: 32 hex digits and 4 hyphens.
        EXPECT_EQ(str(p.uuid).size(), 36u);
        EXPECT_FALSE(string_is_empty(&p.computed_name));
        EXPECT_TRUE(last()->exists);
        if (c.origin)
            mtpdevice_capture_done(*dev, true);
    }
    array_clear(dev->pending_downloads);
    for (mtpobject_t* o : dev->objects_list)
        o->is_acknowledged = true;  // released without a camera to tell
}

TEST_F(Object, FreshObjectPublishesTwentyEightFields)
{
    ready();
    dev->storage_target = STORAGETARGET_Card;
    mtpobject_t* object = report(1, FMT_EXIF_JPEG, "IMG_0001.JPG");
    ASSERT_NE(object, nullptr);
    cameratest::BuiltMsg m(GRIDMSG_PhotoUpdated, [&](msgwriter_t& w) { return mtpobject_write(*object, w); });
    ASSERT_TRUE(m.ok);
    // Compared as a sequence, so a field that moves fails the test just as a missing one does.
    const std::vector<uint16_t> expected = {1078, 1079, 1017, 1081, 1084, 1113, 1085, 1086, 1102, 1087,
                                            1088, 1098, 1099, 1100, 1101, 1089, 1090, 1091, 1092, 1105,
                                            1096, 1097, 1008, 1007, 1111, 1112, 1114, 1136};
    EXPECT_EQ(m.fields(), expected);
    EXPECT_EQ(m.str(CAMERAFIELD_PhotoSelection), "Single");
    EXPECT_EQ(m.str(CAMERAFIELD_PhotoLocation), "Camera");
    EXPECT_EQ(m.str(CAMERAFIELD_PhotoBackupStatus), "None");

    // Saved, scanned and with a barcode: the optional fields follow in their order.
    object->photo.is_scanned = true;
    string_set_cstr(&object->photo.name, "a.jpg");
    path_set(object->photo.filename, "/photos/a.jpg");
    string_set_cstr(&object->photo.hash, "0123ABCD");
    string_set_cstr(&object->photo.barcode_info, "X1");
    cameratest::BuiltMsg full(GRIDMSG_PhotoUpdated, [&](msgwriter_t& w) { return mtpobject_write(*object, w); });
    // Takes the first 27 fields without the closing 1136, then adds ten optional ones and 1136
    // again, 38 in all: the optional fields go in before the last field, not after it.
    std::vector<uint16_t> all(expected.begin(), expected.end() - 1);
    for (uint16_t f : {1095, 1082, 1083, 1093, 1094, 1127, 1128, 1129, 1130, 1131, 1136})
        all.push_back(f);
    EXPECT_EQ(full.fields(), all);
}

TEST_F(Object, RawAndJpegOfOneCaptureShareTheirNumbers)
{
    qx::CameraContext().setSequenceNum(40);
    ready();
    // Two photos make one capture, so the first JPEG and RAW fill one and the third report opens
    // the next.
    mtpdevice_set_photos_per_capture(*dev, 2);
    dev->storage_target = STORAGETARGET_Card;
    // Read before the first report, because the device's number moves on as captures fill: the
    // first pair gets batch, the second batch + 1, and the device ends at batch + 2.
    const uint32_t batch = dev->camera.batch_num;
    mtpobject_t* jpeg1 = report(1, FMT_EXIF_JPEG, "IMG_0001.JPG", 1);
    // Same second and same stem as the JPEG; the extension alone keeps it from being ignored as a
    // repeat.
    mtpobject_t* raw1 = report(2, FMT_RAW, "IMG_0001.CR3", 1);
    mtpobject_t* jpeg2 = report(3, FMT_EXIF_JPEG, "IMG_0002.JPG", 2);
    mtpobject_t* raw2 = report(4, FMT_RAW, "IMG_0002.CR3", 2);
    ASSERT_TRUE(jpeg1 && raw1 && jpeg2 && raw2);
    EXPECT_EQ(raw1->capture_index, 1u);
    EXPECT_EQ(raw1->photo.sequence_num, jpeg1->photo.sequence_num);
    EXPECT_EQ(raw1->photo.batch_num, jpeg1->photo.batch_num);
    EXPECT_EQ(jpeg1->photo.batch_num, batch);
    EXPECT_EQ(raw2->photo.sequence_num, jpeg2->photo.sequence_num);
    EXPECT_EQ(jpeg2->photo.sequence_num, jpeg1->photo.sequence_num + 1);
    EXPECT_EQ(jpeg2->photo.batch_num, batch + 1);
    EXPECT_EQ(dev->camera.batch_num, batch + 2);
    // Back at zero after the fourth photo, since two full captures leave no half-filled one.
    EXPECT_EQ(dev->photos_since_last_capture, 0u);
    EXPECT_EQ(str(raw1->photo.extension), ".CR3");
}

TEST_F(Object, FailedReshootKeepsTheEarlierFile)
{
    std::string old_file;
    mtpobject_t* object = saved_then_reshot(old_file);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(dev->reshoot_object, object);
    // A RAW in place of the JPEG, so the new name differs from the earlier file's and both can
    // exist side by side.
    add_card_object(2, FMT_RAW, "IMG_0002.CR3", 2);
    ASSERT_TRUE(mtpdevice_handle_object_added(*dev, 2, false));
    EXPECT_EQ(object->info.handle, 2u);  // the same object, set up again
    // The old handle has to leave the map when the object takes the new one, or a lookup of 1
    // would still find the reshot photo.
    EXPECT_EQ(dev->objects_by_handle.count(1), 0u);
    EXPECT_EQ(dev->objects_by_handle[2], object);
    EXPECT_EQ(dev->objects_list.size(), 1u);
    EXPECT_EQ(str(object->photo.computed_name), "shoot_0007.CR3");
    EXPECT_FALSE(object->is_saved);
    EXPECT_TRUE(std::filesystem::exists(old_file));  // the new photo is not saved yet
    mtpdevice_capture_done(*dev, false);
    EXPECT_TRUE(std::filesystem::exists(old_file));

    // Once the new file is saved, the earlier one goes.
    const std::string new_file = (dir / "shoot_0007.CR3").string();
    save_as(object, new_file, "shoot_0007.CR3");
    // Comes after save_as, because this is the step that removes the earlier file; until then it
    // is the only saved copy.
    mtpobject_finish_replace(*object);
    EXPECT_FALSE(std::filesystem::exists(old_file));
    EXPECT_TRUE(std::filesystem::exists(new_file));
}

TEST_F(Object, ReshootOfTheSameKindTakesOverTheEarlierName)
{
    std::string old_file;
    mtpobject_t* object = saved_then_reshot(old_file);
    ASSERT_NE(object, nullptr);
    // The same format as before, so the computed name would be shoot_0007.JPG again, which the
    // earlier file still holds.
    add_card_object(2, FMT_EXIF_JPEG, "IMG_0002.JPG", 2);
    ASSERT_TRUE(mtpdevice_handle_object_added(*dev, 2, false));
    mtpdevice_capture_done(*dev, true);

    // Saved under a free name beside the earlier file, which it then replaces.
    const std::string new_file = (dir / "shoot_0007_1.JPG").string();
    save_as(object, new_file, "shoot_0007_1.JPG");
    mtpobject_finish_replace(*object);
    EXPECT_FALSE(std::filesystem::exists(new_file));
    // The new file has been moved over the earlier one, and the object's path and name follow it
    // back to the name without _1.
    EXPECT_EQ(str(path_str(object->photo.filename)), old_file);
    EXPECT_EQ(str(object->photo.name), "shoot_0007.JPG");
    std::ifstream in(old_file);
    std::string content;
    std::getline(in, content);
    // The content shows which photo survived; the name alone would look the same had the new file
    // been dropped.
    EXPECT_EQ(content, "new photo");
}

TEST_F(Object, CardObjectsAreListedByDateThenHandle)
{
    std::vector<mtpobjectinfo_t> infos(4);
    // A negative second leaves that entry's date unset. The two fives tie on date, so their
    // handles must decide.
    const int seconds[] = {9, 5, 5, -1};
    const uint32_t handles[] = {1, 7, 3, 8};
    for (int i = 0; i < 4; ++i) {
        mtpobjectinfo_init(infos[i]);
        infos[i].handle = handles[i];
        if (seconds[i] >= 0)
            datetime_set(infos[i].date_created, 2026, 1, 1, 0, 0, seconds[i], 0);
    }
    std::sort(infos.begin(), infos.end(), mtpobject_card_order);
    std::vector<uint32_t> order;
    for (mtpobjectinfo_t& info : infos) {
        order.push_back(info.handle);
        mtpobjectinfo_free(info);
    }
    // The undated 8 comes first, then 3 and 7 of second 5 by handle, then 1 of second 9, although
    // 1 is the lowest handle.
    EXPECT_EQ(order, std::vector<uint32_t>({8, 3, 7, 1}));
}

}  // namespace

// Clean frees the device's objects only when it is connected and no queued download still points at
// one; the next photo starts a new capture group in the emptied list.
TEST_F(Object, CleanFreesTheObjectsOnlyWhenNothingRefersToThem)
{
    ready();
    // Both queues a download for the report below, and that entry is what makes the first clean
    // refuse.
    dev->storage_target = STORAGETARGET_Both;
    ASSERT_NE(report(1, FMT_EXIF_JPEG, "IMG_0001.JPG", 1), nullptr);
    EXPECT_FALSE(mtpdevice_clean(*dev)) << "a queued download holds the object";
    EXPECT_EQ(dev->objects_list.size(), 1u);
    array_clear(dev->pending_downloads);
    // Queuing the download set the status to Busy, and emptying the array by hand does not change
    // it back.
    mtpdevice_set_status(*dev, CAMERASTATUS_Ready);

    EXPECT_TRUE(mtpdevice_clean(*dev));
    EXPECT_TRUE(dev->objects_list.empty());
    // The lookup maps and the changed list refer to the same objects as the list, so all must be
    // emptied with it or they would keep pointers to freed objects.
    EXPECT_TRUE(dev->objects_by_key.empty());
    EXPECT_TRUE(dev->objects_by_handle.empty());
    EXPECT_TRUE(array_is_empty(dev->changed_objects));

    // With Card nothing is queued for the next photo, so the refusal at the end can only come from
    // the lost connection.
    dev->storage_target = STORAGETARGET_Card;
    mtpobject_t* next = report(2, FMT_EXIF_JPEG, "IMG_0002.JPG", 2);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->owner_index, 0u);
    EXPECT_EQ(next->capture_index, 0u);

    mtpdevice_disconnect(*dev);
    EXPECT_FALSE(mtpdevice_clean(*dev)) << "not connected";
    // A refused clean leaves the list as it was.
    EXPECT_EQ(dev->objects_list.size(), 1u);
}
