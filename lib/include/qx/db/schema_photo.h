// Typed statements and operations of the photos table.
#pragma once

#include "qx/db/records.h"
#include "qx/db/schema_statement.h"

#include <utility>

namespace qx {

// Binders and readers shared by every photo operation.
class PhotoOperation : public DbOperation
{
public:
    explicit PhotoOperation(DbStatement& statement) : DbOperation(statement) {}

    // An invalid id goes in as -1, not as NULL. The other id binders writing ?1 would replace this
    // value, so call just the one the statement expects.
    bool bindPhotoId(PhotoId id) { return bindInt64(1, id.id); }
    bool bindUuid(const string_t* uuid) { return bindString(1, uuid); }
    bool bindBarcodeId(BarcodeId id) { return bindInt64(1, id.id); }
    bool bindCameraId(CameraId id) { return bindInt64(1, id.id); }
    bool bindNodeId(NodeId id) { return bindInt64(1, id.id); }        // ?1 of the node list
    // Fills only ?2; the camera goes into ?1 through bindCameraId. bindPersistentId writes the
    // same ?2 for its own lookup.
    bool bindOriginalPath(const string_t* path) { return bindString(2, path); }
    bool bindPersistentId(const string_t* id) { return bindString(2, id); }
    bool bindLocation(PhotoLocation location);                         // ?2
    // Third parameter, after the id in ?1 and the location in ?2. Each is bound by its own call,
    // and none of them sets the others.
    bool bindIsSaved(bool saved) { return bindBool(3, saved); }
    // ?1 to ?41: the whole record in column order; stops at the first failed bind.
    bool bindPhoto(const PhotoRecord& record);

    Result<PhotoRecord> getRecord();
    // This and the two readers below all read column 0 and differ only in the type they return.
    // Choose the one that matches the id the statement selects, since a wrong choice still
    // compiles and yields a wrongly typed id.
    Result<PhotoId> getPhotoId() { return readId<PhotoId>(); }
    Result<CameraId> getCameraId() { return readId<CameraId>(); }
    Result<NodeId> getNodeId() { return readId<NodeId>(); }
    Result<String> getUuid() { return columnString(0); }
    // Takes both values from one row, so a listing by location needs no further lookup for each
    // photo.
    Result<std::pair<PhotoId, PhotoLocation>> getPhotoIdAndLocation();

private:
    template <typename Id>
    Result<Id> readId()
    {
        // Empty only when column 0 lies outside the current row. A NULL column gives a present 0,
        // which Id turns into -1: the result then has hasValue true but isValid false, so callers
        // must test both, for example for a photo without a node.
        const Result<int64_t> v = columnInt64(0);
        return v.hasValue ? Result<Id>(Id(v.value)) : Result<Id>();
    }
};

qx_DB_OPERATION(GetPhoto, PhotoOperation)
qx_DB_OPERATION(FindPhotoByUuid, PhotoOperation)
qx_DB_OPERATION(FindPhotoByBarcodeId, PhotoOperation)
qx_DB_OPERATION(FindPhotoIdByUuid, PhotoOperation)
qx_DB_OPERATION(GetPhotoUuidById, PhotoOperation)
qx_DB_OPERATION(FindCameraIdByPhotoId, PhotoOperation)
qx_DB_OPERATION(FindNodeIdByPhotoId, PhotoOperation)
qx_DB_OPERATION(FindPhotoByCameraAndOriginalPath, PhotoOperation)
qx_DB_OPERATION(FindPhotoByCameraAndPersistentId, PhotoOperation)
qx_DB_OPERATION(FindPhotoIdsByCameraIdLocation, PhotoOperation)
qx_DB_OPERATION(FindPhotoIdsWithLocation, PhotoOperation)
qx_DB_OPERATION(FindPhotoIdsWithLocationByNodeId, PhotoOperation)
qx_DB_OPERATION(UpdatePhotoLocation, PhotoOperation)
// Binds the photo to ?1 and its new node to ?2.
class UpdatePhotoNodeIdOperation : public PhotoOperation
{
public:
    explicit UpdatePhotoNodeIdOperation(DbStatement& statement) : PhotoOperation(statement) {}
    // Hides the base binder, which writes ?1 and would overwrite the photo id. It is not virtual,
    // so call it on this type and not through a PhotoOperation reference.
    bool bindNodeId(NodeId id) { return bindInt64(2, id.id); }
};
// Also serves UpsertPhoto below, so one binder, bindPhoto, supplies all 41 of its parameters.
qx_DB_OPERATION(InsertPhoto, PhotoOperation)

qx_DB_STATEMENT(GetPhoto, GetPhotoOperation)
qx_DB_STATEMENT(FindPhotoByUuid, FindPhotoByUuidOperation)
qx_DB_STATEMENT(FindPhotoByBarcodeId, FindPhotoByBarcodeIdOperation)
qx_DB_STATEMENT(FindPhotoIdByUuid, FindPhotoIdByUuidOperation)
qx_DB_STATEMENT(GetPhotoUuidById, GetPhotoUuidByIdOperation)
qx_DB_STATEMENT(FindCameraIdByPhotoId, FindCameraIdByPhotoIdOperation)
qx_DB_STATEMENT(FindNodeIdByPhotoId, FindNodeIdByPhotoIdOperation)
qx_DB_STATEMENT(FindPhotoByCameraAndOriginalPath, FindPhotoByCameraAndOriginalPathOperation)
qx_DB_STATEMENT(FindPhotoByCameraAndPersistentId, FindPhotoByCameraAndPersistentIdOperation)
qx_DB_STATEMENT(FindPhotoIdsByCameraIdLocation, FindPhotoIdsByCameraIdLocationOperation)
qx_DB_STATEMENT(FindPhotoIdsWithLocation, FindPhotoIdsWithLocationOperation)
qx_DB_STATEMENT(FindPhotoIdsWithLocationByNodeId, FindPhotoIdsWithLocationByNodeIdOperation)
qx_DB_STATEMENT(UpdatePhotoLocation, UpdatePhotoLocationOperation)
qx_DB_STATEMENT(UpdatePhotoNodeId, UpdatePhotoNodeIdOperation)
qx_DB_STATEMENT(UpsertPhoto, InsertPhotoOperation)

} // namespace qx
