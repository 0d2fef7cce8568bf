/*
 * Runs the photo panel: a table over a filtering and sorting model, a preview with an info box, a
 * bar of filters and an options pop-up. The constructor builds the widgets, restores the stored
 * header layout, makes the connections and then fills the controls from the options record. User
 * changes travel from the controls to that record and the model, while the populate methods go the
 * other way with signals blocked, so the two do not set each other off. The current photo is read
 * from m_actions, not from the table. Free functions and delegates ahead of the class cut and
 * measure names and dates.
 */
#include "app/gui/widget/widget_photodb.h"

#include "app/appcontext.h"
#include "app/gui/gpu/gpu_geometry.h"
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_texture.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gui_application.h"
#include "app/gui/model/model_photogrid.h"
#include "app/gui/model/model_photomenu.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_dbform.h"
#include "app/gui/widget/widget_dbwindow.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_photorating.h"
#include "app/options.h"
#include "image/exif/exif.h"
#include "qx/camera/cameracontext.h"
#include "qx/core/log.h"
#include "qx/db/dboperation.h"
#include "qx/db/dbstatement.h"
#include "qx/db/schemacontext.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHelpEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTableView>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

namespace qx {

namespace {

// The position of a text is its column number in the table: the column chooser is filled in this
// order, and the constants below index the same columns. Inserting an entry shifts the ones after
// it, so the constants must move too.
const char* const k_columnNames[] = {"Location", "Name", "Name and location", "Camera", "Node", "Batch",
                                     "Session Number", "Session Name", "Size", "Format", "Aperture",
                                     "Shutter Speed", "ISO", "Focal Length", "Filesize", "Captured", "Added",
                                     "Barcode", "Backup", "Rating", "Hidden", "Is Image", "Is Saved"};
constexpr int k_columnName = 1;
constexpr int k_columnCaptured = 15;
constexpr int k_columnAdded = 16;
constexpr int k_columnRating = 19;
constexpr int k_columnNameAndLocation = 2;

QString plain(const String& text) { return qstring_from_string(text); }

// The filter bar asks for no more width than its widest filter and for the rows the width it has
// needs: the dock keeps its size when the bar shows, and the bar wraps instead.
class FilterBar final : public QWidget {
public:
    // The layout decides the height: the hint takes the current width, or the narrowest possible
    // one if the bar is still narrower, and asks how tall the wrapped rows are at that width. A
    // wider bar therefore asks for fewer rows.
    QSize sizeHint() const override
    {
        const QLayout* rows = layout();
        if (!rows)
            return QWidget::sizeHint();
        const int narrowest = rows->minimumSize().width();
        return QSize(narrowest, rows->heightForWidth(std::max(width(), narrowest)));
    }
};

// The photo table asks for as much less height as the filter bar above it takes while it shows, so
// that the bar's rows come from the table, not from the docks below the window's.
class PhotoTable final : public QTableView {
public:
    explicit PhotoTable(const QWidget* bar) : m_bar(bar) {}
    QSize sizeHint() const override
    {
        QSize size = QTableView::sizeHint();
        // The 6 is the spacing of the panel's vertical layout, which the visible bar adds along
        // with its own height. With a table hint of 192 and a bar of 50, the table asks for 136,
        // but never for less than its minimum.
        if (m_bar && m_bar->isVisible())
            size.setHeight(std::max(minimumSizeHint().height(), size.height() - m_bar->sizeHint().height() - 6));
        return size;
    }

private:
    const QWidget* m_bar;
};

}  // namespace

// Sets the table up for one-line names and gives each listed column a delegate that cuts names
// before its last number. The table does not take ownership of a delegate set for a column, so
// each one is made its child and goes with it.
void show_photo_names(QTableView* table, std::initializer_list<int> nameColumns)
{
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideMiddle);
    for (int column : nameColumns)
        table->setItemDelegateForColumn(column, new PhotoNameDelegate(table));
}

// Cuts a name so that its last run of digits and what follows stay readable, since that is where
// neighbouring photos differ. A name that fits comes back unchanged, and one without digits, or
// with its last run at the very start, gets the ordinary middle cut.
QString elide_photo_name(const QString& name, const QFontMetrics& metrics, int width)
{
    if (metrics.horizontalAdvance(name) <= width)
        return name;
    // Qt's own middle cut halves the room: of "student_L26_0400.NEF" a narrow column kept "0.NEF",
    // the same for 0400, 0410 and 0420.
    qsizetype digits = name.size();
    // Walks back over the ending, then over the digits before it. For "student_L26_0400.NEF" the
    // first loop stops at 16, just after the number, and the second at 12, so the end is
    // "0400.NEF" and the start "student_L26_".
    while (digits > 0 && !name[digits - 1].isDigit())
        --digits;
    while (digits > 0 && name[digits - 1].isDigit())
        --digits;
    if (digits <= 0 || digits >= name.size())
        return metrics.elidedText(name, Qt::ElideMiddle, width);
    const QString end = name.mid(digits);
    const int room = width - metrics.horizontalAdvance(end);
    // Only the start is shortened, into the room the end leaves over. If the end alone is wider
    // than the column, room is negative and the test below falls back to cutting from the left.
    const QString start = metrics.elidedText(name.left(digits), Qt::ElideRight, room);
    // Nothing of the start but the ellipsis fits: the end alone, as much of it as there is room for.
    if (room <= 0 || start.isEmpty() || start == QStringLiteral("\u2026"))
        return metrics.elidedText(name, Qt::ElideLeft, width);
    return start + end;
}

// Goes through the same initStyleOption as painting does, so the result is the text as cut for the
// option's rectangle, or the whole text when that rectangle is empty.
QString PhotoNameDelegate::shownText(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem shown = option;
    initStyleOption(&shown, index);
    return shown.text;
}

// Replaces the cell's text with the cut one before the style sees it. The model's data is
// untouched, so sorting, editing and tool tips still work with the whole name.
void PhotoNameDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    // Size hints are asked with no cell: they measure the whole name.
    if (option->rect.isEmpty() || option->text.isEmpty())
        return;
    const QWidget* widget = option->widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();
    // The style is asked for the text's part of the cell, since a check mark or an icon takes some
    // of the width.
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, option, widget);
    // The style keeps a margin on either side of the text (and rounds its own measure): one pixel
    // more keeps it from cutting the text again.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const int width = textRect.width() - 2 * margin - 1;
    if (width > 0)
        option->text = elide_photo_name(option->text, option->fontMetrics, width);
}

