/*
 * Shows the cameras in a sortable, filterable table with editing in the cells, and puts camera
 * commands, column choice, filters and default settings around it. The constructor builds the
 * widgets, attaches the model and delegate, connects the signals and then loads the stored filters
 * and options, and much of that order matters. The delegate opens a list of allowed values for
 * camera properties and a text editor for other columns, and writes to the model what the user
 * chose or typed. Filter and option controls share the application's options: populate methods
 * read them with signals blocked, handlers write them back and call apply(). Catalogue signals
 * refill the group and node filters while the window is open.
 */
#include "app/gui/widget/widget_cameradb.h"

#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/model/model_cameragrid.h"
#include "app/gui/model/model_cameramenu.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_dbwindow.h"
#include "app/gui/widget/widget_panel.h"
#include "app/options.h"
#include "qx/camera/camera.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMetaProperty>
#include <QPushButton>
#include <QSet>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace qx {

namespace {

// Translates under the fixed context "CameraDBWidget", so translations of the form's texts have to
// be filed under exactly that name.
QString form_text(const char* text) { return QCoreApplication::translate("CameraDBWidget", text); }

// Splits the columns into the two kinds the delegate treats differently: camera properties get a
// list of values, the others the standard editor.
bool is_property_column(int column) { return cameraPropertyOfColumn(column) != CAMERAPROPERTYTYPE_Invalid; }

// Labels for the column chooser, listed by column position: "Status" is 0, "Name" 1, "Serial" 6.
// An entry added or moved here has to match the table's own column order.
const char* const k_columnNames[] = {
    "Status", "Name",  "Group", "Node",     "Make",        "Model",       "Serial",  "Power",
    "USB Rate", "Batch", "Live View", "Aperture", "Shutter", "ISO", "Exp +/-", "Quality",
    "Program", "Metering", "WB", "Colour Temp", "Focus", "Drive", "Storage", "MLU",
    "Pixel Shift", "Control", "Power Zoom", "Cards", "Clock", "Trigger Index", "Orientation",
};

// Position of "Serial" in k_columnNames, counted from 0; the two have to change together.
constexpr int k_serialColumn = 6;

// The status filter's entries in menu order.
constexpr CameraStatus k_statusEntries[] = {
    CAMERASTATUS_Ready, CAMERASTATUS_Busy, CAMERASTATUS_Disconnected,
    CAMERASTATUS_Lost,  CAMERASTATUS_Absent, CAMERASTATUS_Error,
};

// The chosen text itself is stored in defaultFocusMode and looked up again by text, so rewording
// an entry would cut saved options off from it.
const char* const k_focusModes[] = {"Not set", "AF Single", "AF Continuous", "AF Auto", "MF"};

// The value a text editor was filled with, kept on the editor itself.
const char k_openedWith[] = "qxOpenedWith";

// Reads the property Qt marks as the editor's user property, for a line edit its text. An editor
// without one gives an invalid value, and two invalid values compare equal, so callers check
// validity before they compare.
QVariant editor_value(const QWidget* editor)
{
    const QMetaProperty property = editor->metaObject()->userProperty();
    return property.isValid() ? property.read(editor) : QVariant();
}

// QPushButton::setMenu does not take ownership, so the menu is parented to `owner`, which deletes
// it.
QMenu* add_menu(QPushButton* button, QWidget* owner)
{
    auto* menu = new QMenu(owner);
    button->setMenu(menu);
    return menu;
}

}  // namespace

// ---- delegate --------------------------------------------------------------------------------------

CameraDBDelegate::CameraDBDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// Raises m_editorNeedsData so that the setEditorData call that follows fills the new editor once.
// The returned combo box is still empty; its values come from the catalogue in setEditorData.
QWidget* CameraDBDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const
{
    m_editorNeedsData = true;
    if (!is_property_column(index.column()))
        return QStyledItemDelegate::createEditor(parent, option, index);
    auto* combo = new QComboBox(parent);
    // `activated` is sent only for a choice by the user, so filling the list and setting its index
    // in setEditorData does not commit anything.
    connect(combo, &QComboBox::activated, this, &CameraDBDelegate::closeWidgetEditor);
    return combo;
}

void CameraDBDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    // The view calls this again whenever the cell's data changes while the editor is open. Filling
    // again would wipe half-typed text or rebuild a list the user is choosing from, so only the
    // first call after createEditor passes.
    if (!m_editorNeedsData)
        return;
    m_editorNeedsData = false;
    const CameraId cameraId = cameraIdFromIndex(index);
    if (cameraId.id <= 0)
        return;
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (!is_property_column(index.column()) || !combo) {
        QStyledItemDelegate::setEditorData(editor, index);
        // The value is read back from the editor, not taken from the index, so later comparisons
        // are between values of the same form.
        editor->setProperty(k_openedWith, editor_value(editor));
        // Only text editors are remembered here, so refreshOpenEditor does not touch an open combo
        // box.
        m_openEditor = editor;
        m_openIndex = index;
        return;
    }
    SchemaContext context(true);
    const CameraPropertyType type = cameraPropertyOfColumn(index.column());
    const CameraPropertyRecord property = context.findCameraPropertyByCameraId(cameraId, type);
    const CameraRecord camera = context.getCamera(cameraId);
    combo->clear();
    // A camera that is not connected gets an empty, disabled list. Its current index is -1, which
    // setModelData takes as nothing chosen.
    if (!CameraStatus_is_connected(camera.status)) {
        combo->setEnabled(false);
        return;
    }
    for (const string_t& value : property.range)
        combo->addItem(qstring_from_string(value));
    // No item equal to the value selects nothing: a refilled combo box would otherwise sit on its first
    // item, and a focus-out would send that to the cameras.
    combo->setCurrentIndex(combo->findText(qstring_from_string(property.value), Qt::MatchExactly | Qt::MatchCaseSensitive));
    // A property that cannot be written still shows its values, but in a disabled combo box.
    combo->setEnabled(property.is_writeable);
    combo->showPopup();
}

// Text columns go through the base class, and only if the text differs from what the editor opened
// with. A property column writes the text of the selected entry, without such a comparison, so the
// entry it opened with is written too if it is still selected at commit.
void CameraDBDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    if (!is_property_column(index.column())) {
        // An editor left open keeps the text it opened with; writing that back would undo a rename
        // made meanwhile from the menu or by another computer. Only what the person typed is sent.
        const QVariant openedWith = editor->property(k_openedWith);
        // Opened with "A" and still "A": nothing is written. Changed to "B": "B" is written.
        // Typing "B" and then going back to "A" also writes nothing.
        if (openedWith.isValid() && editor_value(editor) == openedWith)
            return;
        QStyledItemDelegate::setModelData(editor, model, index);
        return;
    }
    auto* combo = qobject_cast<QComboBox*>(editor);
    // Nothing chosen (an unmatched value, a disconnected camera) sends nothing.
    if (combo && combo->currentIndex() >= 0)
        model->setData(index, combo->currentText(), Qt::EditRole);
}

// Receives the model's dataChanged and brings an open but untouched text editor up to date, which
// setEditorData refuses to do after its first call.
void CameraDBDelegate::refreshOpenEditor(const QModelIndex& topLeft, const QModelIndex& bottomRight)
{
    QWidget* editor = m_openEditor.data();
    // Only rows are compared, so a change in another column of the same row also refills the
    // editor. With the editor in row 4, a change of rows 2 to 5 goes on and one of rows 5 to 9
    // stops here.
    if (!editor || !m_openIndex.isValid() || m_openIndex.row() < topLeft.row() || m_openIndex.row() > bottomRight.row())
        return;
    const QVariant openedWith = editor->property(k_openedWith);
    // What the person has typed so far stays; an untouched editor shows the row's new value.
    if (!openedWith.isValid() || editor_value(editor) != openedWith)
        return;
    // Calls the base class directly, because this class's own override would return at once with
    // m_editorNeedsData already cleared.
    QStyledItemDelegate::setEditorData(editor, m_openIndex);
    // The refreshed value becomes the new starting point. With the old one kept, setModelData
    // would take the refreshed text for something the user typed and write it back.
    editor->setProperty(k_openedWith, editor_value(editor));
}

// Relies on sender() being the combo box, so it works only as a slot reached through a signal and
// must not be called directly.
void CameraDBDelegate::closeWidgetEditor()
{
    auto* editor = qobject_cast<QWidget*>(sender());
    // The commit has to come first: it makes the view call setModelData, which reads the editor
    // that closeEditor then dismisses. NoHint keeps the view from moving on to edit another cell.
    emit commitData(editor);
    emit closeEditor(editor, QAbstractItemDelegate::NoHint);
}

