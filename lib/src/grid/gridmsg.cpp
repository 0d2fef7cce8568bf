// GRID messages and request tasks.
//
// A request the grid handles becomes a task with one part for its handler; every request the grid
// passes on while that task is current carries the task's mapping as its user id and adds a part; each
// reply completes one part, and the last completion answers the requester once (success only when every
// part succeeded). Replies and events from other computers are untrusted: a reply counts only for the
// task it was sent for, and a message whose fields do not read is refused, never guessed at.
#include "grid/grid.h"
#include "grid/grid_internal.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"
#include "qx/db/schemacontext.h"

#include <algorithm>
#include <cstdio>

// ---- building ------------------------------------------------------------------------------------

bool grid_begin_msg(grid_t& grid, msgwriter_t& writer, uint16_t msg_id)
{
    if (!msgwriter_begin(writer, msg_id, MSGDATATYPE_Object))
        return false;
    if (string_is_empty(&grid.local_address))
        return true;
    qx_ASSERT(string_not_empty(&grid.local_endpoint));
    return msgwriter_add_str(writer, GRIDFIELD_NetworkAddress, &grid.local_address) &&
           msgwriter_add_str(writer, GRIDFIELD_NetworkEndpoint, &grid.local_endpoint) &&
           msgwriter_add_str(writer, GRIDFIELD_NetworkMode, GridNetworkMode_to_string(grid.options.network_mode)) &&
           msgwriter_add_str(writer, GRIDFIELD_NetworkVersion, context_app_version()) &&
           // A camera command carries the moment it was sent, by which its receiver judges it (see
           // grid_command.cpp); its reply carries it too, unread.
           (!grid_is_camera_command(msg_id) || msgwriter_add_s64(writer, GRIDFIELD_NetworkTimestamp, grid_clock_us()));
}

bool grid_end_msg(msgwriter_t& writer, MsgType type, msg_t** msg)
{
    *msg = nullptr;
    if (!msgwriter_end(writer, msg) || !*msg)
        return false;
    (*msg)->type = type;
    return true;
}

// ---- selections ----------------------------------------------------------------------------------

bool cameraselection_is_valid(const cameraselection_t& selection)
{
    switch (selection.mode) {
    case CAMERASELECTION_Single: return selection.cameraId.isValid();
    case CAMERASELECTION_Group: return !selection.group.isEmpty();
    case CAMERASELECTION_Multiple: return !selection.cameraIds.empty();
    case CAMERASELECTION_All: return true;
    default: return false;
    }
}

bool nodeselection_is_valid(const nodeselection_t& selection)
{
    switch (selection.mode) {
    case NODESELECTION_Single: return selection.nodeId.isValid();
    case NODESELECTION_Multiple: return !selection.nodeIds.empty();
    case NODESELECTION_All: return true;
    default: return false;
    }
}

bool photoselection_is_valid(const photoselection_t& selection)
{
    switch (selection.mode) {
    case PHOTOSELECTION_Single: return selection.photoId.isValid();
    case PHOTOSELECTION_Multiple: return !selection.photoIds.empty();
    case PHOTOSELECTION_All: return true;
    default: return false;
    }
}

nodeselection_t nodeselection_single(NodeId nodeId)
{
    nodeselection_t selection;
    selection.mode = NODESELECTION_Single;
    selection.nodeId = nodeId;
    return selection;
}

cameraselection_t cameraselection_all()
{
    cameraselection_t selection;
    selection.mode = CAMERASELECTION_All;
    return selection;
}

// Writes the mode and the keys of a selection; key(id) gives the key text of one id (empty: none).
template <class Id, class Key>
static bool grid_write_selection(msgwriter_t& writer, uint16_t mode_field, const string_t* mode_name, bool single,
                                 Id single_id, bool multiple, const std::vector<Id>& ids, uint16_t key_field,
                                 uint16_t keys_field, Key key)
{
    if (!msgwriter_add_str(writer, mode_field, mode_name))
        return false;
    if (single) {
        const qx::String text = key(single_id);
        return !text.isEmpty() && msgwriter_add_str(writer, key_field, &text);
    }
    if (multiple) {
        qx::Stringarray keys;
        for (Id id : ids) {
            const qx::String text = key(id);
            if (!text.isEmpty())
                stringarray_append(keys, text);
        }
        return msgwriter_add_astr(writer, keys_field, keys);
    }
    return true;
}

bool cameraselection_write(msgwriter_t& writer, const cameraselection_t& selection)
{
    if (selection.mode == CAMERASELECTION_None || !CameraSelectionMode_is_valid(selection.mode))
        return false;
    if (selection.mode == CAMERASELECTION_Group)
        return msgwriter_add_str(writer, CAMERAFIELD_CameraSelection, CameraSelectionMode_to_string(selection.mode)) &&
               msgwriter_add_str(writer, CAMERAFIELD_CameraGroup, &selection.group);
    qx::SchemaContext context;
    return grid_write_selection(writer, CAMERAFIELD_CameraSelection, CameraSelectionMode_to_string(selection.mode),
                                selection.mode == CAMERASELECTION_Single, selection.cameraId,
                                selection.mode == CAMERASELECTION_Multiple, selection.cameraIds,
                                CAMERAFIELD_CameraKey, CAMERAFIELD_CameraKeys,
                                [&](CameraId id) { return context.getCameraKeyById(id); });
}

bool nodeselection_write(grid_t& grid, msgwriter_t& writer, const nodeselection_t& selection)
{
    if (selection.mode == NODESELECTION_None || !NodeSelectionMode_is_valid(selection.mode))
        return false;
    return grid_write_selection(writer, GRIDFIELD_NodeSelection, NodeSelectionMode_to_string(selection.mode),
                                selection.mode == NODESELECTION_Single, selection.nodeId,
                                selection.mode == NODESELECTION_Multiple, selection.nodeIds, GRIDFIELD_NodeKey,
                                GRIDFIELD_NodeKeys, [&](NodeId id) { return grid_node_key(grid, id); });
}

bool photoselection_write(msgwriter_t& writer, const photoselection_t& selection)
{
    if (selection.mode == PHOTOSELECTION_None || !PhotoSelectionMode_is_valid(selection.mode))
        return false;
    qx::SchemaContext context;
    return grid_write_selection(writer, CAMERAFIELD_PhotoSelection, PhotoSelectionMode_to_string(selection.mode),
                                selection.mode == PHOTOSELECTION_Single, selection.photoId,
                                selection.mode == PHOTOSELECTION_Multiple, selection.photoIds, CAMERAFIELD_PhotoKey,
                                CAMERAFIELD_PhotoKeys, [&](PhotoId id) { return context.getPhotoUuidById(id); });
}

