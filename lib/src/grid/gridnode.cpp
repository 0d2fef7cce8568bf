// The grid's node record: connecting and disconnecting, the messages a node delivers, its timers, the
// requests that wait for its replies and its info block. Main thread only.
#include "grid/grid.h"
#include "grid/grid_internal.h"

#include "qx/core/log.h"
#include "qx/db/schemacontext.h"

gridnode_t::gridnode_t()
{
    gridnode_init(*this);
}

gridnode_t::~gridnode_t()
{
    gridnode_free(*this);
}

void gridnode_init(gridnode_t& obj)
{
    string_clear(&obj.key);
    obj.nodeId = NodeId();
    obj.is_local = false;
    obj.is_network = true;
    obj.is_relay = false;
    obj.is_backup = false;
    obj.log_connection = true;
    obj.sync_pending = false;
    obj.sync_version = obj.sync_counter = 0;
    obj.bytes_in = obj.bytes_out = 0;
    obj.ping_ms = obj.ping_slow_ms = 0;
    obj.connect_successes = obj.connect_failures = 0;
    obj.replies_refused = 0;
    obj.refused_reported_us = 0;
    string_clear(&obj.endpoint);
    obj.pending.clear();
    obj.held.clear();
    stopwatch_init(obj.reconnect_timer);
    stopwatch_init(obj.response_timer);
    obj.close_callback = nullptr;
    obj.socket = nullptr;
    obj.dst_id = 0;
    obj.peer_session = 0;
    obj.heard_us = 0;
    obj.ready_us = 0;
    obj.commands.clear();
    obj.given_up.clear();
    obj.ping_due = false;
    obj.latch_cancels.clear();
    obj.owed_cancels.clear();
    obj.latch_cancel_us = 0;
    obj.engaged_latches.clear();
    obj.clock_count = obj.clock_next = 0;
    msgsocket_init(obj.msgsocket);
    obj.grid = nullptr;
}

void gridnode_free(gridnode_t& obj)
{
    // A disconnect ends the socket's subscriptions and detaches it; a node freed while still connected
    // (a grid destroyed without its transport closing first) is cleaned up the same way here.
    if (obj.grid) {
        msgsocket_unsubscribe(obj.msgsocket, msgnode_id(obj.grid->networkevent_node));
        msgsocket_unsubscribe(obj.msgsocket, msgnode_id(obj.grid->lvevent_node));
    }
    if (msgsocket_is_attached(obj.msgsocket))
        msgsocket_detach(obj.msgsocket);
    msgsocket_free(obj.msgsocket);
    obj.pending.clear();
    obj.pending.shrink_to_fit();
    obj.held.clear();
    string_clear(&obj.endpoint);
    string_clear(&obj.key);
    obj.grid = nullptr;
}

// Refusals of what a peer sent are logged at most this often per node.
static constexpr int64_t GRIDNODE_REPORT_INTERVAL_US = 60 * 1000000LL;
// A request held for a node about to meet its peer waits this long at most: meeting takes one round
// trip, and a peer that has not answered by then is not about to.
static constexpr int64_t GRIDNODE_HOLD_US = 2 * 1000000LL;

static int64_t gridnode_now_us()
{
    return time_from_ticks(time_ticks(), TIMEUNIT_Microseconds);
}

static uint32_t gridnode_timeout_s(const gridnode_t& node)
{
    return node.grid ? node.grid->options.camera.node_timeout : 20;
}

// ---- connect and disconnect ----------------------------------------------------------------------

