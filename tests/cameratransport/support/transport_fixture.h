// Shared by the transport tests: the core context with the log's lines, the process-wide transport
// state opened for each test and closed after it (latches aborted first, as the manager's stop does),
// simulated-camera ports, and a bounded wait for conditions other threads make true.
#pragma once

#include "../../mtp/support/mtp_fixture.h"

#include "qx/cameratransport/transport.h"
#include "qx/cameratransport/transportcontext.h"
#include "qx/cameratransport/trdevice.h"
#include "qx/core/config.h"
#include "qx/core/msgnames.h"
#include "qx/core/time.h"

#include <functional>
#include <string>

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

    // Polls until done() or ten seconds passed; step runs between polls (e.g. message dispatch).
    static bool eventually(const std::function<bool()>& done, const std::function<void()>& step = {})
    {
        const int64_t end = time_ticks() + time_to_ticks(10, TIMEUNIT_Seconds);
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

}  // namespace qxtest
