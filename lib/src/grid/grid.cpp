// The grid engine's life cycle, node table and periodic work. Messages and tasks are in gridmsg.cpp,
// the node record in gridnode.cpp. Main thread only: no lock is taken anywhere in the grid.
#include "grid/grid.h"
#include "grid/grid_internal.h"

#include "qx/core/context.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// The statements of the grid, in the order open prepares them.
static const char* const k_grid_sql[GRIDSTMT_Count] = {
    "SELECT id FROM photos WHERE id > ?1 AND location != 'Deleted' ORDER BY id",
    "SELECT name, computed_name FROM photos WHERE id = ?1",
    "SELECT p.barcode_info, p.original_name, p.filename, p.sequence_num, p.batch_num, p.computed_name, "
    "c.serial_number, cm.name AS camera_name, cg.name AS group_name, n.name AS node_name FROM photos p "
    "LEFT JOIN cameras c ON p.camera_id = c.id LEFT JOIN camera_metadata cm ON c.id = cm.camera_id "
    "LEFT JOIN camera_group_memberships cgm ON c.id = cgm.camera_id LEFT JOIN camera_groups cg ON "
    "cgm.group_id = cg.id LEFT JOIN nodes n ON p.node_id = n.id WHERE p.id = ?1 LIMIT 1",
    "UPDATE photos SET barcode_info = ?1, barcode_format = ?2, barcode_location_left = ?3, "
    "barcode_location_top = ?4, barcode_location_right = ?5, barcode_location_bottom = ?6, is_scanned = ?7, "
    "sequence_num = ?8, batch_num = ?9 WHERE id = ?10",
    "UPDATE photos SET computed_name = ?1, name = ?2, filename = ?3 WHERE id = ?4",
    "UPDATE cameras SET status = 'Absent' WHERE status != 'Absent'",
    "UPDATE nodes SET status = 'Disconnected'",
    "UPDATE cameras SET status = 'Lost' WHERE status != 'Absent' AND node_id IN (SELECT id FROM nodes WHERE "
    "is_network = 1 AND status = 'Disconnected') RETURNING id",
    "SELECT status, COUNT(*) FROM cameras GROUP BY status",
    "SELECT status, is_network, COUNT(*) FROM nodes GROUP BY status, is_network",
    "SELECT id FROM nodes WHERE is_network = 1 AND status NOT IN ('Disconnected') AND ((?1 = 'P2P' AND "
    "network_mode = 'Slave') OR (?1 = 'Slave' AND network_mode != 'Master'))",
    "SELECT COUNT(*) FROM nodes WHERE is_network = 1 AND status = 'Ready' AND version != ?1",
    "SELECT SUM(CASE WHEN status = 'Lost' THEN 1 ELSE 0 END) AS lost_count, SUM(CASE WHEN status IN ('Error', "
    "'Busy', 'Ready') AND powersource = 'Battery' AND battery_level < 10 THEN 1 ELSE 0 END) AS low_power_count "
    "FROM cameras",
    "SELECT COUNT(DISTINCT liveview_is_enabled) > 1 AS liveview_mismatch, COUNT(DISTINCT batch_num) > 1 AS "
    "batch_num_mismatch FROM cameras WHERE status IN ('Error', 'Busy', 'Ready')",
    "SELECT cp.property_type FROM camera_properties cp JOIN cameras c ON cp.camera_id = c.id WHERE c.status IN "
    "('Error', 'Busy', 'Ready') AND cp.value IS NOT NULL AND cp.value != '' AND cp.value != 'unknown' GROUP BY "
    "cp.property_type HAVING COUNT(DISTINCT cp.value) > 1",
    "SELECT MIN(batch_num), MAX(batch_num), COUNT(*) FROM cameras WHERE status = 'Ready'",
    "UPDATE camera_metadata SET name = ?1 WHERE camera_id = ?2",
    "UPDATE camera_metadata SET group_name = ?1 WHERE camera_id = ?2",
    "UPDATE camera_metadata SET orientation = ?1 WHERE camera_id = ?2",
    "UPDATE camera_metadata SET trigger_index = ?1 WHERE camera_id = ?2",
    "UPDATE photos SET is_hidden = ?1 WHERE id = ?2",
    "UPDATE barcodes SET is_hidden = ?1 WHERE id = ?2",
    "UPDATE photos SET backup_status = ?1 WHERE id = ?2",
    "UPDATE photos SET rating = ?1 WHERE id = ?2",
    "DELETE FROM barcodes WHERE id = ?1",
    // Only photos on this computer's disk are copied here; another computer's photo is reported by
    // its holder, so its status neither starts nor holds back a copy.
    "SELECT id FROM photos WHERE backup_status = 'Pending' AND is_saved AND NOT EXISTS (SELECT 1 FROM photos "
    "WHERE backup_status = 'In Progress' AND is_saved) LIMIT 1",
    "SELECT id FROM photos WHERE backup_status = 'Pending'",
    "DELETE FROM photos WHERE location = 'Deleted'",
    "DELETE FROM photos WHERE 1",  // a WHERE keeps SQLite from wiping the table without telling the change hook
    "UPDATE photos SET backup_status = 'Pending' WHERE backup_status = 'In Progress'",
    "UPDATE photos SET hash = ?1, num_bytes = ?2 WHERE id = ?3",
    "SELECT id FROM photos WHERE node_id = ?1 AND is_saved = 0 AND location != 'Deleted'",
    "UPDATE photos SET backup_status = 'Failed' WHERE is_saved = 0 AND backup_status IN ('Pending', 'In Progress')",
    "UPDATE photos SET backup_status = 'Failed' WHERE node_id = ?1 AND is_saved = 0 AND backup_status IN "
    "('Pending', 'In Progress') RETURNING id",
};

// ---- options -------------------------------------------------------------------------------------

