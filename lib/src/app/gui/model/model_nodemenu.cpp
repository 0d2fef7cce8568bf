/*
 * Offers commands for the node selection held by the Actions hub. Slots that receive a node or
 * rows first write them to the hub; updateForSelection then reads the selection back and enables
 * the entries that fit it, so menu and commands work from the same state. Network mode entries go
 * through setNetworkMode, which passes the chosen mode along with the call.
 */
#include "app/gui/model/model_nodemenu.h"

#include "app/appcontext.h"
#include "app/gui/gui_actions.h"
#include "app/gui/model/model_menu.h"
#include "app/gui/qthelpers.h"
#include "app/gui/resources.h"
#include "qx/db/schemacontext.h"


namespace qx {

NodeMenu::NodeMenu(Actions* actions, QWidget* parent) : QMenu(parent), m_actions(actions)
{
    Resources& icons = AppContext().resources();
    m_renameAction = addCommandEntry(this, icons.m_editSignitureIcon, tr("Rename"), m_actions, "nodeRename()");
    m_reconnectAction =
        addCommandEntry(this, icons.m_networkWirelessIcon, tr("Reconnect"), m_actions, "nodeReconnect()");
    m_cleanAction = addCommandEntry(this, icons.m_crossIcon, tr("Clean"), m_actions, "nodeClean()");
    m_removeAction = addCommandEntry(this, icons.m_minusIcon, tr("Remove Node"), m_actions, "nodeRemove()");
    m_transferLogAction =
        addCommandEntry(this, icons.m_driveDownloadIcon, tr("Transfer Log"), m_actions, "nodeTransferLog()");
    m_networkModeMenu = addSubmenu(this, icons.m_computerNetworkIcon, tr("Set Network Mode"));
    m_networkModeAction = m_networkModeMenu->menuAction();
    // The hub's selection may change without passing through this menu, so the entries are checked
    // against it again just before the menu opens.
    connect(this, &QMenu::aboutToShow, this, &NodeMenu::updateForSelection);
    updateNetworkModeMenu();
}

NodeMenu::~NodeMenu() = default;

void NodeMenu::setNode(NodeId nodeId)
{
    m_actions->selectNode(nodeId);
    updateForSelection();
}

void NodeMenu::setNodeSelection(const QItemSelection& selected, const QItemSelection&)
{
    m_actions->selectNodeList(selectedRowsFrom(sender(), selected));
    updateForSelection();
}

void NodeMenu::popupFromTable(const QPoint& pos)
{
    // The rows must reach the hub first, because updateForSelection takes no argument and reads
    // the selection from there.
    popupForView(this, sender(), pos, [this](const QModelIndexList& rows) {
        m_actions->selectNodeList(rows);
        updateForSelection();
    });
}

void NodeMenu::setNetworkMode()
{
    auto* action = qobject_cast<QAction*>(sender());
    if (!action)
        return;
    // updateNetworkModeMenu stored the mode in the action's data, which lets one slot serve all
    // three entries.
    const GridNetworkMode mode = variantValue<GridNetworkMode>(action->data(), GRIDNETWORKMODE_P2P);
    callCommand(m_actions, "nodeSetNetworkMode", "GridNetworkMode", mode);
}

void NodeMenu::disableAll()
{
    for (QAction* action : {m_renameAction, m_reconnectAction, m_cleanAction, m_removeAction, m_transferLogAction,
                            m_networkModeAction})
        action->setEnabled(false);
}

void NodeMenu::updateForSelection()
{
    const nodeselection_t& selection = m_actions->nodeSelection();
    if (selection.nodeId.id <= 0) {
        if (m_nodeId.id > 0) {
            // Forgetting the node matters when it is chosen again: going from node 7 to none and
            // back to 7 would otherwise match the remembered state, return early and leave the
            // entries disabled.
            m_nodeId = NodeId();
            m_mode = NODESELECTION_Invalid;
            disableAll();
        }
        return;
    }
    if (m_nodeId.id > 0 && m_nodeId == selection.nodeId && m_mode == selection.mode)
        return;
    m_nodeId = selection.nodeId;
    m_mode = selection.mode;
    m_cleanAction->setEnabled(true);
    m_networkModeAction->setEnabled(true);
    // The local node and the pseudo-nodes are not reached over the network: nothing to reconnect,
    // remove or fetch a log from.
    const bool single = selection.mode == NODESELECTION_Single;
    // A selection in another mode than single counts as remote without reading a node record.
    const bool remote = !single || SchemaContext(true).getNode(selection.nodeId).is_network;
    m_renameAction->setEnabled(single);
    m_reconnectAction->setEnabled(remote);
    m_removeAction->setEnabled(remote);
    m_transferLogAction->setEnabled(remote);
}

void NodeMenu::updateNetworkModeMenu()
{
    // Clearing also deletes the actions this submenu owns, along with their connections, so a
    // repeated call adds no duplicates.
    m_networkModeMenu->clear();
    for (const GridNetworkMode mode : {GRIDNETWORKMODE_P2P, GRIDNETWORKMODE_Master, GRIDNETWORKMODE_Slave}) {
        QAction* action = m_networkModeMenu->addAction(qstring_from_string(*GridNetworkMode_to_string(mode)));
        action->setData(QVariant::fromValue(mode));
        connect(action, &QAction::triggered, this, &NodeMenu::setNetworkMode);
    }
}

}  // namespace qx
