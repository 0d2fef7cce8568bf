// The context menu of photos: download, transfer, reshoot, view, naming, barcode scan, hide, rating,
// delete, rollback, backup, editor and folder. Every entry calls a slot of the hub that the window
// gives the menu; before each showing the entries are enabled from the selection's mode and its first
// photo's stored state.
#pragma once

#include "qx/core/enums.h"
#include "qx/db/recordid.h"

#include <QItemSelection>
#include <QMenu>

#include <array>

namespace qx {

class Actions;

class PhotoMenu : public QMenu {
    Q_OBJECT

public:
    // The hub is not owned and must outlive the menu.
    PhotoMenu(Actions* actions, QWidget* parent = nullptr);
    ~PhotoMenu() override;

    // Selects the one photo, evaluates and pops up at a global point (filmstrip and preview windows).
    void popupForPhoto(PhotoId photoId, const QPoint& globalPos);

public slots:
    void setPhoto(PhotoId photoId);
    void setPhotoSelection(const QItemSelection& selected, const QItemSelection& deselected);
    // For an item view's customContextMenuRequested: acts on the view's selected rows.
    void popupFromTable(const QPoint& pos);
    void updateForSelection();

private:
    // The entries in menu order ("Set Rating" is a submenu between Unhide and Delete).
    enum Entry {
        k_download,
        k_transfer,
        k_reshoot,
        k_view,
        k_rename,
        k_recomputeName,
        k_scanBarcode,
        k_hide,
        k_unhide,
        k_delete,
        k_deleteAndRollback,
        k_backup,
        k_openInEditor,
        k_browseToFolder,
        k_entryCount
    };
    // The state the entries were last set from; mode 4 is no mode, so the first evaluation sets them.
    struct State {
        PhotoId photoId;
        PhotoLocation location = PHOTOLOCATION_Camera;
        PhotoSelectionMode mode = PHOTOSELECTION_Invalid;
        PhotoBackupStatus backupStatus = PHOTOBACKUPSTATUS_None;
        bool isSaved = false;
        bool isImage = true;
        bool isHidden = false;
        bool sameLook(const State& other) const;
    };
    void setEntries(const State& state);
    void disableAll();

    Actions* m_actions;
    State m_last;
    QMenu* m_ratingMenu = nullptr;
    std::array<QAction*, 6> m_ratingActions{};
    std::array<QAction*, k_entryCount> m_entries{};
};

}  // namespace qx