// Reads the keys of a Single (into single) or a Multiple (into ids); resolve turns a key into an id.
template <class Id, class Resolve>
static bool grid_read_keys(const msgdata_t* data, bool single, uint16_t key_field, uint16_t keys_field, Id& single_id,
                           std::vector<Id>& ids, Resolve resolve)
{
    if (single) {
        string_t key;
        string_init(&key);
        if (!msgdata_find_str(data, nullptr, key_field, &key))
            return false;
        single_id = resolve(&key);
        return single_id.isValid();
    }
    qx::Stringarray keys;
    if (!msgdata_find_astr(data, nullptr, keys_field, keys))
        return false;
    for (const string_t& key : keys) {
        const Id id = resolve(&key);
        if (id.isValid())
            ids.push_back(id);
    }
    return !ids.empty();
}

bool cameraselection_read(const msgdata_t* data, cameraselection_t& selection)
{
    selection = cameraselection_t{};
    string_t mode;
    string_init(&mode);
    if (!data || !msgdata_find_str(data, nullptr, CAMERAFIELD_CameraSelection, &mode))
        return false;
    selection.mode = CameraSelectionMode_from_string(&mode);
    qx::SchemaContext context;
    switch (selection.mode) {
    case CAMERASELECTION_All: return true;
    case CAMERASELECTION_Group: {
        string_t group;
        string_init(&group);
        if (!msgdata_find_str(data, nullptr, CAMERAFIELD_CameraGroup, &group))
            return false;
        selection.group = qx::String(group);
        return true;
    }
    case CAMERASELECTION_Single:
    case CAMERASELECTION_Multiple:
        return grid_read_keys(data, selection.mode == CAMERASELECTION_Single, CAMERAFIELD_CameraKey,
                              CAMERAFIELD_CameraKeys, selection.cameraId, selection.cameraIds,
                              [&](const string_t* key) { return context.findCameraIdByUuid(key); });
    default: return false;
    }
}

bool nodeselection_read(grid_t& grid, const msgdata_t* data, nodeselection_t& selection)
{
    selection = nodeselection_t{};
    if (!data)
        return false;
    string_t mode;
    string_init(&mode);
    // A missing mode means one node: the node blocks carry only its key.
    selection.mode = msgdata_find_str(data, nullptr, GRIDFIELD_NodeSelection, &mode)
                         ? NodeSelectionMode_from_string(&mode)
                         : NODESELECTION_Single;
    switch (selection.mode) {
    case NODESELECTION_All: return true;
    case NODESELECTION_Single:
    case NODESELECTION_Multiple:
        return grid_read_keys(data, selection.mode == NODESELECTION_Single, GRIDFIELD_NodeKey, GRIDFIELD_NodeKeys,
                              selection.nodeId, selection.nodeIds,
                              [&](const string_t* key) { return grid_node_id_by_key(grid, key); });
    default: return false;
    }
}

bool photoselection_read(const msgdata_t* data, photoselection_t& selection)
{
    selection = photoselection_t{};
    string_t mode;
    string_init(&mode);
    if (!data || !msgdata_find_str(data, nullptr, CAMERAFIELD_PhotoSelection, &mode))
        return false;
    selection.mode = PhotoSelectionMode_from_string(&mode);
    qx::SchemaContext context;
    switch (selection.mode) {
    case PHOTOSELECTION_All: return true;
    case PHOTOSELECTION_Single:
    case PHOTOSELECTION_Multiple:
        return grid_read_keys(data, selection.mode == PHOTOSELECTION_Single, CAMERAFIELD_PhotoKey,
                              CAMERAFIELD_PhotoKeys, selection.photoId, selection.photoIds,
                              [&](const string_t* key) { return context.findPhotoIdByUuid(key); });
    default: return false;
    }
}

std::vector<NodeId> grid_node_ids(grid_t& grid, const nodeselection_t& selection)
{
    switch (selection.mode) {
    case NODESELECTION_Single: return {selection.nodeId};
    case NODESELECTION_Multiple: return selection.nodeIds;
    case NODESELECTION_All: {
        std::vector<NodeId> ids;
        for (gridnode_t* node : grid.node_list)
            if (node->nodeId.isValid())
                ids.push_back(node->nodeId);
        return ids;
    }
    default: return {};
    }
}

// ---- dispatch ------------------------------------------------------------------------------------

static void grid_note_camera_failure(grid_t& grid, const gridnode_t* node, uint32_t mapping, const msg_t* reply);
static std::string grid_refusal_line(const gridnode_t* node, const msg_t* reply);

static uint32_t grid_handler_slot(uint16_t msg_id)
{
    return msg_id >= GRIDMSG_First && msg_id < GRIDMSG_First + GRIDMSG_Count ? msg_id - GRIDMSG_First
                                                                             : GRIDMSG_Count;
}

bool grid_handle_msg(grid_t& grid, gridnode_t* node, const msg_t* msg)
{
    qx_ASSERT(msg != nullptr);
    if (!msg)
        return false;
    switch (msg_type(msg)) {
    case MSGTYPE_Request: return grid_handle_request(grid, node, msg);
    case MSGTYPE_Reply: return grid_handle_reply(grid, node, msg);
    case MSGTYPE_Event: return grid_handle_event(grid, node, msg);
    default: qx_ASSERT(false); return false;
    }
}

bool grid_handle_request(grid_t& grid, gridnode_t* node, const msg_t* request)
{
    qx_ASSERT(grid.task == nullptr);
    gridtask_t* task = taskpool_create(grid.taskpool);
    if (!task)
        return false;
    qx_ASSERT(grid.handler_requestnode == nullptr);
    gridnode_t* previous = grid.handler_requestnode;
    grid.handler_requestnode = node;
    task->payload.header = *request;
    task->payload.from_network = node && node->is_network;
    task->payload.engages = grid_engaged_latch(request, &task->payload.latch);
    grid.task = task;
    const uint32_t slot = grid_handler_slot(msg_id(request));
    gridrequest_fn handler = slot < GRIDMSG_Count ? grid.handlers.request[slot] : nullptr;
    bool result = true;
    // A camera command that comes after its sender stopped waiting for it (kept on the way through a
    // network blip) is not carried out: its cameras would act at another moment than the one meant.
    const std::string late = node && node->is_network && grid_is_camera_command(msg_id(request))
                                 ? grid_command_lateness(*node, request)
                                 : std::string();
    if (!late.empty()) {
        const string_t* name = msg_id_name(msg_id(request));
        const std::string what =
            name && string_not_empty(name) ? string_cstr(name) : "request " + std::to_string(msg_id(request));
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "dropping %s from GRID node %s: %s", what.c_str(),
                   string_cstr(&node->key), late.c_str());
        // The requester names this computer with it: the command did not fire here.
        grid_add_failure(grid, task->payload.header, what + " was not carried out: " + late);
        grid_command_dropped(grid, *node, request);
        grid_handler_done(grid, task, false);
    } else if (handler) {
        if (!task->payload.from_network)
            grid_command_starts(grid, *task, request);
        handler(grid, node, request, task);
        if (node && node->is_network)
            grid_note_latch_request(grid, *node, request);
    } else {
        grid_handler_done(grid, task, false);
        result = false;
    }
    grid.handler_requestnode = previous;
    grid.task = nullptr;
    taskpool_release(grid.taskpool, task);
    return result;
}

