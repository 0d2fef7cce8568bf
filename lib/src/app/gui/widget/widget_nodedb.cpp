/*
 * Shows the network's nodes in a filtered table, with a status panel below and an options panel
 * tied to a tool button. The constructor builds the form, loads the options into the controls and
 * then connects the controls, so loading writes nothing back. From there data flows both ways:
 * application signals run the update methods, which copy the network state and grid statistics
 * into labels, while the controls run the set methods, which write and apply options or hand
 * address and port to the network object. Table edits pass through NodeDBDelegate, which skips
 * cells left unchanged.
 */
#include "app/gui/widget/widget_nodedb.h"

#include "app/appcontext.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/model/model_nodegrid.h"
#include "app/gui/model/model_nodemenu.h"
#include "app/gui/qthelpers.h"
#include "app/gui/resources.h"
#include "app/gui/widget/widget_dbwindow.h"
#include "app/gui/widget/widget_panel.h"
#include "app/network.h"
#include "app/options.h"
#include "grid/grid.h"
#include "qx/core/context.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaProperty>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace qx {

namespace {

// The texts are looked up under this fixed context, and the English literal is the key: rewording
// one loses its translation until the translation file follows.
QString form_text(const char* text) { return QCoreApplication::translate("NodeDBWidget", text); }

// The order counts: the column menu is built from this list, and setColumnVisible() hides the
// header section by number, so the names have to stand in the order of the table's columns.
const char* const k_columnNames[] = {
    "Status",  "Name",         "Address", "Mode",     "Cameras", "Connected", "Photos",  "TX Rate",
    "Bandwidth", "Latency", "Disk Space", "Memory Usage", "Version", "Platform", "Clock", "Up Time",
};

// The transfer size is stored in bytes but edited in units of this size; loadOptions() undoes the
// multiplication with a shift by 20.
constexpr int k_bytesPerMiB = 1 << 20;

// Null before the application context exists; callers then leave the display or the setting alone.
Network* current_network() { return gblCtx ? &AppContext().network() : nullptr; }

// Null without a grid. The update methods then return early and the labels keep their last text.
const gridstats_t* current_stats()
{
    grid_t* grid = panel_grid();
    return grid ? grid_stats(*grid) : nullptr;
}

// The enum-to-string functions return a pointer, which may be null; that case becomes an empty
// text here.
QString name_of(const string_t* name) { return name ? qstring_from_string(*name) : QString(); }

// Writes a switch only when it changes: an unchanged value must not re-apply the network.
void write_if_changed(bool& option, bool value)
{
    // The reference passed in must belong to this same options object, since apply() acts on the
    // object and not on the single switch.
    Options* options = panel_options();
    if (!options || option == value)
        return;
    option = value;
    options->apply();
}

// Writes an enum option chosen by its name, only when it changes.
template <typename E>
void write_name_if_changed(E& option, const QString& name, E (*from_string)(const string_t*), E invalid)
{
    // A name the parser does not know yields the invalid value and leaves the option untouched.
    // The options pointer is used unchecked at the end, so callers must have tested it, as
    // setNetworkMode() and setTransferMode() do.
    String text;
    string_from_qstring(text, name);
    const E value = from_string(&text);
    if (value == invalid || value == option)
        return;
    option = value;
    panel_options()->apply();
}

}  // namespace

// ---- delegate --------------------------------------------------------------------------------------

// The value a text editor was filled with, kept on the editor itself.
static const char k_openedWith[] = "qxOpenedWith";

NodeDBDelegate::NodeDBDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

// Marks the new editor as unfilled. The view calls setEditorData() next, and that first call is
// the one that may fill it.
QWidget* NodeDBDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    m_editorNeedsData = true;
    return QStyledItemDelegate::createEditor(parent, option, index);
}

// The view calls this again whenever the model reports a change to the cell being edited. Those
// later calls return at once, so a refresh of the node's row does not overwrite what the user is
// typing.
void NodeDBDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    if (!m_editorNeedsData)
        return;
    m_editorNeedsData = false;
    QStyledItemDelegate::setEditorData(editor, index);
    // The user property is the one Qt treats as the editor's value, for instance the text of a
    // QLineEdit. It is remembered after filling, so it holds the value in the editor's own form,
    // ready for the comparison in setModelData().
    const QMetaProperty property = editor->metaObject()->userProperty();
    if (property.isValid())
        editor->setProperty(k_openedWith, property.read(editor));
}