void gridoptions_init(gridoptions_t& options)
{
    cameraoptions_init(options.camera);
    options.network_liveview_consumer = false;
    options.network_transfer_size = 8388608;
    options.network_max_transfers = 4;
    options.network_mode = GRIDNETWORKMODE_P2P;
    options.network_transfer_mode = NETWORKTRANSFERMODE_None;
}

void gridoptions_free(gridoptions_t& options)
{
    cameraoptions_free(options.camera);
}

bool gridoptions_copy(gridoptions_t& destination, const gridoptions_t& source)
{
    if (&destination == &source)
        return true;
    destination.network_liveview_consumer = source.network_liveview_consumer;
    destination.network_transfer_size = source.network_transfer_size;
    destination.network_max_transfers = source.network_max_transfers;
    destination.network_mode = source.network_mode;
    destination.network_transfer_mode = source.network_transfer_mode;
    destination.photo_path_history = source.photo_path_history;
    return cameraoptions_copy(destination.camera, source.camera);
}

// ---- construction --------------------------------------------------------------------------------

grid_t::grid_t()
{
    msgwriter_init(writer);
    gridoptions_init(options);
    corestats_init(corestats);
    taskpool_init(taskpool);
    gridhandlers_install(handlers);
    msgnode_t* message_nodes[] = {&grid_node, &lvevent_node, &relayevent_node, &networkevent_node};
    const char* names[] = {"grid", "lvevent", "relayevent", "networkevent"};
    for (size_t i = 0; i < 4; ++i) {
        msgnode_init(*message_nodes[i]);
        msgnode_set_name(msgnode_id(*message_nodes[i]), names[i]);
    }
}

grid_t::~grid_t()
{
    grid_close(*this);
    grid_free_liveview_frames(*this);
    grid_free_transfers(*this);
    grid_free_removed_nodes(*this);
    for (gridnode_t* node : node_list)
        memory_free(node);
    nodes.clear();
    node_list.clear();
    listeners.clear();
    local_node = relay_node = backup_node = nullptr;
    msgwriter_free(writer);
    gridoptions_free(options);
    corestats_free(corestats);
    msgnode_free(networkevent_node);
    msgnode_free(relayevent_node);
    msgnode_free(lvevent_node);
    msgnode_free(grid_node);
    taskpool_free(taskpool);
}

// ---- database helpers ----------------------------------------------------------------------------

qx::DbStatement* grid_statement(grid_t& grid, GridStatement which)
{
    qx::DbStatement& statement = grid.statements[which];
    return statement.isPrepared() ? &statement : nullptr;
}

qx::NodeRecord grid_read_node(NodeId nodeId)
{
    return qx::SchemaContext().getNode(nodeId);
}

bool grid_write_node(const qx::NodeRecord& record)
{
    qx::SchemaContext context;
    qx::DbTransaction transaction = context.beginTransaction();
    context.updateNode(transaction, record);
    return transaction.commit();
}

// ---- message handler of the "grid" node ----------------------------------------------------------

static bool grid_msg_handler(msgnode_t*, const msg_t* msg, void* userctx)
{
    qx_ASSERT(userctx != nullptr);
    if (!userctx || !msg)
        return false;
    grid_t& grid = *static_cast<grid_t*>(userctx);
    const uint32_t src = msg_src(msg);
    gridnode_t* from = nullptr;
    for (gridnode_t* node : grid.node_list) {
        if (node->dst_id != 0 && node->dst_id == src) {
            from = node;
            break;
        }
    }
    // A message from an endpoint that is no node of the table is dropped, a request without an answer.
    if (!from)
        return false;
    grid.dispatch_depth++;
    const bool result = gridnode_handle_msg(*from, msg);
    grid.dispatch_depth--;
    // A node removed while its own message was handled is freed only now, after its dispatch returned.
    grid_free_removed_nodes(grid);
    return result;
}

// ---- life cycle ----------------------------------------------------------------------------------

static void grid_create_local_node(grid_t& grid)
{
    const qx::String local("local");
    gridnode_t* gnode = grid_find_or_add_node(grid, &local, true, false, true);
    if (!gnode)
        return;
    qx_ASSERT(gnode->nodeId.isValid());
    grid.local_node = gnode;
    if (!gnode->nodeId.isValid())
        return;
    qx::NodeRecord record = grid_read_node(gnode->nodeId);
    if (!record.id.isValid())
        return;
    string_copy(&record.name, &grid.options.camera.application_name);
    string_copy(&record.version, context_app_version());
    string_set_cstr(&record.platform, GRID_PLATFORM_NAME);
    record.init_ms = time_now_ms();
    grid_write_node(record);
}

bool grid_open(grid_t& grid)
{
    qx::SchemaContext context(false);
    if (!context.isOpen()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "grid: no database connection on this thread");
        return false;
    }
    if (grid.is_open)
        return true;
    msgnode_attach(grid.grid_node, &grid_msg_handler, &grid);
    msgnode_attach(grid.lvevent_node, nullptr, nullptr);
    msgnode_attach(grid.relayevent_node, nullptr, nullptr);
    msgnode_attach(grid.networkevent_node, nullptr, nullptr);
    grid.is_open = true;
    grid.timing_scale_key.open("qxgrid.timing_scale", "1");
    grid_read_timing_scale(grid);

    grid_create_local_node(grid);

    qx::DbConnection& connection = context.connection();
    bool prepared = true;
    for (uint32_t i = 0; i < GRIDSTMT_Count; ++i)
        prepared = grid.statements[i].prepare(connection, k_grid_sql[i]) && prepared;

    // Nothing stored from the last run is connected now: cameras and nodes report again when they come.
    bool committed = false;
    {
        qx::DbTransaction transaction = context.beginTransaction();
        for (GridStatement which : {GRIDSTMT_MarkCamerasAbsent, GRIDSTMT_MarkNodesDisconnected,
                                    GRIDSTMT_FailRemoteBackups, GRIDSTMT_ResumeBackups,
                                    GRIDSTMT_DeleteDeletedPhotos}) {
            qx::DbStatement* statement = grid_statement(grid, which);
            if (!statement) {
                transaction.fail();
                continue;
            }
            qx::DbOperation operation(*statement);
            transaction.execute(operation);
        }
        committed = transaction.commit();
    }

    for (const auto& [nodeId, address] : context.findNodeIdsWithAddress())
        grid_find_or_add_node(grid, &address, true, true, false);
    return prepared && committed;
}

