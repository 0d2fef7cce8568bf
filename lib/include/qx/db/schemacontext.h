// The handle through which every thread reaches the database.
//
// A SchemaContext is made on the stack wherever data is needed and holds only two references: the
// process-wide state (the database path and the number of open connections) and the calling thread's
// own state (its connection, change radio and prepared statements). Each thread opens its own
// connection on first need, on the path the main thread stored, and closes it when it ends (through
// the core's thread-exit hook). Destroying a context never closes anything.
#pragma once

#include "qx/core/enums.h"
#include "qx/core/string.h"
#include "qx/db/dbconnection.h"
#include "qx/db/dboperation.h"
#include "qx/db/dbradio.h"
#include "qx/db/dbstatement.h"
#include "qx/db/records.h"
#include "qx/db/schema_photo.h"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace qx {

struct SchemaGlobalState {
    std::mutex mutex;       // guards refCount, path and the open sequence; never recursive
    uint32_t refCount;      // threads whose connection is open
    string_t path;          // the database file path, forgotten when the last connection closes
};

struct SchemaThreadState {
    SchemaThreadState();
    SchemaThreadState(const SchemaThreadState&) = delete;
    SchemaThreadState& operator=(const SchemaThreadState&) = delete;
    ~SchemaThreadState();

    // Finalizes every prepared statement of the thread (they are prepared again on next use).
    void releaseStatements();

    bool isOpen;
    DbConnection connection;
    DbRadio radio;
    // The typed statements, prepared on first use.
    GetPhotoStatement getPhoto;
    FindPhotoByBarcodeIdStatement findPhotoByBarcodeId;
    FindPhotoByUuidStatement findPhotoByUuid;
    FindPhotoIdsWithLocationStatement findPhotoIdsWithLocation;
    FindPhotoIdsWithLocationByNodeIdStatement findPhotoIdsWithLocationByNodeId;
    FindPhotoIdsByCameraIdLocationStatement findPhotoIdsByCameraIdLocation;
    FindPhotoByCameraAndPersistentIdStatement findPhotoByCameraAndPersistentId;
    FindPhotoByCameraAndOriginalPathStatement findPhotoByCameraAndOriginalPath;
    FindCameraIdByPhotoIdStatement findCameraIdByPhotoId;
    FindNodeIdByPhotoIdStatement findNodeIdByPhotoId;
    FindPhotoIdByUuidStatement findPhotoIdByUuid;
    GetPhotoUuidByIdStatement getPhotoUuidById;
    UpsertPhotoStatement upsertPhoto;
    UpdatePhotoNodeIdStatement updatePhotoNodeId;
    UpdatePhotoLocationStatement updatePhotoLocation;
    DbStatement networkNodeIds;
    DbStatement tableIds[DbTable_num_names];
};

class SchemaContext
{
public:
    explicit SchemaContext(bool openIfClosed = true);
    SchemaContext(const SchemaContext&) = delete;
    SchemaContext& operator=(const SchemaContext&) = delete;
    virtual ~SchemaContext();

    // Opens the calling thread's connection; a non-empty path replaces the stored one.
    bool open(const string_t* path);
    // Closes the calling thread's connection when it is open.
    void close();
    bool isOpen() const { return m_tls.isOpen; }

    DbConnection& connection() { return m_tls.connection; }
    DbRadio& radio() { return m_tls.radio; }
    DbTransaction beginTransaction() { return DbTransaction(m_tls.connection); }

    // --- Queries: a missing row gives the default record, -1, the empty text or an empty list ---------
    std::vector<BarcodeId> getAllBarcodeIds();
    std::vector<CameraMetadataId> getAllCameraMetadataIds();
    std::vector<CameraModelId> getAllCameraModelIds();
    std::vector<CameraPropertyId> getAllCameraPropertyIds();
    std::vector<CameraId> getAllCameraIds();
    std::vector<NodeId> getAllNodeIds();
    std::vector<PhotoId> getAllPhotoIds();
    std::vector<NodeId> findNetworkNodeIds();

    PhotoRecord getPhoto(PhotoId photoId);
    PhotoRecord findPhotoByBarcodeId(BarcodeId barcodeId);
    PhotoRecord findPhotoByUuid(const string_t* uuid);
    String getPhotoUuidById(PhotoId photoId);
    CameraId findCameraIdByPhotoId(PhotoId photoId);
    NodeId findNodeIdByPhotoId(PhotoId photoId);
    PhotoId findPhotoIdByUuid(const string_t* uuid);
    PhotoId findPhotoByCameraAndOriginalPath(CameraId cameraId, const string_t* originalPath);
    PhotoId findPhotoByCameraAndPersistentId(CameraId cameraId, const string_t* persistentId);
    std::vector<PhotoId> findPhotoIdsByCameraIdLocation(CameraId cameraId, PhotoLocation location);
    std::vector<std::pair<PhotoId, PhotoLocation>> findPhotoIdsWithLocation();
    std::vector<std::pair<PhotoId, PhotoLocation>> findPhotoIdsWithLocationByNodeId(NodeId nodeId);

    // --- Writers: run inside the caller's transaction; the written row's id, or -1 ------------------
    // A writer whose key is missing (an empty uuid, an invalid id) writes nothing, returns -1 and marks
    // the transaction failed, so its commit rolls back.
    PhotoId insertPhoto(DbTransaction& transaction, const PhotoRecord& record);
    PhotoId updatePhotoLocation(DbTransaction& transaction, PhotoId photoId, PhotoLocation location, bool isSaved);
    PhotoId updatePhotoNodeId(DbTransaction& transaction, PhotoId photoId, NodeId nodeId);

    // Process-wide figures, for tests and diagnostics.
    static uint32_t openCount();
    static String storedPath();

    SchemaGlobalState& m_gbl;
    SchemaThreadState& m_tls;
};

} // namespace qx
