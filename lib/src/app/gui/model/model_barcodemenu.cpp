/*
 * Offers the barcode commands and enables those that fit the current selection. The selection
 * itself lives in the Actions hub: the slots store it there, and updateForSelection() then reads
 * it back, looks up the current barcode's hidden flag and photo in the database and sets the
 * entries. The state last applied is remembered, so an unchanged one touches no entry. The hub
 * also receives the commands, so it has to hold the selection before an entry is triggered.
 */
#include "app/gui/model/model_barcodemenu.h"

#include "app/appcontext.h"
#include "app/gui/gui_actions.h"
#include "app/gui/model/model_menu.h"
#include "app/gui/resources.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"


#include <cstring>

namespace qx {

BarcodeMenu::BarcodeMenu(Actions* actions, QWidget* parent) : QMenu(parent), m_actions(actions)
{
    // The left join still returns a row for a barcode without a photo, so its hidden flag can be
    // read; location and filename are NULL then.
    m_statement.prepare(SchemaContext(true).connection(),
                        "SELECT b.is_hidden, p.location, p.filename FROM barcodes b LEFT JOIN photos p"
                        " ON b.photo_id = p.id WHERE b.id = ?");
    Resources& icons = AppContext().resources();
    // The commands are given as text, so the compiler does not notice when a slot of the hub is
    // renamed; the string has to be changed with it.
    m_activateAction = addCommandEntry(this, icons.m_barcode2dIcon, tr("Activate"), m_actions, "barcodeActivate()");
    m_viewAction = addCommandEntry(this, icons.m_imageArrowIcon, tr("View photo"), m_actions, "barcodeView()");
    m_hideAction = addCommandEntry(this, icons.m_location4Icon, tr("Hide"), m_actions, "barcodeHide()");
    m_unhideAction = addCommandEntry(this, icons.m_location4Icon, tr("Unhide"), m_actions, "barcodeUnhide()");
    m_deleteAction = addCommandEntry(this, icons.m_crossIcon, tr("Delete"), m_actions, "barcodeDelete()");
    // Updating again just before the menu opens catches a barcode that was hidden, or a photo that
    // was moved, while the selection stayed the same.
    connect(this, &QMenu::aboutToShow, this, &BarcodeMenu::updateForSelection);
}

BarcodeMenu::~BarcodeMenu()
{
    // Gives back the statement prepared in the constructor.
    m_statement.release();
}

void BarcodeMenu::setBarcode(BarcodeId barcodeId)
{
    // The hub comes first, because updateForSelection() takes the selection from it and not from
    // the argument.
    m_actions->selectBarcode(barcodeId);
    updateForSelection();
}

// Meant to be connected to a selection model's change signal: sender() is null when the slot is
// called directly. The deselected part is not used.
void BarcodeMenu::setBarcodeSelection(const QItemSelection& selected, const QItemSelection&)
{
    m_actions->selectBarcodeList(selectedRowsFrom(sender(), selected));
    updateForSelection();
}

void BarcodeMenu::popupFromTable(const QPoint& pos)
{
    // The selection is passed to the hub inside the callback, so the entries are set for the rows
    // that popupForView() hands over. The lambda captures this and uses sender() only outside,
    // while the slot is still running for the signal.
    popupForView(this, sender(), pos, [this](const QModelIndexList& rows) {
        m_actions->selectBarcodeList(rows);
        updateForSelection();
    });
}

// Brings the entries in line with the hub's selection in three steps: handle an empty selection,
// read the current barcode's state, then set the entries only if that state differs from the
// remembered one.
void BarcodeMenu::updateForSelection()
{
    const barcodeselection_t& selection = m_actions->barcodeSelection();
    const QList<QAction*> entries{m_activateAction, m_viewAction, m_hideAction, m_unhideAction, m_deleteAction};
    // Ids of zero or below mean that no barcode is current. The inner test disables the entries
    // once, on the change from a barcode to none, and later calls return without work.
    if (selection.barcodeId.id <= 0) {
        if (m_barcodeId.id > 0) {
            m_barcodeId = BarcodeId();
            // Resetting the remembered state along with the id makes the next real selection set
            // the entries again instead of taking the shortcut below.
            m_mode = 4;
            m_hidden = m_viewable = false;
            for (QAction* action : entries)
                action->setEnabled(false);
        }
        return;
    }
    // A barcode deleted meanwhile, or a failed query, reads as shown and not viewable.
    bool hidden = false;
    // Both flags start false and are raised only by values that were read successfully, so the
    // code after the query needs no error branch.
    bool viewable = false;
    if (m_statement.isPrepared()) {
        DbOperation op(m_statement);
        // Parameters count from 1, while the result columns read below count from 0.
        op.bindInt64(1, selection.barcodeId.id);
        const Result<DbOperation::State> step = op.step();
        if (step.hasValue && step.value == DbOperation::Row) {
            const Result<bool> isHidden = op.columnBool(0);
            hidden = isHidden.hasValue && isHidden.value;
            const Result<String> location = op.columnString(1);
            const Result<String> filename = op.columnString(2);
            // Viewing needs a photo with a filename whose stored location is the text of
            // PHOTOLOCATION_LocalDisk. A photo at any other location, or one with an empty
            // filename, leaves the entry disabled.
            viewable = location.hasValue && filename.hasValue && !filename.value.isEmpty() &&
                       std::strcmp(location.value.c_str(), string_cstr(PhotoLocation_to_string(PHOTOLOCATION_LocalDisk))) == 0;
        }
    }
    const uint8_t mode = uint8_t(selection.mode);
    // Example: moving from barcode 5 to barcode 9, both single, shown and viewable, changes no
    // entry, so only the id is stored. The id test keeps the shortcut from applying when no
    // barcode was current before.
    if (m_barcodeId.id > 0 && mode == m_mode && hidden == m_hidden && viewable == m_viewable) {
        m_barcodeId = selection.barcodeId;
        return;
    }
    m_barcodeId = selection.barcodeId;
    m_mode = mode;
    m_hidden = hidden;
    m_viewable = viewable;
    // Activate and View photo act on one barcode, so any other mode disables them, even if the
    // current barcode's photo is viewable.
    const bool single = selection.mode == BARCODESELECTION_Single;
    m_activateAction->setEnabled(single);
    m_viewAction->setEnabled(single && viewable);
    // The query read only the current barcode's flag, which says nothing about the rest of a
    // larger selection, so Hide and Unhide are both enabled there. For a single barcode exactly
    // one is: a hidden one gives Hide false || !true = false and Unhide false || true = true.
    m_hideAction->setEnabled(!single || !hidden);
    m_unhideAction->setEnabled(!single || hidden);
    // Set here because the branch for an empty selection disables it; deleting depends on neither
    // the mode nor the flags.
    m_deleteAction->setEnabled(true);
}

}  // namespace qx