void grid_close(grid_t& grid)
{
    if (!grid.is_open)
        return;
    // The controller and the node transport disconnect their nodes first; one still connected here
    // would keep subscriptions to message nodes that are about to go.
    for (gridnode_t* node : grid.node_list)
        if (node->dst_id != 0)
            gridnode_disconnect(*node);
    const uint64_t open_tasks = array_size(grid.taskpool.tasks);
    if (open_tasks > 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "discarding %llu GRID tasks",
                   static_cast<unsigned long long>(open_tasks));
        // Every requester still waiting is told that its request failed, and why.
        for (uint64_t i = 0; i < open_tasks; ++i) {
            gridtask_t* task = *array_get(grid.taskpool.tasks, i);
            grid_add_failure(grid, task->payload.header,
                             task->payload.from_network ? "it is stopping" : "this computer is stopping");
            task->num_pending = 0;
            task->ok = false;
            grid_reply(grid, task);
        }
    }
    taskpool_collect(grid.taskpool);
    grid.backup_asks.clear();  // an answer arriving after a reopen is to nothing asked
    grid.learned_nodes.clear();
    grid.learn_queue.clear();
    grid_free_transfers(grid);
    for (qx::DbStatement& statement : grid.statements)
        statement.release();
    msgnode_detach(grid.grid_node);
    msgnode_detach(grid.lvevent_node);
    msgnode_detach(grid.relayevent_node);
    msgnode_detach(grid.networkevent_node);
    grid.timing_scale_key.reset();
    grid.is_open = false;
}

// ---- node table ----------------------------------------------------------------------------------

gridnode_t* grid_find_or_add_node(grid_t& grid, const string_t* key, bool add, bool is_network, bool is_local)
{
    if (!key || string_is_empty(key))
        return nullptr;
    if (string_not_empty(&grid.local_address) && string_eq(key, &grid.local_address))
        return grid.local_node;
    auto it = grid.nodes.find(qx::String(*key));
    if (it != grid.nodes.end())
        return it->second;
    if (!add)
        return nullptr;
    gridnode_t* node = memory_new<gridnode_t>(qx_tag("nod"), 0);
    if (!node)
        return nullptr;
    string_copy(&node->key, key);
    node->grid = &grid;
    node->is_network = is_network;
    node->is_local = is_local;
    grid.node_list.push_back(node);
    grid.nodes.emplace(qx::String(*key), node);
    if (is_network || is_local) {
        qx::SchemaContext context;
        NodeId nodeId = context.findNodeIdByAddress(key);
        if (!nodeId.isValid()) {
            qx::NodeRecord record;
            string_copy(&record.address, key);
            record.is_network = is_network;
            qx::DbTransaction transaction = context.beginTransaction();
            const NodeId inserted = context.insertNode(transaction, record);
            if (transaction.commit())
                nodeId = inserted;
        }
        node->nodeId = nodeId;
    }
    return node;
}

gridnode_t* grid_add_network_node(grid_t& grid, const string_t* key, bool add)
{
    return grid_find_or_add_node(grid, key, add, true, false);
}

gridnode_t* grid_add_named_node(grid_t& grid, const string_t* key, const string_t* name)
{
    gridnode_t* node = grid_find_or_add_node(grid, key, true, false, false);
    // Pseudo-nodes have no row, so only a node with a row is renamed.
    if (node && node->nodeId.isValid() && name)
        gridtask_RenameNode(grid, node->nodeId, name);
    return node;
}

gridnode_t* grid_local_node(grid_t& grid)
{
    return grid.local_node;
}

NodeId grid_local_node_id(const grid_t& grid)
{
    return grid.local_node ? grid.local_node->nodeId : NodeId();
}

bool grid_is_local(const grid_t& grid, const gridnode_t* node)
{
    return node && node == grid.local_node;
}

bool grid_is_local_id(const grid_t& grid, NodeId nodeId)
{
    return nodeId.isValid() && grid.local_node && grid.local_node->nodeId == nodeId;
}

gridnode_t* grid_find_node(grid_t& grid, NodeId nodeId)
{
    if (!nodeId.isValid())
        return nullptr;
    for (gridnode_t* node : grid.node_list)
        if (node->nodeId == nodeId)
            return node;
    return nullptr;
}

gridnode_t* grid_find_camera_node(grid_t& grid, CameraId cameraId)
{
    return grid_find_node(grid, qx::SchemaContext().findNodeIdByCameraId(cameraId));
}

gridnode_t* grid_find_photo_node(grid_t& grid, PhotoId photoId)
{
    return grid_find_node(grid, qx::SchemaContext().findNodeIdByPhotoId(photoId));
}

NodeId grid_node_id_by_key(grid_t& grid, const string_t* key)
{
    if (grid.local_node && key && string_not_empty(key) && string_eq(key, &grid.local_address))
        return grid.local_node->nodeId;
    if (!key || string_is_empty(key))
        return NodeId();
    return qx::SchemaContext().findNodeIdByAddress(key);
}

qx::String grid_node_key(grid_t& grid, NodeId nodeId)
{
    if (grid_is_local_id(grid, nodeId))
        return grid.local_address;
    return qx::SchemaContext().getNodeAddressById(nodeId);
}

void grid_set_local_address(grid_t& grid, const string_t* address, const string_t* endpoint)
{
    qx_ASSERT(address && string_not_empty(address));
    qx_ASSERT(endpoint && string_not_empty(endpoint));
    if (!address || !endpoint || string_is_empty(address) || string_is_empty(endpoint))
        return;
    string_copy(&grid.local_address, address);
    string_copy(&grid.local_endpoint, endpoint);
}

