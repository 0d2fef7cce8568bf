// A Sony Alpha camera through the engine's own identification, set-up and connect: the Sony set-up is
// chosen for the protocol, the handshake's extended codes make property records, and the device step
// polls the all-properties dataset.
#include "support/lifecycle_fixture.h"

#include "ptpresponder_sony.h"
#include "qx/mtp/mtpsony.h"
#include "qx/mtp/mtpspec_model.h"

#include <optional>

using namespace qxtest;

namespace {

class SonySession : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        sony.emplace(*camera);
        sony->add_property(0x5004, MTPDATATYPE_UINT8, {4, 16, 20}, 20);
        sony->add_property(0xD203, MTPDATATYPE_UINT8, {1, 2, 3}, 1);
        sony->add_property(0xD215, MTPDATATYPE_UINT16, {}, 0, false);
        mtpsony_register();
    }
    void TearDown() override
    {
        mtpdevice_set_protocol_setup(MTPPROTOCOL_SonyAlpha, nullptr);
        sony.reset();
        LifecycleTest::TearDown();
    }
    std::optional<SonyCamera> sony;
};

TEST_F(SonySession, IdentifiesConnectsAndPolls)
{
    options([](cameraoptions_t& o) { o.auto_connect = true; });
    ASSERT_TRUE(setup());
    EXPECT_EQ(dev->protocol, MTPPROTOCOL_SonyAlpha);
    EXPECT_STREQ(string_cstr(mtpspec_model_name(dev->model)), "a7 III");
    EXPECT_EQ(dev->hooks.poll, mtpsony_poll);
    EXPECT_EQ(sony->pc_mode_phases, (std::vector<uint32_t>{1, 2, 3}));
    ASSERT_TRUE(dev->is_connected);
    ASSERT_NE(mtpdevice_find_property(*dev, 0xD215), nullptr);  // announced by the extended DeviceInfo

    camera->clear_commands();
    mtpdevice_update(*dev);
    EXPECT_GE(camera->count(0x9209), 1);
    EXPECT_EQ(camera->count(0x1014) + camera->count(0x1015) + camera->count(0x9203) + camera->count(0x9204), 0);
    EXPECT_FALSE(dev->has_comm_issues);
    mtpcameraproperty_t& quality = binding(CAMERAPROPERTYTYPE_Quality);
    ASSERT_TRUE(mtpcameraproperty_refresh(quality, *dev));
    EXPECT_STREQ(string_cstr(&slot(CAMERAPROPERTYTYPE_Quality).value), "RAW + JPEG Fine Large");
    EXPECT_EQ(dev->camera.photos_per_capture, 2u);
}

}  // namespace