bool grid_handle_reply(grid_t& grid, gridnode_t* node, const msg_t* reply)
{
    qx_ASSERT(grid.handler_replynode == nullptr);
    gridnode_t* previous = grid.handler_replynode;
    grid.handler_replynode = node;
    const uint32_t slot = grid_handler_slot(msg_id(reply));
    if (slot < GRIDMSG_Count && grid.handlers.reply[slot])
        grid.handlers.reply[slot](grid, node, reply);
    if (msg_user_id(reply) != 0) {
        // The camera server, and another computer's grid, name in a failed reply what the part failed on
        // (an older computer's says nothing more).
        if (msg_is_nack(reply) && node)
            grid_note_camera_failure(grid, node, msg_user_id(reply), reply);
        grid_complete_part(grid, msg_user_id(reply), !msg_is_nack(reply));
    } else if (msg_is_nack(reply) && node) {
        grid_own_engage_failed(grid, reply, grid_refusal_line(node, reply));
    }
    grid.handler_replynode = previous;
    return true;
}

void grid_fail_request(grid_t& grid, gridnode_t* node, const msg_t* request, const char* why)
{
    // Named in the answer as a refusal would be, so that no failure goes without its computer.
    uint64_t index = 0;
    if (node && msg_user_id(request) != 0 && taskpool_bfind(grid.taskpool, msg_user_id(request), &index)) {
        const gridtask_t* task = *array_get(grid.taskpool.tasks, index);
        if (task->num_pending > 0) {
            const string_t* name = msg_id_name(msg_id(request));
            const std::string what =
                name && string_not_empty(name) ? string_cstr(name) : "request " + std::to_string(msg_id(request));
            const std::string line = what + " on " + grid_node_label(node) + ": " + why;
            if (grid_is_camera_command(msg_id(request)))
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s", line.c_str());
            grid_add_failure(grid, task->payload.header, line);
        }
    }
    msg_t reply;
    msg_init_header(&reply);
    reply.num_bytes = sizeof(msg_t);
    reply.seq_num = request->seq_num;
    reply.user_id = request->user_id;
    reply.msg_id = request->msg_id;
    reply.type = MSGTYPE_Reply;
    reply.flags = MSGFLAG_Failed;
    // A disconnect may run inside another reply's processing, so the handler context is kept and
    // restored rather than asserted empty.
    gridnode_t* previous = grid.handler_replynode;
    grid.handler_replynode = node;
    const uint32_t slot = grid_handler_slot(msg_id(&reply));
    if (slot < GRIDMSG_Count && grid.handlers.reply[slot])
        grid.handlers.reply[slot](grid, node, &reply);
    if (msg_user_id(&reply) != 0)
        grid_complete_part(grid, msg_user_id(&reply), false);
    else if (node)
        grid_own_engage_failed(grid, &reply, grid_node_label(node) + ": its answer was lost");
    grid.handler_replynode = previous;
}

bool grid_handle_event(grid_t& grid, gridnode_t* node, const msg_t* event)
{
    qx_ASSERT(grid.handler_eventnode == nullptr);
    gridnode_t* previous = grid.handler_eventnode;
    grid.handler_eventnode = node;
    bool result = msg_id(event) == GRIDMSG_OptionsUpdated;
    const uint32_t slot = grid_handler_slot(msg_id(event));
    if (slot < GRIDMSG_Count && grid.handlers.event[slot])
        result = grid.handlers.event[slot](grid, node, event);
    grid.handler_eventnode = previous;
    return result;
}

// ---- answers -------------------------------------------------------------------------------------

bool grid_ack(grid_t& grid, const msg_t* request, msg_t* reply)
{
    return msgnode_ack(grid.grid_node, request, reply);
}

bool grid_nack(grid_t& grid, const msg_t* request, msg_t* reply)
{
    if (reply)
        return msgnode_nack(grid.grid_node, request, reply);
    return grid_build(grid, msg_id(request), MSGTYPE_Reply, grid_no_fields,
                      [&](msg_t* built) { return msgnode_nack(grid.grid_node, request, built); });
}

void grid_reply(grid_t& grid, gridtask_t* task)
{
    const msg_t* request = &task->payload.header;
    if (!task->payload.from_network)
        grid_command_ended(grid, *task);
    const bool acked = task->ok && grid_build(grid, msg_id(request), MSGTYPE_Reply, grid_no_fields,
                                              [&](msg_t* reply) { return grid_ack(grid, request, reply); });
    if (acked)
        return;
    // Another computer's request: what it failed on here goes back in the failed reply (its requester
    // names it in its own answer); an older requester reads no more than the failure.
    const std::string why = task->payload.from_network ? grid_take_failure_of(grid, *request) : std::string();
    const qx::String text(why.c_str());
    if (why.empty() ||
        !grid_build(
            grid, msg_id(request), MSGTYPE_Reply,
            [&](msgwriter_t& writer) { return msgwriter_add_str(writer, GRIDFIELD_CustomText, &text); },
            [&](msg_t* reply) { return msgnode_nack(grid.grid_node, request, reply); }))
        grid_nack(grid, request, nullptr);
}

void grid_handler_done(grid_t& grid, gridtask_t* task, bool ok)
{
    if (task && task_complete(task, ok))
        grid_reply(grid, task);
}

void grid_complete_part(grid_t& grid, uint32_t mapping, bool ok)
{
    // The user id of a reply comes from outside: one that names no task is ignored quietly.
    uint64_t index = 0;
    if (mapping == 0 || !taskpool_bfind(grid.taskpool, mapping, &index))
        return;
    gridtask_t* task = *array_get(grid.taskpool.tasks, index);
    if (task->num_pending == 0)
        return;
    if (task_complete(task, ok))
        grid_reply(grid, task);
    if (task != grid.task)
        taskpool_release(grid.taskpool, task);
}