void gridnode_connect(gridnode_t& obj, const char* endpoint, uint32_t dst_id, msgsocket_send_fn send,
                      void (*close)(gridnode_t*), void* socket)
{
    qx_ASSERT(obj.grid != nullptr);
    if (!obj.grid)
        return;
    grid_t& grid = *obj.grid;
    obj.is_network = socket != nullptr;
    obj.sync_pending = false;
    obj.sync_version = 0;
    obj.sync_counter += 1;
    obj.bytes_in = obj.bytes_out = 0;
    obj.ping_ms = obj.ping_slow_ms = 0;
    string_set_cstr(&obj.endpoint, endpoint ? endpoint : "");
    stopwatch_stop(obj.reconnect_timer);
    stopwatch_stop(obj.response_timer);
    obj.close_callback = close;
    obj.socket = socket;
    obj.dst_id = dst_id;
    obj.peer_session = 0;
    qx_ASSERT(obj.dst_id != 0 || obj.is_network);
    if (obj.is_local && obj.dst_id != 0)
        msgnode_subscribe(grid.grid_node, obj.dst_id);
    if (!obj.nodeId.isValid())
        return;
    qx::NodeRecord record = grid_read_node(obj.nodeId);
    record.status = GRIDNODESTATUS_Ready;
    record.mps_in = record.mps_out = 0.0f;
    if (obj.is_network) {
        qx_ASSERT(obj.dst_id == 0);
        msgnode_set_name(msgsocket_id(obj.msgsocket), string_cstr(&obj.endpoint));
        msgsocket_attach(obj.msgsocket, send, &obj);
        msgsocket_subscribe(obj.msgsocket, msgnode_id(grid.networkevent_node));
        if (record.is_liveview_consumer)
            msgsocket_subscribe(obj.msgsocket, msgnode_id(grid.lvevent_node));
        obj.dst_id = msgsocket_id(obj.msgsocket);
        qx_ASSERT(obj.dst_id != 0);
        record.status = GRIDNODESTATUS_Pending;
        stopwatch_start(obj.reconnect_timer, 5, TIMEUNIT_Seconds);
        stopwatch_start(obj.response_timer, gridnode_timeout_s(obj), TIMEUNIT_Seconds);
    }
    if (record.id.isValid())
        grid_write_node(record);
    // The row says Pending before the ping goes out: the send rules let a ping through to a Pending
    // node only, so a ping sent earlier would never reach the node being connected.
    if (obj.is_network)
        grid_ping_nodes(grid);
    grid_node_updated(grid, obj.nodeId, false);
}

void gridnode_disconnect(gridnode_t& obj)
{
    qx_ASSERT(obj.grid != nullptr);
    if (!obj.grid)
        return;
    grid_t& grid = *obj.grid;
    gridnode_flush_requests(obj);
    // Requests held for the sessions to meet fail only when the connection they waited for goes: a new
    // session flushes what was sent to the old one, and they were sent to none.
    gridnode_fail_held(obj, true);
    // A backup the node was holding for this computer has nobody left to finish it or report it.
    grid_fail_node_backups(grid, &obj);
    if (obj.close_callback)
        obj.close_callback(&obj);
    if (obj.is_local && obj.dst_id != 0)
        msgnode_unsubscribe(grid.grid_node, obj.dst_id);
    if (obj.nodeId.isValid()) {
        qx::NodeRecord record = grid_read_node(obj.nodeId);
        if (obj.is_network) {
            if (msgsocket_is_attached(obj.msgsocket)) {
                msgsocket_unsubscribe(obj.msgsocket, msgnode_id(grid.networkevent_node));
                if (record.is_liveview_consumer)
                    msgsocket_unsubscribe(obj.msgsocket, msgnode_id(grid.lvevent_node));
                msgsocket_detach(obj.msgsocket);
            }
            if (record.status == GRIDNODESTATUS_Pending) {
                obj.connect_failures += 1;
                if (obj.connect_failures > 2)
                    obj.log_connection = false;
            }
            if (record.status == GRIDNODESTATUS_Ready)
                obj.ready_us = gridnode_now_us();
            // A computer of the grid that dropped out (a pulled cable) is tried again a second later; one
            // away for long, or never met, after the usual 5 seconds.
            if (grid_accepts_network_mode(grid, record.network_mode))
                stopwatch_start(obj.reconnect_timer, gridnode_was_ready_lately(obj) ? 1 : 5, TIMEUNIT_Seconds);
            else
                stopwatch_stop(obj.reconnect_timer);
        }
        if (record.id.isValid()) {
            record.status = GRIDNODESTATUS_Disconnected;
            record.mps_in = record.mps_out = 0.0f;
            grid_write_node(record);
        }
    }
    obj.bytes_in = obj.bytes_out = 0;
    obj.ping_ms = obj.ping_slow_ms = 0;
    obj.close_callback = nullptr;
    obj.socket = nullptr;
    obj.dst_id = 0;
    obj.peer_session = 0;
    if (grid.relay_node == &obj)
        grid.relay_node = nullptr;
    if (grid.backup_node == &obj)
        grid.backup_node = nullptr;
    gridnode_lose_cameras(obj);
}

