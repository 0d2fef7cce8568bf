// Shared by the transport tests: the core context with the log's lines, the process-wide transport
// state opened for each test and closed after it (latches aborted first, as the manager's stop does),
// simulated-camera ports, a bounded wait for conditions other threads make true, and a started
// transport manager with its devices in port order and a wait for all of them to come back.
#pragma once

#include "../../mtp/support/mtp_fixture.h"

#include "qx/cameratransport/transport.h"
#include "qx/cameratransport/transportcontext.h"
#include "qx/cameratransport/trdevice.h"
#include "qx/cameratransport/trmanager.h"
#include "qx/core/config.h"
#include "qx/core/msgnames.h"
#include "qx/core/msgnode.h"
#include "qx/core/time.h"
#include "qx/mtp/mtp_context.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace qxtest {

class TransportTest : public MsgNamesTest {
protected:
    void SetUp() override
    {
        MsgNamesTest::SetUp();
        qx::TransportContext(true);
    }
    void TearDown() override
    {
        qx::TransportContext(false).abortLatches();
        qx::TransportContext(false).close();
        qx::TransportContext::setTestClock(nullptr);
        MsgNamesTest::TearDown();
    }

public:
    // A simulated camera's port description; the caller frees it.
    static transportinfo_t test_port(int32_t index, int32_t port)
    {
        transportinfo_t info;
        transportinfo_init(info);
        info.kind = TRANSPORTKIND_Test;
        info.port = port;
        string_format(&info.id, "test%02d", index);
        string_format(&info.name, "TEST_%d_%d_linux", port, index);
        return info;
    }

    // Opens a simulated camera on the given port number.
    static trdevice_t open_device(int32_t index, int32_t port)
    {
        transportinfo_t info = test_port(index, port);
        trdevice_t device;
        EXPECT_TRUE(trdevice_open(device, info));
        transportinfo_free(info);
        return device;
    }

    static void set_config(const char* key, const char* value)
    {
        qx::Config handle;
        handle.open(key, "");
        handle.setValue(value);
    }

    // Polls until done(); step runs between polls (e.g. message dispatch). The bound (a minute) only
    // guards against a hang.
    static bool eventually(const std::function<bool()>& done, const std::function<void()>& step = {})
    {
        const int64_t end = time_ticks() + time_to_ticks(60, TIMEUNIT_Seconds);
        while (!done()) {
            if (time_ticks() > end)
                return false;
            if (step)
                step();
            else
                time_sleep(1, TIMEUNIT_Milliseconds);
        }
        return true;
    }
};

// A started transport manager without test devices (the ICC backend, which this platform lacks).
class TransportManagerTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        set_config("qxcamera.num_test_devices", "0");
        set_config("qxcamera.transport_backend", "ICC");
        trmanager_create(manager);
        ASSERT_NE(manager.impl, nullptr);
        trmanager_start(manager);
    }
    void TearDown() override
    {
        if (manager.impl) {
            trmanager_stop(manager);
            trmanager_free(manager);
        }
        set_config("qxcamera.num_test_devices", "0");
        qx::MtpContext(false).close();
        TransportTest::TearDown();
    }

    // The manager's devices ordered by their port id.
    std::vector<trdevice_t> devices()
    {
        std::vector<trdevice_t> out;
        for (auto& entry : trmanager_devices(manager))
            out.push_back(entry.second);
        std::sort(out.begin(), out.end(), [](const trdevice_t& a, const trdevice_t& b) {
            return str(trdevice_transportinfo(a)->id) < str(trdevice_transportinfo(b)->id);
        });
        return out;
    }

    // Dispatches the workers' replies until every device is back.
    bool all_returned()
    {
        return eventually(
            [this] {
                for (auto& entry : trmanager_devices(manager))
                    if (!trdevice_is_available(entry.second))
                        return false;
                return true;
            },
            [] { msgchannel_dispatch(5, TIMEUNIT_Milliseconds); });
    }

    trmanager_t manager{};
};

}  // namespace qxtest
