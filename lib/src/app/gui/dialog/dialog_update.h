// The update dialog: one page for each thing the updater is doing (checking, nothing newer, an update
// on offer, downloading, ready to install, failed). Every page change comes from an updater signal or
// from one of the dialog's own buttons; apart from a copy of the update on offer it keeps no state.
//
// The release notes arrive as HTML from the appcast: their links go through open_url, which opens
// web addresses only.
#pragma once

#include "app/gui/gui_dialogs.h"
#include "app/updater.h"

#include <QPointer>

namespace Ui {
class UpdateDialog;
}

namespace qx {

// "v6.8" and "V6.8" give "6.8"; any other text is returned unchanged.
QString strip_version_prefix(const QString& text);
// A run of white space and digits at the very end removed ("Quillary 6" gives "Quillary").
QString strip_trailing_number(const QString& text);
// Units of 1024 up to MB, one decimal above bytes, '.' as the decimal point in every locale.
QString format_byte_size(qint64 bytes);
// "received / total", or "received" alone while the total is unknown (0 or less).
QString format_download_progress(qint64 received, qint64 total);

class UpdateDialog : public Dialog {
    Q_OBJECT
public:
    // Builds the pages and starts a check on the application's updater.
    explicit UpdateDialog(QWidget* parent);
    ~UpdateDialog() override;

    // The update command: raises and activates the dialog held in `dialog` when there is one;
    // otherwise creates one over `parent` that deletes itself on closing (`dialog` then forgets it),
    // and shows it without waiting.
    static void open(QPointer<UpdateDialog>& dialog, QWidget* parent);
    // The manual update command's first step: a skipped version is forgotten (option, updater) so
    // that the check offers it again.
    static void clearSkippedVersion();

protected slots:
    void onChecking();
    void onNoUpdateAvailable();
    void onUpdateAvailable(qx::UpdateInfo info);
    void onDownloadProgress(qint64 received, qint64 total);
    void onDownloadComplete(QString localPath);
    void onError(QString message);
    void handleStartCheck();
    void handleSkip();
    void handleInstall();
    void handleInstallNow();
    void handleCancel();
    void handleTryAgain();

private:
    void showPage(int index);

    Ui::UpdateDialog* m_ui;
    UpdateInfo m_update;
};

}  // namespace qx
