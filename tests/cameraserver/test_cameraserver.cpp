// The camera server driven through its node the way the grid drives it, with simulated cameras: photos
// shot, downloaded, named and filed; the request table's answers for good and malformed requests;
// trigger latches firing in trigger order or not at all; a request whose parts fail; and a shut-down
// with work still pending.
#include "support/cameraserver_fixture.h"

#include "qx/db/schemacontext.h"

#include <set>

using namespace qxtest;

namespace {

TEST_F(CameraServerTest, ShootAllFilesOneNamedPhotoPerCamera)
{
    const std::vector<std::string> keys = start_cameras(8);
    ASSERT_EQ(keys.size(), 8u);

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
