/*
 * Builds the parameter panel of a script from the JSON description in its text, and carries the
 * user's values between the controls and the stored script parameters. Loading first saves the old
 * script's values, empties the panel, reads the new description into one group box per distinct
 * named parameter, and then lays stored values over the described defaults. The script path and
 * the parameter name together are the storage key, so the path must still be the old one while
 * saving and already the new one while restoring. A button click travels the other way, from the
 * parameter's box through the panel's own signal to whoever runs the script.
 */
#include "app/gui/widget/widget_scriptui.h"

#include "app/appcontext.h"
#include "app/gui/qthelpers.h"
#include "app/python/python_interp.h"
#include "app/scriptparameters.h"
#include "qx/core/filesys.h"
#include "qx/core/json.h"
#include "qx/core/log.h"
#include "qx/core/time.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDial>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <cstring>

namespace qx {

namespace {

// The value is a plain int so that one lookup serves both enums; configure() casts it back.
struct keyword_t {
    const char* text;
    int value;
};

// Matching is exact and case-sensitive: "Integer" is not found, and configure() then treats the
// parameter as a string.
const keyword_t k_types[] = {
    {"string", int(ScriptParameterType::String)},     {"integer", int(ScriptParameterType::Integer)},
    {"decimal", int(ScriptParameterType::Decimal)},   {"boolean", int(ScriptParameterType::Boolean)},
    {"time", int(ScriptParameterType::Time)},         {"datetime", int(ScriptParameterType::DateTime)},
    {"action", int(ScriptParameterType::Action)},
};

// A word found here is still only a request: settle_control() may replace it, as when a decimal
// asks for "slider" and gets a spin box.
const keyword_t k_controls[] = {
    {"text", int(ScriptParameterControl::Text)},         {"spinbox", int(ScriptParameterControl::SpinBox)},
    {"slider", int(ScriptParameterControl::Slider)},     {"dial", int(ScriptParameterControl::Dial)},
    {"checkbox", int(ScriptParameterControl::CheckBox)}, {"list", int(ScriptParameterControl::List)},
    {"time", int(ScriptParameterControl::Time)},         {"datetime", int(ScriptParameterControl::DateTime)},
    {"button", int(ScriptParameterControl::Button)},
};

// The keyword's value, or 0 (None) for a keyword not in the table.
template <size_t N>
int keyword_find(const keyword_t (&table)[N], const string_t* text)
{
    for (const keyword_t& k : table)
        if (std::strcmp(string_cstr(text), k.text) == 0)
            return k.value;
    return 0;
}

const jsonvalue_t* member(const jsonvalue_t* object, const char* name)
{
    const String key(name);
    return json_object_get(object, &key);
}

QString member_text(const jsonvalue_t* object, const char* name)
{
    return qstring_from_string(*json_string(member(object, name)));
}

bool is_number(const jsonvalue_t* value)
{
    return json_type(value) == JSONTYPE_Number;
}

// A decimal as written: an integer text keeps every digit (the float view holds only 24 bits).
double decimal_value(const jsonvalue_t* value)
{
    // A number written as text, such as "2.5", is not converted and counts as 0.
    if (!is_number(value))
        return 0.0;
    // For example, 16777217 would come back from a 24-bit float as 16777216.
    return value->is_double ? double(json_float(value)) : double(json_int(value));
}

// The decimal spin box's value with its own number of decimals, without trailing zeros: six
// significant digits would hand 1234567 to the script as "1.23457e+06" and store it as 1234570.
QString decimal_text(double value, int decimals)
{
    QString text = QString::number(value, 'f', decimals);
    // Zeros are cut only behind a decimal point; without this test 100 shown with no decimals
    // would shrink to "1". With two decimals, 2.50 becomes "2.5", and 3.00 passes through "3." to
    // "3".
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    // A negative zero prints as "-0.00" and has been trimmed to "-0" by now.
    if (text == QLatin1String("-0"))
        text = QStringLiteral("0");
    return text;
}

int int_value(const jsonvalue_t* value)
{
    return int(json_int(value));
}

// "min", "max", "step" and "value" in that order, each read by `read`; with numbersOnly a member
// that is not a JSON number is passed over instead of read as 0.
template <typename Control, typename Number>
void apply_range(Control* control, const jsonvalue_t* parameter, Number (*read)(const jsonvalue_t*), bool numbersOnly)
{
    // Null means the member is absent or passed over, and the control then keeps the setting it
    // was built with.
    auto present = [&](const char* name) {
        const jsonvalue_t* v = member(parameter, name);
        return v && (!numbersOnly || is_number(v)) ? v : nullptr;
    };
    // The bounds must come before the value, because Qt clamps a value to the range in force: with
    // "max" 1000 and "value" 500, a slider still at 0 to 100 would stop at 100. A minimum above
    // the current maximum pulls the maximum up with it, until "max" sets it anew.
    if (const jsonvalue_t* v = present("min"))
        control->setMinimum(read(v));
    if (const jsonvalue_t* v = present("max"))
        control->setMaximum(read(v));
    if (const jsonvalue_t* v = present("step"))
        control->setSingleStep(read(v));
    if (const jsonvalue_t* v = present("value"))
        control->setValue(read(v));
}

// Prefix and suffix are display only: value() reads the number from the spin box, so they reach
// neither the store nor the script.
template <typename Spin>
void apply_affixes(Spin* spin, const jsonvalue_t* parameter)
{
    if (const jsonvalue_t* v = member(parameter, "prefix"))
        spin->setPrefix(qstring_from_string(*json_string(v)));
    if (const jsonvalue_t* v = member(parameter, "suffix"))
        spin->setSuffix(qstring_from_string(*json_string(v)));
}

// The type has the last word on the control. The result is never None, so buildControl() always
// has a definite kind to build, and value() and setValue() can later choose their casts by the
// same kind.
ScriptParameterControl settle_control(ScriptParameterType type, ScriptParameterControl asked)
{
    using C = ScriptParameterControl;
    switch (type) {
    case ScriptParameterType::Integer:
        // An integer takes whichever known control it asks for, even a list or a text field; the
        // spin box is only for a missing or unknown word.
        return asked == C::None ? C::SpinBox : asked;
    case ScriptParameterType::Decimal:
        // Slider and dial hold whole numbers in Qt, so they are not offered for decimals.
        return asked == C::Text || asked == C::SpinBox || asked == C::List ? asked : C::SpinBox;
    case ScriptParameterType::Boolean:
        return C::CheckBox;
    case ScriptParameterType::Time:
        return C::Time;
    case ScriptParameterType::DateTime:
        return C::DateTime;
    case ScriptParameterType::Action:
        return C::Button;
    default:
        return asked == C::List ? C::List : C::Text;
    }
}

// Slider and dial sit in a plain container with a label that shows the value once it changes.
template <typename Control>
QWidget* labelled_control(QWidget* parent, Control* control, bool labelFirst)
{
    QWidget* container = new QWidget(parent);
    QVBoxLayout* layout = new QVBoxLayout(container);
    QLabel* label = new QLabel(container);
    label->setAlignment(Qt::AlignCenter);
    // The control arrives without a parent; from here on the container owns it and deletes it.
    control->setParent(container);
    if (labelFirst)
        layout->addWidget(label);
    layout->addWidget(control);
    if (!labelFirst)
        layout->addWidget(label);
    // The label is the connection's context object, so the connection ends with the label and the
    // captured pointer is not used after that.
    QObject::connect(control, &Control::valueChanged, label, [label](int value) { label->setNum(value); });
    return container;
}

}  // namespace

// ---- one parameter -----------------------------------------------------------------------------------

ScriptParameterWidget::ScriptParameterWidget(const QString& name, QWidget* parent)
    : QGroupBox(name, parent), m_name(name)
{
    // Given this box as parent, the layout installs itself as layout(), to which configure() adds
    // the control.
    new QVBoxLayout(this);
}

ScriptParameterWidget::~ScriptParameterWidget() = default;

// Meant to be called once, straight after creation: a second call would add another control and
// move m_widget to it. Type and control kind have to be settled before buildControl(), which
// depends on both.
void ScriptParameterWidget::configure(const jsonvalue_t* parameter)
{
    // Only the title changes; m_name stays as the key for stored values and the name sent with an
    // action.
    if (const jsonvalue_t* label = member(parameter, "label"))
        setTitle(qstring_from_string(*json_string(label)));
    if (const jsonvalue_t* type = member(parameter, "type"))
        m_type = ScriptParameterType(keyword_find(k_types, json_string(type)));
    // An unknown word such as "float" gives None here and ends up as a string.
    if (m_type == ScriptParameterType::None)
        m_type = ScriptParameterType::String;
    if (const jsonvalue_t* control = member(parameter, "ui"))
        m_control = ScriptParameterControl(keyword_find(k_controls, json_string(control)));
    m_control = settle_control(m_type, m_control);

    layout()->addWidget(buildControl(parameter));
    if (const jsonvalue_t* description = member(parameter, "description")) {
        // The italic tags make Qt show the label as rich text, so markup inside the description
        // takes effect too.
        QLabel* label = new QLabel(QStringLiteral("<i>") + qstring_from_string(*json_string(description)) +
                                       QStringLiteral("</i>"),
                                   this);
        label->setWordWrap(true);
        layout()->addWidget(label);
    }
    // The mere presence of "enable" gives the box its check mark. Only a JSON false starts it
    // unchecked; 0 or a text starts it checked.
    if (const jsonvalue_t* enable = member(parameter, "enable")) {
        setCheckable(true);
        setChecked(json_type(enable) != JSONTYPE_False);
    }
}

// Builds the control, sets m_widget to the input control and returns what the layout receives.
QWidget* ScriptParameterWidget::buildControl(const jsonvalue_t* parameter)
{
    const jsonvalue_t* value = member(parameter, "value");
    switch (m_control) {
    case ScriptParameterControl::SpinBox:
        if (m_type == ScriptParameterType::Decimal) {
            QDoubleSpinBox* spin = new QDoubleSpinBox(this);
            // A typed number outside the range goes to the nearest bound instead of back to the
            // previous value.
            spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
            // The default range has no negative numbers: a "value" of -5 without a "min" below
            // zero ends up as 0.
            spin->setRange(0.0, 999999999.0);
            spin->setSingleStep(1.0);
            // Decimals first: the spin box rounds every bound and value it is given to its decimals.
            if (const jsonvalue_t* v = member(parameter, "decimals"))
                spin->setDecimals(int(json_int(v)));
            apply_range(spin, parameter, &decimal_value, false);
            apply_affixes(spin, parameter);
            return m_widget = spin;
        } else {
            QSpinBox* spin = new QSpinBox(this);
            spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
            spin->setRange(0, 999999999);
            spin->setSingleStep(1);
            apply_range(spin, parameter, &int_value, false);
            apply_affixes(spin, parameter);
            return m_widget = spin;
        }
    case ScriptParameterControl::Slider: {
        QSlider* slider = new QSlider(Qt::Horizontal);
        slider->setTickPosition(QSlider::TicksAbove);
        slider->setRange(0, 100);
        slider->setSingleStep(1);
        // The label is connected before the range is applied, so a starting value of 30 moves the
        // slider from 0 and appears in the label. A starting value of 0 changes nothing, and the
        // label stays blank until the first move.
        QWidget* container = labelled_control(this, slider, true);
        apply_range(slider, parameter, &int_value, false);  // a text such as "50" reads as 0
        // m_widget has to be the slider and not the container, because value() and setValue() cast
        // it to QAbstractSlider.
        m_widget = slider;
        return container;
    }
    case ScriptParameterControl::Dial: {
        QDial* dial = new QDial();
        dial->setNotchesVisible(true);
        dial->setRange(0, 100);
        dial->setSingleStep(1);
        QWidget* container = labelled_control(this, dial, false);
        // Unlike the slider, the dial skips bounds written as text: "max" given as "50" leaves the
        // maximum at 100.
        apply_range(dial, parameter, &int_value, true);
        m_widget = dial;
        return container;
    }
    case ScriptParameterControl::CheckBox: {
        QCheckBox* check = new QCheckBox(tr("Enable"), this);
        // Only a JSON true ticks the box; 1 or the text "true" leaves it clear.
        check->setChecked(json_type(value) == JSONTYPE_True);
        return m_widget = check;
    }
    case ScriptParameterControl::List: {
        QComboBox* list = new QComboBox(this);
        list->setEditable(false);
        const jsonvalue_t* items = member(parameter, "items");
        for (const jsonvalue_t* item = json_next(items, nullptr); item; item = json_next(items, item))
            list->addItem(qstring_from_string(*json_string(item)));
        // Qt selects the first item as the list fills, and that choice stands when the value is
        // absent or matches no item exactly.
        if (value) {
            const int index = list->findText(qstring_from_string(*json_string(value)));
            if (index >= 0)
                list->setCurrentIndex(index);
        }
        return m_widget = list;
    }
    case ScriptParameterControl::Time: {
        QTimeEdit* edit = new QTimeEdit(this);
        edit->setDisplayFormat(QStringLiteral("hh:mm:ss"));
        edit->setToolTip(tr("Time in Hour:Minute:Second"));
        edit->setTime(QTime(0, 0));
        if (value) {
            // A text that does not parse leaves midnight in place.
            const QTime time = QTime::fromString(qstring_from_string(*json_string(value)), Qt::TextDate);
            if (time.isValid())
                edit->setTime(time);
        }
        // Stepping with the arrows then starts at the seconds.
        edit->setCurrentSection(QDateTimeEdit::SecondSection);
        return m_widget = edit;
    }
    case ScriptParameterControl::DateTime: {
        QDateTimeEdit* edit = new QDateTimeEdit(this);
        edit->setDisplayFormat(QStringLiteral("d MMM yy hh:mm:ss"));
        // The hour as the program's zone has it (Qt's local time would follow a running script's TZ).
        datetime_t now;
        datetime_init(now);
        datetime_now(now);
        // Minutes and seconds are dropped: at 14:37 the control starts at 14:00.
        edit->setDateTime(QDateTime(QDate(now.year, now.month, now.day), QTime(now.hour, 0)));
        if (value) {
            // Qt's text format looks like "Wed May 20 03:40:13 1998"; an ISO text such as
            // "1998-05-20T03:40:13" does not parse and leaves the current hour.
            const QDateTime parsed = QDateTime::fromString(qstring_from_string(*json_string(value)), Qt::TextDate);
            if (parsed.isValid())
                edit->setDateTime(parsed);
        }
        return m_widget = edit;
    }
    case ScriptParameterControl::Button: {
        QPushButton* button = new QPushButton(this);
        if (value)
            button->setText(qstring_from_string(*json_string(value)));
        connect(button, &QPushButton::clicked, this, &ScriptParameterWidget::actionTriggered);
        return m_widget = button;
    }
    default: {
        QLineEdit* edit = new QLineEdit(this);
        if (value)
            edit->setText(qstring_from_string(*json_string(value)));
        return m_widget = edit;
    }
    }
}

// Gives the control's state as the text that saveParameters() stores. The static casts hold
// because buildControl() made m_widget for this same m_control; before configure() there is no
// control and the result is empty.
QString ScriptParameterWidget::value() const
{
    if (!m_widget)
        return QString();
    switch (m_control) {
    case ScriptParameterControl::Text:
        return static_cast<QLineEdit*>(m_widget)->text();
    case ScriptParameterControl::SpinBox:
        // The spin box kind covers two Qt classes, the double one for decimals and the integer one
        // otherwise, so the class is tested at run time.
        if (auto* spin = qobject_cast<QDoubleSpinBox*>(m_widget))
            return decimal_text(spin->value(), spin->decimals());
        return QString::number(static_cast<QSpinBox*>(m_widget)->value());
    case ScriptParameterControl::Slider:
    case ScriptParameterControl::Dial:
        return QString::number(static_cast<QAbstractSlider*>(m_widget)->value());
    case ScriptParameterControl::CheckBox:
        return static_cast<QCheckBox*>(m_widget)->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    case ScriptParameterControl::List:
        return static_cast<QComboBox*>(m_widget)->currentText();
    case ScriptParameterControl::Time:
        // Seconds since midnight: 01:30:00 gives "5400", which setValue() turns back into the same
        // time.
        return QString::number(QTime(0, 0).secsTo(static_cast<QTimeEdit*>(m_widget)->time()));
    case ScriptParameterControl::DateTime:
        // Seconds since the epoch, not the text on display.
        return QString::number(static_cast<QDateTimeEdit*>(m_widget)->dateTime().toSecsSinceEpoch());
    case ScriptParameterControl::Button:
        return static_cast<QPushButton*>(m_widget)->text();
    default:
        return QString();
    }
}

// Takes the text form that value() produces. Numbers that do not parse count as 0, and Qt clamps
// the result: "abc" on a spin box with minimum 10 gives 10.
void ScriptParameterWidget::setValue(bool enabled, const QString& text)
{
    if (!m_widget)
        return;
    // A parameter described without "enable" has no check mark, so the stored flag is ignored for
    // it.
    if (isCheckable())
        setChecked(enabled);
    switch (m_control) {
    case ScriptParameterControl::Text:
        static_cast<QLineEdit*>(m_widget)->setText(text);
        break;
    case ScriptParameterControl::SpinBox:
        if (auto* spin = qobject_cast<QDoubleSpinBox*>(m_widget))
            spin->setValue(text.toDouble());
        else
            static_cast<QSpinBox*>(m_widget)->setValue(text.toInt());
        break;
    case ScriptParameterControl::Slider:
    case ScriptParameterControl::Dial:
        static_cast<QAbstractSlider*>(m_widget)->setValue(text.toInt());
        break;
    case ScriptParameterControl::CheckBox:
        static_cast<QCheckBox*>(m_widget)->setChecked(text.toInt() == 1);
        break;
    case ScriptParameterControl::List: {
        QComboBox* list = static_cast<QComboBox*>(m_widget);
        list->setCurrentIndex(list->findText(text));
        break;
    }
    case ScriptParameterControl::Time:
        // QTime wraps at midnight, so 86400 seconds shows as 00:00:00.
        static_cast<QTimeEdit*>(m_widget)->setTime(QTime(0, 0).addSecs(text.toInt()));
        break;
    default:
        break;  // a date-time or a button keeps what its description gave
    }
}

// Sends the parameter's name, not the button's caption or the box title, so a script can change
// either text without changing the action.
void ScriptParameterWidget::actionTriggered()
{
    String name;
    string_from_qstring(name, m_name);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "script action triggered: %s", name.c_str());
    emit runAction(name);
}