// ---- window ----------------------------------------------------------------------------------------

void CameraDBWidget::setupUi()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("CameraDBWidget"));
    resize(864, 317);
    setWindowTitle(form_text("Cameras"));
    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setContentsMargins(6, 6, 6, 6);

    auto* commands = new QHBoxLayout();
    commands->setObjectName(QStringLiteral("horizontalLayout_2"));
    buttonOptions = named<QToolButton>(this, "buttonOptions");
    buttonOptions->setToolTip(form_text("Options"));
    buttonCamera = named<QPushButton>(this, "buttonCamera");
    buttonCamera->setText(form_text("Selected Camera"));
    buttonFormat = named<QPushButton>(this, "buttonFormat");
    buttonFormat->setText(form_text("Format"));
    buttonImportPhotos = named<QPushButton>(this, "buttonImportPhotos");
    buttonImportPhotos->setText(form_text("Import"));
    buttonClocks = named<QPushButton>(this, "buttonClocks");
    buttonClocks->setText(form_text("Clocks"));
    buttonDetect = named<QPushButton>(this, "buttonDetect");
    buttonDetect->setText(form_text("Detect"));
    buttonAddDebugCamera = named<QPushButton>(this, "buttonAddDebugCamera");
    buttonAddDebugCamera->setText(form_text("Add Debug Camera"));
    for (QWidget* w : std::initializer_list<QWidget*>{buttonOptions, buttonCamera, buttonFormat, buttonImportPhotos,
                                                        buttonClocks, buttonDetect, buttonAddDebugCamera})
        commands->addWidget(w);
    commands->addStretch();
    verticalLayout->addLayout(commands);

    auto* selection = new QHBoxLayout();
    selection->setObjectName(QStringLiteral("horizontalLayout"));
    labelSelection = named<QLabel>(this, "labelSelection");
    labelSelection->setText(form_text("No cameras selected"));
    buttonShowColumns = named<QPushButton>(this, "buttonShowColumns");
    buttonShowColumns->setText(form_text("Columns"));
    buttonShowColumns->setToolTip(form_text("Show or hide specific table columns"));
    buttonRefresh = named<QToolButton>(this, "buttonRefresh");
    buttonRefresh->setToolTip(form_text("Refresh information in table"));
    buttonFilters = named<QToolButton>(this, "buttonFilters");
    buttonFilters->setCheckable(true);
    buttonFilters->setToolTip(form_text("Show Filters"));
    selection->addWidget(labelSelection);
    selection->addStretch();
    selection->addWidget(buttonShowColumns);
    selection->addWidget(buttonRefresh);
    selection->addWidget(buttonFilters);
    verticalLayout->addLayout(selection);

    // Holds the group, node and status filters in one widget, so a single setVisible call shows or
    // hides them together.
    filterBar = named<QWidget>(this, "filterBar");
    auto* filterLayout = new QHBoxLayout(filterBar);
    filterLayout->setObjectName(QStringLiteral("filterLayout"));
    filterLayout->setSpacing(6);
    filterLayout->setContentsMargins(0, 0, 0, 0);
    filterLayout->addStretch();
    auto* labelFilterGroup = named<QLabel>(filterBar, "labelFilterGroup");
    labelFilterGroup->setText(form_text("Group:"));
    comboCameraGroup = named<QComboBox>(filterBar, "comboCameraGroup");
    auto* labelFilterNode = named<QLabel>(filterBar, "labelFilterNode");
    labelFilterNode->setText(form_text("Node:"));
    comboNode = named<QComboBox>(filterBar, "comboNode");
    // The width follows a minimum of three characters instead of the longest entry, so a long
    // group or node name cannot stretch the filter bar.
    for (QComboBox* combo : {comboCameraGroup, comboNode}) {
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        combo->setMinimumContentsLength(3);
    }
    buttonFilterStatus = named<QPushButton>(filterBar, "buttonFilterStatus");
    buttonFilterStatus->setText(form_text("Status"));
    filterLayout->addWidget(labelFilterGroup);
    filterLayout->addWidget(comboCameraGroup);
    filterLayout->addWidget(labelFilterNode);
    filterLayout->addWidget(comboNode);
    filterLayout->addWidget(buttonFilterStatus);
    verticalLayout->addWidget(filterBar);

    table = named<QTableView>(this, "table");
    verticalLayout->addWidget(table);

    // The panel is built here with the rest of the form; the constructor then hands it to
    // attach_options_popup together with buttonOptions.
    optionsPanel = named<QWidget>(this, "optionsPanel");
    auto* optionsLayout = new QVBoxLayout(optionsPanel);
    optionsLayout->setObjectName(QStringLiteral("optionsLayout"));
    optionsLayout->setContentsMargins(9, 9, 9, 9);
    auto* groupBox_3 = named<QGroupBox>(optionsPanel, "groupBox_3");
    groupBox_3->setTitle(form_text("Camera Options"));
    auto* verticalLayout_7 = new QVBoxLayout(groupBox_3);
    verticalLayout_7->setObjectName(QStringLiteral("verticalLayout_7"));
    // Boxes appear in the order of the calls below, because each call appends to the same layout.
    auto check = [&](const char* name, const char* text) {
        auto* box = named<QCheckBox>(groupBox_3, name);
        box->setText(form_text(text));
        verticalLayout_7->addWidget(box);
        return box;
    };
    check_autoConnect = check("check_autoConnect", "Auto Connect Cameras");
    check_autoSynchroniseTime = check("check_autoSynchroniseTime", "Auto Synchronise Time");
    check_autoImport = check("check_autoImport", "Auto Import Photos");
    check_showMismatchWarning = check("check_showMismatchWarning", "Show Warning for Camera Settings Mismatch");
    check_showCameraLostPopup = check("check_showCameraLostPopup", "Show Popup Window for Camera Disconnection");
    auto* groupBox_6 = named<QGroupBox>(optionsPanel, "groupBox_6");
    groupBox_6->setTitle(form_text("Default Camera Settings"));
    auto* formLayout = new QFormLayout(groupBox_6);
    formLayout->setObjectName(QStringLiteral("formLayout"));
    formLayout->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Returns the combo box empty; the constructor fills it before any signal is connected to it.
    auto row = [&](const char* labelName, const char* text, const char* comboName) {
        auto* label = named<QLabel>(groupBox_6, labelName);
        label->setText(form_text(text));
        auto* combo = named<QComboBox>(groupBox_6, comboName);
        formLayout->addRow(label, combo);
        return combo;
    };
    combo_defaultStorage = row("label_11", "Camera Storage:", "combo_defaultStorage");
    combo_defaultControlMode = row("label", "Control Mode:", "combo_defaultControlMode");
    combo_defaultFocusMode = row("label_51", "Focus Mode:", "combo_defaultFocusMode");
    optionsLayout->addWidget(groupBox_3);
    optionsLayout->addWidget(groupBox_6);
    verticalLayout->addWidget(optionsPanel);

    set_tab_chain({buttonOptions, buttonCamera, buttonFormat, buttonClocks, buttonDetect, buttonAddDebugCamera,
                   buttonShowColumns, buttonRefresh, buttonFilters, comboCameraGroup, comboNode, buttonFilterStatus,
                   table});
}

