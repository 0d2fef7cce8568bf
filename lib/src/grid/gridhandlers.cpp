// The GRID request handlers, reply processors and event handlers, installed into the engine's table.
//
// A request comes from the GUI's actions, the External API or another computer. Each handler reads
// the body with the bounded finders (a missing body, a missing required field or a selection that
// resolves to nothing fails the request), runs the grid operation that does the work and sends the
// request on, and completes its own part; the requester gets one answer once every part is done. An
// enumeration name that is not a known name skips the action and still succeeds.
//
// Another computer is a peer, not a master of this one: its options, and a new name or mode for this
// computer, are taken only when it is in Master mode, and never this computer's folders; it announces
// only its own node, camera and photo records; a photo name it sends must stay inside the download
// folder; it can only answer a log transfer or a backup that was asked of it. Main thread only.
#include "grid/grid.h"
#include "grid/grid_internal.h"
#include "grid/gridhandlers.h"
#include "grid/gridrecords.h"

#include "qx/core/context.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/db/schemacontext.h"

#include <algorithm>
#include <fstream>

namespace {

// The largest tail of the log file a TransferLog answer carries.
constexpr uint64_t k_transfer_log_bytes = 8388608;
// Every property type, as a mask.
constexpr uint64_t k_all_properties = (uint64_t(1) << CAMERAPROPERTYTYPE_Invalid) - 1;

const msgdata_t* body(const msg_t* msg)
{
    return msg ? msg_data(msg) : nullptr;
}

// Runs work with the selection of the request (read by read) and completes the handler's part with
// its result; a selection that does not read fails the request.
template <class Selection, class Read, class Work>
void with_selection(grid_t& grid, const msg_t* request, gridtask_t* task, Read read, Work work)
{
    Selection selection;
    bool ok = read(body(request), selection);
    if (ok)
        ok = work(selection);
    grid_handler_done(grid, task, ok);
}

template <class Work>
void with_cameras(grid_t& grid, const msg_t* request, gridtask_t* task, Work work)
{
    with_selection<cameraselection_t>(grid, request, task, cameraselection_read, work);
}

template <class Work>
void with_photos(grid_t& grid, const msg_t* request, gridtask_t* task, Work work)
{
    with_selection<photoselection_t>(grid, request, task, photoselection_read, work);
}

template <class Work>
void with_nodes(grid_t& grid, const msg_t* request, gridtask_t* task, Work work)
{
    with_selection<nodeselection_t>(
        grid, request, task, [&](const msgdata_t* data, nodeselection_t& s) { return nodeselection_read(grid, data, s); },
        work);
}

// An enumeration carried by name: false when the field is missing; *valid says whether the name is known.
template <class E, class FromString, class IsValid>
bool read_name(const msgdata_t* data, uint16_t field, E* out, bool* valid, FromString from_string, IsValid is_valid)
{
    string_t text;
    string_init(&text);
    if (!data || !msgdata_find_str(data, nullptr, field, &text))
        return false;
    *out = from_string(&text);
    *valid = is_valid(*out);
    return true;
}

// Sends the content reply of a handler that answers with its own fields, or the failure reply.
template <class Write>
void answer(grid_t& grid, const msg_t* request, Write write, uint32_t flags = 0)
{
    const bool sent = grid_build(grid, msg_id(request), MSGTYPE_Reply, write, [&](msg_t* reply) {
        reply->flags |= flags;
        return grid_ack(grid, request, reply);
    });
    if (!sent)
        grid_nack(grid, request, nullptr);
}

// The request's header: the task keeps it while the request's bytes are gone.
const msg_t* header(gridtask_t* task)
{
    return &task->payload.header;
}

}  // namespace

// ---- selection-less camera server requests -------------------------------------------------------

static void gridmsg_handle_DetectCameras(grid_t& grid, gridnode_t*, const msg_t*, gridtask_t* task)
{
    grid_detect_cameras(grid);
    grid_handler_done(grid, task, true);
}

static void gridmsg_handle_CancelTrigger(grid_t& grid, gridnode_t*, const msg_t*, gridtask_t* task)
{
    grid_cancel_trigger(grid);
    grid_handler_done(grid, task, true);
}

static void gridmsg_handle_SyncBatchNum(grid_t& grid, gridnode_t*, const msg_t*, gridtask_t* task)
{
    grid_sync_batch_num(grid);
    grid_handler_done(grid, task, true);
}

// A request with one required S32 and no selection.
template <uint16_t Field, void (*Run)(grid_t&, int32_t)>
static void gridmsg_handle_s32(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    int32_t value = 0;
    const bool ok = body(request) && msgdata_find_s32(body(request), nullptr, Field, &value);
    if (ok)
        Run(grid, value);
    grid_handler_done(grid, task, ok);
}

template <uint16_t Field, void (*Run)(grid_t&, uint32_t)>
static void gridmsg_handle_u32(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    uint32_t value = 0;
    const bool ok = body(request) && msgdata_find_u32(body(request), nullptr, Field, &value);
    if (ok)
        Run(grid, value);
    grid_handler_done(grid, task, ok);
}

// ---- camera requests -----------------------------------------------------------------------------

template <void (*Run)(grid_t&, const cameraselection_t&)>
static void gridmsg_handle_forward(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_cameras(grid, request, task, [&](const cameraselection_t& selection) {
        Run(grid, selection);
        return true;
    });
}

// EnableLiveview and its siblings: Enable is read before the selection.
template <void (*Run)(grid_t&, const cameraselection_t&, bool)>
static void gridmsg_handle_switch(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    bool on = false;
    if (!body(request) || !msgdata_find_bool(body(request), nullptr, GRIDFIELD_Enable, &on)) {
        grid_handler_done(grid, task, false);
        return;
    }
    with_cameras(grid, request, task, [&](const cameraselection_t& selection) {
        Run(grid, selection, on);
        return true;
    });
}

// A camera request with one required S32 after the selection.
template <uint16_t Field, void (*Run)(grid_t&, const cameraselection_t&, int32_t)>
static void gridmsg_handle_camera_s32(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_cameras(grid, request, task, [&](const cameraselection_t& selection) {
        int32_t value = 0;
        if (!msgdata_find_s32(body(request), nullptr, Field, &value))
            return false;
        Run(grid, selection, value);
        return true;
    });
}

