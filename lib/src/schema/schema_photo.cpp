// The photos table: column list, SQL texts, whole-row binder and reader.
#include "qx/db/schema_photo.h"

#include "schema/schema_columns.h"

namespace qx {

namespace {

// The photo columns after id, in row order (index = parameter number of the upsert).
#define qx_PHOTO_COLUMNS(C, R)                                                                           \
    C(uuid) C(owner) C(camera_id) C(node_id) C(location) C(name) C(original_name) C(original_path)       \
    C(computed_name) C(session_name) C(date_captured) C(origin) C(hash) C(barcode_info) C(barcode_format) \
    C(extension) C(aperture) C(shutter_speed) C(iso) C(focal_length) C(persistent_id) C(filename)        \
    R(barcode_location) C(format) C(orientation) C(backup_status) C(storage_id) C(width) C(height)       \
    C(num_bytes) C(is_image) C(is_hidden) C(is_scanned) C(is_saved) C(batch_num) C(sequence_num)          \
    C(session_num) C(rating)

// Derives the photo upsert, the whole-row selects, the binder and the reader from one macro list,
// so their numbering cannot drift apart. C entries take one column and R entries four, which makes
// 41 columns after id. bindPhoto fills parameters 1 to 41 and getRecord reads result columns 1 to
// 41 in the same order. The short lookups and updates number their own parameters and do not fit
// bindPhoto.
const std::vector<std::string>& photo_columns()
{
    static const std::vector<std::string> names = [] {
        schema::columnlist_t list;
#define C(m) schema::columns_add(list, #m);
#define R(m) schema::columns_add_rect(list, #m);
        qx_PHOTO_COLUMNS(C, R)
#undef C
#undef R
        return list.names;
    }();
    return names;
}

// The prefix is put before id as well as the listed names, so "p." gives "p.id, p.uuid" and so on.
std::string photo_row(const char* prefix)
{
    return std::string(prefix) + "id, " + schema::sql_names(photo_columns(), prefix);
}

} // namespace

// Parameter 2 is the location both in the search by camera and location and in the location
// update.
bool PhotoOperation::bindLocation(PhotoLocation location)
{
    return schema::bind(*this, 2, location);
}

bool PhotoOperation::bindPhoto(const PhotoRecord& record)
{
    int32_t i = 1;
    bool ok = true;
#define C(m) ok = ok && schema::bind(*this, i++, record.m);
// A rectangle fills four parameters, so i moves by four: barcode_location takes 23 to 26 and
// format gets 27. After a failure i may still move here, but nothing more is bound.
#define R(m) ok = ok && schema::bind(*this, i, record.m), i += 4;
    qx_PHOTO_COLUMNS(C, R)
#undef C
#undef R
    return ok;
}

// Needs a select list made by photo_row. A missing id means no record; the other columns are not
// checked.
Result<PhotoRecord> PhotoOperation::getRecord()
{
    const Result<int64_t> id = columnInt64(0);
    if (!id.hasValue)
        return Result<PhotoRecord>();
    PhotoRecord record;
    record.id = PhotoId(id.value);
    int32_t i = 1;
#define C(m) schema::read(*this, i++, record.m);
// Must step exactly as the binder does, or each later field would be read from the wrong column.
#define R(m) schema::read(*this, i, record.m), i += 4;
    qx_PHOTO_COLUMNS(C, R)
#undef C
#undef R
    return Result<PhotoRecord>(std::move(record));
}

// Fits the two texts that select id and location. The search by camera and location returns only
// ids and needs a different reader.
Result<std::pair<PhotoId, PhotoLocation>> PhotoOperation::getPhotoIdAndLocation()
{
    const Result<int64_t> id = columnInt64(0);
    const Result<String> location = columnString(1);
    if (!id.hasValue || !location.hasValue)
        return Result<std::pair<PhotoId, PhotoLocation>>();  // holds (-1, 0)
    // An unknown location name does not empty the result; the pair then carries the invalid value.
    return Result<std::pair<PhotoId, PhotoLocation>>(
        std::make_pair(PhotoId(id.value), PhotoLocation_from_string(&location.value)));
}

const char* GetPhotoStatement::sqlText()
{
    static const std::string sql = ("SELECT " + photo_row("") + " FROM photos WHERE id = ?1");
    return sql.c_str();
}

const char* FindPhotoByUuidStatement::sqlText()
{
    static const std::string sql = ("SELECT " + photo_row("") + " FROM photos WHERE uuid = ?1");
    return sql.c_str();
}

const char* FindPhotoByBarcodeIdStatement::sqlText()
{
    // Both tables have an id, hence the prefix. The barcode leads to its photo through photo_id.
    static const std::string sql = ("SELECT " + photo_row("p.") + " FROM photos p JOIN barcodes b ON b.photo_id = p.id WHERE b.id = ?1");
    return sql.c_str();
}

const char* FindPhotoIdByUuidStatement::sqlText() { return "SELECT id FROM photos WHERE uuid = ?1"; }
const char* GetPhotoUuidByIdStatement::sqlText() { return "SELECT uuid FROM photos WHERE id = ?1"; }
const char* FindCameraIdByPhotoIdStatement::sqlText() { return "SELECT camera_id FROM photos WHERE id = ?1"; }
const char* FindNodeIdByPhotoIdStatement::sqlText() { return "SELECT node_id FROM photos WHERE id = ?1"; }
const char* FindPhotoByCameraAndOriginalPathStatement::sqlText()
{
    // Several photos could share a camera and path; one id is enough here, and no order among them
    // is promised.
    return "SELECT id FROM photos WHERE camera_id = ?1 AND original_path = ?2 LIMIT 1";
}
const char* FindPhotoByCameraAndPersistentIdStatement::sqlText()
{
    return "SELECT id FROM photos WHERE camera_id = ?1 AND persistent_id = ?2 LIMIT 1";
}
const char* FindPhotoIdsByCameraIdLocationStatement::sqlText()
{
    return "SELECT id FROM photos WHERE camera_id = ?1 AND location = ?2";
}
const char* FindPhotoIdsWithLocationStatement::sqlText() { return "SELECT id, location FROM photos"; }
const char* FindPhotoIdsWithLocationByNodeIdStatement::sqlText()
{
    return "SELECT id, location FROM photos WHERE node_id = ?1";
}
const char* UpdatePhotoLocationStatement::sqlText()
{
    // Location and is_saved change in one statement, so no reader sees one updated without the
    // other.
    return "UPDATE photos SET location = ?2, is_saved = ?3 WHERE id = ?1 RETURNING id";
}
const char* UpdatePhotoNodeIdStatement::sqlText()
{
    // Inside the subquery id means the node's, outside it the photo's. If node 9 is gone, the
    // subquery gives NULL, and the photo is kept with no node.
    return "UPDATE photos SET node_id = (SELECT id FROM nodes WHERE id = ?2) WHERE id = ?1 RETURNING id";
}

const char* UpsertPhotoStatement::sqlText()
{
    // camera_id and node_id are parameters 3 and 4, each wrapped in a lookup of its parent row.
    // The conflict branch takes its values from excluded, which holds the lookup results, so a
    // vanished parent becomes NULL on update too. uuid is left out of the assignments because it
    // is the key that matched, and the existing id is kept and returned.
    static const std::string sql = ("INSERT INTO photos (" + schema::sql_names(photo_columns()) + ") VALUES (" +
                                  schema::sql_params_refs(photo_columns(), {{"camera_id", "cameras"}, {"node_id", "nodes"}}) +
                                  ") ON CONFLICT(uuid) DO UPDATE SET " +
                                  schema::sql_excluded(photo_columns(), "uuid") + " RETURNING id");
    return sql.c_str();
}

} // namespace qx