CameraDBWidget::CameraDBWidget(QWidget* parent) : QWidget(parent)
{
    // Has to run first: the rest of the constructor uses the widget pointers it sets.
    setupUi();
    attach_options_popup(buttonOptions, optionsPanel, this);

    // Both filters start switched off; populateGroupCombo and populateNodeCombo turn them on at
    // the end of the constructor if a stored choice applies.
    m_model.filterGroup(false);
    m_model.filterNode(false);
    m_model.setGroup(QString());
    // Rows are sorted and filtered again when their data changes, so a camera whose status or
    // group changes moves, appears or disappears without a refresh.
    m_model.setDynamicSortFilter(true);
    m_model.setSortCaseSensitivity(Qt::CaseSensitive);

    // The header has no sections to restore, and the table no selection model to connect to, until
    // a model is set, so this precedes both.
    table->setModel(&m_model);
    setup_db_table(table, k_serialColumn);
    // With these triggers a cell opens its editor as soon as it becomes current. Editors therefore
    // often sit open untouched, which is what the delegate's comparison with the opening value is
    // for.
    table->setEditTriggers(QAbstractItemView::AllEditTriggers);
    auto* delegate = new CameraDBDelegate(this);
    table->setItemDelegate(delegate);
    connect(&m_model, &QAbstractItemModel::dataChanged, delegate, &CameraDBDelegate::refreshOpenEditor);

    Options* options = panel_options();
    if (options)
        restore_header_state(table->horizontalHeader(), options->cameradbState);
    // Simulated cameras share a model name: the serial column, the one that tells them apart, must
    // not be cut off at the window's edge, however narrow the window. A header the user arranged
    // before is kept as it was.
    if (!options || options->cameradbState.num_bytes == 0)
        fit_columns_to_content(table, k_serialColumn);

    GUIApplication* app = panel_application();
    // Without a grid no command hub is created here. The menus are still built, but the
    // connections that need the hub are skipped.
    grid_t* grid = panel_grid();
    if (grid)
        m_actions = new Actions(*grid, this);

    QMenu* clocks = add_menu(buttonClocks, this);
    QAction* checkClocks = clocks->addAction(QIcon(QStringLiteral(":/icons/v4/clock--arrow.svg")), tr("Check camera clocks"));
    QAction* syncClocks = clocks->addAction(QIcon(QStringLiteral(":/icons/v4/clock--pencil.svg")), tr("Synchronise to local time"));
    if (m_actions) {
        auto* cameraMenu = new CameraMenu(m_actions, this);
        buttonCamera->setMenu(cameraMenu);
        // The table sends customContextMenuRequested only under this policy. The same menu object
        // serves the button and the right click, and selectionChanged keeps it told of the
        // selection.
        table->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, cameraMenu,
                &CameraMenu::setCameraSelection);
        connect(table, &QWidget::customContextMenuRequested, cameraMenu, &CameraMenu::popupFromTable);
    }

    QMenu* format = add_menu(buttonFormat, this);
    QAction* formatSelected = format->addAction(tr("Format selected cameras"));
    QAction* formatAll = format->addAction(tr("Format all cameras"));
    QMenu* import = add_menu(buttonImportPhotos, this);
    QAction* importSelected = import->addAction(tr("Import photos from selected cameras"));
    QAction* importAll = import->addAction(tr("Import photos from all cameras"));
    if (m_actions) {
        connect(checkClocks, &QAction::triggered, m_actions, &Actions::checkClocks);
        connect(syncClocks, &QAction::triggered, m_actions, &Actions::syncClocks);
        connect(formatSelected, &QAction::triggered, m_actions, &Actions::cameraFormat);
        connect(formatAll, &QAction::triggered, m_actions, &Actions::cameraFormatAll);
        connect(importSelected, &QAction::triggered, m_actions, &Actions::cameraImportPhotos);
        connect(importAll, &QAction::triggered, m_actions, &Actions::cameraImportPhotosAll);
        connect(buttonDetect, &QPushButton::clicked, m_actions, &Actions::detectCameras);
    }
    QStringList columns;
    for (const char* name : k_columnNames)
        columns << QString::fromLatin1(name);
    // The slot is named by a string and looked up at run time: renaming setColumnVisible or
    // changing its parameter would still compile, but the menu would stop working.
    buttonShowColumns->setMenu(make_column_chooser(columns, table->horizontalHeader(), this, SLOT(setColumnVisible(bool))));

    // The bounds are written out and inclusive: values 0 to 3 here and 0 to 2 for the control
    // mode. A value added to either enum does not show up until its bound is raised.
    for (StorageTarget value = StorageTarget(0); value <= StorageTarget(3); value = StorageTarget(value + 1))
        combo_defaultStorage->addItem(qstring_from_string(*StorageTarget_to_string(value)));
    for (ControlMode value = ControlMode(0); value <= ControlMode(2); value = ControlMode(value + 1))
        combo_defaultControlMode->addItem(qstring_from_string(*ControlMode_to_string(value)));
    for (const char* mode : k_focusModes)
        combo_defaultFocusMode->addItem(QString::fromLatin1(mode));
    for (QComboBox* combo : {combo_defaultStorage, combo_defaultControlMode, combo_defaultFocusMode})
        combo->setCurrentIndex(0);

    // The label shows both a row count and a selection count, so it follows selection changes as
    // well as rows that come and go, including those a filter adds or removes.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &CameraDBWidget::updateSelection);
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &CameraDBWidget::updateSelection);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &CameraDBWidget::updateSelection);
    // A reset of the shared model (the refresh button) changes the count too.
    connect(&m_model, &QAbstractItemModel::modelReset, this, &CameraDBWidget::updateSelection);
    if (app) {
        connect(app, &GUIApplication::optionsChanged, this, &CameraDBWidget::populateOptions);
        connect(app, &GUIApplication::cameraMetadataInserted, this, &CameraDBWidget::populateGroupCombo);
        connect(app, &GUIApplication::cameraMetadataUpdated, this, &CameraDBWidget::populateGroupCombo);
        connect(app, &GUIApplication::cameraMetadataDeleted, this, &CameraDBWidget::populateGroupCombo);
        connect(app, &GUIApplication::nodeInserted, this, &CameraDBWidget::populateNodeCombo);
        connect(app, &GUIApplication::nodeUpdated, this, &CameraDBWidget::populateNodeCombo);
        connect(app, &GUIApplication::nodeDeleted, this, &CameraDBWidget::populateNodeCombo);
        if (SqliteModel* cameras = app->cameraGridModel())
            connect(buttonRefresh, &QToolButton::clicked, cameras, &SqliteModel::resetRecords);
    }
    // Connected only after the combo boxes are filled. Adding the first item already changes the
    // current index, and handleOptionsUpdated would then store the still unset controls over the
    // user's options.
    for (QCheckBox* box : {check_autoConnect, check_autoSynchroniseTime, check_autoImport, check_showMismatchWarning,
                           check_showCameraLostPopup})
        connect(box, &QCheckBox::toggled, this, &CameraDBWidget::handleOptionsUpdated);
    for (QComboBox* combo : {combo_defaultStorage, combo_defaultControlMode, combo_defaultFocusMode})
        connect(combo, &QComboBox::currentIndexChanged, this, &CameraDBWidget::handleOptionsUpdated);
    connect(buttonFilters, &QToolButton::toggled, filterBar, &QWidget::setVisible);
    connect(buttonFilters, &QToolButton::toggled, this, &CameraDBWidget::handleOptionsUpdated);
    connect(buttonAddDebugCamera, &QPushButton::clicked, this, &CameraDBWidget::addDebugCamera);
    connect(comboCameraGroup, &QComboBox::currentIndexChanged, this, &CameraDBWidget::handleFilterGroupChanged);
    connect(comboNode, &QComboBox::currentIndexChanged, this, &CameraDBWidget::handleFilterNodeChanged);
    // Takes effect only if the direct parent is the main window; with another parent or none the
    // cast gives null and nothing is connected.
    if (auto* window = qobject_cast<MainWindow*>(parent))
        connect(window, &MainWindow::layoutReset, this, &CameraDBWidget::hideFilters);

    QMenu* statuses = add_menu(buttonFilterStatus, this);
    // The stored form is the checked entries' names joined by commas, as handleFilterStatusChanged
    // writes it: "A,B" becomes the two names A and B.
    const QStringList stored = options ? qstring_from_string(options->cameradbFilterStatus).split(QLatin1Char(','))
                                       : QStringList();
    // An empty stored string counts as a first start, and then the entries other than Absent are
    // checked.
    const bool firstStart = !options || options->cameradbFilterStatus.length == 0;
    for (CameraStatus status : k_statusEntries) {
        const QString name = qstring_from_string(*CameraStatus_to_string(status));
        QAction* entry = statuses->addAction(name);
        entry->setCheckable(true);
        entry->setData(int(status));
        // Set before the connection below. Otherwise each restored tick would run
        // handleFilterStatusChanged on a half-built menu and store a list lacking the entries
        // still to come.
        entry->setChecked(firstStart ? status != CAMERASTATUS_Absent : stored.contains(name));
        connect(entry, &QAction::toggled, this, &CameraDBWidget::handleFilterStatusChanged);
    }

    // The menu is complete now, so one call gives the model the restored statuses. The filters are
    // set up before updateSelection, so its first count is of the filtered rows.
    handleFilterStatusChanged();
    populateGroupCombo();
    populateNodeCombo();
    populateOptions();
    updateSelection();
}