// Writes nothing if the editor still holds what it was opened with. Suppose a cell is opened at A
// and the model moves on to B meanwhile: leaving the editor untouched must keep B, not restore A.
// An editor without a remembered value is written in the ordinary way.
void NodeDBDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    const QVariant openedWith = editor->property(k_openedWith);
    const QMetaProperty property = editor->metaObject()->userProperty();
    if (openedWith.isValid() && property.isValid() && property.read(editor) == openedWith)
        return;
    QStyledItemDelegate::setModelData(editor, model, index);
}

// ---- form ------------------------------------------------------------------------------------------

void NodeDBWidget::setupStatusPanel()
{
    groupBox = named<QGroupBox>(this, "groupBox");
    groupBox->setTitle(form_text("Status"));
    auto* form = new QFormLayout(groupBox);
    form->setObjectName(QStringLiteral("formLayout_3"));
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label_statusIcon = named<QLabel>(groupBox, "label_statusIcon");
    label_statusIcon->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label_statusNetwork = named<QLabel>(groupBox, "label_statusNetwork");
    QFont bold = label_statusNetwork->font();
    bold.setWeight(QFont::Bold);
    label_statusNetwork->setFont(bold);
    label_statusNetwork->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    // Stands until updateNetwork() finds a network object to report on.
    label_statusNetwork->setText(form_text("Disabled"));
    form->addRow(label_statusIcon, label_statusNetwork);
    // Adds a caption with a value label and returns the latter. The dash stays until an update
    // method has figures to show.
    auto row = [&](const char* labelName, const char* caption, const char* fieldName) {
        auto* label = named<QLabel>(groupBox, labelName);
        label->setText(form_text(caption));
        auto* field = named<QLabel>(groupBox, fieldName);
        field->setText(QStringLiteral("-"));
        form->addRow(label, field);
        return field;
    };
    label_statusAddress = row("label", "Address:", "label_statusAddress");
    label_statusPort = row("label_3", "Port:", "label_statusPort");
    label_statusNodes = row("label_5", "Nodes:", "label_statusNodes");
    label_statusCameras = row("label_8", "Cameras:", "label_statusCameras");
    label_statusBandwidth = row("label_4", "Bandwidth:", "label_statusBandwidth");
    label_statusTransfers = row("label_6", "Transfers:", "label_statusTransfers");
    progress_transfers = named<QProgressBar>(groupBox, "progress_transfers");
    // The label has no text; it keeps the bar in the column of the values above.
    form->addRow(named<QLabel>(groupBox, "label_13"), progress_transfers);
}

