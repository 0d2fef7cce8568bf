/*
 * Builds the photo context menu from a table of commands and enables each entry to suit the hub's
 * current selection. The public slots first store a selection in the hub, then run the evaluation,
 * which reads that selection back and looks up the photo's record. The resulting state is compared
 * with the one last applied, so the entries are touched only when their look would differ. The
 * same evaluation runs on aboutToShow, so a menu opened by another route is current too.
 */
#include "app/gui/model/model_photomenu.h"

#include "app/appcontext.h"
#include "app/gui/gui_actions.h"
#include "app/gui/model/model_menu.h"
#include "app/gui/resources.h"
#include "qx/db/schemacontext.h"


namespace qx {

bool PhotoMenu::State::sameLook(const State& other) const
{
    // The photo id is left out because setEntries never reads it: two photos with equal fields get
    // the same entries. A field that setEntries starts to read must be compared here as well, or
    // the entries go stale.
    return location == other.location && mode == other.mode && backupStatus == other.backupStatus &&
           isSaved == other.isSaved && isImage == other.isImage && isHidden == other.isHidden;
}

PhotoMenu::PhotoMenu(Actions* actions, QWidget* parent) : QMenu(parent), m_actions(actions)
{
    Resources& icons = AppContext().resources();
    // Row order must match the Entry enum, since the loop below stores the action of row n in
    // m_entries[n]. QT_TR_NOOP only marks the text for extraction; tr() translates it when the
    // entry is made.
    const struct {
        QIcon* icon;
        const char* text;
        const char* slot;
    } commands[k_entryCount] = {
        {icons.m_driveDownloadIcon, QT_TR_NOOP("Download"), "photoDownload()"},
        {icons.m_computerNetworkIcon, QT_TR_NOOP("Transfer"), "photoTransfer()"},
        {icons.m_cameraIcon, QT_TR_NOOP("Reshoot with same name"), "photoReshoot()"},
        {icons.m_imageArrowIcon, QT_TR_NOOP("View"), "photoView()"},
        {icons.m_editSignitureIcon, QT_TR_NOOP("Rename"), "photoRename()"},
        {icons.m_editImageCenterIcon, QT_TR_NOOP("Recompute name"), "photoRecomputeName()"},
        {icons.m_barcode2dIcon, QT_TR_NOOP("Scan for barcode"), "photoScanBarcode()"},
        {icons.m_location4Icon, QT_TR_NOOP("Hide"), "photoHide()"},
        {icons.m_location4Icon, QT_TR_NOOP("Unhide"), "photoUnhide()"},
        {icons.m_crossIcon, QT_TR_NOOP("Delete"), "photoDelete()"},
        {icons.m_crossIcon, QT_TR_NOOP("Delete and Rollback"), "photoDeleteAndRollback()"},
        {icons.m_computerNetworkIcon, QT_TR_NOOP("Backup"), "photoBackup()"},
        {icons.m_imagePencilIcon, QT_TR_NOOP("Open in editor"), "photoEdit()"},
        {icons.m_folderOpenImageIcon, QT_TR_NOOP("Browse to folder"), "photoBrowse()"},
    };
    for (int entry = 0; entry < k_entryCount; entry++)
        m_entries[size_t(entry)] = addCommandEntry(this, commands[entry].icon, tr(commands[entry].text), m_actions,
                                                   commands[entry].slot);

    m_ratingMenu = new QMenu(tr("Set Rating"), this);
    // Six actions: 0 shows as "Clear", 1 to 5 as their number. The lambda captures the rating by
    // value, so each action keeps its own.
    for (int rating = 0; rating < int(m_ratingActions.size()); rating++) {
        QAction* action = m_ratingMenu->addAction(rating == 0 ? tr("Clear") : QString::number(rating));
        connect(action, &QAction::triggered, this, [this, rating]() {
            callCommand(m_actions, "photoSetRating", "int", rating);
        });
        m_ratingActions[size_t(rating)] = action;
    }
    // Needs m_entries filled, because the Delete action is the insertion point.
    insertMenu(m_entries[k_delete], m_ratingMenu);
    disableAll();
    connect(this, &QMenu::aboutToShow, this, &PhotoMenu::updateForSelection);
}

PhotoMenu::~PhotoMenu() = default;

void PhotoMenu::popupForPhoto(PhotoId photoId, const QPoint& globalPos)
{
    // The selection must reach the hub first: updateForSelection takes no photo and reads only
    // what the hub holds.
    m_actions->selectPhoto(photoId);
    updateForSelection();
    popup(globalPos);
}

void PhotoMenu::setPhoto(PhotoId photoId)
{
    m_actions->selectPhoto(photoId);
    updateForSelection();
}

void PhotoMenu::setPhotoSelection(const QItemSelection& selected, const QItemSelection&)
{
    // sender() is the object whose signal is being handled, so this works only as a connected
    // slot, not as a direct call.
    m_actions->selectPhotoList(selectedRowsFrom(sender(), selected));
    updateForSelection();
}

void PhotoMenu::popupFromTable(const QPoint& pos)
{
    popupForView(this, sender(), pos, [this](const QModelIndexList& rows) {
        m_actions->selectPhotoList(rows);
        updateForSelection();
    });
}

void PhotoMenu::disableAll()
{
    for (QAction* action : m_entries)
        action->setEnabled(false);
    m_ratingMenu->menuAction()->setEnabled(false);
}

void PhotoMenu::updateForSelection()
{
    const photoselection_t& selection = m_actions->photoSelection();
    if (selection.photoId.id <= 0) {
        // With no selection the entries are disabled once. Resetting m_last makes the next
        // selected photo miss the comparison below, so its entries are set again.
        if (m_last.photoId.id > 0) {
            m_last = State();
            disableAll();
        }
        return;
    }
    State state;
    state.photoId = selection.photoId;
    state.mode = selection.mode;
    // A photo deleted meanwhile reads as an unsaved, shown image on a camera, not backed up.
    const PhotoRecord photo = SchemaContext(true).getPhoto(selection.photoId);
    if (photo.id.id > 0) {
        state.location = photo.location;
        state.backupStatus = photo.backup_status;
        state.isSaved = photo.is_saved;
        state.isImage = photo.is_image;
        state.isHidden = photo.is_hidden;
    }
    // Must be computed before m_last is overwritten. For example, going from one saved, shown
    // local image to another with the same backup status and mode is a hit and leaves the entries
    // alone.
    const bool hit = m_last.photoId.id > 0 && state.sameLook(m_last);
    m_last = state;
    if (!hit)
        setEntries(state);
}

void PhotoMenu::setEntries(const State& s)
{
    m_ratingMenu->menuAction()->setEnabled(true);
    std::array<bool, k_entryCount> on{};
    if (s.mode != PHOTOSELECTION_Single) {
        // Several photos are not judged by location or flags: everything is on except the four
        // entries switched off next.
        on.fill(true);
        on[k_view] = on[k_rename] = on[k_openInEditor] = on[k_browseToFolder] = false;
    } else {
        const bool camera = s.location == PHOTOLOCATION_Camera;
        const bool disk = s.location == PHOTOLOCATION_LocalDisk;
        const bool held = camera || disk;  // neither Orphaned nor Deleted
        // For example, a shown image on the camera gets Download, Reshoot, Rename, Recompute name,
        // Hide, Delete and Delete and Rollback; the entries that need the local disk stay off.
        on[k_download] = camera;
        on[k_transfer] = disk && !s.isSaved;
        on[k_reshoot] = held && s.isImage;
        on[k_view] = disk && s.isSaved && s.isImage;
        on[k_rename] = on[k_recomputeName] = held;
        on[k_scanBarcode] = disk && s.isSaved && s.isImage;
        on[k_hide] = !s.isHidden;
        on[k_unhide] = s.isHidden;
        on[k_delete] = on[k_deleteAndRollback] = held;
        // Any backup status other than None or Failed keeps the entry off.
        on[k_backup] = disk && (s.backupStatus == PHOTOBACKUPSTATUS_None || s.backupStatus == PHOTOBACKUPSTATUS_Failed);
        on[k_openInEditor] = on[k_browseToFolder] = disk && s.isSaved;
    }
    for (int entry = 0; entry < k_entryCount; entry++)
        m_entries[size_t(entry)]->setEnabled(on[size_t(entry)]);
}

}  // namespace qx