// The table is a child widget and still exists while this body runs; the QWidget base destructor
// deletes it afterwards.
CameraDBWidget::~CameraDBWidget() { saveHeaderState(); }

// Copies the header layout into the options but does not call apply(). Without options it does
// nothing.
void CameraDBWidget::saveHeaderState()
{
    if (Options* options = panel_options())
        save_header_state(table->horizontalHeader(), options->cameradbState);
}

// Shared by the entries of the column menu; the column comes from the sender, and a negative
// result means there is none to change. The layout is saved at once, not only when the window is
// destroyed.
void CameraDBWidget::setColumnVisible(bool visible)
{
    const int column = column_of_sender(sender());
    if (column < 0)
        return;
    table->horizontalHeader()->setSectionHidden(column, !visible);
    saveHeaderState();
}

void CameraDBWidget::updateSelection()
{
    const int rows = m_model.rowCount();
    // selectedRows(0) gives one index for each fully selected row, so a selected camera counts
    // once however many columns the table has.
    const qsizetype selected = table->selectionModel() ? table->selectionModel()->selectedRows(0).size() : 0;
    // %n takes the row count and picks the plural form, %1 takes the selection: "5 camera(s), 2
    // selected". The row count covers only cameras that pass the filters.
    labelSelection->setText(tr("%n camera(s), %1 selected", "", rows).arg(selected));
}

