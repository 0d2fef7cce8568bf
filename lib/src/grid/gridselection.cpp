// The selection records: life cycle, copies and their resolution to catalogue row ids. Their message
// form (mode name plus keys) is written and read in gridmsg.cpp. Main thread only.
#include "grid/grid.h"
#include "grid/grid_internal.h"

#include "qx/db/schemacontext.h"

// ---- life cycle ----------------------------------------------------------------------------------

void cameraselection_init(cameraselection_t& s)
{
    // None resolves to no ids, so a fresh record selects nothing. The lists and the group are
    // emptied too, so no key from an earlier use stays behind under the new mode.
    s.mode = CAMERASELECTION_None;
    s.cameraId = CameraId();
    s.cameraIds.clear();
    s.group = qx::String();
}

void photoselection_init(photoselection_t& s)
{
    s.mode = PHOTOSELECTION_None;
    s.photoId = PhotoId();
    s.photoIds.clear();
}

void nodeselection_init(nodeselection_t& s)
{
    s.mode = NODESELECTION_None;
    s.nodeId = NodeId();
    s.nodeIds.clear();
}

void barcodeselection_init(barcodeselection_t& s)
{
    s.mode = BARCODESELECTION_None;
    s.barcodeId = BarcodeId();
    s.barcodeIds.clear();
}

// Freeing is a reset to None, the same work as clear, so the record can be filled again at once.
// Giving the list's memory back takes the destroy form.
void cameraselection_free(cameraselection_t& s) { cameraselection_init(s); }
void photoselection_free(photoselection_t& s) { photoselection_init(s); }
void nodeselection_free(nodeselection_t& s) { nodeselection_init(s); }
void barcodeselection_free(barcodeselection_t& s) { barcodeselection_init(s); }

void cameraselection_destroy(cameraselection_t& s)
{
    cameraselection_init(s);
    // The swap hands the buffer to an unnamed vector that dies at the end of this statement. The
    // clear() inside init would empty the list but hold on to its memory.
    std::vector<CameraId>().swap(s.cameraIds);
}

void photoselection_destroy(photoselection_t& s)
{
    photoselection_init(s);
    std::vector<PhotoId>().swap(s.photoIds);
}

void nodeselection_destroy(nodeselection_t& s)
{
    nodeselection_init(s);
    std::vector<NodeId>().swap(s.nodeIds);
}

// clear() keeps a vector's capacity, which is what the readers want.
void cameraselection_clear(cameraselection_t& s) { cameraselection_init(s); }
void photoselection_clear(photoselection_t& s) { photoselection_init(s); }
void nodeselection_clear(nodeselection_t& s) { nodeselection_init(s); }
void barcodeselection_clear(barcodeselection_t& s) { barcodeselection_init(s); }

// Plain assignment copies the fields that the mode does not use as well, and the target's old
// contents are replaced.
void cameraselection_copy(cameraselection_t& d, const cameraselection_t& s) { d = s; }
void photoselection_copy(photoselection_t& d, const photoselection_t& s) { d = s; }
void nodeselection_copy(nodeselection_t& d, const nodeselection_t& s) { d = s; }

bool barcodeselection_is_valid(const barcodeselection_t& s)
{
    // Single is judged by its id and Multiple by having an entry, whose ids are not tested one by
    // one. The default covers All, which counts as valid without asking whether the catalogue
    // holds a barcode.
    switch (s.mode) {
    case BARCODESELECTION_None: return false;
    case BARCODESELECTION_Single: return s.barcodeId.isValid();
    case BARCODESELECTION_Multiple: return !s.barcodeIds.empty();
    default: return true;
    }
}

// ---- resolving -----------------------------------------------------------------------------------

void cameraselection_resolve(const cameraselection_t& s, std::vector<CameraId>& ids)
{
    // Clearing first means that None, or a mode without a case, gives an empty list and not the
    // caller's old ids. The output must not be the selection's own list, which would be emptied
    // before it is read.
    ids.clear();
    switch (s.mode) {
    // The id is passed on unchecked, so a Single selection gives one entry even when that id is
    // invalid.
    case CAMERASELECTION_Single: ids.push_back(s.cameraId); break;
    case CAMERASELECTION_Multiple: ids = s.cameraIds; break;
    // Group and All are looked up at each call, so two calls can differ when the catalogue changed
    // in between.
    case CAMERASELECTION_Group: ids = qx::SchemaContext().findCameraIdsByGroup(&s.group); break;
    case CAMERASELECTION_All: ids = qx::SchemaContext().getAllCameraIds(); break;
    default: break;
    }
}

void photoselection_resolve(const photoselection_t& s, std::vector<PhotoId>& ids)
{
    ids.clear();
    switch (s.mode) {
    case PHOTOSELECTION_Single: ids.push_back(s.photoId); break;
    case PHOTOSELECTION_Multiple: ids = s.photoIds; break;
    case PHOTOSELECTION_All: ids = qx::SchemaContext().getAllPhotoIds(); break;
    default: break;
    }
}

void nodeselection_resolve(const nodeselection_t& s, std::vector<NodeId>& ids)
{
    ids.clear();
    switch (s.mode) {
    case NODESELECTION_Single: ids.push_back(s.nodeId); break;
    case NODESELECTION_Multiple: ids = s.nodeIds; break;
    case NODESELECTION_All: ids = qx::SchemaContext().getAllNodeIds(); break;
    default: break;
    }
}

void barcodeselection_resolve(const barcodeselection_t& s, std::vector<BarcodeId>& ids)
{
    // The same selection can fail barcodeselection_is_valid and still give an entry here: Single
    // with an invalid id resolves to a list of one.
    ids.clear();
    switch (s.mode) {
    case BARCODESELECTION_Single: ids.push_back(s.barcodeId); break;
    case BARCODESELECTION_Multiple: ids = s.barcodeIds; break;
    case BARCODESELECTION_All: ids = qx::SchemaContext().getAllBarcodeIds(); break;
    default: break;
    }
}
