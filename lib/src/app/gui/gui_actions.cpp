/*
 * Carries out the user's commands by turning them into requests to the grid. The select functions
 * keep the current barcode, camera, node and photo selections and announce changes by signal; most
 * other commands read those members when they run, so a selection has to be made before the
 * command that uses it. Commands for everything build a temporary selection and leave the stored
 * ones alone. Some commands first ask in a dialog and send nothing when it is cancelled. Three
 * database statements are prepared once in the constructor and reused, and commands that need one
 * check that it was prepared.
 */
#include "app/gui/gui_actions.h"

#include "app/appcontext.h"
#include "app/gui/gui_application.h"
#include "app/gui/gui_confirmdialogs.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/qthelpers.h"
#include "app/options.h"
#include "app/productinfo.h"
#include "barcode/barcode_client.h"
#include "grid/gridactions.h"
#include "grid/gridmsg.h"

#include "qx/core/log.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace qx {

namespace {

// Table rows carry their record id as user-role data; a row without one gives -1.
int64_t row_id(const QModelIndex& index)
{
    // toLongLong() clears ok when the data is missing or not a number. Ids of zero and below are
    // refused as well, so a caller has a single invalid value, -1, to deal with.
    bool ok = false;
    const qlonglong id = index.data(Qt::UserRole).toLongLong(&ok);
    return ok && id > 0 ? int64_t(id) : -1;
}

// Every valid id of the rows, in row order, into ids (emptied first, so its storage is reused); the first
// of them, or -1 when no row had one.
template <class Id>
Id fill_ids(const QModelIndexList& rows, std::vector<Id>& ids)
{
    // Duplicates are kept: two indexes carrying the same id put it into the list twice.
    ids.clear();
    for (const QModelIndex& index : rows)
        if (const Id id(row_id(index)); id.isValid())
            ids.push_back(id);
    return ids.empty() ? Id() : ids.front();
}

// The grid calls take the address of such a string, so callers keep the result in a local variable
// that lives until the call returns.
String utf8(const QString& text)
{
    String result;
    string_from_qstring(result, text);
    return result;
}

// QInputDialog::getText, in a dialog wide enough for its whole title: the window manager cuts a title
// wider than the window ("Renam…amera"), and the short prompts alone leave it narrow. The dialog's
// layout fixes the window's own minimum to what its children ask for, so the width goes on the text
// field.
QString ask_text(QWidget* parent, const QString& title, const QString& label, const QString& value, bool* ok)
{
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setLabelText(label);
    dialog.setTextValue(value);
    // The title bar's font is the window manager's, often larger and bolder than the dialog's; its
    // buttons take room of their own.
    const int titleWidth = dialog.fontMetrics().horizontalAdvance(title) * 3 / 2 + 160;
    // A title 200 pixels wide asks for 200 * 3 / 2 + 160 = 460 pixels; one of 100 would give 310
    // and is raised to 320. If the dialog has no line edit, it keeps its own width.
    if (QLineEdit* edit = dialog.findChild<QLineEdit*>())
        edit->setMinimumWidth(std::max(titleWidth, 320));
    const bool accepted = dialog.exec() == QDialog::Accepted;
    if (ok)
        *ok = accepted;
    // An accepted empty field and a cancelled dialog both come back as an empty string; only ok
    // tells them apart, so callers test ok and not the text.
    return accepted ? dialog.textValue() : QString();
}

// Which camera a dialog is about: simulated and identical cameras share their model's name, so the
// name alone does not tell them apart; the serial number and the computer it hangs on do.
QString camera_description(CameraId cameraId)
{
    // Builds a name followed by details in brackets. With the name "Left", make "Make", model
    // "Model", serial 123 and node "PC2" the text is "Left (Make Model, serial 123, on PC2)".
    // Empty parts are left out, and without a name or a model the text starts with the camera's
    // id, as in "camera 7".
    SchemaContext context;
    const CameraRecord camera = context.getCamera(cameraId);
    const CameraModelRecord model = context.findCameraModelByCameraId(cameraId);
    const CameraMetadataRecord metadata = context.findCameraMetadataByCameraId(cameraId);
    QString makeModel = qstring_from_string(model.make);
    if (!model.model.isEmpty())
        makeModel = (makeModel.isEmpty() ? QString() : makeModel + QLatin1Char(' ')) + qstring_from_string(model.model);
    const QString name = metadata.name.isEmpty() ? makeModel : qstring_from_string(metadata.name);
    QStringList details;
    // When the camera has no name of its own, the make and model already serve as the name and
    // must not appear a second time in the brackets.
    if (!makeModel.isEmpty() && makeModel != name)
        details << makeModel;
    if (!camera.serial_number.isEmpty())
        details << Actions::tr("serial %1").arg(qstring_from_string(camera.serial_number));
    if (camera.node_id.isValid()) {
        const NodeRecord node = context.getNode(camera.node_id);
        if (!node.name.isEmpty())
            details << Actions::tr("on %1").arg(qstring_from_string(node.name));
    }
    QString text = name.isEmpty() ? Actions::tr("camera %1").arg(cameraId.id) : name;
    if (!details.isEmpty())
        text += QStringLiteral(" (") + details.join(QStringLiteral(", ")) + QLatin1Char(')');
    return text;
}

}  // namespace