void grid_set_local_mac_address(grid_t& grid, const string_t* address)
{
    if (address)
        string_copy(&grid.local_mac_address, address);
}

void grid_connect_node(grid_t&, gridnode_t* node, const char* endpoint, uint32_t dst_id, gridnode_send_fn send,
                       gridnode_close_fn close, void* socket)
{
    if (node)
        gridnode_connect(*node, endpoint, dst_id, send, close, socket);
}

// The grid's forms of the node operations take a null node and do nothing (or say false) for it.
void grid_disconnect_node(grid_t&, gridnode_t* node) { if (node) gridnode_disconnect(*node); }
void grid_flush_node_requests(grid_t&, gridnode_t* node) { if (node) gridnode_flush_requests(*node); }
void grid_set_relay_node(grid_t&, gridnode_t* node) { if (node) gridnode_set_relay(*node); }
void grid_set_backup_node(grid_t&, gridnode_t* node) { if (node) gridnode_set_backup(*node); }
void grid_mark_node_manual(grid_t&, gridnode_t* node) { if (node) gridnode_mark_manual(*node); }
void grid_lose_node_cameras(grid_t&, gridnode_t* node) { if (node) gridnode_lose_cameras(*node); }
bool grid_is_unresponsive(grid_t&, gridnode_t* node) { return node && gridnode_is_unresponsive(*node); }
bool grid_needs_reconnect(grid_t&, gridnode_t* node) { return node && gridnode_needs_reconnect(*node); }

bool grid_accepts_network_mode(const grid_t& grid, GridNetworkMode peer_mode)
{
    switch (grid.options.network_mode) {
    case GRIDNETWORKMODE_P2P: return peer_mode != GRIDNETWORKMODE_Slave;
    case GRIDNETWORKMODE_Master: return true;
    case GRIDNETWORKMODE_Slave: return peer_mode == GRIDNETWORKMODE_Master;
    default: return false;
    }
}

void grid_reconnect_nodes(grid_t& grid, const nodeselection_t& selection)
{
    if (!nodeselection_is_valid(selection))
        return;
    for (NodeId nodeId : grid_node_ids(grid, selection)) {
        gridnode_t* node = grid_find_node(grid, nodeId);
        if (node && node->is_network)
            gridnode_disconnect(*node);
    }
}

void grid_remove_node(grid_t& grid, gridnode_t* node)
{
    if (node && node->nodeId.isValid())
        grid_remove_nodes(grid, nodeselection_single(node->nodeId), false);
}

void grid_update_node_info(grid_t& grid, const string_t* key, const msgdata_t* info)
{
    qx_ASSERT(key && string_not_empty(key));
    if (!key || string_is_empty(key))
        return;
    gridnode_t* node = grid_add_network_node(grid, key, true);
    if (node && node->nodeId.isValid())
        gridnode_update_info(*node, info);
}

// ---- nodes named by other computers ---------------------------------------------------------------

// A dotted IPv4 address in its one plain spelling that a connection can go to: not 0.x, multicast,
// reserved or broadcast. The address in host byte order goes to out.
static bool grid_is_unicast_ipv4(const string_t* key, uint32_t* out)
{
    in_addr parsed{};
    if (!key || string_length(key) > 15 || inet_pton(AF_INET, string_cstr(key), &parsed) != 1)
        return false;
    char plain[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &parsed, plain, sizeof(plain)) || std::strlen(plain) != string_length(key) ||
        std::strcmp(plain, string_cstr(key)) != 0)
        return false;
    *out = ntohl(parsed.s_addr);
    const uint32_t first = *out >> 24;
    return first != 0 && first < 224;
}

static bool grid_is_loopback(uint32_t address)
{
    return (address >> 24) == 127;
}

std::vector<gridlocalnet_t> grid_system_local_nets()
{
    std::vector<gridlocalnet_t> nets;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return nets;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
            continue;
        gridlocalnet_t net;
        net.address = ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask = ifa->ifa_netmask && ifa->ifa_netmask->sa_family == AF_INET
                                  ? ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr)
                                  : 0xffffffffu;
        net.broadcast = net.address | ~mask;
        nets.push_back(net);
    }
    freeifaddrs(list);
    return nets;
}

void grid_set_local_nets_lister(grid_t& grid, gridlocalnets_fn lister)
{
    grid.local_nets_lister = lister;
    grid.local_nets_read = false;
}

void grid_set_learn_clock(grid_t& grid, int64_t (*clock)())
{
    grid.learn_clock = clock;
}

int64_t grid_learn_now(const grid_t& grid)
{
    return grid.learn_clock ? grid.learn_clock() : time_from_ticks(time_ticks(), TIMEUNIT_Microseconds);
}

// Why address is not another computer that a connection may go to, or null when it may be.
static const char* grid_foreign_address_refusal(grid_t& grid, uint32_t address, int64_t now_us)
{
    // On loopback every name of it is this computer; a grid that itself listens there (several
    // programs on one computer) reaches its nodes only there.
    if (grid_is_loopback(address)) {
        uint32_t local = 0;
        if (!grid_is_unicast_ipv4(&grid.local_address, &local) || !grid_is_loopback(local))
            return "a loopback address";
        return nullptr;
    }
    // Interfaces come and go; the list is read again once it is as old as the learning interval.
    if (!grid.local_nets_read || now_us - grid.local_nets_us >= GRID_LEARN_INTERVAL_US ||
        now_us < grid.local_nets_us) {
        grid.local_nets = grid.local_nets_lister ? grid.local_nets_lister() : grid_system_local_nets();
        grid.local_nets_read = true;
        grid.local_nets_us = now_us;
    }
    for (const gridlocalnet_t& net : grid.local_nets) {
        if (address == net.address)
            return "an address of this computer";
        // A connection to a broadcast address would reach no one computer; a /31 or /32 has none.
        if (address == net.broadcast && net.broadcast != net.address && (net.broadcast ^ net.address) > 1)
            return "the broadcast address of a local network";
    }
    return nullptr;
}