// Widens each section until its header text, and a sample cell text where cellTexts has one, can
// be shown uncut. Sections are never narrowed, so a width that is already larger stays. A null
// header or one without a model is left alone.
void fit_header_texts(QHeaderView* header, const QMap<int, QString>& cellTexts)
{
    const QAbstractItemModel* model = header ? header->model() : nullptr;
    if (!model)
        return;
    // Polishing applies the style sheet and its fonts. Before that, a widget not yet shown would
    // be measured with the wrong font.
    header->ensurePolished();
    auto* table = qobject_cast<QTableView*>(header->parentWidget());
    if (table)
        table->ensurePolished();
    const Qt::Orientation orientation = header->orientation();
    for (int section = 0; section < header->count(); ++section) {
        QStyleOptionHeader option;
        option.initFrom(header);
        option.orientation = orientation;
        option.section = section;
        option.text = model->headerData(section, orientation, Qt::DisplayRole).toString();
        const QVariant fontRole = model->headerData(section, orientation, Qt::FontRole);
        QFont font = fontRole.canConvert<QFont>() ? qvariant_cast<QFont>(fontRole) : header->font();
        // The sorted section is drawn bold: measured plain, its text would be cut once sorted by it.
        font.setBold(true);
        option.fontMetrics = QFontMetrics(font);
        // Reserves room for the sort arrow in each section, because any of them may become the
        // sorted one later.
        if (header->isSortIndicatorShown())
            option.sortIndicator = QStyleOptionHeader::SortDown;
        const QSize size = header->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header);
        int width = orientation == Qt::Horizontal ? size.width() : size.height();
        // The map is keyed by logical column, as section is here. Sample texts count only for a
        // horizontal header that sits in a table, as the cell is measured with the table's style
        // and font.
        if (table && orientation == Qt::Horizontal && cellTexts.contains(section)) {
            // Measured as the table measures a cell to fit its column: the item's size and the grid line.
            QStyleOptionViewItem item;
            item.initFrom(table);
            item.widget = table;
            item.font = table->font();
            item.fontMetrics = table->fontMetrics();
            item.features = QStyleOptionViewItem::HasDisplay;
            item.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
            item.textElideMode = table->textElideMode();
            item.text = cellTexts.value(section);
            const QSize cell = table->style()->sizeFromContents(QStyle::CT_ItemViewItem, &item, QSize(), table);
            // The grid line is drawn inside the column's width, so a cell needs one pixel more
            // while the grid shows.
            width = std::max(width, cell.width() + (table->showGrid() ? 1 : 0));
        }
        if (header->sectionSize(section) < width)
            header->resizeSection(section, width);
    }
}

// Builds a sample no real date exceeds in the given font: digits may differ in width, so every
// digit place takes the widest one. If that were 4, the result would be "4444-44-44 44:44:44.444",
// which is for measuring and not a valid date.
QString widest_photo_date(const QFontMetrics& metrics)
{
    QChar widest = u'0';
    for (char16_t digit = u'1'; digit <= u'9'; ++digit)
        if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widest))
            widest = QChar(digit);
    // Cameras write "20261217 14:04:32.000", the catalogue "2026-12-17 14:05:32": this is wider than both.
    QString text = QStringLiteral("0000-00-00 00:00:00.000");
    text.replace(u'0', widest);
    return text;
}

