// The schema context's camera, camera model and node queries.
#include "qx/db/schemacontext.h"

#include "schema/schema_columns.h"
#include "schema/schema_query.h"

namespace qx {

using namespace schema;

// --- Cameras ------------------------------------------------------------------------------------------

CameraRecord SchemaContext::getCamera(CameraId cameraId)
{
    // The lookups in this section test their key first and return the none value of their result
    // type, so an invalid id or empty text costs no database work.
    if (!cameraId.isValid())
        return CameraRecord();
    return query_one<CameraRecord>(m_tls, m_tls.getCamera, [&](auto& op) { return op.bindCameraId(cameraId); },
                                   read_record);
}

// Goes from photo to camera in one statement, in place of findCameraIdByPhotoId followed by
// getCamera.
CameraRecord SchemaContext::findCameraByPhotoId(PhotoId photoId)
{
    if (!photoId.isValid())
        return CameraRecord();
    return query_one<CameraRecord>(m_tls, m_tls.findCameraByPhotoId,
                                   [&](auto& op) { return op.bindPhotoId(photoId); }, read_record);
}

// upsertCamera also relies on this lookup: it passes the record's uuid as the key to find the
// model already stored, and needs the default record when there is no such camera.
CameraRecord SchemaContext::findCameraByKey(const string_t* key)
{
    if (string_is_empty(key))
        return CameraRecord();
    return query_one<CameraRecord>(m_tls, m_tls.findCameraByKey, [&](auto& op) { return op.bindKey(key); },
                                   read_record);
}

// An unknown camera gives the empty String, which findCameraByKey in turn answers with a default
// record.
String SchemaContext::getCameraKeyById(CameraId cameraId)
{
    if (!cameraId.isValid())
        return String();
    return query_one<String>(m_tls, m_tls.getCameraKeyById, [&](auto& op) { return op.bindCameraId(cameraId); },
                             [](auto& op) { return op.getKey(); });
}

CameraId SchemaContext::findCameraIdByUuid(const string_t* uuid)
{
    if (string_is_empty(uuid))
        return CameraId();
    return query_one<CameraId>(m_tls, m_tls.findCameraIdByUuid, [&](auto& op) { return op.bindUuid(uuid); },
                               [](auto& op) { return op.getCameraId(); });
}

NodeId SchemaContext::findNodeIdByCameraId(CameraId cameraId)
{
    if (!cameraId.isValid())
        return NodeId();
    return query_one<NodeId>(m_tls, m_tls.findNodeIdByCameraId, [&](auto& op) { return op.bindCameraId(cameraId); },
                             [](auto& op) { return op.getNodeId(); });
}

// Cameras come in the order the statement yields them. If a step fails partway, query_list returns
// the ids read so far, so a short list is not proof that the group holds no more.
std::vector<CameraId> SchemaContext::findCameraIdsByGroup(const string_t* group)
{
    if (string_is_empty(group))
        return {};
    return query_list<CameraId>(m_tls, m_tls.findCameraIdsByGroup, [&](auto& op) { return op.bindGroup(group); },
                                [](auto& op) { return op.getCameraId(); });
}

std::vector<CameraId> SchemaContext::findCameraIdsByNodeId(NodeId nodeId)
{
    if (!nodeId.isValid())
        return {};
    return query_list<CameraId>(m_tls, m_tls.findCameraIdsByNodeId, [&](auto& op) { return op.bindNodeId(nodeId); },
                                [](auto& op) { return op.getCameraId(); });
}

// Takes no parameters and reads both ids from the same row, so a caller can map all cameras to
// nodes without one findNodeIdByCameraId call per camera.
std::vector<std::pair<CameraId, NodeId>> SchemaContext::findCameraIdsWithNodeId()
{
    return query_list<std::pair<CameraId, NodeId>>(m_tls, m_tls.findCameraIdsWithNodeId, no_bind,
                                                    [](auto& op) { return op.getCameraIdAndNodeId(); });
}

std::vector<std::pair<CameraId, CameraStatus>> SchemaContext::findCameraIdsWithStatus()
{
    return query_list<std::pair<CameraId, CameraStatus>>(m_tls, m_tls.findCameraIdsWithStatus, no_bind,
                                                         [](auto& op) { return op.getCameraIdAndStatus(); });
}

// The model and the key are required, while the serial number is passed on unchecked and may be
// empty. A refusal marks the whole transaction as failed, so earlier writes in it are rolled back
// too.
CameraId SchemaContext::insertOrIgnoreCamera(DbTransaction& transaction, CameraModelId modelId, const string_t* key,
                                             const string_t* serialNumber)
{
    qx_ASSERT(modelId.isValid());
    qx_ASSERT(string_not_empty(key));
    if (!modelId.isValid() || string_is_empty(key))
        return refuse<CameraId>(transaction);
    return write<CameraId>(m_tls, transaction, m_tls.insertOrIgnoreCamera,
                           [&](auto& op) { return op.bindCamera(modelId, key, serialNumber); });
}

// The uuid is the only field checked. Unlike upsertCamera, this method does not fill in a missing
// camera model: the record is bound just as it was given.
CameraId SchemaContext::updateCamera(DbTransaction& transaction, const CameraRecord& record)
{
    qx_ASSERT(string_not_empty(record.uuid));
    if (!string_not_empty(record.uuid))
        return refuse<CameraId>(transaction);
    return write<CameraId>(m_tls, transaction, m_tls.updateCamera, [&](auto& op) { return op.bindCamera(record); });
}

// Stores a camera whether or not it already has a row. A record that names a model is written
// directly; one without a model first gets an id from the stored camera or from the shared blank
// model row, all within the caller's transaction.
CameraId SchemaContext::upsertCamera(DbTransaction& transaction, const CameraRecord& record)
{
    qx_ASSERT(string_not_empty(record.uuid));
    if (!string_not_empty(record.uuid))
        return refuse<CameraId>(transaction);
    // For example, a record with model id 7 is written here as it stands, and neither the stored
    // camera nor camera_models is looked at.
    if (record.camera_model_id.isValid())
        return write<CameraId>(m_tls, transaction, m_tls.upsertCamera,
                               [&](auto& op) { return op.bindCamera(record); });
    // The row must name a model: the one stored, else a row of no make and no name, made on first need
    // (reference data never holds it, and it reads as no model wherever makes and names are shown).
    CameraRecord filed = record;
    // The work is done on a copy because the caller's record is const. If the camera is stored
    // with model 7, the copy gets 7 and the known model survives an update that does not mention
    // one; with no stored row, the default record leaves the id invalid.
    filed.camera_model_id = findCameraByKey(&record.uuid).camera_model_id;
    if (!filed.camera_model_id.isValid()) {
        // DO UPDATE SET make = make changes nothing, but it makes RETURNING yield the id on a
        // conflict as well; DO NOTHING would return no row. If the first camera without a model
        // creates blank row 12, the next one conflicts with it and gets 12 again. The conflict
        // target needs a unique constraint on (make, model). The statement is local, so it is
        // prepared each time this branch runs.
        DbStatement statement(m_tls.connection,
                              "INSERT INTO camera_models (make, model) VALUES ('', '') "
                              "ON CONFLICT (make, model) DO UPDATE SET make = make RETURNING id");
        // The operation refers to the statement, so the statement has to be declared first and
        // outlive it.
        DbOperation op(statement);
        if (transaction.execute(op))
            filed.camera_model_id = CameraModelId(op.lastRowId());
        // Still invalid means the blank row could not be made or found. The camera is then not
        // written at all, since its row must name a model.
        if (!filed.camera_model_id.isValid())
            return refuse<CameraId>(transaction);
    }
    return write<CameraId>(m_tls, transaction, m_tls.upsertCamera, [&](auto& op) { return op.bindCamera(filed); });
}

// --- Camera models ------------------------------------------------------------------------------------

CameraModelRecord SchemaContext::getCameraModel(CameraModelId modelId)
{
    if (!modelId.isValid())
        return CameraModelRecord();
    return query_one<CameraModelRecord>(m_tls, m_tls.getCameraModel,
                                        [&](auto& op) { return op.bindCameraModelId(modelId); }, read_record);
}

CameraModelRecord SchemaContext::findCameraModelByCameraId(CameraId cameraId)
{
    if (!cameraId.isValid())
        return CameraModelRecord();
    return query_one<CameraModelRecord>(m_tls, m_tls.findCameraModelByCameraId,
                                        [&](auto& op) { return op.bindCameraId(cameraId); }, read_record);
}

// Both parts are required, so the blank row made by upsertCamera cannot be found through this
// lookup, though getCameraModel can still read it by id.
CameraModelRecord SchemaContext::findCameraModelByMakeAndModel(const string_t* make, const string_t* model)
{
    if (string_is_empty(make) || string_is_empty(model))
        return CameraModelRecord();
    return query_one<CameraModelRecord>(m_tls, m_tls.findCameraModelByMakeAndModel,
                                        [&](auto& op) { return op.bindMakeAndModel(make, model); }, read_record);
}

// Refuses an empty make or model, which leaves upsertCamera as the one method here that creates
// the row with both empty.
CameraModelId SchemaContext::insertCameraModel(DbTransaction& transaction, const CameraModelRecord& record)
{
    qx_ASSERT(string_not_empty(record.make) && string_not_empty(record.model));
    if (!(string_not_empty(record.make) && string_not_empty(record.model)))
        return refuse<CameraModelId>(transaction);
    return write<CameraModelId>(m_tls, transaction, m_tls.insertCameraModel,
                                [&](auto& op) { return op.bindModel(record); });
}

CameraModelId SchemaContext::insertCameraModelMakeModel(DbTransaction& transaction, const string_t* make,
                                                        const string_t* model)
{
    // Only make and model are filled in; the other fields keep the defaults of CameraModelRecord.
    // The check for empty text is left to insertCameraModel, which fails the transaction if either
    // is empty.
    CameraModelRecord record;
    string_copy(&record.make, make);
    string_copy(&record.model, model);
    return insertCameraModel(transaction, record);
}

// --- Nodes --------------------------------------------------------------------------------------------

NodeRecord SchemaContext::getNode(NodeId nodeId)
{
    if (!nodeId.isValid())
        return NodeRecord();
    return query_one<NodeRecord>(m_tls, m_tls.getNode, [&](auto& op) { return op.bindNodeId(nodeId); }, read_record);
}

NodeRecord SchemaContext::findNodeByAddress(const string_t* address)
{
    if (string_is_empty(address))
        return NodeRecord();
    return query_one<NodeRecord>(m_tls, m_tls.findNodeByAddress, [&](auto& op) { return op.bindAddress(address); },
                                 read_record);
}

String SchemaContext::getNodeAddressById(NodeId nodeId)
{
    if (!nodeId.isValid())
        return String();
    return query_one<String>(m_tls, m_tls.getNodeAddressById, [&](auto& op) { return op.bindNodeId(nodeId); },
                             [](auto& op) { return op.getAddress(); });
}

// Reads just the id; findNodeByAddress takes the same key and returns the whole record.
NodeId SchemaContext::findNodeIdByAddress(const string_t* address)
{
    if (string_is_empty(address))
        return NodeId();
    return query_one<NodeId>(m_tls, m_tls.findNodeIdByAddress, [&](auto& op) { return op.bindAddress(address); },
                             [](auto& op) { return op.getNodeId(); });
}

// Each pair is read from a single row. A row whose values cannot be read is left out, so the list
// may be shorter than the table.
std::vector<std::pair<NodeId, String>> SchemaContext::findNodeIdsWithAddress()
{
    return query_list<std::pair<NodeId, String>>(m_tls, m_tls.findNodeIdsWithAddress, no_bind,
                                                  [](auto& op) { return op.getNodeIdAndAddress(); });
}

std::vector<std::pair<NodeId, GridNodeStatus>> SchemaContext::findNodeIdsWithStatus()
{
    return query_list<std::pair<NodeId, GridNodeStatus>>(m_tls, m_tls.findNodeIdsWithStatus, no_bind,
                                                          [](auto& op) { return op.getNodeIdAndStatus(); });
}

// The address is the required key of a node, as the uuid is for a camera. The new id comes from
// the statement itself, so the caller need not look the node up again by address.
NodeId SchemaContext::insertNode(DbTransaction& transaction, const NodeRecord& record)
{
    qx_ASSERT(string_not_empty(record.address));
    if (!string_not_empty(record.address))
        return refuse<NodeId>(transaction);
    return write<NodeId>(m_tls, transaction, m_tls.insertNode, [&](auto& op) { return op.bindNode(record); });
}

// Checks the address and not the record's id, so a caller must fill in the address even when only
// other fields have changed.
NodeId SchemaContext::updateNode(DbTransaction& transaction, const NodeRecord& record)
{
    qx_ASSERT(string_not_empty(record.address));
    if (!string_not_empty(record.address))
        return refuse<NodeId>(transaction);
    return write<NodeId>(m_tls, transaction, m_tls.updateNode, [&](auto& op) { return op.bindNode(record); });
}

// Needs only the id and the new status, so a caller does not have to load and rewrite a whole
// NodeRecord as updateNode would require.
NodeId SchemaContext::updateNodeStatus(DbTransaction& transaction, NodeId nodeId, GridNodeStatus status)
{
    qx_ASSERT(nodeId.isValid());
    if (!nodeId.isValid())
        return refuse<NodeId>(transaction);
    return write<NodeId>(m_tls, transaction, m_tls.updateNodeStatus,
                         [&](auto& op) { return op.bindNodeId(nodeId) && op.bindStatus(status); });
}

// The rate is bound as given, with no check of its range here.
NodeId SchemaContext::updateNodeTransferRate(DbTransaction& transaction, NodeId nodeId, float transferRate)
{
    qx_ASSERT(nodeId.isValid());
    if (!nodeId.isValid())
        return refuse<NodeId>(transaction);
    return write<NodeId>(m_tls, transaction, m_tls.updateNodeTransferRate,
                         [&](auto& op) { return op.bindNodeId(nodeId) && op.bindTransferRate(transferRate); });
}

void SchemaContext::deleteNode(DbTransaction& transaction, NodeId nodeId)
{
    // Unlike the other writers, an invalid id is not an error: nothing is deleted and the
    // transaction is not marked as failed, so the caller's other writes can still be committed.
    if (!nodeId.isValid())
        return;
    // The id that write returns is dropped, so this method itself does not tell the caller whether
    // a row was deleted.
    write<NodeId>(m_tls, transaction, m_tls.deleteNode, [&](auto& op) { return op.bindNodeId(nodeId); });
}

} // namespace qx
