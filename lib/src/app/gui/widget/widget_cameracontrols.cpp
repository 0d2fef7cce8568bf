/*
 * Builds the camera panel and keeps it in step with one primary camera. Choices in the "Active
 * Camera" box go through applySelection() to Actions; refresh() then reads the primary camera back
 * and showCamera() fills the widgets from its record. The property rows are wired by name to slots
 * of Actions, while changes come back as application signals that carry record ids, matched
 * against the ids remembered in m_cameraId and in the rows. Table, widget arrays and rows share
 * CameraPropertyType as their index, so their orders must stay the same.
 */
#include "app/gui/widget/widget_cameracontrols.h"

#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/model/model_cameragrid.h"
#include "app/gui/model/model_cameragroups.h"
#include "app/gui/model/model_camerafilter.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_panel.h"
#include "app/options.h"

#include "qx/camera/camera.h"
#include "qx/camera/cameratext.h"
#include "qx/db/schemacontext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The property rows in CameraPropertyType order: the name that builds the widget and hub-slot names,
// the caption, the row of the form's grid, and whether the row has step buttons.
struct RowSpec {
    // "ISO" gives labelISO, comboISO, buttonDecrISO and buttonIncrISO, and the slots
    // cameraSetISO(QString), cameraDecrISO() and cameraIncrISO(); the spelling must therefore
    // match the slots of Actions.
    const char* name;
    // Held untranslated; retranslateUi() looks it up under the same "CameraControls" context that
    // the table marks it with.
    const char* caption;
    // Independent of the enum order: Storage is the twelfth entry but sits in grid row 4. Rows 1
    // and 2 belong to power and bulb timer, so the table uses 3 to 17, each once.
    int gridRow;
    bool steps;
};
// An entry's position is its CameraPropertyType value, since the code looks up k_rows[row.type]. A
// new type needs its entry at the matching position; with too few entries the last ones would hold
// null names.
const RowSpec k_rows[qx::CameraControls::num_rows] = {
    {"Aperture", QT_TRANSLATE_NOOP("CameraControls", "Aperture:"), 5, true},
    {"ShutterSpeed", QT_TRANSLATE_NOOP("CameraControls", "Shutter Speed:"), 6, true},
    {"ISO", QT_TRANSLATE_NOOP("CameraControls", "ISO:"), 7, true},
    {"Exposure", QT_TRANSLATE_NOOP("CameraControls", "Exposure ±:"), 8, true},
    {"Quality", QT_TRANSLATE_NOOP("CameraControls", "Quality:"), 9, false},
    {"ProgramMode", QT_TRANSLATE_NOOP("CameraControls", "Program Mode:"), 10, false},
    {"MeteringMode", QT_TRANSLATE_NOOP("CameraControls", "Metering Mode:"), 11, false},
    {"FocusMode", QT_TRANSLATE_NOOP("CameraControls", "Focus Mode:"), 14, false},
    {"DriveMode", QT_TRANSLATE_NOOP("CameraControls", "Drive Mode:"), 15, false},
    {"WhiteBalance", QT_TRANSLATE_NOOP("CameraControls", "White Balance:"), 12, false},
    {"ColourTemperature", QT_TRANSLATE_NOOP("CameraControls", "Colour Temp:"), 13, false},
    {"Storage", QT_TRANSLATE_NOOP("CameraControls", "Storage:"), 4, false},
    {"MirrorLockup", QT_TRANSLATE_NOOP("CameraControls", "Mirror Lockup:"), 16, false},
    {"PixelShiftMode", QT_TRANSLATE_NOOP("CameraControls", "Pixel Shift:"), 17, false},
    {"ControlMode", QT_TRANSLATE_NOOP("CameraControls", "Control Mode:"), 3, false},
};
// Rows shown only while the camera offers values for them.
bool row_is_optional(CameraPropertyType type)
{
    // The other rows stay visible without a connected camera and are merely emptied and disabled
    // by showProperty().
    return type == CAMERAPROPERTYTYPE_PixelShiftMode || type == CAMERAPROPERTYTYPE_ControlMode;
}