// A peer may name any number of addresses: the refusals are counted and written at most once a minute.
static void grid_note_refused_address(grid_t& grid, const char* address, const char* why, int64_t now_us)
{
    grid.learn_refused += 1;
    if (grid.learn_refused_reported_us != 0 && now_us - grid.learn_refused_reported_us < 60 * 1000000LL &&
        now_us >= grid.learn_refused_reported_us)
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network,
               "not trying GRID node named by another node: %s is %s (%u refused since the last report)", address,
               why, grid.learn_refused);
    grid.learn_refused = 0;
    grid.learn_refused_reported_us = now_us != 0 ? now_us : 1;
}

// A peer's records may name many computers that never answer, and each is tried again every few
// minutes: the lines of the nodes learned are bounded, and the next line written counts those left out.
// True when the line was written.
static bool grid_note_learned(grid_t& grid, const char* address, int64_t now_us)
{
    if (grid.learn_lines_us == 0 || now_us - grid.learn_lines_us >= 60 * 1000000LL || now_us < grid.learn_lines_us) {
        grid.learn_lines_us = now_us != 0 ? now_us : 1;
        grid.learn_lines = 0;
    }
    if (grid.learn_lines >= GRID_LEARN_LINES_PER_MINUTE) {
        grid.learn_unlogged += 1;
        return false;
    }
    grid.learn_lines += 1;
    if (grid.learn_unlogged != 0)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network,
                   "learned of GRID node from another node: %s (and %u more since the last such line)", address,
                   grid.learn_unlogged);
    else
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "learned of GRID node from another node: %s", address);
    grid.learn_unlogged = 0;
    return true;
}

// The learned node at address gives up its place without having answered; see GRID_LEARNED_TRY_US.
static void grid_let_go_learned(grid_t& grid, const std::string& address, gridlearnednode_t& learned, int64_t now_us)
{
    learned.waiting = false;
    learned.let_go = true;
    learned.let_go_us = now_us;
    auto found = grid.nodes.find(qx::String(address.c_str()));
    gridnode_t* node = found == grid.nodes.end() ? nullptr : found->second;
    // One the user added by hand in the meantime stays.
    if (!node || grid_read_node(node->nodeId).is_manual)
        return;
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network,
               "GRID node named by another node has not answered yet; trying one not tried before: %s",
               address.c_str());
    grid_remove_node(grid, node);
}

// Whether a learned node may take a place now: a free one, or, for a name not tried yet, the place of
// the node that has waited longest of those that have had their try (the lower address first among
// equals, so that the choice does not depend on the table's order), which is let go.
static bool grid_learned_place(grid_t& grid, bool untried, int64_t now_us)
{
    size_t waiting = 0;
    auto oldest = grid.learned_nodes.end();
    for (auto entry = grid.learned_nodes.begin(); entry != grid.learned_nodes.end(); ++entry) {
        const gridlearnednode_t& learned = entry->second;
        if (!learned.waiting)
            continue;
        ++waiting;
        if (now_us - learned.taken_us < GRID_LEARNED_TRY_US)
            continue;
        if (oldest == grid.learned_nodes.end() || learned.taken_us < oldest->second.taken_us ||
            (learned.taken_us == oldest->second.taken_us && entry->first < oldest->first))
            oldest = entry;
    }
    if (waiting < GRID_LEARNED_WAITING)
        return true;
    if (!untried || oldest == grid.learned_nodes.end())
        return false;
    grid_let_go_learned(grid, oldest->first, oldest->second, now_us);
    return true;
}

// Adds the node of a learned address, which then waits for its first answer; null when it cannot be added.
static gridnode_t* grid_take_learned(grid_t& grid, const std::string& address, gridlearnednode_t& learned, int64_t now_us)
{
    const qx::String key(address.c_str());
    gridnode_t* node = grid_add_network_node(grid, &key, true);
    learned.queued = false;
    if (!node)
        return nullptr;
    learned.taken_us = now_us;
    learned.waiting = true;
    // The transport writes a few lines of its own for each node it connects, reconnects and lets go. A
    // name left out of the learned lines is left out of those too, until it answers (the first answer
    // turns them on, as for any node): a host inventing addresses would otherwise write them for each.
    learned.told = grid_note_learned(grid, address.c_str(), now_us);
    node->log_connection = learned.told;
    return node;
}

// Gives the places that are free, or that nodes which have had their try give up, to the names waiting
// for one, in the order they were first named.
static void grid_serve_learned(grid_t& grid, int64_t now_us)
{
    while (!grid.learn_queue.empty()) {
        auto it = grid.learned_nodes.find(grid.learn_queue.front());
        if (it == grid.learned_nodes.end() || !it->second.queued) {
            grid.learn_queue.pop_front();
            continue;
        }
        // Known by now (it spoke for itself, or was added by hand), or of a mode this computer no
        // longer takes.
        const qx::String key(it->first.c_str());
        if (grid_find_or_add_node(grid, &key, false, true, false) ||
            grid.options.network_mode == GRIDNETWORKMODE_Slave || !grid_accepts_network_mode(grid, it->second.mode)) {
            grid.learn_queue.pop_front();
            grid.learned_nodes.erase(it);
            continue;
        }
        if (!grid_learned_place(grid, true, now_us))
            return;
        grid.learn_queue.pop_front();
        if (!grid_take_learned(grid, it->first, it->second, now_us))
            grid.learned_nodes.erase(it);
    }
}