// ---- the panel -----------------------------------------------------------------------------------------

ScriptUIWidget::ScriptUIWidget(QWidget* parent) : QWidget(parent), m_layout(new QVBoxLayout(this)) {}

// Saving comes first because the values live only in the controls. Deleting the boxes here also
// takes them off Qt's child list, so the base destructor does not delete them again.
ScriptUIWidget::~ScriptUIWidget()
{
    saveParameters();
    qDeleteAll(m_parameters);
    m_parameters.clear();
}

// False means that the script's text could not be read; the panel is then empty with no script
// path, and later saves do nothing. The path passed in must not be m_scriptPath itself, since
// clear() empties that before the new script is read.
bool ScriptUIWidget::loadScript(const path_t& path)
{
    // Has to run before clear(), which drops both the controls and the path the values are stored
    // under.
    saveParameters();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "parsing script: %s", path_cstr(path));
    // Painting is held back so that the half-built panel is not shown.
    setUpdatesEnabled(false);
    clear();
    const bool ok = readDescription(path);
    if (ok) {
        // Set only after a successful read, and before restoreParameters(), which looks values up
        // by this path.
        path_copy(m_scriptPath, path);
        restoreParameters();
    }
    // The stretch keeps the boxes at the top; clear() removes it again before the next load.
    m_layout->addStretch();
    setUpdatesEnabled(true);
    return ok;
}