static void gridmsg_handle_Shoot(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_cameras(grid, request, task, [&](const cameraselection_t& selection) {
        int64_t bulb_ms = -1;
        msgdata_find_s64(body(request), nullptr, GRIDFIELD_BulbTimer, &bulb_ms);
        string_t origin;
        string_init(&origin);
        msgdata_find_str(body(request), nullptr, CAMERAFIELD_PhotoOrigin, &origin);
        gridtask_Shoot(grid, selection, bulb_ms, &origin);
        return true;
    });
}

static void gridmsg_handle_SyncClocks(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_cameras(grid, request, task, [&](const cameraselection_t& selection) {
        int64_t offset_ms = 0;
        if (!msgdata_find_s64(body(request), nullptr, CAMERAFIELD_CameraDateTimeOffset, &offset_ms))
            return false;
        gridtask_SyncClocks(grid, selection, offset_ms);
        return true;
    });
}

static void gridmsg_handle_LiveviewPosition(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_cameras(grid, request, task, [&](const cameraselection_t& selection) {
        int32_t x = 0, y = 0;
        if (!msgdata_find_s32(body(request), nullptr, CAMERAFIELD_CameraLiveviewPositionX, &x) ||
            !msgdata_find_s32(body(request), nullptr, CAMERAFIELD_CameraLiveviewPositionY, &y))
            return false;
        gridtask_LiveviewPosition(grid, selection, x, y);
        return true;
    });
}

static void gridmsg_handle_LiveviewFPS(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_cameras(grid, request, task, [&](const cameraselection_t& selection) {
        int32_t fps = -1, video_fps = -1;
        const bool has_fps = msgdata_find_s32(body(request), nullptr, CAMERAFIELD_CameraLiveviewFPS, &fps);
        const bool has_video = msgdata_find_s32(body(request), nullptr, CAMERAFIELD_CameraLiveviewVideoFPS, &video_fps);
        if (!has_fps && !has_video)
            return false;
        gridtask_LiveviewFPS(grid, selection, fps, video_fps);
        return true;
    });
}

// A camera request whose value is an enumeration name: required, and an unknown name does nothing.
template <class E, uint16_t Field, E (*FromString)(const string_t*), bool (*IsValid)(E),
          void (*Run)(grid_t&, const cameraselection_t&, E)>
static void gridmsg_handle_camera_name(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_cameras(grid, request, task, [&](const cameraselection_t& selection) {
        E value{};
        bool valid = false;
        if (!read_name(body(request), Field, &value, &valid, FromString, IsValid))
            return false;
        if (valid)
            Run(grid, selection, value);
        return true;
    });
}

static void gridmsg_handle_SetProperty(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_cameras(grid, request, task, [&](const cameraselection_t& selection) {
        CameraPropertyType type{};
        bool valid = false;
        string_t value;
        string_init(&value);
        if (!read_name(body(request), CAMERAFIELD_CameraPropertyType, &type, &valid, CameraPropertyType_from_string,
                       CameraPropertyType_is_valid) ||
            !msgdata_find_str(body(request), nullptr, CAMERAFIELD_CameraPropertyValue, &value))
            return false;
        if (valid)
            grid_set_property(grid, selection, type, &value);
        return true;
    });
}

static void gridmsg_handle_IncrementProperty(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_cameras(grid, request, task, [&](const cameraselection_t& selection) {
        CameraPropertyType type{};
        bool valid = false;
        int32_t step = 0;
        if (!read_name(body(request), CAMERAFIELD_CameraPropertyType, &type, &valid, CameraPropertyType_from_string,
                       CameraPropertyType_is_valid) ||
            !msgdata_find_s32(body(request), nullptr, CAMERAFIELD_CameraPropertyStep, &step))
            return false;
        if (valid)
            gridtask_IncrementProperty(grid, selection, type, step);
        return true;
    });
}

static void gridmsg_handle_SetCameraGroup(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_cameras(grid, request, task, [&](const cameraselection_t& selection) {
        string_t group;
        string_init(&group);
        if (!msgdata_find_str(body(request), nullptr, CAMERAFIELD_CameraGroup, &group))
            return false;
        gridtask_SetCameraGroup(grid, selection, &group);
        return true;
    });
}

static void gridmsg_handle_RenameCamera(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_cameras(grid, request, task, [&](const cameraselection_t& selection) {
        string_t name;
        string_init(&name);
        if (selection.mode != CAMERASELECTION_Single ||
            !msgdata_find_str(body(request), nullptr, CAMERAFIELD_CameraName, &name))
            return false;
        gridtask_RenameCamera(grid, selection.cameraId, &name);
        return true;
    });
}

// The property types that have a row for the camera: the masks of a whole camera record.
static uint64_t grid_camera_property_mask(CameraId cameraId)
{
    qx::SchemaContext context;
    uint64_t mask = 0;
    for (uint32_t n = 0; n < CAMERAPROPERTYTYPE_Invalid; ++n)
        if (context.findCameraPropertyByCameraId(cameraId, CameraPropertyType(n)).id.isValid())
            mask |= uint64_t(1) << n;
    return mask & k_all_properties;
}

bool gridmsg_write_CameraInfo(grid_t& grid, msgwriter_t& writer, CameraId cameraId, uint32_t flags)
{
    const uint64_t mask = (flags & CAMERAUPDATEFLAG_PropertyValue) ? grid_camera_property_mask(cameraId) : 0;
    if (!mask)
        flags &= ~uint32_t(CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange);
    return msgwriter_begin(writer, CAMERAFIELD_CameraInfo, MSGDATATYPE_Object) &&
           grid_write_camera(grid, writer, cameraId, flags, mask, mask) && msgwriter_end(writer, nullptr);
}

bool gridmsg_write_PhotoInfo(grid_t& grid, msgwriter_t& writer, const qx::PhotoRecord& photo)
{
    return msgwriter_begin(writer, CAMERAFIELD_PhotoInfo, MSGDATATYPE_Object) && grid_write_photo(grid, writer, photo) &&
           msgwriter_end(writer, nullptr);
}

