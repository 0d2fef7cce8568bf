/*
 * Shows the scanned barcodes in a filtered table, with the details of the selected one and its
 * photo below, and edits the scanning options. The selection held by m_actions drives the details:
 * a change runs updateSelection, which reads the records and asks the photo view to repaint, and
 * the view's content comes from draw, which looks the records up again. Application signals about
 * photos cause a repaint only when they concern the photo on show. Options go out through
 * handleOptionsUpdated and come back through populateOptions with signals blocked. The form must
 * be built before anything else, since nearly every method reads m_ui.
 */
#include "app/gui/widget/widget_barcodedb.h"

#include "app/appcontext.h"
#include "app/gui/gpu/gpu_geometry.h"
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_texture.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gui_application.h"
#include "app/gui/model/model_barcodegrid.h"
#include "app/gui/model/model_barcodemenu.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_dbform.h"
#include "app/gui/widget/widget_dbwindow.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_photodb.h"
#include "app/options.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/path.h"
#include "qx/db/schemacontext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace qx {

namespace {

// The position in this list is the column number, as in the two constants below: entry 1 is
// "Photo" and entry 3 is "Added". The order has to match the columns of the model.
const char* const k_columnNames[] = {"Origin", "Photo", "Camera", "Added", "Format", "Info", "Hidden"};
constexpr int k_columnPhoto = 1;
constexpr int k_columnAdded = 3;
// These texts are more than labels: the chosen one is stored as the barcodeFormat option and
// looked up again by its text. They are therefore added untranslated, and renaming one would leave
// a saved choice without a match.
const char* const k_formats[] = {"Aztec", "Codabar", "Code39",  "Code93", "Code128", "DataBar",
                                 "DataBarExpanded", "DataMatrix", "EAN8", "EAN13", "ITF", "MaxiCode",
                                 "PDF417", "QRCode", "UPCA", "UPCE"};
// The helper program lives in a folder of its own name.
const char k_helperFolder[] = "pellucor-qr-code";
const char k_helperProgram[] = "pellucor-qr-code";

QString plain(const String& text) { return qstring_from_string(text); }

// The helper's path under a folder, or the empty text when it is not there; each look is logged.
QString helper_in(const dirpath_t& folder)
{
    // The name occurs twice, as folder and as program: for the folder "/opt" the path is
    // "/opt/pellucor-qr-code/pellucor-qr-code".
    const QString path = qstring_from_path(folder) + QLatin1Char('/') + QLatin1String(k_helperFolder) +
                         QLatin1Char('/') + QLatin1String(k_helperProgram);
    const QByteArray utf8 = path.toUtf8();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "checking: %s", utf8.constData());
    return filesys_exists(utf8.constData()) ? path : QString();
}

// A copy under the user's own Programs folder wins over one installed for the whole machine, which
// is looked for only when the first is missing. An empty result means that neither exists.
QString findQRCodeGenerator()
{
    Path local(KNOWNFOLDER_LocalAppData);
    dirpath_append(local, "Programs");
    const QString found = helper_in(local);
    return found.isEmpty() ? helper_in(Path(KNOWNFOLDER_ProgramFiles)) : found;
}

}  // namespace