// Returns a temporary: callers use its constData() within the same call expression, because the
// pointer dies with the temporary at the end of that statement.
QByteArray slot_name(const char* prefix, const char* name, const char* arguments)
{
    return QByteArray(prefix) + name + arguments;
}

}  // namespace

namespace Ui {

// Holds plain pointers that are unset until setupUi() has run, apart from the step-button arrays.
// It has no destructor, so deleting it frees no widget; those created here with the form as parent
// are deleted by the form.
class CameraControls {
public:
    QVBoxLayout* verticalLayout;
    QGroupBox* groupBox_3;
    QGridLayout* gridLayout_5;
    QRadioButton* radioSingleCamera;
    QComboBox* comboCameraList;
    QRadioButton* radioMultipleCameras;
    QCheckBox* checkLimitToGroup;
    QComboBox* comboCameraGroup;
    QGridLayout* gridLayout;
    QPushButton* buttonConnect;
    QPushButton* buttonVideo;
    QPushButton* buttonShoot;
    QPushButton* buttonDisconnect;
    QPushButton* buttonAutofocus;
    QGridLayout* gridLayout_2;
    QLabel* label;
    QLabel* labelBatteryText;
    QLabel* labelBulbTimer;
    QDoubleSpinBox* spinBulbTimer;
    QLabel* labels[qx::CameraControls::num_rows];
    QComboBox* combos[qx::CameraControls::num_rows];
    // Null for rows whose RowSpec has no steps. Both arrays are filled together, so testing the
    // decrement button also answers for the increment button.
    QToolButton* decrements[qx::CameraControls::num_rows] = {};
    QToolButton* increments[qx::CameraControls::num_rows] = {};