// Creates the controls without their contents: the constructor fills the combo boxes and
// loadOptions() sets the values. Nothing is connected yet, so the start values given here are not
// written to the options.
void NodeDBWidget::setupOptionsPanel()
{
    optionsPanel = named<QWidget>(this, "optionsPanel");
    auto* optionsLayout = new QVBoxLayout(optionsPanel);
    optionsLayout->setObjectName(QStringLiteral("optionsLayout"));
    optionsLayout->setContentsMargins(9, 9, 9, 9);
    // Returns the form layout rather than the box, since rows are added to the layout; the callers
    // get the box back through parentWidget() to use it as the parent of the controls.
    auto group = [&](const char* name, const char* title, const char* layoutName) {
        auto* box = named<QGroupBox>(optionsPanel, name);
        box->setTitle(form_text(title));
        auto* form = new QFormLayout(box);
        form->setObjectName(QString::fromLatin1(layoutName));
        form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
        optionsLayout->addWidget(box);
        return form;
    };
    // An empty text gives a blank label, which keeps a check box in the field column, in line with
    // the controls below it.
    auto label = [](QWidget* parent, const char* name, const char* text) {
        auto* l = named<QLabel>(parent, name);
        if (*text)
            l->setText(form_text(text));
        return l;
    };
    auto check = [](QWidget* parent, const char* name, const char* text, const char* tip) {
        auto* box = named<QCheckBox>(parent, name);
        box->setText(form_text(text));
        if (*tip)
            box->setToolTip(form_text(tip));
        return box;
    };
    // A number typed outside the range is moved to the nearer bound instead of back to the
    // previous value: 400 in the node timeout becomes 300.
    auto spin = [](QWidget* parent, const char* name, int low, int high) {
        auto* box = named<QSpinBox>(parent, name);
        box->setRange(low, high);
        box->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        box->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
        return box;
    };

    QFormLayout* local = group("groupBox_2", "Local Node", "formLayout");
    QWidget* localBox = local->parentWidget();
    check_networkLiveviewConsumer = check(localBox, "check_networkLiveviewConsumer", "Listen for Live View",
                                          "Receive live view updates from other network nodes");
    check_networkPriorityMode = check(localBox, "check_networkPriorityMode", "Enable network priority",
                                      "Prioritise processing of network messages instead of GUI events");
    combo_networkMode = named<QComboBox>(localBox, "combo_networkMode");
    combo_networkTransferMode = named<QComboBox>(localBox, "combo_networkTransferMode");
    local->addRow(label(localBox, "label_10", ""), check_networkLiveviewConsumer);
    local->addRow(label(localBox, "label_14", ""), check_networkPriorityMode);
    local->addRow(label(localBox, "label_9", "Network mode:"), combo_networkMode);
    local->addRow(label(localBox, "label_2", "Sync photos:"), combo_networkTransferMode);

    QFormLayout* net = group("groupBox_3", "Network", "formLayout_2");
    QWidget* netBox = net->parentWidget();
    check_enableNetwork = check(netBox, "check_enableNetwork", "Enable network connection",
                                "Connect/disconnect this node from the network");
    check_networkSendDiscovery = check(netBox, "check_networkSendDiscovery", "Send discovery broadcasts", "");
    combo_NIC = named<QComboBox>(netBox, "combo_NIC");
    spin_networkPort = spin(netBox, "spin_networkPort", 0, 65535);
    combo_networkDiscoveryMode = named<QComboBox>(netBox, "combo_networkDiscoveryMode");
    text_networkMulticastGroup = named<QLineEdit>(netBox, "text_networkMulticastGroup");
    text_networkMulticastGroup->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    text_networkStudioKey = named<QLineEdit>(netBox, "text_networkStudioKey");
    // The key is readable while it is being typed and masked otherwise.
    text_networkStudioKey->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    const QString keyHint = form_text("none: any computer on the network may join");
    text_networkStudioKey->setPlaceholderText(keyHint);
    text_networkStudioKey->setToolTip(keyHint + QLatin1Char('\n') +
                                      form_text("The same key on every computer of the studio encrypts the GRID "
                                                "and admits only those computers"));
    text_networkStudioKey->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The hint is the only sign that an empty key leaves the GRID open: the field is wide enough for
    // all of it (the frame and the text margins take about a dozen pixels besides).
    text_networkStudioKey->setMinimumWidth(text_networkStudioKey->fontMetrics().horizontalAdvance(keyHint) + 16);
    spin_networkMaxTransfers = spin(netBox, "spin_networkMaxTransfers", 1, 999);
    // This value and the 20 seconds of the node timeout remain if loadOptions() finds no options.
    spin_networkMaxTransfers->setValue(4);
    // With 999 as the upper bound the size in bytes is 999 * 1048576 = 1047527424, which still
    // fits the 32-bit int that setTransferSize() multiplies in.
    spin_networkTransferSize = spin(netBox, "spin_networkTransferSize", 1, 999);
    spin_networkTransferSize->setSuffix(form_text(" MB"));
    spin_nodeTimeout = spin(netBox, "spin_nodeTimeout", 5, 300);
    // The arrows move in steps of five, but a typed value in between, such as 22, is accepted.
    spin_nodeTimeout->setSingleStep(5);
    spin_nodeTimeout->setSuffix(form_text(" seconds"));
    spin_nodeTimeout->setValue(20);
    net->addRow(label(netBox, "label_11", ""), check_enableNetwork);
    net->addRow(label(netBox, "label_12", ""), check_networkSendDiscovery);
    net->addRow(label(netBox, "label_NIC", "Interface:"), combo_NIC);
    net->addRow(label(netBox, "label_networkPort", "Port:"), spin_networkPort);
    net->addRow(label(netBox, "label_networkDiscoveryMode", "Discovery mode:"), combo_networkDiscoveryMode);
    net->addRow(label(netBox, "label_networkMulticastGroup", "Multicast group:"), text_networkMulticastGroup);
    net->addRow(label(netBox, "label_networkStudioKey", "Studio key:"), text_networkStudioKey);
    net->addRow(label(netBox, "label_48", "Max transfers:"), spin_networkMaxTransfers);
    net->addRow(label(netBox, "label_7", "Transfer size:"), spin_networkTransferSize);
    net->addRow(label(netBox, "label_15", "Node timeout:"), spin_nodeTimeout);
}

