// Shared by the lifecycle tests (setup, connection, tasks, events, photo objects): a device wired to
// the scripted camera, a private database file, the scripted protocol, and the camera session's
// options set per test.
#pragma once

#include "device_fixture.h"
#include "scripted_protocol.h"
#include "../../camera/support/msgfields.h"

#include "qx/camera/cameracontext.h"
#include "qx/camera/cameraoptions.h"
#include "qx/db/db.h"
#include "qx/db/schemacontext.h"
#include "qx/mtp/mtp_object.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace qxtest {

class LifecycleTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::filesystem::temp_directory_path() /
              ("qx_lifecycle_" + std::to_string(getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string file = (dir / "catalogue.sqlite").string();
        const string_t path = string_make(file.c_str());
        db.open(&path);
        ASSERT_TRUE(db.isOpen());
    }
    void TearDown() override
    {
        {
            qx::CameraContext context(false);
            context.clearOptions();
            context.setSequenceNum(1);
            context.setBatchNum(1);
        }
        db.close();
        DeviceTest::TearDown();
        std::filesystem::remove_all(dir);
    }

    // The camera session's options: the defaults, changed by edit.
    void options(const std::function<void(cameraoptions_t&)>& edit)
    {
        cameraoptions_t o;
        cameraoptions_init(o);
        edit(o);
        cameratest::BuiltMsg m(GRIDMSG_SetOptions, [&](msgwriter_t& w) { return cameraoptions_write(o, w, true); });
        ASSERT_TRUE(m.ok);
        qx::CameraContext().applyOptions(m.root());
        cameraoptions_free(o);
    }

    bool setup()
    {
        return mtpdevice_setup(*dev, dev->execute, dev->read, dev->write, dev->has_event, dev->pop_event,
                               dev->set_latch, dev->userctx);
    }
    // Set up and connected, Ready, with nothing left to publish.
    void ready()
    {
        ASSERT_TRUE(setup());
        ASSERT_TRUE(mtpdevice_connect(*dev));
        mtpdevice_update_properties(*dev);
        mtpdevice_clear_changes(*dev);
        ASSERT_EQ(dev->camera.status, CAMERASTATUS_Ready);
    }
    // An image object on the camera's card, with a capture date (seconds after a fixed day).
    void add_card_object(uint32_t handle, uint16_t format, const std::string& name, int second = 0,
                         uint32_t size = 100)
    {
        camera->add_object(handle, 0x00010001, format, name, std::vector<uint8_t>(size, uint8_t(handle)));
        datetime_set(camera->object_info(handle)->date_created, 2026, 3, 4, 10, 20, second, 0);
    }

    std::filesystem::path dir;
    qx::Db db;
    ScriptedProtocol protocol;
};

}  // namespace qxtest
