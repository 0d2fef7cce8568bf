// The cameras and camera_models tables: column lists, SQL texts, whole-row binders and readers.
#include "qx/db/schema_camera.h"

#include "schema/schema_columns.h"

namespace qx {

namespace {

// The camera columns after id, in row order (index = parameter number of the upsert).
#define qx_CAMERA_COLUMNS(C, R)                                                                              \
    C(camera_model_id) C(uuid) C(serial_number) C(status) C(batch_num) C(offset_from_localtime_ms)            \
    C(download_rate) C(num_photos_taken) C(num_photos_failed) C(num_downloads_complete) C(num_downloads_failed) \
    C(num_autofocus) C(photos_per_capture) C(num_cards) C(capture_is_supported) C(capture_is_enabled)          \
    C(capture_is_pending) C(autofocus_is_supported) C(autofocus_is_pending) C(autofocus_is_focused)            \
    C(powersource) C(battery_level) C(video_is_supported) C(video_is_enabled) C(video_is_pending)             \
    C(video_elapsed_ms) C(bulb_is_supported) C(bulb_is_enabled) C(bulb_is_pending)                            \
    C(mirrorlockup_is_supported) C(mirrorlockup_is_enabled) C(mirrorlockup_is_up)                              \
    C(shutterbutton_is_supported) C(shutterbutton_state) C(powerzoom_is_supported) C(powerzoom_is_pending)    \
    C(powerzoom_position) C(powerzoom_target) C(liveview_is_supported) C(liveview_is_zoom_supported)          \
    C(liveview_is_dof_supported) C(liveview_is_focus_supported) C(liveview_is_enabled)                        \
    C(liveview_is_zoom_enabled) C(liveview_is_dof_enabled) C(liveview_num_frames) C(liveview_fps)             \
    C(liveview_videofps) C(liveview_sensor_width) C(liveview_sensor_height) R(liveview_sensor_region)         \
    R(liveview_af_region) C(node_id)

// Maps camera and camera model records to their tables, with one macro list as the source of the
// camera columns. The list is expanded into the column names here, into the binds in
// bind_camera_from and into the reads in getRecord, so the three stay in the same order. The SQL
// texts are built from these names, and a caller binds a record, steps the statement and reads the
// row or the returned id by position.
const std::vector<std::string>& camera_columns()
{
    static const std::vector<std::string> names = [] {
        // C adds one column and R a rectangle, which takes four places; the binder and the reader
        // step by the same 1 and 4.
        schema::columnlist_t list;
#define C(m) schema::columns_add(list, #m);
#define R(m) schema::columns_add_rect(list, #m);
        qx_CAMERA_COLUMNS(C, R)
#undef C
#undef R
        return list.names;
    }();
    return names;
}

std::string camera_row(const char* prefix)
{
    // The id comes first, at column 0, so a camera column has the same number when read as its
    // parameter has in the upsert: camera_model_id is 1, uuid 2, serial_number 3.
    return std::string(prefix) + "id, " + schema::sql_names(camera_columns(), prefix);
}

// Binds the record's columns from index `from` on, each to the parameter of its index.
bool bind_camera_from(DbOperation& op, const CameraRecord& record, int32_t from)
{
    // The index advances even for skipped columns, so each keeps its own number. With from = 3,
    // camera_model_id (1) and uuid (2) are passed over and serial_number is the first one bound,
    // to ?3. After a failed bind the rest are not tried.
    int32_t i = 1;
    bool ok = true;
#define C(m) ok = ok && (i < from || schema::bind(op, i, record.m)), i++;
#define R(m) ok = ok && (i < from || schema::bind(op, i, record.m)), i += 4;
    qx_CAMERA_COLUMNS(C, R)
#undef C
#undef R
    return ok;
}

// CameraModelOperation::getRecord reads these by position, 0 to 6; a change of order here must be
// made there too.
const char* const CAMERA_MODEL_ROW = "id, make, model, sensor_width, sensor_height, release_year, supported";

} // namespace

bool CameraOperation::bindCamera(CameraModelId modelId, const string_t* key, const string_t* serialNumber)
{
    // Matches InsertOrIgnoreCameraStatement: the key goes into the uuid column.
    return bindInt64(1, modelId.id) && bindString(2, key) && bindString(3, serialNumber);
}

bool CameraOperation::bindCamera(const CameraRecord& record)
{
    // The upsert names a referenced table for node_id only, so the model id has to be a valid one
    // before it gets here.
    qx_ASSERT(record.camera_model_id.isValid());
    return bind_camera_from(*this, record, 1);
}

bool UpdateCameraOperation::bindCamera(const CameraRecord& record)
{
    // The update has the first two parameters swapped against the row order: uuid is ?1 because
    // the WHERE clause uses it, and the model id is ?2. From 3 on, the numbers agree with the list
    // again.
    return bindString(1, &record.uuid) && bindInt64(2, record.camera_model_id.id) &&
           bind_camera_from(*this, record, 3);
}

Result<CameraRecord> CameraOperation::getRecord()
{
    const Result<int64_t> id = columnInt64(0);
    // Only a missing id makes the result empty; the reads that follow are not checked.
    if (!id.hasValue)
        return Result<CameraRecord>();
    CameraRecord record;
    record.id = CameraId(id.value);
    // Starts after id. The macros must move the index exactly as the SELECT lays out the columns,
    // or every later field would be read from the wrong place.
    int32_t i = 1;
#define C(m) schema::read(*this, i++, record.m);
#define R(m) schema::read(*this, i, record.m), i += 4;
    qx_CAMERA_COLUMNS(C, R)
#undef C
#undef R
    return Result<CameraRecord>(std::move(record));
}

Result<CameraId> CameraOperation::getCameraId()
{
    const Result<int64_t> v = columnInt64(0);
    return v.hasValue ? Result<CameraId>(CameraId(v.value)) : Result<CameraId>();
}

Result<NodeId> CameraOperation::getNodeId()
{
    // Reads column 0, so it fits a statement that selects node_id alone, not a whole camera row.
    const Result<int64_t> v = columnInt64(0);
    return v.hasValue ? Result<NodeId>(NodeId(v.value)) : Result<NodeId>();
}

Result<std::pair<CameraId, NodeId>> CameraOperation::getCameraIdAndNodeId()
{
    const Result<int64_t> id = columnInt64(0);
    const Result<int64_t> node = columnInt64(1);
    // Both values are required: a row lacking either gives an empty result, not a half-filled
    // pair.
    if (!id.hasValue || !node.hasValue)
        return Result<std::pair<CameraId, NodeId>>();
    return Result<std::pair<CameraId, NodeId>>(std::make_pair(CameraId(id.value), NodeId(node.value)));
}

Result<std::pair<CameraId, CameraStatus>> CameraOperation::getCameraIdAndStatus()
{
    const Result<int64_t> id = columnInt64(0);
    const Result<String> status = columnString(1);
    if (!id.hasValue || !status.hasValue)
        return Result<std::pair<CameraId, CameraStatus>>();
    return Result<std::pair<CameraId, CameraStatus>>(
        std::make_pair(CameraId(id.value), CameraStatus_from_string(&status.value)));
}

const char* GetCameraStatement::sqlText()
{
    static const std::string sql = "SELECT " + camera_row("") + " FROM cameras WHERE id = ?1";
    return sql.c_str();
}
const char* FindCameraByKeyStatement::sqlText()
{
    static const std::string sql = "SELECT " + camera_row("c.") + " FROM cameras c WHERE c.uuid = ?1";
    return sql.c_str();
}
const char* FindCameraByPhotoIdStatement::sqlText()
{
    // The prefix is needed in this join, since photos has id and node_id columns of its own.
    static const std::string sql =
        "SELECT " + camera_row("c.") + " FROM cameras c JOIN photos p ON p.camera_id = c.id WHERE p.id = ?1";
    return sql.c_str();
}
const char* FindCameraIdByUuidStatement::sqlText() { return "SELECT id FROM cameras WHERE uuid = ?1"; }
const char* GetCameraKeyByIdStatement::sqlText() { return "SELECT uuid FROM cameras WHERE id = ?1"; }
const char* FindNodeIdByCameraIdStatement::sqlText() { return "SELECT node_id FROM cameras WHERE id = ?1"; }
const char* FindCameraIdsByNodeIdStatement::sqlText() { return "SELECT id FROM cameras WHERE node_id = ?1"; }
const char* FindCameraIdsByGroupStatement::sqlText()
{
    // Groups are looked up by name, and the ids come in ascending order.
    return "SELECT cgm.camera_id FROM camera_group_memberships cgm JOIN camera_groups cg ON cgm.group_id = cg.id "
           "WHERE cg.name = ?1 ORDER BY cgm.camera_id";
}
const char* FindCameraIdsWithNodeIdStatement::sqlText() { return "SELECT id, node_id FROM cameras"; }
const char* FindCameraIdsWithStatusStatement::sqlText() { return "SELECT id, status FROM cameras"; }
const char* InsertOrIgnoreCameraStatement::sqlText()
{
    // On a known uuid the update changes nothing, but it makes RETURNING give the existing row's
    // id; DO NOTHING would return no row. The stored model and serial number of that camera stay
    // as they were.
    return "INSERT INTO cameras (camera_model_id, uuid, serial_number) VALUES (?1, ?2, ?3) "
           "ON CONFLICT(uuid) DO UPDATE SET uuid = uuid RETURNING id";
}
const char* UpdateCameraStatement::sqlText()
{
    // The first two names are dropped because camera_model_id is assigned by hand and uuid is the
    // search key, so numbering resumes at 3 as UpdateCameraOperation binds it. An unknown uuid
    // updates nothing and returns no row.
    static const std::string sql =
        "UPDATE cameras SET camera_model_id = ?2, " +
        schema::sql_assign(std::vector<std::string>(camera_columns().begin() + 2, camera_columns().end()), 3,
                           {{"node_id", "nodes"}}) +
        " WHERE uuid = ?1 RETURNING id";
    return sql.c_str();
}
const char* UpsertCameraStatement::sqlText()
{
    // Inserts a new camera or, when the uuid is already there, writes the new values over the
    // existing row. The id comes back in both cases.
    static const std::string sql = "INSERT INTO cameras (" + schema::sql_names(camera_columns()) + ") VALUES (" +
                                   schema::sql_params_refs(camera_columns(), {{"node_id", "nodes"}}) + ") ON CONFLICT(uuid) DO UPDATE SET " +
                                   schema::sql_excluded(camera_columns(), "uuid") + " RETURNING id";
    return sql.c_str();
}

// --- Camera models ------------------------------------------------------------------------------------

bool CameraModelOperation::bindModel(const CameraModelRecord& record)
{
    // The numbers follow the column order of InsertCameraModelStatement, which has no id; each is
    // therefore also the column getRecord reads the field from.
    return bindString(1, &record.make) && bindString(2, &record.model) && bindInt32(3, record.sensor_width) &&
           bindInt32(4, record.sensor_height) && bindInt32(5, record.release_year) && bindString(6, &record.supported);
}

Result<CameraModelRecord> CameraModelOperation::getRecord()
{
    const Result<int64_t> id = columnInt64(0);
    if (!id.hasValue)
        return Result<CameraModelRecord>();
    CameraModelRecord record;
    record.id = CameraModelId(id.value);
    schema::read(*this, 1, record.make);
    schema::read(*this, 2, record.model);
    schema::read(*this, 3, record.sensor_width);
    schema::read(*this, 4, record.sensor_height);
    schema::read(*this, 5, record.release_year);
    schema::read(*this, 6, record.supported);
    return Result<CameraModelRecord>(std::move(record));
}

const char* GetCameraModelStatement::sqlText()
{
    static const std::string sql = std::string("SELECT ") + CAMERA_MODEL_ROW + " FROM camera_models WHERE id = ?1";
    return sql.c_str();
}
const char* FindCameraModelByMakeAndModelStatement::sqlText()
{
    static const std::string sql =
        std::string("SELECT ") + CAMERA_MODEL_ROW + " FROM camera_models WHERE make = ?1 AND model = ?2";
    return sql.c_str();
}
const char* FindCameraModelByCameraIdStatement::sqlText()
{
    // Spells out the CAMERA_MODEL_ROW columns with the cm prefix, since cameras has an id too. The
    // order must stay the same for getRecord to work on this statement.
    return "SELECT cm.id, cm.make, cm.model, cm.sensor_width, cm.sensor_height, cm.release_year, cm.supported "
           "FROM camera_models cm JOIN cameras c ON c.camera_model_id = cm.id WHERE c.id = ?1";
}
const char* InsertCameraModelStatement::sqlText()
{
    // As with cameras, the empty update only serves to return the id of a model already stored.
    // Its sensor size, release year and supported value are not replaced by the new ones.
    return "INSERT INTO camera_models (make, model, sensor_width, sensor_height, release_year, supported) "
           "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (make, model) DO UPDATE SET make = make RETURNING id";
}

} // namespace qx