bool gridmsg_write_NodeInfo(grid_t& grid, msgwriter_t& writer, NodeId nodeId)
{
    return msgwriter_begin(writer, GRIDFIELD_NodeInfo, MSGDATATYPE_Object) &&
           gridnode_write_info(grid, writer, nodeId, true) && msgwriter_end(writer, nullptr);
}

bool gridmsg_write_OptionsInfo(grid_t& grid, msgwriter_t& writer, bool with_paths)
{
    return msgwriter_begin(writer, CAMERAFIELD_OptionsInfo, MSGDATATYPE_Object) &&
           cameraoptions_write(grid.options.camera, writer, with_paths) && msgwriter_end(writer, nullptr);
}

static void gridmsg_handle_GetCamera(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    cameraselection_t selection;
    const bool ok = cameraselection_read(body(request), selection);
    if (!task_complete(task, ok))
        return;
    if (!ok || !task->ok) {
        grid_nack(grid, header(task), nullptr);
        return;
    }
    std::vector<CameraId> ids;
    cameraselection_resolve(selection, ids);
    answer(grid, header(task), [&](msgwriter_t& writer) {
        if (!msgwriter_begin(writer, CAMERAFIELD_CameraInfo, MSGDATATYPE_Array))
            return false;
        for (CameraId cameraId : ids)
            if (!gridmsg_write_CameraInfo(grid, writer, cameraId, CAMERAUPDATEFLAG_All))
                return false;
        return msgwriter_end(writer, nullptr);
    });
}

// ---- photo requests ------------------------------------------------------------------------------

template <void (*Run)(grid_t&, const photoselection_t&)>
static void gridmsg_handle_photos(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_photos(grid, request, task, [&](const photoselection_t& selection) {
        Run(grid, selection);
        return true;
    });
}

static bool grid_is_peer(const gridnode_t* node)
{
    return node && node->is_network;
}

// Backup: the one photo is queued on this node; CancelBackup withdraws every pending one. Another
// computer asks only for photos whose file lies here, and is told where the backup stands: the
// answer names the photo and its status, and fails unless the backup is done, or queued or under way,
// so that the asking computer does not wait for a copy that will never be made. Such a request opens
// the backup here as the backup command does; a refusal carries its reason as CustomText.
static void gridmsg_handle_Backup(grid_t& grid, gridnode_t* requester, const msg_t* request, gridtask_t* task)
{
    if (!grid_is_peer(requester)) {
        with_photos(grid, request, task, [&](const photoselection_t& selection) {
            if (selection.mode != PHOTOSELECTION_Single || !selection.photoId.isValid())
                return false;
            grid_queue_backup(grid, selection.photoId);
            return true;
        });
        return;
    }
    photoselection_t selection;
    const bool read = photoselection_read(body(request), selection) && selection.mode == PHOTOSELECTION_Single &&
                      selection.photoId.isValid();
    PhotoBackupStatus status = PHOTOBACKUPSTATUS_None;
    const char* reason = nullptr;
    const bool ok = read && grid_serve_backup(grid, selection.photoId, &status, &reason);
    if (!task_complete(task, ok))
        return;
    const bool acked = task->ok;
    const string_t why = string_make(reason ? reason : "");
    const bool sent = read && grid_build(
                                  grid, msg_id(header(task)), MSGTYPE_Reply,
                                  [&](msgwriter_t& writer) {
                                      return photoselection_write(writer, selection) &&
                                             msgwriter_add_str(writer, CAMERAFIELD_PhotoBackupStatus,
                                                               PhotoBackupStatus_to_string(status)) &&
                                             (!reason || msgwriter_add_str(writer, GRIDFIELD_CustomText, &why));
                                  },
                                  [&](msg_t* reply) {
                                      return acked ? grid_ack(grid, header(task), reply)
                                                   : grid_nack(grid, header(task), reply);
                                  });
    if (!sent)
        grid_nack(grid, header(task), nullptr);
}

static void gridmsg_handle_CancelBackup(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_photos(grid, request, task, [&](const photoselection_t&) {
        grid_cancel_backups(grid);
        return true;
    });
}

static void gridmsg_reply_Backup(grid_t& grid, gridnode_t* node, const msg_t* reply)
{
    grid_on_backup_reply(grid, node, reply);
}

static void gridmsg_handle_Delete(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_photos(grid, request, task, [&](const photoselection_t& selection) {
        bool delete_files = true;
        msgdata_find_bool(body(request), nullptr, GRIDFIELD_DeleteFiles, &delete_files);
        gridtask_Delete(grid, selection, delete_files);
        return true;
    });
}

static void gridmsg_handle_RenamePhoto(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_photos(grid, request, task, [&](const photoselection_t& selection) {
        string_t name;
        string_init(&name);
        if (selection.mode != PHOTOSELECTION_Single ||
            !msgdata_find_str(body(request), nullptr, CAMERAFIELD_PhotoComputedName, &name))
            return false;
        // The name becomes a file name here: one that could leave the download folder is refused.
        if (!grid_is_safe_photo_name(&name)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "photo rename refused, unsafe name: %s", string_cstr(&name));
            return false;
        }
        return gridtask_RenamePhoto(grid, selection.photoId, &name);
    });
}

static void gridmsg_handle_SetPhotoRating(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_photos(grid, request, task, [&](const photoselection_t& selection) {
        uint32_t rating = 0;
        if (selection.mode != PHOTOSELECTION_Single ||
            !msgdata_find_u32(body(request), nullptr, CAMERAFIELD_PhotoRating, &rating))
            return false;
        return gridtask_SetPhotoRating(grid, selection.photoId, int32_t(std::min<uint32_t>(rating, 5)));
    });
}

// ---- node requests -------------------------------------------------------------------------------

// RenameNode and SetNetworkMode change the named nodes whoever asks, this computer included: a
// network peer is one of the studio's computers (its identity is its connection), and only SetOptions
// needs a Master.
static void gridmsg_handle_RenameNode(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_nodes(grid, request, task, [&](const nodeselection_t& selection) {
        string_t name;
        string_init(&name);
        if (selection.mode != NODESELECTION_Single || !msgdata_find_str(body(request), nullptr, GRIDFIELD_NodeName, &name))
            return false;
        gridtask_RenameNode(grid, selection.nodeId, &name);
        return true;
    });
}

