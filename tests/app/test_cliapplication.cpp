// The headless application: platform choice, the update tick and quitting on the exit bit.
#include "app/cliapplication.h"

#include "app/logic_update.h"
#include "qx/core/context.h"
#include "qx/core/log.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Env {
    const char* name;
    const char* value;  // null: unset
};

void apply(const std::vector<Env>& env)
{
    for (const Env& e : env) {
        if (e.value)
            setenv(e.name, e.value, 1);
        else
            unsetenv(e.name);
    }
}

TEST(CLIApplicationPlatform, OffscreenOnlyWithoutDisplayAndWithoutChoice)
{
    struct Case {
        std::vector<Env> env;
        const char* platform;  // expected QT_QPA_PLATFORM afterwards (null: unset)
    } const cases[] = {
        {{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}}, "offscreen"},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}}, "offscreen"},
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}}, nullptr},
        {{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QPA_PLATFORM", nullptr}}, nullptr},
        {{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", "minimal"}}, "minimal"},
    };
    for (const Case& c : cases) {
        apply(c.env);
        qx::CLIApplication::preparePlatform();
        const char* got = std::getenv("QT_QPA_PLATFORM");
        if (c.platform)
            EXPECT_STREQ(got, c.platform);
        else
            EXPECT_EQ(got, nullptr);
    }
    apply({{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", "offscreen"}});
}

struct Fake {
    int calls = 0;
    int exit_at = 3;
    std::vector<std::pair<int64_t, TimeUnit>> budgets;
    static uint32_t update(void* ctx, int64_t wait, TimeUnit unit)
    {
        Fake* f = static_cast<Fake*>(ctx);
        f->budgets.emplace_back(wait, unit);
        ++f->calls;
        if (f->calls >= f->exit_at)
            return LOGICUPDATE_Exit;
        return f->calls == 1 ? (LOGICUPDATE_FirstUpdate | LOGICUPDATE_Options) : LOGICUPDATE_Options;
    }
};

std::vector<std::string>* g_texts = nullptr;
void sink(void*, const logline_t* l)
{
    if (g_texts)
        g_texts->emplace_back(l->text, l->text_length);
}

TEST(CLIApplication, UpdatesUntilTheExitBitThenQuitsWithZero)
{
    context_acquire();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    Fake fake;
    logicupdate_register(&Fake::update, &fake);
    {
        qx::CLIApplication app(argc, argv);
        EXPECT_FALSE(app.updateTimer()->isActive()) << "the timer starts with exec";
        EXPECT_EQ(app.exec(), 0);
        EXPECT_EQ(fake.calls, 3) << "no update after the exit bit";
        EXPECT_FALSE(app.updateTimer()->isActive()) << "stopped when the loop quits";
        ASSERT_FALSE(fake.budgets.empty());
        EXPECT_EQ(fake.budgets[0].first, 16);
        EXPECT_EQ(fake.budgets[0].second, TIMEUNIT_Milliseconds);
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            EXPECT_EQ(app.trayIcon(), nullptr);
        }
    }
    logicupdate_register(nullptr, nullptr);
    EXPECT_EQ(logicupdate_run(0, TIMEUNIT_Zero), 0u);
    context_release();
}

TEST(CLIApplication, MissingScriptIsAnErrorAndStartsNothing)
{
    context_acquire();
    std::vector<std::string> texts;
    g_texts = &texts;
    log_set_test_sink(&sink, nullptr);
    EXPECT_FALSE(cliapplication_run_script("/nonexistent/missing.py"));
    EXPECT_FALSE(cliapplication_run_script(""));
    log_set_test_sink(nullptr, nullptr);
    g_texts = nullptr;
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "script file does not exist: /nonexistent/missing.py");
    context_release();
}

}  // namespace