BarcodeDBWidget::BarcodeDBWidget(QWidget* parent)
    : QWidget(parent), m_photoView(nullptr), m_model(nullptr), m_actions(AppContext().grid(), nullptr)
{
    // The form has to exist before the next lines, which take references and widgets from it.
    m_ui = new Form{};
    buildForm();
    Form& ui = *m_ui;

    dbform_fill_frame(ui.framePhoto, &m_photoView);
    // The view calls back into this object for its picture, which is what draw supplies.
    m_photoView.setContentProducer(this);
    attach_options_popup(ui.buttonOptions, ui.optionsPanel, this);

    Options* options = panel_options();
    // The "Show hidden" box starts unchecked, and setting it to unchecked again further down emits
    // no toggled signal, so the model is given the matching state directly.
    m_model.showHidden(false);
    m_model.setDynamicSortFilter(true);
    m_model.setSortCaseSensitivity(Qt::CaseSensitive);
    QTableView* table = ui.table;
    // This stands in for the saved state when there are no options. It is static because the
    // reference bound below must have an object to refer to.
    static const OptionBytes k_noState;
    // setModel also installs a new selection model, so it has to precede the connections to
    // selectionModel() below.
    table->setModel(&m_model);
    setup_db_table(table, k_columnAdded);
    show_photo_names(table, {k_columnPhoto});
    const QMap<int, QString> dates = show_whole_dates(table, {k_columnAdded});
    const OptionBytes& state = options ? options->barcodedbState : k_noState;
    // Restoring comes after setup_db_table, so that a saved layout has the last word over the
    // defaults set there.
    restore_header_state(table->horizontalHeader(), state);
    // Widths a person set are kept; only the first layout is fitted to the header texts and a whole date.
    if (state.num_bytes == 0)
        fit_header_texts(table->horizontalHeader(), dates);

    // One menu serves both the button and a right click on the table. It follows the table's
    // selection through the connection below, so both ways act on the same barcodes.
    auto* barcodeMenu = new BarcodeMenu(&m_actions, this);
    ui.buttonBarcode->setMenu(barcodeMenu);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, barcodeMenu,
            &BarcodeMenu::setBarcodeSelection);
    connect(table, &QWidget::customContextMenuRequested, barcodeMenu, &BarcodeMenu::popupFromTable);

    dbform_command_menu(ui.buttonHide, &m_actions, {{tr("Hide selected barcodes"), &Actions::barcodeHide},
                                {tr("Hide all barcodes"), &Actions::barcodeHideAll},
                                {tr("Unhide selected barcodes"), &Actions::barcodeUnhide},
                                {tr("Unhide all barcodes"), &Actions::barcodeUnhideAll}}, this);
    dbform_command_menu(ui.buttonDelete, &m_actions, {{tr("Delete selected barcodes"), &Actions::barcodeDelete},
                                  {tr("Delete all barcodes"), &Actions::barcodeDeleteAll}}, this);

    QStringList columns;
    for (const char* name : k_columnNames)
        columns << QString::fromLatin1(name);
    // The slot is passed by its text, so the compiler does not check it: renaming setColumnVisible
    // or changing its parameter would only show up at run time, when the columns stop reacting.
    ui.buttonShowColumns->setMenu(make_column_chooser(columns, table->horizontalHeader(), this, SLOT(setColumnVisible(bool))));

    // The list is filled before currentIndexChanged is connected. Adding the first item changes
    // the index from -1 to 0, which would otherwise run handleOptionsUpdated and store the still
    // empty controls over the saved options.
    ui.combo_barcodeFormat->clear();
    for (const char* format : k_formats)
        ui.combo_barcodeFormat->addItem(QString::fromLatin1(format));
    ui.combo_barcodeFormat->setCurrentIndex(0);

    GUIApplication* app = panel_application();
    connect(ui.checkShowHidden, &QCheckBox::toggled, &m_model, &FilteredBarcodeModel::showHidden);
    connect(table, &QAbstractItemView::activated, &m_actions, &Actions::barcodeActivateIndex);
    // Refresh resets the application's barcode model, not the filter m_model. Without that model
    // the button stays unconnected.
    if (app && app->barcodeGridModel())
        connect(ui.buttonRefresh, &QToolButton::clicked, app->barcodeGridModel(), &SqliteModel::resetRecords);
    connect(ui.buttonQRCodeGenerator, &QPushButton::clicked, this, &BarcodeDBWidget::launchQRCodeGenerator);
    connect(ui.check_autoScanBarcode, &QCheckBox::toggled, this, &BarcodeDBWidget::handleOptionsUpdated);
    connect(ui.check_playBarcodeSound, &QCheckBox::toggled, this, &BarcodeDBWidget::handleOptionsUpdated);
    // Qt calls slots in the order they were connected, so the option is already stored when the
    // sample sound plays.
    connect(ui.check_playBarcodeSound, &QCheckBox::toggled, this, &BarcodeDBWidget::previewBarcodeSound);
    connect(ui.check_restrictBarcodeFormat, &QCheckBox::toggled, this, &BarcodeDBWidget::handleOptionsUpdated);
    connect(ui.check_filterBarcodeScanning, &QCheckBox::toggled, this, &BarcodeDBWidget::handleOptionsUpdated);
    connect(ui.combo_barcodeFormat, &QComboBox::currentIndexChanged, this, &BarcodeDBWidget::handleOptionsUpdated);
    // The camera filter is stored when editing ends, so a half-typed name does not become the
    // active filter.
    connect(ui.text_barcodeCameraFilter, &QLineEdit::editingFinished, this, &BarcodeDBWidget::handleOptionsUpdated);
    // These two connections keep each field usable only while its box is checked. They act on
    // clicks; populateOptions blocks the signals and has to set the same state itself.
    connect(ui.check_restrictBarcodeFormat, &QCheckBox::toggled, ui.combo_barcodeFormat, &QWidget::setEnabled);
    connect(ui.check_filterBarcodeScanning, &QCheckBox::toggled, ui.text_barcodeCameraFilter, &QWidget::setEnabled);
    // The details follow the selection kept by m_actions rather than the table's own, so a
    // selection changed by code, as in handleBarcodeDeleted, can reach them too.
    connect(&m_actions, &Actions::barcodeSelectionChanged, this, &BarcodeDBWidget::updateSelection);
    // The count follows the rows themselves too: inserts, deletes, a refresh and "Show hidden" change
    // it without touching the selection.
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &BarcodeDBWidget::updateCount);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &BarcodeDBWidget::updateCount);
    connect(&m_model, &QAbstractItemModel::modelReset, this, &BarcodeDBWidget::updateCount);
    connect(&m_model, &QAbstractItemModel::layoutChanged, this, &BarcodeDBWidget::updateCount);
    // Without an application the window still works on its own selection, but hears nothing of
    // changes made elsewhere.
    if (app) {
        connect(app, &GUIApplication::optionsChanged, this, &BarcodeDBWidget::populateOptions);
        connect(app, &GUIApplication::photoLoaded, this, &BarcodeDBWidget::handlePhotoLoaded);
        connect(app, &GUIApplication::photoDeleted, this, &BarcodeDBWidget::handlePhotoDeleted);
        connect(app, &GUIApplication::photoUpdated, this, &BarcodeDBWidget::handlePhotoUpdated);
        connect(app, &GUIApplication::barcodeDeleted, this, &BarcodeDBWidget::handleBarcodeDeleted);
    }

    ui.checkShowHidden->setChecked(false);
    // Both calls give the first display its content, since no signal has yet reported the options
    // or the selection.
    populateOptions();
    updateSelection();
}