    // Creates widgets and layouts first and sets their texts last, because retranslateUi()
    // dereferences the labels, buttons and combos made here.
    void setupUi(QWidget* form)
    {
        form->setObjectName("CameraControls");
        form->resize(317, 758);
        form->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        verticalLayout = qx::named<QVBoxLayout>(form, "verticalLayout");
        verticalLayout->setContentsMargins(6, 6, 6, 6);

        groupBox_3 = qx::named<QGroupBox>(form, "groupBox_3");
        gridLayout_5 = qx::named<QGridLayout>(groupBox_3, "gridLayout_5");
        gridLayout_5->setContentsMargins(4, 4, 4, 4);
        radioSingleCamera = qx::named<QRadioButton>(groupBox_3, "radioSingleCamera");
        radioSingleCamera->setChecked(true);
        gridLayout_5->addWidget(radioSingleCamera, 0, 0);
        comboCameraList = qx::named<QComboBox>(groupBox_3, "comboCameraList");
        comboCameraList->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
        gridLayout_5->addWidget(comboCameraList, 0, 1, 1, 2);
        radioMultipleCameras = qx::named<QRadioButton>(groupBox_3, "radioMultipleCameras");
        gridLayout_5->addWidget(radioMultipleCameras, 1, 0);
        checkLimitToGroup = qx::named<QCheckBox>(groupBox_3, "checkLimitToGroup");
        gridLayout_5->addWidget(checkLimitToGroup, 1, 1);
        comboCameraGroup = qx::named<QComboBox>(groupBox_3, "comboCameraGroup");
        comboCameraGroup->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
        gridLayout_5->addWidget(comboCameraGroup, 1, 2);
        verticalLayout->addWidget(groupBox_3);

        // Created without a parent; addLayout() below hands it over to the form's main layout.
        gridLayout = new QGridLayout();
        gridLayout->setObjectName("gridLayout");
        buttonConnect = qx::named<QPushButton>(form, "buttonConnect");
        gridLayout->addWidget(buttonConnect, 0, 0);
        buttonVideo = qx::named<QPushButton>(form, "buttonVideo");
        buttonVideo->setCheckable(true);
        gridLayout->addWidget(buttonVideo, 0, 1);
        buttonShoot = qx::named<QPushButton>(form, "buttonShoot");
        buttonShoot->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
        buttonShoot->setDefault(true);
        gridLayout->addWidget(buttonShoot, 0, 2, 2, 1);
        buttonDisconnect = qx::named<QPushButton>(form, "buttonDisconnect");
        gridLayout->addWidget(buttonDisconnect, 1, 0);
        buttonAutofocus = qx::named<QPushButton>(form, "buttonAutofocus");
        gridLayout->addWidget(buttonAutofocus, 1, 1);
        verticalLayout->addLayout(gridLayout);

        // Must exist before the first caption() or step() call, as both helpers add their widget
        // to this grid.
        gridLayout_2 = new QGridLayout();
        gridLayout_2->setObjectName("gridLayout_2");
        label = caption(form, "label", 1);
        labelBatteryText = qx::named<QLabel>(form, "labelBatteryText");
        labelBatteryText->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        QFont font = labelBatteryText->font();
        font.setItalic(false);
        labelBatteryText->setFont(font);
        gridLayout_2->addWidget(labelBatteryText, 1, 1);
        labelBulbTimer = caption(form, "labelBulbTimer", 2);
        spinBulbTimer = qx::named<QDoubleSpinBox>(form, "spinBulbTimer");
        spinBulbTimer->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        // A typed value outside the range moves to the nearer limit when editing ends, so 0
        // becomes 0.01 instead of reverting to the previous value.
        spinBulbTimer->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
        spinBulbTimer->setRange(0.01, 99999.99);
        spinBulbTimer->setValue(5);
        gridLayout_2->addWidget(spinBulbTimer, 2, 1);
        for (int i = 0; i < qx::CameraControls::num_rows; i++) {
            const RowSpec& spec = k_rows[i];
            labels[i] = caption(form, ("label" + QByteArray(spec.name)).constData(), spec.gridRow);
            combos[i] = new QComboBox(form);
            combos[i]->setObjectName("combo" + QByteArray(spec.name));
            // Column 0 holds the caption. A row with steps puts its combo in column 1 and the
            // buttons in columns 2 and 3; a row without them lets the combo span columns 1 to 3,
            // so the right edges line up.
            if (spec.steps) {
                gridLayout_2->addWidget(combos[i], spec.gridRow, 1);
                decrements[i] = step(form, "buttonDecr" + QByteArray(spec.name), spec.gridRow, 2, Qt::LeftArrow);
                increments[i] = step(form, "buttonIncr" + QByteArray(spec.name), spec.gridRow, 3, Qt::RightArrow);
            } else {
                gridLayout_2->addWidget(combos[i], spec.gridRow, 1, 1, 3);
            }
        }
        combos[CAMERAPROPERTYTYPE_Aperture]->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
        // These entries last until showProperty() first fills or empties the row; from then on the
        // list comes from the camera's own range.
        for (const char* item : {"Disk", "Card", "Both", "JPEG"})
            combos[CAMERAPROPERTYTYPE_Storage]->addItem(QString::fromLatin1(item));
        verticalLayout->addLayout(gridLayout_2);
        // The expanding spacer takes up spare height, which keeps the controls together at the top
        // of a tall panel.
        verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

        // Tab order follows the layout on screen instead of the order of creation: Storage, for
        // example, is created late but comes right after the bulb timer.
        std::vector<QWidget*> order = {radioSingleCamera, comboCameraList, radioMultipleCameras, checkLimitToGroup,
                                       comboCameraGroup,  buttonConnect,   buttonVideo,          buttonDisconnect,
                                       buttonAutofocus,   buttonShoot,     spinBulbTimer,        combos[CAMERAPROPERTYTYPE_Storage]};
        // Aperture, ShutterSpeed, ISO and Exposure are types 0 to 3 and all have step buttons.
        // Extending this loop to a type without them would put null pointers into the chain.
        for (int i = 0; i <= CAMERAPROPERTYTYPE_Exposure; i++)
            order.insert(order.end(), {combos[i], decrements[i], increments[i]});
        for (CameraPropertyType type :
             {CAMERAPROPERTYTYPE_Quality, CAMERAPROPERTYTYPE_ProgramMode, CAMERAPROPERTYTYPE_MeteringMode,
              CAMERAPROPERTYTYPE_WhiteBalance, CAMERAPROPERTYTYPE_ColourTemperature, CAMERAPROPERTYTYPE_FocusMode,
              CAMERAPROPERTYTYPE_DriveMode, CAMERAPROPERTYTYPE_MirrorLockup, CAMERAPROPERTYTYPE_PixelShiftMode})
            order.push_back(combos[type]);
        qx::set_tab_chain(order);
        retranslateUi(form);
    }