void ScriptUIWidget::clear()
{
    m_name.clear();
    m_description.clear();
    m_autorun = false;
    path_clear(m_scriptPath);
    // Deleting a box also removes it from the layout, so the loop below meets only what is left,
    // such as the stretch.
    qDeleteAll(m_parameters);
    m_parameters.clear();
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        // A stretch item has no widget, and deleting null does nothing. The item itself belongs to
        // the caller once it is taken out.
        delete item->widget();
        delete item;
    }
}

// Fails only when the script's text cannot be obtained. No description, broken JSON or a root that
// is not an object still counts as success, with a panel without parameters, so a plain script
// remains loadable.
bool ScriptUIWidget::readDescription(const path_t& path)
{
    // Reading the text needs no interpreter: it is started on the script thread only.
    PythonInterp interp(false);
    String docs;
    if (!interp.scriptDocs(path_cstr(path), docs))
        return false;
    if (docs.isEmpty())
        return true;
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_App, "JSON UI data:\n%s", docs.c_str());
    Json json;
    if (!json_parse(json, &docs)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to load script UI:\n%s", docs.c_str());
        return true;
    }
    const jsonvalue_t* root = json_root(json);
    if (json_type(root) != JSONTYPE_Object)
        return true;
    m_name = member_text(root, "name");
    m_description = member_text(root, "description");
    m_autorun = json_type(member(root, "autorun")) == JSONTYPE_True;
    // The entries may stand in an array or an object; either way a parameter's name comes from the
    // "name" inside its entry, not from an object key.
    const jsonvalue_t* ui = member(root, "ui");
    if (json_type(ui) == JSONTYPE_Array || json_type(ui) == JSONTYPE_Object)
        for (const jsonvalue_t* parameter = json_next(ui, nullptr); parameter; parameter = json_next(ui, parameter))
            addParameter(parameter);
    return true;
}