gridnode_t* grid_learn_node(grid_t& grid, const string_t* key, GridNetworkMode announced, int64_t now_us)
{
    // A known node (this computer included) is connected, or reconnected, by the transport already.
    if (!key || string_is_empty(key) || grid_find_or_add_node(grid, key, false, true, false))
        return nullptr;
    if (grid.options.network_mode == GRIDNETWORKMODE_Slave || !grid_accepts_network_mode(grid, announced))
        return nullptr;
    uint32_t numeric = 0;
    if (!grid_is_unicast_ipv4(key, &numeric)) {
        grid_note_refused_address(grid, string_cstr(key), "not a unicast IPv4 address", now_us);
        return nullptr;
    }
    if (const char* why = grid_foreign_address_refusal(grid, numeric, now_us)) {
        grid_note_refused_address(grid, string_cstr(key), why, now_us);
        return nullptr;
    }
    grid_poll_learned_nodes(grid, now_us);
    const std::string address(string_cstr(key));
    auto it = grid.learned_nodes.find(address);
    if (it != grid.learned_nodes.end() && it->second.waiting && it->second.taken_us == now_us) {
        auto found = grid.nodes.find(*key);  // it waited for a place, and the poll just gave it one
        return found == grid.nodes.end() ? nullptr : found->second;
    }
    if (it != grid.learned_nodes.end() &&
        (it->second.dropped || it->second.queued || now_us - it->second.taken_us < GRID_LEARN_INTERVAL_US))
        return nullptr;  // paused (grid_poll_learned_nodes ends the pause), or waiting for a place already
    if (it != grid.learned_nodes.end() && it->second.let_go) {
        // Tried once: it waits behind the names not tried yet, and takes only a free place.
        if (!grid.learn_queue.empty() || !grid_learned_place(grid, false, now_us)) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network,
                       "too many GRID nodes named by other nodes are not answering; not trying: %s", address.c_str());
            return nullptr;
        }
        return grid_take_learned(grid, address, it->second, now_us);
    }
    // Not tried yet: it waits for a place behind the names named before it.
    if (grid.learn_queue.size() >= GRID_LEARNED_QUEUED) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network,
                   "too many GRID nodes named by other nodes are waiting to be tried; not trying: %s", address.c_str());
        return nullptr;
    }
    gridlearnednode_t& learned = grid.learned_nodes[address];
    learned = gridlearnednode_t();
    learned.queued = true;
    learned.mode = announced;
    grid.learn_queue.push_back(address);
    grid_serve_learned(grid, now_us);
    it = grid.learned_nodes.find(address);
    if (it == grid.learned_nodes.end() || !it->second.waiting || it->second.taken_us != now_us)
        return nullptr;
    auto found = grid.nodes.find(*key);
    return found == grid.nodes.end() ? nullptr : found->second;
}

void grid_poll_learned_nodes(grid_t& grid, int64_t now_us)
{
    for (auto it = grid.learned_nodes.begin(); it != grid.learned_nodes.end();) {
        gridlearnednode_t& learned = it->second;
        if (learned.waiting) {
            auto found = grid.nodes.find(qx::String(it->first.c_str()));
            gridnode_t* node = found == grid.nodes.end() ? nullptr : found->second;
            if (!node || node->connect_successes > 0) {
                learned.waiting = false;
                learned.let_go = false;  // answered, or gone: nothing left to wait behind others for
            } else if (now_us - learned.taken_us >= GRID_LEARNED_SILENT_US) {
                learned.waiting = false;
                // One the user added by hand in the meantime stays.
                if (!grid_read_node(node->nodeId).is_manual) {
                    if (learned.told)
                        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "forgetting GRID node that never answered: %s",
                                   it->first.c_str());
                    grid_remove_node(grid, node);
                    learned.dropped = true;
                    learned.dropped_us = now_us;
                }
            }
        }
        const bool over = learned.dropped  ? now_us - learned.dropped_us >= GRID_LEARNED_DROPPED_US
                          : learned.let_go ? now_us - learned.let_go_us >= GRID_LEARNED_DROPPED_US
                                           : now_us - learned.taken_us >= GRID_LEARN_INTERVAL_US;
        if (!learned.waiting && !learned.queued && over)
            it = grid.learned_nodes.erase(it);
        else
            ++it;
    }
    grid_serve_learned(grid, now_us);
}

// ---- listeners, counters and numbers -------------------------------------------------------------

void grid_add_listener(grid_t& grid, gridlistener_t* listener)
{
    grid.listeners.push_back(listener);
}

void grid_remove_listener(grid_t& grid, gridlistener_t* listener)
{
    auto it = std::find(grid.listeners.begin(), grid.listeners.end(), listener);
    if (it != grid.listeners.end())
        grid.listeners.erase(it);
}

void grid_notify_warnings(grid_t& grid, const qx::gridwarnings_t* warnings)
{
    for (gridlistener_t* listener : grid.listeners)
        if (listener && listener->warnings_updated)
            listener->warnings_updated(listener->userctx, warnings);
}

const gridstats_t* grid_stats(const grid_t& grid)
{
    return &grid.stats;
}

const qx::gridwarnings_t* grid_warnings(const grid_t& grid)
{
    return &grid.warnings;
}

uint32_t grid_sequence_num(const grid_t& grid)
{
    return grid.sequence_num;
}

uint32_t grid_batch_num(const grid_t& grid)
{
    return grid.batch_num;
}

// ---- poll ----------------------------------------------------------------------------------------