void gridnode_flush_requests(gridnode_t& obj)
{
    qx_ASSERT(obj.grid != nullptr);
    // Copies from this node stop whether or not a request was waiting: between two chunks none is.
    if (obj.grid)
        grid_interrupt_transfers(*obj.grid, &obj);
    // The peer is let go or restarted: the latches it engaged here end, and its clock is learnt anew.
    if (obj.grid)
        grid_end_latches_of(*obj.grid, obj);
    obj.commands.clear();
    obj.clock_count = obj.clock_next = 0;
    if (obj.pending.empty())
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "discarding %zu pending GRID request(s)", obj.pending.size());
    // Each request is failed here and now, as if the node had refused it. A failed reply sent through
    // the node's socket would arrive only after the disconnect cleared the node's endpoint (or after a
    // removal freed the node), find no node, and leave its task waiting for good.
    std::vector<msg_t> pending;
    pending.swap(obj.pending);
    if (obj.grid)
        for (const msg_t& request : pending)
            grid_fail_request(*obj.grid, &obj, &request,
                              obj.is_network ? "its connection closed" : "the camera server stopped");
}

bool gridnode_hold_request(gridnode_t& obj, const msg_t* request, uint32_t mapping)
{
    if (!request || mapping == 0)
        return false;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(request);
    gridnode_t::held_t held;
    held.bytes.assign(bytes, bytes + msg_num_bytes(request));
    reinterpret_cast<msg_t*>(held.bytes.data())->user_id = mapping;
    held.until_us = gridnode_now_us() + GRIDNODE_HOLD_US;
    obj.held.push_back(std::move(held));
    return true;
}

void gridnode_fail_held(gridnode_t& obj, bool all)
{
    if (obj.held.empty() || !obj.grid)
        return;
    const int64_t now = gridnode_now_us();
    std::vector<gridnode_t::held_t> failed;
    for (auto it = obj.held.begin(); it != obj.held.end();) {
        if (all || now >= it->until_us) {
            failed.push_back(std::move(*it));
            it = obj.held.erase(it);
        } else {
            ++it;
        }
    }
    if (failed.empty())
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "GRID node %s was not ready for %zu request(s) held for it",
               string_cstr(&obj.key), failed.size());
    for (const gridnode_t::held_t& held : failed)
        grid_fail_request(*obj.grid, &obj, reinterpret_cast<const msg_t*>(held.bytes.data()),
                          all ? "its connection closed" : "it was not Ready within 2 s");
}

// The requests held while the node was about to meet its peer, in the order they were made.
static void gridnode_send_held(gridnode_t& obj)
{
    grid_t& grid = *obj.grid;
    std::vector<gridnode_t::held_t> held;
    held.swap(obj.held);
    for (gridnode_t::held_t& entry : held) {
        msg_t* request = reinterpret_cast<msg_t*>(entry.bytes.data());
        if (obj.dst_id != 0 && msgnode_request(grid.grid_node, obj.dst_id, request->user_id, request))
            obj.pending.push_back(*request);
        else
            grid_fail_request(grid, &obj, request, "its connection did not take the request");
    }
}

// ---- messages from the node ----------------------------------------------------------------------

bool gridnode_remove_pending(gridnode_t& obj, const msg_t* reply)
{
    // The reply comes from another computer: one whose numbers match no request sent to it is not
    // an answer to anything, whatever it claims.
    for (auto it = obj.pending.begin(); it != obj.pending.end(); ++it) {
        if (msg_seq_num(&*it) == msg_seq_num(reply) && msg_user_id(&*it) == msg_user_id(reply)) {
            obj.pending.erase(it);
            grid_command_answered(obj, reply);
            return true;
        }
    }
    return false;
}