    void retranslateUi(QWidget* form)
    {
        auto tr = [](const char* text) { return QCoreApplication::translate("CameraControls", text); };
        form->setWindowTitle(tr("Camera Controls"));
        groupBox_3->setTitle(tr("Active Camera"));
        radioSingleCamera->setText(tr("Single"));
        radioMultipleCameras->setText(tr("Multiple"));
        checkLimitToGroup->setText(tr("Limit to group:"));
        buttonConnect->setText(tr("Connect"));
        buttonVideo->setText(tr("Video"));
        buttonShoot->setText(tr("Shoot"));
        buttonDisconnect->setText(tr("Disconnect"));
        buttonAutofocus->setText(tr("Auto Focus"));
        label->setText(tr("Power:"));
        // Placeholder until showCamera() writes the primary camera's power source and battery
        // level.
        labelBatteryText->setText(tr("100%"));
        labelBulbTimer->setText(tr("Bulb Timer:"));
        spinBulbTimer->setToolTip(tr("Set the exposure time for bulb shooting"));
        spinBulbTimer->setSuffix(tr(" seconds"));
        for (int i = 0; i < qx::CameraControls::num_rows; i++)
            labels[i]->setText(tr(k_rows[i].caption));
        combos[CAMERAPROPERTYTYPE_Exposure]->setToolTip(QString());
    }

private:
    // Makes a right-aligned label in column 0 of the property grid. It stays empty until
    // retranslateUi() sets its text, so a caption added here also needs a line there.
    QLabel* caption(QWidget* form, const char* name, int row)
    {
        auto* l = new QLabel(form);
        l->setObjectName(name);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        gridLayout_2->addWidget(l, row, 0);
        return l;
    }
    // Without text or icon a step button would be an empty, borderless square: it shows the style's
    // arrow for its direction (a style sheet may still give it a picture by object name).
    QToolButton* step(QWidget* form, const QByteArray& name, int row, int column, Qt::ArrowType arrow)
    {
        auto* b = new QToolButton(form);
        b->setObjectName(name);
        b->setArrowType(arrow);
        b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        // Caps the width alone; the height stays unlimited so that the button can follow its row.
        b->setMaximumSize(35, QWIDGETSIZE_MAX);
        gridLayout_2->addWidget(b, row, column);
        return b;
    }
};

}  // namespace Ui

