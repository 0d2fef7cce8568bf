// The nodes table: column list, SQL texts, whole-row binder and reader.
#include "qx/db/schema_node.h"

#include "schema/schema_columns.h"

namespace qx {

namespace {

// The written node columns after id, in row order (index = parameter number); created_at follows.
#define qx_NODE_COLUMNS(C)                                                                                 \
    C(address) C(endpoint) C(name) C(status) C(network_mode) C(is_manual) C(is_network)                    \
    C(is_liveview_consumer) C(transfer_rate) C(mps_in) C(mps_out) C(ping) C(disk_space) C(mem_usage)       \
    C(version) C(platform) C(offset_from_localtime_ms) C(init_ms)

// Generates the larger nodes statements and moves rows to and from NodeRecord, all from one macro
// list. Its 18 entries are parameters 1 to 18 when writing and result columns 1 to 18 when
// reading, with id at 0 and created_at at 19. A column added to the list reaches the SQL, binder
// and reader together. The address must stay first, since the update uses ?1 as its key.
const std::vector<std::string>& node_columns()
{
    static const std::vector<std::string> names = [] {
        schema::columnlist_t list;
#define C(m) schema::columns_add(list, #m);
        qx_NODE_COLUMNS(C)
#undef C
        return list.names;
    }();
    return names;
}

// created_at goes last so that it does not shift the shared numbering.
std::string node_row()
{
    return "id, " + schema::sql_names(node_columns()) + ", created_at";
}

} // namespace

// Parameter 2 belongs to the short status update; in the whole-row texts status is parameter 4.
bool NodeOperation::bindStatus(GridNodeStatus status)
{
    return schema::bind(*this, 2, status);
}

bool NodeOperation::bindNode(const NodeRecord& record)
{
    int32_t i = 1;
    bool ok = true;
// Once a bind fails, the short circuit skips the remaining binds and their increments, and the
// method returns false.
#define C(m) ok = ok && schema::bind(*this, i++, record.m);
    qx_NODE_COLUMNS(C)
#undef C
    return ok;
}

Result<NodeRecord> NodeOperation::getRecord()
{
    const Result<int64_t> id = columnInt64(0);
    if (!id.hasValue)
        return Result<NodeRecord>();
    NodeRecord record;
    record.id = NodeId(id.value);
    int32_t i = 1;
// After the 18 columns i is 19, which is where node_row places created_at.
#define C(m) schema::read(*this, i++, record.m);
    qx_NODE_COLUMNS(C)
#undef C
    schema::read(*this, i, record.created_at);
    return Result<NodeRecord>(std::move(record));
}

// Reads the id that the insert and update texts return. An update that matched no node has no such
// row.
Result<NodeId> NodeOperation::getNodeId()
{
    const Result<int64_t> v = columnInt64(0);
    return v.hasValue ? Result<NodeId>(NodeId(v.value)) : Result<NodeId>();
}

Result<std::pair<NodeId, String>> NodeOperation::getNodeIdAndAddress()
{
    const Result<int64_t> id = columnInt64(0);
    // Not const, so that the text can be moved into the pair below.
    Result<String> address = columnString(1);
    if (!id.hasValue || !address.hasValue)
        return Result<std::pair<NodeId, String>>();
    return Result<std::pair<NodeId, String>>(std::make_pair(NodeId(id.value), std::move(address.value)));
}

// Expects id and status as the first two columns, in that order. If either is missing, the whole
// result is empty.
Result<std::pair<NodeId, GridNodeStatus>> NodeOperation::getNodeIdAndStatus()
{
    const Result<int64_t> id = columnInt64(0);
    const Result<String> status = columnString(1);
    if (!id.hasValue || !status.hasValue)
        return Result<std::pair<NodeId, GridNodeStatus>>();
    // A stored text that names no status still gives a result, holding the invalid value.
    return Result<std::pair<NodeId, GridNodeStatus>>(
        std::make_pair(NodeId(id.value), GridNodeStatus_from_string(&status.value)));
}

const char* GetNodeStatement::sqlText()
{
    static const std::string sql = "SELECT " + node_row() + " FROM nodes WHERE id = ?1";
    return sql.c_str();
}
const char* FindNodeByAddressStatement::sqlText()
{
    static const std::string sql = "SELECT " + node_row() + " FROM nodes WHERE address = ?1";
    return sql.c_str();
}
const char* FindNodeIdByAddressStatement::sqlText() { return "SELECT id FROM nodes WHERE address = ?1"; }
const char* GetNodeAddressByIdStatement::sqlText() { return "SELECT address FROM nodes WHERE id = ?1"; }
const char* FindNodeIdsWithAddressStatement::sqlText() { return "SELECT id, address FROM nodes"; }
const char* FindNodeIdsWithStatusStatement::sqlText() { return "SELECT id, status FROM nodes"; }
const char* InsertNodeStatement::sqlText()
{
    // Names and parameters come from the same list, so their counts agree. id and created_at are
    // not supplied by this insert.
    static const std::string sql = "INSERT INTO nodes (" + schema::sql_names(node_columns()) + ") VALUES (" +
                                   schema::sql_params(node_columns().size()) + ") RETURNING id";
    return sql.c_str();
}
const char* UpdateNodeStatement::sqlText()
{
    static const std::string sql =
        "UPDATE nodes SET " +
        schema::sql_assign(std::vector<std::string>(node_columns().begin() + 1, node_columns().end()), 2) +
        " WHERE address = ?1 RETURNING id";
    return sql.c_str();
}
// Returns the id only if the node exists, which tells a caller whether anything was updated.
const char* UpdateNodeStatusStatement::sqlText() { return "UPDATE nodes SET status = ?2 WHERE id = ?1 RETURNING id"; }
const char* UpdateNodeTransferRateStatement::sqlText()
{
    return "UPDATE nodes SET transfer_rate = ?2 WHERE id = ?1 RETURNING id";
}
// Has no RETURNING clause, so it produces no id row to read.
const char* DeleteNodeStatement::sqlText() { return "DELETE FROM nodes WHERE id = ?1"; }

} // namespace qx