bool gridnode_handle_msg(gridnode_t& obj, const msg_t* msg)
{
    qx_ASSERT(obj.grid != nullptr);
    if (!obj.grid || !msg)
        return false;
    grid_t& grid = *obj.grid;
    const bool is_reply = msg_type(msg) == MSGTYPE_Reply;
    const bool unasked = is_reply && !gridnode_remove_pending(obj, msg) && obj.is_network;
    if (unasked && grid_command_late_answer(obj, msg))
        return false;  // a command failed here before its answer came: that answer changes nothing
    if (unasked && msg_user_id(msg) != 0) {
        // A peer cannot complete a task part it was never given. What a peer sends is reported at most
        // once a minute, with a count, so that a stream of it cannot flood the log.
        obj.replies_refused += 1;
        const int64_t now = time_from_ticks(time_ticks(), TIMEUNIT_Microseconds);
        if (obj.refused_reported_us == 0 || now - obj.refused_reported_us >= GRIDNODE_REPORT_INTERVAL_US) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "GRID reply matches no request sent to node: %s (%u refused since the last report)",
                       string_cstr(&obj.key), obj.replies_refused);
            obj.refused_reported_us = now != 0 ? now : 1;
            obj.replies_refused = 0;
        }
        return false;
    }
    if (obj.is_network && obj.nodeId.isValid()) {
        qx::NodeRecord record = grid_read_node(obj.nodeId);
        bool changed = false;
        string_t mode_text;
        string_init(&mode_text);
        if (msg_data(msg) && msgdata_find_str(msg_data(msg), nullptr, GRIDFIELD_NetworkMode, &mode_text)) {
            const GridNetworkMode mode = GridNetworkMode_from_string(&mode_text);
            if (GridNetworkMode_is_valid(mode) && mode != record.network_mode) {
                record.network_mode = mode;
                changed = true;
            }
        }
        bool ready = false;
        if (is_reply) {
            if (record.status == GRIDNODESTATUS_Pending) {
                ready = true;
                record.status = GRIDNODESTATUS_Ready;
                obj.log_connection = true;
                obj.connect_successes += 1;
                obj.connect_failures = 0;
                changed = true;
            }
            stopwatch_start(obj.response_timer, gridnode_timeout_s(obj), TIMEUNIT_Seconds);
        } else if (record.status != GRIDNODESTATUS_Pending && record.status != GRIDNODESTATUS_Disconnected) {
            // A connected peer that sends requests or events is alive as much as one that answers: its
            // ping replies may be on their way behind the rest of what it sends.
            stopwatch_start(obj.response_timer, gridnode_timeout_s(obj), TIMEUNIT_Seconds);
        }
        if (record.status == GRIDNODESTATUS_Ready)
            obj.ready_us = gridnode_now_us();
        if (changed && record.id.isValid()) {
            grid_write_node(record);
            grid_node_updated(grid, obj.nodeId, false);
        }
        if (ready && !obj.held.empty())
            gridnode_send_held(obj);
    }
    obj.bytes_in += msg_num_bytes(msg);
    return grid_handle_msg(grid, &obj, msg);
}

// ---- timers and roles ----------------------------------------------------------------------------

bool gridnode_was_ready_lately(const gridnode_t& obj)
{
    if (!obj.is_network || !obj.nodeId.isValid())
        return false;
    if (obj.ready_us != 0 && gridnode_now_us() - obj.ready_us < GRIDNODE_RECENT_US)
        return true;
    return grid_read_node(obj.nodeId).status == GRIDNODESTATUS_Ready;
}

bool gridnode_is_unresponsive(gridnode_t& obj)
{
    if (!obj.is_network || !obj.nodeId.isValid())
        return false;
    if (grid_read_node(obj.nodeId).status == GRIDNODESTATUS_Disconnected)
        return false;
    return !stopwatch_update(obj.response_timer);
}

bool gridnode_needs_reconnect(gridnode_t& obj)
{
    if (!obj.is_network || !obj.nodeId.isValid() || !obj.grid)
        return false;
    const qx::NodeRecord record = grid_read_node(obj.nodeId);
    if (record.status != GRIDNODESTATUS_Disconnected)
        return false;
    if (stopwatch_update(obj.reconnect_timer))
        return false;
    return grid_accepts_network_mode(*obj.grid, record.network_mode);
}

void gridnode_reconnect(gridnode_t& obj)
{
    if (obj.is_network)
        gridnode_disconnect(obj);
}

void gridnode_set_relay(gridnode_t& obj)
{
    qx_ASSERT(obj.grid != nullptr);
    if (!obj.grid)
        return;
    qx_ASSERT(obj.grid->relay_node == nullptr);
    obj.is_relay = true;
    obj.grid->relay_node = &obj;
}