void NodeDBWidget::setupUi()
{
    // A name given by the creator is kept.
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("NodeDBWidget"));
    resize(733, 426);
    setWindowTitle(form_text("Network"));
    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setContentsMargins(6, 6, 6, 6);

    auto* tools = new QHBoxLayout();
    tools->setObjectName(QStringLiteral("horizontalLayout_3"));
    buttonOptions = named<QToolButton>(this, "buttonOptions");
    buttonOptions->setToolTip(form_text("Options"));
    buttonNode = named<QPushButton>(this, "buttonNode");
    buttonNode->setText(form_text("Selected Node"));
    buttonCleanNode = named<QPushButton>(this, "buttonCleanNode");
    buttonCleanNode->setText(form_text("Clean"));
    buttonAddNode = named<QPushButton>(this, "buttonAddNode");
    buttonAddNode->setText(form_text("Add Node ..."));
    button_cancelTransfers = named<QPushButton>(this, "button_cancelTransfers");
    button_cancelTransfers->setText(form_text("Cancel Transfers"));
    for (QWidget* w : std::initializer_list<QWidget*>{buttonOptions, buttonNode, buttonCleanNode, buttonAddNode,
                                                        button_cancelTransfers})
        tools->addWidget(w);
    tools->addStretch();
    verticalLayout->addLayout(tools);

    auto* selection = new QHBoxLayout();
    selection->setObjectName(QStringLiteral("horizontalLayout_2"));
    labelSelection = named<QLabel>(this, "labelSelection");
    labelSelection->setText(form_text("No nodes selected"));
    checkShowAbsent = named<QCheckBox>(this, "checkShowAbsent");
    checkShowAbsent->setText(form_text("Show absent"));
    buttonShowColumns = named<QPushButton>(this, "buttonShowColumns");
    buttonShowColumns->setText(form_text("Columns"));
    buttonShowColumns->setToolTip(form_text("Show or hide specific table columns"));
    buttonRefresh = named<QToolButton>(this, "buttonRefresh");
    buttonRefresh->setToolTip(form_text("Refresh information in table"));
    selection->addWidget(labelSelection);
    selection->addStretch();
    selection->addWidget(checkShowAbsent);
    selection->addWidget(buttonShowColumns);
    selection->addWidget(buttonRefresh);
    verticalLayout->addLayout(selection);

    table = named<QTableView>(this, "table");
    verticalLayout->addWidget(table);
    setupStatusPanel();
    verticalLayout->addWidget(groupBox);
    setupOptionsPanel();
    verticalLayout->addWidget(optionsPanel);

    // Covers the main window's controls from the toolbar to the table; the controls of the options
    // panel are not in this chain.
    set_tab_chain({buttonOptions, buttonNode, buttonCleanNode, buttonAddNode, button_cancelTransfers, checkShowAbsent,
                   buttonShowColumns, buttonRefresh, table});
}

// ---- window ----------------------------------------------------------------------------------------