BarcodeDBWidget::~BarcodeDBWidget()
{
    // The layout is read from the table's header, so it must be saved while the form still exists.
    saveHeaderState();
    // This frees only the structure holding the pointers. The widgets are children in the window's
    // tree and are deleted by the QWidget base.
    delete m_ui;
    m_ui = nullptr;
}

// Most widgets are created without a parent and get one when their layout becomes part of the
// window's layout. One that is added to no layout would stay a separate, ownerless widget. No
// signals are connected here; the constructor does that once the models are in place.
void BarcodeDBWidget::buildForm()
{
    Form& ui = *m_ui;
    setObjectName(QStringLiteral("BarcodeDBWidget"));
    setWindowTitle(tr("Barcodes"));
    resize(509, 317);
    auto* vertical = dbform_named(new QVBoxLayout(this), "verticalLayout");
    vertical->setContentsMargins(6, 6, 6, 6);
    auto push = [](const char* name, const QString& text) { return dbform_named(new QPushButton(text), name); };

    QHBoxLayout* row1 = dbform_row("horizontalLayout");
    ui.buttonOptions = dbform_named(new QToolButton, "buttonOptions");
    ui.buttonOptions->setToolTip(tr("Options"));
    ui.buttonBarcode = push("buttonBarcode", tr("Selected Barcode"));
    ui.buttonHide = push("buttonHide", tr("Hide"));
    ui.buttonDelete = push("buttonDelete", tr("Delete"));
    ui.buttonQRCodeGenerator = push("buttonQRCodeGenerator", tr("QR Code Generator"));
    row1->addWidget(ui.buttonOptions);
    for (QPushButton* b : {ui.buttonBarcode, ui.buttonHide, ui.buttonDelete, ui.buttonQRCodeGenerator})
        row1->addWidget(b);
    row1->addItem(dbform_spacer());
    vertical->addLayout(row1);

    QHBoxLayout* row2 = dbform_row("horizontalLayout_2");
    ui.labelSelection = dbform_named(new QLabel(tr("No barcodes selected")), "labelSelection");
    ui.checkShowHidden = dbform_named(new QCheckBox(tr("Show hidden")), "checkShowHidden");
    ui.buttonShowColumns = push("buttonShowColumns", tr("Columns"));
    ui.buttonShowColumns->setToolTip(tr("Show or hide specific table columns"));
    ui.buttonRefresh = dbform_named(new QToolButton, "buttonRefresh");
    ui.buttonRefresh->setToolTip(tr("Refresh information in table"));
    row2->addWidget(ui.labelSelection);
    row2->addItem(dbform_spacer());
    row2->addWidget(ui.checkShowHidden);
    row2->addWidget(ui.buttonShowColumns);
    row2->addWidget(ui.buttonRefresh);
    vertical->addLayout(row2);

    ui.table = dbform_named(new QTableView, "table");
    ui.table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    vertical->addWidget(ui.table);

    QHBoxLayout* row3 = dbform_row("horizontalLayout_3");
    auto* frame = dbform_named(new QFrame, "framePhoto");
    frame->setMinimumSize(200, 140);
    frame->setLineWidth(0);
    ui.framePhoto = frame;
    auto* group = dbform_named(new QGroupBox(tr("Barcode Info")), "groupBox");
    group->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    auto* grid = dbform_named(new QGridLayout(group), "gridLayout");
    InfoLabel* filename = dbform_plain_label("label_barcodeFilename", tr("filename"));
    filename->setElider(elide_photo_name);
    filename->setSizePolicy(group->sizePolicy());
    ui.label_barcodeFilename = filename;
    ui.label_barcodeFormat = dbform_plain_label("label_barcodeFormat", tr("type"));
    ui.label_barcodeDateAdded = dbform_plain_label("label_barcodeDateAdded", tr("scanned"));
    // A read-only line edit instead of a label lets long barcode contents be scrolled, selected
    // and copied, but not changed.
    ui.label_barcodeInfo = dbform_named(new QLineEdit(tr("info")), "label_barcodeInfo");
    ui.label_barcodeInfo->setReadOnly(true);
    grid->addWidget(ui.label_barcodeFilename, 0, 0);
    grid->addWidget(ui.label_barcodeFormat, 1, 0);
    grid->addWidget(ui.label_barcodeDateAdded, 2, 0);
    grid->addWidget(ui.label_barcodeInfo, 3, 0);
    grid->setColumnStretch(0, 1);
    row3->addWidget(frame);
    row3->addWidget(group);
    vertical->addLayout(row3);

    // The panel is not added to the window's layout here. The constructor hands it to
    // attach_options_popup together with its button.
    ui.optionsPanel = dbform_named(new QWidget, "optionsPanel");
    auto* optionsLayout = dbform_named(new QVBoxLayout(ui.optionsPanel), "optionsLayout");
    optionsLayout->setContentsMargins(9, 9, 9, 9);
    auto* scanning = dbform_named(new QGroupBox(tr("Barcode Options")), "groupBarcodeScanning");
    auto* scanningLayout = dbform_named(new QVBoxLayout(scanning), "barcodeOptionsLayout");
    auto check = [](const char* name, const QString& text) { return dbform_named(new QCheckBox(text), name); };
    ui.check_autoScanBarcode = check("check_autoScanBarcode", tr("Auto Scan Barcodes"));
    ui.check_playBarcodeSound = check("check_playBarcodeSound", tr("Play Sound After Scan"));
    ui.check_restrictBarcodeFormat = check("check_restrictBarcodeFormat", tr("Restrict Barcode Format:"));
    ui.combo_barcodeFormat = dbform_named(new QComboBox, "combo_barcodeFormat");
    ui.combo_barcodeFormat->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    ui.check_filterBarcodeScanning = check("check_filterBarcodeScanning", tr("Limit to Camera:"));
    ui.text_barcodeCameraFilter = dbform_named(new QLineEdit, "text_barcodeCameraFilter");
    for (QWidget* w : std::initializer_list<QWidget*>{ui.check_autoScanBarcode, ui.check_playBarcodeSound,
                                                     ui.check_restrictBarcodeFormat, ui.combo_barcodeFormat,
                                                     ui.check_filterBarcodeScanning, ui.text_barcodeCameraFilter})
        scanningLayout->addWidget(w);
    optionsLayout->addWidget(scanning);

    QWidget* order[] = {ui.buttonOptions,   ui.buttonBarcode,     ui.buttonHide,    ui.buttonDelete,
                        ui.buttonQRCodeGenerator, ui.checkShowHidden, ui.buttonShowColumns, ui.buttonRefresh,
                        ui.table};
    // setTabOrder links two widgets at a time, so nine entries need eight calls: the first links
    // buttonOptions to buttonBarcode, the last buttonRefresh to table. It also expects both
    // widgets in the same window, so this runs after the layouts have given them their parents.
    for (size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

QMenu* BarcodeDBWidget::columnsMenu() const
{
    return m_ui->buttonShowColumns->menu();
}

void BarcodeDBWidget::setColumnVisible(bool visible)
{
    // The column is worked out from the menu entry that sent the signal. sender() is valid only
    // while a signal is being handled, so this slot is not meant to be called directly; a negative
    // column means no entry was recognised.
    const int column = column_of_sender(sender());
    if (column < 0)
        return;
    m_ui->table->horizontalHeader()->setSectionHidden(column, !visible);
    // The new layout goes into the options at once instead of waiting for the window to close.
    saveHeaderState();
}

// Widths changed by dragging trigger no save of their own: they are picked up at the next column
// toggle or by the destructor.
void BarcodeDBWidget::saveHeaderState()
{
    Options* options = panel_options();
    if (!options || !m_ui)
        return;
    save_header_state(m_ui->table->horizontalHeader(), options->barcodedbState);
}

void BarcodeDBWidget::updateCount()
{
    // The filter's rows are counted, so hidden barcodes are included only while "Show hidden" is
    // on.
    const int count = m_model.rowCount();
    // selectedRows() returns the rows selected across all their columns; a single selected cell
    // does not count as a row.
    const int selected = int(m_ui->table->selectionModel()->selectedRows().size());
    // The count fills %n and also picks the plural form in a translation; arg() then fills %1.
    // With 12 rows and 3 selected, the untranslated text is "12 barcode(s), 3 selected".
    m_ui->labelSelection->setText(tr("%n barcode(s), %1 selected", "", count).arg(selected));
}

void BarcodeDBWidget::updateSelection()
{
    Form& ui = *m_ui;
    updateCount();
    const BarcodeId barcodeId = m_actions.selectedBarcodeId();
    // Ids start above 0 here, so 0 and negative values mean that no barcode is selected, and the
    // fields are emptied instead of keeping the details of the last one.
    if (barcodeId.id <= 0) {
        ui.label_barcodeFilename->clear();
        show_text_from_start(ui.label_barcodeInfo, QString());
        ui.label_barcodeFormat->clear();
        ui.label_barcodeDateAdded->clear();
    } else {
        SchemaContext context(true);
        const BarcodeRecord barcode = context.getBarcode(barcodeId);
        const PhotoId photoId = context.findPhotoIdByBarcodeId(barcodeId);
        QString filename;
        // A barcode may have no photo. The file name is then left empty while the other fields are
        // still filled.
        if (photoId.id > 0) {
            const PhotoRecord photo = context.getPhoto(photoId);
            // The stored name is preferred; computed_name is used only when that one is empty.
            filename = plain(string_is_empty(&photo.name) ? photo.computed_name : photo.name);
        }
        ui.label_barcodeFilename->setText(filename);
        show_text_from_start(ui.label_barcodeInfo, plain(barcode.info));
        ui.label_barcodeFormat->setText(plain(barcode.format));
        ui.label_barcodeDateAdded->setText(plain(barcode.date_added));
    }
    // The repaint is also needed when nothing is selected: draw then returns at once and the
    // former photo goes away.
    m_photoView.requestUpdate();
}

void BarcodeDBWidget::populateOptions()
{
    Options* options = panel_options();
    if (!options)
        return;
    Form& ui = *m_ui;
    // Unblocked, the first box that changes would run handleOptionsUpdated, which stores all six
    // controls, so options not yet loaded would be overwritten with old control values. Loading
    // the sound option would also play the sample sound.
    const QSignalBlocker b1(ui.check_autoScanBarcode), b2(ui.check_playBarcodeSound),
        b3(ui.check_restrictBarcodeFormat), b4(ui.combo_barcodeFormat), b5(ui.check_filterBarcodeScanning),
        b6(ui.text_barcodeCameraFilter);
    ui.check_autoScanBarcode->setChecked(options->autoScanBarcode);
    ui.check_playBarcodeSound->setChecked(options->playBarcodeSound);
    ui.check_restrictBarcodeFormat->setChecked(options->restrictBarcodeFormat);
    ui.check_filterBarcodeScanning->setChecked(options->filterBarcodeScanning);
    set_current_text(ui.combo_barcodeFormat, plain(options->barcodeFormat));
    ui.text_barcodeCameraFilter->setText(plain(options->barcodeCameraFilter));
    // The blocked toggled signals also skip the connections that enable these two fields, so their
    // state is set from the boxes here.
    ui.combo_barcodeFormat->setEnabled(ui.check_restrictBarcodeFormat->isChecked());
    ui.text_barcodeCameraFilter->setEnabled(ui.check_filterBarcodeScanning->isChecked());
}

// Every control shares this slot, and all six values are written whichever one changed. That is
// why the controls have to be loaded completely before any of their signals gets through.
void BarcodeDBWidget::handleOptionsUpdated()
{
    Options* options = panel_options();
    if (!options)
        return;
    Form& ui = *m_ui;
    options->autoScanBarcode = ui.check_autoScanBarcode->isChecked();
    options->playBarcodeSound = ui.check_playBarcodeSound->isChecked();
    options->restrictBarcodeFormat = ui.check_restrictBarcodeFormat->isChecked();
    options->filterBarcodeScanning = ui.check_filterBarcodeScanning->isChecked();
    string_from_qstring(options->barcodeFormat, ui.combo_barcodeFormat->currentText());
    string_from_qstring(options->barcodeCameraFilter, ui.text_barcodeCameraFilter->text());
    // Applied once, after the last field is written, so that the options never take effect half
    // updated. If this makes the application emit optionsChanged, the blockers in populateOptions
    // keep the reload from coming back here.
    options->apply();
}

void BarcodeDBWidget::previewBarcodeSound()
{
    // The slot runs on both changes of the box, but only switching the sound on plays it.
    if (!m_ui->check_playBarcodeSound->isChecked())
        return;
    if (GUIApplication* app = panel_application())
        app->playBarcodeSound();
}

// The photo is looked up at each call instead of being remembered, so there is no cached id to
// keep in step with the selection. Callers must test for an id above 0, because no selection gives
// a default PhotoId.
PhotoId BarcodeDBWidget::currentPhotoId()
{
    const BarcodeId barcodeId = m_actions.selectedBarcodeId();
    return barcodeId.id > 0 ? SchemaContext(true).findPhotoIdByBarcodeId(barcodeId) : PhotoId();
}

void BarcodeDBWidget::handleBarcodeDeleted(BarcodeId barcodeId)
{
    // Deleting some other barcode leaves the selection and its details alone.
    if (barcodeId != m_actions.selectedBarcodeId())
        return;
    // An id of -1 falls under the "nothing selected" test in updateSelection and draw.
    m_actions.selectBarcode(BarcodeId(-1));
    m_photoView.requestUpdate();
}

void BarcodeDBWidget::handlePhotoDeleted(PhotoId photoId)
{
    const PhotoId current = currentPhotoId();
    // The test for a positive id comes first, so that with nothing selected an invalid id in the
    // signal cannot count as a match.
    if (current.id > 0 && current == photoId)
        m_photoView.requestUpdate();
}

void BarcodeDBWidget::handlePhotoUpdated(PhotoId photoId)
{
    const PhotoId current = currentPhotoId();
    if (current.id <= 0 || current != photoId)
        return;
    // The comparison relies on the order of the location values: only a photo whose location is
    // below PHOTOLOCATION_Camera causes a repaint. The record is read after the id check, so
    // updates of other photos do not cost this extra read.
    if (SchemaContext(true).getPhoto(photoId).location < PHOTOLOCATION_Camera)
        m_photoView.requestUpdate();
}

void BarcodeDBWidget::handlePhotoLoaded(gpuphoto_t* gp)
{
    qx_ASSERT(gp != nullptr);
    // The test repeats the assertion so that a null pointer also ends here where an assertion does
    // not stop the program.
    if (!gp)
        return;
    const PhotoId current = currentPhotoId();
    // The signal reports any photo loaded for the application, so it is compared with the one on
    // show before repainting.
    if (current.id > 0 && current == gp->photoId)
        m_photoView.requestUpdate();
}

// The barcode's position is stored relative to the photo, not in screen units. It is combined with
// the rectangle the photo was drawn in and its orientation, so the frame stays on the barcode when
// the view is resized or the photo is turned.
Rect2 BarcodeDBWidget::barcodeFrame(const rect_t& location, const Rect2& photoRect, Orientation orientation)
{
    return photo_fraction_rect(Rect2(location.min.x, location.min.y, location.max.x, location.max.y), 0.02f,
                               photoRect, orientation);
}

void BarcodeDBWidget::draw(gpu_t* gpu, gpuview_t* view, UIState* ui)
{
    const BarcodeId barcodeId = m_actions.selectedBarcodeId();
    // With no selection or a missing drawing object nothing is painted, and the database is not
    // read.
    if (barcodeId.id <= 0 || !gpu || !view || !ui)
        return;
    SchemaContext context(true);
    const PhotoRecord photo = context.findPhotoByBarcodeId(barcodeId);
    const BarcodeRecord barcode = context.getBarcode(barcodeId);
    const CameraMetadataRecord metadata = context.findCameraMetadataByPhotoId(photo.id);
    Rect2 photoRect;
    bool drawn = false;
    Orientation orientation = ORIENTATION_None;
    // The call reports back through its last three arguments where the photo was placed, whether
    // it was drawn at all and how it was turned. The frame below depends on all three.
    dbform_draw_photo(gpu, view, ui, photo, metadata, &photoRect, &drawn, &orientation);
    // Without a photo, photoRect holds no useful position, so a frame would appear around nothing.
    if (!drawn)
        return;
    NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
    // Starting a new path drops the shapes collected before; otherwise nvgStroke would outline
    // them again along with the frame.
    nvgBeginPath(vg);
    gpunanovg_rect(vg, barcodeFrame(barcode.location, photoRect, orientation));
    nvgStrokeColor(vg, nvgRGBAf(1.0f, 1.0f, 0.0f, 1.0f));
    // A stroke is centred on its path, so of the 2 units of width 1 lies outside the rectangle and
    // 1 inside.
    nvgStrokeWidth(vg, 2.0f);
    nvgStroke(vg);
}

void BarcodeDBWidget::launchQRCodeGenerator()
{
    // The search is repeated at each click, so a helper installed while the program runs is found
    // without a restart.
    const QString path = findQRCodeGenerator();
    if (path.isEmpty()) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to find location of QR Code Generator app");
        QMessageBox::warning(this, tr("Failed to launch QR Code Generator app"),
                             tr("Unable to find QR Code Generator app.\nPlease check that it has been installed."),
                             QMessageBox::Close);
        return;
    }
    const QByteArray utf8 = path.toUtf8();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "launching: %s", utf8.constData());
    String program;
    string_from_qstring(program, path);
    // The helper gets no arguments, and shell_execute writes its own log entry when the start
    // fails.
    shell_execute(program);
}

}  // namespace qx