// Shows the cell's whole display text as a tool tip, whether or not the cell cuts it. Cells with
// an empty text, and other kinds of help event, go to the base class.
bool WholeTextTipDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                     const QModelIndex& index)
{
    if (event && view && event->type() == QEvent::ToolTip) {
        const QString text = index.data(Qt::DisplayRole).toString();
        if (!text.isEmpty()) {
            // Passing the cell's rectangle makes the tip go away once the pointer leaves that
            // cell, so the next cell can show its own.
            QToolTip::showText(event->globalPos(), text, view->viewport(), option.rect);
            return true;
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// Gives the date columns the tool tip delegate and returns the sample text for each of them. The
// caller hands that map to fit_header_texts, which does the widening; nothing is resized here.
QMap<int, QString> show_whole_dates(QTableView* table, std::initializer_list<int> dateColumns)
{
    QMap<int, QString> widest;
    const QString date = widest_photo_date(table->fontMetrics());
    for (int column : dateColumns) {
        table->setItemDelegateForColumn(column, new WholeTextTipDelegate(table));
        widest.insert(column, date);
    }
    return widest;
}

PhotoDBWidget::PhotoDBWidget(QWidget* parent)
    : QWidget(parent), m_photoView(nullptr), m_model(nullptr), m_actions(AppContext().grid(), nullptr)
{
    // The form must exist before buildForm, which fills it through m_ui. The reference is taken
    // for the rest of the constructor and stays valid until the destructor deletes the form.
    m_ui = new Form{};
    buildForm();
    Form& ui = *m_ui;

    attach_options_popup(ui.buttonOptions, ui.optionsPanel, this);
    dbform_fill_frame(ui.framePhoto, &m_photoView);

    m_ratingWidget = new PhotoRatingWidget(ui.groupBox);
    // The stars' row is kept while no photo is selected, so the panel has its height from the start:
    // growing on the first selection, it took that height from the table, whose rows jumped once.
    QSizePolicy ratingPolicy = m_ratingWidget->sizePolicy();
    ratingPolicy.setRetainSizeWhenHidden(true);
    m_ratingWidget->setSizePolicy(ratingPolicy);
    // Row 4 lies beneath the four labels that buildForm puts in rows 0 to 3. The cast relies on
    // buildForm having given the group box a grid layout.
    static_cast<QGridLayout*>(ui.groupBox->layout())->addWidget(m_ratingWidget, 4, 0);
    connect(m_ratingWidget, &PhotoRatingWidget::ratingClicked, &m_actions, &Actions::photoSetRating);

    // The preview gets its content from this object, through draw. Elsewhere in the class only
    // requestUpdate is called on it, and nothing paints directly.
    m_photoView.setContentProducer(this);

    GUIApplication* app = panel_application();
    qx_ASSERT(app != nullptr);
    Options* options = panel_options();

    // Needs the buttons from buildForm, and must run before the loop further down that connects
    // the menus' actions.
    buildFilterMenus();

    m_model.showHidden(false);
    m_model.showOnCard(true);
    m_model.setDynamicSortFilter(true);
    m_model.setSortCaseSensitivity(Qt::CaseSensitive);

    QTableView* table = ui.table;
    // A static empty state gives the reference something lasting to bind to when there are no
    // options. With options, state refers to the live record and is not a copy.
    static const OptionBytes k_noState;
    const OptionBytes& state = options ? options->photodbState : k_noState;
    // The model comes first: setModel creates the selection model that the connections below use.
    // Setting a model again later would replace that selection model, and those connections would
    // be lost with the old one.
    table->setModel(&m_model);
    setup_db_table(table, k_columnAdded);
    show_photo_names(table, {k_columnName, k_columnNameAndLocation});
    const QMap<int, QString> dates = show_whole_dates(table, {k_columnCaptured, k_columnAdded});
    restore_header_state(table->horizontalHeader(), state);
    if (state.num_bytes == 0) {
        // Widths a person set are kept; only the first layout is fitted to the header texts, and the
        // date columns to a whole date.
        fit_header_texts(table->horizontalHeader(), dates);
        // Hidden only when there is no stored layout, as it repeats what the Name and Location
        // columns show. Hiding it each time would undo the choice of someone who turned it on.
        table->horizontalHeader()->hideSection(k_columnNameAndLocation);
    }

    // Set after the name and date delegates, each of which is bound to its own column, so none
    // replaces another. The edit triggers below let a double click, a click on a selected cell or
    // the edit key open an editor.
    table->setItemDelegateForColumn(k_columnRating, new PhotoRatingDelegate(table));
    table->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                           QAbstractItemView::EditKeyPressed);

    auto* photoMenu = new PhotoMenu(&m_actions, this);
    ui.buttonPhoto->setMenu(photoMenu);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    // Direct connections run in the order they were made. This one precedes the connection to
    // updateSelection, so the menu has the new selection before the labels and the preview are
    // refreshed.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, photoMenu, &PhotoMenu::setPhotoSelection);
    connect(table, &QWidget::customContextMenuRequested, photoMenu, &PhotoMenu::popupFromTable);

    dbform_command_menu(ui.buttonDelete, &m_actions, {{tr("Delete selected photos"), &Actions::photoDelete},
                                  {tr("Delete all photos"), &Actions::photoDeleteAll}}, this);
    dbform_command_menu(ui.buttonHide, &m_actions, {{tr("Hide selected photos"), &Actions::photoHide},
                                {tr("Hide all photos"), &Actions::photoHideAll},
                                {tr("Unhide selected photos"), &Actions::photoUnhide},
                                {tr("Unhide all photos"), &Actions::photoUnhideAll}}, this);
    dbform_command_menu(ui.buttonDownload, &m_actions, {{tr("Download selected photos"), &Actions::photoDownload},
                                    {tr("Download all photos"), &Actions::photoDownloadAll}}, this);
    dbform_command_menu(ui.buttonTransfer, &m_actions, {{tr("Transfer selected photos"), &Actions::photoTransfer},
                                    {tr("Transfer all photos"), &Actions::photoTransferAll}}, this);

    QStringList columns;
    for (const char* name : k_columnNames)
        columns << QString::fromLatin1(name);
    // The chooser is given the slot as text, and setColumnVisible then finds out from its sender
    // which column was meant.
    ui.buttonShowColumns->setMenu(make_column_chooser(columns, table->horizontalHeader(), this, SLOT(setColumnVisible(bool))));

    auto* fields = static_cast<QFormLayout*>(ui.photoMetadataFieldsPanel->layout());
    fields->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // One row for each metadata field, each offering the same list of sources with the label shown
    // and the key as data. The combos are appended in field order, because populateOptions and
    // handleOptionsUpdated use a combo's position as the field number.
    for (uint32_t i = 0; i < exif_num_metadata_fields(); ++i) {
        auto* combo = new QComboBox(ui.photoMetadataFieldsPanel);
        for (uint32_t j = 0; j < photometadata_num_sources(); ++j)
            combo->addItem(qstring_from_string(*photometadata_source_label(j)),
                           qstring_from_string(*photometadata_source_key(j)));
        // Done before the signal is connected, so building the row does not store anything.
        combo->setCurrentIndex(0);
        fields->addRow(QString::fromUtf8(exif_metadata_field(i)) + QLatin1Char(':'), combo);
        m_metadataCombos.append(combo);
        connect(combo, &QComboBox::currentIndexChanged, this, &PhotoDBWidget::handleOptionsUpdated);
        // Without metadata writing, the choice of sources has no effect, so the combos follow the
        // box. populateOptions has to repeat this by hand, as it blocks the box's signals.
        connect(ui.check_addMetadataToPhotos, &QCheckBox::toggled, combo, &QWidget::setEnabled);
    }

    connect(ui.checkShowHidden, &QCheckBox::toggled, &m_model, &FilteredPhotoModel::showHidden);
    connect(table, &QAbstractItemView::activated, &m_actions, &Actions::photoActivate);
    if (app && app->photoGridModel())
        connect(ui.buttonRefresh, &QToolButton::clicked, app->photoGridModel(), &SqliteModel::resetRecords);
    // The labels depend on the selection, on the number of rows that pass the filters and on the
    // photo's own data, so changes to each of these lead to the same refresh.
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &PhotoDBWidget::updateSelection);
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &PhotoDBWidget::updateSelection);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &PhotoDBWidget::updateSelection);
    connect(&m_model, &QAbstractItemModel::dataChanged, this, &PhotoDBWidget::updateSelection);
    connect(&m_actions, &Actions::photoSelectionChanged, this, &PhotoDBWidget::updateSelection);
    connect(ui.buttonBrowse, &QPushButton::clicked, &m_actions, &Actions::photoBrowse);
    if (app) {
        connect(app, &GUIApplication::photoLoaded, this, &PhotoDBWidget::handlePhotoLoaded);
        connect(app, &GUIApplication::photoDeleted, this, &PhotoDBWidget::handlePhotoDeleted);
        connect(app, &GUIApplication::photoUpdated, this, &PhotoDBWidget::handlePhotoUpdated);
    }
    for (QCheckBox* box : {ui.check_confirmDeleteOperations, ui.check_deleteFilesFromDisk, ui.check_wakeScreenSaver,
                           ui.check_playPhotoSound})
        connect(box, &QCheckBox::toggled, this, &PhotoDBWidget::handleOptionsUpdated);
    // Connected after handleOptionsUpdated for the same box, so the option is already stored and
    // applied when the sample sound plays.
    connect(ui.check_playPhotoSound, &QCheckBox::toggled, this, &PhotoDBWidget::previewPhotoSound);
    connect(ui.check_addMetadataToPhotos, &QCheckBox::toggled, this, &PhotoDBWidget::handleOptionsUpdated);
    if (app)
        connect(app, &GUIApplication::optionsChanged, this, &PhotoDBWidget::populateOptions);

    // The filter bar: every control stores the filters at once, so a refill keeps the choices.
    connect(ui.buttonFilters, &QToolButton::toggled, ui.filterBar, &QWidget::setVisible);
    // The order of these three matters. The bar is shown or hidden first, then the table is asked
    // for its size hint again, which depends on the bar being visible, and last the new state is
    // stored.
    connect(ui.buttonFilters, &QToolButton::toggled, ui.table, &QWidget::updateGeometry);
    connect(ui.buttonFilters, &QToolButton::toggled, this, &PhotoDBWidget::handleFiltersUpdated);
    // Entries were ticked to match the options in buildFilterMenus, before this connection
    // existed, so restoring them did not store them again.
    for (QMenu* menu : m_filterMenus)
        for (QAction* action : menu->actions())
            connect(action, &QAction::toggled, this, &PhotoDBWidget::handleFiltersUpdated);
    for (QComboBox* combo : {ui.comboFilterCamera, ui.comboFilterGroup, ui.comboFilterSessionName})
        connect(combo, &QComboBox::currentTextChanged, this, &PhotoDBWidget::handleFiltersUpdated);
    connect(ui.checkFilterSessionNum, &QCheckBox::toggled, this, &PhotoDBWidget::handleFiltersUpdated);
    connect(ui.checkFilterBatchNum, &QCheckBox::toggled, this, &PhotoDBWidget::handleFiltersUpdated);
    connect(ui.spinFilterSessionNum, &QSpinBox::valueChanged, this, &PhotoDBWidget::handleFiltersUpdated);
    connect(ui.spinFilterBatchNum, &QSpinBox::valueChanged, this, &PhotoDBWidget::handleFiltersUpdated);
    if (app) {
        // New or changed cameras and new photos can bring names that the combos do not list yet,
        // so the lists are read again. The choices themselves are restored from the options.
        connect(app, &GUIApplication::cameraInserted, this, &PhotoDBWidget::populateFilters);
        connect(app, &GUIApplication::cameraDeleted, this, &PhotoDBWidget::populateFilters);
        connect(app, &GUIApplication::cameraMetadataUpdated, this, &PhotoDBWidget::populateFilters);
        connect(app, &GUIApplication::photoInserted, this, &PhotoDBWidget::populateFilters);
    }

    // Agrees with showHidden(false) given to the model above. This box acts on the model alone and
    // is not written to the options, so each new panel starts with hidden photos left out.
    ui.checkShowHidden->setChecked(false);
    // The controls are filled only after all connections are made, which is harmless because both
    // populate methods block signals. Any filter change before this point would write the still
    // empty combos over the stored filters.
    populateFilters();
    populateOptions();
    updateSelection();
}