NodeDBWidget::NodeDBWidget(QWidget* parent) : QWidget(parent)
{
    // The order from here on matters: controls first, then the combo box entries, then the stored
    // values, then the table's model, and the connections that write options last.
    setupUi();
    attach_options_popup(buttonOptions, optionsPanel, this);
    // Must match showAbsent(true) on the model below: the two are not connected until later, so
    // this call does not reach the filter.
    checkShowAbsent->setChecked(true);

    combo_networkMode->clear();
    // The loops over the enums rely on consecutive values that end with the Invalid entry. A new
    // mode placed before that entry appears in the box without a change here, provided it has a
    // name.
    for (int mode = GRIDNETWORKMODE_P2P; mode < GRIDNETWORKMODE_Invalid; ++mode)
        combo_networkMode->addItem(name_of(GridNetworkMode_to_string(GridNetworkMode(mode))));
    combo_networkTransferMode->clear();
    for (int mode = NETWORKTRANSFERMODE_None; mode < NETWORKTRANSFERMODE_Invalid; ++mode)
        combo_networkTransferMode->addItem(name_of(NetworkTransferMode_to_string(NetworkTransferMode(mode))));
    combo_networkDiscoveryMode->clear();
    for (int mode = DISCOVERYMODE_Manual; mode < DISCOVERYMODE_Invalid; ++mode)
        combo_networkDiscoveryMode->addItem(name_of(DiscoveryMode_to_string(DiscoveryMode(mode))), mode);
    // Needs the filled combo boxes, because it selects entries by their text. It also has to come
    // before the connections, or each control set would write its option and apply it again.
    loadOptions();

    m_model.showAbsent(true);
    m_model.showPrivate(false);
    m_model.setDynamicSortFilter(true);
    m_model.setSortCaseSensitivity(Qt::CaseSensitive);
    m_model.sort(2, Qt::AscendingOrder);
    table->setModel(&m_model);
    setup_db_table(table, 2);
    // With these triggers even selecting a cell can open an editor. Many editors are therefore
    // closed without an edit, which is why the delegate compares before it writes.
    table->setEditTriggers(QAbstractItemView::AllEditTriggers);
    // The view does not take ownership of a delegate, hence the parent.
    table->setItemDelegate(new NodeDBDelegate(this));
    // The header has sections only once the model is set, so the saved widths and order can be
    // restored no earlier. It also follows setup_db_table(), so the user's stored layout has the
    // last word.
    if (const Options* options = panel_options())
        restore_header_state(table->horizontalHeader(), options->nodedbState);

    // Without a grid there is no Actions object: the node button gets no menu, and the block
    // further down that connects the clean, add and cancel commands is skipped.
    if (grid_t* grid = panel_grid()) {
        m_actions = new Actions(*grid, this);
        auto* nodeMenu = new NodeMenu(m_actions, this);
        buttonNode->setMenu(nodeMenu);
        table->setContextMenuPolicy(Qt::CustomContextMenu);
        // The selection model was created by setModel() above. Giving the table another model
        // later would replace it, and this connection and the one to updateSelection() would stay
        // with the old one.
        connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, nodeMenu, &NodeMenu::setNodeSelection);
        connect(table, &QWidget::customContextMenuRequested, nodeMenu, &NodeMenu::popupFromTable);
    }

    QStringList columns;
    for (const char* name : k_columnNames)
        columns << QString::fromLatin1(name);
    // The slot is passed as a string and looked up at run time. Renaming setColumnVisible() or
    // changing its parameter still compiles, but the menu would no longer work.
    buttonShowColumns->setMenu(make_column_chooser(columns, table->horizontalHeader(), this, SLOT(setColumnVisible(bool))));

    auto* clean = new QMenu(this);
    QAction* cleanSelected = clean->addAction(tr("Clean selected nodes"));
    QAction* cleanLocal = clean->addAction(tr("Clean local node"));
    QAction* cleanRemote = clean->addAction(tr("Clean remote nodes"));
    QAction* cleanAll = clean->addAction(tr("Clean all nodes"));
    buttonCleanNode->setMenu(clean);
    if (m_actions) {
        connect(cleanSelected, &QAction::triggered, m_actions, &Actions::nodeClean);
        connect(cleanLocal, &QAction::triggered, m_actions, &Actions::nodeCleanLocal);
        connect(cleanRemote, &QAction::triggered, m_actions, &Actions::nodeCleanRemote);
        connect(cleanAll, &QAction::triggered, m_actions, &Actions::nodeCleanAll);
        connect(table, &QAbstractItemView::activated, m_actions, &Actions::nodeActivate);
        connect(buttonAddNode, &QPushButton::clicked, m_actions, &Actions::nodeAdd);
        connect(button_cancelTransfers, &QPushButton::clicked, m_actions, &Actions::photoCancelTransfers);
    }

    if (GUIApplication* app = panel_application()) {
        connect(app, &GUIApplication::optionsChanged, this, &NodeDBWidget::populateOptions);
        connect(app, &GUIApplication::networkChanged, this, &NodeDBWidget::updateNetwork);
        connect(app, &GUIApplication::nodesChanged, this, &NodeDBWidget::updateNodes);
        connect(app, &GUIApplication::camerasChanged, this, &NodeDBWidget::updateCameras);
        connect(app, &GUIApplication::bandwidthChanged, this, &NodeDBWidget::updateBandwidth);
        connect(app, &GUIApplication::transfersChanged, this, &NodeDBWidget::updateTransfers);
        // The refresh button reloads the application's node model, not the filter in this window;
        // without such a model the button stays unconnected.
        if (SqliteModel* nodes = app->nodeGridModel())
            connect(buttonRefresh, &QToolButton::clicked, nodes, &SqliteModel::resetRecords);
    }
    connect(check_enableNetwork, &QCheckBox::toggled, this, &NodeDBWidget::enableNetwork);
    connect(check_networkSendDiscovery, &QCheckBox::toggled, this, &NodeDBWidget::setSendDiscovery);
    connect(check_networkLiveviewConsumer, &QCheckBox::toggled, this, &NodeDBWidget::setIsLiveviewConsumer);
    connect(check_networkPriorityMode, &QCheckBox::toggled, this, &NodeDBWidget::setNetworkPriorityMode);
    // This signal comes from a choice by the user, not from code that selects an entry. Refilling
    // the box in updateNetwork() therefore does not rebind the network.
    connect(combo_NIC, &QComboBox::textActivated, this, &NodeDBWidget::setNIC);
    connect(spin_networkPort, &QSpinBox::valueChanged, this, &NodeDBWidget::setPort);
    connect(spin_networkMaxTransfers, &QSpinBox::valueChanged, this, &NodeDBWidget::setMaxTransfers);
    connect(spin_networkTransferSize, &QSpinBox::valueChanged, this, &NodeDBWidget::setTransferSize);
    connect(spin_nodeTimeout, &QSpinBox::valueChanged, this, &NodeDBWidget::setNodeTimeout);
    connect(combo_networkDiscoveryMode, &QComboBox::activated, this, &NodeDBWidget::setDiscoveryMode);
    connect(text_networkMulticastGroup, &QLineEdit::textChanged, this, &NodeDBWidget::setMulticastGroup);
    // Applied when typing ends, not per keystroke: each new key reopens every GRID connection.
    connect(text_networkStudioKey, &QLineEdit::editingFinished, this, &NodeDBWidget::setStudioKey);
    connect(combo_networkMode, &QComboBox::textActivated, this, &NodeDBWidget::setNetworkMode);
    connect(combo_networkTransferMode, &QComboBox::textActivated, this, &NodeDBWidget::setTransferMode);
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &NodeDBWidget::updateSelection);
    // The label also counts rows, so it has to follow the filtered model and not just the
    // selection.
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &NodeDBWidget::updateSelection);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &NodeDBWidget::updateSelection);
    connect(&m_model, &QAbstractItemModel::modelReset, this, &NodeDBWidget::updateSelection);
    connect(checkShowAbsent, &QCheckBox::toggled, &m_model, &FilteredNodeModel::showAbsent);

    // The application's signals report later changes only; these calls show the state at the time
    // the window opens.
    updateNetwork();
    updateNodes();
    updateCameras();
    updateBandwidth();
    updateTransfers();
    updateSelection();
}

