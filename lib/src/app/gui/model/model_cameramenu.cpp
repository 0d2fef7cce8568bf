/*
 * Builds the camera context menu and enables its entries to suit the selection held by Actions.
 * The popup and selection methods first store the selection there and then call
 * updateForSelection, which refreshes the presets submenu, reads the primary camera from the
 * database and applies the rule table when the camera's state differs from the last one seen.
 * Command entries name their slot in Actions as text. Orientation and preset entries carry their
 * value as action data, which the shared handler fetches through sender().
 */
#include "app/gui/model/model_cameramenu.h"

#include "app/appcontext.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/model/model_camerapresets.h"
#include "app/gui/model/model_menu.h"
#include "app/gui/qthelpers.h"
#include "app/gui/resources.h"
#include "app/presets.h"
#include "qx/db/db.h"
#include "qx/db/schemacontext.h"

#include <QSortFilterProxyModel>

namespace qx {

namespace {

// How an entry follows the primary camera: always off or on, or by the shoot or presets flag.
enum Rule : uint8_t { k_off, k_on, k_byShoot, k_byPresets };

// The entries' rules by column: one Absent or Lost camera, one Disconnected camera, one connected
// camera (Ready, Busy, Error), any mode other than Single.
constexpr Rule k_rules[][4] = {
    {k_off, k_off, k_byShoot, k_byShoot},      // Shoot
    {k_off, k_off, k_on, k_on},                // Auto Focus
    {k_off, k_on, k_off, k_on},                // Connect
    {k_off, k_off, k_on, k_on},                // Disconnect
    {k_off, k_off, k_on, k_on},                // Identify
    {k_on, k_on, k_on, k_off},                 // Rename
    {k_off, k_on, k_on, k_off},                // Rename Node
    {k_on, k_on, k_on, k_on},                  // Set Group
    {k_on, k_on, k_on, k_on},                  // Set Trigger Index
    {k_off, k_off, k_on, k_on},                // Import Photos
    {k_on, k_on, k_on, k_on},                  // Set Orientation
    {k_off, k_off, k_byPresets, k_byPresets},  // Apply Preset
};

// The column of the rules, or -1 for a status that names none (the entries then stay as they are).
int ruleColumn(CameraSelectionMode mode, CameraStatus status)
{
    // The mode is tested first: with several cameras the status of the primary one does not matter
    // for the choice of column.
    if (mode != CAMERASELECTION_Single)
        return 3;
    switch (status) {
    case CAMERASTATUS_Absent:
    case CAMERASTATUS_Lost:
        return 0;
    case CAMERASTATUS_Disconnected:
        return 1;
    case CAMERASTATUS_Ready:
    case CAMERASTATUS_Busy:
    case CAMERASTATUS_Error:
        return 2;
    default:
        return -1;
    }
}

bool ruleValue(Rule rule, bool shoot, bool presets)
{
    // k_off matches no branch and gives false. Shoot on a single Ready camera is k_byShoot, so the
    // result is simply the shoot flag.
    return rule == k_on || (rule == k_byShoot && shoot) || (rule == k_byPresets && presets);
}

PhotoId lastPhotoOf(CameraId cameraId)
{
    Db* db = AppContext().db();
    // Without a database or a valid camera this gives a default PhotoId; the callers test for an
    // id above 0.
    return db && cameraId.id > 0 ? db->findLastPhotoIdByCameraId(cameraId) : PhotoId();
}

}  // namespace

CameraMenu::CameraMenu(Actions* actions, QWidget* parent) : QMenu(parent), m_actions(actions)
{
    m_presetsModel = new CameraPresetsModel(this);
    m_presetsProxy = new QSortFilterProxyModel(this);
    m_presetsProxy->setSourceModel(m_presetsModel);
    m_presetsProxy->setDynamicSortFilter(true);
    // Presets are listed by their shown text with capitals before small letters, so "Zoom" stands
    // before "macro".
    m_presetsProxy->setSortCaseSensitivity(Qt::CaseSensitive);
    m_presetsProxy->sort(0, Qt::AscendingOrder);
    // The store's stamp moves when a preset is saved, while the rows reach the model only with the next
    // change dispatch: a submenu built in between would miss the preset for good. Any change of the
    // rows therefore asks for a rebuild too.
    const auto stale = [this]() { m_presetsVersion.renew(); };
    connect(m_presetsProxy, &QAbstractItemModel::rowsInserted, this, stale);
    connect(m_presetsProxy, &QAbstractItemModel::rowsRemoved, this, stale);
    connect(m_presetsProxy, &QAbstractItemModel::modelReset, this, stale);
    connect(m_presetsProxy, &QAbstractItemModel::dataChanged, this, stale);
    connect(m_presetsProxy, &QAbstractItemModel::layoutChanged, this, stale);

    Resources& icons = AppContext().resources();
    // The order matters: these ten take entries 0 to 9, and setEntries looks up k_rules by the
    // same number. Adding or moving a command means doing the same in the rules. The slots are
    // plain strings, so the compiler won't notice a slot renamed in Actions.
    const struct {
        QIcon* icon;
        const char* text;
        const char* slot;
    } commands[] = {
        {icons.m_cameraIcon, QT_TR_NOOP("Shoot"), "cameraShoot()"},
        {icons.m_cameraLensIcon, QT_TR_NOOP("Auto Focus"), "cameraAutofocus()"},
        {icons.m_plusIcon, QT_TR_NOOP("Connect"), "cameraConnect()"},
        {icons.m_minusIcon, QT_TR_NOOP("Disconnect"), "cameraDisconnect()"},
        {icons.m_questionWhiteIcon, QT_TR_NOOP("Identify"), "cameraIdentify()"},
        {icons.m_editSignitureIcon, QT_TR_NOOP("Rename"), "cameraRename()"},
        {icons.m_editSignitureIcon, QT_TR_NOOP("Rename Node"), "nodeRename()"},
        {icons.m_editSignitureIcon, QT_TR_NOOP("Set Group"), "cameraSetGroup()"},
        {icons.m_triggerIndexIcon, QT_TR_NOOP("Set Trigger Index"), "cameraSetTriggerIndex()"},
        {icons.m_cameraIcon, QT_TR_NOOP("Import Photos"), "cameraImportPhotos()"},
    };
    int entry = 0;
    for (const auto& command : commands)
        m_entries[size_t(entry++)] = addCommandEntry(this, command.icon, tr(command.text), m_actions, command.slot);
    m_orientationMenu = addSubmenu(this, icons.m_arrowCircleIcon, tr("Set Orientation"));
    // A submenu is enabled through its menu action, so keeping that in m_entries lets the two
    // submenus be handled like the plain entries.
    m_entries[k_setOrientation] = m_orientationMenu->menuAction();
    m_presetsMenu = addSubmenu(this, icons.m_documentTaskIcon, tr("Apply Preset"));
    m_entries[k_applyPreset] = m_presetsMenu->menuAction();
    m_entries[k_selectInCameraControls] = addAction(tr("Select in Camera Controls"));
    connect(m_entries[k_selectInCameraControls], &QAction::triggered, this, &CameraMenu::selectInCameraControls);
    m_entries[k_viewLatestPhoto] = icons.m_cameraIcon ? addAction(*icons.m_cameraIcon, tr("View Latest Photo"))
                                                      : addAction(tr("View Latest Photo"));
    connect(m_entries[k_viewLatestPhoto], &QAction::triggered, this, &CameraMenu::viewLatestPhoto);
    // No camera has been looked at yet, so everything starts disabled until updateForSelection
    // finds a primary camera.
    for (QAction* action : m_entries)
        action->setEnabled(false);
    // The camera's state can change between selecting it and opening the menu, so the entries are
    // checked again at each opening, including those that don't come through the popup methods.
    connect(this, &QMenu::aboutToShow, this, &CameraMenu::updateForSelection);
    updateOrientationMenu();
}

CameraMenu::~CameraMenu() = default;

void CameraMenu::popupForCamera(CameraId cameraId, const QPoint& globalPos)
{
    // The selection has to be stored before the update, which reads it back from m_actions; the
    // other way round the entries would suit the previous camera.
    m_actions->selectCamera(cameraId);
    updateForSelection();
    popup(globalPos);
}

void CameraMenu::setCamera(CameraId cameraId)
{
    m_actions->selectCamera(cameraId);
    updateForSelection();
}

void CameraMenu::setCameraSelection(const QItemSelection& selected, const QItemSelection&)
{
    // sender() is set only while a signal is being delivered, so this slot must be reached through
    // a connection and not called directly.
    m_actions->selectCameraList(selectedRowsFrom(sender(), selected));
    updateForSelection();
}

void CameraMenu::popupFromTable(const QPoint& pos)
{
    popupForView(this, sender(), pos, [this](const QModelIndexList& rows) {
        m_actions->selectCameraList(rows);
        updateForSelection();
    });
}

void CameraMenu::applyPreset()
{
    auto* action = qobject_cast<QAction*>(sender());
    // A direct call has no sending action and therefore no preset to apply.
    if (!action)
        return;
    const QVariant data = action->data();
    // The model's data may hold the id as a CameraPresetId or as a plain integer; both are
    // accepted, with -1 as the fallback.
    const int64_t presetId = data.metaType() == QMetaType::fromType<CameraPresetId>()
                                 ? data.value<CameraPresetId>().id
                                 : int64_t(variantValue<qlonglong>(data, -1));
    AppContext().presets().apply(presetId, *m_actions);
}

void CameraMenu::setOrientation()
{
    auto* action = qobject_cast<QAction*>(sender());
    if (!action)
        return;
    const Orientation orientation = variantValue<Orientation>(action->data(), ORIENTATION_None);
    callCommand(m_actions, "cameraSetOrientation", "Orientation", orientation);
}

void CameraMenu::selectInCameraControls()
{
    // The menu's m_actions and the application's Actions may be different objects. Only the
    // primary camera is passed on, not the whole selection.
    if (auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance()))
        app->actions()->setPrimaryCamera(m_actions->primaryCameraId());
}