Actions::Actions(grid_t& grid, QObject* parent) : QObject(parent), m_grid(grid)
{
    // Queued signal connections copy their arguments, which Qt can do only for types it knows. The
    // registration therefore comes before any command of this object can emit one.
    qRegisterMetaType<qx::String>("qx::string_t");
    qRegisterMetaType<Orientation>("qx::Orientation");
    qRegisterMetaType<GridNetworkMode>("qx::GridNetworkMode");
    qRegisterMetaType<QModelIndexList>("QModelIndexList");

    // The selections are initialised before the early return below, because the destructor frees
    // all four whether or not the database was open.
    barcodeselection_init(m_barcodeSelection);
    cameraselection_init(m_cameraSelection);
    nodeselection_init(m_nodeSelection);
    photoselection_init(m_photoSelection);

    SchemaContext context;
    if (!context.isOpen())
        return;  // each command then finds nothing, as with a statement that did not prepare
    m_barcodeInfoStatement.prepare(context.connection(), "SELECT info FROM barcodes WHERE id = ?");
    // barcodeView reads these columns by position, so a change to their order or number has to be
    // made there too.
    m_barcodePhotoStatement.prepare(context.connection(),
                                    "SELECT p.id, p.name, p.is_image, p.location, p.is_saved FROM barcodes b "
                                    "INNER JOIN photos p ON b.photo_id = p.id WHERE b.id = ?");
    m_networkNodesStatement.prepare(context.connection(), "SELECT id FROM nodes WHERE is_network = 1 ORDER BY id");
}

Actions::~Actions()
{
    // This also runs when the constructor returned early, so release() is then called on
    // statements that were never prepared.
    m_barcodeInfoStatement.release();
    m_barcodePhotoStatement.release();
    m_networkNodesStatement.release();
    barcodeselection_free(m_barcodeSelection);
    cameraselection_free(m_cameraSelection);
    nodeselection_free(m_nodeSelection);
    photoselection_free(m_photoSelection);
}

// Replaces the selection without emitting cameraSelectionChanged and without moving the node
// selection, unlike the select commands. A caller that needs listeners to know has to tell them
// itself.
void Actions::setCameraSelection(const cameraselection_t& selection)
{
    cameraselection_copy(m_cameraSelection, selection);
}

// Options set on this object win over those of the application context. With neither, the result
// is null, so each caller has to check it before use.
Options* Actions::options() const
{
    if (m_options)
        return m_options;
    return gblCtx ? AppContext().options() : nullptr;
}

QWidget* Actions::mainWindow() const
{
    // The cast gives null when the running application is not a GUIApplication; dialogs then open
    // without a parent.
    GUIApplication* app = qobject_cast<GUIApplication*>(QCoreApplication::instance());
    return app ? app->window() : nullptr;
}

QWidget* Actions::dialogParent() const
{
    // sender() is set only while a slot runs because of a signal. A command started from a widget
    // gets that widget as parent; one started from a QAction, which is not a widget, or by a
    // direct call falls back to the main window.
    if (QWidget* widget = qobject_cast<QWidget*>(sender()))
        return widget;
    return mainWindow();
}

// ---- selections ---------------------------------------------------------------------------------------

void Actions::setCameraSelectionMode(CameraSelectionMode mode, CameraId cameraId, const String* group)
{
    // Clearing first drops the ids and group of the former selection, so that nothing of an
    // earlier mode stays beside the new one.
    cameraselection_clear(m_cameraSelection);
    m_cameraSelection.mode = mode;
    m_cameraSelection.cameraId = cameraId;
    if (group)
        m_cameraSelection.group = *group;
    // The node selection follows the camera, and its signal goes out before
    // cameraSelectionChanged, so listeners to the latter already find the matching node. An
    // invalid camera leaves the node selection as it was.
    if (cameraId.isValid())
        selectNode(SchemaContext().findNodeIdByCameraId(cameraId));
    emit cameraSelectionChanged();
}

void Actions::setPrimaryCamera(CameraId cameraId)
{
    // With no selection, or a list of cameras, the given camera becomes the only one selected. In
    // the other modes the mode and group stay and only the primary camera changes, without
    // touching the node selection.
    if (m_cameraSelection.mode == CAMERASELECTION_None || m_cameraSelection.mode == CAMERASELECTION_Multiple) {
        selectCamera(cameraId);
        return;
    }
    m_cameraSelection.cameraId = cameraId;
    emit cameraSelectionChanged();
}

void Actions::selectBarcode(BarcodeId barcodeId)
{
    barcodeselection_clear(m_barcodeSelection);
    // The mode is Single even for an invalid id, so commands on one barcode test both the mode and
    // the id. The same holds for selectCamera, selectNode and selectPhoto.
    m_barcodeSelection.mode = BARCODESELECTION_Single;
    m_barcodeSelection.barcodeId = barcodeId;
    emit barcodeSelectionChanged();
}

void Actions::selectBarcodeList(const QModelIndexList& selection)
{
    // One row or none goes through the single form; no rows give Single with an invalid id, not an
    // empty list. Only from two rows on is the id list filled, with its first valid id as the
    // primary barcode.
    if (selection.size() <= 1) {
        selectBarcode(selection.isEmpty() ? BarcodeId() : BarcodeId(row_id(selection.front())));
        return;
    }
    barcodeselection_clear(m_barcodeSelection);
    m_barcodeSelection.mode = BARCODESELECTION_Multiple;
    m_barcodeSelection.barcodeId = fill_ids(selection, m_barcodeSelection.barcodeIds);
    emit barcodeSelectionChanged();
}

void Actions::selectCamera(CameraId cameraId)
{
    setCameraSelectionMode(CAMERASELECTION_Single, cameraId, nullptr);
}

void Actions::selectAllCameras(CameraId cameraId)
{
    setCameraSelectionMode(CAMERASELECTION_All, cameraId, nullptr);
}

void Actions::selectCameraGroup(const String& group, CameraId cameraId)
{
    setCameraSelectionMode(CAMERASELECTION_Group, cameraId, &group);
}

