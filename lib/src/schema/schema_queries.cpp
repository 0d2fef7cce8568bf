// The schema context's whole-table and photo queries.
#include "qx/db/schemacontext.h"

#include "schema/schema_columns.h"
#include "schema/schema_query.h"

namespace qx {

using namespace schema;

namespace {

// Lists the ids of one whole table. Each table has its own slot in tls.tableIds, so the text is
// built and prepared on the first call for that table and reused afterwards; a slot that failed to
// prepare is tried again on the next call. The statement has no ORDER BY, so callers must not
// count on any order of the ids.
template <typename Id>
std::vector<Id> all_ids(SchemaThreadState& tls, DbTable table)
{
    DbStatement& statement = tls.tableIds[table];
    if (!statement.isPrepared()) {
        // A table name cannot be a bound SQL parameter, so it has to be written into the text. It
        // is derived from the DbTable value, not taken from a caller's string.
        const string_t* tableName = DbTable_to_string(table);
        qx_ASSERT(string_not_empty(tableName));
        String sql;
        string_format(&sql, "SELECT id FROM %s", string_cstr(tableName));
        statement.prepare(tls.connection, &sql);
    }
    // read_ids takes column 0 as a 64-bit integer, so id must stay the first column selected.
    return read_ids<Id>(statement);
}

} // namespace

std::vector<BarcodeId> SchemaContext::getAllBarcodeIds() { return all_ids<BarcodeId>(m_tls, DBTABLE_barcodes); }
std::vector<CameraMetadataId> SchemaContext::getAllCameraMetadataIds()
{
    return all_ids<CameraMetadataId>(m_tls, DBTABLE_camera_metadata);
}
std::vector<CameraModelId> SchemaContext::getAllCameraModelIds()
{
    return all_ids<CameraModelId>(m_tls, DBTABLE_camera_models);
}
std::vector<CameraPropertyId> SchemaContext::getAllCameraPropertyIds()
{
    return all_ids<CameraPropertyId>(m_tls, DBTABLE_camera_properties);
}
std::vector<CameraId> SchemaContext::getAllCameraIds() { return all_ids<CameraId>(m_tls, DBTABLE_cameras); }
std::vector<NodeId> SchemaContext::getAllNodeIds() { return all_ids<NodeId>(m_tls, DBTABLE_nodes); }
std::vector<PhotoId> SchemaContext::getAllPhotoIds() { return all_ids<PhotoId>(m_tls, DBTABLE_photos); }

std::vector<NodeId> SchemaContext::findNetworkNodeIds()
{
    DbStatement& statement = m_tls.networkNodeIds;
    // The newline after "-- 0" ends the SQL comment; with a space in its place, FROM and WHERE
    // would become part of that comment.
    if (!statement.isPrepared())
        statement.prepare(m_tls.connection, "SELECT id -- 0\nFROM nodes\nWHERE is_network = 1");
    return read_ids<NodeId>(statement);
}

// --- Photos -------------------------------------------------------------------------------------------

PhotoRecord SchemaContext::getPhoto(PhotoId photoId)
{
    // An invalid id is answered before the statement is prepared or stepped. The default record is
    // also what query_one gives when no row matches, so the caller sees one and the same none
    // value for both.
    if (!photoId.isValid())
        return PhotoRecord();
    return query_one<PhotoRecord>(
        m_tls, m_tls.getPhoto, [&](auto& op) { return op.bindPhotoId(photoId); }, read_record);
}

PhotoRecord SchemaContext::findPhotoByBarcodeId(BarcodeId barcodeId)
{
    if (!barcodeId.isValid())
        return PhotoRecord();
    return query_one<PhotoRecord>(
        m_tls, m_tls.findPhotoByBarcodeId, [&](auto& op) { return op.bindBarcodeId(barcodeId); },
        read_record);
}

// query_one steps the statement once, so at most one photo is read.
PhotoRecord SchemaContext::findPhotoByUuid(const string_t* uuid)
{
    if (string_is_empty(uuid))
        return PhotoRecord();
    return query_one<PhotoRecord>(
        m_tls, m_tls.findPhotoByUuid, [&](auto& op) { return op.bindUuid(uuid); }, read_record);
}

// The empty String means none here, and findPhotoIdByUuid answers an empty uuid with the none id,
// so the result can be passed on without a check in between.
String SchemaContext::getPhotoUuidById(PhotoId photoId)
{
    if (!photoId.isValid())
        return String();
    return query_one<String>(
        m_tls, m_tls.getPhotoUuidById, [&](auto& op) { return op.bindPhotoId(photoId); },
        [](auto& op) { return op.getUuid(); });
}

// A photo with no row gives CameraId(), that is -1, which the camera lookups in turn answer with
// their own none value.
CameraId SchemaContext::findCameraIdByPhotoId(PhotoId photoId)
{
    if (!photoId.isValid())
        return CameraId();
    return query_one<CameraId>(
        m_tls, m_tls.findCameraIdByPhotoId, [&](auto& op) { return op.bindPhotoId(photoId); },
        [](auto& op) { return op.getCameraId(); });
}

NodeId SchemaContext::findNodeIdByPhotoId(PhotoId photoId)
{
    if (!photoId.isValid())
        return NodeId();
    return query_one<NodeId>(
        m_tls, m_tls.findNodeIdByPhotoId, [&](auto& op) { return op.bindPhotoId(photoId); },
        [](auto& op) { return op.getNodeId(); });
}

PhotoId SchemaContext::findPhotoIdByUuid(const string_t* uuid)
{
    if (string_is_empty(uuid))
        return PhotoId();
    return query_one<PhotoId>(
        m_tls, m_tls.findPhotoIdByUuid, [&](auto& op) { return op.bindUuid(uuid); },
        [](auto& op) { return op.getPhotoId(); });
}

// The path is matched together with the camera, so both are required; if either is missing,
// nothing is run.
PhotoId SchemaContext::findPhotoByCameraAndOriginalPath(CameraId cameraId, const string_t* originalPath)
{
    if (!cameraId.isValid() || string_is_empty(originalPath))
        return PhotoId();
    // The && stops at the first bind that fails, and query_one then returns PhotoId() without
    // stepping, so the statement is not run with half of its parameters bound.
    return query_one<PhotoId>(
        m_tls, m_tls.findPhotoByCameraAndOriginalPath,
        [&](auto& op) { return op.bindCameraId(cameraId) && op.bindOriginalPath(originalPath); },
        [](auto& op) { return op.getPhotoId(); });
}

PhotoId SchemaContext::findPhotoByCameraAndPersistentId(CameraId cameraId, const string_t* persistentId)
{
    if (!cameraId.isValid() || string_is_empty(persistentId))
        return PhotoId();
    return query_one<PhotoId>(
        m_tls, m_tls.findPhotoByCameraAndPersistentId,
        [&](auto& op) { return op.bindCameraId(cameraId) && op.bindPersistentId(persistentId); },
        [](auto& op) { return op.getPhotoId(); });
}

// An empty list can mean an invalid camera, a bind that failed or simply no matching photo; the
// location is passed on unchecked.
std::vector<PhotoId> SchemaContext::findPhotoIdsByCameraIdLocation(CameraId cameraId, PhotoLocation location)
{
    if (!cameraId.isValid())
        return {};
    return query_list<PhotoId>(
        m_tls, m_tls.findPhotoIdsByCameraIdLocation,
        [&](auto& op) { return op.bindCameraId(cameraId) && op.bindLocation(location); },
        [](auto& op) { return op.getPhotoId(); });
}

// With no parameters to bind, no_bind just returns true, which query_list needs before it will
// read any rows.
std::vector<std::pair<PhotoId, PhotoLocation>> SchemaContext::findPhotoIdsWithLocation()
{
    return query_list<std::pair<PhotoId, PhotoLocation>>(
        m_tls, m_tls.findPhotoIdsWithLocation, no_bind, [](auto& op) { return op.getPhotoIdAndLocation(); });
}

// An invalid node gives an empty list; it does not widen the query to the photos of every node.
std::vector<std::pair<PhotoId, PhotoLocation>> SchemaContext::findPhotoIdsWithLocationByNodeId(NodeId nodeId)
{
    if (!nodeId.isValid())
        return {};
    return query_list<std::pair<PhotoId, PhotoLocation>>(
        m_tls, m_tls.findPhotoIdsWithLocationByNodeId, [&](auto& op) { return op.bindNodeId(nodeId); },
        [](auto& op) { return op.getPhotoIdAndLocation(); });
}

// Runs upsertPhoto, not a plain insert, so a uuid that is already stored leads to that row being
// overwritten. The return value is the id the statement gave, or -1 when the write was refused or
// failed.
PhotoId SchemaContext::insertPhoto(DbTransaction& transaction, const PhotoRecord& record)
{
    qx_ASSERT(string_not_empty(record.uuid));
    if (!string_not_empty(record.uuid))
        return refuse<PhotoId>(transaction);  // an empty uuid would overwrite the last such photo
    return write<PhotoId>(m_tls, transaction, m_tls.upsertPhoto, [&](auto& op) { return op.bindPhoto(record); });
}

PhotoId SchemaContext::updatePhotoLocation(DbTransaction& transaction, PhotoId photoId, PhotoLocation location,
                                           bool isSaved)
{
    // The test after the assertion repeats its condition, so that a bad id still fails the
    // transaction where the assertion does not stop the program.
    qx_ASSERT(photoId.isValid());
    if (!photoId.isValid())
        return refuse<PhotoId>(transaction);
    return write<PhotoId>(m_tls, transaction, m_tls.updatePhotoLocation, [&](auto& op) {
        return op.bindPhotoId(photoId) && op.bindLocation(location) && op.bindIsSaved(isSaved);
    });
}

// Only the photo id is checked; the node id goes to the bind as it is.
PhotoId SchemaContext::updatePhotoNodeId(DbTransaction& transaction, PhotoId photoId, NodeId nodeId)
{
    qx_ASSERT(photoId.isValid());
    if (!photoId.isValid())
        return refuse<PhotoId>(transaction);
    return write<PhotoId>(m_tls, transaction, m_tls.updatePhotoNodeId,
                          [&](auto& op) { return op.bindPhotoId(photoId) && op.bindNodeId(nodeId); });
}

} // namespace qx