void CameraMenu::viewLatestPhoto()
{
    // Looked up again at the click, since a newer photo may have arrived after the entry was
    // enabled.
    const PhotoId photoId = lastPhotoOf(m_actions->primaryCameraId());
    if (photoId.id <= 0)
        return;
    // photoView is called without an id, so the photo must be selected first.
    m_actions->selectPhoto(photoId);
    callCommand(m_actions, "photoView");
}

void CameraMenu::updateForSelection()
{
    // Must come first: setApplyPreset below decides by whether this submenu is empty.
    updatePresetsMenu();
    const cameraselection_t& selection = m_actions->cameraSelection();
    const CameraId primary = selection.cameraId;
    if (primary.id <= 0) {
        // The entries are disabled only on the change from a camera to none. Resetting the
        // remembered mode to Invalid makes the next selected camera miss the cache, so its entries
        // are set again.
        if (m_lastCameraId.id > 0) {
            m_lastCameraId = CameraId();
            m_lastStatus = CAMERASTATUS_Absent;
            m_lastMode = CAMERASELECTION_Invalid;
            for (QAction* action : m_entries)
                action->setEnabled(false);
        }
        return;
    }
    const CameraRecord camera = SchemaContext(true).getCamera(primary);
    const bool found = camera.id.id > 0;
    // A camera that can't capture, or has mirror lockup enabled, turns Shoot off even when Ready.
    // This also holds for a multiple selection, where the primary camera decides. A camera not
    // found in the database counts as able to shoot.
    const bool shoot = !found || (camera.capture_is_supported && !camera.mirrorlockup_is_enabled);
    // The state is compared, not the camera: moving from one Ready camera to another with the same
    // mode and shoot flag leaves the rule entries alone. A camera that was not found is never a
    // hit.
    const bool hit = found && camera.status == m_lastStatus && selection.mode == m_lastMode && shoot == m_lastShoot;
    m_lastCameraId = primary;
    if (!hit) {
        m_lastStatus = camera.status;
        m_lastMode = selection.mode;
        m_lastShoot = shoot;
        // This entry has no row in k_rules; a primary camera is all it needs.
        m_entries[k_selectInCameraControls]->setEnabled(true);
        setEntries(selection.mode, camera.status, shoot);
    }
    // These two follow things the cache does not cover (the camera's photos, the stored presets), so
    // they are evaluated every time, also for another camera in the same state.
    m_entries[k_viewLatestPhoto]->setEnabled(lastPhotoOf(primary).id > 0);
    setApplyPreset(selection.mode, camera.status);
}

