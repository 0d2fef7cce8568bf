// The menu of commands on the current barcode selection: activate, view its photo, hide, unhide and
// delete. Every entry calls a slot of the hub that the Barcodes window gives the menu; the entries
// follow the selection's mode and the current barcode's hidden flag and viewable photo.
#pragma once

#include "qx/core/enums.h"
#include "qx/db/dbstatement.h"
#include "qx/db/recordid.h"

#include <QItemSelection>
#include <QMenu>

namespace qx {

class Actions;

class BarcodeMenu : public QMenu {
    Q_OBJECT

public:
    // The hub is not owned and must outlive the menu.
    BarcodeMenu(Actions* actions, QWidget* parent = nullptr);
    ~BarcodeMenu() override;

public slots:
    void setBarcode(BarcodeId barcodeId);
    void setBarcodeSelection(const QItemSelection& selected, const QItemSelection& deselected);
    // For an item view's customContextMenuRequested: acts on the view's selected rows.
    void popupFromTable(const QPoint& pos);
    void updateForSelection();

private:
    Actions* m_actions;
    // The state the entries were last set for; mode 4 is no mode.
    BarcodeId m_barcodeId;
    uint8_t m_mode = 4;
    bool m_hidden = false;
    bool m_viewable = false;
    DbStatement m_statement;
    QAction* m_activateAction = nullptr;
    QAction* m_viewAction = nullptr;
    QAction* m_hideAction = nullptr;
    QAction* m_unhideAction = nullptr;
    QAction* m_deleteAction = nullptr;
};

}  // namespace qx
