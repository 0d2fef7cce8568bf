/*
 * Builds a window over a filtered photo model and keeps three backup settings in step with the
 * shared options. The constructor makes the form, narrows the table to two columns, connects the
 * signals and then loads the controls once. After that, settings flow both ways: an edit goes
 * through commitOptions into the options, and a change made elsewhere comes back through
 * populateOptions, which compares version stamps and blocks signals so that loading does not turn
 * into saving. The status label follows the model's rows, and the two folder buttons start from
 * the text in the path field.
 */
#include "app/gui/widget/widget_backup.h"

#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/model/model_photogrid.h"
#include "app/gui/model/model_photomenu.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_dbwindow.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_photodb.h"
#include "app/options.h"
#include "qx/core/filesys.h"
#include "qx/core/path.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace qx {

namespace {

// These texts are translated under the context "BackupWidget", without the namespace, whereas tr()
// in the methods below uses the class's qualified name. A text without a translation comes back
// unchanged.
QString form_text(const char* text) { return QCoreApplication::translate("BackupWidget", text); }

// The column numbers are logical indexes into the photo model, counted from 0, so 23 columns are 0
// to 22. They must follow the model when its columns change.
constexpr int k_photoColumns = 23;
constexpr int k_nameColumn = 1;
constexpr int k_addedColumn = 16;
constexpr int k_backupColumn = 18;

}  // namespace

void BackupWidget::setupUi()
{
    // A name given before this call is kept.
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("BackupWidget"));
    resize(649, 427);
    // A plain QWidget takes no keyboard focus; with this policy a click on the form's own
    // background can.
    setFocusPolicy(Qt::ClickFocus);
    setWindowTitle(form_text("Backup"));
    auto* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setContentsMargins(6, 6, 6, 6);

    auto* commands = new QHBoxLayout();
    commands->setObjectName(QStringLiteral("horizontalLayout"));
    buttonOptions = named<QToolButton>(this, "buttonOptions");
    buttonOptions->setToolTip(form_text("Options"));
    button_backupNow = named<QPushButton>(this, "button_backupNow");
    button_backupNow->setText(form_text("Backup Now"));
    button_cancelBackup = named<QPushButton>(this, "button_cancelBackup");
    button_cancelBackup->setText(form_text("Cancel Backup"));
    button_browse = named<QPushButton>(this, "button_browse");
    button_browse->setText(form_text("Browse ..."));
    commands->addWidget(buttonOptions);
    commands->addWidget(button_backupNow);
    commands->addWidget(button_cancelBackup);
    commands->addWidget(button_browse);
    commands->addStretch();
    verticalLayout->addLayout(commands);

    auto* statusRow = new QHBoxLayout();
    statusRow->setObjectName(QStringLiteral("horizontalLayout_3"));
    label_status = named<QLabel>(this, "label_status");
    label_status->setText(form_text("No photos backed up"));
    buttonRefresh = named<QToolButton>(this, "buttonRefresh");
    buttonRefresh->setToolTip(form_text("Refresh information in table"));
    statusRow->addWidget(label_status);
    statusRow->addStretch();
    statusRow->addWidget(buttonRefresh);
    verticalLayout->addLayout(statusRow);

    table = named<QTableView>(this, "table");
    // With the bar always shown, the room for the columns does not change as rows come and go.
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    verticalLayout->addWidget(table);

    optionsPanel = named<QWidget>(this, "optionsPanel");
    auto* optionsLayout = new QVBoxLayout(optionsPanel);
    optionsLayout->setObjectName(QStringLiteral("optionsLayout"));
    optionsLayout->setContentsMargins(9, 9, 9, 9);
    auto* groupBoxOptions = named<QGroupBox>(optionsPanel, "groupBoxOptions");
    groupBoxOptions->setTitle(form_text("Backup Options"));
    auto* backupOptionsLayout = new QVBoxLayout(groupBoxOptions);
    backupOptionsLayout->setObjectName(QStringLiteral("backupOptionsLayout"));
    check_autoBackup = named<QCheckBox>(groupBoxOptions, "check_autoBackup");
    check_autoBackup->setText(form_text("Enable Auto Backup"));
    check_overwriteBackup = named<QCheckBox>(groupBoxOptions, "check_overwriteBackup");
    check_overwriteBackup->setText(form_text("Overwrite Existing"));
    backupOptionsLayout->addWidget(check_autoBackup);
    backupOptionsLayout->addWidget(check_overwriteBackup);
    auto* groupBox = named<QGroupBox>(optionsPanel, "groupBox");
    groupBox->setTitle(form_text("Backup Location"));
    auto* backupLocationLayout = new QVBoxLayout(groupBox);
    backupLocationLayout->setObjectName(QStringLiteral("backupLocationLayout"));
    text_backupPath = named<QLineEdit>(groupBox, "text_backupPath");
    auto* buttons = new QHBoxLayout();
    buttons->setObjectName(QStringLiteral("backupLocationButtonLayout"));
    buttons->addStretch();
    button_select = named<QPushButton>(groupBox, "button_select");
    button_select->setText(form_text("Select ..."));
    buttons->addWidget(button_select);
    backupLocationLayout->addWidget(text_backupPath);
    backupLocationLayout->addLayout(buttons);
    optionsLayout->addWidget(groupBoxOptions);
    optionsLayout->addWidget(groupBox);
    verticalLayout->addWidget(optionsPanel);

    // The chain uses the pointers set above, so it has to come after the last widget is made.
    set_tab_chain({buttonOptions, button_backupNow, button_cancelBackup, button_browse, buttonRefresh, table,
                   check_autoBackup, check_overwriteBackup, text_backupPath, button_select});
}