// ---- sending -------------------------------------------------------------------------------------

bool grid_can_send(const grid_t& grid, MsgType type)
{
    qx_ASSERT(type != MSGTYPE_Reply);
    if (type == MSGTYPE_Request)
        return true;
    if (type != MSGTYPE_Event)
        return false;
    if (grid.relay_node)
        return true;
    for (const gridnode_t* node : {grid.handler_requestnode, grid.handler_replynode, grid.handler_eventnode})
        if (node && node->is_network)
            return false;
    return grid.num_network_nodes > 0;
}

// The requests whose work the grid does itself: the camera server has nothing to do for them.
static bool grid_is_grid_only(uint16_t id)
{
    switch (id) {
    case GRIDMSG_NetworkPing:
    case GRIDMSG_RenameCamera:
    case GRIDMSG_RenameNode:
    case GRIDMSG_RemoveNode:
    case GRIDMSG_SetCameraGroup:
    case GRIDMSG_SetCameraOrientation:
    case GRIDMSG_SetCameraTriggerIndex:
    case GRIDMSG_SetNetworkMode:
    case GRIDMSG_TransferLog:
    case GRIDMSG_GetCamera:
    case GRIDMSG_SetPhotoRating: return true;
    default: return false;
    }
}

// A Pending node whose peer this computer heard from lately (its frames of a current session): its
// peer is there, and the node is Ready at the first answer to the ping its connect sent. A Pending node
// whose peer is silent (switched off, cable pulled) waits for its reconnects and stands for no
// computer that could take part.
static bool grid_node_is_meeting(const gridnode_t* node)
{
    constexpr int64_t heard_us = 3 * 1000000LL;  // more than the 2 s between a peer's pings
    return node->heard_us != 0 && time_from_ticks(time_ticks(), TIMEUNIT_Microseconds) - node->heard_us < heard_us;
}

// What became of a request for one node: sent (or held for it), not for that node (the routing rules
// keep it from there), or missed: meant for it but it could not take it.
enum GridSendOutcome { GRIDSEND_Sent, GRIDSEND_NotForIt, GRIDSEND_Missed };

// One request to one node under the routing rules; *why says why a missed node missed it.
static GridSendOutcome grid_send(grid_t& grid, gridnode_t* node, msg_t* request, std::string* why)
{
    qx_ASSERT(msg_type(request) == MSGTYPE_Request);
    if (!node || !request || msg_type(request) != MSGTYPE_Request)
        return GRIDSEND_NotForIt;
    const uint16_t id = msg_id(request);
    if (node == grid.relay_node)
        return GRIDSEND_NotForIt;
    gridnode_t* requester = grid.handler_requestnode;
    if (requester) {
        if (node == requester)
            return GRIDSEND_NotForIt;
        // A request from another computer is run only by this computer's own nodes.
        if (requester->is_network && node->is_network)
            return GRIDSEND_NotForIt;
    }
    if ((!requester || !requester->is_network) && id == GRIDMSG_SetOptions && node->is_network &&
        grid.options.network_mode != GRIDNETWORKMODE_Master)
        return GRIDSEND_NotForIt;
    if (node == grid.backup_node && id != GRIDMSG_Backup)
        return GRIDSEND_NotForIt;
    if (node == grid.local_node && grid_is_grid_only(id))
        return GRIDSEND_NotForIt;
    const bool is_ping = id == GRIDMSG_NetworkPing;
    // Pings are routine traffic: they join no task, so a lost ping fails nothing and a peer's answer
    // to one can complete no request.
    gridtask_t* task = is_ping ? nullptr : grid.task;
    if (node->is_network) {
        if (!node->nodeId.isValid())
            return GRIDSEND_NotForIt;
        const GridNodeStatus status = grid_read_node(node->nodeId).status;
        if (status == GRIDNODESTATUS_Pending && task && grid_node_is_meeting(node)) {
            // The node's peer is there and the sessions are about to meet (a round trip): passed over,
            // its cameras would take nothing while the request answered as if they had. It is sent to
            // the node once it is Ready, or fails for it.
            if (!gridnode_hold_request(*node, request, task->mapping)) {
                *why = "it could not keep the request until it is Ready";
                grid_command_missed(grid, *node, request);
                return GRIDSEND_Missed;
            }
            task_add_part(task);
            return GRIDSEND_Sent;
        }
        if (status != GRIDNODESTATUS_Ready && !(is_ping && status == GRIDNODESTATUS_Pending)) {
            const string_t* name = GridNodeStatus_to_string(status);
            *why = std::string("it is ") + (name ? string_cstr(name) : "not Ready");
            if (!is_ping)
                grid_command_missed(grid, *node, request);
            return GRIDSEND_Missed;
        }
    }
    if (node->dst_id == 0 || !msgnode_request(grid.grid_node, node->dst_id, task ? task->mapping : 0, request)) {
        *why = node->is_network ? "its connection did not take the request" : "the camera server did not take it";
        if (node->is_network && !is_ping)
            grid_command_missed(grid, *node, request);
        return GRIDSEND_Missed;
    }
    if (task)
        task_add_part(task);
    if (node == grid.local_node)
        grid_command_sent_here(grid, request);
    if (node->is_network && !is_ping) {
        node->pending.push_back(*request);
        grid_command_sent(grid, *node, request);
    }
    return GRIDSEND_Sent;
}

bool grid_send_request(grid_t& grid, gridnode_t* node, msg_t* request)
{
    std::string why;
    return grid_send(grid, node, request, &why) == GRIDSEND_Sent;
}

// The requests that fire cameras or arm and release their latches: every selected camera is meant to
// act at that moment, so one that a request cannot reach is a photo missing, never a detail.
bool grid_is_capture(uint16_t id)
{
    switch (id) {
    case GRIDMSG_Shoot:
    case GRIDMSG_EngageLatch:
    case GRIDMSG_ReleaseLatch:
    case GRIDMSG_CancelLatch:
    case GRIDMSG_EngageTrigger:
    case GRIDMSG_ReleaseTrigger:
    case GRIDMSG_CancelTrigger: return true;
    default: return false;
    }
}