static void gridmsg_handle_RemoveNode(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_nodes(grid, request, task, [&](const nodeselection_t& selection) {
        grid_remove_nodes(grid, selection, false);
        return true;
    });
}

static void gridmsg_handle_SetNetworkMode(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_nodes(grid, request, task, [&](const nodeselection_t& selection) {
        GridNetworkMode mode{};
        bool valid = false;
        if (!read_name(body(request), GRIDFIELD_NodeNetworkMode, &mode, &valid, GridNetworkMode_from_string,
                       GridNetworkMode_is_valid))
            return false;
        if (valid)
            gridtask_SetNetworkMode(grid, selection, mode);
        return true;
    });
}

static void gridmsg_handle_CleanNode(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    with_nodes(grid, request, task, [&](const nodeselection_t& selection) {
        gridtask_CleanNode(grid, selection);
        return true;
    });
}

// The tail of this computer's log file, at most k_transfer_log_bytes; false when empty or unreadable.
static bool grid_read_log_tail(buffer_t& out)
{
    log_flush();
    const char* path = string_cstr(context_log_path());
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!*path || !file)
        return false;
    const std::streamoff size = file.tellg();
    if (size <= 0)
        return false;
    const uint64_t count = std::min<uint64_t>(uint64_t(size), k_transfer_log_bytes);
    std::vector<char> bytes(count);
    file.seekg(size - std::streamoff(count));
    if (!file.read(bytes.data(), std::streamsize(count)))
        return false;
    buffer_set(out, bytes.data(), count);
    return true;
}

static void gridmsg_handle_TransferLog(grid_t& grid, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    nodeselection_t selection;
    const bool ok = nodeselection_read(grid, body(request), selection);
    if (!task_complete(task, ok))
        return;
    if (!ok || !task->ok) {
        grid_nack(grid, header(task), nullptr);
        return;
    }
    const std::vector<NodeId> ids = grid_node_ids(grid, selection);
    const bool here = std::any_of(ids.begin(), ids.end(), [&](NodeId id) { return grid_is_local_id(grid, id); });
    if (!here) {
        answer(grid, header(task), grid_no_fields);
        return;
    }
    buffer_t log;
    buffer_init(log);
    const bool read = grid_read_log_tail(log);
    const string_t single = string_make("Single");
    if (read)
        answer(grid, header(task), [&](msgwriter_t& writer) {
            return msgwriter_add_str(writer, GRIDFIELD_NodeSelection, &single) &&
                   msgwriter_add_str(writer, GRIDFIELD_NodeKey, &grid.local_address) &&
                   msgwriter_add_raw(writer, GRIDFIELD_TransferData, log);
        });
    else
        grid_nack(grid, header(task), nullptr);
    buffer_free(log);
}

// The file a node's log is saved to: only [A-Za-z0-9._-] from the node's address and name, so that a
// peer cannot choose where it lands.
std::string grid_transfer_log_name(const string_t* address, const string_t* name)
{
    const std::string raw = std::string(string_cstr(context_app_id())) + "_log_" + string_cstr(address) + "_" +
                            string_cstr(name) + ".txt";
    std::string file;
    file.reserve(raw.size());
    for (const char c : raw) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        // Dots alone could still spell a parent folder: a second dot in a row becomes '_'.
        const bool second_dot = c == '.' && !file.empty() && file.back() == '.';
        file.push_back(keep && !second_dot ? c : '_');
    }
    return file;
}

static void gridmsg_reply_TransferLog(grid_t& grid, gridnode_t* node, const msg_t* reply)
{
    // A log nobody asked for is not written.
    auto pending = std::find(grid.transfer_log_pending.begin(), grid.transfer_log_pending.end(), node);
    if (!node || pending == grid.transfer_log_pending.end())
        return;
    grid.transfer_log_pending.erase(pending);
    nodeselection_t selection;
    buffer_t data;
    buffer_init(data);
    if (msg_is_nack(reply) || !nodeselection_read(grid, body(reply), selection) ||
        selection.mode != NODESELECTION_Single || !msgdata_find_raw(body(reply), nullptr, GRIDFIELD_TransferData, data))
        return;
    const qx::NodeRecord record = grid_read_node(selection.nodeId);
    if (!record.id.isValid())
        return;
    const std::string file = grid_transfer_log_name(&record.address, &record.name);
    const std::string folder = string_cstr(context_data_dir());
    const std::string path = folder.empty() ? file : folder + "/" + file;
    if (!grid_path_is_inside(folder.c_str(), path.c_str())) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to save remote node log file: %s", path.c_str());
        return;
    }
    if (filesys_save_data(path.c_str(), buffer_ptr(data), buffer_num_bytes(data), 0))
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "remote node log transferred to: %s", path.c_str());
    else
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to save remote node log file: %s", path.c_str());
}

// ---- options -------------------------------------------------------------------------------------

// Applies option fields from a request or an OptionsInfo block. From another computer only a Master's
// options are taken, and never this computer's folders and name: with them a peer could point the
// download folder anywhere and then have CleanNode delete it.
static bool grid_read_options(grid_t& grid, gridnode_t* from, const msgdata_t* data)
{
    if (!data)
        return false;
    if (from && from->is_network) {
        if (grid_read_node(from->nodeId).network_mode != GRIDNETWORKMODE_Master) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "options refused from node that is not master: %s",
                       string_cstr(&from->key));
            return false;
        }
    }
    cameraoptions_t options;
    cameraoptions_init(options);
    cameraoptions_copy(options, grid.options.camera);
    const bool changed = cameraoptions_read(options, data);
    if (from && from->is_network) {
        string_copy(&options.download_path, &grid.options.camera.download_path);
        string_copy(&options.fallback_path, &grid.options.camera.fallback_path);
        string_copy(&options.backup_path, &grid.options.camera.backup_path);
        string_copy(&options.application_name, &grid.options.camera.application_name);
    }
    if (changed) {
        cameraoptions_copy(grid.options.camera, options);
        grid_send_options(grid, true);
    }
    cameraoptions_free(options);
    return true;
}

static void gridmsg_handle_SetOptions(grid_t& grid, gridnode_t* requester, const msg_t* request, gridtask_t* task)
{
    grid_handler_done(grid, task, grid_read_options(grid, requester, body(request)));
}