void ScriptUIWidget::addParameter(const jsonvalue_t* parameter)
{
    const QString name = member_text(parameter, "name");
    // Without a name there is no key to store the value under, so the entry is left out.
    if (name.isEmpty())
        return;
    // A repeated name gives null here, so the first definition wins and later ones are ignored.
    if (ScriptParameterWidget* widget = createParameter(name))
        widget->configure(parameter);
}

// The new box is a child of the panel and is listed in m_parameters in layout order. It has no
// control until configure() is called on it.
ScriptParameterWidget* ScriptUIWidget::createParameter(const QString& name)
{
    if (name.isEmpty())
        return nullptr;
    // Kept in a variable because the log calls below use a pointer into it.
    const QByteArray utf8 = name.toUtf8();
    for (const ScriptParameterWidget* existing : m_parameters) {
        if (existing->name() == name) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "script parameter already defined: %s", utf8.constData());
            return nullptr;
        }
    }
    ScriptParameterWidget* widget = new ScriptParameterWidget(name, this);
    m_layout->addWidget(widget);
    m_parameters.append(widget);
    // The signal is passed straight on, so listeners connect to the panel once and need not follow
    // the boxes as scripts change.
    connect(widget, &ScriptParameterWidget::runAction, this, &ScriptUIWidget::runAction);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "added UI for parameter: %s", utf8.constData());
    return widget;
}