// The header state is read from the table, so it is saved while m_ui is still there. The widgets
// themselves are children of the panel and are deleted later by the QWidget base; the form holds
// only pointers to them.
PhotoDBWidget::~PhotoDBWidget()
{
    saveHeaderState();
    delete m_ui;
    m_ui = nullptr;
}

// Creates the widgets and layouts and stores them in the form, without connecting signals or
// reading options. Widgets made without a parent get one when their layout is attached to a
// widget. Object names are set throughout, so that style sheets and lookups by name can find the
// parts.
void PhotoDBWidget::buildForm()
{
    Form& ui = *m_ui;
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("PhotoDBWidget"));
    setWindowTitle(tr("Photos"));
    resize(621, 273);

    auto* vertical = dbform_named(new QVBoxLayout(this), "verticalLayout");
    vertical->setSpacing(6);
    vertical->setContentsMargins(6, 6, 6, 6);

    QHBoxLayout* row1 = dbform_row("horizontalLayout");
    ui.buttonOptions = dbform_named(new QToolButton, "buttonOptions");
    ui.buttonOptions->setToolTip(tr("Options"));
    row1->addWidget(ui.buttonOptions);
    auto push = [](const char* name, const QString& text) { return dbform_named(new QPushButton(text), name); };
    ui.buttonPhoto = push("buttonPhoto", tr("Selected Photo"));
    ui.buttonBrowse = push("buttonBrowse", tr("Browse ..."));
    ui.buttonDelete = push("buttonDelete", tr("Delete"));
    ui.buttonHide = push("buttonHide", tr("Hide"));
    ui.buttonDownload = push("buttonDownload", tr("Download"));
    ui.buttonTransfer = push("buttonTransfer", tr("Transfer"));
    for (QPushButton* b : {ui.buttonPhoto, ui.buttonBrowse, ui.buttonDelete, ui.buttonHide, ui.buttonDownload,
                           ui.buttonTransfer})
        row1->addWidget(b);
    row1->addItem(dbform_spacer());
    vertical->addLayout(row1);

    QHBoxLayout* row2 = dbform_row("horizontalLayout_2");
    ui.labelSelection = dbform_named(new QLabel(tr("No photos selected")), "labelSelection");
    row2->addWidget(ui.labelSelection);
    row2->addItem(dbform_spacer());
    ui.buttonShowColumns = push("buttonShowColumns", tr("Columns"));
    ui.buttonShowColumns->setToolTip(tr("Show or hide specific table columns"));
    ui.buttonRefresh = dbform_named(new QToolButton, "buttonRefresh");
    ui.buttonRefresh->setToolTip(tr("Refresh information in table"));
    ui.buttonFilters = dbform_named(new QToolButton, "buttonFilters");
    ui.buttonFilters->setCheckable(true);
    ui.buttonFilters->setToolTip(tr("Show Filters"));
    row2->addWidget(ui.buttonShowColumns);
    row2->addWidget(ui.buttonRefresh);
    row2->addWidget(ui.buttonFilters);
    vertical->addLayout(row2);

    // The filters wrap into as many rows as the dock's width needs; a label stays with its box.
    ui.filterBar = dbform_named(new FilterBar, "filterBar");
    auto* filterLayout = new FlowLayout(ui.filterBar, 6);
    filterLayout->setObjectName(QStringLiteral("filterLayout"));
    filterLayout->setContentsMargins(6, 0, 6, 6);
    // Wraps two widgets in one small container, which the flow layout then moves as a unit. Added
    // singly, a label could end one row and its box begin the next.
    auto pair = [&](QWidget* first, QWidget* second) {
        auto* group = new QWidget(ui.filterBar);
        auto* row = new QHBoxLayout(group);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        row->addWidget(first);
        row->addWidget(second);
        filterLayout->addWidget(group);
    };
    auto combo = [](const char* name) {
        auto* c = dbform_named(new QComboBox, name);
        // The combo's width comes from a minimum of three characters rather than from its entries,
        // so a long camera or session name cannot widen the bar, and with it the dock.
        c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        c->setMinimumContentsLength(3);
        return c;
    };
    ui.comboFilterCamera = combo("comboFilterCamera");
    ui.comboFilterGroup = combo("comboFilterGroup");
    ui.comboFilterSessionName = combo("comboFilterSessionName");
    pair(dbform_named(new QLabel(tr("Camera:")), "labelFilterCamera"), ui.comboFilterCamera);
    pair(dbform_named(new QLabel(tr("Group:")), "labelFilterGroup"), ui.comboFilterGroup);
    pair(dbform_named(new QLabel(tr("Session name:")), "labelFilterSessionName"), ui.comboFilterSessionName);
    ui.buttonFilterImageType = push("buttonFilterImageType", tr("Type"));
    ui.buttonFilterRating = push("buttonFilterRating", tr("Rating"));
    ui.buttonFilterLocation = push("buttonFilterLocation", tr("Location"));
    filterLayout->addWidget(ui.buttonFilterImageType);
    filterLayout->addWidget(ui.buttonFilterRating);
    filterLayout->addWidget(ui.buttonFilterLocation);
    auto spin = [](const char* name) {
        auto* s = dbform_named(new QSpinBox, name);
        s->setMaximumWidth(80);
        // The range starts at 0, which leaves -1 free to mean that the filter is off, both in the
        // options and in the model.
        s->setRange(0, 999999);
        return s;
    };
    ui.checkShowHidden = dbform_named(new QCheckBox(tr("Show hidden")), "checkShowHidden");
    ui.checkFilterSessionNum = dbform_named(new QCheckBox(tr("Session number:")), "checkFilterSessionNum");
    ui.spinFilterSessionNum = spin("spinFilterSessionNum");
    ui.checkFilterBatchNum = dbform_named(new QCheckBox(tr("Batch:")), "checkFilterBatchNum");
    ui.spinFilterBatchNum = spin("spinFilterBatchNum");
    filterLayout->addWidget(ui.checkShowHidden);
    pair(ui.checkFilterSessionNum, ui.spinFilterSessionNum);
    pair(ui.checkFilterBatchNum, ui.spinFilterBatchNum);
    vertical->addWidget(ui.filterBar);

    ui.table = dbform_named(new PhotoTable(ui.filterBar), "table");
    // A scroll bar that came and went with the row count would change the width left for the
    // columns.
    ui.table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    vertical->addWidget(ui.table);

    QHBoxLayout* row3 = dbform_row("horizontalLayout_3");
    auto* frame = dbform_named(new QFrame, "framePhoto");
    frame->setMinimumSize(200, 100);
    frame->setLineWidth(0);
    ui.framePhoto = frame;
    row3->addWidget(frame);
    ui.groupBox = dbform_named(new QGroupBox(tr("Photo Info")), "groupBox");
    ui.groupBox->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    auto* grid = dbform_named(new QGridLayout(ui.groupBox), "gridLayout");
    InfoLabel* name = dbform_plain_label("label_photoName", tr("name"));
    // Gives the label the same cut as the table's name columns, so a long name keeps its number in
    // both places.
    name->setElider(elide_photo_name);
    name->setSizePolicy(ui.groupBox->sizePolicy());
    ui.label_photoName = name;
    ui.label_photoCamera = dbform_plain_label("label_photoCamera", tr("camera"));
    ui.label_photoSize = dbform_plain_label("label_photoSize", tr("size"));
    ui.label_photoExposure = dbform_plain_label("label_photoExposure", tr("exposure"));
    grid->addWidget(ui.label_photoName, 0, 0);
    grid->addWidget(ui.label_photoCamera, 1, 0);
    grid->addWidget(ui.label_photoSize, 2, 0);
    grid->addWidget(ui.label_photoExposure, 3, 0);
    row3->addWidget(ui.groupBox);
    vertical->addLayout(row3);

    ui.optionsPanel = dbform_named(new QWidget, "optionsPanel");
    auto* optionsLayout = dbform_named(new QVBoxLayout(ui.optionsPanel), "optionsLayout");
    optionsLayout->setContentsMargins(9, 9, 9, 9);
    auto* photoOptions = dbform_named(new QGroupBox(tr("Photo Options")), "groupBox_2");
    auto* form = dbform_named(new QFormLayout(photoOptions), "formLayout");
    auto check = [](const char* name, const QString& text) { return dbform_named(new QCheckBox(text), name); };
    ui.check_playPhotoSound = check("check_playPhotoSound", tr("Play Sound"));
    ui.check_wakeScreenSaver = check("check_wakeScreenSaver", tr("Wake Screen Saver"));
    ui.check_confirmDeleteOperations = check("check_confirmDeleteOperations", tr("Confirm Delete Operations"));
    ui.check_deleteFilesFromDisk = check("check_deleteFilesFromDisk", tr("Delete Files From Disk"));
    for (QCheckBox* box : {ui.check_playPhotoSound, ui.check_wakeScreenSaver, ui.check_confirmDeleteOperations,
                           ui.check_deleteFilesFromDisk})
        form->addRow(box);
    optionsLayout->addWidget(photoOptions);
    auto* metadata = dbform_named(new QGroupBox(tr("Photo Metadata")), "groupPhotoMetadata");
    auto* metadataLayout = dbform_named(new QVBoxLayout(metadata), "photoMetadataLayout");
    ui.check_addMetadataToPhotos = check("check_addMetadataToPhotos", tr("Add Metadata to Photos"));
    ui.check_addMetadataToPhotos->setToolTip(tr("Write the selected photo attributes into each photo's metadata"));
    metadataLayout->addWidget(ui.check_addMetadataToPhotos);
    ui.photoMetadataFieldsPanel = dbform_named(new QWidget, "photoMetadataFieldsPanel");
    // Left empty here. The constructor fetches this layout back from the panel and adds one row
    // for each metadata field.
    dbform_named(new QFormLayout(ui.photoMetadataFieldsPanel), "photoMetadataFieldsLayout");
    metadataLayout->addWidget(ui.photoMetadataFieldsPanel);
    optionsLayout->addWidget(metadata);

    // Each call places the second widget directly after the first, so the pairs must be set from
    // front to back. The options panel has a short chain of its own.
    QWidget::setTabOrder(ui.buttonOptions, ui.buttonPhoto);
    QWidget* order[] = {ui.buttonPhoto, ui.buttonBrowse, ui.buttonDelete, ui.buttonHide, ui.buttonDownload,
                        ui.buttonTransfer, ui.checkShowHidden, ui.buttonShowColumns, ui.buttonRefresh, ui.table};
    for (size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
    QWidget::setTabOrder(ui.check_playPhotoSound, ui.check_wakeScreenSaver);
    QWidget::setTabOrder(ui.check_wakeScreenSaver, ui.check_addMetadataToPhotos);
}