BackupWidget::BackupWidget(QWidget* parent) : QWidget(parent)
{
    // Without a fresh stamp, the first populateOptions could take the controls for already loaded
    // and leave them at their defaults.
    m_optionsVersion.renew();
    // Without a grid m_actions stays null. The window still opens, but the context menu, the
    // backup commands and activating a row are left unconnected, and each use below tests for
    // this.
    if (grid_t* grid = panel_grid())
        m_actions = new Actions(*grid, this);
    setupUi();
    // This needs the button and the panel that setupUi has just made.
    attach_options_popup(buttonOptions, optionsPanel, this);

    m_model.showHidden(false);
    m_model.setFilterLocations({QStringLiteral("Camera"), QStringLiteral("Local Disk")});
    m_model.showOnCard(false);
    m_model.showNotBackedUp(false);
    m_model.setDynamicSortFilter(true);
    m_model.setSortCaseSensitivity(Qt::CaseSensitive);

    table->setModel(&m_model);
    setup_db_table(table, k_addedColumn);
    QHeaderView* header = table->horizontalHeader();
    header->setSectionsMovable(true);
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    // All columns are hidden first and two are shown again, so the result does not depend on what
    // the header showed before.
    for (int column = 0; column < k_photoColumns; ++column)
        header->setSectionHidden(column, true);
    header->setSectionHidden(k_nameColumn, false);
    header->setSectionHidden(k_backupColumn, false);
    // moveSection takes visual positions, hence the conversion. With the columns in natural order,
    // column 18 goes from position 18 to 0 and column 1 from 1 to 2, with hidden column 0 between
    // them, so the backup column appears left of the name. Logical indexes stay the same, and
    // k_nameColumn remains valid afterwards.
    header->moveSection(header->visualIndex(k_backupColumn), 0);
    show_photo_names(table, {k_nameColumn});
    fit_header_texts(header);

    if (m_actions) {
        auto* menu = new PhotoMenu(m_actions, this);
        table->setContextMenuPolicy(Qt::CustomContextMenu);
        // The selection model belongs to the model set above: setModel installs a new one, so
        // connecting before that call would listen to the wrong object.
        connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, menu, &PhotoMenu::setPhotoSelection);
        connect(table, &QWidget::customContextMenuRequested, menu, &PhotoMenu::popupFromTable);
    }

    GUIApplication* app = panel_application();
    if (app)
        connect(app, &GUIApplication::optionsChanged, this, &BackupWidget::populateOptions);
    connect(check_autoBackup, &QCheckBox::toggled, this, &BackupWidget::commitOptions);
    connect(check_overwriteBackup, &QCheckBox::toggled, this, &BackupWidget::commitOptions);
    // The folder is committed when the typing is done, not per keystroke: with automatic backup on,
    // every partly typed path would otherwise become the live backup folder.
    connect(text_backupPath, &QLineEdit::editingFinished, this, &BackupWidget::commitOptions);
    if (m_actions) {
        connect(table, &QAbstractItemView::activated, m_actions, &Actions::photoActivate);
        connect(button_backupNow, &QPushButton::clicked, m_actions, &Actions::photoBackupAll);
        connect(button_cancelBackup, &QPushButton::clicked, m_actions, &Actions::photoCancelBackup);
    }
    // The button resets the application's photo model rather than m_model. Without an application
    // or that model it stays unconnected.
    if (app && app->photoGridModel())
        connect(buttonRefresh, &QToolButton::clicked, app->photoGridModel(), &SqliteModel::resetRecords);
    connect(button_browse, &QPushButton::clicked, this, &BackupWidget::browseBackupPath);
    connect(button_select, &QPushButton::clicked, this, &BackupWidget::selectBackupPath);
    // Qt emits these signals after the change is complete, so checkStatus already reads the new
    // row count.
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &BackupWidget::checkStatus);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &BackupWidget::checkStatus);
    connect(&m_model, &QAbstractItemModel::modelReset, this, &BackupWidget::checkStatus);

    // Nothing above fills the controls, and rows that were in the model before the connections
    // were made gave no signal, so both are brought up to date by hand.
    populateOptions();
    checkStatus();
}

