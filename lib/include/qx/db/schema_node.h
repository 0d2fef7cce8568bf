// Typed statements and operations of the nodes table.
#pragma once

#include "qx/db/records.h"
#include "qx/db/schema_statement.h"

#include <utility>

namespace qx {

// Moves node data between records and the parameters and columns of the nodes table. A caller
// picks the row through ?1, by id or by address as the statement's SQL requires, adds ?2 for the
// short updates, then steps and reads. All statements share these binders and readers, so matching
// them to the SQL is up to the caller.
class NodeOperation : public DbOperation
{
public:
    explicit NodeOperation(DbStatement& statement) : DbOperation(statement) {}

    bool bindNodeId(NodeId id) { return bindInt64(1, id.id); }
    bool bindAddress(const string_t* address) { return bindString(1, address); }
    // Leaves ?1 untouched; the caller must bind the row's key as well.
    bool bindStatus(GridNodeStatus status);                             // ?2
    // Shares ?2 with bindStatus, so the two belong to different statements; calling both on one
    // operation keeps only the later value.
    bool bindTransferRate(float rate) { return bindFloat(2, rate); }    // ?2
    // ?1 to ?18: the record in column order; stops at the first failed bind.
    bool bindNode(const NodeRecord& record);

    Result<NodeRecord> getRecord();
    Result<NodeId> getNodeId();
    // Reads column 0, so it does not fit the statements whose first column is the node id.
    Result<String> getAddress() { return columnString(0); }
    Result<std::pair<NodeId, String>> getNodeIdAndAddress();
    Result<std::pair<NodeId, GridNodeStatus>> getNodeIdAndStatus();
};

qx_DB_OPERATION(GetNode, NodeOperation)
qx_DB_OPERATION(FindNodeByAddress, NodeOperation)
qx_DB_OPERATION(FindNodeIdByAddress, NodeOperation)
qx_DB_OPERATION(GetNodeAddressById, NodeOperation)
qx_DB_OPERATION(FindNodeIdsWithAddress, NodeOperation)
qx_DB_OPERATION(FindNodeIdsWithStatus, NodeOperation)
qx_DB_OPERATION(InsertNode, NodeOperation)
qx_DB_OPERATION(UpdateNode, NodeOperation)
qx_DB_OPERATION(UpdateNodeStatus, NodeOperation)
qx_DB_OPERATION(UpdateNodeTransferRate, NodeOperation)
qx_DB_OPERATION(DeleteNode, NodeOperation)

qx_DB_STATEMENT(GetNode, GetNodeOperation)
qx_DB_STATEMENT(FindNodeByAddress, FindNodeByAddressOperation)
qx_DB_STATEMENT(FindNodeIdByAddress, FindNodeIdByAddressOperation)
qx_DB_STATEMENT(GetNodeAddressById, GetNodeAddressByIdOperation)
qx_DB_STATEMENT(FindNodeIdsWithAddress, FindNodeIdsWithAddressOperation)
qx_DB_STATEMENT(FindNodeIdsWithStatus, FindNodeIdsWithStatusOperation)
qx_DB_STATEMENT(InsertNode, InsertNodeOperation)
qx_DB_STATEMENT(UpdateNode, UpdateNodeOperation)
qx_DB_STATEMENT(UpdateNodeStatus, UpdateNodeStatusOperation)
qx_DB_STATEMENT(UpdateNodeTransferRate, UpdateNodeTransferRateOperation)
qx_DB_STATEMENT(DeleteNode, DeleteNodeOperation)

} // namespace qx
