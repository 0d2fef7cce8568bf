// A Nikon camera through the engine's own set-up and connect: identification picks the Nikon
// protocol, its set-up fills the hooks, and connecting takes control of the camera.
#include "support/lifecycle_fixture.h"

#include "ptpresponder_nikon.h"
#include "qx/mtp/mtpnikon.h"
#include "qx/mtp/mtpspec_model.h"

#include <optional>

using namespace qxtest;

namespace {

class NikonSession : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        nikon.emplace(*camera);
        camera->add_string_property(0x5003, {"6048x4024", "4528x3016"}, "6048x4024");
        camera->add_enum_property(0x5004, MTPDATATYPE_UINT8, {4, 5, 7}, 4);
        mtpnikon_register();
    }
    void TearDown() override
    {
        mtpdevice_set_protocol_setup(MTPPROTOCOL_Nikon, nullptr);
        nikon.reset();
        LifecycleTest::TearDown();
    }
    std::optional<NikonCamera> nikon;
};

TEST_F(NikonSession, IdentifiesConnectsAndTakesControl)
{
    options([](cameraoptions_t& o) { o.auto_connect = true; });
    ASSERT_TRUE(setup());
    EXPECT_EQ(dev->protocol, MTPPROTOCOL_Nikon);
    EXPECT_STREQ(string_cstr(mtpspec_model_name(dev->model)), "Z 6 II");
    EXPECT_EQ(dev->hooks.poll, mtpnikon_poll);
    EXPECT_EQ(dev->hooks.capture, mtpnikon_capture_sdram);
    EXPECT_EQ(dev->hooks.autofocus, mtpnikon_autofocus);
    ASSERT_TRUE(dev->is_connected);
    EXPECT_EQ(camera->property(0xD1F0)->current_value.u8, 1);  // application mode
    EXPECT_EQ(camera->property(0xD10B)->current_value.u8, 1);  // photos into the camera's memory
    EXPECT_EQ(dev->camera.liveview.sensor_width, 6048u);
    EXPECT_EQ(dev->camera.liveview.sensor_height, 4024u);
    EXPECT_EQ(dev->camera.num_cards, 1u);  // from the vendor storage-id list

    // The quality binding shows the Nikon names.
    mtpcameraproperty_t& quality = binding(CAMERAPROPERTYTYPE_Quality);
    ASSERT_TRUE(mtpcameraproperty_refresh(quality, *dev));
    EXPECT_STREQ(string_cstr(&slot(CAMERAPROPERTYTYPE_Quality).value), "JPEG Fine Large");
}

}  // namespace
