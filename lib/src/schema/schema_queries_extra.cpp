// The schema context's camera metadata, camera property and barcode queries.
#include "qx/db/schemacontext.h"

#include "schema/schema_columns.h"
#include "schema/schema_query.h"

namespace qx {

using namespace schema;

// --- Camera metadata ----------------------------------------------------------------------------------

CameraMetadataRecord SchemaContext::getCameraMetadata(CameraMetadataId metadataId)
{
    // As with the other tables, an invalid id and an id without a row both give the default
    // record, so callers should test the record they get and not expect an error.
    if (!metadataId.isValid())
        return CameraMetadataRecord();
    return query_one<CameraMetadataRecord>(
        m_tls, m_tls.getCameraMetadata, [&](auto& op) { return op.bindCameraMetadataId(metadataId); }, read_record);
}

// Looks up by the owning camera, not by the metadata's own id. One step is made, so a single
// record comes back.
CameraMetadataRecord SchemaContext::findCameraMetadataByCameraId(CameraId cameraId)
{
    if (!cameraId.isValid())
        return CameraMetadataRecord();
    return query_one<CameraMetadataRecord>(m_tls, m_tls.findCameraMetadataByCameraId,
                                           [&](auto& op) { return op.bindCameraId(cameraId); }, read_record);
}

// Starts from a photo and returns the whole record; findCameraMetadataIdByPhotoId takes the same
// key when the id alone is enough.
CameraMetadataRecord SchemaContext::findCameraMetadataByPhotoId(PhotoId photoId)
{
    if (!photoId.isValid())
        return CameraMetadataRecord();
    return query_one<CameraMetadataRecord>(m_tls, m_tls.findCameraMetadataByPhotoId,
                                           [&](auto& op) { return op.bindPhotoId(photoId); }, read_record);
}

// Spares a caller that holds only the uuid a findCameraIdByUuid call before
// findCameraMetadataByCameraId.
CameraMetadataRecord SchemaContext::findCameraMetadataByCameraUuid(const string_t* uuid)
{
    if (string_is_empty(uuid))
        return CameraMetadataRecord();
    return query_one<CameraMetadataRecord>(m_tls, m_tls.findCameraMetadataByCameraUuid,
                                           [&](auto& op) { return op.bindCameraUuid(uuid); }, read_record);
}

CameraMetadataId SchemaContext::findCameraMetadataIdByPhotoId(PhotoId photoId)
{
    if (!photoId.isValid())
        return CameraMetadataId();
    return query_one<CameraMetadataId>(m_tls, m_tls.findCameraMetadataIdByPhotoId,
                                       [&](auto& op) { return op.bindPhotoId(photoId); },
                                       [](auto& op) { return op.getCameraMetadataId(); });
}

// The camera must be valid because the metadata belongs to it. The name is not checked, so an
// empty one is passed on to the bind.
CameraMetadataId SchemaContext::insertOrIgnoreCameraMetadata(DbTransaction& transaction, CameraId cameraId,
                                                             const string_t* name)
{
    qx_ASSERT(cameraId.isValid());
    if (!cameraId.isValid())
        return refuse<CameraMetadataId>(transaction);
    return write<CameraMetadataId>(m_tls, transaction, m_tls.insertOrIgnoreCameraMetadata,
                                   [&](auto& op) { return op.bindCameraIdAndName(cameraId, name); });
}

// The record is accepted on the strength of its camera_id; its own metadata id is not looked at
// here.
CameraMetadataId SchemaContext::updateCameraMetadata(DbTransaction& transaction, const CameraMetadataRecord& record)
{
    if (!record.camera_id.isValid()) {
        // The condition is already known to be false here, so the assertion fires on each refusal
        // and reports it before the transaction is failed.
        qx_ASSERT(record.camera_id.isValid());
        return refuse<CameraMetadataId>(transaction);
    }
    return write<CameraMetadataId>(m_tls, transaction, m_tls.updateCameraMetadata,
                                   [&](auto& op) { return op.bindMetadata(record); });
}

// Has the same precondition and binding as updateCameraMetadata and differs in the statement it
// runs, so a change to the fields bound by bindMetadata affects both.
CameraMetadataId SchemaContext::upsertCameraMetadata(DbTransaction& transaction, const CameraMetadataRecord& record)
{
    qx_ASSERT(record.camera_id.isValid());
    if (!record.camera_id.isValid())
        return refuse<CameraMetadataId>(transaction);
    return write<CameraMetadataId>(m_tls, transaction, m_tls.upsertCameraMetadata,
                                   [&](auto& op) { return op.bindMetadata(record); });
}

// --- Camera properties --------------------------------------------------------------------------------

CameraPropertyRecord SchemaContext::getCameraProperty(CameraPropertyId propertyId)
{
    if (!propertyId.isValid())
        return CameraPropertyRecord();
    return query_one<CameraPropertyRecord>(
        m_tls, m_tls.getCameraProperty, [&](auto& op) { return op.bindCameraPropertyId(propertyId); }, read_record);
}

// A property is found by camera and type together. The type has no invalid value tested here, so
// an unknown one simply matches no row and gives the default record.
CameraPropertyRecord SchemaContext::findCameraPropertyByCameraId(CameraId cameraId, CameraPropertyType type)
{
    if (!cameraId.isValid())
        return CameraPropertyRecord();
    // If the camera id cannot be bound, the type is not tried and the statement is not stepped.
    return query_one<CameraPropertyRecord>(
        m_tls, m_tls.findCameraPropertyByCameraId,
        [&](auto& op) { return op.bindCameraId(cameraId) && op.bindPropertyType(type); }, read_record);
}

// Only camera_id is checked before the write. A refusal returns -1 and fails the transaction, so a
// batch of properties is stored completely or not at all.
CameraPropertyId SchemaContext::upsertCameraProperty(DbTransaction& transaction, const CameraPropertyRecord& record)
{
    qx_ASSERT(record.camera_id.isValid());
    if (!record.camera_id.isValid())
        return refuse<CameraPropertyId>(transaction);
    return write<CameraPropertyId>(m_tls, transaction, m_tls.upsertCameraProperty,
                                   [&](auto& op) { return op.bindProperty(record); });
}

// --- Barcodes -----------------------------------------------------------------------------------------

BarcodeRecord SchemaContext::getBarcode(BarcodeId barcodeId)
{
    if (!barcodeId.isValid())
        return BarcodeRecord();
    return query_one<BarcodeRecord>(m_tls, m_tls.getBarcode, [&](auto& op) { return op.bindBarcodeId(barcodeId); },
                                    read_record);
}

// The reverse of findPhotoIdByBarcodeId. A photo without a barcode gives -1, which getBarcode then
// turns into a default record.
BarcodeId SchemaContext::findBarcodeIdByPhotoId(PhotoId photoId)
{
    if (!photoId.isValid())
        return BarcodeId();
    return query_one<BarcodeId>(m_tls, m_tls.findBarcodeIdByPhotoId, [&](auto& op) { return op.bindPhotoId(photoId); },
                                [](auto& op) { return op.getBarcodeId(); });
}

// Gives just the photo's id; findPhotoByBarcodeId returns the full record for the same barcode.
PhotoId SchemaContext::findPhotoIdByBarcodeId(BarcodeId barcodeId)
{
    if (!barcodeId.isValid())
        return PhotoId();
    return query_one<PhotoId>(m_tls, m_tls.findPhotoIdByBarcodeId,
                              [&](auto& op) { return op.bindBarcodeId(barcodeId); },
                              [](auto& op) { return op.getPhotoId(); });
}

// The uuid is required, and without it the transaction is failed. The other fields, including any
// link to a photo, are not checked here.
BarcodeId SchemaContext::insertBarcode(DbTransaction& transaction, const BarcodeRecord& record)
{
    qx_ASSERT(string_not_empty(record.uuid));
    if (!string_not_empty(record.uuid))
        return refuse<BarcodeId>(transaction);
    // The returned id is the one the statement reported, or -1 if the transaction could not
    // execute it.
    return write<BarcodeId>(m_tls, transaction, m_tls.insertBarcode, [&](auto& op) { return op.bindBarcode(record); });
}

} // namespace qx