static void grid_count_nodes(grid_t& grid)
{
    if (!grid.nodes_changed)
        return;
    qx::DbStatement* count = grid_statement(grid, GRIDSTMT_CountNodes);
    qx::DbStatement* rejected = grid_statement(grid, GRIDSTMT_RejectedNodeIds);
    if (!count || !rejected)
        return;
    grid.nodes_changed = false;
    grid.num_network_nodes = 0;
    grid.stats.nodes_connected = 0;
    grid.stats.nodes_pending = 0;
    {
        qx::DbOperation operation(*count);
        grid_each_row(operation, [&](qx::DbOperation& op) {
            qx::Result<qx::String> status = op.columnString(0);
            qx::Result<bool> is_network = op.columnBool(1);
            qx::Result<uint32_t> n = op.columnUInt32(2);
            if (!status.hasValue || !is_network.hasValue || !n.hasValue)
                return;
            if (is_network.value)
                grid.num_network_nodes += n.value;
            switch (GridNodeStatus_from_string(&status.value)) {
            case GRIDNODESTATUS_Pending: grid.stats.nodes_pending += n.value; break;
            case GRIDNODESTATUS_Ready:
            case GRIDNODESTATUS_Busy:
            case GRIDNODESTATUS_Error: grid.stats.nodes_connected += n.value; break;
            default: break;
            }
        });
    }
    // A P2P computer drops connected Slave nodes; a Slave drops every connected node but a Master.
    std::vector<NodeId> drop;
    {
        qx::DbOperation operation(*rejected);
        operation.bindString(1, GridNetworkMode_to_string(grid.options.network_mode));
        grid_each_row(operation, [&](qx::DbOperation& op) { drop.push_back(NodeId(op.columnInt64(0).value)); });
    }
    for (NodeId nodeId : drop)
        grid_disconnect_node(grid, grid_find_node(grid, nodeId));
}

static void grid_count_cameras(grid_t& grid)
{
    if (!grid.cameras_changed)
        return;
    grid.cameras_changed = false;
    grid.stats.cameras_connected = 0;
    grid.stats.cameras_present = 0;
    grid.stats.cameras_lost = 0;
    std::vector<CameraId> lost;
    qx::SchemaContext context;
    if (qx::DbStatement* mark = grid_statement(grid, GRIDSTMT_MarkCamerasLost)) {
        qx::DbTransaction transaction = context.beginTransaction();
        qx::DbOperation operation(*mark);
        if (!grid_each_row(operation, [&](qx::DbOperation& op) { lost.push_back(CameraId(op.columnInt64(0).value)); }))
            transaction.fail();
        operation.reset();
        if (!transaction.commit())
            lost.clear();
    }
    for (CameraId cameraId : lost)
        grid_camera_changed(grid, cameraId, CAMERAUPDATEFLAG_Status, 0, 0, false);
    qx::DbStatement* count = grid_statement(grid, GRIDSTMT_CountCameras);
    if (!count)
        return;
    qx::DbOperation operation(*count);
    grid_each_row(operation, [&](qx::DbOperation& op) {
        qx::Result<qx::String> status = op.columnString(0);
        qx::Result<uint32_t> n = op.columnUInt32(1);
        if (!status.hasValue || !n.hasValue)
            return;
        switch (CameraStatus_from_string(&status.value)) {
        case CAMERASTATUS_Lost: grid.stats.cameras_lost += n.value; break;
        case CAMERASTATUS_Disconnected: grid.stats.cameras_present += n.value; break;
        case CAMERASTATUS_Ready:
        case CAMERASTATUS_Busy:
        case CAMERASTATUS_Error:
            grid.stats.cameras_connected += n.value;
            grid.stats.cameras_present += n.value;
            break;
        default: break;
        }
    });
}

// Runs a one-row query and hands the row to read; false when the statement is missing or gave no row.
template <class Read>
static bool grid_query_row(qx::DbStatement* statement, Read read, const string_t* bind = nullptr)
{
    if (!statement)
        return false;
    qx::DbOperation operation(*statement);
    if (bind)
        operation.bindString(1, bind);
    qx::Result<qx::DbOperation::State> row = operation.step();
    if (!row.hasValue || row.value != qx::DbOperation::Row)
        return false;
    read(operation);
    return true;
}

// Every input of the warnings is a catalogue row (cameras, their properties, the nodes). While no row
// was written in this process the stored warnings stand, so an idle poll costs a counter read however
// many cameras there are; once a second the pass runs anyway, for a writer outside this process.
static bool grid_warnings_due(grid_t& grid)
{
    const uint64_t changes = db_change_count();
    const bool timer_ran_out = !stopwatch_update(grid.warnings_timer);
    if (grid.warnings_seen && changes == grid.warnings_change_count && !timer_ran_out)
        return false;
    grid.warnings_seen = true;
    grid.warnings_change_count = changes;
    stopwatch_start(grid.warnings_timer, GRID_WARNINGS_REFRESH_S, TIMEUNIT_Seconds);
    return true;
}

static void grid_update_warnings(grid_t& grid)
{
    if (!grid_warnings_due(grid))
        return;
    qx::gridwarnings_t now = grid.warnings;
    if (grid.local_node && grid_statement(grid, GRIDSTMT_CountVersionMismatch)) {
        const qx::NodeRecord local = grid_read_node(grid.local_node->nodeId);
        grid_query_row(
            grid_statement(grid, GRIDSTMT_CountVersionMismatch),
            [&](qx::DbOperation& op) { now.version_mismatch = op.columnInt64(0).value > 0; }, &local.version);
    }
    grid_query_row(grid_statement(grid, GRIDSTMT_CountLostAndLowPower), [&](qx::DbOperation& op) {
        now.lost_cameras = op.columnInt64(0).value > 0;
        now.low_battery = op.columnInt64(1).value > 0;
    });
    grid_query_row(grid_statement(grid, GRIDSTMT_LiveviewAndBatchMismatch), [&](qx::DbOperation& op) {
        now.liveview_mismatch = op.columnInt64(0).value > 0;
        now.batch_num_mismatch = op.columnInt64(1).value > 0;
    });
    if (qx::DbStatement* statement = grid_statement(grid, GRIDSTMT_PropertyMismatch)) {
        for (bool& flag : now.property_mismatch)
            flag = false;
        qx::DbOperation operation(*statement);
        grid_each_row(operation, [&](qx::DbOperation& op) {
            qx::Result<qx::String> name = op.columnString(0);
            const CameraPropertyType type =
                name.hasValue ? CameraPropertyType_from_string(&name.value) : CAMERAPROPERTYTYPE_Invalid;
            if (CameraPropertyType_is_valid(type))
                now.property_mismatch[type] = true;
        });
    }
    if (memcmp(&now, &grid.warnings, sizeof(now)) == 0)
        return;
    grid.warnings = now;
    grid_notify_warnings(grid, &grid.warnings);
}