void Actions::selectCameraList(const QModelIndexList& selection)
{
    if (selection.size() <= 1) {
        selectCamera(selection.isEmpty() ? CameraId() : CameraId(row_id(selection.front())));
        return;
    }
    cameraselection_clear(m_cameraSelection);
    m_cameraSelection.mode = CAMERASELECTION_Multiple;
    // The primary camera is taken from the first row itself, so it can be invalid although later
    // rows put ids into the list. That is why the node lookup below is guarded.
    m_cameraSelection.cameraId = CameraId(row_id(selection.front()));
    fill_ids(selection, m_cameraSelection.cameraIds);
    if (m_cameraSelection.cameraId.isValid())
        selectNode(SchemaContext().findNodeIdByCameraId(m_cameraSelection.cameraId));
    emit cameraSelectionChanged();
}

void Actions::selectNode(NodeId nodeId)
{
    nodeselection_clear(m_nodeSelection);
    m_nodeSelection.mode = NODESELECTION_Single;
    m_nodeSelection.nodeId = nodeId;
    emit nodeSelectionChanged();
}

void Actions::selectNodeList(const QModelIndexList& selection)
{
    if (selection.size() <= 1) {
        selectNode(selection.isEmpty() ? NodeId() : NodeId(row_id(selection.front())));
        return;
    }
    nodeselection_clear(m_nodeSelection);
    m_nodeSelection.mode = NODESELECTION_Multiple;
    m_nodeSelection.nodeId = fill_ids(selection, m_nodeSelection.nodeIds);
    emit nodeSelectionChanged();
}

void Actions::selectPhoto(PhotoId photoId)
{
    photoselection_clear(m_photoSelection);
    m_photoSelection.mode = PHOTOSELECTION_Single;
    m_photoSelection.photoId = photoId;
    emit photoSelectionChanged();
}

void Actions::selectPhotoList(const QModelIndexList& selection)
{
    // Unlike the other lists, an empty one gives mode None instead of Single with an invalid id.
    // Rows with the ids 3 and 5 give Multiple, the primary photo 3 and the list {3, 5}.
    if (selection.size() == 1) {
        selectPhoto(PhotoId(row_id(selection.front())));
        return;
    }
    photoselection_clear(m_photoSelection);
    m_photoSelection.mode = selection.isEmpty() ? PHOTOSELECTION_None : PHOTOSELECTION_Multiple;
    m_photoSelection.photoId = fill_ids(selection, m_photoSelection.photoIds);
    emit photoSelectionChanged();
}

// ---- row activation -----------------------------------------------------------------------------------

void Actions::barcodeActivateIndex(const QModelIndex& index)
{
    const BarcodeId id(row_id(index));
    if (!id.isValid())
        return;
    // Selecting comes first because barcodeActivate takes its barcode from the stored selection,
    // not from an argument.
    selectBarcode(id);
    barcodeActivate();
}

void Actions::cameraActivate(const QModelIndex&) {}

void Actions::nodeActivate(const QModelIndex&) {}

void Actions::photoActivate(const QModelIndex& index)
{
    const PhotoId id(row_id(index));
    if (!id.isValid())
        return;
    const PhotoRecord photo = SchemaContext().getPhoto(id);
    // Photos in any other location are ignored, and the selection then stays unchanged too.
    if (photo.location != PHOTOLOCATION_Camera && photo.location != PHOTOLOCATION_LocalDisk)
        return;
    // Both photoView and photoDownload work on the stored selection, so the activated photo has to
    // be selected before either is called. A saved photo is shown; one not yet saved is
    // downloaded.
    selectPhoto(id);
    if (photo.is_saved)
        photoView();
    else
        photoDownload();
}

// ---- cameras, whole system ----------------------------------------------------------------------------

void Actions::detectCameras() { grid_detect_cameras(m_grid); }

void Actions::syncClocks()
{
    // A temporary selection of all cameras is used, so the user's own selection neither limits the
    // command nor changes.
    CameraSelection all(cameraselection_all());
    grid_sync_clocks(m_grid, all.selection, 0, TIMEUNIT_Milliseconds);
}

void Actions::checkClocks()
{
    CameraSelection all(cameraselection_all());
    grid_check_clocks(m_grid, all.selection);
}

void Actions::syncBatchNumber() { grid_sync_batch_num(m_grid); }

// ---- connection and capture ---------------------------------------------------------------------------

void Actions::cameraConnect() { grid_connect(m_grid, m_cameraSelection); }
void Actions::cameraDisconnect() { grid_disconnect(m_grid, m_cameraSelection); }

void Actions::cameraShoot()
{
    // Emitted before the request, so that directly connected slots have finished by the time the
    // grid is told to shoot. cameraMultiShoot and photoReshoot keep the same order.
    emit aboutToShoot();
    grid_shoot(m_grid, m_cameraSelection);
}

void Actions::cameraMultiShoot()
{
    CameraSelection all(cameraselection_all());
    emit aboutToShoot();
    grid_shoot(m_grid, all.selection);
}

void Actions::cameraAutofocus() { grid_autofocus(m_grid, m_cameraSelection); }
void Actions::cameraIdentify() { grid_identify(m_grid, m_cameraSelection); }

void Actions::cameraPressShutterButton()
{
    // A press is two requests: fully down, then released. In the opposite order the last state
    // asked for would be a button held down.
    grid_set_shutter_button(m_grid, m_cameraSelection, CAMERASHUTTERBUTTONSTATE_Full);
    grid_set_shutter_button(m_grid, m_cameraSelection, CAMERASHUTTERBUTTONSTATE_Off);
}

void Actions::cameraSetShutterButtonOff()
{
    grid_set_shutter_button(m_grid, m_cameraSelection, CAMERASHUTTERBUTTONSTATE_Off);
}

void Actions::cameraSetShutterButtonHalf()
{
    grid_set_shutter_button(m_grid, m_cameraSelection, CAMERASHUTTERBUTTONSTATE_Half);
}

