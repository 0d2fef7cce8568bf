// The Network window: the computers of the grid through a filter of the window's own, this node's
// network state and figures (the status panel) and its network options (the options pop-up).
// GUI thread only.
#pragma once

#include "app/gui/model/model_nodefilter.h"

#include <QStyledItemDelegate>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableView;
class QToolButton;

namespace qx {

class Actions;

class NodeDBDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit NodeDBDelegate(QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Fills an editor once: node rows change every second, and each change would overwrite the typing.
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    // Writes only what the person typed: an editor left open with the name it opened with would
    // otherwise undo a rename made meanwhile from the menu or by another computer.
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

private:
    mutable bool m_editorNeedsData = true;
};

class NodeDBWidget : public QWidget {
    Q_OBJECT

public:
    explicit NodeDBWidget(QWidget* parent = nullptr);
    ~NodeDBWidget() override;

    // The form's widgets, reachable by object name as well.
    QToolButton* buttonOptions = nullptr;
    QPushButton* buttonNode = nullptr;
    QPushButton* buttonCleanNode = nullptr;
    QPushButton* buttonAddNode = nullptr;
    QPushButton* button_cancelTransfers = nullptr;
    QLabel* labelSelection = nullptr;
    QCheckBox* checkShowAbsent = nullptr;
    QPushButton* buttonShowColumns = nullptr;
    QToolButton* buttonRefresh = nullptr;
    QTableView* table = nullptr;
    QGroupBox* groupBox = nullptr;
    QLabel* label_statusIcon = nullptr;
    QLabel* label_statusNetwork = nullptr;
    QLabel* label_statusAddress = nullptr;
    QLabel* label_statusPort = nullptr;
    QLabel* label_statusNodes = nullptr;
    QLabel* label_statusCameras = nullptr;
    QLabel* label_statusBandwidth = nullptr;
    QLabel* label_statusTransfers = nullptr;
    QProgressBar* progress_transfers = nullptr;
    QWidget* optionsPanel = nullptr;
    QCheckBox* check_networkLiveviewConsumer = nullptr;
    QCheckBox* check_networkPriorityMode = nullptr;
    QComboBox* combo_networkMode = nullptr;
    QComboBox* combo_networkTransferMode = nullptr;
    QCheckBox* check_enableNetwork = nullptr;
    QCheckBox* check_networkSendDiscovery = nullptr;
    QComboBox* combo_NIC = nullptr;
    QSpinBox* spin_networkPort = nullptr;
    QComboBox* combo_networkDiscoveryMode = nullptr;
    QLineEdit* text_networkMulticastGroup = nullptr;
    QLineEdit* text_networkStudioKey = nullptr;
    QSpinBox* spin_networkMaxTransfers = nullptr;
    QSpinBox* spin_networkTransferSize = nullptr;
    QSpinBox* spin_nodeTimeout = nullptr;

    FilteredNodeModel& model() { return m_model; }
    Actions* actions() const { return m_actions; }

public slots:
    void populateOptions();
    void updateNetwork();
    void updateNodes();
    void updateCameras();
    void updateBandwidth();
    void updateTransfers();
    void enableNetwork(bool enable);
    void setSendDiscovery(bool enable);
    void setIsLiveviewConsumer(bool enable);
    void setNetworkPriorityMode(bool enable);
    void setNIC(const QString& address);
    void setPort(int port);
    void setMaxTransfers(int maxTransfers);
    void setTransferSize(int transferSize);
    void setNodeTimeout(int nodeTimeout);
    void setDiscoveryMode(int index);
    void setMulticastGroup(const QString& group);
    // The studio key as typed, applied and saved when typing ends.
    void setStudioKey();
    void setNetworkMode(const QString& mode);
    void setTransferMode(const QString& mode);
    void setColumnVisible(bool visible);
    void updateSelection();

private:
    void setupUi();
    void setupStatusPanel();
    void setupOptionsPanel();
    void loadOptions();

    FilteredNodeModel m_model;
    Actions* m_actions = nullptr;
};

}  // namespace qx