// A capture request that missed what it was meant for: the line names it, and the request's task (one
// asked through the grid; the window's own commands have none) fails a part, so that its answer is
// never success.
static void grid_fail_missed(grid_t& grid, const msg_t* request, const std::string& what, const std::string& why)
{
    const string_t* name = msg_id_name(msg_id(request));
    char number[24];
    std::snprintf(number, sizeof(number), "request %u", unsigned(msg_id(request)));
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "%s did not reach %s: %s",
               name && string_not_empty(name) ? string_cstr(name) : number, what.c_str(), why.c_str());
    if (!grid.task) {
        grid_own_engage_missed(grid, request, std::string(name && string_not_empty(name) ? string_cstr(name) : number) +
                                                  " did not reach " + what + ": " + why);
        return;
    }
    task_add_part(grid.task);
    task_complete(grid.task, false);  // the handler's own part is still pending: never the last
    // Its answer says so too (another computer's requester reads it in the failed reply).
    grid_add_failure(grid, grid.task->payload.header,
                     std::string(name && string_not_empty(name) ? string_cstr(name) : number) + " did not reach " +
                         what + ": " + why);
}

static void grid_keep_failure(grid_t& grid, const msg_t& header, grid_t::failure_line_t line)
{
    grid_t::failure_t* failure = nullptr;
    for (grid_t::failure_t& f : grid.failures)
        if (f.requester == header.src_id && f.seq_num == header.seq_num && f.user_id == header.user_id)
            failure = &f;
    if (!failure) {
        // Kept for answers that are on their way; a requester that never reads its reason cannot grow this.
        constexpr size_t kept = 32;
        if (grid.failures.size() >= kept)
            grid.failures.erase(grid.failures.begin());
        grid.failures.push_back(grid_t::failure_t{header.src_id, header.seq_num, header.user_id, {}, 0, 0});
        failure = &grid.failures.back();
    }
    // Every computer and camera of a studio's grid fits; only what a lying peer could add is counted.
    const size_t bytes = line.who.size() + line.text.size();
    if (failure->bytes + bytes > GRID_FAILURE_KEPT_BYTES) {
        failure->more += 1;
        return;
    }
    failure->bytes += bytes;
    failure->lines.push_back(std::move(line));
}

void grid_add_failure(grid_t& grid, const msg_t& header, const std::string& line)
{
    grid_keep_failure(grid, header, grid_t::failure_line_t{std::string(), line, true});
}

void grid_add_failure_on(grid_t& grid, const msg_t& header, const std::string& who, const std::string& text)
{
    grid_keep_failure(grid, header, grid_t::failure_line_t{who, text, false});
}

namespace {

// One computer's reasons: the cameras that failed for the same reason together.
struct grid_failure_group {
    std::string who;
    bool whole = false;
    std::vector<std::string> others;  // reasons that name no camera, in their order
    std::vector<std::pair<std::string, std::vector<std::string>>> cameras;  // reason, the cameras' "[SERIAL]"
};

void grid_failure_add_item(grid_failure_group& group, const std::string& item)
{
    if (item.empty())
        return;
    const size_t end = item.size() > 1 && item[0] == '[' ? item.find("] ") : std::string::npos;
    if (end == std::string::npos) {
        if (std::find(group.others.begin(), group.others.end(), item) == group.others.end())
            group.others.push_back(item);
        return;
    }
    const std::string camera = item.substr(0, end + 1);
    const std::string reason = item.substr(end + 2);
    for (auto& r : group.cameras) {
        if (r.first == reason) {
            if (std::find(r.second.begin(), r.second.end(), camera) == r.second.end())
                r.second.push_back(camera);
            return;
        }
    }
    group.cameras.emplace_back(reason, std::vector<std::string>{camera});
}

std::string grid_failure_group_text(const grid_failure_group& group)
{
    // A few cameras are named each in the words of its log line; from this many that share a reason on,
    // together, and past `named` of them the rest are counted.
    constexpr size_t together = 4;
    constexpr size_t named = 10;
    std::string text;
    const auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    for (const auto& r : group.cameras) {
        if (r.second.size() < together) {
            for (const std::string& camera : r.second)
                add(camera + " " + r.first);
            continue;
        }
        std::string list;
        for (size_t i = 0; i < r.second.size() && i < named; ++i)
            list += (i == 0 ? "" : ", ") + r.second[i];
        if (r.second.size() > named)
            list += " and " + std::to_string(r.second.size() - named) + " more";
        add(std::to_string(r.second.size()) + " cameras (" + list + ") " + r.first);
    }
    for (const std::string& other : group.others)
        add(other);
    return group.who.empty() ? text : group.who + ": " + text;
}

}  // namespace

std::string grid_compose_failure(const std::vector<grid_t::failure_line_t>& lines, uint32_t more)
{
    // One entry per computer, in the order they failed; a reason that names what it missed itself (a
    // computer it did not reach) stays as it stands, an entry of its own.
    std::vector<grid_failure_group> groups;
    for (const grid_t::failure_line_t& line : lines) {
        auto found = std::find_if(groups.begin(), groups.end(), [&](const grid_failure_group& g) {
            return !line.whole && !g.whole && g.who == line.who;
        });
        if (found == groups.end()) {
            groups.push_back(grid_failure_group{line.who, line.whole, {}, {}});
            found = groups.end() - 1;
        }
        if (line.whole) {
            found->others.push_back(line.text);
            continue;
        }
        for (size_t start = 0; start <= line.text.size();) {
            const size_t end = std::min(line.text.find("; ", start), line.text.size());
            grid_failure_add_item(*found, line.text.substr(start, end - start));
            start = end + 2;
        }
    }
    std::string text;
    for (const grid_failure_group& group : groups) {
        const std::string part = grid_failure_group_text(group);
        if (!part.empty())
            text += (text.empty() ? "" : "; ") + part;
    }
    if (more)
        text += " (and " + std::to_string(more) + " more)";
    return text;
}

// The cameras this computer's camera server names in its failed reply, for the answer of the task that
// reply is a part of, when a requester on this computer asked.
// A node's failed reply as a reason: another computer's named by it, in its words when it gave them;
// this computer's camera server's in its own words.
static std::string grid_refusal_line(const gridnode_t* node, const msg_t* reply)
{
    qx::String text;
    if (msg_data(reply))
        msgdata_find_str(msg_data(reply), nullptr, GRIDFIELD_CustomText, &text);
    const string_t* name = msg_id_name(msg_id(reply));
    const std::string what =
        name && string_not_empty(name) ? string_cstr(name) : "request " + std::to_string(msg_id(reply));
    if (!node->is_network)
        return text.isEmpty() ? grid_node_label(node) + ": " + what + " failed there" : std::string(text.c_str());
    return grid_node_label(node) + ": " + (text.isEmpty() ? what + " failed there" : text.c_str());
}

