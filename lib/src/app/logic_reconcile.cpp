// The start-up reconcile of downloads the last run did not finish recording (see
// qx/camera/downloadjournal.h): it runs on the main thread after the grid opened and before the camera
// thread starts, so no download of this run is under way while it looks at the journal.
#include "app/logic_reconcile.h"

#include "qx/camera/downloadjournal.h"
#include "qx/core/log.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <filesystem>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qx {

namespace {

// Far more than one run can leave behind; bounds the work of a start with a damaged folder.
constexpr size_t k_max_entries = 100000;
// As many "_<n>" names as a claim tries.
constexpr int k_max_claim_suffix = 100000;

void take_text(const downloadjournal_entry_t& entry, const char* name, String& out)
{
    const auto it = entry.fields.find(name);
    if (it != entry.fields.end())
        string_set_n(&out, it->second.data(), it->second.size());
}

template <typename T>
void take_number(const downloadjournal_entry_t& entry, const char* name, T& out)
{
    const auto it = entry.fields.find(name);
    if (it == entry.fields.end() || it->second.empty())
        return;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(it->second.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0' && it->second[0] != '-' && value <= (unsigned long long)std::numeric_limits<T>::max())
        out = T(value);
}

// The journal's record of the photo, for a row the catalogue does not have.
void fill_new_record(const downloadjournal_entry_t& entry, PhotoRecord& photo)
{
    {
        for (const auto& [name, field] : {std::pair<const char*, String*>{"owner", &photo.owner},
                                          {"original_name", &photo.original_name},
                                          {"original_path", &photo.original_path},
                                          {"computed_name", &photo.computed_name},
                                          {"session_name", &photo.session_name},
                                          {"date_captured", &photo.date_captured},
                                          {"origin", &photo.origin},
                                          {"barcode_info", &photo.barcode_info},
                                          {"barcode_format", &photo.barcode_format},
                                          {"extension", &photo.extension},
                                          {"aperture", &photo.aperture},
                                          {"shutter_speed", &photo.shutter_speed},
                                          {"iso", &photo.iso},
                                          {"focal_length", &photo.focal_length},
                                          {"persistent_id", &photo.persistent_id}})
            take_text(entry, name, *field);
        String format;
        take_text(entry, "format", format);
        const ImageFormat f = ImageFormat_from_string(&format);
        if (ImageFormat_is_valid(f))
            photo.format = f;
        take_number(entry, "storage_id", photo.storage_id);
        take_number(entry, "width", photo.width);
        take_number(entry, "height", photo.height);
        take_number(entry, "batch_num", photo.batch_num);
        take_number(entry, "sequence_num", photo.sequence_num);
        take_number(entry, "session_num", photo.session_num);
        uint32_t flag = photo.is_image ? 1 : 0;
        take_number(entry, "is_image", flag);
        photo.is_image = flag != 0;
        flag = photo.is_scanned ? 1 : 0;
        take_number(entry, "is_scanned", flag);
        photo.is_scanned = flag != 0;
        uint32_t rating = 0;
        take_number(entry, "rating", rating);
        photo.rating = int32_t(rating <= 5 ? rating : 0);
    }
}

// The row of a complete file: the journal's record where the catalogue has none, the file's place
// and size in any case.
void fill_record(const downloadjournal_entry_t& entry, PhotoRecord& photo, bool is_new, const struct stat& st)
{
    if (is_new)
        fill_new_record(entry, photo);
    take_text(entry, "name", photo.name);
    take_text(entry, "hash", photo.hash);
    string_set_n(&photo.filename, entry.filename.data(), entry.filename.size());
    photo.num_bytes = uint64_t(st.st_size);
    photo.location = PHOTOLOCATION_LocalDisk;
    photo.is_saved = true;
}

// A complete file the catalogue does not hold on the local disk is catalogued. False when the row
// could not be written: the entry stays for the next start.
bool catalogue_file(SchemaContext& context, const downloadjournal_entry_t& entry, NodeId localNode)
{
    struct stat st;
    if (lstat(entry.filename.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "downloaded photo file is gone, not catalogued: %s",
                   entry.filename.c_str());
        return true;
    }
    const string_t key = string_make_n(entry.key.data(), entry.key.size());
    PhotoRecord photo = context.findPhotoByUuid(&key);
    const bool is_new = !photo.id.isValid();
    if (!is_new && photo.location == PHOTOLOCATION_LocalDisk && photo.is_saved &&
        std::strcmp(photo.filename.c_str(), entry.filename.c_str()) == 0)
        return true;  // recorded after all
    if (is_new)
        string_set_n(&photo.uuid, entry.key.data(), entry.key.size());
    fill_record(entry, photo, is_new, st);
    if (!photo.camera_id.isValid() && !entry.camera.empty()) {
        const string_t camera = string_make_n(entry.camera.data(), entry.camera.size());
        photo.camera_id = context.findCameraIdByUuid(&camera);
    }
    if (!photo.node_id.isValid())
        photo.node_id = localNode;
    DbTransaction transaction = context.beginTransaction();
    const PhotoId id = context.insertPhoto(transaction, photo);
    if (!id.isValid() || !transaction.commit()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to catalogue downloaded photo: %s", entry.filename.c_str());
        return false;
    }
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "catalogued photo downloaded before the last stop: %s",
               entry.filename.c_str());
    return true;
}

bool is_catalogued(SchemaContext& context, const std::string& path)
{
    DbStatement statement(context.connection(), "SELECT 1 FROM photos WHERE filename = ?1 LIMIT 1");
    DbOperation op(statement);
    const string_t text = string_make_n(path.data(), path.size());
    op.bindString(1, &text);
    const Result<DbOperation::State> row = op.step();
    // When the catalogue cannot answer, the file counts as catalogued: it is left alone.
    return !row.hasValue || row.value == DbOperation::Row;
}

// An unfinished file is removed: its photo was never counted as downloaded, so it is still on the card.
void remove_unfinished(SchemaContext& context, const downloadjournal_entry_t& entry)
{
    struct stat st;
    if (lstat(entry.filename.c_str(), &st) != 0 || is_catalogued(context, entry.filename))
        return;
    if (!S_ISREG(st.st_mode)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "unfinished download is not a file, left alone: %s",
                   entry.filename.c_str());
        return;
    }
    if (unlink(entry.filename.c_str()) == 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "removed unfinished download (%llu bytes): %s",
                   (unsigned long long)st.st_size, entry.filename.c_str());
}

