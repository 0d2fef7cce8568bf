// The per-thread schema state and the process-wide database path.
#include "qx/db/schemacontext.h"

#include "qx/core/hooks.h"
#include "qx/core/log.h"

#include <initializer_list>

namespace qx {

namespace {

// Constant-initialised: no code runs to construct it, so it is usable from any static initialiser.
constinit SchemaGlobalState g_schema{{}, 0, qx_STRING_LITERAL("")};

// Whether this thread has created its state; the thread-exit hook must not create one just to close it.
thread_local bool t_hasState = false;

// The state is built the first time a thread calls this, and its constructor sets t_hasState. Each
// thread gets its own, so its connection and statements are used without a lock.
SchemaThreadState& schema_thread_state()
{
    thread_local SchemaThreadState state;
    return state;
}

// Run by the core on every ending core thread, after its body and before it releases the core.
void schema_thread_exit()
{
    if (!t_hasState)
        return;
    // Passing false matters here: a thread that made its state but never opened it would otherwise
    // open a connection just to close it.
    SchemaContext context(false);
    context.close();
}

void schema_register_thread_exit()
{
    hooks_register_thread_exit(&schema_thread_exit);
}

qx_PROCESS_HOOK(schemacontext, &schema_register_thread_exit, nullptr);

} // namespace

// --- Thread state -----------------------------------------------------------------------------------

SchemaThreadState::SchemaThreadState() : isOpen(false)
{
    t_hasState = true;
}

SchemaThreadState::~SchemaThreadState()
{
    // The flag is a plain bool and stays readable after the state is gone, so an exit hook that
    // runs later returns early instead of touching a destroyed object.
    t_hasState = false;
}

// A statement member added to the state must be added to this list too, or it still holds its
// handle when close() shuts the connection. Releasing one that was never prepared does nothing,
// but none may have an operation running.
void SchemaThreadState::releaseStatements()
{
    for (DbStatement* statement : std::initializer_list<DbStatement*>{
             &getBarcode, &getCamera, &findCameraByPhotoId, &findCameraByKey, &getCameraMetadata, &getCameraModel,
             &getCameraProperty, &getNode, &findNodeByAddress,
             &getPhoto, &findPhotoByBarcodeId, &findPhotoByUuid, &findPhotoIdsWithLocation,
             &findPhotoIdsWithLocationByNodeId, &findPhotoIdsByCameraIdLocation, &findPhotoByCameraAndPersistentId,
             &findPhotoByCameraAndOriginalPath, &findBarcodeIdByPhotoId, &findPhotoIdByBarcodeId, &findCameraIdByUuid, &findCameraIdByPhotoId,
             &findCameraIdsWithNodeId, &findCameraIdsWithStatus, &findCameraIdsByNodeId, &findCameraIdsByGroup,
             &findNodeIdsWithAddress, &findNodeIdsWithStatus, &findNodeIdByAddress, &findNodeIdByCameraId,
             &findNodeIdByPhotoId, &findPhotoIdByUuid, &getCameraKeyById, &getNodeAddressById, &getPhotoUuidById,
             &findCameraMetadataByCameraId, &findCameraMetadataByCameraUuid, &findCameraMetadataByPhotoId,
             &findCameraMetadataIdByPhotoId, &findCameraModelByCameraId, &findCameraModelByMakeAndModel,
             &findCameraPropertyByCameraId, &insertBarcode, &insertOrIgnoreCamera, &insertOrIgnoreCameraMetadata,
             &insertCameraModel, &insertNode, &upsertCamera, &upsertCameraMetadata, &upsertCameraProperty,
             &upsertPhoto, &updateBarcode, &updateCamera, &updateCameraMetadata, &updateNode, &updateNodeStatus,
             &updateNodeTransferRate, &deleteNode, &updatePhotoNodeId, &updatePhotoLocation})
        statement->release();
    networkNodeIds.release();
    for (DbStatement& statement : tableIds)
        statement.release();
}

// --- Context ----------------------------------------------------------------------------------------

SchemaContext::SchemaContext(bool openIfClosed) : m_gbl(g_schema), m_tls(schema_thread_state())
{
    // The empty path means "use the one already stored". A failed open is not reported here;
    // callers find out through isOpen().
    if (openIfClosed && !m_tls.isOpen) {
        const string_t empty = qx_STRING_LITERAL("");
        open(&empty);
    }
}

// The connection stays open, because it belongs to the thread and not to this object. Short-lived
// contexts therefore share one connection until close() is called.
SchemaContext::~SchemaContext() {}

bool SchemaContext::open(const string_t* path)
{
    qx_ASSERT(m_tls.isOpen == false);
    if (m_tls.isOpen)
        return true;

    // Held until the return, so no other thread can replace or free the path while the connection
    // opens from it.
    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    if (path && string_not_empty(path))
        string_copy(&m_gbl.path, path);
    if (!m_tls.connection.open(&m_gbl.path))
        return false;

    m_tls.isOpen = true;
    m_gbl.refCount++;
    m_tls.radio.attach();
    // With two threads, the first open makes the count 1 and registers the names, and the second
    // makes it 2 and skips this. Once both have closed, the next open registers them again.
    if (m_gbl.refCount == 1) {
        // The first open connection of the process names the tables for the change bus.
        for (uint32_t table = 0; table < DbTable_num_names; table++)
            m_tls.radio.registerTable(table, DbTable_to_string(DbTable(table)));
    }
    return true;
}

void SchemaContext::close()
{
    if (!m_tls.isOpen)
        return;
    m_tls.isOpen = false;
    m_tls.radio.detach();
    // Must come before the connection closes, since release() finalizes each handle and reports
    // errors through that connection.
    m_tls.releaseStatements();
    m_tls.connection.close();

    std::lock_guard<std::mutex> lock(m_gbl.mutex);
    qx_ASSERT(m_gbl.refCount != 0U);
    if (m_gbl.refCount > 0)
        m_gbl.refCount--;
    // The last close drops the path, so a later open has to supply it again.
    if (m_gbl.refCount == 0)
        string_free(&m_gbl.path);
}

uint32_t SchemaContext::openCount()
{
    std::lock_guard<std::mutex> lock(g_schema.mutex);
    return g_schema.refCount;
}

String SchemaContext::storedPath()
{
    // The result is built under the lock, as another thread's open or close may change or free the
    // path.
    std::lock_guard<std::mutex> lock(g_schema.mutex);
    return String(g_schema.path);
}

} // namespace qx