BackupWidget::~BackupWidget() = default;

void BackupWidget::populateOptions()
{
    const Options* options = panel_options();
    // When the stamps are equal the controls already show these options, and leaving early spares
    // a field that is being edited.
    if (!options || options->m_version == m_optionsVersion)
        return;
    m_optionsVersion = options->m_version;
    // Unblocked, the first setChecked that changes a box would run commitOptions, which stores all
    // three controls. A new overwriteBackup value would then be replaced by the old state of its
    // box before it was ever shown.
    const QSignalBlocker b1(check_autoBackup), b2(check_overwriteBackup), b3(text_backupPath);
    check_autoBackup->setChecked(options->autoBackup);
    check_overwriteBackup->setChecked(options->overwriteBackup);
    // Setting an equal text would move the caret to the end of a field being edited.
    const QString path = qstring_from_path(options->backupPath);
    if (text_backupPath->text() != path)
        text_backupPath->setText(path);
}

// Whichever control changed, all three are written. The stamp is left alone here, so if the
// options get a new one, the next populateOptions reads them back.
void BackupWidget::commitOptions()
{
    Options* options = panel_options();
    if (!options)
        return;
    options->autoBackup = check_autoBackup->isChecked();
    options->overwriteBackup = check_overwriteBackup->isChecked();
    path_from_qstring(options->backupPath, text_backupPath->text());
    options->apply();
}

void BackupWidget::checkStatus()
{
    // The model is a filter, so the label counts the photos that pass it, not every photo known to
    // the program.
    const int rows = m_model.rowCount(QModelIndex());
    if (rows == 0)
        label_status->setText(tr("No photos backed up"));
    else if (rows == 1)
        label_status->setText(tr("1 photo backed up"));
    else
        label_status->setText(tr("%1 photos backed up").arg(rows));
}

void BackupWidget::browseBackupPath()
{
    // The path comes from the field, not from the options. An empty field names no folder, and
    // nothing is created or opened.
    const QString text = text_backupPath->text();
    if (text.isEmpty())
        return;
    String folder;
    string_from_qstring(folder, text);
    // A folder typed but not yet made is created first, so that the file manager has something to
    // open.
    if (!filesys_exists(folder))
        filesys_mkdir(string_cstr(&folder));
    shell_open(folder);
}

void BackupWidget::selectBackupPath()
{
    // The working folder is remembered here and set again on the last line, after a cancelled
    // dialog too, so the dialog cannot leave the process in another folder.
    Path current(KNOWNFOLDER_Current);
    QString start = text_backupPath->text();
    // The dialog starts in the folder from the field, or in the photo folder when the field is
    // empty. Without options the start stays empty and Qt picks the place.
    if (start.isEmpty())
        if (const Options* options = panel_options())
            start = qstring_from_path(options->photoPath);
    const QString chosen = QFileDialog::getExistingDirectory(
        this, tr("Select the folder to use for backing up photos"), start,
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // A cancelled dialog returns an empty text, which must not wipe the current backup folder.
    if (!chosen.isEmpty()) {
        {
            const QSignalBlocker blocker(text_backupPath);
            text_backupPath->setText(chosen);
        }
        // setText does not emit editingFinished, so the choice has to be committed explicitly.
        commitOptions();
    }
    filesys_chdir(dirpath_cstr(current));
}

}  // namespace qx
