// A camera object (mtpobject_t): the engine's record of one photo or movie a camera reported, on a
// memory card or only in the camera's memory. It carries the object's ObjectInfo and, first, the photo
// record the rest of the system sees (the camera server publishes it in PhotoUpdated, the grid stores
// it as a photos row, the filename template names it).
//
// Ownership: a tracked core allocation (tag "mtp", reference count 1) whose at-free function frees its
// fields. The device's objects_list holds that one reference; everything else only points at it.
// Objects carry no lock: they are set up and written on the thread that holds their device.
#pragma once

#include "qx/camera/camera.h"
#include "qx/camera/photo.h"
#include "qx/core/filesys.h"
#include "qx/mtp/mtp_buffer.h"
#include "qx/core/msgwriter.h"
#include "qx/core/path.h"
#include "qx/mtp/mtp_dataset.h"

struct mtpdevice_t;
struct decodedimage_t;

struct mtpobject_t {
    photo_t photo;  // first: a pointer to the object is a pointer to its photo
    bool exists;
    bool in_memory;        // held in the camera's memory: acknowledged before it is released
    bool is_saved;         // the file is on the local disk at photo.filename
    // The saved file may not be the whole photo: fewer bytes than the ObjectInfo announced, a JPEG
    // without its end marker, or a transfer stopped before the camera's end. The camera's copy may be
    // the only whole one, so it is never deleted after the download. Set afresh by every download.
    bool is_short;
    bool is_acknowledged;  // the in-memory object was acknowledged to the camera
    uint64_t owner_index;    // index in the device's objects_list
    uint64_t capture_index;  // 0 for the first photo of a capture, n for the (n+1)-th
    mtpobjectinfo_t info;
    // The group and other permission bits the saved file may keep (of 077), from the transport when
    // the download starts: the file is narrowed to them before any byte is written into it.
    uint32_t share_mode;
    // The full path of the file of the photo this object replaced in a reshoot. It stays on disk until
    // the new photo's file is saved, so a reshoot that never delivers loses nothing. Kept as one text
    // (not a path with its derived parts): every object of a session carries it, almost always empty.
    string_t replaced_file;
    // Counts the captures the object stood for (each setup a new one), so that the outcome of a save
    // that comes back after a reshoot reached the object is known for the earlier capture's.
    uint32_t generation;
    bool is_saving;  // handed to the saving stage, its outcome not yet applied
};

// Null when memory is exhausted.
mtpobject_t* mtpobject_create();
void mtpobject_init(mtpobject_t& obj);
void mtpobject_free(mtpobject_t& obj);
// Fills the object from an ObjectInfo and names its photo: a new photo (numbered, or sharing the
// numbers of the first photo of its capture), a replacement in a reshoot, or a relink (named by the
// caller from its database row). The device sets owner_index first.
void mtpobject_setup(mtpobject_t& obj, mtpdevice_t& device, const mtpobjectinfo_t& info, bool in_memory,
                     bool replace, bool relink);
// Once this object's own file is saved (run after every save): a replacement of the same kind moves
// over the replaced photo's file and takes its name; one of another kind leaves its own file and the
// replaced one is deleted. Nothing happens while the new file is not saved.
void mtpobject_finish_replace(mtpobject_t& obj);
inline mtpobjectinfo_t* mtpobject_info(mtpobject_t& obj) { return &obj.info; }
inline photo_t* mtpobject_photo(mtpobject_t& obj) { return &obj.photo; }
// Appends the photo record to the message being built; false at the first field the writer refuses.
bool mtpobject_write(const mtpobject_t& obj, msgwriter_t& writer);
// Card listing order: capture date (no date first), then handle.
bool mtpobject_card_order(const mtpobjectinfo_t& a, const mtpobjectinfo_t& b);

// --- Processing a downloaded photo ------------------------------------------------------------------
// Both roads run on the transport thread that holds the device. A photo is saved once, under a name
// claimed by exclusive creation. A transfer that ends well with fewer bytes than the ObjectInfo
// announced is saved with the size received (both sizes logged) and marked short, which keeps it on the
// camera; a transfer that fails leaves nothing on disk.

// The memory road: the object's bytes are the payload of buffer. True when the photo was saved.
// The file is written and flushed in chunks of MTPDEVICE_BETWEEN_CHUNK with the holder's work between
// two of them, as the download read it: a shot for the camera never waits for the whole save.
bool mtpobject_process_download(mtpobject_t& obj, camera_t& camera, const mtpbuffer_t& buffer);
// A stand-in for a slow disk, for benchmarks and tests: called before each chunk of a photo file the
// save writes (the memory road's, and the file road's in the saving stage), with the chunk's size; null
// (the default) for none. Any thread may set it.
void mtpobject_set_save_hook(void (*hook)(uint64_t bytes));
// Runs the hook, if one is set, for a write of that many bytes of a photo's file.
void mtpobject_save_hook(uint64_t bytes);
// Size, format and shooting data from the bytes, without decoding; the ObjectInfo's values stay where
// the bytes tell nothing.
void mtpobject_read_image_info(mtpobject_t& obj, const buffer_t& bytes);
// Decodes the bytes into decoded unless it holds an image already (a processing decodes once).
bool mtpobject_decode(mtpobject_t& obj, decodedimage_t* decoded, const buffer_t& bytes);
// One barcode scan of the photo (decoding it first: a JPEG's luminance only, into the scanner's grey
// image, any other photo in colour into decoded): a barcode found is applied to the session through
// the camera context and renames the photo. The photo is marked scanned whether or not one is found.
void mtpobject_scan_barcode(mtpobject_t& obj, camera_t& camera, decodedimage_t* decoded, const buffer_t& bytes,
                            bool restrict_format, const string_t* format);
// The cached image levels of a saved photo: from decoded when the scan decoded it in colour, else from
// the saved file when "qxcamera.cache_images" is on.
void mtpobject_cache_image(mtpobject_t& obj, const decodedimage_t* decoded);
// The file road: claims the photo's file (download folder, else fallback folder) and opens it for
// appending; false, name and filename empty, when neither folder takes it.
bool mtpobject_open_file(mtpobject_t& obj, filehandle_t& file);
// Closes the file and records the result; ok says every chunk arrived and was written. A failed file is
// removed and the photo's name and filename are cleared with it.
void mtpobject_finish_file(mtpobject_t& obj, filehandle_t& file, bool ok);
// The ObjectInfo size is a u32: 0xFFFFFFFF stands for "4 GiB or more" and cannot show a short object.
constexpr uint64_t MTPOBJECT_SIZE_UNKNOWN = 0xFFFFFFFFu;
