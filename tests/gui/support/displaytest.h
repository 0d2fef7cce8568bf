// Shared by the tests that draw a window with OpenGL on a display (Xvfb with Mesa): the model fixture
// on the xcb platform with shared contexts, skipped without a display, and an end that lets the
// drawing layer go while the display is still there.
#pragma once

#include "support/gldriver.h"
#include "support/modeltest.h"

#include <cstdlib>

namespace qxtest {

class DisplayTest : public ModelTest {
protected:
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display (xvfb-run)";
        m_platform = "xcb";
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        ModelTest::SetUp();
        ASSERT_TRUE(m_app->createModels());
    }
    void TearDown() override
    {
        if (!m_app)
            return;  // skipped before anything started
        closeWindows();
        keep_gl_driver_loaded();
        // The drawing layer goes while the display is still there, after the GPU record.
        QMetaObject::invokeMethod(m_app, "aboutToQuit", Qt::DirectConnection);
        ModelTest::TearDown();
    }
    // The test's own drawing windows go first.
    virtual void closeWindows() {}
};

}  // namespace qxtest