// ---- ping and synchronisation --------------------------------------------------------------------

static void gridmsg_handle_NetworkPing(grid_t& grid, gridnode_t* requester, const msg_t* request, gridtask_t* task)
{
    int64_t timestamp = 0;
    const bool ok = body(request) && msgdata_find_s64(body(request), nullptr, GRIDFIELD_NetworkTimestamp, &timestamp);
    if (ok && requester && requester->is_network)
        grid_note_peer_clock(*requester, timestamp);
    if (!task_complete(task, ok))
        return;
    if (!ok) {
        grid_nack(grid, header(task), nullptr);
        return;
    }
    const uint32_t version = requester ? requester->sync_counter : 0;
    answer(
        grid, header(task),
        [&](msgwriter_t& writer) {
            return msgwriter_add_s64(writer, GRIDFIELD_NetworkTimestamp, timestamp) &&
                   msgwriter_add_u32(writer, GRIDFIELD_NodeSyncVersion, version);
        },
        MSGFLAG_Quiet);
}

static void gridmsg_reply_NetworkPing(grid_t& grid, gridnode_t* node, const msg_t* reply)
{
    int64_t timestamp = 0;
    if (!node || !body(reply) || !msgdata_find_s64(body(reply), nullptr, GRIDFIELD_NetworkTimestamp, &timestamp))
        return;
    const int64_t elapsed_us = grid_clock_us() - timestamp;
    node->ping_ms = elapsed_us > 0 ? uint32_t(std::min<int64_t>(elapsed_us / 1000, UINT32_MAX)) : 0;
    node->ping_slow_ms = std::max(node->ping_ms, node->ping_slow_ms - node->ping_slow_ms / 4);
    // Every camera command sent before this ping was taken (or refused, which its own reply says).
    grid_commands_taken(*node, timestamp);
    uint32_t version = 0;
    if (msgdata_find_u32(body(reply), nullptr, GRIDFIELD_NodeSyncVersion, &version))
        gridnode_on_ping_reply(*node, version);
    (void)grid;
}

// Runs write between the begin and end of an Array of that field.
template <class Write>
static bool grid_write_array(msgwriter_t& writer, uint16_t field, Write write)
{
    return msgwriter_begin(writer, field, MSGDATATYPE_Array) && write() && msgwriter_end(writer, nullptr);
}

static bool grid_write_snapshot(grid_t& grid, msgwriter_t& writer, uint32_t version, bool sync_local)
{
    qx::SchemaContext context;
    if (!msgwriter_add_u32(writer, GRIDFIELD_NodeSyncVersion, version))
        return false;
    // This computer's own record comes first: a reader that shows one computer (the control tool's
    // status) shows the first, and the rows' order would put whichever node was stored first there.
    const NodeId local = grid_local_node_id(grid);
    const bool nodes_ok = grid_write_array(writer, GRIDFIELD_NodeInfo, [&] {
        if (local.isValid() && grid_find_node(grid, local) && !gridmsg_write_NodeInfo(grid, writer, local))
            return false;
        for (NodeId nodeId : context.getAllNodeIds()) {
            if (nodeId == local || !grid_find_node(grid, nodeId))
                continue;
            if (!gridmsg_write_NodeInfo(grid, writer, nodeId))
                return false;
        }
        return true;
    });
    if (!nodes_ok)
        return false;
    // Another node gets this computer's options only from a Master, and never its folders and name.
    const bool with_options = !sync_local || grid.options.network_mode == GRIDNETWORKMODE_Master;
    if (with_options && !gridmsg_write_OptionsInfo(grid, writer, !sync_local))
        return false;
    const std::vector<std::pair<CameraId, NodeId>> cameras = context.findCameraIdsWithNodeId();
    const std::vector<std::pair<CameraId, CameraStatus>> statuses = context.findCameraIdsWithStatus();
    const bool cameras_ok = grid_write_array(writer, CAMERAFIELD_CameraInfo, [&] {
        if (sync_local) {
            for (const auto& [cameraId, nodeId] : cameras) {
                const uint32_t flags = grid_is_local_id(grid, nodeId)
                                           ? CAMERAUPDATEFLAG_All
                                           : uint32_t(CAMERAUPDATEFLAG_Metadata | CAMERAUPDATEFLAG_DeviceInfo);
                if (!gridmsg_write_CameraInfo(grid, writer, cameraId, flags))
                    return false;
            }
            return true;
        }
        for (const auto& [cameraId, status] : statuses)
            if (status != CAMERASTATUS_Absent && !gridmsg_write_CameraInfo(grid, writer, cameraId, CAMERAUPDATEFLAG_All))
                return false;
        return true;
    });
    if (!cameras_ok)
        return false;
    if (sync_local && !grid.local_node)
        return true;
    const std::vector<std::pair<PhotoId, PhotoLocation>> photos =
        sync_local ? context.findPhotoIdsWithLocationByNodeId(grid_local_node_id(grid)) : context.findPhotoIdsWithLocation();
    return grid_write_array(writer, CAMERAFIELD_PhotoInfo, [&] {
        for (const auto& [photoId, location] : photos) {
            if (location == PHOTOLOCATION_Deleted)
                continue;
            if (!gridmsg_write_PhotoInfo(grid, writer, context.getPhoto(photoId)))
                return false;
        }
        return true;
    });
}

static void gridmsg_handle_Synchronise(grid_t& grid, gridnode_t* requester, const msg_t* request, gridtask_t* task)
{
    bool sync_local = false;
    if (body(request))
        msgdata_find_bool(body(request), nullptr, GRIDFIELD_NodeSyncLocal, &sync_local);
    uint32_t version = 0;
    if (requester)
        version = ++requester->sync_counter;
    if (!task_complete(task, true))
        return;
    answer(grid, header(task),
           [&](msgwriter_t& writer) { return grid_write_snapshot(grid, writer, version, sync_local); });
}