void Actions::cameraSetShutterButtonFull()
{
    grid_set_shutter_button(m_grid, m_cameraSelection, CAMERASHUTTERBUTTONSTATE_Full);
}


// ---- power zoom ---------------------------------------------------------------------------------------

void Actions::cameraPowerZoomPosition(int position)
{
    // The position is passed on as given; no range is enforced here.
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "powerzoom to: %d", position);
    grid_power_zoom_position(m_grid, m_cameraSelection, position);
}

void Actions::cameraPowerZoomTele()
{
    log_write(LOGLEVEL_Info, LOGCATEGORY_App, "powerzoom to: tele");
    grid_power_zoom_direction(m_grid, m_cameraSelection, POWERZOOMSTEP_Tele1);
}

void Actions::cameraPowerZoomWide()
{
    log_write(LOGLEVEL_Info, LOGCATEGORY_App, "powerzoom to: wide");
    grid_power_zoom_direction(m_grid, m_cameraSelection, POWERZOOMSTEP_Wide1);
}

void Actions::cameraPowerZoomStop()
{
    log_write(LOGLEVEL_Info, LOGCATEGORY_App, "stop powerzoom");
    grid_power_zoom_stop(m_grid, m_cameraSelection);
}

// ---- camera metadata ----------------------------------------------------------------------------------

void Actions::cameraRename()
{
    if (m_cameraSelection.mode != CAMERASELECTION_Single || !m_cameraSelection.cameraId.isValid())
        return;
    // Copied before the dialog opens, because its event loop can run other slots that change the
    // selection. The prompt and the rename thus concern the same camera.
    const CameraId cameraId = m_cameraSelection.cameraId;
    const CameraMetadataRecord metadata = SchemaContext().findCameraMetadataByCameraId(cameraId);
    bool ok = false;
    const QString label = tr("Camera: %1").arg(camera_description(cameraId)) + QLatin1Char('\n') +
                          tr("Specify new name for camera:");
    const QString text = ask_text(dialogParent(), tr("Rename Camera"), label, qstring_from_string(metadata.name), &ok);
    if (!ok)
        return;
    // An accepted empty text is sent too; only cancelling stops the rename.
    const String name = utf8(text);
    grid_rename_camera(m_grid, cameraId, &name);
}

void Actions::cameraSetGroup()
{
    // For a single camera the field starts with its present group. For several cameras there is no
    // one group to show, so it starts empty, and the text entered goes to the whole selection.
    QString start;
    if (m_cameraSelection.mode == CAMERASELECTION_Single) {
        if (!m_cameraSelection.cameraId.isValid())
            return;
        const CameraMetadataRecord metadata = SchemaContext().findCameraMetadataByCameraId(m_cameraSelection.cameraId);
        start = qstring_from_string(metadata.group_name);
    }
    bool ok = false;
    const QString text =
        ask_text(dialogParent(), tr("Set Camera Group"), tr("Specify new group for camera:"), start, &ok);
    if (!ok)
        return;
    const String group = utf8(text);
    grid_set_camera_group(m_grid, m_cameraSelection, &group);
}

void Actions::cameraSetTriggerIndex()
{
    int start = 0;
    if (m_cameraSelection.mode == CAMERASELECTION_Single) {
        if (!m_cameraSelection.cameraId.isValid())
            return;
        start = SchemaContext().findCameraMetadataByCameraId(m_cameraSelection.cameraId).trigger_index;
    }
    bool ok = false;
    // The dialog accepts -1 to 999 in steps of 1. It starts at the camera's present index for a
    // single camera and at 0 for other selections.
    const int value = QInputDialog::getInt(dialogParent(), tr("Set Camera Trigger Index"),
                                           tr("Specify new trigger index for camera:"), start, -1, 999, 1, &ok);
    if (ok)
        grid_set_camera_trigger_index(m_grid, m_cameraSelection, value);
}

void Actions::cameraSetOrientation(Orientation orientation)
{
    grid_set_camera_orientation(m_grid, m_cameraSelection, orientation);
}

// ---- live view ----------------------------------------------------------------------------------------

void Actions::cameraLiveviewFocusNear1() { grid_liveview_focus(m_grid, m_cameraSelection, LIVEVIEWFOCUSSTEP_Near1); }
void Actions::cameraLiveviewFocusNear2() { grid_liveview_focus(m_grid, m_cameraSelection, LIVEVIEWFOCUSSTEP_Near2); }
void Actions::cameraLiveviewFocusNear3() { grid_liveview_focus(m_grid, m_cameraSelection, LIVEVIEWFOCUSSTEP_Near3); }
void Actions::cameraLiveviewFocusFar1() { grid_liveview_focus(m_grid, m_cameraSelection, LIVEVIEWFOCUSSTEP_Far1); }
void Actions::cameraLiveviewFocusFar2() { grid_liveview_focus(m_grid, m_cameraSelection, LIVEVIEWFOCUSSTEP_Far2); }
void Actions::cameraLiveviewFocusFar3() { grid_liveview_focus(m_grid, m_cameraSelection, LIVEVIEWFOCUSSTEP_Far3); }

void Actions::cameraLiveviewPosition(int x, int y) { grid_set_liveview_position(m_grid, m_cameraSelection, x, y); }
void Actions::cameraEnableLiveview(bool enable) { grid_enable_liveview(m_grid, m_cameraSelection, enable); }
void Actions::cameraEnableLiveviewZoom(bool enable) { grid_enable_liveview_zoom(m_grid, m_cameraSelection, enable); }
void Actions::cameraEnableLiveviewDOF(bool enable) { grid_enable_liveview_dof(m_grid, m_cameraSelection, enable); }
void Actions::cameraEnableVideo(bool enable) { grid_enable_video(m_grid, m_cameraSelection, enable); }

