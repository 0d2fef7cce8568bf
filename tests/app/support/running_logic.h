// Shared by the controller tests: the real controller between its start and stop, in a throw-away
// data folder, with a GUI application object (offscreen) for the clipboard and the widgets.
#pragma once

#include "app/appcontext.h"
#include "app/logic.h"
#include "app/options.h"
#include "app/productinfo.h"

#include "qx/core/context.h"

#include <QGuiApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qxtest {

class RunningLogic : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        setenv("XDG_DATA_HOME", m_dir.path().toUtf8().constData(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // The grid creates the download folder: it belongs in the throw-away folder, not the home.
        m_pictures = m_dir.path().toStdString() + "/Pictures";
        options_set_test_pictures_location(m_pictures.c_str());
        productinfo_set(&k_productinfo);
        context_acquire();
        context_set_app("Quillary 6", "v6.8", 0);
        m_app = new QGuiApplication(m_argc, m_argv);
        m_record = appcontext_create();
        ASSERT_NE(m_record, nullptr);
        ASSERT_TRUE(logic().start());
        logic_set_worker_wait_limit(10000);
    }
    void TearDown() override
    {
        if (m_record) {
            logic().stop();
            appcontext_free(m_record);
        }
        delete m_app;
        context_release();
        options_set_test_pictures_location(nullptr);
    }
    qx::Logic& logic() { return *m_record->logic; }
    qx::Options& options() { return **m_record->options; }
    grid_t& grid() { return *m_record->grid; }
    uint32_t update() { return logic().update(0, TIMEUNIT_Zero); }

    QTemporaryDir m_dir;
    std::string m_pictures;
    int m_argc = 1;
    char m_name[16] = "test";
    char* m_argv[2] = {m_name, nullptr};
    QGuiApplication* m_app = nullptr;
    appcontext_t* m_record = nullptr;
};

}  // namespace qxtest