namespace qx {

// Models and default values are set before the signals are connected, so filling the lists does
// not run the handlers on a half-built panel. The first selection is then made by the explicit
// calls at the end. Without an Actions object the selection steps are skipped.
CameraControls::CameraControls(QWidget* parent, Actions* actions)
    : QWidget(parent), m_ui(new Ui::CameraControls), m_actions(panel_actions(actions))
{
    m_ui->setupUi(this);
    for (int i = 0; i < num_rows; i++) {
        PropertyRow& row = m_rows[i];
        row.type = CameraPropertyType(i);
        row.label = m_ui->labels[i];
        row.combo = m_ui->combos[i];
        row.decrement = m_ui->decrements[i];
        row.increment = m_ui->increments[i];
    }

    GUIApplication* app = panel_application();
    m_cameraModel = new FilteredCameraModel(this);
    m_cameraModel->setStatuses({CAMERASTATUS_Ready, CAMERASTATUS_Busy, CAMERASTATUS_Disconnected, CAMERASTATUS_Error});
    m_cameraModel->filterGroup(false);
    m_cameraModel->setDynamicSortFilter(true);
    m_cameraModel->setSortCaseSensitivity(Qt::CaseSensitive);
    // Column 1 is also the column the combo displays, so the list is ordered by the text the user
    // sees, and dynamic sorting keeps it so when the data changes.
    m_cameraModel->sort(1, Qt::AscendingOrder);
    // Setting a model makes the combo pick its first enabled row. With an empty list the index
    // stays -1, which applySelection() turns into an invalid CameraId.
    m_ui->comboCameraList->setModel(m_cameraModel);
    m_ui->comboCameraList->setModelColumn(1);
    if (app && app->cameraGroupsModel())
        m_ui->comboCameraGroup->setModel(app->cameraGroupsModel());
    m_ui->radioSingleCamera->setChecked(true);

    connect_action(m_ui->buttonConnect, SIGNAL(clicked()), m_actions, "cameraConnect()");
    connect_action(m_ui->buttonDisconnect, SIGNAL(clicked()), m_actions, "cameraDisconnect()");
    connect_action(m_ui->buttonShoot, SIGNAL(clicked()), m_actions, "cameraShoot()");
    connect_action(m_ui->buttonAutofocus, SIGNAL(clicked()), m_actions, "cameraAutofocus()");
    // clicked() reports a user's click and not setChecked(), so showCamera() can mirror the video
    // state on the button without sending a command back.
    connect_action(m_ui->buttonVideo, SIGNAL(clicked(bool)), m_actions, "cameraEnableVideo(bool)");
    for (PropertyRow& row : m_rows) {
        const char* name = k_rows[row.type].name;
        // textActivated() fires when the user picks an entry, not when code changes the combo.
        // That lets showProperty() refill the list and set its current value without writing it to
        // the camera again.
        connect_action(row.combo, SIGNAL(textActivated(QString)), m_actions,
                       slot_name("cameraSet", name, "(QString)").constData());
        if (row.decrement) {
            connect_action(row.decrement, SIGNAL(clicked()), m_actions, slot_name("cameraDecr", name, "()").constData());
            connect_action(row.increment, SIGNAL(clicked()), m_actions, slot_name("cameraIncr", name, "()").constData());
        }
        // Stays disabled until showProperty() finds a connected camera whose property is
        // writeable.
        row.combo->setEnabled(false);
    }

    connect_action(m_ui->spinBulbTimer, SIGNAL(valueChanged(double)), m_actions, "cameraSetBulbTimer(double)");
    if (app) {
        connect(app, &GUIApplication::cameraUpdated, this, &CameraControls::handleCameraUpdated);
        connect(app, &GUIApplication::cameraDeleted, this, &CameraControls::handleCameraDeleted);
        connect(app, &GUIApplication::cameraPropertyUpdated, this, &CameraControls::handleCameraPropertyUpdated);
        connect(app, &GUIApplication::cameraPropertyDeleted, this, &CameraControls::handleCameraPropertyDeleted);
        connect(app, &GUIApplication::warningsUpdated, this, &CameraControls::handleWarningsUpdated);
        connect(app, &GUIApplication::camerasChanged, this, &CameraControls::handleCamerasChanged);
        connect(app, &GUIApplication::optionsChanged, this, &CameraControls::handleOptionsChanged);
    }
    if (m_actions)
        connect(m_actions, &Actions::cameraSelectionChanged, this, &CameraControls::handleCameraSelectionChanged);
    // This signal also fires when the model changes the current row, for instance on removal of
    // the chosen camera, so the selection follows the list. handleCameraSelectionChanged() has to
    // block it for that reason.
    connect(m_ui->comboCameraList, &QComboBox::currentIndexChanged, this, &CameraControls::handleCameraList);
    // The two radio buttons exclude each other, so Multiple toggles on every switch in either
    // direction and Single needs no connection of its own.
    connect(m_ui->radioMultipleCameras, &QRadioButton::toggled, this, &CameraControls::handleMultiMode);
    connect(m_ui->checkLimitToGroup, &QCheckBox::toggled, this, &CameraControls::handleLimitToGroup);
    connect(m_ui->comboCameraGroup, &QComboBox::currentTextChanged, this, &CameraControls::handleCameraGroup);

    // The spin box got its value of 5 before valueChanged was connected, so Actions must be told
    // the starting time explicitly.
    if (m_actions)
        QMetaObject::invokeMethod(m_actions, "cameraSetBulbTimer", Q_ARG(double, m_ui->spinBulbTimer->value()));
    handleMultiMode(false);
    applySelection();
    refresh();
}

CameraControls::~CameraControls()
{
    // The choice of cameras is kept in the options file; a new panel still starts with a single camera.
    if (Options* options = panel_options()) {
        string_from_qstring(options->cameraSelectionGroup, m_ui->comboCameraGroup->currentText());
        // Single wins even while the group box is ticked, since the tick survives a switch to
        // single mode. The group name above is stored in all three cases.
        const CameraSelectionMode mode = m_ui->radioSingleCamera->isChecked() ? CAMERASELECTION_Single
                                         : m_ui->checkLimitToGroup->isChecked() ? CAMERASELECTION_Group
                                                                                : CAMERASELECTION_All;
        options->cameraSelectionMode = String(*CameraSelectionMode_to_string(mode));
    }
    // Frees the pointer holder and not the widgets: QWidget's destructor deletes the children
    // afterwards, so they could still be read above.
    delete m_ui;
}

void CameraControls::handleCameraUpdated(CameraId cameraId)
{
    if (cameraId == m_cameraId)
        showCamera(SchemaContext().getCamera(cameraId));
}

// Showing an empty record clears m_cameraId, so later signals about the deleted camera no longer
// match.
void CameraControls::handleCameraDeleted(CameraId cameraId)
{
    if (cameraId == m_cameraId)
        showCamera(CameraRecord());
}

// A row whose property was not found keeps an invalid id, so an invalid propId can match such a
// row. Callers must check isValid() besides the null pointer.
CameraControls::PropertyRow* CameraControls::findRow(CameraPropertyId propId)
{
    for (PropertyRow& row : m_rows)
        if (row.propertyId == propId)
            return &row;
    return nullptr;
}

// Rows know just the property ids that showCamera() gave them, so updates for other cameras end
// here. The camera is read as well, because showProperty() decides by its connection status.
void CameraControls::handleCameraPropertyUpdated(CameraPropertyId propId)
{
    PropertyRow* row = findRow(propId);
    if (!row || !propId.isValid())
        return;
    SchemaContext context;
    const CameraPropertyRecord property = context.getCameraProperty(propId);
    showProperty(*row, context.getCamera(property.camera_id), property);
}

void CameraControls::handleCameraPropertyDeleted(CameraPropertyId propId)
{
    PropertyRow* row = findRow(propId);
    if (!row || !propId.isValid())
        return;
    showProperty(*row, CameraRecord(), CameraPropertyRecord());
}

void CameraControls::handleWarningsUpdated(qx::gridwarnings_t warnings)
{
    // One arg() call replaces both %1 markers, since they carry the same number; the warning
    // colour comes out as #f48120 in both rules.
    const QString format("QLabel { color: %1; } QGroupBox::title { color: %1; }");
    const QString normal = format.arg(QColor(255, 255, 255).name());
    const QString warning = format.arg(QColor(244, 129, 32).name());
    const Options* options = panel_options();
    // Without an options object, mismatches are still highlighted.
    const bool show = options ? options->showMismatchWarning : true;
    for (PropertyRow& row : m_rows)
        row.label->setStyleSheet(show && warnings.property_mismatch[row.type] ? warning : normal);
    refresh();
}

// Follows a primary camera chosen outside the panel by finding its id in the list. If the filter
// model does not hold that camera, the list keeps its current entry.
void CameraControls::handleCameraSelectionChanged()
{
    if (!m_actions)
        return;
    const CameraId primary = m_actions->primaryCameraId();
    QComboBox* list = m_ui->comboCameraList;
    for (int i = 0; i < list->count(); i++) {
        if (cameraIdFromIndex(m_cameraModel->index(i, list->modelColumn())) == primary) {
            // The selection was made elsewhere: following it must not select again.
            const QSignalBlocker blocker(list);
            list->setCurrentIndex(i);
            return;
        }
    }
}

void CameraControls::handleCamerasChanged()
{
    refresh();
}

void CameraControls::handleCameraList(int)
{
    applySelection();
}

// The group list needs both Multiple and the tick. Switching to Single disables the check box but
// leaves it ticked, so going back to Multiple enables the group list again.
void CameraControls::handleMultiMode(bool isEnabled)
{
    m_ui->checkLimitToGroup->setEnabled(isEnabled);
    m_ui->comboCameraGroup->setEnabled(isEnabled && m_ui->checkLimitToGroup->isChecked());
    applySelection();
}

void CameraControls::handleLimitToGroup(bool limitToGroup)
{
    // No test for multiple mode is needed for a user's click, as handleMultiMode() keeps the check
    // box disabled in single mode.
    m_ui->comboCameraGroup->setEnabled(limitToGroup);
    applySelection();
}

void CameraControls::handleCameraGroup(const QString&)
{
    applySelection();
}

// The highlighting depends on showMismatchWarning, so the labels are coloured again from the
// grid's current warnings; without a grid nothing changes.
void CameraControls::handleOptionsChanged()
{
    if (grid_t* grid = panel_grid())
        handleWarningsUpdated(*grid_warnings(*grid));
}

// Qt gives no focus to a disabled widget, so the call has no effect on a row that showProperty()
// has disabled.
void CameraControls::focusRow(CameraPropertyType type)
{
    m_rows[type].combo->setFocus(Qt::ShortcutFocusReason);
}

void CameraControls::selectAperture() { focusRow(CAMERAPROPERTYTYPE_Aperture); }
void CameraControls::selectShutterSpeed() { focusRow(CAMERAPROPERTYTYPE_ShutterSpeed); }
void CameraControls::selectISO() { focusRow(CAMERAPROPERTYTYPE_ISO); }
void CameraControls::selectExposure() { focusRow(CAMERAPROPERTYTYPE_Exposure); }
void CameraControls::selectQuality() { focusRow(CAMERAPROPERTYTYPE_Quality); }
void CameraControls::selectProgramMode() { focusRow(CAMERAPROPERTYTYPE_ProgramMode); }
void CameraControls::selectMeteringMode() { focusRow(CAMERAPROPERTYTYPE_MeteringMode); }
void CameraControls::selectFocusMode() { focusRow(CAMERAPROPERTYTYPE_FocusMode); }
void CameraControls::selectDriveMode() { focusRow(CAMERAPROPERTYTYPE_DriveMode); }
void CameraControls::selectWhiteBalance() { focusRow(CAMERAPROPERTYTYPE_WhiteBalance); }
void CameraControls::selectColourTemperature() { focusRow(CAMERAPROPERTYTYPE_ColourTemperature); }
void CameraControls::selectStorage() { focusRow(CAMERAPROPERTYTYPE_Storage); }
void CameraControls::selectMirrorLockup() { focusRow(CAMERAPROPERTYTYPE_MirrorLockup); }
void CameraControls::selectPixelShiftMode() { focusRow(CAMERAPROPERTYTYPE_PixelShiftMode); }
void CameraControls::selectControlMode() { focusRow(CAMERAPROPERTYTYPE_ControlMode); }

void CameraControls::showEvent(QShowEvent* event)
{
    refresh();
    QWidget::showEvent(event);
}

// Passes the list's current camera along in all three modes, so changing the list entry matters
// for a group or for all cameras too. The closing refresh() shows whichever camera Actions then
// reports as primary.
void CameraControls::applySelection()
{
    if (!m_actions)
        return;
    QComboBox* list = m_ui->comboCameraList;
    const CameraId id =
        list->currentIndex() >= 0 ? cameraIdFromIndex(m_cameraModel->index(list->currentIndex(), list->modelColumn()))
                                  : CameraId();
    if (m_ui->radioSingleCamera->isChecked()) {
        m_actions->selectCamera(id);
    } else if (m_ui->checkLimitToGroup->isChecked()) {
        String group;
        string_from_qstring(group, m_ui->comboCameraGroup->currentText());
        m_actions->selectCameraGroup(group, id);
    } else {
        m_actions->selectAllCameras(id);
    }
    refresh();
}

// Asks Actions for the primary camera instead of reading the list, because the two can differ when
// the list does not contain that camera.
void CameraControls::refresh()
{
    const CameraId primary = m_actions ? m_actions->primaryCameraId() : CameraId();
    showCamera(SchemaContext().getCamera(primary));
}

// Updates buttons, bulb timer and battery on every call, but reloads the property rows just when
// the camera or its connected state has changed.
void CameraControls::showCamera(const CameraRecord& camera)
{
    const bool connected = CameraStatus_is_connected(camera.status);
    const bool valid = camera.id.isValid();
    m_ui->buttonShoot->setEnabled(connected && camera.capture_is_supported && !camera.mirrorlockup_is_enabled);
    m_ui->buttonAutofocus->setEnabled(camera.autofocus_is_supported);
    m_ui->buttonVideo->setEnabled(camera.video_is_supported);
    // The casts give the braced list a single element type, which the range loop needs to deduce
    // it.
    for (QWidget* w : {static_cast<QWidget*>(m_ui->spinBulbTimer), static_cast<QWidget*>(m_ui->labelBulbTimer)}) {
        w->setEnabled(camera.bulb_is_enabled);
        w->setVisible(camera.bulb_is_enabled);
    }
    m_ui->buttonVideo->setChecked(camera.video_is_enabled);
    m_ui->buttonVideo->setText(camera.video_is_enabled ? tr("STOP Video") : tr("Video"));

    const CameraSelectionMode mode = m_actions ? m_actions->cameraSelection().mode : CAMERASELECTION_None;
    // Several cameras may be in different states, so the primary one's connection says too little:
    // both buttons are offered. In the other modes at most one of them is enabled.
    if (mode == CAMERASELECTION_Multiple || mode == CAMERASELECTION_Group || mode == CAMERASELECTION_All) {
        m_ui->buttonConnect->setEnabled(valid);
        m_ui->buttonDisconnect->setEnabled(valid);
    } else if (connected) {
        m_ui->buttonConnect->setEnabled(false);
        m_ui->buttonDisconnect->setEnabled(valid);
    } else {
        m_ui->buttonConnect->setEnabled(valid);
        m_ui->buttonDisconnect->setEnabled(false);
    }

    String battery;
    powersource_format(&battery, camera.powersource, camera.battery_level);
    m_ui->labelBatteryText->setText(qstring_from_string(battery));

    // Must be worked out before the next line overwrites m_cameraStatus. Comparing the connected
    // state and not the raw status means that a change between two connected states leaves the
    // rows alone.
    const bool wasConnected = CameraStatus_is_connected(CameraStatus(m_cameraStatus));
    m_cameraStatus = uint8_t(camera.status);
    if (camera.id == m_cameraId && connected == wasConnected)
        return;  // single property changes reach the rows through handleCameraPropertyUpdated
    // Stored before the rows are filled, so that the next call for the same camera in the same
    // connected state stops at the check above.
    m_cameraId = camera.id;
    SchemaContext context;
    for (PropertyRow& row : m_rows)
        showProperty(row, camera, context.findCameraPropertyByCameraId(camera.id, row.type));
}

// Fills one row from the given records: a connected camera supplies list, value and writeability,
// while any other state empties and disables the row. Nothing is read from the database here, so
// callers must pass a camera and property that belong together.
void CameraControls::showProperty(PropertyRow& row, const CameraRecord& camera, const CameraPropertyRecord& property)
{
    QComboBox* combo = row.combo;
    if (CameraStatus_is_connected(camera.status)) {
        combo->clear();
        for (const string_t& value : property.range)
            combo->addItem(qstring_from_string(value));
        if (row_is_optional(row.type)) {
            // An empty range hides both caption and combo, and a later update that brings values
            // shows them again.
            const bool offered = !stringarray_is_empty(property.range);
            row.label->setVisible(offered);
            combo->setVisible(offered);
        }
        // No current item when the camera's value is not among the values it offers.
        combo->setCurrentIndex(
            combo->findText(qstring_from_string(property.value), Qt::MatchExactly | Qt::MatchCaseSensitive));
        for (QWidget* w : {static_cast<QWidget*>(combo), static_cast<QWidget*>(row.decrement),
                           static_cast<QWidget*>(row.increment)})
            set_enabled_if_changed(w, property.is_writeable);
    } else {
        // Spares an already empty combo a needless reset when a camera that is not connected is
        // shown repeatedly.
        if (combo->count() > 0)
            combo->clear();
        for (QWidget* w : {static_cast<QWidget*>(combo), static_cast<QWidget*>(row.decrement),
                           static_cast<QWidget*>(row.increment)})
            set_enabled_if_changed(w, false);
        if (row_is_optional(row.type)) {
            row.label->hide();
            combo->hide();
        }
    }
    // Set in both branches, since findRow() matches later signals by this id. After a deletion the
    // empty record replaces the old id, so the row stops answering to it.
    row.propertyId = property.id;
}

}  // namespace qx