void gridnode_set_backup(gridnode_t& obj)
{
    qx_ASSERT(obj.grid != nullptr);
    if (!obj.grid)
        return;
    qx_ASSERT(obj.grid->backup_node == nullptr);
    obj.is_backup = true;
    obj.grid->backup_node = &obj;
}

void gridnode_mark_manual(gridnode_t& obj)
{
    qx_ASSERT(obj.grid != nullptr);
    qx_ASSERT(obj.is_network);
    qx_ASSERT(obj.nodeId.isValid());
    if (!obj.grid || !obj.is_network || !obj.nodeId.isValid())
        return;
    qx::NodeRecord record = grid_read_node(obj.nodeId);
    if (!record.id.isValid())
        return;
    record.is_manual = true;
    grid_write_node(record);
}

void gridnode_lose_cameras(gridnode_t& obj)
{
    if (!obj.grid || !obj.nodeId.isValid())
        return;
    qx::SchemaContext context;
    for (CameraId cameraId : context.findCameraIdsByNodeId(obj.nodeId)) {
        qx::CameraRecord record = context.getCamera(cameraId);
        qx_ASSERT(record.node_id == obj.nodeId);
        record.node_id = NodeId();
        record.status = CAMERASTATUS_Lost;
        {
            qx::DbTransaction transaction = context.beginTransaction();
            context.updateCamera(transaction, record);
            transaction.commit();
        }
        grid_camera_changed(*obj.grid, cameraId, CAMERAUPDATEFLAG_Status, 0, 0, false);
    }
    grid_node_updated(*obj.grid, obj.nodeId, false);
}

void gridnode_on_ping_reply(gridnode_t& obj, uint32_t sync_version)
{
    qx_ASSERT(obj.grid != nullptr);
    if (!obj.grid || obj.sync_pending || sync_version == obj.sync_version)
        return;
    grid_synchronise_node(*obj.grid, &obj);
}

// ---- info block ----------------------------------------------------------------------------------

const string_t* gridnode_wire_key(const gridnode_t& obj)
{
    return obj.is_local && obj.grid ? &obj.grid->local_address : &obj.key;
}

const string_t* gridnode_wire_endpoint(const gridnode_t& obj)
{
    return obj.is_local && obj.grid ? &obj.grid->local_endpoint : &obj.endpoint;
}

bool gridnode_write_info(grid_t& grid, msgwriter_t& writer, NodeId nodeId, bool full)
{
    gridnode_t* gnode = grid_find_node(grid, nodeId);
    qx_ASSERT(gnode != nullptr);
    if (!gnode)
        return false;
    const qx::NodeRecord record = grid_read_node(nodeId);
    const string_t single = string_make("Single");
    bool ok = msgwriter_add_str(writer, GRIDFIELD_NodeSelection, &single) &&
              msgwriter_add_str(writer, GRIDFIELD_NodeKey, gridnode_wire_key(*gnode)) &&
              msgwriter_add_str(writer, GRIDFIELD_NodeEndpoint, gridnode_wire_endpoint(*gnode));
    if (ok && GridNetworkMode_is_valid(record.network_mode))
        ok = msgwriter_add_str(writer, GRIDFIELD_NodeNetworkMode, GridNetworkMode_to_string(record.network_mode));
    if (!ok || !full)
        return ok;
    ok = msgwriter_add_str(writer, GRIDFIELD_NodeName, &record.name) &&
         msgwriter_add_str(writer, GRIDFIELD_NodeVersion, &record.version) &&
         msgwriter_add_bool(writer, GRIDFIELD_NodeIsLiveviewConsumer, record.is_liveview_consumer);
    if (!ok || !gnode->is_local)
        return ok;
    const int64_t now_ms = time_now_ms();
    return msgwriter_add_s64(writer, GRIDFIELD_NodeDateTime, now_ms) &&
           msgwriter_add_s64(writer, GRIDFIELD_NodeUpTime, now_ms - record.init_ms) &&
           msgwriter_add_str(writer, GRIDFIELD_NodePlatform, &record.platform) &&
           msgwriter_add_u64(writer, GRIDFIELD_NodeDiskSpace, static_cast<uint64_t>(record.disk_space)) &&
           msgwriter_add_u64(writer, GRIDFIELD_NodeMemoryUsage, static_cast<uint64_t>(record.mem_usage));
}