// True when endpoint is "tcp://<key>:<port>": the only endpoint a node at that address can have.
static bool grid_endpoint_is_at(const string_t* endpoint, const string_t* key)
{
    const std::string text(string_cstr(endpoint), string_length(endpoint));
    const std::string prefix = std::string("tcp://") + string_cstr(key) + ":";
    if (text.size() <= prefix.size() || text.size() > prefix.size() + 5 || text.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(text.begin() + std::ptrdiff_t(prefix.size()), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The node store: a NodeInfo block or a NodeUpdated event. Another computer speaks only for its own
// record, at its own address. What it says of this computer is not taken, nor the name, mode or status
// it gives a third node, which would rename this computer's photos or have the next poll drop a node it
// does not like. A third node this computer does not know yet is only an address to try: it is
// connected on this grid's port and then speaks for itself (grid_learn_node), which is how the nodes of
// a grid find each other through any one of them.
static bool grid_store_node(grid_t& grid, gridnode_t* from, const msgdata_t* info)
{
    string_t mode_text, key, endpoint;
    string_init(&mode_text);
    string_init(&key);
    string_init(&endpoint);
    if (!info || !msgdata_find_str(info, nullptr, GRIDFIELD_NodeKey, &key) || string_is_empty(&key))
        return false;
    if (msgdata_find_str(info, nullptr, GRIDFIELD_NodeSelection, &mode_text) &&
        NodeSelectionMode_from_string(&mode_text) != NODESELECTION_Single)
        return false;
    GridNetworkMode mode = GRIDNETWORKMODE_P2P;
    if (msgdata_find_str(info, nullptr, GRIDFIELD_NodeNetworkMode, &mode_text))
        mode = GridNetworkMode_from_string(&mode_text);
    if (from && from->is_network) {
        if (!string_eq(&key, &from->key)) {
            // Every snapshot lists all the nodes its sender knows, this computer among them.
            grid_learn_node(grid, &key, mode, grid_learn_now(grid));
            return false;
        }
        if (grid_is_local(grid, grid_add_network_node(grid, &key, false))) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network, "node record refused: node %s reports node %s",
                       string_cstr(&from->key), string_cstr(&key));
            return false;
        }
        if (msgdata_find_str(info, nullptr, GRIDFIELD_NodeEndpoint, &endpoint) && !grid_endpoint_is_at(&endpoint, &key)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "node record refused: node %s announces endpoint %s",
                       string_cstr(&from->key), string_cstr(&endpoint));
            return false;
        }
    }
    if (!grid_accepts_network_mode(grid, mode) && !grid_node_id_by_key(grid, &key).isValid())
        return false;
    grid_update_node_info(grid, &key, info);
    return true;
}

// A CameraInfo or PhotoInfo block goes to its store by the key it carries.
static void grid_store_block(grid_t& grid, gridnode_t* node, const msgdata_t* block)
{
    if (msgdata_type(block) != MSGDATATYPE_Object)
        return;
    string_t key;
    string_init(&key);
    switch (msgdata_field(block)) {
    case CAMERAFIELD_CameraInfo:
        if (msgdata_find_str(block, nullptr, CAMERAFIELD_CameraKey, &key))
            grid_store_camera(grid, &key, node, block);
        break;
    case CAMERAFIELD_PhotoInfo:
        if (msgdata_find_str(block, nullptr, CAMERAFIELD_PhotoKey, &key))
            grid_store_photo(grid, &key, node, block);
        break;
    case GRIDFIELD_NodeInfo: grid_store_node(grid, node, block); break;
    case CAMERAFIELD_OptionsInfo: grid_read_options(grid, node, block); break;
    default: break;
    }
}

void gridmsg_read_info(grid_t& grid, gridnode_t* node, const msgdata_t* data)
{
    if (!data)
        return;
    for (const msgdata_t* child = msgdata_next(data, nullptr); child; child = msgdata_next(data, child)) {
        if (msgdata_type(child) == MSGDATATYPE_Array) {
            for (const msgdata_t* e = msgdata_next(child, nullptr); e; e = msgdata_next(child, e))
                if (msgdata_field(e) == msgdata_field(child))
                    grid_store_block(grid, node, e);
        } else {
            grid_store_block(grid, node, child);
        }
    }
}

// ---- photo transfers -----------------------------------------------------------------------------

static void gridmsg_handle_TransferPhoto(grid_t& grid, gridnode_t* requester, const msg_t* request, gridtask_t* task)
{
    photoselection_t selection;
    if (!photoselection_read(body(request), selection) || selection.mode != PHOTOSELECTION_Single) {
        grid_handler_done(grid, task, false);
        return;
    }
    phototransfer_serve(grid, selection.photoId, requester, request, task);
}

static void gridmsg_reply_TransferPhoto(grid_t& grid, gridnode_t* node, const msg_t* reply)
{
    photoselection_t selection;
    if (photoselection_read(body(reply), selection) && selection.mode == PHOTOSELECTION_Single)
        phototransfer_receive(grid, selection.photoId, node, reply);
}

// After a node's catalogue is stored, its photos not saved here are checked for copying: a copy that
// was dropped while the node was away is queued again, though its records did not change.
static void grid_check_node_transfers(grid_t& grid, gridnode_t* node)
{
    if (!node || !node->nodeId.isValid() || grid.options.network_transfer_mode == NETWORKTRANSFERMODE_None)
        return;
    qx::DbStatement* statement = grid_statement(grid, GRIDSTMT_UnsavedNodePhotos);
    if (!statement)
        return;
    std::vector<PhotoId> ids;
    {
        qx::DbOperation operation(*statement);
        operation.bindInt64(1, node->nodeId.id);
        grid_each_row(operation, [&](qx::DbOperation& op) { ids.push_back(PhotoId(op.columnInt64(0).value)); });
    }
    qx::SchemaContext context;
    for (PhotoId id : ids) {
        const qx::PhotoRecord photo = context.getPhoto(id);
        if (photo.id.isValid())
            grid_check_transfer_by_mode(grid, photo);
    }
}

static void gridmsg_reply_Synchronise(grid_t& grid, gridnode_t* node, const msg_t* reply)
{
    uint32_t version = 0;
    // A request discarded with the node's session (or refused) is over too: the next ping reply that
    // shows another version asks again. Left pending, the node was never synchronised again, and the
    // copies its return put back stayed undone.
    if (node && msg_is_nack(reply))
        node->sync_pending = false;
    if (!node || msg_is_nack(reply) || !body(reply) ||
        !msgdata_find_u32(body(reply), nullptr, GRIDFIELD_NodeSyncVersion, &version))
        return;
    node->sync_version = version;
    node->sync_pending = false;
    grid.nodes_changed = true;
    gridmsg_read_info(grid, node, body(reply));
    grid_check_node_transfers(grid, node);
}

