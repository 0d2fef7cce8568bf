// The camera_metadata and camera_properties tables: SQL texts, whole-row binders and readers.
#include "qx/db/schema_camera_extra.h"

#include "qx/core/json.h"
#include "qx/core/jsonwriter.h"
#include "schema/schema_columns.h"

namespace qx {

// --- Camera metadata ----------------------------------------------------------------------------------

namespace {

// Holds the SQL for two per-camera tables and converts between their rows and records. One
// numbering runs through both halves: a column's place after id is its parameter number in the
// whole-row writes and also its result index in getRecord, with id at index 0. The row lists,
// binders, readers and write texts must therefore change together. Writes end in RETURNING id, so
// a caller learns which row was touched.
const char* const METADATA_ROW = "id, camera_id, name, group_name, orientation, trigger_index, notes, last_modified";
// The joined queries need the prefix, because cameras and photos also have an id column and a bare
// name would be ambiguous.
const char* const METADATA_ROW_CM =
    "cm.id, cm.camera_id, cm.name, cm.group_name, cm.orientation, cm.trigger_index, cm.notes, cm.last_modified";

// The order serves both the update and the upsert: orientation is ?4 in each. Binding stops at the
// first failure and returns false, leaving the later parameters unbound.
bool bind_metadata(DbOperation& op, const CameraMetadataRecord& r)
{
    return schema::bind(op, 1, r.camera_id) && schema::bind(op, 2, r.name) && schema::bind(op, 3, r.group_name) &&
           schema::bind(op, 4, r.orientation) && schema::bind(op, 5, r.trigger_index) && schema::bind(op, 6, r.notes) &&
           schema::bind(op, 7, r.last_modified);
}

} // namespace

// Does not insist on a camera. An invalid camera_id is bound as NULL, and a condition such as
// "camera_id = ?1" then matches no row.
bool CameraMetadataOperation::bindMetadata(const CameraMetadataRecord& record)
{
    return bind_metadata(*this, record);
}

bool InsertCameraMetadataOperation::bindMetadata(const CameraMetadataRecord& record)
{
    // camera_id is the conflict key of the insert texts. It has to be a real id, since a NULL
    // never equals another NULL and so could not meet an existing row.
    qx_ASSERT(record.camera_id.isValid());
    return bind_metadata(*this, record);
}

// Expects the full METADATA_ROW or METADATA_ROW_CM list. Only the id decides whether there is a
// record; the other columns are read without checking their results.
Result<CameraMetadataRecord> CameraMetadataOperation::getRecord()
{
    const Result<int64_t> id = columnInt64(0);
    if (!id.hasValue)
        return Result<CameraMetadataRecord>();
    CameraMetadataRecord r;
    r.id = CameraMetadataId(id.value);
    schema::read(*this, 1, r.camera_id);
    schema::read(*this, 2, r.name);
    schema::read(*this, 3, r.group_name);
    schema::read(*this, 4, r.orientation);
    schema::read(*this, 5, r.trigger_index);
    schema::read(*this, 6, r.notes);
    schema::read(*this, 7, r.last_modified);
    return Result<CameraMetadataRecord>(std::move(r));
}

// Fits the texts that select or return just the id. It also works on a whole row, as id comes
// first there too.
Result<CameraMetadataId> CameraMetadataOperation::getCameraMetadataId()
{
    const Result<int64_t> v = columnInt64(0);
    return v.hasValue ? Result<CameraMetadataId>(CameraMetadataId(v.value)) : Result<CameraMetadataId>();
}

const char* GetCameraMetadataStatement::sqlText()
{
    // The string is static because the caller receives a pointer into it; a plain local would be
    // destroyed on return. It is built once, on the first call.
    static const std::string sql = std::string("SELECT ") + METADATA_ROW + " FROM camera_metadata WHERE id = ?1";
    return sql.c_str();
}
const char* FindCameraMetadataByCameraIdStatement::sqlText()
{
    // Yields at most one row, as the upsert's conflict clause depends on camera_id being unique.
    static const std::string sql = std::string("SELECT ") + METADATA_ROW + " FROM camera_metadata WHERE camera_id = ?1";
    return sql.c_str();
}
const char* FindCameraMetadataByCameraUuidStatement::sqlText()
{
    static const std::string sql = std::string("SELECT ") + METADATA_ROW_CM +
                                   " FROM camera_metadata cm JOIN cameras c ON c.id = cm.camera_id WHERE c.uuid = ?1";
    return sql.c_str();
}
const char* FindCameraMetadataByPhotoIdStatement::sqlText()
{
    // Joins on the photo's camera_id directly, without going through cameras. A photo whose
    // camera_id is NULL gives no row.
    static const std::string sql =
        std::string("SELECT ") + METADATA_ROW_CM +
        " FROM camera_metadata cm JOIN photos p ON p.camera_id = cm.camera_id WHERE p.id = ?1";
    return sql.c_str();
}
const char* FindCameraMetadataIdByPhotoIdStatement::sqlText()
{
    return "SELECT cm.id FROM camera_metadata cm JOIN photos p ON p.camera_id = cm.camera_id WHERE p.id = ?1";
}
const char* InsertOrIgnoreCameraMetadataStatement::sqlText()
{
    // The update assigns camera_id to itself so that an existing row still produces a RETURNING
    // row, which DO NOTHING would not. If camera 7 already has row 3 named A, inserting (7, B)
    // returns 3 and the name stays A.
    return "INSERT INTO camera_metadata (camera_id, name) VALUES (?1, ?2) "
           "ON CONFLICT(camera_id) DO UPDATE SET camera_id = camera_id RETURNING id";
}
const char* UpdateCameraMetadataStatement::sqlText()
{
    // Changes an existing row only. When the camera has no metadata, nothing is inserted and no id
    // comes back.
    return "UPDATE camera_metadata SET name = ?2, group_name = ?3, orientation = ?4, trigger_index = ?5, notes = ?6, "
           "last_modified = ?7 WHERE camera_id = ?1 RETURNING id";
}
const char* UpsertCameraMetadataStatement::sqlText()
{
    // excluded is the row that the insert proposed. On conflict its values replace the old ones,
    // while the existing id and camera_id stay as they were.
    return "INSERT INTO camera_metadata (camera_id, name, group_name, orientation, trigger_index, notes, last_modified) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (camera_id) DO UPDATE SET name = excluded.name, "
           "group_name = excluded.group_name, orientation = excluded.orientation, "
           "trigger_index = excluded.trigger_index, notes = excluded.notes, last_modified = excluded.last_modified "
           "RETURNING id";
}

// --- Camera properties --------------------------------------------------------------------------------

namespace {

const char* const PROPERTY_ROW = "id, camera_id, property_type, is_writeable, value, range_json, last_modified";

} // namespace

// Parameter 2 is property_type in the lookup by camera and type; the camera id for ?1 has to be
// bound separately.
bool CameraPropertyOperation::bindPropertyType(CameraPropertyType type)
{
    return schema::bind(*this, 2, type);
}

bool CameraPropertyOperation::bindProperty(const CameraPropertyRecord& record)
{
    // The range as a compact array: brackets, quoted texts and commas only; an empty range is "[]".
    String rangeJson;
    {
        JsonWriter writer;
        jsonwriter_lock(writer);
        jsonwriterblock_t root;
        jsonwriter_begin(writer, JSONTYPE_Array, root, false);
        // Order is kept: a range of 100 and 200 becomes ["100","200"], and getRecord restores it
        // in the same order.
        for (const string_t& text : record.range)
            jsonwriter_push_string(writer, &text);
        // Copied while the writer is still locked and alive, because the binding happens after the
        // writer's scope has ended.
        string_copy(&rangeJson, jsonwriter_end(writer));
        jsonwriter_unlock(writer);
    }
    return schema::bind(*this, 1, record.camera_id) && schema::bind(*this, 2, record.property_type) &&
           schema::bind(*this, 3, record.is_writeable) && schema::bind(*this, 4, record.value) &&
           schema::bind(*this, 5, rangeJson) && schema::bind(*this, 6, record.last_modified);
}

Result<CameraPropertyRecord> CameraPropertyOperation::getRecord()
{
    const Result<int64_t> id = columnInt64(0);
    if (!id.hasValue)
        return Result<CameraPropertyRecord>();
    CameraPropertyRecord r;
    r.id = CameraPropertyId(id.value);
    schema::read(*this, 1, r.camera_id);
    schema::read(*this, 2, r.property_type);
    schema::read(*this, 3, r.is_writeable);
    schema::read(*this, 4, r.value);
    // Index 5 is skipped here, since range_json needs parsing and is handled below.
    schema::read(*this, 6, r.last_modified);
    stringarray_clear(r.range);
    const Result<String> rangeJson = columnString(5);
    // NULL, empty or unparsable text, or JSON that is not an array, leaves the range empty; the
    // record is still returned.
    if (rangeJson.hasValue && !rangeJson.value.isEmpty()) {
        Json json;
        if (json_parse(json, &rangeJson.value)) {
            const jsonvalue_t* root = json_root(json);
            if (json_type(root) == JSONTYPE_Array) {
                // A null element asks for the first entry, and a null result ends the walk.
                // Entries that are not strings are dropped: ["100", 5, "200"] reads as two texts.
                for (const jsonvalue_t* e = json_next(root, nullptr); e; e = json_next(root, e))
                    if (json_type(e) == JSONTYPE_String)
                        stringarray_append(r.range, *json_string(e));
            }
        }
    }
    return Result<CameraPropertyRecord>(std::move(r));
}

const char* GetCameraPropertyStatement::sqlText()
{
    static const std::string sql = std::string("SELECT ") + PROPERTY_ROW + " FROM camera_properties WHERE id = ?1";
    return sql.c_str();
}
const char* FindCameraPropertyByCameraIdStatement::sqlText()
{
    // The type is compared by its stored name. The pair is the upsert's conflict key, so at most
    // one row matches.
    static const std::string sql =
        std::string("SELECT ") + PROPERTY_ROW + " FROM camera_properties WHERE camera_id = ?1 AND property_type = ?2";
    return sql.c_str();
}
const char* UpsertCameraPropertyStatement::sqlText()
{
    // A camera has one row per property type. Writing the same pair again replaces the other
    // columns and returns the existing id.
    return "INSERT INTO camera_properties (camera_id, property_type, is_writeable, value, range_json, last_modified) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (camera_id, property_type) DO UPDATE SET "
           "is_writeable = excluded.is_writeable, value = excluded.value, range_json = excluded.range_json, "
           "last_modified = excluded.last_modified RETURNING id";
}

} // namespace qx
