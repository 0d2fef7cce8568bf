// Shared by the GUI tests: the real controller started in a throw-away data folder, with the GUI
// application object (offscreen) in place of its run, and the log lines captured.
#pragma once

#include "app/appcontext.h"
#include "app/gui/gui_application.h"
#include "app/logic.h"
#include "app/logic_update.h"
#include "app/options.h"
#include "app/productinfo.h"
#include "qx/db/schemacontext.h"
#include "support/loopbackonly.h"

#include "qx/core/context.h"
#include "qx/core/log.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qxtest {

class GuiTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        setenv("XDG_DATA_HOME", m_dir.path().toUtf8().constData(), 1);
        setenv("QT_QPA_PLATFORM", m_platform.c_str(), 1);
        // No desktop services from a test: a bus that cannot be reached (an unset address would let
        // libdbus look for one on the X display).
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qx-test-bus", 1);
        // The updater checks the maker's server on the first update: every transfer but those to the
        // tests' own loopback servers goes to a closed loopback port instead.
        route_transfers_to_loopback();
        m_pictures = m_dir.path().toStdString() + "/Pictures";
        options_set_test_pictures_location(m_pictures.c_str());
        productinfo_set(&k_productinfo);
        context_acquire();
        context_set_app("Quillary 6", "v6.8", 0);
        m_record = appcontext_create();
        ASSERT_NE(m_record, nullptr);
        ASSERT_TRUE(logic().start());
        logic_set_worker_wait_limit(10000);
        log_set_test_sink(&GuiTest::sink, this);
        m_app = new qx::GUIApplication(m_argc, m_argv);
    }
    void TearDown() override
    {
        log_set_test_sink(nullptr, nullptr);
        logicupdate_register(nullptr, nullptr);
        delete m_app;
        if (m_record) {
            logic().stop();
            appcontext_free(m_record);
        }
        context_release();
        options_set_test_pictures_location(nullptr);
    }

    static void sink(void* user, const logline_t* line)
    {
        GuiTest* test = static_cast<GuiTest*>(user);
        std::lock_guard<std::mutex> lock(test->m_logMutex);
        test->m_log.emplace_back(line->text, line->text_length);
    }
    bool logged(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        for (const std::string& line : m_log)
            if (line == text)
                return true;
        return false;
    }
    bool loggedPrefix(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        for (const std::string& line : m_log)
            if (line.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }

    // Runs `answer` on the modal dialog each time one opens while `body` runs (bounded: 200 polls).
    void whileModal(const std::function<void(QWidget*)>& answer, const std::function<void()>& body)
    {
        QTimer poll;
        int polls = 0;
        QObject::connect(&poll, &QTimer::timeout, [&]() {
            if (++polls > 200) {
                poll.stop();
                if (QWidget* w = QApplication::activeModalWidget())
                    w->close();
                return;
            }
            if (QWidget* w = QApplication::activeModalWidget())
                answer(w);
        });
        poll.start(10);
        body();
        poll.stop();
    }

    // A camera row (with its make and model) in the database, as a connected camera leaves it.
    CameraId addCamera(const char* uuid, const char* serial)
    {
        const string_t make = qx_STRING_LITERAL("Make"), model = qx_STRING_LITERAL("Model");
        qx::String key(uuid), number(serial);
        qx::SchemaContext context;
        qx::DbTransaction transaction = context.beginTransaction();
        const CameraModelId modelId = context.insertCameraModelMakeModel(transaction, &make, &model);
        const CameraId camera = context.insertOrIgnoreCamera(transaction, modelId, &key, &number);
        EXPECT_TRUE(transaction.commit());
        return camera;
    }

    qx::Logic& logic() { return *m_record->logic; }
    qx::Options& options() { return **m_record->options; }

    // The Qt platform of the application object; a display test sets "xcb" before SetUp.
    std::string m_platform = "offscreen";
    QTemporaryDir m_dir;
    std::string m_pictures;
    int m_argc = 1;
    char m_name[16] = "test";
    char* m_argv[2] = {m_name, nullptr};
    qx::GUIApplication* m_app = nullptr;
    appcontext_t* m_record = nullptr;
    std::mutex m_logMutex;
    std::vector<std::string> m_log;
};

}  // namespace qxtest