void CameraDBWidget::populateOptions()
{
    const Options* options = panel_options();
    if (!options)
        return;
    {
        // Without the blockers the first changed control would run handleOptionsUpdated, which
        // stores every control. If autoConnect and autoImport both became true, ticking the first
        // box would write the second one's old false over the new value before it was shown.
        const QSignalBlocker b1(check_autoConnect), b2(check_autoSynchroniseTime), b3(check_autoImport),
            b4(check_showMismatchWarning), b5(check_showCameraLostPopup), b6(combo_defaultStorage),
            b7(combo_defaultControlMode), b8(combo_defaultFocusMode);
        check_autoConnect->setChecked(options->autoConnect);
        check_autoSynchroniseTime->setChecked(options->autoSynchroniseTime);
        check_autoImport->setChecked(options->autoImport);
        check_showMismatchWarning->setChecked(options->showMismatchWarning);
        check_showCameraLostPopup->setChecked(options->showCameraLostPopup);
        set_current_text(combo_defaultStorage, qstring_from_string(options->defaultStorage));
        set_current_text(combo_defaultControlMode, qstring_from_string(options->defaultControlMode));
        set_current_text(combo_defaultFocusMode, qstring_from_string(options->defaultFocusMode));
    }
    {
        const QSignalBlocker blocker(buttonFilters);
        buttonFilters->setChecked(options->cameradbShowFilters);
    }
    // The button's toggled signal normally shows or hides the bar, but it is blocked above, so the
    // visibility is set here.
    filterBar->setVisible(options->cameradbShowFilters);
}