// The table still exists here, since child widgets are deleted afterwards by the base class
// destructor. Without options the layout is not kept.
NodeDBWidget::~NodeDBWidget()
{
    if (Options* options = panel_options())
        save_header_state(table->horizontalHeader(), options->nodedbState);
}

// Sets the whole panel once, during construction and before the controls are connected. Later
// changes to the options come in through populateOptions(), which covers fewer fields.
void NodeDBWidget::loadOptions()
{
    const Options* options = panel_options();
    if (!options)
        return;
    check_enableNetwork->setChecked(options->enableNetwork);
    check_networkSendDiscovery->setChecked(options->networkSendDiscovery);
    check_networkLiveviewConsumer->setChecked(options->networkLiveviewConsumer);
    check_networkPriorityMode->setChecked(options->networkPriorityMode);
    spin_networkPort->setValue(options->networkPort);
    spin_networkMaxTransfers->setValue(options->networkMaxTransfers);
    // Whole units only: 4194304 bytes show as 4. Less than one unit gives 0, which the spin box
    // raises to its minimum of 1; the stored size stays as it was until the user edits the field.
    spin_networkTransferSize->setValue(options->networkTransferSize >> 20);
    spin_nodeTimeout->setValue(int(options->nodeTimeout));
    text_networkMulticastGroup->setText(qstring_from_string(options->networkMulticastGroup));
    text_networkStudioKey->setText(qstring_from_string(options->networkStudioKey));
    set_current_text(combo_networkMode, name_of(GridNetworkMode_to_string(options->networkMode)));
    set_current_text(combo_networkTransferMode, name_of(NetworkTransferMode_to_string(options->networkTransferMode)));
    set_current_text(combo_networkDiscoveryMode, qstring_from_string(options->networkDiscoveryMode));
}

// ---- status ----------------------------------------------------------------------------------------

void NodeDBWidget::populateOptions()
{
    // Takes over just the node timeout and the network mode. The other controls keep what they
    // show, so a text half typed by the user is not replaced when options change.
    const Options* options = panel_options();
    if (!options)
        return;
    if (int(options->nodeTimeout) != spin_nodeTimeout->value()) {
        // Unblocked, setValue() would run setNodeTimeout(), which writes and applies the options
        // again in the middle of their change signal. The blocker also protects a stored timeout
        // outside 5 to 300: 600 is shown as 300 but stays 600.
        const QSignalBlocker blocker(spin_nodeTimeout);
        spin_nodeTimeout->setValue(int(options->nodeTimeout));
    }
    // Needs no blocker: setNetworkMode() is connected to textActivated, which a selection made by
    // code does not emit.
    set_current_text(combo_networkMode, name_of(GridNetworkMode_to_string(options->networkMode)));
}

