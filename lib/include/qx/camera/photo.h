// The photo record of one camera object: the photos table's columns (without id, camera_id, node_id,
// date_added and is_saved) as plain fields. The PTP engine keeps one at the start of every camera
// object; the camera context numbers and names it, the camera server publishes it in PhotoUpdated and
// the grid stores it as a photos row.
//
// Nothing here locks: the record belongs to whoever holds its camera's device.
#pragma once

#include "qx/core/base.h"
#include "qx/core/enums.h"
#include "qx/core/geometry.h"
#include "qx/core/path.h"
#include "qx/core/string.h"

struct photo_t {
    string_t uuid;   // the photo key (PhotoKey)
    string_t owner;  // key of the camera that holds the object (CameraKey)
    PhotoLocation location;
    string_t name;           // file name of the saved file, without folder
    string_t original_name;  // file-name part of the name the camera gave the object
    string_t original_path;  // the object's name as the camera reported it
    string_t computed_name;  // what the photo-name template made of it
    string_t session_name;
    string_t date_captured;
    string_t origin;
    string_t hash;  // "%08X" of the file's FarmHash
    string_t barcode_info;
    string_t barcode_format;
    string_t extension;  // with its dot
    string_t aperture;
    string_t shutter_speed;
    string_t iso;
    string_t focal_length;
    string_t persistent_id;
    path_t filename;  // full path of the saved file
    rect_t barcode_location;
    ImageFormat format;
    Orientation orientation;
    PhotoBackupStatus backup_status;
    uint32_t storage_id;
    uint32_t width;
    uint32_t height;
    uint64_t num_bytes;
    bool is_image;
    bool is_hidden;
    bool is_scanned;
    uint32_t batch_num;
    uint32_t sequence_num;
    uint32_t session_num;
    uint32_t rating;
};

// Empty texts, location Camera, format Unknown, orientation None, is_image set, numbers 0.
void photo_init(photo_t& obj);
void photo_free(photo_t& obj);
// Makes dst a copy of src, texts and path included (both initialised).
void photo_copy(photo_t& dst, const photo_t& src);
// Puts the record's texts, the parts of its file's path among them, into one shared block
// (string_pack), with the count texts of extra that belong with it (the camera object's own, at most
// 8): a saved photo's record stays for the rest of the session, and one block per text costs more than
// the texts themselves.
void photo_pack(photo_t& obj, string_t* const* extra = nullptr, uint32_t count = 0);
