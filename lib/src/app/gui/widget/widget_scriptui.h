// The script parameter panel: one group box per parameter of a script, built from the JSON object in
// the script's first triple-quoted docstring (its description), with values that outlive a load and a
// program run in the script parameter store.
//
// The description is read from a file the user chose, so it is untrusted: anything that is not the
// expected JSON shape falls back to defaults, an unknown keyword to the type's default control, and a
// parameter without a usable name is skipped. Values are handed to the script as text; the store keys
// them by the script's file name and the parameter name, so scripts of one file name in different
// folders share their values. GUI thread only.
#pragma once

#include "qx/core/path.h"
#include "qx/core/string.h"

#include <QGroupBox>
#include <QList>
#include <QString>
#include <QWidget>

struct jsonvalue_t;
class QVBoxLayout;

namespace qx {

enum class ScriptParameterType { None, String, Integer, Decimal, Boolean, Time, DateTime, Action };
enum class ScriptParameterControl { None, Text, SpinBox, Slider, Dial, CheckBox, List, Time, DateTime, Button };

class ScriptParameterWidget : public QGroupBox {
    Q_OBJECT

public:
    ScriptParameterWidget(const QString& name, QWidget* parent);
    ~ScriptParameterWidget() override;

    // Chooses type and control from the parameter's JSON object and builds them.
    void configure(const jsonvalue_t* parameter);
    // The control's value as the text the script and the store receive.
    QString value() const;
    // Applies a stored value (date-time and button controls keep what they were built with).
    void setValue(bool enabled, const QString& text);

    const QString& name() const { return m_name; }
    bool isParameterEnabled() const { return !isCheckable() || isChecked(); }
    ScriptParameterType type() const { return m_type; }
    ScriptParameterControl control() const { return m_control; }
    // The input control (for slider and dial the slider or dial itself); null before configure.
    QWidget* widget() const { return m_widget; }

signals:
    void runAction(const string_t& name);

public slots:
    virtual void actionTriggered();

private:
    QWidget* buildControl(const jsonvalue_t* parameter);

    ScriptParameterType m_type = ScriptParameterType::None;
    ScriptParameterControl m_control = ScriptParameterControl::None;
    QString m_name;
    QWidget* m_widget = nullptr;
};

class ScriptUIWidget : public QWidget {
    Q_OBJECT

public:
    explicit ScriptUIWidget(QWidget* parent = nullptr);
    // Stores the shown script's values first.
    ~ScriptUIWidget() override;

    // Rebuilds the panel for the script; true when its docstring could be read.
    virtual bool loadScript(const path_t& path);

    QString name() const { return m_name; }
    QString description() const { return m_description; }
    bool autorun() const { return m_autorun; }
    const QList<ScriptParameterWidget*>& parameters() const { return m_parameters; }

signals:
    void runAction(const string_t& name);

private:
    bool readDescription(const path_t& path);
    void addParameter(const jsonvalue_t* parameter);
    ScriptParameterWidget* createParameter(const QString& name);
    void clear();
    void saveParameters();
    void restoreParameters();

    QVBoxLayout* m_layout = nullptr;
    QString m_name;
    QString m_description;
    bool m_autorun = false;
    FilePath m_scriptPath;
    QList<ScriptParameterWidget*> m_parameters;
};

}  // namespace qx
