// The Session panel: the naming state of the current shoot. Session name, unique tag, barcode, session
// number and download folder are written straight into the options record and applied; sequence and
// batch numbers go to the grid, which hands them to every node, and come back through the logic
// update. The barcode field is made for keyboard-wedge scanners: after a code and Return the next scan
// replaces it without clearing the field by hand. Without the keyboard the field shows a long code
// from its start; the whole code is in its tool tip. GUI thread only.
#pragma once

#include "app/gui/widget/widget_sessionoptions.h"
#include "grid/grid.h"

#include "qx/core/config.h"
#include "qx/core/path.h"

#include <QString>
#include <QWidget>

#include <cstdint>

namespace Ui {
class SessionWidget;
}

namespace qx {

// Why photos went to the fallback folder, as far as the download folder tells now: its disk is full
// (no room for a photo of this size, or room again in a folder that takes files: the photos that did
// not fit were removed), or it cannot be written (it is missing, not a folder, or not writable).
enum class DownloadTrouble { Full, NotWritable };
DownloadTrouble download_folder_trouble(const char* folder, uint64_t photoBytes);

class SessionWidget : public QWidget {
    Q_OBJECT

public:
    explicit SessionWidget(QWidget* parent = nullptr);
    ~SessionWidget() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

public slots:
    void populateOptions();
    void populateNumbering();
    void updateSessionName(const QString& text);
    void updateUniqueTag(const QString& text);
    void updatePhotoPath(const QString& text);
    void updateBarcode(const QString& text);
    void feedBarcode(const QString& text);
    void endBarcode();
    void updateSessionNum(int sessionNum);
    void updateSequenceNum(int sequenceNum);
    void updateBatchNum(int batchNum);
    void warningsUpdated(qx::gridwarnings_t warnings);
    // A photo saved in the fallback folder shows why under the download folder, until one is saved
    // in the download folder again or another folder is chosen.
    void handlePhotoSaved(PhotoId photoId);
    void pasteSessionName();
    void pasteUniqueTag();
    void pasteBarcode();
    void clearSessionName();
    void clearUniqueTag();
    void clearBarcode();
    void focusBarcode();
    void selectPhotoPath();
    void commitPhotoPathHistory();

public:
    // The warning under the download folder, empty while photos go there (tests).
    QString fallbackWarning() const;

private:
    void setFallbackWarning(const QString& text);
    void armBarcodeFeed();
    // Puts a code chosen elsewhere, pasted or cleared into the barcode field (its signals blocked).
    void showBarcode(const QString& text);
    void resetNumbersOnEdit();
    // The download folder the user settled on (a chosen item, Return or leaving the field): applied and
    // recorded in the history once, never for a partly typed path.
    void commitPhotoPath(const QString& text);
    // The text as a stored folder, and whether it differs from the option.
    bool photoPathDiffers(const QString& text, Path& candidate) const;

    Ui::SessionWidget* m_ui = nullptr;
    SessionOptionsWidget m_optionsWidget;
    Version m_optionsVersion;
    bool m_barcodeArmed = false;
    QString m_barcodeText;
};

}  // namespace qx