// ---- camera properties --------------------------------------------------------------------------------

void Actions::setProperty(CameraPropertyType property, const QString& value)
{
    const String text = utf8(value);
    grid_set_property(m_grid, m_cameraSelection, property, &text);
}

void Actions::incrementProperty(CameraPropertyType property, int32_t step)
{
    grid_increment_property(m_grid, m_cameraSelection, property, step);
}

// Each use defines three slots that act on the current camera selection: for Aperture these are
// cameraSetAperture, cameraDecrAperture and cameraIncrAperture. The first argument forms the slot
// names, which must match the class declaration; the second completes the property's enumerator. A
// new property therefore needs a line below as well as its three declarations.
#define QX_ACTIONS_PROPERTY(Name, Type)                                                    \
    void Actions::cameraSet##Name(const QString& value)                                    \
    {                                                                                      \
        setProperty(CAMERAPROPERTYTYPE_##Type, value);                                     \
    }                                                                                      \
    void Actions::cameraDecr##Name() { incrementProperty(CAMERAPROPERTYTYPE_##Type, -1); } \
    void Actions::cameraIncr##Name() { incrementProperty(CAMERAPROPERTYTYPE_##Type, 1); }
QX_ACTIONS_PROPERTY(Aperture, Aperture)
QX_ACTIONS_PROPERTY(ShutterSpeed, ShutterSpeed)
QX_ACTIONS_PROPERTY(ISO, ISO)
QX_ACTIONS_PROPERTY(Exposure, Exposure)
QX_ACTIONS_PROPERTY(Quality, Quality)
QX_ACTIONS_PROPERTY(ProgramMode, ProgramMode)
QX_ACTIONS_PROPERTY(MeteringMode, MeteringMode)
QX_ACTIONS_PROPERTY(FocusMode, FocusMode)
QX_ACTIONS_PROPERTY(DriveMode, DriveMode)
QX_ACTIONS_PROPERTY(WhiteBalance, WhiteBalance)
QX_ACTIONS_PROPERTY(ColourTemperature, ColourTemperature)
QX_ACTIONS_PROPERTY(Storage, Storage)
QX_ACTIONS_PROPERTY(MirrorLockup, MirrorLockup)
QX_ACTIONS_PROPERTY(PixelShiftMode, PixelShiftMode)
QX_ACTIONS_PROPERTY(ControlMode, ControlMode)
#undef QX_ACTIONS_PROPERTY

void Actions::cameraSetBulbTimer(double seconds)
{
    // Converting a double outside the 64-bit range (or NaN) is undefined: such a value (a script's or
    // a broken setting's) is held to the range, NaN to 0, before truncating towards zero.
    const double ms = seconds * 1000.0;
    // The limit lies just below the largest 64-bit value, about 9.223e18, so it can itself be
    // converted. A value of 2.5 seconds gives 2500, and infinity gives the limit.
    constexpr double limit = 9.2e18;
    // NaN is tested first: it fails every comparison and would otherwise reach the plain
    // conversion at the end.
    const int64_t duration = std::isnan(ms) ? 0 : ms >= limit ? int64_t(limit) : ms <= -limit ? -int64_t(limit)
                                                                                              : int64_t(ms);
    grid_set_bulb_timer(m_grid, duration, TIMEUNIT_Milliseconds);
}

// Both frame rates share one grid call, live view first and video second; each command passes -1
// in the place of the rate it does not set.
void Actions::cameraSetLiveviewFPS(int fps) { grid_set_liveview_fps(m_grid, m_cameraSelection, fps, -1); }
void Actions::cameraSetLiveviewVideoFPS(int fps) { grid_set_liveview_fps(m_grid, m_cameraSelection, -1, fps); }

// ---- memory cards -------------------------------------------------------------------------------------

void Actions::cameraFormat()
{
    // Nothing is sent unless the dialog is accepted, here and in cameraFormatAll, which differs
    // only in addressing all cameras instead of the selected ones.
    FormatDialog dialog(mainWindow());
    if (dialog.exec() == QDialog::Accepted)
        grid_format(m_grid, m_cameraSelection);
}

void Actions::cameraFormatAll()
{
    FormatDialog dialog(mainWindow());
    if (dialog.exec() != QDialog::Accepted)
        return;
    CameraSelection all(cameraselection_all());
    grid_format(m_grid, all.selection);
}

void Actions::cameraImportPhotos() { grid_import_photos(m_grid, m_cameraSelection); }

void Actions::cameraImportPhotosAll()
{
    CameraSelection all(cameraselection_all());
    grid_import_photos(m_grid, all.selection);
}

// ---- trigger latches ----------------------------------------------------------------------------------

void Actions::cameraSetTriggerInterval(int milliseconds)
{
    // Saved with the other options at shut-down; not applied here.
    if (Options* opts = options())
        opts->triggerInterval = milliseconds;
    // cameraReleaseTrigger reads this member and not the options, so the new interval takes effect
    // at the next release even when there are no options to store it in.
    m_triggerInterval = milliseconds;
}

// The index is remembered for both engage and release. Changing it between the two makes the
// release address another latch than the one engaged.
void Actions::cameraSetLatchIndex(int index) { m_latchIndex = index; }
void Actions::cameraEngageLatch() { grid_engage_latch(m_grid, m_cameraSelection, m_latchIndex); }
void Actions::cameraReleaseLatch() { grid_release_latch(m_grid, m_latchIndex); }
// Engaging names the selected cameras, while releasing and cancelling take no selection. The
// release passes the interval last stored by cameraSetTriggerInterval.
void Actions::cameraEngageTrigger() { grid_engage_trigger(m_grid, m_cameraSelection); }
void Actions::cameraReleaseTrigger() { grid_release_trigger(m_grid, m_triggerInterval); }
void Actions::cameraCancelTrigger() { grid_cancel_trigger(m_grid); }

void Actions::cameraSynchronisedTrigger()
{
    // Only the selected cameras are engaged. The wait below uses the steady clock, so adjusting
    // the system time meanwhile neither shortens nor lengthens it.
    cameraEngageTrigger();
    // The engage requests must be on their way before the release; the main thread is held for the
    // second the cameras need to arm.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    cameraReleaseTrigger();
}

// ---- nodes --------------------------------------------------------------------------------------------

void Actions::nodeRename()
{
    if (m_nodeSelection.mode != NODESELECTION_Single || !m_nodeSelection.nodeId.isValid())
        return;
    // As in cameraRename, the id is fixed before the dialog's event loop can let the selection
    // change.
    const NodeId nodeId = m_nodeSelection.nodeId;
    const NodeRecord node = SchemaContext().getNode(nodeId);
    bool ok = false;
    const QString text = ask_text(dialogParent(), tr("Rename Node"), tr("Specify new name for node:"),
                                  qstring_from_string(node.name), &ok);
    if (!ok)
        return;
    const String name = utf8(text);
    grid_rename_node(m_grid, nodeId, &name);
}

void Actions::nodeReconnect() { grid_reconnect_nodes(m_grid, m_nodeSelection); }

void Actions::nodeAdd()
{
    bool ok = false;
    const QString text = ask_text(dialogParent(), tr("Add Node"), tr("Specify IP address of node:"), QString(), &ok);
    // Without an application context there is no network object to hand the address to, so the
    // command ends even after an accepted dialog.
    if (!ok || !gblCtx)
        return;
    // The network checks the text itself: a clash with this node's own address is only logged.
    const String address = utf8(text);
    AppContext().network().addManualNode(&address);
}

void Actions::nodeRemove() { grid_remove_nodes(m_grid, m_nodeSelection); }

void Actions::nodeSetNetworkMode(GridNetworkMode mode) { grid_set_network_mode(m_grid, m_nodeSelection, mode); }

// Shared by the four clean commands, each of which asks first and only then builds its selection
// and calls the grid.
bool Actions::confirmClean()
{
    CleanDialog dialog(mainWindow());
    return dialog.exec() == QDialog::Accepted;
}

void Actions::nodeClean()
{
    if (confirmClean())
        grid_clean_nodes(m_grid, m_nodeSelection);
}

void Actions::nodeCleanLocal()
{
    if (!confirmClean())
        return;
    // The local node is looked up after the confirmation and cleaned alone, whatever nodes are
    // selected.
    NodeSelection local(nodeselection_single(grid_local_node_id(m_grid)));
    grid_clean_nodes(m_grid, local.selection);
}

void Actions::nodeCleanRemote()
{
    if (!confirmClean())
        return;
    NodeSelection remote;
    nodeselection_init(remote.selection);
    remote.selection.mode = NODESELECTION_Multiple;
    // Collects the nodes flagged as network nodes. Without a prepared statement the list stays
    // empty, and a failed step ends the loop just as the end of the rows does.
    if (m_networkNodesStatement.isPrepared()) {
        // The operation lives only inside this block, so it is finished with the shared statement
        // before the grid is called.
        DbOperation operation(m_networkNodesStatement);
        for (uint32_t rows = 0;; ++rows) {
            const Result<DbOperation::State> step = operation.step();
            if (!step.hasValue || step.value != DbOperation::Row)
                break;
            const Result<int64_t> id = operation.columnInt64(0);
            remote.selection.nodeIds.push_back(NodeId(id.hasValue ? id.value : -1));
        }
    }
    // As with a selection made by the user, the first id doubles as the primary node; front()
    // needs the check for an empty list.
    if (!remote.selection.nodeIds.empty())
        remote.selection.nodeId = remote.selection.nodeIds.front();
    grid_clean_nodes(m_grid, remote.selection);
}

void Actions::nodeCleanAll()
{
    if (!confirmClean())
        return;
    NodeSelection all;
    nodeselection_init(all.selection);
    all.selection.mode = NODESELECTION_All;
    grid_clean_nodes(m_grid, all.selection);
}

void Actions::nodeTransferLog() { grid_transfer_log(m_grid, m_nodeSelection); }

// ---- photos -------------------------------------------------------------------------------------------

namespace {

PhotoSelection all_photos()
{
    // The selection is initialised before the mode is set, since setting the mode alone would
    // leave the other fields to chance. No ids are listed: the mode stands for all photos.
    PhotoSelection all;
    photoselection_init(all.selection);
    all.selection.mode = PHOTOSELECTION_All;
    return all;
}

// Fills a plain structure with no owner of its own, so each caller has to pass it to
// barcodeselection_free when done.
void all_barcodes(barcodeselection_t& all)
{
    barcodeselection_init(all);
    all.mode = BARCODESELECTION_All;
}

}  // namespace

// True says only that one valid id is selected, not that its record was found. On false, photo is
// left untouched.
bool Actions::selectedPhoto(PhotoRecord& photo) const
{
    if (m_photoSelection.mode != PHOTOSELECTION_Single || !m_photoSelection.photoId.isValid())
        return false;
    photo = SchemaContext().getPhoto(m_photoSelection.photoId);
    return true;
}

void Actions::photoDownload() { grid_download_photos(m_grid, m_photoSelection); }
void Actions::photoTransfer() { grid_check_transfers(m_grid, m_photoSelection); }

void Actions::photoReshoot()
{
    emit aboutToShoot();
    grid_reshoot(m_grid, m_photoSelection);
}

void Actions::showPhoto(PhotoId photoId)
{
    // The connection is made on first use, when a main window exists, and must precede the emit
    // below. The flag is set only on success, so a call made without a window leaves the next one
    // to try again; without the flag each call would add a connection and the photo would be shown
    // several times. Giving the window as context ends the connection when the window is
    // destroyed.
    if (!m_viewPhotoConnected) {
        GUIApplication* app = qobject_cast<GUIApplication*>(QCoreApplication::instance());
        if (app && app->window()) {
            m_viewPhotoConnected = true;
            MainWindow* window = app->window();
            // Queued: the main window shows the photo once the command that asked has returned.
            connect(
                this, &Actions::viewPhoto, window, [window](PhotoId id) { window->handleViewPhoto(id.id); },
                Qt::QueuedConnection);
        }
    }
    emit viewPhoto(photoId);
}

void Actions::photoView()
{
    PhotoRecord photo;
    // A photo that is not an image, or has not been saved, has nothing to show, so the command
    // ends silently.
    if (!selectedPhoto(photo) || !photo.is_image || !photo.is_saved)
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "viewing: %s", photo.name.c_str());
    showPhoto(m_photoSelection.photoId);
}

