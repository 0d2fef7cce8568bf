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
#include "qx/db/schema_barcode.h"
#include "qx/db/schema_camera.h"
#include "qx/db/schema_camera_extra.h"
#include "qx/db/schema_node.h"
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
    GetBarcodeStatement getBarcode;
    GetCameraStatement getCamera;
    FindCameraByPhotoIdStatement findCameraByPhotoId;
    FindCameraByKeyStatement findCameraByKey;
    GetCameraMetadataStatement getCameraMetadata;
    GetCameraModelStatement getCameraModel;
    GetCameraPropertyStatement getCameraProperty;
    GetNodeStatement getNode;
    FindNodeByAddressStatement findNodeByAddress;
    GetPhotoStatement getPhoto;
    FindPhotoByBarcodeIdStatement findPhotoByBarcodeId;
    FindPhotoByUuidStatement findPhotoByUuid;
    FindPhotoIdsWithLocationStatement findPhotoIdsWithLocation;
    FindPhotoIdsWithLocationByNodeIdStatement findPhotoIdsWithLocationByNodeId;
    FindPhotoIdsByCameraIdLocationStatement findPhotoIdsByCameraIdLocation;
    FindPhotoByCameraAndPersistentIdStatement findPhotoByCameraAndPersistentId;
    FindPhotoByCameraAndOriginalPathStatement findPhotoByCameraAndOriginalPath;
    FindBarcodeIdByPhotoIdStatement findBarcodeIdByPhotoId;
    FindPhotoIdByBarcodeIdStatement findPhotoIdByBarcodeId;
    FindCameraIdByUuidStatement findCameraIdByUuid;
    FindCameraIdByPhotoIdStatement findCameraIdByPhotoId;
    FindCameraIdsWithNodeIdStatement findCameraIdsWithNodeId;
    FindCameraIdsWithStatusStatement findCameraIdsWithStatus;
    FindCameraIdsByNodeIdStatement findCameraIdsByNodeId;
    FindCameraIdsByGroupStatement findCameraIdsByGroup;
    FindNodeIdsWithAddressStatement findNodeIdsWithAddress;
    FindNodeIdsWithStatusStatement findNodeIdsWithStatus;
    FindNodeIdByAddressStatement findNodeIdByAddress;
    FindNodeIdByCameraIdStatement findNodeIdByCameraId;
    FindNodeIdByPhotoIdStatement findNodeIdByPhotoId;
    FindPhotoIdByUuidStatement findPhotoIdByUuid;
    GetCameraKeyByIdStatement getCameraKeyById;
    GetNodeAddressByIdStatement getNodeAddressById;
    GetPhotoUuidByIdStatement getPhotoUuidById;
    FindCameraMetadataByCameraIdStatement findCameraMetadataByCameraId;
    FindCameraMetadataByCameraUuidStatement findCameraMetadataByCameraUuid;
    FindCameraMetadataByPhotoIdStatement findCameraMetadataByPhotoId;
    FindCameraMetadataIdByPhotoIdStatement findCameraMetadataIdByPhotoId;
    FindCameraModelByCameraIdStatement findCameraModelByCameraId;
    FindCameraModelByMakeAndModelStatement findCameraModelByMakeAndModel;
    FindCameraPropertyByCameraIdStatement findCameraPropertyByCameraId;
    InsertBarcodeStatement insertBarcode;
    InsertOrIgnoreCameraStatement insertOrIgnoreCamera;
    InsertOrIgnoreCameraMetadataStatement insertOrIgnoreCameraMetadata;
    InsertCameraModelStatement insertCameraModel;
    InsertNodeStatement insertNode;
    UpsertCameraStatement upsertCamera;
    UpsertCameraMetadataStatement upsertCameraMetadata;
    UpsertCameraPropertyStatement upsertCameraProperty;
    UpsertPhotoStatement upsertPhoto;
    UpdateBarcodeStatement updateBarcode;
    UpdateCameraStatement updateCamera;
    UpdateCameraMetadataStatement updateCameraMetadata;
    UpdateNodeStatement updateNode;
    UpdateNodeStatusStatement updateNodeStatus;
    UpdateNodeTransferRateStatement updateNodeTransferRate;
    DeleteNodeStatement deleteNode;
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

    CameraRecord getCamera(CameraId cameraId);
    CameraRecord findCameraByPhotoId(PhotoId photoId);
    CameraRecord findCameraByKey(const string_t* key);
    String getCameraKeyById(CameraId cameraId);
    CameraId findCameraIdByUuid(const string_t* uuid);
    NodeId findNodeIdByCameraId(CameraId cameraId);
    std::vector<CameraId> findCameraIdsByGroup(const string_t* group);
    std::vector<CameraId> findCameraIdsByNodeId(NodeId nodeId);
    std::vector<std::pair<CameraId, NodeId>> findCameraIdsWithNodeId();
    std::vector<std::pair<CameraId, CameraStatus>> findCameraIdsWithStatus();

    CameraModelRecord getCameraModel(CameraModelId modelId);
    CameraModelRecord findCameraModelByCameraId(CameraId cameraId);
    CameraModelRecord findCameraModelByMakeAndModel(const string_t* make, const string_t* model);

    CameraMetadataRecord getCameraMetadata(CameraMetadataId metadataId);
    CameraMetadataRecord findCameraMetadataByCameraId(CameraId cameraId);
    CameraMetadataRecord findCameraMetadataByPhotoId(PhotoId photoId);
    CameraMetadataRecord findCameraMetadataByCameraUuid(const string_t* uuid);
    CameraMetadataId findCameraMetadataIdByPhotoId(PhotoId photoId);

    CameraPropertyRecord getCameraProperty(CameraPropertyId propertyId);
    CameraPropertyRecord findCameraPropertyByCameraId(CameraId cameraId, CameraPropertyType type);

    BarcodeRecord getBarcode(BarcodeId barcodeId);
    BarcodeId findBarcodeIdByPhotoId(PhotoId photoId);
    PhotoId findPhotoIdByBarcodeId(BarcodeId barcodeId);

    NodeRecord getNode(NodeId nodeId);
    NodeRecord findNodeByAddress(const string_t* address);
    String getNodeAddressById(NodeId nodeId);
    NodeId findNodeIdByAddress(const string_t* address);
    std::vector<std::pair<NodeId, String>> findNodeIdsWithAddress();
    std::vector<std::pair<NodeId, GridNodeStatus>> findNodeIdsWithStatus();

    // --- Writers: run inside the caller's transaction; the written row's id, or -1 ------------------
    // A writer whose key is missing (an empty uuid, an invalid id) writes nothing, returns -1 and marks
    // the transaction failed, so its commit rolls back.
    PhotoId insertPhoto(DbTransaction& transaction, const PhotoRecord& record);
    PhotoId updatePhotoLocation(DbTransaction& transaction, PhotoId photoId, PhotoLocation location, bool isSaved);
    PhotoId updatePhotoNodeId(DbTransaction& transaction, PhotoId photoId, NodeId nodeId);
    CameraId insertOrIgnoreCamera(DbTransaction& transaction, CameraModelId modelId, const string_t* key,
                                  const string_t* serialNumber);
    CameraId updateCamera(DbTransaction& transaction, const CameraRecord& record);
    // A camera whose model is not known (a peer's camera reported before its device information) keeps
    // its stored model, or when new is filed under the model of no make and no name.
    CameraId upsertCamera(DbTransaction& transaction, const CameraRecord& record);
    CameraModelId insertCameraModel(DbTransaction& transaction, const CameraModelRecord& record);
    CameraModelId insertCameraModelMakeModel(DbTransaction& transaction, const string_t* make, const string_t* model);
    NodeId insertNode(DbTransaction& transaction, const NodeRecord& record);
    NodeId updateNode(DbTransaction& transaction, const NodeRecord& record);
    NodeId updateNodeStatus(DbTransaction& transaction, NodeId nodeId, GridNodeStatus status);
    NodeId updateNodeTransferRate(DbTransaction& transaction, NodeId nodeId, float transferRate);
    void deleteNode(DbTransaction& transaction, NodeId nodeId);
    CameraMetadataId insertOrIgnoreCameraMetadata(DbTransaction& transaction, CameraId cameraId, const string_t* name);
    CameraMetadataId updateCameraMetadata(DbTransaction& transaction, const CameraMetadataRecord& record);
    CameraMetadataId upsertCameraMetadata(DbTransaction& transaction, const CameraMetadataRecord& record);
    CameraPropertyId upsertCameraProperty(DbTransaction& transaction, const CameraPropertyRecord& record);
    BarcodeId insertBarcode(DbTransaction& transaction, const BarcodeRecord& record);

    // Process-wide figures, for tests and diagnostics.
    static uint32_t openCount();
    static String storedPath();

    SchemaGlobalState& m_gbl;
    SchemaThreadState& m_tls;
};

} // namespace qx