// Creates the three menus of checkable filter entries, with the ticks taken from the options.
// Index 0 is the image type, 1 the rating and 2 the location; pushFilters depends on this order.
// No options, or an empty stored text, leaves every entry ticked.
void PhotoDBWidget::buildFilterMenus()
{
    Options* options = panel_options();
    const qx::String* texts[3] = {options ? &options->photodb.filterImageType : nullptr,
                                  options ? &options->photodb.filterRating : nullptr,
                                  options ? &options->photodb.filterLocation : nullptr};
    QPushButton* buttons[3] = {m_ui->buttonFilterImageType, m_ui->buttonFilterRating, m_ui->buttonFilterLocation};
    QList<std::pair<QString, QVariant>> entries[3];
    // Each entry has a text, which is shown and stored, and a data value, which goes to the model.
    // They differ in kind only for the ratings, where the data is a number.
    entries[0] = {{QStringLiteral("JPEG"), QStringLiteral("JPEG")}, {QStringLiteral("Raw"), QStringLiteral("Raw")}};
    for (unsigned r = 0; r <= 5; ++r)
        entries[1].append({QString::number(r), QVariant::fromValue(r)});
    for (PhotoLocation location : {PHOTOLOCATION_Camera, PHOTOLOCATION_LocalDisk, PHOTOLOCATION_Deleted,
                                   PHOTOLOCATION_Orphaned}) {
        const QString name = qstring_from_string(*PhotoLocation_to_string(location));
        entries[2].append({name, name});
    }
    for (int m = 0; m < 3; ++m) {
        const QString stored = texts[m] ? qstring_from_string(*texts[m]) : QString();
        const QStringList parts = stored.split(QLatin1Char(','), Qt::KeepEmptyParts);
        m_filterMenus[m] = new QMenu(this);
        for (const auto& entry : entries[m]) {
            auto* action = new QAction(entry.first, this);
            action->setCheckable(true);
            action->setData(entry.second);
            // The stored text is a comma-separated list of entry texts. "Raw" ticks Raw and leaves
            // JPEG clear, and "0,5" ticks only the ratings 0 and 5. Comparing whole parts keeps
            // one text from matching inside another.
            action->setChecked(stored.isEmpty() || parts.contains(entry.first));
            m_filterMenus[m]->addAction(action);
        }
        // Several entries are often ticked in a row, so the menu stays open in between. Each tick
        // still sends toggled at once and so filters the table behind it.
        keep_open_while_ticked(m_filterMenus[m]);
        buttons[m]->setMenu(m_filterMenus[m]);
    }
}