static void grid_note_camera_failure(grid_t& grid, const gridnode_t* node, uint32_t mapping, const msg_t* reply)
{
    qx::String text;
    if (msg_data(reply))
        msgdata_find_str(msg_data(reply), nullptr, GRIDFIELD_CustomText, &text);
    if (!node->is_network && text.isEmpty())
        return;
    uint64_t index = 0;
    if (!taskpool_bfind(grid.taskpool, mapping, &index))
        return;
    const gridtask_t* task = *array_get(grid.taskpool.tasks, index);
    if (task->num_pending == 0)
        return;
    if (!node->is_network) {
        grid_add_failure_on(grid, task->payload.header, std::string(), text.c_str());
        return;
    }
    // Another computer's refusal: named by that computer, in its words when it gave them.
    const string_t* name = msg_id_name(msg_id(reply));
    const std::string what =
        name && string_not_empty(name) ? string_cstr(name) : "request " + std::to_string(msg_id(reply));
    const std::string line = grid_refusal_line(node, reply);
    if (grid_is_camera_command(msg_id(reply)))
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s failed on %s", what.c_str(), line.c_str());
    grid_add_failure_on(grid, task->payload.header, grid_node_label(node),
                        text.isEmpty() ? what + " failed there" : std::string(text.c_str()));
}

// The reasons noted for the request from that requester with those numbers, taken.
static std::string grid_take_failure_for(grid_t& grid, uint32_t requester, uint32_t seq_num, uint32_t user_id)
{
    for (auto it = grid.failures.begin(); it != grid.failures.end(); ++it) {
        if (it->requester == requester && it->seq_num == seq_num && it->user_id == user_id) {
            std::string text = grid_compose_failure(it->lines, it->more);
            grid.failures.erase(it);
            return text;
        }
    }
    return std::string();
}

std::string grid_take_failure_of(grid_t& grid, const msg_t& header)
{
    return grid_take_failure_for(grid, header.src_id, header.seq_num, header.user_id);
}

std::string grid_take_failure(grid_t& grid, const msg_t* reply)
{
    return reply ? grid_take_failure_for(grid, msg_dst(reply), msg_seq_num(reply), msg_user_id(reply)) : std::string();
}

std::string grid_node_label(const gridnode_t* node)
{
    if (!node->is_network)
        return "this computer's cameras";
    std::string label = std::string("GRID node ") + string_cstr(&node->key);
    const qx::NodeRecord record = grid_read_node(node->nodeId);
    if (!record.name.isEmpty())
        label += std::string(" (") + record.name.c_str() + ")";
    return label;
}

// Which cameras of a Group or Multiple selection the computers hold: the nodes of the selected cameras,
// and whether any of them is on no computer (a computer that dropped out takes its cameras with it).
struct grid_selection_places {
    std::vector<NodeId> nodes;
    bool unplaced = false;
};

static grid_selection_places grid_place_selection(const cameraselection_t& selection)
{
    grid_selection_places places;
    qx::SchemaContext context;
    std::vector<CameraId> ids = selection.mode == CAMERASELECTION_Group
                                    ? context.findCameraIdsByGroup(&selection.group)
                                    : selection.cameraIds;
    for (CameraId id : ids) {
        const NodeId nodeId = context.findNodeIdByCameraId(id);
        if (!nodeId.isValid())
            places.unplaced = true;
        else if (std::find(places.nodes.begin(), places.nodes.end(), nodeId) == places.nodes.end())
            places.nodes.push_back(nodeId);
    }
    return places;
}

// Sends to every node. A capture request that misses a computer of the grid fails, naming it: this
// computer, a computer that holds a selected camera, and one Ready lately (it takes its cameras with it
// when it drops out) when the selection is All or has cameras on no computer. places: null for All.
static void grid_send_to_every_node(grid_t& grid, msg_t* request, const grid_selection_places* places)
{
    const bool capture = grid_is_capture(msg_id(request));
    // A send never changes the node list (removal waits for the dispatch to return), so iterate a copy
    // only to be safe against a send callback that reaches back into the table.
    const std::vector<gridnode_t*> nodes = grid.node_list;
    for (gridnode_t* node : nodes) {
        std::string why;
        if (grid_send(grid, node, request, &why) != GRIDSEND_Missed || !capture)
            continue;
        bool counts = !node->is_network;
        if (!counts && places)
            counts = std::find(places->nodes.begin(), places->nodes.end(), node->nodeId) != places->nodes.end() ||
                     (places->unplaced && gridnode_was_ready_lately(*node));
        else if (!counts)
            counts = gridnode_was_ready_lately(*node);
        if (counts)
            grid_fail_missed(grid, request, grid_node_label(node), why);
    }
}

void grid_send_to_all(grid_t& grid, msg_t* request)
{
    grid_send_to_every_node(grid, request, nullptr);
}

void grid_send_to_cameras(grid_t& grid, const cameraselection_t& selection, msg_t* request)
{
    switch (selection.mode) {
    case CAMERASELECTION_Single: {
        gridnode_t* node = grid_find_camera_node(grid, selection.cameraId);
        std::string why;
        const GridSendOutcome outcome = grid_send(grid, node, request, &why);
        if (!grid_is_capture(msg_id(request)))
            break;
        if (!node) {
            // Its computer dropped out and took it along, or it was unplugged: no computer can fire it.
            qx::SchemaContext context;
            const qx::String name = context.findCameraMetadataByCameraId(selection.cameraId).name;
            const qx::String key = context.getCameraKeyById(selection.cameraId);
            grid_fail_missed(grid, request, std::string("camera ") + (name.isEmpty() ? key.c_str() : name.c_str()),
                             "it is on no computer of the grid");
        } else if (outcome == GRIDSEND_Missed) {
            grid_fail_missed(grid, request, grid_node_label(node), why);
        }
        break;
    }
    case CAMERASELECTION_Group:
    case CAMERASELECTION_Multiple: {
        const grid_selection_places places =
            grid_is_capture(msg_id(request)) ? grid_place_selection(selection) : grid_selection_places{};
        grid_send_to_every_node(grid, request, &places);
        break;
    }
    case CAMERASELECTION_All: grid_send_to_all(grid, request); break;
    default: break;
    }
}