void CameraMenu::setEntries(CameraSelectionMode mode, CameraStatus status, bool shoot)
{
    const int column = ruleColumn(mode, status);
    if (column < 0)
        return;
    // The entries before k_selectInCameraControls are those with a row in k_rules. Apply Preset is
    // left to setApplyPreset, which is why the presets flag can be false here.
    for (int entry = 0; entry < k_selectInCameraControls; entry++)
        if (entry != k_applyPreset)
            m_entries[size_t(entry)]->setEnabled(ruleValue(k_rules[entry][column], shoot, false));
}

void CameraMenu::setApplyPreset(CameraSelectionMode mode, CameraStatus status)
{
    const int column = ruleColumn(mode, status);
    // The Apply Preset row never asks for the shoot flag, so false is passed for it. A single
    // Disconnected camera gives column 1, which is off even with presets stored; a Ready one gives
    // column 2, which is on if the submenu has entries.
    if (column >= 0)
        m_entries[k_applyPreset]->setEnabled(ruleValue(k_rules[k_applyPreset][column], false, !m_presetsMenu->isEmpty()));
}

void CameraMenu::updatePresetsMenu()
{
    const Version& stamp = AppContext().presets().m_version;
    // Equal stamps mean that the submenu was built for this state of the store and that no row
    // change has renewed the menu's copy since.
    if (stamp == m_presetsVersion)
        return;
    m_presetsVersion = stamp;
    // Clearing also deletes the actions this menu owns, and their connections go with them.
    m_presetsMenu->clear();
    for (int row = 0; row < m_presetsProxy->rowCount(); row++) {
        const QModelIndex index = m_presetsProxy->index(row, 0);
        QAction* action = m_presetsMenu->addAction(index.data().toString());
        // The id travels with the action, so applyPreset needs neither the row nor the text, both
        // of which may have changed by the time of the click.
        action->setData(index.data(Qt::UserRole));
        connect(action, &QAction::triggered, this, &CameraMenu::applyPreset);
    }
}

void CameraMenu::updateOrientationMenu()
{
    m_orientationMenu->clear();
    // The choices are fixed, so one call from the constructor is enough. The enum is stored as its
    // own type, the one setOrientation reads back.
    for (const Orientation orientation : {ORIENTATION_None, ORIENTATION_Rotate90, ORIENTATION_Rotate180, ORIENTATION_Rotate270}) {
        QAction* action = m_orientationMenu->addAction(qstring_from_string(*Orientation_to_string(orientation)));
        action->setData(QVariant::fromValue(orientation));
        connect(action, &QAction::triggered, this, &CameraMenu::setOrientation);
    }
}

}  // namespace qx