QMenu* PhotoDBWidget::columnsMenu() const
{
    return m_ui->buttonShowColumns->menu();
}

QMenu* PhotoDBWidget::filterMenu(int which) const
{
    // An index outside 0 to 2 gives null, so callers need no range check of their own.
    return which >= 0 && which < 3 ? m_filterMenus[which] : nullptr;
}

// Works only as a slot of a column chooser's entry, because the column is taken from the sender.
// If none can be made out, nothing changes.
void PhotoDBWidget::setColumnVisible(bool visible)
{
    const int column = column_of_sender(sender());
    if (column < 0)
        return;
    // The entry says whether the column is shown while the header asks whether it is hidden, hence
    // the negation. Saving right away keeps the choice without waiting for the panel to be
    // destroyed.
    m_ui->table->horizontalHeader()->setSectionHidden(column, !visible);
    saveHeaderState();
}

// Writes the header's state into the options record but does not call apply. Without options or a
// form there is nothing to do.
void PhotoDBWidget::saveHeaderState()
{
    Options* options = panel_options();
    if (!options || !m_ui)
        return;
    save_header_state(m_ui->table->horizontalHeader(), options->photodbState);
}

// Refreshes the count line, the info labels, the stars and the preview. The count comes from the
// table's selection, while the details follow the photo id held by m_actions, so the two are read
// separately.
void PhotoDBWidget::updateSelection()
{
    Form& ui = *m_ui;
    // The model is the filtered one, so the number counts the photos that pass the filters and not
    // the whole catalogue.
    const int n = m_model.rowCount();
    const int s = int(ui.table->selectionModel()->selectedRows(0).size());
    ui.labelSelection->setText(tr("%n photo(s), %1 selected", nullptr, n).arg(s));

    const PhotoId photoId = m_actions.selectedPhotoId();
    // Ids below 1 mean that no photo is selected; the handlers below set -1 for this. The labels
    // are emptied rather than hidden, and the hidden stars keep their space, so the panel's height
    // does not change.
    if (photoId.id < 1) {
        for (QLabel* label : {ui.label_photoName, ui.label_photoCamera, ui.label_photoSize, ui.label_photoExposure})
            label->setText(QString());
        m_ratingWidget->setRating(0);
        m_ratingWidget->hide();
    } else {
        SchemaContext context(true);
        const PhotoRecord photo = context.getPhoto(photoId);
        // A photo without a stored name is shown under its computed one.
        ui.label_photoName->setText(plain(string_is_empty(&photo.name) ? photo.computed_name : photo.name));
        const CameraRecord camera = context.findCameraByPhotoId(photoId);
        const CameraModelRecord model = context.findCameraModelByCameraId(camera.id);
        // The model is looked up through the camera found for the photo. When that leads to an
        // empty model text, the line stays blank instead of showing a lone space.
        ui.label_photoCamera->setText(string_is_empty(&model.model)
                                          ? QString()
                                          : plain(model.make) + QLatin1Char(' ') + plain(model.model));
        String text;
        overlay_format_dimensions(&text, photo.width, photo.height, photo.format);
        ui.label_photoSize->setText(plain(text));
        overlay_format_exposure(&text, string_cstr(&photo.shutter_speed), string_cstr(&photo.aperture),
                                string_cstr(&photo.iso), string_cstr(&photo.focal_length));
        ui.label_photoExposure->setText(plain(text));
        m_ratingWidget->setRating(photo.rating);
        m_ratingWidget->show();
    }
    // Reached in both branches, so the preview also changes when the selection is cleared.
    m_photoView.requestUpdate();
}

// Paints the selected photo and, if the preview option asks for it, a small histogram in its
// corner. It returns before drawing when no photo is selected or an argument is null. The records
// are read anew on each call, so a repaint shows their current values.
void PhotoDBWidget::draw(gpu_t* gpu, gpuview_t* view, UIState* ui)
{
    const PhotoId photoId = m_actions.selectedPhotoId();
    if (photoId.id <= 0 || !gpu || !view || !ui)
        return;
    const Options* options = panel_options();
    const bool showHistogram = options && options->preview.showHistogram;
    SchemaContext context(true);
    const PhotoRecord photo = context.getPhoto(photoId);
    const CameraMetadataRecord metadata = context.findCameraMetadataByPhotoId(photoId);
    Rect2 photoRect;
    bool drawn = false;
    // The helper reports where it placed the photo in photoRect, and the histogram is positioned
    // from that. A null result ends the drawing, as there is then no histogram to ask for.
    gpuphoto_t* gp = dbform_draw_photo(gpu, view, ui, photo, metadata, &photoRect, &drawn);
    if (!gp)
        return;
    NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
    if (showHistogram) {
        const histogram_t* histogram = gpuphoto_histogram(*gp);
        const histogramdata_t* data = histogram ? histogram_data(histogram) : nullptr;
        // A photo can be there before its histogram is, and the badge is then left out.
        if (data) {
            gpuview_use_photo(*view, gp);
            const float r = photoRect.right - 4.0f, t = photoRect.top + 4.0f;
            // The badge is 51.2 wide and 20 high, 4 in from the photo's top right corner. A photo
            // with right 300 and top 50 gives a badge from 244.8 to 296 across and from 54 to 74
            // down.
            const Rect2 badge(r - 51.2f, t, r, t + 20.0f);
            nvgBeginPath(vg);
            gpunanovg_rounded_rect(vg, badge.inset(2.0f, 2.0f), 2.0f);
            nvgFillColor(vg, nvgRGBAf(0, 0, 0, 0.6f));
            nvgFill(vg);
            gpunanovg_draw_histogram(vg, *data, badge);
        }
    }
}

