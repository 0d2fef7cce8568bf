// The camera and photo records as GRID message fields: the writers that turn catalogue rows into
// fields (CameraUpdated, PhotoUpdated, the CameraInfo and PhotoInfo blocks), the readers that turn
// fields back into records while noting what changed, and the stores that write a received camera or
// photo in one transaction and republish it.
//
// The fields come from this computer's camera server or from other computers. Both are read with the
// bounded finders of msg.h; every field is optional, an unknown enumeration name is ignored. Another
// computer may only assert its own cameras and photos: a record whose NodeKey names any node other
// than its sender, or that belongs to another node, is refused; without NodeKey a record is taken as
// the sender's. A photo's name and file path are never taken from the network (they name files on
// this computer). Main thread only.
#pragma once

#include "qx/core/msg.h"
#include "qx/core/msgwriter.h"
#include "qx/db/records.h"

#include <vector>

struct grid_t;
struct gridnode_t;

// Every change bit that selects fields, written as -1 on the wire.
constexpr uint32_t CAMERAUPDATEFLAG_All = 0xFFFFFFFFu;

// An enumeration carried by name: a name accept takes that differs from target is stored; true then.
template <class E, class FromString, class Accept>
inline bool grid_read_enum(const msgdata_t* data, uint16_t field, E& target, FromString from_string, Accept accept)
{
    string_t text;
    string_init(&text);
    if (!msgdata_find_str(data, nullptr, field, &text))
        return false;
    const E value = from_string(&text);
    if (!accept(value) || value == target)
        return false;
    target = value;
    return true;
}

// The node a received camera or photo record belongs to; *nodeId holds the record's node on entry.
// From inside this process: the node its NodeKey names, else this computer when it came from this
// computer's camera server, else *nodeId as it was. From another computer: always the sender, whether
// or not NodeKey is there. Refused (false, logged) when a peer names any node but itself, when the
// record belongs to another node that still has a row (this computer included), or, with must_name,
// when a record not yet the sender's does not carry the sender's NodeKey.
bool grid_record_node(grid_t& grid, gridnode_t* from, const msgdata_t* data, const char* what, const string_t* key,
                      bool must_name, NodeId* nodeId);

// ---- cameras -------------------------------------------------------------------------------------

// The fields of the camera for the change bits, after the selection (which the caller wrote). For the
// property bits at least one mask must be non-zero. False when the camera has no row or a write failed.
bool grid_write_camera_fields(grid_t& grid, msgwriter_t& writer, CameraId cameraId, uint32_t flags,
                              uint64_t value_mask, uint64_t range_mask);
// The whole record: CameraSelection "Single", CameraKey, then the fields.
bool grid_write_camera(grid_t& grid, msgwriter_t& writer, CameraId cameraId, uint32_t flags, uint64_t value_mask,
                       uint64_t range_mask);
// Compares the fields present in data with the records, stores what differs and reports the change
// bits and property masks; the properties to write are appended to properties. True when any bit is set.
bool grid_read_camera(grid_t& grid, qx::CameraRecord& camera, qx::CameraModelRecord& model,
                      qx::CameraMetadataRecord& metadata, std::vector<qx::CameraPropertyRecord>& properties,
                      const msgdata_t* data, uint32_t* flags, uint64_t* value_mask, uint64_t* range_mask);
// Writes the rows in one transaction; false when it did not commit.
bool grid_upsert_camera(grid_t& grid, uint32_t flags, qx::CameraRecord& camera, qx::CameraModelRecord& model,
                        qx::CameraMetadataRecord& metadata, std::vector<qx::CameraPropertyRecord>& properties);
// The camera store of a CameraUpdated event or a CameraInfo block. False when the record was refused.
bool grid_store_camera(grid_t& grid, const string_t* key, gridnode_t* from, const msgdata_t* data);

// ---- photos --------------------------------------------------------------------------------------

// The photo fields in table order after the selection (which the caller wrote).
bool grid_write_photo_fields(grid_t& grid, msgwriter_t& writer, const qx::PhotoRecord& photo);
// The whole record: PhotoSelection "Single", PhotoKey, then the fields.
bool grid_write_photo(grid_t& grid, msgwriter_t& writer, const qx::PhotoRecord& photo);
// Compares and stores; own says the photo belongs to this computer (only then are its name and file
// taken). True when anything changed.
bool grid_read_photo(grid_t& grid, qx::PhotoRecord& photo, const msgdata_t* data, bool own);
// Writes the photo row by its uuid in one transaction; the record takes the row id. False when it did
// not commit.
bool grid_upsert_photo(grid_t& grid, qx::PhotoRecord& photo);
// The photo store of a PhotoUpdated event or a PhotoInfo block. False when the record was refused.
bool grid_store_photo(grid_t& grid, const string_t* key, gridnode_t* from, const msgdata_t* data);
// A saved file that was rewritten gets its new hash and size in the row (published with the photo), so
// copies on other computers are checked against the bytes that are on disk now.
void grid_store_photo_contents(grid_t& grid, const qx::PhotoRecord& photo);

// A photo name that can become a file name in the download folder: not empty, no "..", no folder
// separators at the start, no drive letter, no control characters.
bool grid_is_safe_photo_name(const string_t* name);
// True when path, once resolved, lies inside folder (which must not be empty).
bool grid_path_is_inside(const char* folder, const char* path);
