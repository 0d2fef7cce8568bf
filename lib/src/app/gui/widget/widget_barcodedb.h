// The Barcodes window: every barcode read or given, the selected one framed in its photo beside its
// details, the barcode-scanning options and the launch of the separate QR-code helper program.
#pragma once

#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_actions.h"
#include "app/gui/model/model_barcodefilter.h"
#include "qx/db/recordid.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTableView;
class QToolButton;

namespace qx {

struct gpuphoto_t;

class BarcodeDBWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qx::NanoVGWidget::ContentProducer)

public:
    struct Form {
        QToolButton* buttonOptions;
        QPushButton* buttonBarcode;
        QPushButton* buttonHide;
        QPushButton* buttonDelete;
        QPushButton* buttonQRCodeGenerator;
        QLabel* labelSelection;
        QCheckBox* checkShowHidden;
        QPushButton* buttonShowColumns;
        QToolButton* buttonRefresh;
        QTableView* table;
        QWidget* framePhoto;
        QLabel* label_barcodeFilename;
        QLabel* label_barcodeFormat;
        QLabel* label_barcodeDateAdded;
        QLineEdit* label_barcodeInfo;
        QWidget* optionsPanel;
        QCheckBox* check_autoScanBarcode;
        QCheckBox* check_playBarcodeSound;
        QCheckBox* check_restrictBarcodeFormat;
        QComboBox* combo_barcodeFormat;
        QCheckBox* check_filterBarcodeScanning;
        QLineEdit* text_barcodeCameraFilter;
    };

    explicit BarcodeDBWidget(QWidget* parent = nullptr);
    ~BarcodeDBWidget() override;

    void draw(gpu_t* gpu, gpuview_t* view, UIState* ui) override;
    void saveHeaderState();

    // The yellow frame around a barcode: its rectangle (fractions of the photo's stored pixels) grown by
    // 2 % on each side, kept inside the photo, mapped onto the photo's place on screen, where the photo
    // is drawn with the orientation.
    static Rect2 barcodeFrame(const rect_t& location, const Rect2& photoRect,
                              Orientation orientation = ORIENTATION_None);

    const Form& form() const { return *m_ui; }
    Actions& actions() { return m_actions; }
    QMenu* columnsMenu() const;
    NanoVGWidget& photoView() { return m_photoView; }

public slots:
    void setColumnVisible(bool visible);
    void updateSelection();
    void populateOptions();
    void handleOptionsUpdated();
    void handlePhotoLoaded(qx::gpuphoto_t* gp);
    void handlePhotoUpdated(PhotoId photoId);
    void handlePhotoDeleted(PhotoId photoId);
    void handleBarcodeDeleted(BarcodeId barcodeId);
    void previewBarcodeSound();
    void launchQRCodeGenerator();

private:
    void buildForm();
    void updateCount();
    PhotoId currentPhotoId();

    Form* m_ui = nullptr;
    NanoVGWidget m_photoView;
    FilteredBarcodeModel m_model;
    Actions m_actions;
};

}  // namespace qx