// Copies the options into the controls, and runs at construction and on each optionsChanged.
// Without options the controls stay as they are.
void PhotoDBWidget::populateOptions()
{
    Options* options = panel_options();
    if (!options)
        return;
    Form& ui = *m_ui;
    auto setChecked = [](QCheckBox* box, bool on) {
        // Without the blocker the first changed box would call handleOptionsUpdated, which reads
        // all the boxes and would write the ones not yet set back over the new options.
        const QSignalBlocker block(box);
        box->setChecked(on);
    };
    setChecked(ui.check_playPhotoSound, options->playPhotoSound);
    setChecked(ui.check_wakeScreenSaver, options->wakeScreenSaver);
    setChecked(ui.check_confirmDeleteOperations, options->confirmDeleteOperations);
    setChecked(ui.check_deleteFilesFromDisk, options->deleteFilesFromDisk);
    setChecked(ui.check_addMetadataToPhotos, options->addMetadataToPhotos);
    for (int i = 0; i < m_metadataCombos.size(); ++i) {
        QComboBox* combo = m_metadataCombos[i];
        const qx::String* mapping = options->photoMetadataMapping(uint32_t(i));
        // No mapping, or a key that is not in the list, gives -1 and selects the first entry. An
        // empty mapping is how handleOptionsUpdated stores the default source.
        const int found = mapping ? combo->findData(qstring_from_string(*mapping), Qt::UserRole,
                                                    Qt::MatchExactly | Qt::MatchCaseSensitive)
                                  : -1;
        const QSignalBlocker block(combo);
        combo->setCurrentIndex(found < 0 ? 0 : found);
        combo->setEnabled(ui.check_addMetadataToPhotos->isChecked());
    }
    {
        const QSignalBlocker block(ui.buttonFilters);
        ui.buttonFilters->setChecked(options->photodb.showFilters);
    }
    // The button's toggled signal was blocked, so the bar would not follow by itself and is set
    // here.
    ui.filterBar->setVisible(options->photodb.showFilters);
}

// Writes all the option controls into the record, whichever one changed, and applies it once at
// the end. It must therefore not run while the controls are only partly filled, which is why
// populateOptions blocks signals.
void PhotoDBWidget::handleOptionsUpdated()
{
    Options* options = panel_options();
    if (!options)
        return;
    Form& ui = *m_ui;
    options->playPhotoSound = ui.check_playPhotoSound->isChecked();
    options->wakeScreenSaver = ui.check_wakeScreenSaver->isChecked();
    options->confirmDeleteOperations = ui.check_confirmDeleteOperations->isChecked();
    options->deleteFilesFromDisk = ui.check_deleteFilesFromDisk->isChecked();
    options->addMetadataToPhotos = ui.check_addMetadataToPhotos->isChecked();
    for (int i = 0; i < m_metadataCombos.size(); ++i) {
        // The lookup hands out a const pointer, yet the mapping belongs to the non-const options
        // record held here. A field without a mapping is skipped.
        auto* mapping = const_cast<qx::String*>(options->photoMetadataMapping(uint32_t(i)));
        if (!mapping)
            continue;
        String key;
        string_from_qstring(key, m_metadataCombos[i]->currentData(Qt::UserRole).toString());
        // The default source is stored as an empty text and not by its key, so a field left at the
        // default holds no choice of its own. The comparison ignores case.
        if (string_ieq(&key, photometadata_default_source()))
            string_clear(mapping);
        else
            string_copy(mapping, &key);
    }
    options->apply();
}

// Photos may be loaded for other views too, so the preview is redrawn only when the loaded one is
// the photo selected here.
void PhotoDBWidget::handlePhotoLoaded(gpuphoto_t* gp)
{
    qx_ASSERT(gp != nullptr);
    if (!gp)
        return;
    const PhotoId selected = m_actions.selectedPhotoId();
    if (selected.id > 0 && selected == gp->photoId)
        m_photoView.requestUpdate();
}

// Drops the selection when the updated photo's location is below PHOTOLOCATION_Camera in the
// enumeration's order, so that test depends on how its values are arranged. Updates of other
// photos are ignored.
void PhotoDBWidget::handlePhotoUpdated(PhotoId photoId)
{
    if (photoId != m_actions.selectedPhotoId())
        return;
    const PhotoRecord photo = SchemaContext(true).getPhoto(photoId);
    if (photo.location < PHOTOLOCATION_Camera) {
        m_actions.selectPhoto(PhotoId(-1));
        m_photoView.requestUpdate();
    }
}

// The record is not looked up, unlike in handlePhotoUpdated, since the deletion alone decides.
// Selecting -1 keeps later lookups in updateSelection and draw from using the deleted id.
void PhotoDBWidget::handlePhotoDeleted(PhotoId photoId)
{
    if (photoId != m_actions.selectedPhotoId())
        return;
    m_actions.selectPhoto(PhotoId(-1));
    m_photoView.requestUpdate();
}

// Plays a sample only when the box is turned on; turning it off is silent. populateOptions blocks
// the box's signals, so filling the panel makes no sound either.
void PhotoDBWidget::previewPhotoSound()
{
    if (!m_ui->check_playPhotoSound->isChecked())
        return;
    if (GUIApplication* app = panel_application())
        app->playPhotoSound();
}

// ---- filter bar

void PhotoDBWidget::fillFilterCombo(DbConnection& connection, QComboBox* combo, const char* sql)
{
    combo->clear();
    // The first entry carries an empty text as data, and empty values are skipped below, so it
    // stays distinct even from a camera that is really named ALL.
    combo->addItem(tr("ALL"), QString());
    DbStatement statement;
    // If the query cannot be prepared, the combo is left with just the first entry and is still
    // usable.
    if (statement.prepare(connection, sql)) {
        DbOperation operation = statement.makeOperation<DbOperation>();
        for (;;) {
            const Result<DbOperation::State> state = operation.step();
            // Anything but a row ends the loop, be it the end of the results or an error; the
            // values read so far are kept. A single value that cannot be read is merely skipped.
            if (!state.hasValue || state.value != DbOperation::Row)
                break;
            const Result<String> value = operation.columnString(0);
            if (!value.hasValue)
                continue;
            const QString text = qstring_from_string(value.value);
            if (!text.isEmpty())
                combo->addItem(text, text);
        }
    }
    // The operation belongs to the block above and has ended by now, so nothing still uses the
    // statement when it is released.
    statement.release();
}

