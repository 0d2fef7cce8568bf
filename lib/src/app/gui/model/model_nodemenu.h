// The menu of commands on the selected grid nodes: rename, reconnect, clean, remove, transfer log and
// network mode. Every entry calls a slot of the hub that the Network window gives the menu; the entries
// follow the selection's mode and, for one node, whether it is reached over the network.
#pragma once

#include "qx/core/enums.h"
#include "qx/db/recordid.h"

#include <QItemSelection>
#include <QMenu>

namespace qx {

class Actions;

class NodeMenu : public QMenu {
    Q_OBJECT

public:
    // The hub is not owned and must outlive the menu.
    NodeMenu(Actions* actions, QWidget* parent = nullptr);
    ~NodeMenu() override;

public slots:
    void setNode(NodeId nodeId);
    void setNodeSelection(const QItemSelection& selected, const QItemSelection& deselected);
    // For an item view's customContextMenuRequested: acts on the view's selected rows.
    void popupFromTable(const QPoint& pos);
    void setNetworkMode();

protected slots:
    void updateForSelection();
    void updateNetworkModeMenu();

private:
    void disableAll();

    Actions* m_actions;
    // The selection the entries were last set for: the node record is read again only when the node
    // or the mode changes. Mode 4 is no mode.
    NodeId m_nodeId;
    NodeSelectionMode m_mode = NODESELECTION_Invalid;
    QMenu* m_networkModeMenu = nullptr;
    QAction* m_networkModeAction = nullptr;
    QAction* m_renameAction = nullptr;
    QAction* m_reconnectAction = nullptr;
    QAction* m_cleanAction = nullptr;
    QAction* m_removeAction = nullptr;
    QAction* m_transferLogAction = nullptr;
};

}  // namespace qx