// Writes all the controls, not just the one that changed, so they must already show the current
// options; populateOptions sees to that. Combo boxes are stored by their text.
void CameraDBWidget::handleOptionsUpdated()
{
    Options* options = panel_options();
    if (!options)
        return;
    options->autoConnect = check_autoConnect->isChecked();
    options->autoSynchroniseTime = check_autoSynchroniseTime->isChecked();
    options->autoImport = check_autoImport->isChecked();
    options->showMismatchWarning = check_showMismatchWarning->isChecked();
    options->showCameraLostPopup = check_showCameraLostPopup->isChecked();
    string_from_qstring(options->defaultStorage, combo_defaultStorage->currentText());
    string_from_qstring(options->defaultControlMode, combo_defaultControlMode->currentText());
    string_from_qstring(options->defaultFocusMode, combo_defaultFocusMode->currentText());
    options->cameradbShowFilters = buttonFilters->isChecked();
    options->apply();
}

// Passes the main window on, or null when there is no application object.
void CameraDBWidget::addDebugCamera()
{
    GUIApplication* app = panel_application();
    addTestCamera(app ? app->window() : nullptr);
}

// Refills a filter list from the catalogue, keeps the choice if it still exists and applies it to
// the model. The options are only read, so a stored name that is missing from the list falls back
// to ALL without being erased. `group` selects the group filter, otherwise the node filter.
void CameraDBWidget::populateFilterCombo(QComboBox* combo, const char* sql, bool group)
{
    // Clearing and filling change the current index; unblocked, that would reach applyFilterCombo
    // and store an empty filter in place of the user's.
    const QSignalBlocker blocker(combo);
    QString wanted;
    // The combo box has no current entry only before its first fill, and that is when the stored
    // option is used. Later calls keep what is selected now, ALL included.
    if (combo->currentIndex() >= 0)
        wanted = combo->currentData().toString();
    else if (const Options* options = panel_options())
        wanted = qstring_from_string(group ? options->cameradbFilterGroup : options->cameradbFilterNode);
    combo->clear();
    // The item's data, not its text, is the filter value: empty means no filter. A group that is
    // really named ALL therefore stays distinct, and the label can be translated.
    combo->addItem(tr("ALL"), QString());
    SchemaContext context(true);
    DbStatement statement;
    // If the query cannot be prepared, the list holds just ALL and the filter is switched off
    // below.
    if (statement.prepare(context.connection(), sql)) {
        {
            // The inner block ends the operation before the statement it runs on is released.
            DbOperation operation(statement);
            for (;;) {
                const Result<DbOperation::State> step = operation.step();
                // A failed step ends the loop just as the last row does; names read until then
                // stay in the list.
                if (!step.hasValue || step.value != DbOperation::Row)
                    break;
                const Result<String> name = operation.columnString(0);
                if (name.hasValue && name.value.length > 0) {
                    const QString text = qstring_from_string(name.value);
                    combo->addItem(text, text);
                }
            }
        }
        statement.release();
    }
    const int index = combo->findData(wanted, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // With "A" wanted and the list ALL, A, B, index 1 is selected. If A is gone, the search gives
    // -1 and index 0, ALL, is taken.
    combo->setCurrentIndex(index >= 0 ? index : 0);
    const QString text = combo->currentData().toString();
    if (group) {
        m_model.setGroup(text);
        m_model.filterGroup(!text.isEmpty());
    } else {
        m_model.setNode(text);
        m_model.filterNode(!text.isEmpty());
    }
}

// Many cameras can share a group, so each name is fetched once. The name must be the first result
// column, because populateFilterCombo reads column 0.
void CameraDBWidget::populateGroupCombo()
{
    populateFilterCombo(comboCameraGroup,
                        "SELECT DISTINCT group_name FROM camera_metadata WHERE group_name IS NOT NULL AND "
                        "group_name != '' ORDER BY group_name",
                        true);
}

void CameraDBWidget::populateNodeCombo()
{
    populateFilterCombo(comboNode,
                        "SELECT name FROM nodes WHERE name IS NOT NULL AND name != '' AND is_network = 1 ORDER BY name",
                        false);
}

// Reached when the selection changes outside populateFilterCombo, which blocks the signal. Unlike
// that method it also stores the choice: ALL has empty data, so it switches the filter off and
// stores an empty name, which selects ALL again at the next start.
void CameraDBWidget::applyFilterCombo(QComboBox* combo, bool group)
{
    const QString text = combo->currentData().toString();
    Options* options = panel_options();
    if (group) {
        m_model.setGroup(text);
        m_model.filterGroup(!text.isEmpty());
        if (options)
            string_from_qstring(options->cameradbFilterGroup, text);
    } else {
        m_model.setNode(text);
        m_model.filterNode(!text.isEmpty());
        if (options)
            string_from_qstring(options->cameradbFilterNode, text);
    }
    if (options)
        options->apply();
}

void CameraDBWidget::handleFilterGroupChanged() { applyFilterCombo(comboCameraGroup, true); }

void CameraDBWidget::handleFilterNodeChanged() { applyFilterCombo(comboNode, false); }

// Builds two forms of the same choice: the numeric statuses for the model and the entry names for
// the options, from which the constructor restores the ticks.
void CameraDBWidget::handleFilterStatusChanged()
{
    QSet<int> statuses;
    QStringList names;
    const QList<QAction*> entries = buttonFilterStatus->menu()->actions();
    for (QAction* entry : entries) {
        if (!entry->isChecked())
            continue;
        statuses.insert(entry->data().toInt());
        names << entry->text();
    }
    // With every entry checked the model gets an empty set, the same as with none checked. `names`
    // is left alone, so the options still list all of them and the ticks come back as they were.
    if (statuses.size() == entries.size())
        statuses.clear();
    m_model.setStatuses(statuses);
    if (Options* options = panel_options()) {
        string_from_qstring(options->cameradbFilterStatus, names.join(QLatin1Char(',')));
        options->apply();
    }
}

// Unchecking sends toggled, which hides the bar and stores the setting; if the button is already
// unchecked nothing happens. The chosen group, node and status filters stay in force while the bar
// is hidden.
void CameraDBWidget::hideFilters() { buttonFilters->setChecked(false); }

}  // namespace qx