// ---- events --------------------------------------------------------------------------------------

static bool gridmsg_event_CameraUpdated(grid_t& grid, gridnode_t* node, const msg_t* event)
{
    cameraselection_t selection;
    string_t mode, key;
    string_init(&mode);
    string_init(&key);
    const msgdata_t* data = body(event);
    if (!data || !msgdata_find_str(data, nullptr, CAMERAFIELD_CameraSelection, &mode) ||
        CameraSelectionMode_from_string(&mode) != CAMERASELECTION_Single ||
        !msgdata_find_str(data, nullptr, CAMERAFIELD_CameraKey, &key))
        return false;
    return grid_store_camera(grid, &key, node, data);
}

static bool gridmsg_event_PhotoUpdated(grid_t& grid, gridnode_t* node, const msg_t* event)
{
    string_t mode, key;
    string_init(&mode);
    string_init(&key);
    const msgdata_t* data = body(event);
    if (!data || !msgdata_find_str(data, nullptr, CAMERAFIELD_PhotoSelection, &mode) ||
        PhotoSelectionMode_from_string(&mode) != PHOTOSELECTION_Single ||
        !msgdata_find_str(data, nullptr, CAMERAFIELD_PhotoKey, &key))
        return false;
    return grid_store_photo(grid, &key, node, data);
}

// A frame is kept only for a camera of the node that sent it: a peer could otherwise overwrite the
// live view of this computer's cameras or of a third computer's.
static bool gridmsg_event_LiveviewUpdated(grid_t& grid, gridnode_t* node, const msg_t* event)
{
    string_t mode, key;
    string_init(&mode);
    string_init(&key);
    buffer_t frame;
    buffer_init(frame);
    const msgdata_t* data = body(event);
    if (!data || !msgdata_find_str(data, nullptr, CAMERAFIELD_CameraSelection, &mode) ||
        CameraSelectionMode_from_string(&mode) != CAMERASELECTION_Single ||
        !msgdata_find_str(data, nullptr, CAMERAFIELD_CameraKey, &key) ||
        !msgdata_find_raw(data, nullptr, CAMERAFIELD_CameraLiveviewImage, frame))
        return false;
    qx::SchemaContext context;
    const CameraId cameraId = context.findCameraIdByUuid(&key);
    if (!cameraId.isValid())
        return false;
    if (node && node->is_network && context.findNodeIdByCameraId(cameraId) != node->nodeId)
        return false;
    grid_set_liveview_frame(grid, cameraId, frame);
    return true;
}

static bool gridmsg_event_NodeUpdated(grid_t& grid, gridnode_t* node, const msg_t* event)
{
    return grid_store_node(grid, node, body(event));
}

static bool gridmsg_event_RelayCustomText(grid_t& grid, gridnode_t*, const msg_t* event)
{
    string_t text;
    string_init(&text);
    if (!body(event) || !msgdata_find_str(body(event), nullptr, GRIDFIELD_CustomText, &text))
        return false;
    grid_relay_custom_text(grid, &text);
    return true;
}

static bool gridmsg_event_OptionsUpdated(grid_t&, gridnode_t*, const msg_t*)
{
    return true;
}

// ---- the table -----------------------------------------------------------------------------------

static void grid_release_latch_s32(grid_t& grid, int32_t index) { grid_release_latch(grid, index); }
static void grid_cancel_latch_s32(grid_t& grid, int32_t index) { gridtask_CancelLatch(grid, index); }
static void grid_release_trigger_s32(grid_t& grid, int32_t interval) { grid_release_trigger(grid, interval); }
static void grid_set_sequence_u32(grid_t& grid, uint32_t number) { grid_set_sequence_num(grid, number); }
static void grid_set_batch_u32(grid_t& grid, uint32_t number) { grid_set_batch_num(grid, number); }