void Actions::photoRename()
{
    PhotoRecord photo;
    if (!selectedPhoto(photo))
        return;
    const PhotoId photoId = m_photoSelection.photoId;
    // The field starts with the photo's own name or, when that is empty, the computed one. The
    // reference points into photo, which must outlive it.
    const String& start = photo.name.isEmpty() ? photo.computed_name : photo.name;
    bool ok = false;
    const QString text = ask_text(dialogParent(), tr("Rename Photo"), tr("Specify new name for photo:"),
                                  qstring_from_string(start), &ok);
    if (!ok)
        return;
    const String name = utf8(text);
    grid_rename_photo(m_grid, photoId, &name);
}

void Actions::photoRecomputeName()
{
    if (m_photoSelection.mode == PHOTOSELECTION_Single && m_photoSelection.photoId.isValid())
        grid_update_photo_names(m_grid, m_photoSelection);
}

void Actions::photoScanBarcode()
{
    if (!gblCtx)
        return;
    // The barcode client takes plain integers. selectPhoto sets only the primary id and not the
    // list, so mode, primary id and list are all handed over to cover each kind of selection.
    std::vector<int64_t> ids;
    ids.reserve(m_photoSelection.photoIds.size());
    for (const PhotoId& id : m_photoSelection.photoIds)
        ids.push_back(id.id);
    AppContext().barcode().scanPhotos(m_photoSelection.mode, m_photoSelection.photoId.id, ids);
}

