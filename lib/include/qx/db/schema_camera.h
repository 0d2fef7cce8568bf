// Typed statements and operations of the cameras and camera_models tables.
#pragma once

#include "qx/db/records.h"
#include "qx/db/schema_statement.h"

#include <utility>

namespace qx {

// Moves camera and camera model data between records and SQL parameters or columns. A caller makes
// the operation belonging to a statement, binds, steps to a row, reads it and resets. The binders
// and readers sit in one base class per table, so the compiler does not check that the one called
// fits the statement's SQL. The single-value binders here all write ?1, so a second call replaces
// the first value.
class CameraOperation : public DbOperation
{
public:
    explicit CameraOperation(DbStatement& statement) : DbOperation(statement) {}

    // An invalid id is bound as -1, not as NULL, so the statement still runs and compares against
    // -1.
    bool bindCameraId(CameraId id) { return bindInt64(1, id.id); }
    bool bindKey(const string_t* key) { return bindString(1, key); }
    bool bindUuid(const string_t* uuid) { return bindString(1, uuid); }
    bool bindPhotoId(PhotoId id) { return bindInt64(1, id.id); }
    bool bindNodeId(NodeId id) { return bindInt64(1, id.id); }
    bool bindGroup(const string_t* group) { return bindString(1, group); }
    // Insert-or-ignore: ?1 model, ?2 key, ?3 serial number.
    bool bindCamera(CameraModelId modelId, const string_t* key, const string_t* serialNumber);
    // Upsert: ?1 to ?59, the record in column order (model id first, then the key).
    bool bindCamera(const CameraRecord& record);

    Result<CameraRecord> getRecord();
    Result<CameraId> getCameraId();
    Result<NodeId> getNodeId();
    // Reads column 0 whatever the statement selected, so use it only where the key is the first
    // column. The result is empty when no row is current.
    Result<String> getKey() { return columnString(0); }
    // Both ids come from the same row, which spares a second query for each camera in a list.
    Result<std::pair<CameraId, NodeId>> getCameraIdAndNodeId();
    Result<std::pair<CameraId, CameraStatus>> getCameraIdAndStatus();
};

// The update numbers the key ?1 and the model id ?2.
class UpdateCameraOperation : public CameraOperation
{
public:
    explicit UpdateCameraOperation(DbStatement& statement) : CameraOperation(statement) {}
    // Hides both bindCamera overloads of the base class. It is not virtual: called through a
    // CameraOperation reference, the upsert's binder would run instead and put the model id in ?1,
    // where this update expects the key.
    bool bindCamera(const CameraRecord& record);
};

// Each statement below names its operation type, so the operations must be declared first.
// UpdateCamera has no entry in this list because its operation is the class written out above.
qx_DB_OPERATION(GetCamera, CameraOperation)
qx_DB_OPERATION(FindCameraByKey, CameraOperation)
qx_DB_OPERATION(FindCameraByPhotoId, CameraOperation)
qx_DB_OPERATION(FindCameraIdByUuid, CameraOperation)
qx_DB_OPERATION(GetCameraKeyById, CameraOperation)
qx_DB_OPERATION(FindNodeIdByCameraId, CameraOperation)
qx_DB_OPERATION(FindCameraIdsByNodeId, CameraOperation)
qx_DB_OPERATION(FindCameraIdsByGroup, CameraOperation)
qx_DB_OPERATION(FindCameraIdsWithNodeId, CameraOperation)
qx_DB_OPERATION(FindCameraIdsWithStatus, CameraOperation)
qx_DB_OPERATION(InsertOrIgnoreCamera, CameraOperation)
qx_DB_OPERATION(UpsertCamera, CameraOperation)

qx_DB_STATEMENT(GetCamera, GetCameraOperation)
qx_DB_STATEMENT(FindCameraByKey, FindCameraByKeyOperation)
qx_DB_STATEMENT(FindCameraByPhotoId, FindCameraByPhotoIdOperation)
qx_DB_STATEMENT(FindCameraIdByUuid, FindCameraIdByUuidOperation)
qx_DB_STATEMENT(GetCameraKeyById, GetCameraKeyByIdOperation)
qx_DB_STATEMENT(FindNodeIdByCameraId, FindNodeIdByCameraIdOperation)
qx_DB_STATEMENT(FindCameraIdsByNodeId, FindCameraIdsByNodeIdOperation)
qx_DB_STATEMENT(FindCameraIdsByGroup, FindCameraIdsByGroupOperation)
qx_DB_STATEMENT(FindCameraIdsWithNodeId, FindCameraIdsWithNodeIdOperation)
qx_DB_STATEMENT(FindCameraIdsWithStatus, FindCameraIdsWithStatusOperation)
qx_DB_STATEMENT(InsertOrIgnoreCamera, InsertOrIgnoreCameraOperation)
qx_DB_STATEMENT(UpdateCamera, UpdateCameraOperation)
qx_DB_STATEMENT(UpsertCamera, UpsertCameraOperation)

class CameraModelOperation : public DbOperation
{
public:
    explicit CameraModelOperation(DbStatement& statement) : DbOperation(statement) {}

    bool bindCameraModelId(CameraModelId id) { return bindInt64(1, id.id); }
    bool bindCameraId(CameraId id) { return bindInt64(1, id.id); }
    bool bindMakeAndModel(const string_t* make, const string_t* model)
    {
        // The second bind is skipped when the first fails, so false means that at least one
        // parameter is not set and the statement should not be stepped.
        return bindString(1, make) && bindString(2, model);
    }
    // ?1 to ?6: the record in column order.
    bool bindModel(const CameraModelRecord& record);

    Result<CameraModelRecord> getRecord();
};

qx_DB_OPERATION(GetCameraModel, CameraModelOperation)
qx_DB_OPERATION(FindCameraModelByMakeAndModel, CameraModelOperation)
qx_DB_OPERATION(FindCameraModelByCameraId, CameraModelOperation)
qx_DB_OPERATION(InsertCameraModel, CameraModelOperation)

qx_DB_STATEMENT(GetCameraModel, GetCameraModelOperation)
qx_DB_STATEMENT(FindCameraModelByMakeAndModel, FindCameraModelByMakeAndModelOperation)
qx_DB_STATEMENT(FindCameraModelByCameraId, FindCameraModelByCameraIdOperation)
qx_DB_STATEMENT(InsertCameraModel, InsertCameraModelOperation)

} // namespace qx