void grid_send_to_nodes(grid_t& grid, const nodeselection_t& selection, msg_t* request)
{
    switch (selection.mode) {
    case NODESELECTION_Single:
    case NODESELECTION_Multiple:
        for (NodeId nodeId : grid_node_ids(grid, selection))
            grid_send_request(grid, grid_find_node(grid, nodeId), request);
        break;
    case NODESELECTION_All: grid_send_to_all(grid, request); break;
    default: break;
    }
}

void grid_send_to_photos(grid_t& grid, const photoselection_t& selection, msg_t* request)
{
    switch (selection.mode) {
    case PHOTOSELECTION_Single:
        grid_send_request(grid, grid_find_photo_node(grid, selection.photoId), request);
        break;
    case PHOTOSELECTION_Multiple:
    case PHOTOSELECTION_All: grid_send_to_all(grid, request); break;
    default: break;
    }
}

bool grid_publish_event(grid_t& grid, msg_t* event)
{
    qx_ASSERT(msg_type(event) == MSGTYPE_Event);
    bool from_network = false;
    for (const gridnode_t* node : {grid.handler_requestnode, grid.handler_replynode, grid.handler_eventnode})
        if (node && node->is_network)
            from_network = true;
    // An event that came from the network is never sent back into it.
    if (!from_network)
        msgnode_event(msg_id(event) == GRIDMSG_LiveviewUpdated ? grid.lvevent_node : grid.networkevent_node, event);
    return msgnode_event(grid.relayevent_node, event);
}

// ---- steps ---------------------------------------------------------------------------------------

void grid_camera_changed(grid_t& grid, CameraId cameraId, uint32_t flags, uint64_t value_mask, uint64_t range_mask,
                         bool publish)
{
    qx_ASSERT(cameraId.isValid());
    grid.cameras_changed = true;
    grid.nodes_changed = true;
    if (!publish || !grid_can_send(grid, MSGTYPE_Event))
        return;
    cameraselection_t selection;
    selection.mode = CAMERASELECTION_Single;
    selection.cameraId = cameraId;
    grid_build(
        grid, GRIDMSG_CameraUpdated, MSGTYPE_Event,
        [&](msgwriter_t& writer) {
            return cameraselection_write(writer, selection) &&
                   (!grid.handlers.write_camera ||
                    grid.handlers.write_camera(grid, writer, cameraId, flags, value_mask, range_mask));
        },
        [&](msg_t* event) { return grid_publish_event(grid, event); });
}

void grid_node_updated(grid_t& grid, NodeId nodeId, bool publish)
{
    qx_ASSERT(nodeId.isValid());
    grid.cameras_changed = true;
    grid.nodes_changed = true;
    if (!publish || !grid_can_send(grid, MSGTYPE_Event) || !grid_find_node(grid, nodeId))
        return;
    grid_build(
        grid, GRIDMSG_NodeUpdated, MSGTYPE_Event,
        [&](msgwriter_t& writer) { return gridnode_write_info(grid, writer, nodeId, true); },
        [&](msg_t* event) { return grid_publish_event(grid, event); });
}

void grid_options_updated(grid_t& grid, bool notify)
{
    if (notify)
        for (gridlistener_t* listener : grid.listeners)
            if (listener && listener->options_updated)
                listener->options_updated(listener->userctx, &grid.options);
    if (!grid.local_node || !grid_can_send(grid, MSGTYPE_Event))
        return;
    const qx::NodeRecord record = grid_read_node(grid.local_node->nodeId);
    grid_build(
        grid, GRIDMSG_OptionsUpdated, MSGTYPE_Event,
        [&](msgwriter_t& writer) {
            return msgwriter_add_str(writer, GRIDFIELD_NodeKey, gridnode_wire_key(*grid.local_node)) &&
                   msgwriter_add_str(writer, GRIDFIELD_NodeEndpoint, gridnode_wire_endpoint(*grid.local_node)) &&
                   msgwriter_add_str(writer, GRIDFIELD_NodeNetworkMode, GridNetworkMode_to_string(record.network_mode)) &&
                   cameraoptions_write(grid.options.camera, writer, true);
        },
        [&](msg_t* event) { return grid_publish_event(grid, event); });
}

void grid_send_options(grid_t& grid, bool notify)
{
    grid.disk_space_changed = true;
    // The camera server of this computer gets the folders and the name too; other nodes keep their own.
    if (grid.local_node)
        grid_build(
            grid, GRIDMSG_SetOptions, MSGTYPE_Request,
            [&](msgwriter_t& writer) { return cameraoptions_write(grid.options.camera, writer, true); },
            [&](msg_t* request) { return grid_send_request(grid, grid.local_node, request); });
    if (grid.num_network_nodes > 0)
        grid_build(
            grid, GRIDMSG_SetOptions, MSGTYPE_Request,
            [&](msgwriter_t& writer) { return cameraoptions_write(grid.options.camera, writer, false); },
            [&](msg_t* request) {
                grid_send_to_all(grid, request);
                return true;
            });
    grid_options_updated(grid, notify);
}

void grid_photo_saved(grid_t& grid, PhotoId photoId)
{
    qx_ASSERT(photoId.isValid());
    const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
    grid.disk_space_changed = true;
    qx_ASSERT(photo.is_saved);
    if (photo.is_scanned) {
        if (string_not_empty(&photo.barcode_info) && !string_eq(&photo.barcode_info, &grid.options.camera.barcode)) {
            string_copy(&grid.options.camera.barcode, &photo.barcode_info);
            grid_options_updated(grid, true);
        }
        if (grid.options.camera.reset_sequence_num_on_edit)
            grid.sequence_num = photo.sequence_num + 1;
        if (grid.options.camera.reset_batch_num_on_edit)
            grid.batch_num = photo.batch_num + 1;
    }
    if (grid.options.camera.auto_backup)
        grid_queue_backup(grid, photoId);
    for (gridlistener_t* listener : grid.listeners)
        if (listener && listener->photo_saved)
            listener->photo_saved(listener->userctx, photoId.id);
}

void grid_photo_not_written(grid_t& grid, PhotoId photoId, bool fileMissing)
{
    for (gridlistener_t* listener : grid.listeners)
        if (listener && listener->photo_not_written)
            listener->photo_not_written(listener->userctx, photoId.id, fileMissing);
}

