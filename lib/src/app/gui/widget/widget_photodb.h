// The Photos window: every photo the catalogue knows in a filterable table, the selected photo drawn
// beside its details and star rating, the photo commands and the photo options.
#pragma once

#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/model/model_photofilter.h"
#include "app/gui/gui_actions.h"
#include "qx/db/recordid.h"

#include <QList>
#include <QMap>
#include <QStyledItemDelegate>
#include <QWidget>

#include <initializer_list>

class QCheckBox;
class QComboBox;
class QFontMetrics;
class QGroupBox;
class QHeaderView;
class QLabel;
class QMenu;
class QPushButton;
class QSpinBox;
class QTableView;
class QToolButton;

namespace qx {

struct gpuphoto_t;
class PhotoMenu;
class PhotoRatingWidget;

// For the tables that list photo names (Photos, Barcodes, Backup). Names of one session share their
// start and differ at their end, the running number: a name too long for its column is cut in the
// middle, so the part that tells two photos apart stays in view. The name columns keep the whole
// number and extension; the table's other texts are cut in the middle too.
void show_photo_names(QTableView* table, std::initializer_list<int> nameColumns);
// The name as shown in `width` pixels: whole when it fits; else its start cut where needed and its end,
// from the last run of digits on ("0400.NEF"), kept whole; a width too small even for that end keeps
// as much of the end as fits.
QString elide_photo_name(const QString& name, const QFontMetrics& metrics, int width);

// Draws a photo name cut by elide_photo_name to its cell.
class PhotoNameDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The text a cell shows with this option (the view's font, elide mode and the cell's rect).
    QString shownText(const QStyleOptionViewItem& option, const QModelIndex& index) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
// Widens every section whose header text would be cut at its present width, hidden ones included (they
// come back at that width), measured the way the header draws it: bold, with the sort arrow. A section
// named in `cellTexts` is widened as well until a cell of the header's table shows that text whole.
void fit_header_texts(QHeaderView* header, const QMap<int, QString>& cellTexts = {});
// The widest date the catalogue's date columns show: the longest stored form, with the font's widest
// digit in every place.
QString widest_photo_date(const QFontMetrics& metrics);

// Gives a cell's whole text as its tool tip: a column narrowed by hand cuts its dates, the tip does not.
class WholeTextTipDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
};
// The date columns of a catalogue table (Photos' Captured and Added, Barcodes' Added): each cell gives
// its whole date as its tool tip. Returns, per column, the text that a first layout (no stored header
// state) widens the column to, for fit_header_texts: at Qt's default width the time was cut out of
// the middle of every date.
QMap<int, QString> show_whole_dates(QTableView* table, std::initializer_list<int> dateColumns);

class PhotoDBWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qx::NanoVGWidget::ContentProducer)

public:
    // The widgets of the window, by the object names the style sheet and the screenshots find.
    struct Form {
        QToolButton* buttonOptions;
        QPushButton* buttonPhoto;
        QPushButton* buttonBrowse;
        QPushButton* buttonDelete;
        QPushButton* buttonHide;
        QPushButton* buttonDownload;
        QPushButton* buttonTransfer;
        QLabel* labelSelection;
        QPushButton* buttonShowColumns;
        QToolButton* buttonRefresh;
        QToolButton* buttonFilters;
        QWidget* filterBar;
        QComboBox* comboFilterCamera;
        QComboBox* comboFilterGroup;
        QComboBox* comboFilterSessionName;
        QPushButton* buttonFilterImageType;
        QPushButton* buttonFilterRating;
        QPushButton* buttonFilterLocation;
        QCheckBox* checkShowHidden;
        QCheckBox* checkFilterSessionNum;
        QSpinBox* spinFilterSessionNum;
        QCheckBox* checkFilterBatchNum;
        QSpinBox* spinFilterBatchNum;
        QTableView* table;
        QWidget* framePhoto;
        QGroupBox* groupBox;
        QLabel* label_photoName;
        QLabel* label_photoCamera;
        QLabel* label_photoSize;
        QLabel* label_photoExposure;
        QWidget* optionsPanel;
        QCheckBox* check_playPhotoSound;
        QCheckBox* check_wakeScreenSaver;
        QCheckBox* check_confirmDeleteOperations;
        QCheckBox* check_deleteFilesFromDisk;
        QCheckBox* check_addMetadataToPhotos;
        QWidget* photoMetadataFieldsPanel;
    };

    explicit PhotoDBWidget(QWidget* parent = nullptr);
    ~PhotoDBWidget() override;

    void draw(gpu_t* gpu, gpuview_t* view, UIState* ui) override;
    void saveHeaderState();

    // For tests and the screenshot run.
    const Form& form() const { return *m_ui; }
    Actions& actions() { return m_actions; }
    PhotoRatingWidget* ratingWidget() const { return m_ratingWidget; }
    NanoVGWidget& photoView() { return m_photoView; }
    const QList<QComboBox*>& metadataCombos() const { return m_metadataCombos; }
    QMenu* columnsMenu() const;
    QMenu* filterMenu(int which) const;  // 0 Type, 1 Rating, 2 Location

public slots:
    void setColumnVisible(bool visible);
    void updateSelection();
    void populateOptions();
    void populateFilters();
    void handleOptionsUpdated();
    void handleFiltersUpdated();
    void handlePhotoLoaded(qx::gpuphoto_t* gp);
    void handlePhotoUpdated(PhotoId photoId);
    void handlePhotoDeleted(PhotoId photoId);
    void previewPhotoSound();
    void hideFilters();

private:
    void buildForm();
    void buildFilterMenus();
    void pushFilters(QStringList* typeTexts, QStringList* ratingTexts, QStringList* locationTexts);
    static void fillFilterCombo(DbConnection& connection, QComboBox* combo, const char* sql);

    Form* m_ui = nullptr;
    NanoVGWidget m_photoView;
    PhotoRatingWidget* m_ratingWidget = nullptr;
    FilteredPhotoModel m_model;
    Actions m_actions;
    QList<QComboBox*> m_metadataCombos;
    QMenu* m_filterMenus[3] = {nullptr, nullptr, nullptr};
};

}  // namespace qx
