// The script-parameters store and its file.
#include "app/scriptparameters.h"
#include "qx/core/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Gives each test its own folder under the system temp directory. The process id and the test name
// are both in the folder name, so tests running at the same time, in one process or several, don't
// touch each other's file.
struct ScriptParametersTest : testing::Test {
    fs::path dir;
    qx::String file;

    void SetUp() override
    {
        context_acquire();
        dir = fs::temp_directory_path() / ("qx_scriptparams_" + std::to_string(getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        // An output stream doesn't create missing folders, so the folder has to exist before
        // write() or a save.
        fs::create_directories(dir);
        file = qx::String((dir / "quillary6_scriptparameters.json").c_str());
    }
    void TearDown() override
    {
        fs::remove_all(dir);
        context_release();
    }
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the caller goes on to load it. Earlier content is replaced.
    void write(const std::string& text) { std::ofstream(file.c_str(), std::ios::binary) << text; }
    // Binary mode keeps the byte order mark and line ends exact for the comparison. A file that
    // can't be opened reads as an empty string.
    std::string read()
    {
        std::ifstream in(file.c_str(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(ScriptParametersTest, SavedFileIsTheGoldenTextInKeyOrder)
{
    qx::ScriptParameters params;
    // y goes in before x, so the expected text, with a.py|x first, shows sorting by key and not
    // insertion order.
    params.set("/scripts/a.py", "y", false, "two");
    params.set("/scripts/a.py", "x", true, "5");
    ASSERT_TRUE(params.save(&file));
    // Arrays keep their brackets on the element lines, as the project's JSON writer does everywhere.
    EXPECT_EQ(read(), "\xEF\xBB\xBF{\n"
                      "    \"scriptparameters\": [{\n"
                      "            \"key\": \"a.py|x\",\n"
                      "            \"value\": \"5\",\n"
                      "            \"is_enabled\": true\n"
                      "        }, {\n"
                      "            \"key\": \"a.py|y\",\n"
                      "            \"value\": \"two\",\n"
                      "            \"is_enabled\": false\n"
                      "        }]\n"
                      "}");
    qx::ScriptParameters again;
    ASSERT_TRUE(again.load(&file));
    bool enabled = false;
    qx::String value;
    ASSERT_TRUE(again.find("/elsewhere/a.py", "x", &enabled, &value));  // same file name, other folder
    EXPECT_TRUE(enabled);
    EXPECT_STREQ(value.c_str(), "5");
}

TEST_F(ScriptParametersTest, LoadRules)
{
    // One array element and what find() must give after loading it. A member of the wrong JSON
    // type still makes an entry: the number 5 as value becomes empty text, and 1 or "true" as
    // is_enabled becomes false. An empty or absent key makes none.
    struct Case {
        const char* element;
        bool found;
        bool enabled;
        const char* value;
    } cases[] = {
        {R"({"key": "s.py|p", "value": "5", "is_enabled": true})", true, true, "5"},
        {R"({"key": "s.py|p", "value": 5, "is_enabled": true})", true, true, ""},
        {R"({"key": "s.py|p", "value": "v", "is_enabled": 1})", true, false, "v"},
        {R"({"key": "s.py|p", "value": "v", "is_enabled": "true"})", true, false, "v"},
        {R"({"key": "s.py|p"})", true, false, "kept"},  // missing members leave the entry as it was
        {R"({"key": "", "value": "v"})", false, false, ""},
        {R"({"value": "v"})", false, false, ""},
    };
    for (const Case& c : cases) {
        write(std::string("\xEF\xBB\xBF{\"scriptparameters\": [") + c.element + "]}");
        qx::ScriptParameters params;
        // Only this case starts with an entry, so "kept" can come only from here. The size check
        // below then expects 1, as loading updates that entry and adds no second one.
        if (std::string(c.element) == R"({"key": "s.py|p"})")
            params.set("s.py", "p", false, "kept");
        // The load succeeds even when its only element is skipped for lack of a key.
        ASSERT_TRUE(params.load(&file)) << c.element;
        bool enabled = false;
        qx::String value;
        EXPECT_EQ(params.find("s.py", "p", &enabled, &value), c.found) << c.element;
        EXPECT_EQ(enabled, c.enabled) << c.element;
        EXPECT_STREQ(value.c_str(), c.value) << c.element;
        EXPECT_EQ(params.size(), c.found ? 1u : 0u) << c.element;
    }
    // A broken file fails and leaves the store as it was.
    write("{\"scriptparameters\": [");
    qx::ScriptParameters params;
    params.set("s.py", "p", true, "v");
    EXPECT_FALSE(params.load(&file));
    EXPECT_EQ(params.size(), 1u);
}

TEST_F(ScriptParametersTest, EmptyStoreDeletesTheFileAndCreatesNone)
{
    write("{}");
    qx::ScriptParameters params;
    EXPECT_TRUE(params.save(&file));
    EXPECT_FALSE(fs::exists(file.c_str()));
    // The file is already gone here, and a save with nothing to delete must still report success.
    EXPECT_TRUE(params.save(&file));
    EXPECT_FALSE(fs::exists(file.c_str()));
}

}  // namespace
