// The camera server driven through its node the way the grid drives it, with simulated cameras: photos
// shot, downloaded, named and filed; the request table's answers for good and malformed requests;
// trigger latches firing in trigger order or not at all; a request whose parts fail; and a shut-down
// with work still pending.
#include "support/cameraserver_fixture.h"

#include "qx/db/records.h"
#include "qx/db/schemacontext.h"

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <sys/stat.h>

using namespace qxtest;

namespace {

TEST_F(CameraServerTest, ShootAllFilesOneNamedPhotoPerCamera)
{
    const std::vector<std::string> keys = start_cameras(8);
    ASSERT_EQ(keys.size(), 8u);
    // Detection publishes each camera whole: its identity and its property slots ride along.
    std::set<std::string> described;
    for (const Received& e : events_of(GRIDMSG_CameraUpdated))
        if (e.str(CAMERAFIELD_CameraMake) == "Nikon" &&
            msgdata_find(msg_data(e.msg()), nullptr, CAMERAFIELD_CameraPropertyInfo) != nullptr)
            described.insert(e.str(CAMERAFIELD_CameraKey));
    EXPECT_EQ(described.size(), 8u);

    EXPECT_EQ(request(GRIDMSG_Shoot, {all_cameras()}), 1);
    ASSERT_TRUE(wait_until([&] { return saved_photos().size() == 8; })) << saved_photos().size();

    std::set<std::string> owners;
    for (const auto& entry : saved_photos())
        owners.insert(entry.second.str(CAMERAFIELD_CameraKey));
    EXPECT_EQ(owners.size(), 8u) << "one photo from each camera";
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir / "download"))
        files.push_back(entry.path().filename().string());
    ASSERT_EQ(files.size(), 8u);
    for (const std::string& name : files)
        EXPECT_EQ(name.rfind("LMP_", 0), 0u) << name;
}

TEST_F(CameraServerTest, ASavedPhotoIsReadableByNoMoreUsersThanItsSample)
{
    // Read without changing it: the server's threads are creating files already.
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
            mask = mode_t(std::stoul(line.substr(6), nullptr, 8));
    // Group may read the samples, others not: the copies keep the first and lose the second, while
    // the owner keeps what the folder's default gives.
    for (const auto& entry : fs::directory_iterator(dir / "samples"))
        fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const std::vector<std::string> keys = start_cameras(2);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(request(GRIDMSG_Shoot, {all_cameras()}), 1);
    ASSERT_TRUE(wait_until([&] { return saved_photos().size() == 2; })) << saved_photos().size();
    const mode_t expected = (0666 & ~mask) & (0700 | 040);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir / "download")) {
        struct stat st;
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, expected) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 2);
}