void Actions::photoHide() { grid_set_photos_hidden(m_grid, m_photoSelection, true); }
void Actions::photoUnhide() { grid_set_photos_hidden(m_grid, m_photoSelection, false); }

void Actions::photoSetRating(int rating)
{
    // Ratings are held to 0 to 5: 7 becomes 5 and -2 becomes 0.
    grid_set_photo_rating(m_grid, m_photoSelection, rating > 5 ? 5 : rating < 0 ? 0 : rating);
}

void Actions::deletePhotos(const photoselection_t& selection)
{
    DeleteDialog dialog(mainWindow());
    // Without options the dialog is given the cautious values: confirmation on, deleting files
    // from disk off. What happens to the files then follows from the returned choice, not from the
    // option.
    const Options* opts = options();
    const DeleteDialog::Choice choice = dialog.confirm(selection, opts ? opts->confirmDeleteOperations : true,
                                                       opts ? opts->deleteFilesFromDisk : false);
    if (choice.accepted)
        grid_delete_photos(m_grid, selection, choice.deleteFiles);
}

void Actions::photoDelete() { deletePhotos(m_photoSelection); }

void Actions::photoDeleteAndRollback()
{
    PhotoRecord photo;
    if (!selectedPhoto(photo))
        return;
    const productinfo_t* product = productinfo_get();
    // Without product information the placeholder is filled with an empty string, leaving only the
    // word Warning.
    const QString title =
        tr("%1 Warning").arg(product ? qstring_from_string(product->display_name) : QString());
    const QString message = tr("This will delete photo '%1' and all subsequent photos, and rollback to before they "
                               "were taken.\nAre you sure you want to continue?")
                                .arg(qstring_from_string(photo.name));
    // This question is asked whatever confirmDeleteOperations says, since later photos go as well
    // and not just the one selected.
    QMessageBox* box = new QMessageBox(QMessageBox::Critical, title, message, QMessageBox::Ok | QMessageBox::Cancel,
                                       mainWindow());
    // The box deletes itself once closed, so it must not be touched after exec() returns; only the
    // returned button is used.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(true);
    if (box->exec() == QMessageBox::Ok)
        grid_rollback(m_grid, m_photoSelection);
}

void Actions::photoBackup()
{
    // The backup object is opened before the request goes out. Without an application context that
    // step is skipped, but the request is still sent.
    if (gblCtx)
        AppContext().backup().open();
    grid_backup_photos(m_grid, m_photoSelection);
}

void Actions::photoEdit()
{
    PhotoRecord photo;
    if (!selectedPhoto(photo))
        return;
    const Options* opts = options();
    // The custom editor is used only when options exist and ask for it; in all other cases
    // shell_edit gets the file.
    if (opts && opts->useCustomEditor)
        shell_open_with(photo.filename, opts->customEditor);
    else
        shell_edit(photo.filename);
}

void Actions::photoBrowse()
{
    PhotoRecord photo;
    // The selected photo's own folder comes first. Without a single selected photo, without a
    // filename, or when that folder no longer exists, control falls through to the download
    // folder.
    if (selectedPhoto(photo)) {
        const QString folder = QFileInfo(qstring_from_string(photo.filename)).absolutePath();
        if (!photo.filename.isEmpty() && QFileInfo(folder).isDir()) {
            Path path;
            path_from_qstring(path, folder);
            open_photo_folder(path);
            return;
        }
    }
    const Options* opts = options();
    if (!opts)
        return;
    const QString folder = qstring_from_path(opts->photoPath);
    if (folder.isEmpty())
        return;
    // mkpath() creates missing parent folders and also succeeds when the folder is already there,
    // so false means a real failure and nothing is opened.
    if (!QDir().mkpath(folder)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "cannot create download folder: %s", folder.toUtf8().constData());
        return;
    }
    open_photo_folder(opts->photoPath);
}