void gridhandlers_install(gridhandlers_t& handlers)
{
    auto request = [&](uint16_t id, gridrequest_fn fn) { handlers.request[id - GRIDMSG_First] = fn; };
    auto reply = [&](uint16_t id, gridreply_fn fn) { handlers.reply[id - GRIDMSG_First] = fn; };
    auto event = [&](uint16_t id, gridevent_fn fn) { handlers.event[id - GRIDMSG_First] = fn; };

    request(GRIDMSG_NetworkPing, gridmsg_handle_NetworkPing);
    request(GRIDMSG_SetOptions, gridmsg_handle_SetOptions);
    request(GRIDMSG_SetSequenceNum, gridmsg_handle_u32<CAMERAFIELD_PhotoSequenceNum, grid_set_sequence_u32>);
    request(GRIDMSG_SetBatchNum, gridmsg_handle_u32<CAMERAFIELD_PhotoBatchNum, grid_set_batch_u32>);
    request(GRIDMSG_RenameCamera, gridmsg_handle_RenameCamera);
    request(GRIDMSG_RenameNode, gridmsg_handle_RenameNode);
    request(GRIDMSG_RenamePhoto, gridmsg_handle_RenamePhoto);
    request(GRIDMSG_DetectCameras, gridmsg_handle_DetectCameras);
    request(GRIDMSG_Connect, gridmsg_handle_forward<gridtask_Connect>);
    request(GRIDMSG_Disconnect, gridmsg_handle_forward<gridtask_Disconnect>);
    request(GRIDMSG_Shoot, gridmsg_handle_Shoot);
    request(GRIDMSG_Autofocus, gridmsg_handle_forward<gridtask_Autofocus>);
    request(GRIDMSG_Identify, gridmsg_handle_forward<gridtask_Identify>);
    request(GRIDMSG_LiveviewFocus,
            gridmsg_handle_camera_name<LiveviewFocusStep, CAMERAFIELD_CameraLiveviewFocusStep,
                                       LiveviewFocusStep_from_string, LiveviewFocusStep_is_valid, gridtask_LiveviewFocus>);
    request(GRIDMSG_LiveviewPosition, gridmsg_handle_LiveviewPosition);
    request(GRIDMSG_EnableLiveview, gridmsg_handle_switch<gridtask_EnableLiveview>);
    request(GRIDMSG_EnableLiveviewZoom, gridmsg_handle_switch<gridtask_EnableLiveviewZoom>);
    request(GRIDMSG_EnableLiveviewDOF, gridmsg_handle_switch<gridtask_EnableLiveviewDOF>);
    request(GRIDMSG_EnableVideo, gridmsg_handle_switch<gridtask_EnableVideo>);
    request(GRIDMSG_SetProperty, gridmsg_handle_SetProperty);
    request(GRIDMSG_Download, gridmsg_handle_photos<gridtask_Download>);
    request(GRIDMSG_Reshoot, gridmsg_handle_photos<gridtask_Reshoot>);
    request(GRIDMSG_Delete, gridmsg_handle_Delete);
    request(GRIDMSG_Format, gridmsg_handle_forward<gridtask_Format>);
    request(GRIDMSG_SyncClocks, gridmsg_handle_SyncClocks);
    request(GRIDMSG_CheckClocks, gridmsg_handle_forward<gridtask_CheckClocks>);
    request(GRIDMSG_Synchronise, gridmsg_handle_Synchronise);
    request(GRIDMSG_LiveviewFPS, gridmsg_handle_LiveviewFPS);
    request(GRIDMSG_SetShutterButton,
            gridmsg_handle_camera_name<CameraShutterButtonState, CAMERAFIELD_CameraShutterButton,
                                       CameraShutterButtonState_from_string, CameraShutterButtonState_is_valid,
                                       gridtask_SetShutterButton>);
    request(GRIDMSG_RemoveNode, gridmsg_handle_RemoveNode);
    request(GRIDMSG_SyncBatchNum, gridmsg_handle_SyncBatchNum);
    request(GRIDMSG_SetCameraGroup, gridmsg_handle_SetCameraGroup);
    request(GRIDMSG_SetCameraOrientation,
            gridmsg_handle_camera_name<Orientation, CAMERAFIELD_CameraOrientation, Orientation_from_string,
                                       Orientation_is_valid, gridtask_SetCameraOrientation>);
    request(GRIDMSG_SetCameraTriggerIndex,
            gridmsg_handle_camera_s32<CAMERAFIELD_CameraTriggerIndex, gridtask_SetCameraTriggerIndex>);
    request(GRIDMSG_IncrementProperty, gridmsg_handle_IncrementProperty);
    request(GRIDMSG_SetNetworkMode, gridmsg_handle_SetNetworkMode);
    request(GRIDMSG_CleanNode, gridmsg_handle_CleanNode);
    request(GRIDMSG_TransferLog, gridmsg_handle_TransferLog);
    request(GRIDMSG_TransferPhoto, gridmsg_handle_TransferPhoto);
    request(GRIDMSG_GetCamera, gridmsg_handle_GetCamera);
    request(GRIDMSG_PowerZoomPosition,
            gridmsg_handle_camera_s32<CAMERAFIELD_CameraPowerZoomPosition, gridtask_PowerZoomPosition>);
    request(GRIDMSG_PowerZoomDirection,
            gridmsg_handle_camera_name<PowerZoomStep, CAMERAFIELD_CameraPowerZoomDirection, PowerZoomStep_from_string,
                                       PowerZoomStep_is_valid, gridtask_PowerZoomDirection>);
    request(GRIDMSG_Transfer, gridmsg_handle_photos<grid_check_photo_transfers>);
    request(GRIDMSG_PowerZoomStop, gridmsg_handle_forward<gridtask_PowerZoomStop>);
    request(GRIDMSG_EngageLatch, gridmsg_handle_camera_s32<CAMERAFIELD_CameraLatchIndex, gridtask_EngageLatch>);
    request(GRIDMSG_ReleaseLatch, gridmsg_handle_s32<CAMERAFIELD_CameraLatchIndex, grid_release_latch_s32>);
    request(GRIDMSG_CancelLatch, gridmsg_handle_s32<CAMERAFIELD_CameraLatchIndex, grid_cancel_latch_s32>);
    request(GRIDMSG_EngageTrigger, gridmsg_handle_forward<gridtask_EngageTrigger>);
    request(GRIDMSG_ReleaseTrigger, gridmsg_handle_s32<CAMERAFIELD_CameraTriggerInterval, grid_release_trigger_s32>);
    request(GRIDMSG_CancelTrigger, gridmsg_handle_CancelTrigger);
    request(GRIDMSG_SetPhotoRating, gridmsg_handle_SetPhotoRating);
    request(GRIDMSG_ImportPhotos, gridmsg_handle_forward<gridtask_ImportPhotos>);
    request(GRIDMSG_Backup, gridmsg_handle_Backup);
    request(GRIDMSG_CancelBackup, gridmsg_handle_CancelBackup);

    reply(GRIDMSG_NetworkPing, gridmsg_reply_NetworkPing);
    reply(GRIDMSG_Synchronise, gridmsg_reply_Synchronise);
    reply(GRIDMSG_TransferLog, gridmsg_reply_TransferLog);
    reply(GRIDMSG_TransferPhoto, gridmsg_reply_TransferPhoto);
    reply(GRIDMSG_Backup, gridmsg_reply_Backup);

    event(GRIDMSG_CameraUpdated, gridmsg_event_CameraUpdated);
    event(GRIDMSG_PhotoUpdated, gridmsg_event_PhotoUpdated);
    event(GRIDMSG_NodeUpdated, gridmsg_event_NodeUpdated);
    event(GRIDMSG_LiveviewUpdated, gridmsg_event_LiveviewUpdated);
    event(GRIDMSG_RelayCustomText, gridmsg_event_RelayCustomText);
    event(GRIDMSG_OptionsUpdated, gridmsg_event_OptionsUpdated);

    handlers.write_camera = grid_write_camera_fields;
    handlers.write_photo = [](grid_t& grid, msgwriter_t& writer, PhotoId photoId) {
        const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
        return photo.id.isValid() && grid_write_photo_fields(grid, writer, photo);
    };
}