// Hands the state of all filter controls to the model. For each list pointer that is not null, it
// also adds the texts of the ticked entries, which handleFiltersUpdated stores and the filter cue
// style of list can be joined from.
void PhotoDBWidget::pushFilters(QStringList* typeTexts, QStringList* ratingTexts, QStringList* locationTexts)
{
    Form& ui = *m_ui;
    QSet<QString> types, locations;
    QSet<int> ratings;
    QStringList* lists[3] = {typeTexts, ratingTexts, locationTexts};
    for (int m = 0; m < 3; ++m) {
        const QList<QAction*> actions = m_filterMenus[m]->actions();
        QSet<QString> texts;
        QSet<int> numbers;
        int checked = 0;
        for (QAction* action : actions) {
            if (!action->isChecked())
                continue;
            ++checked;
            if (m == 1)
                numbers.insert(action->data().toInt());
            else
                texts.insert(action->data().toString());
            // Collected before the sets are cleared below, so the text lists every ticked entry.
            // With both image types ticked, "JPEG,Raw" is stored while the model gets an empty
            // set.
            if (lists[m])
                lists[m]->append(action->text());
        }
        // Every entry checked means no filter, as does none checked.
        if (checked == actions.size()) {
            texts.clear();
            numbers.clear();
        }
        if (m == 0)
            types = texts;
        else if (m == 1)
            ratings = numbers;
        else
            locations = texts;
    }
    // A number counts only while its box is ticked: a batch of 12 is passed as 12 with the box on
    // and as -1 with it off. Zero is a real value to filter by.
    const int batch = ui.checkFilterBatchNum->isChecked() ? ui.spinFilterBatchNum->value() : -1;
    const int session = ui.checkFilterSessionNum->isChecked() ? ui.spinFilterSessionNum->value() : -1;
    m_model.setFilterCamera(ui.comboFilterCamera->currentData(Qt::UserRole).toString());
    m_model.setFilterGroup(ui.comboFilterGroup->currentData(Qt::UserRole).toString());
    m_model.setFilterImageTypes(types);
    m_model.setFilterSessionName(ui.comboFilterSessionName->currentData(Qt::UserRole).toString());
    m_model.setFilterRatings(ratings);
    m_model.setFilterLocations(locations);
    m_model.setFilterBatchNum(batch);
    m_model.setFilterSessionNum(session);
}

// Reads the camera, group and session names anew and then restores the choices from the options,
// since refilling a combo loses its current entry. It ends by passing the result to the model,
// without storing anything.
void PhotoDBWidget::populateFilters()
{
    Form& ui = *m_ui;
    // The blockers last until the method returns. Otherwise the first clear() would run
    // handleFiltersUpdated with half-filled combos and overwrite the very choices that are to be
    // restored below.
    const QSignalBlocker b1(ui.comboFilterCamera), b2(ui.comboFilterGroup), b3(ui.comboFilterSessionName),
        b4(ui.checkFilterSessionNum), b5(ui.spinFilterSessionNum), b6(ui.checkFilterBatchNum),
        b7(ui.spinFilterBatchNum);
    Options* options = panel_options();
    {
        SchemaContext context(true);
        DbConnection& connection = context.connection();
        fillFilterCombo(connection, ui.comboFilterCamera,
                        "SELECT DISTINCT name FROM camera_metadata WHERE name IS NOT NULL AND name != '' ORDER BY name");
        fillFilterCombo(connection, ui.comboFilterGroup,
                        "SELECT DISTINCT group_name FROM camera_metadata WHERE group_name IS NOT NULL AND "
                        "group_name != '' ORDER BY group_name");
        fillFilterCombo(connection, ui.comboFilterSessionName,
                        "SELECT DISTINCT session_name FROM photos WHERE session_name IS NOT NULL AND "
                        "session_name != '' ORDER BY session_name");
    }
    auto select = [](QComboBox* combo, const qx::String* stored) {
        const int found = stored ? combo->findData(qstring_from_string(*stored), Qt::UserRole,
                                                   Qt::MatchExactly | Qt::MatchCaseSensitive)
                                 : -1;
        // A stored name that no longer occurs falls to the first entry, but the option keeps it,
        // so the filter returns if the name reappears before another filter change stores the
        // combo's new value.
        combo->setCurrentIndex(found < 0 ? 0 : found);
    };
    select(ui.comboFilterCamera, options ? &options->photodb.filterCamera : nullptr);
    select(ui.comboFilterGroup, options ? &options->photodb.filterGroup : nullptr);
    select(ui.comboFilterSessionName, options ? &options->photodb.filterSessionName : nullptr);
    auto number = [](QCheckBox* check, QSpinBox* spin, int stored) {
        // A stored -1 clears the box and shows a disabled 0; a stored 12 ticks it and shows 12.
        // The spin box is enabled by hand, as the blocked box sends no signal.
        check->setChecked(stored >= 0);
        spin->setValue(stored < 0 ? 0 : stored);
        spin->setEnabled(check->isChecked());
    };
    number(ui.checkFilterSessionNum, ui.spinFilterSessionNum, options ? options->photodb.filterSessionNum : -1);
    number(ui.checkFilterBatchNum, ui.spinFilterBatchNum, options ? options->photodb.filterBatchNum : -1);
    // The texts are not wanted here because nothing is written back; the call serves only to bring
    // the model in line with the controls.
    pushFilters(nullptr, nullptr, nullptr);
}

// Runs for any change in the filter bar and for its button. It takes all the filters together, so
// one changed control never leaves the model and the options with different combinations.
void PhotoDBWidget::handleFiltersUpdated()
{
    Form& ui = *m_ui;
    ui.spinFilterBatchNum->setEnabled(ui.checkFilterBatchNum->isChecked());
    ui.spinFilterSessionNum->setEnabled(ui.checkFilterSessionNum->isChecked());
    QStringList lists[3];
    // The model is filtered before the options are looked for, so the bar works even when there is
    // no record to store the choices in.
    pushFilters(&lists[0], &lists[1], &lists[2]);
    Options* options = panel_options();
    if (!options)
        return;
    Options::Photodb& photodb = options->photodb;
    photodb.showFilters = ui.buttonFilters->isChecked();
    string_from_qstring(photodb.filterCamera, ui.comboFilterCamera->currentData(Qt::UserRole).toString());
    string_from_qstring(photodb.filterGroup, ui.comboFilterGroup->currentData(Qt::UserRole).toString());
    string_from_qstring(photodb.filterSessionName, ui.comboFilterSessionName->currentData(Qt::UserRole).toString());
    // Stored as entry texts, in the form buildFilterMenus splits again. With no entry ticked the
    // text is empty, which the next start reads as all ticked; both mean no filter.
    string_from_qstring(photodb.filterImageType, lists[0].join(QLatin1Char(',')));
    string_from_qstring(photodb.filterRating, lists[1].join(QLatin1Char(',')));
    string_from_qstring(photodb.filterLocation, lists[2].join(QLatin1Char(',')));
    // The same -1 as in pushFilters, so populateFilters can tell a filter that is off from one set
    // to 0.
    photodb.filterBatchNum = ui.checkFilterBatchNum->isChecked() ? ui.spinFilterBatchNum->value() : -1;
    photodb.filterSessionNum = ui.checkFilterSessionNum->isChecked() ? ui.spinFilterSessionNum->value() : -1;
    options->apply();
}

// Unchecking the button does the rest through its toggled signal: the bar is hidden, the table
// measured again and the state stored. The filters themselves stay in force, and nothing happens
// if the button is already unchecked.
void PhotoDBWidget::hideFilters()
{
    m_ui->buttonFilters->setChecked(false);
}

}  // namespace qx