void NodeDBWidget::updateNetwork()
{
    Network* network = current_network();
    if (!network)
        return;
    Resources& icons = AppContext().resources();
    // Stays null for a status without a case below, and the icon already shown is then kept.
    const QPixmap* pixmap = nullptr;
    switch (network->m_status) {
    case NETWORK_Down:
        label_statusNetwork->setText(QStringLiteral("Down"));
        // The offline light: the network picture is drawn as a green light and read as "running".
        pixmap = icons.m_nodeOfflinePixmap;
        break;
    case NETWORK_Up:
        label_statusNetwork->setText(QStringLiteral("Ready"));
        pixmap = icons.m_nodeReadyPixmap;
        break;
    case NETWORK_Binding:
        label_statusNetwork->setText(QStringLiteral("Error"));
        pixmap = icons.m_nodeErrorPixmap;
        break;
    }
    if (pixmap)
        label_statusIcon->setPixmap(*pixmap);
    // Written first as the normal content; the block below replaces it when the network is not up
    // and a reason is known.
    label_statusAddress->setText(qstring_from_string(network->m_address));
    // While switched on but not up, the address row says why (no interface, a port that cannot be
    // bound), so that "Down" is never left unexplained.
    const QString reason = qstring_from_string(network->m_downReason);
    // Set in every state, so that an empty reason also removes the tooltip of an earlier failure.
    label_statusNetwork->setToolTip(reason);
    if (network->m_status != NETWORK_Up && !reason.isEmpty()) {
        label_statusAddress->setWordWrap(true);  // a reason is longer than an address
        label_statusAddress->setText(reason);
    }
    // Port 0 means that there is none to show.
    label_statusPort->setText(network->m_port != 0 ? QString::number(network->m_port) : QStringLiteral("-"));
    {
        // The list is rebuilt from scratch, since the local addresses may have changed. Clearing
        // and filling would otherwise send out index changes for entries the user did not choose.
        const QSignalBlocker blocker(combo_NIC);
        combo_NIC->clear();
        for (const string_t& address : network->m_localAddresses)
            combo_NIC->addItem(qstring_from_string(address));
        const Options* options = panel_options();
        // While the network is up, the box shows the address really in use; otherwise it shows the
        // one in the options, if the list contains it.
        if (network->m_status == NETWORK_Up)
            set_current_text(combo_NIC, qstring_from_string(network->m_address));
        else if (options)
            set_current_text(combo_NIC, qstring_from_string(options->networkAddress));
    }
    updateBandwidth();
}

void NodeDBWidget::updateNodes()
{
    const gridstats_t* stats = current_stats();
    if (!stats)
        return;
    // Nothing counts unresponsive nodes yet: the figure shows 0.
    label_statusNodes->setText(
        tr("%1 connected (%2 pending, %3 unresponsive)").arg(stats->nodes_connected).arg(stats->nodes_pending).arg(0));
}

void NodeDBWidget::updateCameras()
{
    const gridstats_t* stats = current_stats();
    if (!stats)
        return;
    label_statusCameras->setText(tr("%1 connected (%2 available, %3 lost)")
                                     .arg(stats->cameras_connected)
                                     .arg(stats->cameras_present)
                                     .arg(stats->cameras_lost));
}

void NodeDBWidget::updateBandwidth()
{
    const gridstats_t* stats = current_stats();
    if (!stats)
        return;
    const double in = stats->bandwidth_in, out = stats->bandwidth_out;
    label_statusBandwidth->setText(
        tr("%1 MB/sec (%2 in, %3 out)").arg(in + out, 0, 'f', 2).arg(in, 0, 'f', 2).arg(out, 0, 'f', 2));
}

void NodeDBWidget::updateTransfers()
{
    const gridstats_t* stats = current_stats();
    if (!stats)
        return;
    // The row and the bar change together: without transfers the bar is hidden, so an old
    // percentage does not linger. The bar keeps Qt's default range of 0 to 100, so the progress is
    // taken as a percentage.
    if (stats->transfers_total != 0) {
        label_statusTransfers->setText(tr("%1 pending (%2 active)").arg(stats->transfers_total).arg(stats->transfers_active));
        progress_transfers->setValue(int(stats->transfer_progress));
        progress_transfers->show();
    } else {
        label_statusTransfers->setText(QStringLiteral("-"));
        progress_transfers->hide();
    }
}

// ---- options ---------------------------------------------------------------------------------------

void NodeDBWidget::enableNetwork(bool enable)
{
    // The options are tested before one of their members is passed by reference;
    // write_if_changed() makes its own test too late for that. The three switches below follow the
    // same pattern.
    if (Options* options = panel_options())
        write_if_changed(options->enableNetwork, enable);
}

void NodeDBWidget::setSendDiscovery(bool enable)
{
    if (Options* options = panel_options())
        write_if_changed(options->networkSendDiscovery, enable);
}

void NodeDBWidget::setIsLiveviewConsumer(bool enable)
{
    if (Options* options = panel_options())
        write_if_changed(options->networkLiveviewConsumer, enable);
}