// Requests with the fields they need and without, against two connected cameras: missing or malformed
// fields and selections are refused before any camera is touched; good ones are answered once every
// camera's part has completed.
TEST_F(CameraServerTest, RequestsAreAnsweredByTheirFieldsAndSelections)
{
    const std::vector<std::string> keys = start_cameras(2);
    ASSERT_EQ(keys.size(), 2u);
    const Field single_unknown[] = {str_field(CAMERAFIELD_CameraSelection, "Single"),
                                    str_field(CAMERAFIELD_CameraKey, "Nobody|Nothing|0")};
    struct Case {
        const char* what;
        uint16_t id;
        std::vector<Field> fields;
        int expected;  // 1 acknowledged, 0 refused
    } cases[] = {
        {"same options again", GRIDMSG_SetOptions, {bool_field(CAMERAFIELD_AutoConnect, true)}, 1},
        {"sequence number", GRIDMSG_SetSequenceNum, {u32_field(CAMERAFIELD_PhotoSequenceNum, 5)}, 1},
        {"sequence number missing", GRIDMSG_SetSequenceNum, {}, 0},
        {"batch number", GRIDMSG_SetBatchNum, {u32_field(CAMERAFIELD_PhotoBatchNum, 3)}, 1},
        {"batch number missing", GRIDMSG_SetBatchNum, {}, 0},
        {"connect all", GRIDMSG_Connect, {all_cameras()}, 1},
        {"connect without selection", GRIDMSG_Connect, {}, 0},
        {"connect an unknown selection mode", GRIDMSG_Connect, {str_field(CAMERAFIELD_CameraSelection, "Most")}, 0},
        {"shoot an unknown camera", GRIDMSG_Shoot, {single_unknown[0], single_unknown[1]}, 0},
        {"focus step unknown", GRIDMSG_LiveviewFocus,
         {all_cameras(), str_field(CAMERAFIELD_CameraLiveviewFocusStep, "Sideways")}, 0},
        {"position without y", GRIDMSG_LiveviewPosition, {all_cameras(), s32_field(CAMERAFIELD_CameraLiveviewPositionX, 4)}, 0},
        {"live view without its flag", GRIDMSG_EnableLiveview, {all_cameras()}, 0},
        {"property type unknown", GRIDMSG_SetProperty,
         {all_cameras(), str_field(CAMERAFIELD_CameraPropertyType, "Colour"), str_field(CAMERAFIELD_CameraPropertyValue, "x")}, 0},
        {"property step missing", GRIDMSG_IncrementProperty, {all_cameras(), str_field(CAMERAFIELD_CameraPropertyType, "ISO")}, 0},
        {"frame rates missing", GRIDMSG_LiveviewFPS, {all_cameras()}, 0},
        {"frame rate", GRIDMSG_LiveviewFPS, {all_cameras(), s32_field(CAMERAFIELD_CameraLiveviewFPS, 10)}, 1},
        {"shutter button unknown", GRIDMSG_SetShutterButton, {all_cameras(), str_field(CAMERAFIELD_CameraShutterButton, "Pressed")}, 0},
        {"clock offset missing", GRIDMSG_SyncClocks, {all_cameras()}, 0},
        {"power zoom direction unknown", GRIDMSG_PowerZoomDirection,
         {all_cameras(), str_field(CAMERAFIELD_CameraPowerZoomDirection, "Out")}, 0},
        {"download an unknown photo", GRIDMSG_Download,
         {str_field(CAMERAFIELD_PhotoSelection, "Single"), str_field(CAMERAFIELD_PhotoKey, "no-such-photo")}, 0},
        {"rename without a name", GRIDMSG_RenamePhoto, {str_field(CAMERAFIELD_PhotoSelection, "All")}, 0},
        {"latch index missing", GRIDMSG_EngageLatch, {all_cameras()}, 0},
        {"latch index out of range", GRIDMSG_EngageLatch, {all_cameras(), s32_field(CAMERAFIELD_CameraLatchIndex, 100)}, 0},
        {"release latch index missing", GRIDMSG_ReleaseLatch, {}, 0},
        {"trigger interval missing", GRIDMSG_ReleaseTrigger, {}, 0},
        {"cancel trigger", GRIDMSG_CancelTrigger, {}, 1},
        {"import", GRIDMSG_ImportPhotos, {all_cameras()}, 1},
        {"clean", GRIDMSG_CleanNode, {}, 1},
        {"disconnect one", GRIDMSG_Disconnect, {str_field(CAMERAFIELD_CameraSelection, "Single"), str_field(CAMERAFIELD_CameraKey, keys[0])}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(request(c.id, c.fields), c.expected);
    }
    EXPECT_EQ(outcome(send_bare(GRIDMSG_SetOptions)), 0) << "options without a body";
    EXPECT_EQ(outcome(send_bare(GRIDMSG_Shoot)), 0) << "shoot without a body";
    EXPECT_EQ(saved_photos().size(), 0u) << "nothing was shot";
}

// Trigger order comes from each camera's metadata row; a camera without a trigger index is skipped. The
// release fires latch k at k x interval, so with an interval far above a capture's jitter the photos
// arrive in trigger order. A cancelled trigger fires nothing and gives the cameras back.
TEST_F(CameraServerTest, TriggerFiresInTriggerOrderAndCancelFiresNothing)
{
    const std::vector<std::string> keys = start_cameras(4);
    ASSERT_EQ(keys.size(), 4u);
    // keys[0] has no trigger index; the others fire in reverse key order.
    const int32_t trigger_index[] = {-1, 2, 1, 0};
    {
        qx::SchemaContext schema(true);
        qx::DbTransaction transaction = schema.beginTransaction();
        for (size_t i = 0; i < keys.size(); ++i) {
            const string_t key = string_make(keys[i].c_str());
            qx::CameraMetadataRecord row = schema.findCameraMetadataByCameraUuid(&key);
            ASSERT_TRUE(row.id.isValid());
            row.trigger_index = trigger_index[i];
            ASSERT_TRUE(schema.updateCameraMetadata(transaction, row).isValid());
        }
        transaction.commit();
    }

    ASSERT_EQ(request(GRIDMSG_EngageTrigger, {all_cameras()}), 1);
    ASSERT_EQ(request(GRIDMSG_CancelTrigger, {}), 1);
    EXPECT_FALSE(wait_until([&] { return !events_of(GRIDMSG_PhotoUpdated).empty(); }, 1)) << "nothing fired";

    ASSERT_EQ(request(GRIDMSG_EngageTrigger, {all_cameras()}), 1) << "the cameras came back";
    ASSERT_EQ(request(GRIDMSG_ReleaseTrigger, {s32_field(CAMERAFIELD_CameraTriggerInterval, 400)}), 1);
    ASSERT_TRUE(wait_until([&] { return saved_photos().size() == 3; }));
    std::vector<std::string> order;
    for (const Received& e : events_of(GRIDMSG_PhotoUpdated)) {
        const std::string owner = e.str(CAMERAFIELD_CameraKey);
        if (std::find(order.begin(), order.end(), owner) == order.end())
            order.push_back(owner);
    }
    EXPECT_EQ(order, (std::vector<std::string>{keys[3], keys[2], keys[1]}));
}

// A camera busy with its first autofocus cannot start a capture: its part fails at once, with a log line
// naming it, but the reply waits for the other camera's capture, whose photo is published before the refusal.
TEST_F(CameraServerTest, ShootWithOneFailingCameraIsRefusedAfterTheOtherCompletes)
{
    const std::vector<std::string> keys = start_cameras(2);
    ASSERT_EQ(keys.size(), 2u);
    const uint32_t focus = send(GRIDMSG_Autofocus,
                                {str_field(CAMERAFIELD_CameraSelection, "Single"), str_field(CAMERAFIELD_CameraKey, keys[0])});
    const uint32_t shoot =
        send(GRIDMSG_Shoot, {str_field(CAMERAFIELD_CameraSelection, "Multiple"), strs_field(CAMERAFIELD_CameraKeys, keys)});
    ASSERT_EQ(outcome(shoot), 0);
    bool other_photo_first = false;
    for (size_t i = 0; i < events_before_reply[shoot]; ++i)
        other_photo_first = other_photo_first || (msg_id(events[i].msg()) == GRIDMSG_PhotoUpdated &&
                                                  events[i].str(CAMERAFIELD_CameraKey) == keys[1]);
    EXPECT_TRUE(other_photo_first);
    const std::string line = keys[0].substr(keys[0].rfind('|') + 1) + "] shot not taken: the camera is busy with its previous task";
    EXPECT_EQ(log.count(line), 1);
    EXPECT_EQ(reason(shoot), "[" + line) << "the reply names the camera in the log's words";
    EXPECT_EQ(outcome(focus), 1) << "the autofocus itself succeeds";
    EXPECT_EQ(reason(focus), "<none>") << "a reply that succeeds carries no reason";
}

// Another command for a camera busy with its first autofocus fails its part the same way, named in the
// log and the reply.
TEST_F(CameraServerTest, CommandsForACameraBusyWithItsLastTaskNameIt)
{
    const std::vector<std::string> keys = start_cameras(2);
    ASSERT_EQ(keys.size(), 2u);
    const struct {
        uint16_t id;
        const char* name;
    } cases[] = {{GRIDMSG_Autofocus, "autofocus"}, {GRIDMSG_Identify, "identify"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const uint32_t focus = send(GRIDMSG_Autofocus,
                                    {str_field(CAMERAFIELD_CameraSelection, "Single"), str_field(CAMERAFIELD_CameraKey, keys[0])});
        const uint32_t second =
            send(c.id, {str_field(CAMERAFIELD_CameraSelection, "Multiple"), strs_field(CAMERAFIELD_CameraKeys, keys)});
        ASSERT_EQ(outcome(second), 0);
        const std::string line = keys[0].substr(keys[0].rfind('|') + 1) + "] " + c.name +
                                 " not taken: the camera is busy with its previous task";
        EXPECT_EQ(log.count(line), 1);
        EXPECT_EQ(reason(second), "[" + line);
        EXPECT_EQ(outcome(focus), 1);
    }
}

// A Shoot for cameras whose download workers hold them goes to their workers: each takes the shot
// right after the chunk of the download in flight, and the Shoot is answered once those captures are
// done, before the downloads end. The downloads then go on where they were: every photo whole.
TEST_F(CameraServerTest, ShootForCamerasMidDownloadIsTakenAfterOneChunkAndTheDownloadsStayWhole)
{
    const std::string sample = large_sample(dir / "samples", 40u << 20);  // ten chunks, about 1.3 s each
    ASSERT_EQ(start_cameras(2).size(), 2u);
    testtransport_hold_downloads(true);
    ASSERT_EQ(request(GRIDMSG_Shoot, {all_cameras()}), 1);
    ASSERT_TRUE(wait_until([] { return testtransport_held_downloads() == 2; })) << "both cameras downloading";
    const uint32_t second = send(GRIDMSG_Shoot, {all_cameras()});
    ASSERT_TRUE(wait_until([&] { return log.count("] shot passed to the camera's download worker") == 2; }));
    EXPECT_EQ(replies.count(second), 0u) << "answered once the captures are done, not before";
    testtransport_hold_downloads(false);
    ASSERT_EQ(outcome(second), 1);
    EXPECT_EQ(reason(second), "<none>");
    EXPECT_EQ(log.count("SIMULATE 200 ms capture after chunk 1 of a download"), 2)
        << "each shot taken right after the chunk in flight";
    EXPECT_EQ(log.count("] shot started "), 2);
    size_t saved_before = 0;
    for (size_t i = 0; i < events_before_reply[second]; ++i)
        saved_before += msg_id(events[i].msg()) == GRIDMSG_PhotoUpdated &&
                        events[i].str(CAMERAFIELD_PhotoLocation) == "Local Disk";
    EXPECT_EQ(saved_before, 0u) << "the answer did not wait for the downloads";
    ASSERT_TRUE(wait_until([&] { return saved_photos().size() == 4; })) << saved_photos().size();
    int whole = 0;
    for (const auto& entry : fs::directory_iterator(dir / "download"))
        whole += file_bytes(entry.path()) == sample;
    EXPECT_EQ(whole, 4) << "every download has the camera's bytes";
    EXPECT_EQ(log.count("SIMULATE chunked download of 10 chunks"), 4);
}

// The other camera commands right after a Shoot, while the downloads hold the cameras: each reaches
// every camera between two of its worker's transactions. Autofocus and identify are answered once
// done; a latched capture waits on its latch there, fires at the release, and the download goes on.
TEST_F(CameraServerTest, CommandsRightAfterAShootReachEveryCamera)
{
    large_sample(dir / "samples", 13u << 20);
    const std::vector<std::string> keys = start_cameras(2);
    ASSERT_EQ(keys.size(), 2u);
    {
        qx::SchemaContext schema(true);
        qx::DbTransaction transaction = schema.beginTransaction();
        for (size_t i = 0; i < keys.size(); ++i) {
            const string_t key = string_make(keys[i].c_str());
            qx::CameraMetadataRecord row = schema.findCameraMetadataByCameraUuid(&key);
            ASSERT_TRUE(row.id.isValid());
            row.trigger_index = int32_t(i);
            ASSERT_TRUE(schema.updateCameraMetadata(transaction, row).isValid());
        }
        transaction.commit();
    }
    struct Case {
        const char* what;
        uint16_t id;
        std::vector<Field> fields;
        const char* line;   // the log line of each camera
        uint16_t release;   // the latch release that fires the cameras; 0: none
        std::vector<Field> release_fields;
    } cases[] = {
        {"autofocus", GRIDMSG_Autofocus, {all_cameras()}, "] autofocus started ", 0, {}},
        {"identify", GRIDMSG_Identify, {all_cameras()}, "] identify started ", 0, {}},
        {"engage latch", GRIDMSG_EngageLatch, {all_cameras(), s32_field(CAMERAFIELD_CameraLatchIndex, 7)},
         "] latched capture started ", GRIDMSG_ReleaseLatch, {s32_field(CAMERAFIELD_CameraLatchIndex, 7)}},
        {"engage trigger", GRIDMSG_EngageTrigger, {all_cameras()}, "] latched capture started ", GRIDMSG_ReleaseTrigger,
         {s32_field(CAMERAFIELD_CameraTriggerInterval, 0)}},
    };
    size_t photos = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        testtransport_hold_downloads(true);
        ASSERT_EQ(request(GRIDMSG_Shoot, {all_cameras()}), 1);
        photos += 2;
        ASSERT_TRUE(wait_until([] { return testtransport_held_downloads() == 2; })) << "both cameras downloading";
        const uint32_t id = send(c.id, c.fields);
        ASSERT_TRUE(wait_until([&] { return log.count("passed to the camera's download worker") == 2; }));
        if (c.release == 0) {
            EXPECT_EQ(replies.count(id), 0u) << "not answered before the cameras did it";
        } else {
            EXPECT_EQ(outcome(id), 1) << "engaged on every camera";
        }
        testtransport_hold_downloads(false);
        EXPECT_EQ(outcome(id), 1);
        ASSERT_TRUE(wait_until([&] { return log.count(c.line) == 2; })) << "each camera";
        if (c.release != 0) {
            const uint32_t shoot = send(GRIDMSG_Shoot, {all_cameras()});
            EXPECT_EQ(outcome(shoot), 0) << "a camera waiting on its latch takes no shot";
            for (const std::string& key : keys)
                EXPECT_NE(reason(shoot).find("[" + key.substr(key.rfind('|') + 1) + "] shot not taken: the camera waits on trigger latch"),
                          std::string::npos)
                    << reason(shoot);
            EXPECT_EQ(request(c.release, c.release_fields), 1);
            photos += 2;
            ASSERT_TRUE(wait_until([&] { return log.count("latch released at") == 2; })) << "both fired";
        }
        ASSERT_TRUE(wait_until([&] { return saved_photos().size() == photos; })) << saved_photos().size();
        EXPECT_EQ(log.count("ASSERT"), 0);
    }
}

// A camera waiting on a trigger latch has a capture of its own ready to fire: a Shoot cannot reach it
// and is refused at once, the log naming each such camera; once the latch is cancelled they shoot again.
TEST_F(CameraServerTest, ShootOfCamerasWaitingOnALatchIsRefusedNamingThem)
{
    const std::vector<std::string> keys = start_cameras(2);
    ASSERT_EQ(keys.size(), 2u);
    ASSERT_EQ(request(GRIDMSG_EngageLatch, {all_cameras(), s32_field(CAMERAFIELD_CameraLatchIndex, 3)}), 1);
    const uint32_t shoot = send(GRIDMSG_Shoot, {all_cameras()});
    ASSERT_EQ(outcome(shoot), 0);
    EXPECT_EQ(log.count("] shot not taken: the camera waits on trigger latch 3"), 2);
    for (const std::string& key : keys)
        EXPECT_NE(reason(shoot).find("[" + key.substr(key.rfind('|') + 1) + "] shot not taken: the camera waits on trigger latch 3"),
                  std::string::npos)
            << reason(shoot);
    ASSERT_EQ(request(GRIDMSG_CancelLatch, {s32_field(CAMERAFIELD_CameraLatchIndex, 3)}), 1);
    EXPECT_EQ(request(GRIDMSG_Shoot, {all_cameras()}), 1);  // a camera not yet back takes its shot when it is
    ASSERT_TRUE(wait_until([&] { return saved_photos().size() == 2; })) << saved_photos().size();
}

// While the program stops, the requests that would fire a camera are refused with the reason, and no
// camera fires; the others are served as before.
TEST_F(CameraServerTest, AStoppingProgramTakesNoNewShots)
{
    const std::vector<std::string> keys = start_cameras(2);
    ASSERT_EQ(keys.size(), 2u);
    cameraserver_take_no_shots(true);
    const struct {
        const char* name;
        uint16_t id;
        std::vector<Field> fields;
    } refused[] = {
        {"shoot", GRIDMSG_Shoot, {all_cameras()}},
        {"engage latch", GRIDMSG_EngageLatch, {all_cameras(), s32_field(CAMERAFIELD_CameraLatchIndex, 3)}},
        {"release latch", GRIDMSG_ReleaseLatch, {s32_field(CAMERAFIELD_CameraLatchIndex, 3)}},
        {"engage trigger", GRIDMSG_EngageTrigger, {all_cameras()}},
        {"release trigger", GRIDMSG_ReleaseTrigger, {s32_field(CAMERAFIELD_CameraTriggerInterval, 0)}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const uint32_t sent = send(c.id, c.fields);
        EXPECT_EQ(outcome(sent), 0);
        EXPECT_NE(reason(sent).find("the program is stopping"), std::string::npos) << reason(sent);
    }
    EXPECT_EQ(request(GRIDMSG_Identify, {all_cameras()}), 1) << "what fires no camera is served";
    cameraserver_take_no_shots(false);
    EXPECT_EQ(request(GRIDMSG_Shoot, {all_cameras()}), 1);
    ASSERT_TRUE(wait_until([&] { return saved_photos().size() == 2; }));
    EXPECT_EQ(saved_photos().size(), 2u) << "only the shot after the stop was called off";
}

// A latched capture that fails on its latch worker after the engage answered (the camera was
// disconnected, so its capture cannot begin) is logged naming the camera, and the release that would
// have fired it answers false naming it; the other camera fires.
TEST_F(CameraServerTest, AReleaseNamesTheCamerasWhoseLatchedCaptureFailed)
{
    const std::vector<std::string> keys = start_cameras(2);
    ASSERT_EQ(keys.size(), 2u);
    const std::string serial = keys[0].substr(keys[0].rfind('|') + 1);
    ASSERT_EQ(request(GRIDMSG_Disconnect, {str_field(CAMERAFIELD_CameraSelection, "Single"), str_field(CAMERAFIELD_CameraKey, keys[0])}), 1);
    ASSERT_EQ(request(GRIDMSG_EngageLatch, {all_cameras(), s32_field(CAMERAFIELD_CameraLatchIndex, 4)}), 1);
    ASSERT_TRUE(wait_until([&] { return log.count(serial + "] latched capture on trigger latch 4 failed") == 1; }));
    const uint32_t release = send(GRIDMSG_ReleaseLatch, {s32_field(CAMERAFIELD_CameraLatchIndex, 4)});
    EXPECT_EQ(outcome(release), 0);
    EXPECT_EQ(log.count(serial + "] does not fire on trigger latch 4"), 1);
    EXPECT_EQ(reason(release), "[" + serial + "] does not fire on trigger latch 4: its latched capture failed")
        << "the reply names that camera alone";
    EXPECT_EQ(log.count("] does not fire on trigger latch"), 1) << "only that camera";
    ASSERT_TRUE(wait_until([&] { return saved_photos().size() == 1; }));
    EXPECT_EQ(saved_photos().begin()->second.str(CAMERAFIELD_CameraKey), keys[1]);
}

// Cameras taken away (the simulated cameras switched off) while their download workers hold them: shots
// still waiting for them fail at once, named; shots the workers took are answered, and their photos
// (made while the workers held the cameras) go with the cameras. Each camera is closed once its worker
// let it go, without a transaction reaching a transport that is gone.
TEST_F(CameraServerTest, CamerasClosedUnderTheirWorkersFailWhatWaitsAndAreLetGo)
{
    large_sample(dir / "samples", 40u << 20);
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "shots taken, downloads going on" : "shots waiting");
        log.clear();
        ASSERT_EQ(start_cameras(2).size(), 2u);
        testtransport_hold_downloads(true);
        ASSERT_EQ(request(GRIDMSG_Shoot, {all_cameras()}), 1);
        ASSERT_TRUE(wait_until([] { return testtransport_held_downloads() == 2; })) << "both cameras downloading";
        const uint32_t second = send(GRIDMSG_Shoot, {all_cameras()});
        ASSERT_TRUE(wait_until([&] { return log.count("] shot passed to the camera's download worker") == 2; }));
        if (taken) {
            testtransport_hold_downloads(false);
            ASSERT_EQ(outcome(second), 1);
        }
        set_config("qxcamera.num_test_devices", "0");
        if (!taken) {
            EXPECT_EQ(outcome(second), 0) << "answered while the workers still hold the cameras";
            EXPECT_EQ(testtransport_held_downloads(), 2);
            EXPECT_EQ(log.count("] shot not taken: the camera was lost"), 2);
            EXPECT_NE(reason(second).find("] shot not taken: the camera was lost; ["), std::string::npos)
                << "both cameras named: " << reason(second);
            testtransport_hold_downloads(false);
        }
        ASSERT_TRUE(wait_until([&] { return log.count("] transport closed (lost)") == 2; }));
        EXPECT_EQ(log.count("ASSERT"), 0);
        EXPECT_EQ(request(GRIDMSG_Shoot, {all_cameras()}), 1) << "no camera left, nothing waits";
    }
}

TEST_F(CameraServerTest, ShutdownWithAPendingCaptureDiscardsItUnanswered)
{
    ASSERT_EQ(start_cameras(1).size(), 1u);
    // The marker queues behind the request: the capture has started but cannot have completed.
    const uint32_t shoot = send(GRIDMSG_Shoot, {all_cameras()});
    ASSERT_TRUE(stop_server()) << "every thread ends";
    EXPECT_EQ(log.count("discarding 1 camera tasks"), 1);
    msgchannel_dispatch(50, TIMEUNIT_Milliseconds);
    EXPECT_EQ(replies.count(shoot), 0u) << "no reply";
}

}  // namespace
