/*
 * Builds the preset form in code, fills it from the primary camera and saves the checked rows
 * under the typed name. The constructor makes the widgets and their connections once; run then
 * refills the rows each time and blocks until the dialog closes. Row i stands for the same setting
 * in the titles, the property table, the two widget arrays and CameraPreset::setting, so these
 * must keep one order. While the dialog is open, validateName and the replace box decide together
 * whether the Add button can be pressed.
 */
#include "app/gui/dialog/dialog_addpreset.h"

#include "app/appcontext.h"
#include "app/gui/gui_application.h"
#include "app/gui/model/model_camerapresets.h"
#include "app/gui/qthelpers.h"
#include "qx/db/schemacontext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace qx {

namespace {

// Qt finds a translation by its context together with the source text. The form's fixed labels are
// looked up under this context and the message boxes under the one in class_tr, so a text moved
// from one helper to the other loses its existing translation.
QString form_tr(const char* text)
{
    return QCoreApplication::translate("AddPresetDialog", text);
}

QString class_tr(const char* text)
{
    return QCoreApplication::translate("qx::AddPresetDialog", text);
}

}  // namespace

AddPresetDialog::AddPresetDialog(QWidget* parent) : Dialog(parent, "Add New Camera Preset")
{
    setupUi();
    for (uint32_t i = 0; i < PRESET_NUM_SETTINGS; i++) {
        // A new check box is already unchecked, so this emits no toggled signal and the combo box
        // beside it stays enabled for now. The state that matters when the dialog is shown is set
        // row by row in run.
        m_checks[i]->setChecked(false);
        connect(m_checks[i], &QCheckBox::toggled, m_values[i], &QComboBox::setEnabled);
    }
    m_checks[0]->setChecked(true);  // aperture and shutter speed: what a lighting change usually moves
    m_checks[1]->setChecked(true);
    connect(textName, &QLineEdit::textChanged, this, &AddPresetDialog::validateName);
    // With an existing name, ticking the replace box is what enables the Add button, and unticking
    // it disables the button again. validateName relies on this link when it changes the box
    // itself.
    connect(checkReplace, &QCheckBox::toggled, buttonAddPreset, &QPushButton::setEnabled);
    connect(buttonAddPreset, &QPushButton::clicked, this, &AddPresetDialog::accept);
    connect(buttonCancel, &QPushButton::clicked, this, &AddPresetDialog::reject);
}

AddPresetDialog::~AddPresetDialog() = default;

// Creates every widget the constructor connects, so it has to run before the connections are made.
// The widgets are owned through their Qt parents; the layouts made without a parent get one when
// they are added to verticalLayout_2.
void AddPresetDialog::setupUi()
{
    setObjectName(QStringLiteral("AddPresetDialog"));
    resize(351, 199);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    setSizePolicy(policy);
    setModal(true);

    QVBoxLayout* verticalLayout_2 = new QVBoxLayout(this);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    verticalLayout_2->setSizeConstraint(QLayout::SetMinimumSize);

    QHBoxLayout* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    label = new QLabel(this);
    label->setObjectName(QStringLiteral("label"));
    horizontalLayout->addWidget(label);
    textName = new QLineEdit(this);
    textName->setObjectName(QStringLiteral("textName"));
    horizontalLayout->addWidget(textName);
    verticalLayout_2->addLayout(horizontalLayout);

    groupSettings = new QGroupBox(this);
    groupSettings->setObjectName(QStringLiteral("groupSettings"));
    QGridLayout* rows = new QGridLayout(groupSettings);
    for (uint32_t i = 0; i < PRESET_NUM_SETTINGS; i++) {
        // The row texts stay untranslated: they name the camera's own settings.
        m_checks[i] = new QCheckBox(QString::fromUtf8(k_preset_setting_titles[i]), groupSettings);
        m_values[i] = new QComboBox(groupSettings);
        m_values[i]->setEditable(false);
        m_values[i]->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
        rows->addWidget(m_checks[i], int(i), 0);
        rows->addWidget(m_values[i], int(i), 1);
    }
    verticalLayout_2->addWidget(groupSettings);
    verticalLayout_2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    QHBoxLayout* horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    checkReplace = new QCheckBox(this);
    checkReplace->setObjectName(QStringLiteral("checkReplace"));
    checkReplace->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
    // Hidden explicitly, so that showing the dialog does not reveal it along with the other
    // children; validateName shows it once the typed name is taken.
    checkReplace->hide();
    horizontalLayout_3->addWidget(checkReplace);
    verticalLayout_2->addLayout(horizontalLayout_3);

    QHBoxLayout* horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttonCancel = new QPushButton(this);
    buttonCancel->setObjectName(QStringLiteral("buttonCancel"));
    horizontalLayout_2->addWidget(buttonCancel);
    buttonAddPreset = new QPushButton(this);
    buttonAddPreset->setObjectName(QStringLiteral("buttonAddPreset"));
    // Enter in the name field presses this button, but not while validateName or the replace box
    // has it disabled.
    buttonAddPreset->setDefault(true);
    horizontalLayout_2->addWidget(buttonAddPreset);
    verticalLayout_2->addLayout(horizontalLayout_2);

    setTabOrder(textName, checkReplace);
    setTabOrder(checkReplace, buttonCancel);
    setTabOrder(buttonCancel, buttonAddPreset);

    label->setText(form_tr("Name:"));
    groupSettings->setTitle(form_tr("Include the following settings"));
    checkReplace->setText(form_tr("Replace existing preset?"));
    buttonCancel->setText(form_tr("Cancel"));
    buttonAddPreset->setText(form_tr("Add Preset"));
}

