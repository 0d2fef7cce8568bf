// The photo record: init and free walk one list of its text members.
#include "qx/camera/photo.h"

#include <algorithm>

namespace {

// Init, free, copy and pack all loop over this table, so a new string_t member of photo_t must be
// listed here or all four will miss it. The filename is a path and is handled separately in each
// of them.
constexpr string_t photo_t::*k_texts[] = {
    &photo_t::uuid,          &photo_t::owner,          &photo_t::name,          &photo_t::original_name,
    &photo_t::original_path, &photo_t::computed_name,  &photo_t::session_name,  &photo_t::date_captured,
    &photo_t::origin,        &photo_t::hash,           &photo_t::barcode_info,  &photo_t::barcode_format,
    &photo_t::extension,     &photo_t::aperture,       &photo_t::shutter_speed, &photo_t::iso,
    &photo_t::focal_length,  &photo_t::persistent_id,
};

}  // namespace

// Nothing is released here, so a record that already holds texts has to go through photo_free
// first.
void photo_init(photo_t& obj)
{
    for (string_t photo_t::*text : k_texts)
        string_init(&(obj.*text));
    path_init(obj.filename);
    rect_init(&obj.barcode_location);
    obj.location = PHOTOLOCATION_Camera;
    obj.format = IMAGEFORMAT_Unknown;
    obj.orientation = ORIENTATION_None;
    obj.backup_status = PHOTOBACKUPSTATUS_None;
    obj.storage_id = 0;
    obj.width = 0;
    obj.height = 0;
    obj.num_bytes = 0;
    obj.is_image = true;
    obj.is_hidden = false;
    obj.is_scanned = false;
    obj.batch_num = 0;
    obj.sequence_num = 0;
    obj.session_num = 0;
    obj.rating = 0;
}

// Only the texts and the path are released; the numbers, enums and flags keep their last values.
void photo_free(photo_t& obj)
{
    for (string_t photo_t::*text : k_texts)
        string_free(&(obj.*text));
    path_free(obj.filename);
}

// The texts of dst are assigned, not initialised, so dst must already have been through
// photo_init.
void photo_copy(photo_t& dst, const photo_t& src)
{
    // Copying a record onto itself stops here, before any text would be both source and
    // destination.
    if (&dst == &src)
        return;
    for (string_t photo_t::*text : k_texts)
        string_copy(&(dst.*text), &(src.*text));
    path_set(dst.filename, path_str(src.filename));
    dst.barcode_location = src.barcode_location;
    dst.location = src.location;
    dst.format = src.format;
    dst.orientation = src.orientation;
    dst.backup_status = src.backup_status;
    dst.storage_id = src.storage_id;
    dst.width = src.width;
    dst.height = src.height;
    dst.num_bytes = src.num_bytes;
    dst.is_image = src.is_image;
    dst.is_hidden = src.is_hidden;
    dst.is_scanned = src.is_scanned;
    dst.batch_num = src.batch_num;
    dst.sequence_num = src.sequence_num;
    dst.session_num = src.session_num;
    dst.rating = src.rating;
}

void photo_pack(photo_t& obj, string_t* const* extra, uint32_t count)
{
    // The file's path goes in first: its parts share a block only among themselves.
    constexpr uint32_t path_parts = 5;
    // 5 path parts and 18 table entries make 23, so in the loop below i = 5 takes uuid and i = 22
    // takes persistent_id.
    constexpr uint32_t own = path_parts + sizeof(k_texts) / sizeof(k_texts[0]);
    constexpr uint32_t max_extra = 8;
    static_assert(own + max_extra <= STRING_PACK_MAX, "every text of the record takes part");
    string_t* texts[own + max_extra] = {&obj.filename.full, &obj.filename.dir.path, &obj.filename.filename,
                                        &obj.filename.stem, &obj.filename.extension};
    for (uint32_t i = path_parts; i < own; i++)
        texts[i] = &(obj.*k_texts[i - path_parts]);
    // A null extra counts as no texts whatever count says, and texts beyond the eighth are left
    // out: a count of 10 gives 8.
    const uint32_t more = extra ? std::min(count, max_extra) : 0;
    for (uint32_t i = 0; i < more; i++)
        texts[own + i] = extra[i];
    // Only the filled slots are passed; with no extras the last 8 of the 31 stay null and are not
    // counted.
    string_pack(texts, own + more);
}