static void grid_refresh_local_node(grid_t& grid)
{
    if (!grid.local_node || !grid.local_node->nodeId.isValid())
        return;
    corestats_update(grid.corestats);
    // The row is read only when one of its two figures is due: between those moments nothing here
    // could change it.
    const bool memory_due = !stopwatch_update(grid.local_node_timer);
    if (!grid.disk_space_changed && !memory_due)
        return;
    qx::NodeRecord record = grid_read_node(grid.local_node->nodeId);
    if (!record.id.isValid())
        return;
    bool changed = false;
    if (grid.disk_space_changed) {
        grid.disk_space_changed = false;
        const char* folder = string_cstr(&grid.options.camera.download_path);
        if (*folder) {
            if (!filesys_exists(folder))
                filesys_mkdir(folder);
            const int64_t free_bytes = static_cast<int64_t>(filesys_free_space(folder));
            if (free_bytes != record.disk_space) {
                record.disk_space = free_bytes;
                changed = true;
            }
        }
    }
    if (memory_due) {
        stopwatch_start(grid.local_node_timer, 1, TIMEUNIT_Seconds);
        const int64_t in_use = static_cast<int64_t>(grid.corestats.bytes);
        // Small swings are not written, so that the nodes table and NodeUpdated are not flooded.
        if (std::llabs(in_use - record.mem_usage) > GRID_MEMORY_STEP) {
            record.mem_usage = in_use;
            changed = true;
        }
    }
    if (changed && grid_write_node(record))
        grid_node_updated(grid, record.id, true);
}

void grid_bandwidth_pass(grid_t& grid, int64_t window_us)
{
    grid.stats.bandwidth_in = 0.0f;
    grid.stats.bandwidth_out = 0.0f;
    // The first pass runs before any window was timed: dividing by it would give infinities.
    if (grid.node_list.empty() || window_us <= 0)
        return;
    const double window = static_cast<double>(window_us);
    double sum_in = 0.0;
    double sum_out = 0.0;
    for (gridnode_t* node : grid.node_list) {
        const float received = static_cast<float>(node->bytes_in / window);
        const float sent = static_cast<float>(node->bytes_out / window);
        sum_in += node->bytes_in;
        sum_out += node->bytes_out;
        node->bytes_in = 0;
        node->bytes_out = 0;
        if (!node->nodeId.isValid())
            continue;
        qx::NodeRecord record = grid_read_node(node->nodeId);
        if (!record.id.isValid())
            continue;
        if (float_approx_ne(received, record.mps_in) || float_approx_ne(sent, record.mps_out)) {
            record.mps_in = received;
            record.mps_out = sent;
            grid_write_node(record);
        }
    }
    grid.stats.bandwidth_in = static_cast<float>(sum_in / window);
    grid.stats.bandwidth_out = static_cast<float>(sum_out / window);
}

void grid_poll(grid_t& grid)
{
    if (!grid.is_open)
        return;
    grid_read_timing_scale(grid);
    grid_liveview_tick(grid);
    grid_count_nodes(grid);
    grid_count_cameras(grid);
    grid_update_warnings(grid);
    grid_refresh_local_node(grid);
    if (!stopwatch_update(grid.ping_timer)) {
        grid_ping_nodes(grid);
        stopwatch_start(grid.ping_timer, 2, TIMEUNIT_Seconds);
    }
    if (!stopwatch_update(grid.bandwidth_timer)) {
        grid_bandwidth_pass(grid, stopwatch_elapsed(grid.bandwidth_timer, TIMEUNIT_Microseconds));
        stopwatch_start(grid.bandwidth_timer, 1, TIMEUNIT_Seconds);
    }
    for (gridnode_t* node : grid.node_list)
        if (!node->held.empty())
            gridnode_fail_held(*node, false);
    grid_poll_commands(grid);
    grid_poll_transfers(grid);
    grid_process_backups(grid);
    if (!grid.learned_nodes.empty())
        grid_poll_learned_nodes(grid, grid_learn_now(grid));
    grid_free_removed_nodes(grid);
}

// ---- options -------------------------------------------------------------------------------------

void grid_apply_options(grid_t& grid, const gridoptions_t& options)
{
    const char* folder = string_cstr(&options.camera.download_path);
    if (!string_eq(&options.camera.download_path, &grid.options.camera.download_path)) {
        const uint64_t free_bytes = *folder ? filesys_free_space(folder) : 0;
        if (free_bytes > 0)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "download folder updated (%.2f GB free): %s",
                       static_cast<double>(free_bytes) / 1073741824.0, folder);
        else
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "download folder updated (free space unknown): %s", folder);
        grid.disk_space_changed = true;
    }
    gridoptions_copy(grid.options, options);
    if (grid.local_node && grid.local_node->nodeId.isValid()) {
        qx::NodeRecord record = grid_read_node(grid.local_node->nodeId);
        if (record.id.isValid()) {
            string_copy(&record.name, &grid.options.camera.application_name);
            record.network_mode = grid.options.network_mode;
            record.is_liveview_consumer = grid.options.network_liveview_consumer;
            grid_write_node(record);
            grid_node_updated(grid, record.id, true);
        }
    }
    grid_send_options(grid, true);
}

bool grid_set_property(grid_t& grid, const cameraselection_t& selection, CameraPropertyType property,
                       const string_t* value)
{
    if (!cameraselection_is_valid(selection) || !CameraPropertyType_is_valid(property))
        return false;
    const string_t* text = value ? value : string_empty();
    if (grid.property_sink)
        grid.property_sink(selection, property, text);
    gridtask_SetProperty(grid, selection, property, text);
    return true;
}