void gridnode_update_info(gridnode_t& obj, const msgdata_t* info)
{
    qx_ASSERT(obj.grid != nullptr);
    qx_ASSERT(obj.nodeId.isValid());
    if (!obj.grid || !obj.nodeId.isValid() || !info)
        return;
    grid_t& grid = *obj.grid;
    qx::NodeRecord record = grid_read_node(obj.nodeId);
    if (!record.id.isValid())
        return;
    bool changed = false;
    bool send_options = false;
    bool endpoint_changed = false;
    const int64_t now_ms = time_now_ms();

    bool name_changed = false;
    msgdata_update_string(info, nullptr, GRIDFIELD_NodeName, &name_changed, &record.name);
    if (name_changed) {
        changed = true;
        if (obj.is_local) {
            string_copy(&grid.options.camera.application_name, &record.name);
            send_options = true;
        }
    }
    if (!obj.is_local) {
        string_t endpoint;
        string_init(&endpoint);
        if (msgdata_find_str(info, nullptr, GRIDFIELD_NodeEndpoint, &endpoint) && !string_eq(&endpoint, &obj.endpoint)) {
            string_copy(&obj.endpoint, &endpoint);
            endpoint_changed = true;
        }
    }
    msgdata_update_string(info, nullptr, GRIDFIELD_NodeVersion, &changed, &record.version);
    msgdata_update_string(info, nullptr, GRIDFIELD_NodePlatform, &changed, &record.platform);
    string_t mode_text;
    string_init(&mode_text);
    if (msgdata_find_str(info, nullptr, GRIDFIELD_NodeNetworkMode, &mode_text)) {
        const GridNetworkMode mode = GridNetworkMode_from_string(&mode_text);
        if (GridNetworkMode_is_valid(mode) && mode != record.network_mode) {
            record.network_mode = mode;
            changed = true;
            if (obj.is_local) {
                grid.options.network_mode = mode;
                send_options = true;
            }
        }
    }
    bool consumer_changed = false;
    msgdata_update_bool(info, nullptr, GRIDFIELD_NodeIsLiveviewConsumer, &consumer_changed,
                        &record.is_liveview_consumer);
    if (consumer_changed) {
        changed = true;
        if (obj.is_network && msgsocket_is_attached(obj.msgsocket)) {
            if (record.is_liveview_consumer)
                msgsocket_subscribe(obj.msgsocket, msgnode_id(grid.lvevent_node));
            else
                msgsocket_unsubscribe(obj.msgsocket, msgnode_id(grid.lvevent_node));
        }
    }
    uint64_t bytes = 0;
    if (msgdata_find_u64(info, nullptr, GRIDFIELD_NodeDiskSpace, &bytes) &&
        static_cast<int64_t>(bytes) != record.disk_space) {
        record.disk_space = static_cast<int64_t>(bytes);
        changed = true;
    }
    if (msgdata_find_u64(info, nullptr, GRIDFIELD_NodeMemoryUsage, &bytes) &&
        static_cast<int64_t>(bytes) != record.mem_usage) {
        record.mem_usage = static_cast<int64_t>(bytes);
        changed = true;
    }
    int64_t value = 0;
    if (msgdata_find_s64(info, nullptr, GRIDFIELD_NodeDateTime, &value) &&
        now_ms - value != record.offset_from_localtime_ms) {
        record.offset_from_localtime_ms = now_ms - value;
        changed = true;
    }
    if (msgdata_find_s64(info, nullptr, GRIDFIELD_NodeUpTime, &value) && now_ms - value != record.init_ms) {
        record.init_ms = now_ms - value;
        changed = true;
    }
    if (endpoint_changed) {
        qx_ASSERT(obj.is_network);
        qx_ASSERT(obj.is_local == false);
        // The node transport connects it to the new endpoint after its reconnect wait.
        gridnode_disconnect(obj);
        record.status = GRIDNODESTATUS_Disconnected;
        record.mps_in = record.mps_out = 0.0f;
        changed = true;
    }
    if (changed) {
        grid_write_node(record);
        grid_node_updated(grid, obj.nodeId, true);
    }
    if (send_options)
        grid_send_options(grid, true);
}