void AddPresetDialog::run()
{
    auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance());
    const CameraId cameraId = app ? app->actions()->primaryCameraId() : CameraId();
    // Ids below 1 mean no camera, which is also what a missing GUIApplication is expected to end
    // in here. The return comes before any widget is touched, so the rows keep what the last run
    // left in them.
    if (cameraId.id < 1) {
        QMessageBox box(QMessageBox::Warning, class_tr("Unable to add camera preset"),
                        class_tr("Please connect a camera first, so that available camera settings can be retrieved."),
                        QMessageBox::Close, this);
        box.exec();
        return;
    }
    textName->clear();
    textName->setFocus();
    SchemaContext context;
    for (uint32_t i = 0; i < PRESET_NUM_SETTINGS; i++) {
        const CameraPropertyRecord record = context.findCameraPropertyByCameraId(cameraId, k_preset_settings[i].property);
        QComboBox* values = m_values[i];
        values->clear();
        const uint64_t count = stringarray_size(record.range);
        // The camera lists no values for this setting. The row is unchecked as well as disabled,
        // because accept looks at the check mark alone and would otherwise store a setting the
        // camera does not have.
        if (count == 0) {
            values->setEnabled(false);
            m_checks[i]->setEnabled(false);
            m_checks[i]->setChecked(false);
            continue;
        }
        m_checks[i]->setEnabled(true);
        // Check marks carry over from an earlier run of the same dialog, and a mark that does not
        // change sends no toggled signal, so the combo box is brought in line with it here.
        values->setEnabled(m_checks[i]->isChecked());
        for (uint64_t v = 0; v < count; v++)
            values->addItem(qstring_from_string(stringarray_get(record.range, v)));
        // Exact and case-sensitive: a value the camera does not list leaves no current item.
        values->setCurrentIndex(values->findText(qstring_from_string(record.value), Qt::MatchExactly | Qt::MatchCaseSensitive));
    }
    // Clearing the field above emits textChanged just when it held text. On a first run it is
    // empty already, so without this call the Add button would start enabled with no name.
    validateName(textName->text());
    exec();
}

// Sorts the name into three cases: empty blocks the Add button, a stored name blocks it until the
// replace box is ticked, and a new name allows it. It runs on each change of the text, so a tick
// given for one stored name is withdrawn when the next keystroke leads to another.
void AddPresetDialog::validateName(const QString& text)
{
    if (text.isEmpty()) {
        buttonAddPreset->setEnabled(false);
        checkReplace->hide();
        return;
    }
    String name;
    string_from_qstring(name, text);
    if (AppContext().presets().exists(&name)) {
        buttonAddPreset->setEnabled(false);
        checkReplace->show();
        checkReplace->setChecked(false);
        return;
    }
    // Enabled directly and not just through the box below, which emits nothing if it is checked
    // already. Typing a new name, clearing the field and typing again is such a case: the box
    // stays checked throughout, while the empty text has disabled the button.
    buttonAddPreset->setEnabled(true);
    checkReplace->hide();
    checkReplace->setChecked(true);
}

void AddPresetDialog::accept()
{
    CameraPreset preset;
    // Converted the same way as in validateName, so the name saved is the one that was looked up.
    // Neither place trims it: a name with a leading space is passed on with that space.
    string_from_qstring(preset.name, textName->text());
    for (uint32_t i = 0; i < PRESET_NUM_SETTINGS; i++) {
        // An unchecked row leaves its setting as CameraPreset constructed it.
        if (m_checks[i]->isChecked())
            string_from_qstring(preset.setting(i), m_values[i]->currentText());
    }
    if (!AppContext().presets().save(preset)) {
        // The store kept the earlier preset of the name; the user can retry or cancel.
        QMessageBox box(QMessageBox::Warning, class_tr("Unable to add camera preset"),
                        class_tr("The camera preset \"%1\" could not be saved. See the log for details.")
                            .arg(textName->text()),
                        QMessageBox::Close, this);
        box.exec();
        return;
    }
    // The base version is what ends the exec call in run. Returning without it, as the failure
    // branch does, leaves the dialog open with the name and rows intact.
    QDialog::accept();
}

}  // namespace qx