void ScriptUIWidget::saveParameters()
{
    // The path is empty before the first load and after a failed one. A script file that has since
    // gone gets no new entries.
    if (!path_not_empty(m_scriptPath) || !filesys_exists(m_scriptPath))
        return;
    ScriptParameters& store = AppContext().scriptParameters();
    // The temporary byte arrays live until the end of the whole call, so their pointers are valid
    // inside set().
    for (const ScriptParameterWidget* parameter : m_parameters)
        store.set(path_cstr(m_scriptPath), parameter->name().toUtf8().constData(), parameter->isParameterEnabled(),
                  parameter->value().toUtf8().constData());
}

// Runs after the boxes are configured, so a stored value replaces the described default; a
// parameter with no stored entry keeps what its description gave.
void ScriptUIWidget::restoreParameters()
{
    if (!path_not_empty(m_scriptPath) || !filesys_exists(m_scriptPath))
        return;
    ScriptParameters& store = AppContext().scriptParameters();
    for (ScriptParameterWidget* parameter : m_parameters) {
        bool enabled = false;
        String value;
        if (store.find(path_cstr(m_scriptPath), parameter->name().toUtf8().constData(), &enabled, &value))
            parameter->setValue(enabled, qstring_from_string(value));
    }
}

}  // namespace qx
