// The Backup window: the photos of this computer that entered the backup process with their backup
// status, Backup Now and Cancel Backup, the backup folder and the backup options. Its selection,
// context menu and commands are the window's own. GUI thread only.
#pragma once

#include "app/gui/model/model_photofilter.h"
#include "qx/core/config.h"

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QToolButton;

namespace qx {

class Actions;

class BackupWidget : public QWidget {
    Q_OBJECT

public:
    explicit BackupWidget(QWidget* parent = nullptr);
    ~BackupWidget() override;

    // The form's widgets, reachable by object name as well.
    QToolButton* buttonOptions = nullptr;
    QPushButton* button_backupNow = nullptr;
    QPushButton* button_cancelBackup = nullptr;
    QPushButton* button_browse = nullptr;
    QLabel* label_status = nullptr;
    QToolButton* buttonRefresh = nullptr;
    QTableView* table = nullptr;
    QWidget* optionsPanel = nullptr;
    QCheckBox* check_autoBackup = nullptr;
    QCheckBox* check_overwriteBackup = nullptr;
    QLineEdit* text_backupPath = nullptr;
    QPushButton* button_select = nullptr;

    FilteredPhotoModel& model() { return m_model; }
    Actions* actions() const { return m_actions; }

public slots:
    void populateOptions();
    void commitOptions();
    void checkStatus();
    void browseBackupPath();
    void selectBackupPath();

private:
    void setupUi();

    FilteredPhotoModel m_model;
    Actions* m_actions = nullptr;
    // The options stamp the controls were last loaded from; a fresh one equals no stamp seen before.
    Version m_optionsVersion;
};

}  // namespace qx
