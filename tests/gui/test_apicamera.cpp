// SetActiveCamera through the External API's handler in the desktop program: the camera becomes the
// command hub's single selection; an unknown one is refused and changes nothing.
#include "support/guitest.h"

#include "app/api.h"
#include "qx/db/schemacontext.h"

#include <string>

namespace {

// Feeds JSON requests straight to the API handler and judges the outcome from two sides: the reply
// text found in the captured log, and the camera selection held by the application's actions. The
// refused request runs first, while nothing is selected, so a selection made by mistake would
// show.
class ApiCamera : public qxtest::GuiTest {
protected:
    void request(const char* text)
    {
        const string_t request = string_make(text);
        ASSERT_TRUE(m_record->api->handleExternalRequest(&request));
    }
    // Scans the whole log under its mutex, so a reply logged by an earlier request of the same
    // test matches too: each expected part has to be unique to its request.
    bool replied(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        for (const std::string& line : m_log)
            if (line.rfind("sending API reply:", 0) == 0 && line.find(part) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(ApiCamera, SetActiveCameraSelectsTheKnownCameraOnly)
{
    const CameraId camera = addCamera("cam-1", "S1");
    ASSERT_TRUE(camera.isValid());

    request(R"({"msg_type": "Request", "msg_id": "SetActiveCamera", "CameraKey": "nope"})");
    EXPECT_TRUE(replied("\"msg_error\": \"unknown camera: nope\""));
    EXPECT_EQ(m_app->actions()->cameraSelection().mode, CAMERASELECTION_None);

    request(R"({"msg_type": "Request", "msg_id": "SetActiveCamera", "CameraKey": "cam-1"})");
    EXPECT_TRUE(replied("\"msg_id\": \"SetActiveCamera\",\n    \"msg_seq_num\": 0,\n    \"msg_user_id\": 0,\n"
                        "    \"msg_result\": true"));
    EXPECT_EQ(m_app->actions()->cameraSelection().mode, CAMERASELECTION_Single);
    EXPECT_EQ(m_app->actions()->cameraSelection().cameraId, camera);
}

}  // namespace