// A claim cut short: the claimed name is the first that was free, so it lies in the run of existing
// names from the candidate on ("<stem>", "<stem>_1", ...). Only an empty file that no row names is
// removed there: it holds no photo, and whatever else is in that run is left as it is.
void remove_empty_claim(SchemaContext& context, const downloadjournal_entry_t& entry)
{
    const std::filesystem::path candidate(entry.filename);
    const std::string stem = candidate.stem().string();
    const std::string extension = candidate.extension().string();
    for (int suffix = 0; suffix <= k_max_claim_suffix; ++suffix) {
        const std::string path =
            suffix == 0 ? entry.filename
                        : (candidate.parent_path() / (stem + "_" + std::to_string(suffix) + extension)).string();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return;
        if (S_ISREG(st.st_mode) && st.st_size == 0 && !is_catalogued(context, path) && unlink(path.c_str()) == 0)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "removed unfinished download (0 bytes): %s", path.c_str());
    }
}

// Whether the photo is still owed a download: the catalogue holds it as one on its camera, or not at
// all (a shot taken while its camera was downloading is heard of when that download is done, which a
// stop may have cut off): such a row is made from the journal, so the camera finds it on its card.
// A photo catalogued on the disk since (or given up) is owed nothing.
bool still_on_camera(SchemaContext& context, const downloadjournal_entry_t& entry, NodeId localNode)
{
    const string_t key = string_make_n(entry.key.data(), entry.key.size());
    PhotoRecord photo = context.findPhotoByUuid(&key);
    if (photo.id.isValid())
        return photo.location == PHOTOLOCATION_Camera;
    string_set_n(&photo.uuid, entry.key.data(), entry.key.size());
    fill_new_record(entry, photo);
    photo.location = PHOTOLOCATION_Camera;
    photo.is_saved = false;
    if (!entry.camera.empty()) {
        const string_t camera = string_make_n(entry.camera.data(), entry.camera.size());
        photo.camera_id = context.findCameraIdByUuid(&camera);
    }
    if (!photo.camera_id.isValid())
        return false;  // no camera to find it again
    photo.node_id = localNode;
    DbTransaction transaction = context.beginTransaction();
    const PhotoId id = context.insertPhoto(transaction, photo);
    if (!id.isValid() || !transaction.commit())
        return false;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "catalogued photo left on its camera at the last stop: %s",
               photo.computed_name.c_str());
    return true;
}

}  // namespace

uint32_t logic_reconcile_downloads(NodeId localNode)
{
    SchemaContext context(false);
    if (!context.isOpen())
        return 0;
    uint32_t settled = 0;
    for (const downloadjournal_entry_t& entry : downloadjournal_list(k_max_entries)) {
        bool done = true;
        if (entry.state == DOWNLOADJOURNAL_Complete) {
            done = catalogue_file(context, entry, localNode);
        } else if (entry.state == DOWNLOADJOURNAL_Owed) {
            done = !still_on_camera(context, entry, localNode);
        } else {
            if (entry.state == DOWNLOADJOURNAL_Claiming)
                remove_empty_claim(context, entry);
            else
                remove_unfinished(context, entry);
            // Its photo is still on the card: fetched when the camera is connected again.
            done = !still_on_camera(context, entry, localNode) || !downloadjournal_set_owed(entry);
        }
        if (done) {
            downloadjournal_forget(entry.key.c_str());
            settled++;
        }
    }
    return settled;
}

void logic_forget_download(PhotoId photoId)
{
    SchemaContext context(false);
    if (!context.isOpen() || !photoId.isValid())
        return;
    const PhotoRecord photo = context.getPhoto(photoId);
    // Only a committed row on the local disk replaces the journal's word for the file.
    if (photo.id.isValid() && photo.location == PHOTOLOCATION_LocalDisk && photo.is_saved)
        downloadjournal_forget(photo.uuid.c_str());
}

}  // namespace qx