void NodeDBWidget::setNetworkPriorityMode(bool enable)
{
    if (Options* options = panel_options())
        write_if_changed(options->networkPriorityMode, enable);
}

// Goes to the network object and not to the options, unlike most settings here. Without a network
// the choice has no effect.
void NodeDBWidget::setNIC(const QString& address)
{
    Network* network = current_network();
    if (!network)
        return;
    String text;
    string_from_qstring(text, address);
    network->setAddress(&text);
}

// Handed to the network object, as with the address in setNIC().
void NodeDBWidget::setPort(int port)
{
    if (Network* network = current_network())
        network->setPort(port);
}

// Needs no comparison with the old value, since the spin box reports actual changes only. The same
// holds for the transfer size and the node timeout.
void NodeDBWidget::setMaxTransfers(int maxTransfers)
{
    if (Options* options = panel_options()) {
        options->networkMaxTransfers = maxTransfers;
        options->apply();
    }
}

void NodeDBWidget::setTransferSize(int transferSize)
{
    if (Options* options = panel_options()) {
        // A value of 4 is stored as 4 * 1048576 = 4194304 bytes.
        options->networkTransferSize = transferSize * k_bytesPerMiB;
        options->apply();
    }
}

void NodeDBWidget::setNodeTimeout(int nodeTimeout)
{
    if (Options* options = panel_options()) {
        options->nodeTimeout = uint32_t(nodeTimeout);
        options->apply();
    }
}

// The index is ignored; the mode is stored under its displayed name. The multicast group goes
// along, so a single apply() takes both values together.
void NodeDBWidget::setDiscoveryMode(int)
{
    if (Options* options = panel_options()) {
        string_from_qstring(options->networkDiscoveryMode, combo_networkDiscoveryMode->currentText());
        string_from_qstring(options->networkMulticastGroup, text_networkMulticastGroup->text());
        options->apply();
    }
}

// Runs for each change of the text, so the options also receive the intermediate states of an
// address being typed.
void NodeDBWidget::setMulticastGroup(const QString& group)
{
    if (Options* options = panel_options()) {
        string_from_qstring(options->networkMulticastGroup, group);
        options->apply();
    }
}

void NodeDBWidget::setStudioKey()
{
    Options* options = panel_options();
    if (!options)
        return;
    String key;
    string_from_qstring(key, text_networkStudioKey->text());
    // QLineEdit reports the end of editing on Return and again when the field loses the focus.
    // Comparing first keeps an unchanged key from being applied, and the connections from being
    // reopened, a second time.
    if (string_eq(&key, &options->networkStudioKey))
        return;
    string_copy(&options->networkStudioKey, &key);
    options->apply();
    // Saved at once, while the other settings of this panel are only applied here.
    options->save();
}

// The text comes from a box filled with the enum's own names, so it can be turned back into a
// value. Choosing the current mode again changes nothing.
void NodeDBWidget::setNetworkMode(const QString& mode)
{
    if (Options* options = panel_options())
        write_name_if_changed(options->networkMode, mode, &GridNetworkMode_from_string, GRIDNETWORKMODE_Invalid);
}

void NodeDBWidget::setTransferMode(const QString& mode)
{
    if (Options* options = panel_options())
        write_name_if_changed(options->networkTransferMode, mode, &NetworkTransferMode_from_string,
                              NETWORKTRANSFERMODE_Invalid);
}

// ---- table -----------------------------------------------------------------------------------------

void NodeDBWidget::setColumnVisible(bool visible)
{
    // The column number comes from the menu action that sent the signal. A negative number means
    // that there was no such sender, and the table is left alone.
    const int column = column_of_sender(sender());
    if (column < 0)
        return;
    table->horizontalHeader()->setSectionHidden(column, !visible);
    // Stored right away as well as in the destructor, so the options hold the new layout while the
    // window is still open.
    if (Options* options = panel_options())
        save_header_state(table->horizontalHeader(), options->nodedbState);
}

void NodeDBWidget::updateSelection()
{
    // Counts the rows that pass the filter: hiding absent nodes lowers the number.
    const int rows = m_model.rowCount();
    // Asking for column 0 gives one index per selected row, so the size is a number of rows and
    // not of cells.
    const qsizetype selected = table->selectionModel() ? table->selectionModel()->selectedRows(0).size() : 0;
    // The row count goes in as the plural number, which lets a translation pick the right form for
    // %n; the selected count is filled in separately.
    labelSelection->setText(tr("%n node(s), %1 selected", "", rows).arg(selected));
}

}  // namespace qx
