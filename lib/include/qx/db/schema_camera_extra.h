// Typed statements and operations of the camera_metadata and camera_properties tables.
#pragma once

#include "qx/db/records.h"
#include "qx/db/schema_statement.h"

namespace qx {

class CameraMetadataOperation : public DbOperation
{
public:
    explicit CameraMetadataOperation(DbStatement& statement) : DbOperation(statement) {}

    bool bindCameraMetadataId(CameraMetadataId id) { return bindInt64(1, id.id); }
    bool bindCameraId(CameraId id) { return bindInt64(1, id.id); }
    bool bindCameraUuid(const string_t* uuid) { return bindString(1, uuid); }
    bool bindPhotoId(PhotoId id) { return bindInt64(1, id.id); }
    bool bindCameraIdAndName(CameraId id, const string_t* name) { return bindInt64(1, id.id) && bindString(2, name); }
    // ?1 to ?7: the record in column order.
    bool bindMetadata(const CameraMetadataRecord& record);

    Result<CameraMetadataRecord> getRecord();
    Result<CameraMetadataId> getCameraMetadataId();
};

// The update by camera: reports a record without a camera, then binds as the others.
class InsertCameraMetadataOperation : public CameraMetadataOperation
{
public:
    explicit InsertCameraMetadataOperation(DbStatement& statement) : CameraMetadataOperation(statement) {}
    bool bindMetadata(const CameraMetadataRecord& record);
};

qx_DB_OPERATION(GetCameraMetadata, CameraMetadataOperation)
qx_DB_OPERATION(FindCameraMetadataByCameraId, CameraMetadataOperation)
qx_DB_OPERATION(FindCameraMetadataByCameraUuid, CameraMetadataOperation)
qx_DB_OPERATION(FindCameraMetadataByPhotoId, CameraMetadataOperation)
qx_DB_OPERATION(FindCameraMetadataIdByPhotoId, CameraMetadataOperation)
qx_DB_OPERATION(InsertOrIgnoreCameraMetadata, CameraMetadataOperation)
qx_DB_OPERATION(UpsertCameraMetadata, CameraMetadataOperation)

qx_DB_STATEMENT(GetCameraMetadata, GetCameraMetadataOperation)
qx_DB_STATEMENT(FindCameraMetadataByCameraId, FindCameraMetadataByCameraIdOperation)
qx_DB_STATEMENT(FindCameraMetadataByCameraUuid, FindCameraMetadataByCameraUuidOperation)
qx_DB_STATEMENT(FindCameraMetadataByPhotoId, FindCameraMetadataByPhotoIdOperation)
qx_DB_STATEMENT(FindCameraMetadataIdByPhotoId, FindCameraMetadataIdByPhotoIdOperation)
qx_DB_STATEMENT(InsertOrIgnoreCameraMetadata, InsertOrIgnoreCameraMetadataOperation)
qx_DB_STATEMENT(UpdateCameraMetadata, InsertCameraMetadataOperation)
qx_DB_STATEMENT(UpsertCameraMetadata, UpsertCameraMetadataOperation)

class CameraPropertyOperation : public DbOperation
{
public:
    explicit CameraPropertyOperation(DbStatement& statement) : DbOperation(statement) {}

    bool bindCameraPropertyId(CameraPropertyId id) { return bindInt64(1, id.id); }
    bool bindCameraId(CameraId id) { return bindInt64(1, id.id); }
    bool bindPropertyType(CameraPropertyType type);  // ?2, by name
    // ?1 to ?6: the record in column order, the range as a compact JSON array of strings.
    bool bindProperty(const CameraPropertyRecord& record);

    // A range_json that is missing, malformed or not an array reads as an empty range.
    Result<CameraPropertyRecord> getRecord();
};

qx_DB_OPERATION(GetCameraProperty, CameraPropertyOperation)
qx_DB_OPERATION(FindCameraPropertyByCameraId, CameraPropertyOperation)
qx_DB_OPERATION(UpsertCameraProperty, CameraPropertyOperation)

qx_DB_STATEMENT(GetCameraProperty, GetCameraPropertyOperation)
qx_DB_STATEMENT(FindCameraPropertyByCameraId, FindCameraPropertyByCameraIdOperation)
qx_DB_STATEMENT(UpsertCameraProperty, UpsertCameraPropertyOperation)

} // namespace qx
