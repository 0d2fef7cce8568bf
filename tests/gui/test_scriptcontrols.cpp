// The script parameter panel built from a script's description, and the Script Controls panel running
// scripts on the real script thread; the scripts write what they received into a file.
#include "support/guitest.h"

#include "app/gui/widget/widget_scriptui.h"
#include "app/scriptparameters.h"

#include <QAbstractSlider>
#include <QCheckBox>
#include <QDial>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimeEdit>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

class ScriptTest : public qxtest::GuiTest {
protected:
    // Writes a script file under the test folder and returns its path.
    std::string writeScript(const std::string& relative, const std::string& text)
    {
        const fs::path path = fs::path(m_dir.path().toStdString()) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return path.string();
    }
    static qx::FilePath filePath(const std::string& path) { return qx::FilePath(path.c_str()); }
    static qx::ScriptParameterWidget* parameter(qx::ScriptUIWidget& ui, const char* name)
    {
        for (qx::ScriptParameterWidget* p : ui.parameters())
            if (p->name() == QLatin1String(name))
                return p;
        return nullptr;
    }
};

const char k_description[] = R"py("""
{
  "name": "Parameters", "description": "every control",
  "ui": [
    {"name": "dec", "type": "decimal", "ui": "slider", "value": 2.5},
    {"name": "flag", "type": "boolean", "ui": "text", "value": true},
    {"name": "knob", "type": "integer", "ui": "dial", "value": 30},
    {"name": "count", "type": "integer", "value": 7, "prefix": "n="},
    {"name": "slide", "type": "integer", "ui": "slider", "max": "50"},
    {"name": "turn", "type": "integer", "ui": "dial", "max": "50"},
    {"name": "at", "type": "time", "value": "01:02:03"},
    {"name": "big", "type": "decimal", "value": 1234567, "decimals": 0},
    {"name": "fine", "type": "decimal", "value": 0.125, "decimals": 3},
    {"name": "off", "enable": false, "value": "x"},
    {"name": "pick", "ui": "list", "items": ["a", "b", "c"], "value": "b"},
    {"name": "odd", "type": "bogus", "ui": "bogus", "value": "t"},
    {"name": "go", "type": "action", "value": "Go"},
    {"name": "dec", "type": "integer"},
    {"label": "no name"},
    {"name": ""}
  ]
}
"""
)py";

TEST_F(ScriptTest, DescriptionBuildsTheControls)
{
    qx::ScriptUIWidget ui;
    ASSERT_TRUE(ui.loadScript(filePath(writeScript("a/params.py", k_description))));
    EXPECT_EQ(ui.name(), "Parameters");
    EXPECT_EQ(ui.description(), "every control");
    EXPECT_FALSE(ui.autorun());
    EXPECT_TRUE(logged("script parameter already defined: dec"));

    struct Case {
        const char* name;
        const char* widget;
        std::string value;
        bool enabled;
        int maximum;  // sliders and dials only
    };
    const Case cases[] = {
        {"dec", "QDoubleSpinBox", "2.5", true, 0},
        {"flag", "QCheckBox", "1", true, 0},
        {"knob", "QDial", "30", true, 100},
        {"count", "QSpinBox", "7", true, 0},
        {"slide", "QSlider", "0", true, 0},   // a number written as text reads as 0
        {"turn", "QDial", "0", true, 100},    // a dial only takes numbers
        {"at", "QTimeEdit", "3723", true, 0},
        {"big", "QDoubleSpinBox", "1234567", true, 0},
        {"fine", "QDoubleSpinBox", "0.125", true, 0},
        {"off", "QLineEdit", "x", false, 0},
        {"pick", "QComboBox", "b", true, 0},
        {"odd", "QLineEdit", "t", true, 0},
        {"go", "QPushButton", "Go", true, 0},
    };
    Lines names;
    for (const qx::ScriptParameterWidget* p : ui.parameters())
        names.push_back(p->name().toStdString());
    EXPECT_EQ(names, (Lines{"dec", "flag", "knob", "count", "slide", "turn", "at", "big", "fine", "off", "pick",
                            "odd", "go"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::ScriptParameterWidget* p = parameter(ui, c.name);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->widget()->metaObject()->className(), c.widget);
        EXPECT_EQ(p->value().toStdString(), c.value);
        EXPECT_EQ(p->isParameterEnabled(), c.enabled);
        if (auto* slider = qobject_cast<QAbstractSlider*>(p->widget())) {
            EXPECT_EQ(slider->maximum(), c.maximum);
        }
    }
    // Checking the box brings the parameter back.
    parameter(ui, "off")->setChecked(true);
    EXPECT_TRUE(parameter(ui, "off")->isParameterEnabled());
}

TEST_F(ScriptTest, DescriptionFailures)
{
    struct Case {
        const char* what;
        std::string text;
        bool readable;
        const char* log;
    };
    const Case cases[] = {
        {"no docstring", "print('hi')\n", false, nullptr},
        {"broken JSON", "\"\"\"{\"name\": \"x\", \"ui\": [\"\"\"\n", true, "failed to load script UI:\n"},
        {"root not an object", "\"\"\"[1, 2]\"\"\"\n", true, nullptr},
        {"empty docstring", "\"\"\"\"\"\"\n", true, nullptr},
        {"parameters not objects", "\"\"\"{\"ui\": [1, \"a\", null, [2]]}\"\"\"\n", true, nullptr},
    };
    qx::ScriptUIWidget ui;
    ASSERT_TRUE(ui.loadScript(filePath(writeScript("ok.py", "\"\"\"{\"ui\": [{\"name\": \"p\"}]}\"\"\"\n"))));
    ASSERT_EQ(ui.parameters().size(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ui.loadScript(filePath(writeScript("bad.py", c.text))), c.readable);
        EXPECT_TRUE(ui.parameters().isEmpty());
        EXPECT_TRUE(ui.name().isEmpty());
        if (c.log) {
            EXPECT_TRUE(loggedPrefix(c.log));
        }
    }
    EXPECT_FALSE(ui.loadScript(filePath(m_dir.path().toStdString() + "/missing.py")));
}

TEST_F(ScriptTest, ValuesOutliveALoad)
{
    const std::string first = writeScript("one/params.py", k_description);
    const std::string second = writeScript("two/params.py", k_description);
    {
        qx::ScriptUIWidget ui;
        ASSERT_TRUE(ui.loadScript(filePath(first)));
        static_cast<QDoubleSpinBox*>(parameter(ui, "dec")->widget())->setValue(9.75);
        static_cast<QTimeEdit*>(parameter(ui, "at")->widget())->setTime(QTime(2, 3, 4));
        static_cast<QDoubleSpinBox*>(parameter(ui, "big")->widget())->setValue(7654321);
        parameter(ui, "off")->setChecked(true);
        static_cast<QLineEdit*>(parameter(ui, "off")->widget())->setText(QStringLiteral("edited"));

        // Reloading the same script keeps what was edited.
        ASSERT_TRUE(ui.loadScript(filePath(first)));
        EXPECT_EQ(parameter(ui, "dec")->value(), "9.75");
        EXPECT_EQ(parameter(ui, "at")->value(), "7384");
        EXPECT_EQ(parameter(ui, "big")->value(), "7654321");
        EXPECT_EQ(parameter(ui, "off")->value(), "edited");
        EXPECT_TRUE(parameter(ui, "off")->isParameterEnabled());
        static_cast<QSpinBox*>(parameter(ui, "count")->widget())->setValue(11);
    }  // deleting the panel stores its values too

    bool enabled = false;
    qx::String stored;
    ASSERT_TRUE(qx::AppContext().scriptParameters().find(first.c_str(), "big", &enabled, &stored));
    EXPECT_STREQ(stored.c_str(), "7654321");

    // A script of the same file name in another folder shares the values.
    qx::ScriptUIWidget other;
    ASSERT_TRUE(other.loadScript(filePath(second)));
    EXPECT_EQ(static_cast<QTimeEdit*>(parameter(other, "at")->widget())->time(), QTime(2, 3, 4));
    EXPECT_EQ(parameter(other, "count")->value(), "11");
    EXPECT_EQ(parameter(other, "big")->value(), "7654321");
    EXPECT_EQ(parameter(other, "off")->value(), "edited");
}

TEST_F(ScriptTest, ActionButtonRelaysItsName)
{
    qx::ScriptUIWidget ui;
    ASSERT_TRUE(ui.loadScript(filePath(writeScript("act.py", k_description))));
    Lines actions;
    QObject::connect(&ui, &qx::ScriptUIWidget::runAction,
                     [&](const string_t& name) { actions.push_back(string_cstr(&name)); });
    static_cast<QPushButton*>(parameter(ui, "go")->widget())->click();
    EXPECT_EQ(actions, Lines{"go"});
    EXPECT_TRUE(logged("script action triggered: go"));
}

}  // namespace
