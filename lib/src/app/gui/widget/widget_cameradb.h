// The Cameras window: every catalogued camera through a filter of the window's own (status, group,
// node), the commands on the window's own camera selection, a column chooser and the camera options.
// Its delegate edits the camera-setting columns with a drop-down of the values the camera offers.
// GUI thread only.
#pragma once

#include "app/gui/model/model_camerafilter.h"

#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QTableView;
class QToolButton;

namespace qx {

class Actions;
class CameraMenu;

class CameraDBDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit CameraDBDelegate(QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

    // A row update under an open text editor that the person has not touched yet shows the new
    // value in it; an edited one keeps what was typed.
    void refreshOpenEditor(const QModelIndex& topLeft, const QModelIndex& bottomRight);

public slots:
    void closeWidgetEditor();

private:
    // Fill an open editor once: later row updates must not overwrite what the person is choosing.
    mutable bool m_editorNeedsData = true;
    // The text editor last filled, and its cell.
    mutable QPointer<QWidget> m_openEditor;
    mutable QPersistentModelIndex m_openIndex;
};

class CameraDBWidget : public QWidget {
    Q_OBJECT

public:
    explicit CameraDBWidget(QWidget* parent = nullptr);
    ~CameraDBWidget() override;

    // The form's widgets, reachable by object name as well.
    QToolButton* buttonOptions = nullptr;
    QPushButton* buttonCamera = nullptr;
    QPushButton* buttonFormat = nullptr;
    QPushButton* buttonImportPhotos = nullptr;
    QPushButton* buttonClocks = nullptr;
    QPushButton* buttonDetect = nullptr;
    QPushButton* buttonAddDebugCamera = nullptr;
    QLabel* labelSelection = nullptr;
    QPushButton* buttonShowColumns = nullptr;
    QToolButton* buttonRefresh = nullptr;
    QToolButton* buttonFilters = nullptr;
    QWidget* filterBar = nullptr;
    QComboBox* comboCameraGroup = nullptr;
    QComboBox* comboNode = nullptr;
    QPushButton* buttonFilterStatus = nullptr;
    QTableView* table = nullptr;
    QWidget* optionsPanel = nullptr;
    QCheckBox* check_autoConnect = nullptr;
    QCheckBox* check_autoSynchroniseTime = nullptr;
    QCheckBox* check_autoImport = nullptr;
    QCheckBox* check_showMismatchWarning = nullptr;
    QCheckBox* check_showCameraLostPopup = nullptr;
    QComboBox* combo_defaultStorage = nullptr;
    QComboBox* combo_defaultControlMode = nullptr;
    QComboBox* combo_defaultFocusMode = nullptr;

    FilteredCameraModel& model() { return m_model; }
    Actions* actions() const { return m_actions; }

public slots:
    void setColumnVisible(bool visible);
    void updateSelection();
    void populateOptions();
    void handleOptionsUpdated();
    void addDebugCamera();
    void populateGroupCombo();
    void populateNodeCombo();
    void handleFilterGroupChanged();
    void handleFilterNodeChanged();
    void handleFilterStatusChanged();
    void hideFilters();

private:
    void setupUi();
    void saveHeaderState();
    void populateFilterCombo(QComboBox* combo, const char* sql, bool group);
    void applyFilterCombo(QComboBox* combo, bool group);

    FilteredCameraModel m_model;
    Actions* m_actions = nullptr;
};

}  // namespace qx