void Actions::photoDownloadAll()
{
    PhotoSelection all = all_photos();
    grid_download_photos(m_grid, all.selection);
}

void Actions::photoTransferAll()
{
    PhotoSelection all = all_photos();
    grid_check_transfers(m_grid, all.selection);
}

void Actions::photoHideAll()
{
    PhotoSelection all = all_photos();
    grid_set_photos_hidden(m_grid, all.selection, true);
}

void Actions::photoUnhideAll()
{
    PhotoSelection all = all_photos();
    grid_set_photos_hidden(m_grid, all.selection, false);
}

void Actions::photoDeleteAll()
{
    PhotoSelection all = all_photos();
    // Goes through the same dialog and options as deleting the selected photos.
    deletePhotos(all.selection);
}

void Actions::photoBackupAll()
{
    if (gblCtx)
        AppContext().backup().open();
    PhotoSelection all = all_photos();
    grid_backup_photos(m_grid, all.selection);
}

void Actions::photoCancelBackup() { grid_cancel_backups(m_grid); }
void Actions::photoCancelTransfers() { grid_cancel_transfers(m_grid); }

// ---- barcodes -----------------------------------------------------------------------------------------

void Actions::barcodeActivate()
{
    if (m_barcodeSelection.mode != BARCODESELECTION_Single || !m_barcodeSelection.barcodeId.isValid())
        return;
    String text;
    if (m_barcodeInfoStatement.isPrepared()) {
        DbOperation operation(m_barcodeInfoStatement);
        // Parameters are counted from 1, while the columns read below are counted from 0.
        operation.bindInt64(1, m_barcodeSelection.barcodeId.id);
        const Result<DbOperation::State> step = operation.step();
        if (step.hasValue && step.value == DbOperation::Row) {
            const Result<String> info = operation.columnString(0);
            if (info.hasValue)
                text = info.value;
        }
    }
    Options* opts = options();
    // A missing row, a failed read and an empty text all end here, leaving the current barcode and
    // both counters as they are.
    if (text.isEmpty() || !opts)
        return;
    // The barcode is stored and applied first; then each counter whose option asks for it starts
    // again at 1. The two resets are independent of each other.
    opts->barcode = text;
    opts->apply();
    if (opts->resetSequenceNumOnEdit)
        grid_set_sequence_num(m_grid, 1);
    if (opts->resetBatchNumOnEdit)
        grid_set_batch_num(m_grid, 1);
}

void Actions::barcodeView()
{
    if (m_barcodeSelection.mode != BARCODESELECTION_Single || !m_barcodeSelection.barcodeId.isValid())
        return;
    if (!m_barcodePhotoStatement.isPrepared())
        return;
    // The values are copied into these variables because the operation ends with the block below,
    // before the photo is shown. The defaults, like the fallbacks for a failed column read, are
    // ones that the final check rejects; the name serves only the log.
    PhotoId photoId;
    String name;
    bool isImage = false;
    bool isSaved = false;
    String location;
    {
        DbOperation operation(m_barcodePhotoStatement);
        operation.bindInt64(1, m_barcodeSelection.barcodeId.id);
        const Result<DbOperation::State> step = operation.step();
        // A barcode without a matching photo gives no row, as the statement uses an inner join.
        if (!step.hasValue || step.value != DbOperation::Row)
            return;
        const Result<int64_t> id = operation.columnInt64(0);
        const Result<String> nameColumn = operation.columnString(1);
        const Result<bool> image = operation.columnBool(2);
        const Result<String> locationColumn = operation.columnString(3);
        const Result<bool> saved = operation.columnBool(4);
        photoId = PhotoId(id.hasValue ? id.value : -1);
        if (nameColumn.hasValue)
            name = nameColumn.value;
        isImage = image.hasValue && image.value;
        if (locationColumn.hasValue)
            location = locationColumn.value;
        isSaved = saved.hasValue && saved.value;
    }
    // This query delivers the location as text, so it is compared with the exact wording, case
    // included, and not with the enumerator photoActivate uses.
    if (!photoId.isValid() || !isImage || !isSaved || strcmp(location.c_str(), "Local Disk") != 0)
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "viewing barcode photo: %s", name.c_str());
    showPhoto(photoId);
}

void Actions::barcodeHide() { grid_set_barcodes_hidden(m_grid, m_barcodeSelection, true); }
void Actions::barcodeUnhide() { grid_set_barcodes_hidden(m_grid, m_barcodeSelection, false); }

void Actions::barcodeHideAll()
{
    barcodeselection_t all;
    all_barcodes(all);
    grid_set_barcodes_hidden(m_grid, all, true);
    // Freed as soon as the call returns, so this relies on the grid having finished with the
    // structure by then. The other two commands for all barcodes do the same.
    barcodeselection_free(all);
}

void Actions::barcodeUnhideAll()
{
    barcodeselection_t all;
    all_barcodes(all);
    grid_set_barcodes_hidden(m_grid, all, false);
    barcodeselection_free(all);
}

void Actions::barcodeDelete() { grid_delete_barcodes(m_grid, m_barcodeSelection); }

void Actions::barcodeDeleteAll()
{
    barcodeselection_t all;
    all_barcodes(all);
    grid_delete_barcodes(m_grid, all);
    barcodeselection_free(all);
}

}  // namespace qx