void grid_photo_changed(grid_t& grid, PhotoId photoId, bool publish)
{
    qx_ASSERT(photoId.isValid());
    qx::SchemaContext context;
    const qx::PhotoRecord photo = context.getPhoto(photoId);
    if (photo.is_scanned && string_not_empty(&photo.barcode_info) && !context.findBarcodeIdByPhotoId(photoId).isValid()) {
        qx::BarcodeRecord barcode;
        string_set_uuid(&barcode.uuid);
        string_set_cstr(&barcode.origin, "PHOTO");
        string_copy(&barcode.info, &photo.barcode_info);
        string_copy(&barcode.format, &photo.barcode_format);
        barcode.location = photo.barcode_location;
        barcode.photo_id = photoId;
        barcode.camera_id = photo.camera_id;
        qx::DbTransaction transaction = context.beginTransaction();
        const BarcodeId barcodeId = context.insertBarcode(transaction, barcode);
        if (barcodeId.isValid() && transaction.commit())
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "created barcode record for photo: %s", string_cstr(&photo.name));
        else
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed to insert barcode into database");
    }
    if (!publish || !grid_can_send(grid, MSGTYPE_Event))
        return;
    photoselection_t selection;
    selection.mode = PHOTOSELECTION_Single;
    selection.photoId = photoId;
    grid_build(
        grid, GRIDMSG_PhotoUpdated, MSGTYPE_Event,
        [&](msgwriter_t& writer) {
            return photoselection_write(writer, selection) &&
                   (!grid.handlers.write_photo || grid.handlers.write_photo(grid, writer, photoId));
        },
        [&](msg_t* event) { return grid_publish_event(grid, event); });
}

void grid_set_sequence_num(grid_t& grid, uint32_t number)
{
    grid.sequence_num = number;
    grid_send_all_with(grid, GRIDMSG_SetSequenceNum,
                       [&](msgwriter_t& writer) { return msgwriter_add_u32(writer, CAMERAFIELD_PhotoSequenceNum, number); });
}

void grid_set_batch_num(grid_t& grid, uint32_t number)
{
    grid.batch_num = number;
    grid_send_all_with(grid, GRIDMSG_SetBatchNum,
                       [&](msgwriter_t& writer) { return msgwriter_add_u32(writer, CAMERAFIELD_PhotoBatchNum, number); });
}

void grid_sync_batch_num(grid_t& grid)
{
    qx::DbStatement* statement = grid_statement(grid, GRIDSTMT_BatchNumRange);
    if (!statement)
        return;
    uint32_t lowest = 0, highest = 0, count = 0;
    {
        qx::DbOperation operation(*statement);
        qx::Result<qx::DbOperation::State> row = operation.step();
        if (!row.hasValue || row.value != qx::DbOperation::Row)
            return;
        lowest = operation.columnUInt32(0).value;
        highest = operation.columnUInt32(1).value;
        count = operation.columnUInt32(2).value;
    }
    if (count > 0 && lowest != highest)
        grid_set_batch_num(grid, highest);
}

// A NetworkPing request to node, or to every node when node is null.
static void grid_ping(grid_t& grid, gridnode_t* node)
{
    grid_build(
        grid, GRIDMSG_NetworkPing, MSGTYPE_Request,
        [&](msgwriter_t& writer) { return msgwriter_add_s64(writer, GRIDFIELD_NetworkTimestamp, grid_clock_us()); },
        [&](msg_t* request) {
            request->flags |= MSGFLAG_Quiet;
            if (node)
                grid_send_request(grid, node, request);
            else
                grid_send_to_all(grid, request);
            return true;
        });
}

void grid_ping_nodes(grid_t& grid)
{
    grid_ping(grid, nullptr);
}

void grid_ping_node(grid_t& grid, gridnode_t* node)
{
    if (node)
        grid_ping(grid, node);
}

void grid_synchronise_node(grid_t& grid, gridnode_t* node)
{
    qx_ASSERT(node != nullptr);
    if (!node)
        return;
    qx_ASSERT(node->sync_pending == false);
    grid.cameras_changed = true;
    grid.nodes_changed = true;
    if (node == grid.local_node)
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "synchronising node: %s", string_cstr(&node->key));
    grid_build(
        grid, GRIDMSG_Synchronise, MSGTYPE_Request,
        [&](msgwriter_t& writer) { return msgwriter_add_bool(writer, GRIDFIELD_NodeSyncLocal, true); },
        [&](msg_t* request) { return grid_send_request(grid, node, request); });
    node->sync_pending = true;
}

void grid_relay_custom_text(grid_t& grid, const string_t* text)
{
    if (!text || !grid_can_send(grid, MSGTYPE_Event))
        return;
    grid_build(
        grid, GRIDMSG_RelayCustomText, MSGTYPE_Event,
        [&](msgwriter_t& writer) { return msgwriter_add_str(writer, GRIDFIELD_CustomText, text); },
        [&](msg_t* event) { return grid_publish_event(grid, event); });
}

void grid_remove_nodes(grid_t& grid, const nodeselection_t& selection, bool send)
{
    if (send)
        grid_send_all_with(grid, GRIDMSG_RemoveNode,
                           [&](msgwriter_t& writer) { return nodeselection_write(grid, writer, selection); });
    for (NodeId nodeId : grid_node_ids(grid, selection)) {
        // This computer's own row is never removed, whoever names it: without it the local node would
        // lose its id and every later write of its row.
        if (grid_is_local_id(grid, nodeId))
            continue;
        gridnode_t* node = grid_find_node(grid, nodeId);
        if (node && node->is_network) {
            gridnode_disconnect(*node);
            qx_ASSERT(grid.local_node != node);
            qx_ASSERT(grid.relay_node != node);
            qx_ASSERT(grid.backup_node != node);
            if (grid.handler_requestnode == node)
                grid.handler_requestnode = nullptr;
            if (grid.handler_replynode == node)
                grid.handler_replynode = nullptr;
            if (grid.handler_eventnode == node)
                grid.handler_eventnode = nullptr;
            grid.transfer_log_pending.erase(
                std::remove(grid.transfer_log_pending.begin(), grid.transfer_log_pending.end(), node),
                grid.transfer_log_pending.end());
            grid.nodes.erase(node->key);
            grid.node_list.erase(std::remove(grid.node_list.begin(), grid.node_list.end(), node), grid.node_list.end());
            // Its own message may be the one being handled: it is freed after that dispatch returns.
            grid.removed_nodes.push_back(node);
        }
        qx::SchemaContext context;
        qx::DbTransaction transaction = context.beginTransaction();
        context.deleteNode(transaction, nodeId);
        transaction.commit();
    }
    grid.nodes_changed = true;
}

void grid_free_removed_nodes(grid_t& grid)
{
    if (grid.dispatch_depth > 0 || grid.removed_nodes.empty())
        return;
    std::vector<gridnode_t*> removed;
    removed.swap(grid.removed_nodes);
    for (gridnode_t* node : removed)
        memory_free(node);
}

