// Shared by the benchmarks of the controller: the application record and the controller started for
// real in a throw-away data folder, with the log quiet, until the end of the run.
#pragma once

#include "app/appcontext.h"
#include "app/logic.h"
#include "app/productinfo.h"

#include "qx/core/context.h"
#include "qx/core/log.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

class Controller {
public:
    Controller()
    {
        char dir[] = "/tmp/qx_bench_logic_XXXXXX";
        if (mkdtemp(dir))
            m_dir = dir;
        setenv("XDG_DATA_HOME", m_dir.c_str(), 1);
        productinfo_set(&k_productinfo);
        context_acquire();
        context_set_app("Quillary 6", "v6.8", 0);
        for (uint32_t category = 0; category < LOGCATEGORY_Count; ++category)
            log_enable(LOGLEVEL_Info | LOGLEVEL_Verbose | LOGLEVEL_Warning, LogCategory(category), false);
        m_record = appcontext_create();
        m_ok = m_record && m_record->logic->start();
        if (m_ok) {
            logic().update(0, TIMEUNIT_Zero);  // the first update starts the camera thread
            logic().update(0, TIMEUNIT_Zero);
        }
    }
    ~Controller()
    {
        if (m_record) {
            if (m_ok)
                logic().stop();
            appcontext_free(m_record);
        }
        context_release();
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // False, and the run marked as failed, when the controller did not start.
    bool started(benchmark::State& state) const
    {
        if (!m_ok)
            state.SkipWithError("the controller did not start");
        return m_ok;
    }
    qx::Logic& logic() { return *m_record->logic; }
    appcontext_t& record() { return *m_record; }

private:
    std::string m_dir;
    appcontext_t* m_record = nullptr;
    bool m_ok = false;
};

}  // namespace bench
