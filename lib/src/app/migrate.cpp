/*
 * Brings older data into the current database in two stages, set apart by the moment that database
 * opens. The first copies a whole SQLite file and works on paths, so it belongs before the open;
 * the second needs an open connection and walks JSON files, handing usable camera and node entries
 * to insert functions of their own. Rows are tied together by what identifies them (preset name,
 * make and model, serial number), not by ids from the old files. An unusable entry is skipped and
 * the rest still imported. For presets and camera metadata, keep_existing chooses between IGNORE
 * and REPLACE in the SQL.
 */
#include "app/migrate.h"

#include "app/appcontext.h"
#include "app/options.h"
#include "app/presets.h"
#include "app/productinfo.h"
#include "qx/camera/cameratext.h"
#include "qx/core/file.h"
#include "qx/core/filesys.h"
#include "qx/core/json.h"
#include "qx/core/log.h"
#include "qx/core/path.h"
#include "qx/core/time.h"
#include "qx/db/dbcopy.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <cstring>
#include <initializer_list>

// The earlier products, in the order their JSON files are looked for.
struct migrateproduct_t {
    const char* folder;  // data folder name
    const char* stem;    // file stem
    bool family_only;    // looked for only when this program's identifier names the family
};

// The order is the priority: migrate_find_file stops at the first file that exists, so with files
// of both Lumquist 5 and Lumquist 3 present only the former is read. Each ending is searched for
// separately, so the presets and the cameras may come from different products.
static const migrateproduct_t k_json_products[] = {
    {"Quillary 4", "quillary4", true},
    {"Lumquist 5", "lumquist5", false},
    {"Lumquist 4", "lumquist4", false},
    {"Lumquist 3", "lumquist3", false},
};
// family_only is not read for this entry; migrate_previous_database asks migrate_is_family itself
// before it looks for the file.
static const migrateproduct_t k_database_product = {"Lumquist 6", "lumquist6", true};

// Looks for the word anywhere in the lower-case identifier, so text before or after it does not
// matter.
static bool migrate_is_family()
{
    // Without a registered product the built-in k_productinfo answers, so the search below has an
    // identifier to read.
    const productinfo_t* info = productinfo_get();
    if (!info)
        info = &k_productinfo;
    string_t needle = qx_STRING_LITERAL("quillary");
    return string_icontains_str(&info->lower_identifier, &needle);
}

// The product's file "<stem><ending>" in its data folder; false when the user's data folder is unknown
// (never a path relative to the current folder).
static bool migrate_product_file(qx::FilePath& out, const migrateproduct_t& product, const char* ending)
{
    dirpath_t folder;
    dirpath_init(folder);
    dirpath_set_known(folder, KNOWNFOLDER_AppData);
    // Has to be read before the append: once product.folder is added the path is no longer empty,
    // and an unknown data folder would pass for a known one.
    const bool known = dirpath_not_empty(folder);
    dirpath_append(folder, product.folder);
    // For Lumquist 5 and "_db.json" this gives "Lumquist 5/lumquist5_db.json" below the data
    // folder. out is written even when the result is false, so callers may use it only after true.
    path_set_joinf_dir(out, folder, "%s%s", product.stem, ending);
    dirpath_free(folder);
    return known;
}

// The first earlier file with this ending that exists; false when there is none.
static bool migrate_find_file(qx::FilePath& out, const char* ending)
{
    const bool family = migrate_is_family();
    for (const migrateproduct_t& product : k_json_products) {
        if (product.family_only && !family)
            continue;
        // The order of the two tests matters: a path built without a data folder is never looked
        // up on disk. Each candidate overwrites out, which names a found file only when the
        // function returns true.
        if (migrate_product_file(out, product, ending) && filesys_exists(out))
            return true;
    }
    return false;
}

bool migrate_previous_database()
{
    qx::AppContext ctx;
    const qx::Options* options = ctx.options();
    // An existing database file ends the function here, so the copy below is attempted only where
    // there is nothing to overwrite.
    if (!options || filesys_exists(options->m_databasePath) || !migrate_is_family())
        return false;
    qx::FilePath source;
    if (!migrate_product_file(source, k_database_product, "_db.sqlite") || !filesys_exists(source))
        return false;
    // The destination is the first argument and the source the second. A failed copy returns false
    // just as "nothing to copy" does; only the log tells the two apart.
    if (!db_copy_file(path_cstr(options->m_databasePath), path_cstr(source))) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to migrate camera DB from: %s", path_cstr(source));
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migrated camera DB from: %s", path_cstr(source));
    return true;
}

void migrate_previous_version(bool keep_existing)
{
    // A database that did not open has been reported; there is nothing to import into.
    if (!qx::SchemaContext(false).isOpen())
        return;
    qx::FilePath path;
    // Presets and cameras are independent: when this import fails, the camera file below is still
    // looked for. The second search rebuilds path, so nothing carries over from the first.
    if (migrate_find_file(path, "_presets.json")) {
        if (migrate_camera_presets(path_cstr(path), keep_existing))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migrated camera presets from: %s", path_cstr(path));
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to migrate camera presets from: %s", path_cstr(path));
    }
    if (migrate_find_file(path, "_db.json")) {
        if (migrate_camera_db(path_cstr(path), keep_existing))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migrated camera DB from: %s", path_cstr(path));
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to migrate camera DB from: %s", path_cstr(path));
    }
}

// ---- reading the earlier files --------------------------------------------------------------------

// Loads and parses one earlier file; the texts are logged by the caller's kind of file. A document
// without a root value fails without a message.
static bool migrate_load_json(qx::Json& doc, const char* path, const char* load_error, const char* read_error)
{
    qx::TextFile file;
    if (!textfile_load(file, path)) {
        log_write(LOGLEVEL_Warning, LOGCATEGORY_App, load_error);
        return false;
    }
    if (!json_parse(doc, &textfile_str(file))) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, read_error);
        return false;
    }
    // Because a missing root counts as failure, callers can go on with json_root(doc) without a
    // null check of their own.
    return json_root(doc) != nullptr;
}

// A member of an object; null for a missing member or a value that is no object.
static const jsonvalue_t* migrate_member(const jsonvalue_t* object, const char* name)
{
    // Callers pass on a missing member's null unchecked, so json_type has to accept null; the same
    // holds in migrate_each_object.
    if (json_type(object) != JSONTYPE_Object)
        return nullptr;
    string_t key;
    string_init(&key);
    string_ref_cstr(&key, name);
    return json_object_get(object, &key);
}

// A member's text; empty for a missing member or one of another JSON type.
static qx::String migrate_text(const jsonvalue_t* object, const char* name)
{
    // The result of json_string is dereferenced at once, so it must yield a string even for a null
    // member. A number in the file, such as 5 instead of "5", reads as empty here.
    return qx::String(*json_string(migrate_member(object, name)));
}

// The elements of an array member that are objects, in order; nothing for a member of another type.
template <typename Fn>
static void migrate_each_object(const jsonvalue_t* root, const char* name, Fn fn)
{
    const jsonvalue_t* array = migrate_member(root, name);
    if (json_type(array) != JSONTYPE_Array)
        return;
    // Passing null asks for the first element, and passing the current one asks for its successor,
    // until null ends the loop. Elements that are not objects are stepped over, so fn may rely on
    // the type.
    for (const jsonvalue_t* it = json_next(array, nullptr); it; it = json_next(array, it))
        if (json_type(it) == JSONTYPE_Object)
            fn(it);
}

static void migrate_trim(string_t* text)
{
    string_trim(text, char_is_space);
}

// Binds the texts to the statement's first parameters, in order.
static void migrate_bind_texts(qx::DbOperation& op, std::initializer_list<const string_t*> texts)
{
    // SQL parameters count from 1, so {make, model, serial} fills ?1, ?2 and ?3. The list must
    // follow the numbering of the statement it is used with; a swapped pair would bind without
    // complaint.
    int32_t index = 1;
    for (const string_t* text : texts)
        op.bindString(index++, text);
}

// ---- presets --------------------------------------------------------------------------------------

bool migrate_camera_presets(const char* path, bool keep_existing)
{
    qx::SchemaContext context;
    qx::DbStatement preset;
    qx::DbStatement setting;
    // RETURNING tells whether the row was written: an existing preset kept by OR IGNORE returns none.
    preset.prepare(context.connection(), keep_existing
                                             ? "INSERT OR IGNORE INTO camera_presets (name) VALUES (?) RETURNING id"
                                             : "INSERT OR REPLACE INTO camera_presets (name) VALUES (?) RETURNING id");
    // The preset's id is looked up by name within the insert, so the preset row must be written
    // first; for a name that is not stored the SELECT yields no row and nothing is inserted.
    setting.prepare(context.connection(),
                    keep_existing ? "INSERT OR IGNORE INTO camera_preset_settings (preset_id, setting_name, setting_value) "
                                    "SELECT id, ?2, ?3 FROM camera_presets WHERE name = ?1"
                                  : "INSERT OR REPLACE INTO camera_preset_settings (preset_id, setting_name, setting_value) "
                                    "SELECT id, ?2, ?3 FROM camera_presets WHERE name = ?1");
    // Both statements are checked before the file is opened, so a schema that does not fit them
    // stops the import before any row is written.
    if (!preset.isPrepared() || !setting.isPrepared()) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to prepare presets migration statements");
        return false;
    }
    qx::Json doc;
    if (!migrate_load_json(doc, path, "unable to load previous camera presets", "unable to read previous camera presets"))
        return false;

    migrate_each_object(json_root(doc), "camerapresets", [&](const jsonvalue_t* entry) {
        const qx::String name = migrate_text(entry, "name");
        if (name.isEmpty())
            return;
        qx::DbOperation insert(preset);
        insert.bindString(1, &name);
        if (!insert.execute()) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to migrate preset: %s", name.c_str());
            return;
        }
        // With keep_existing and a preset of this name already stored, the insert succeeds but
        // returns no id. Leaving here also keeps that preset's settings, which would otherwise be
        // filled up with older values.
        if (insert.lastRowId() <= 0) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "preset already stored, kept: %s", name.c_str());
            return;
        }
        // The table drives the import: only members named in it are read, and the same name serves
        // as the JSON key and as the stored setting_name. Other members of the entry are ignored.
        for (const qx::presetsetting_t& entry_setting : qx::k_preset_settings) {
            const qx::String value = migrate_text(entry, entry_setting.name);
            if (value.isEmpty())
                continue;
            const qx::String setting_name(entry_setting.name);
            qx::DbOperation row(setting);
            migrate_bind_texts(row, {&name, &setting_name, &value});
            row.execute();
        }
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migrated preset: %s", name.c_str());
    });
    return true;
}

// ---- cameras and nodes ----------------------------------------------------------------------------

bool migrate_camera_db(const char* path, bool keep_existing)
{
    qx::Json doc;
    if (!migrate_load_json(doc, path, "unable to load previous camera database", "unable to read previous camera database"))
        return false;
    const jsonvalue_t* root = json_root(doc);

    migrate_each_object(root, "cameras", [&](const jsonvalue_t* entry) {
        qx::String serial = migrate_text(entry, "serial_number");
        qx::String name = migrate_text(entry, "name");
        qx::String group = migrate_text(entry, "group");
        qx::String make = migrate_text(entry, "make");
        qx::String model = migrate_text(entry, "model");
        if (name.isEmpty())
            name = model;
        // These three identify a camera and go into its key, so an entry lacking one is dropped. A
        // missing name was replaced by the model above, and a missing group is allowed.
        if (serial.isEmpty() || make.isEmpty() || model.isEmpty())
            return;
        // Cleaning comes before the key is built, so that the key and the stored columns derive
        // from the same texts.
        serialnumber_clean(&serial);
        migrate_trim(&name);
        migrate_trim(&group);
        migrate_trim(&make);
        migrate_trim(&model);
        // The comparison is exact and follows the trim: " Canon " becomes "Canon" and then
        // "Canon.Inc", while "canon" stays as it is. It must precede camerakey_build, since the
        // make is part of the key.
        if (strcmp(make.c_str(), "Canon") == 0)
            make = qx::String("Canon.Inc");
        qx::String key;
        if (!camerakey_build(&key, &serial, &make, &model))
            return;
        const qx::String orientation_text = migrate_text(entry, "orientation");
        Orientation orientation = Orientation_from_string(&orientation_text);
        // A missing or unknown orientation does not cost the camera its import; it is stored with
        // none.
        if (!Orientation_is_valid(orientation))
            orientation = ORIENTATION_None;
        // Each camera gets its own transaction, so one that fails does not undo those before it or
        // stop those after it.
        migrate_camera(&key, &serial, &name, &group, &make, &model, orientation,
                       json_int(migrate_member(entry, "trigger_index")), json_int(migrate_member(entry, "timestamp")),
                       keep_existing);
    });

    migrate_each_object(root, "nodes", [&](const jsonvalue_t* entry) {
        const qx::String address = migrate_text(entry, "address");
        const qx::String endpoint = migrate_text(entry, "endpoint");
        // Only the address is required; a node without an endpoint is handed on with an empty one.
        if (!address.isEmpty())
            migrate_node(&address, &endpoint, json_bool(migrate_member(entry, "is_manual")));
    });
    return true;
}

// The camera of a row, found by make, model and serial number (?1, ?2, ?3).
#define MIGRATE_CAMERA_LOOKUP                                                     \
    "FROM cameras c JOIN camera_models m ON c.camera_model_id = m.id "            \
    "WHERE m.make = ?1 AND m.model = ?2 AND c.serial_number = ?3"

// Writes parents before children: model, camera, metadata, then group and membership. Each later
// insert finds its parent through a SELECT on make, model and serial number, so in another order
// the SELECT would find no row and insert nothing, without an error.
void migrate_camera(const string_t* key, const string_t* serial_number, const string_t* name, const string_t* group,
                    const string_t* make, const string_t* model, Orientation orientation, int64_t trigger_index,
                    int64_t timestamp, bool keep_existing)
{
    qx::SchemaContext context;
    qx::DbConnection& connection = context.connection();
    // IGNORE in both modes: SQLite's REPLACE deletes the conflicting row and inserts a new one,
    // which could give a model a new id while cameras still refer to the old one.
    qx::DbStatement models(connection, "INSERT OR IGNORE INTO camera_models (make, model) VALUES (?, ?)");
    // The numbering differs from MIGRATE_CAMERA_LOOKUP: here ?3 is the key and ?4 the serial
    // number, while the lookup expects the serial number as ?3.
    qx::DbStatement cameras(connection, "INSERT OR IGNORE INTO cameras (camera_model_id, uuid, serial_number) "
                                        "SELECT id, ?3, ?4 FROM camera_models WHERE make = ?1 AND model = ?2");
    // last_modified in the schema's UTC date-time form of the timestamp's whole seconds. RETURNING tells
    // whether the row was written: a camera whose metadata OR IGNORE kept returns none.
    qx::DbStatement metadata(connection,
                             keep_existing
                                 ? "INSERT OR IGNORE INTO camera_metadata (camera_id, name, orientation, trigger_index, "
                                   "last_modified) SELECT c.id, ?4, ?5, ?6, datetime(?7 / 1000000, 'unixepoch') "
                                   MIGRATE_CAMERA_LOOKUP " RETURNING id"
                                 : "INSERT OR REPLACE INTO camera_metadata (camera_id, name, orientation, trigger_index, "
                                   "last_modified) SELECT c.id, ?4, ?5, ?6, datetime(?7 / 1000000, 'unixepoch') "
                                   MIGRATE_CAMERA_LOOKUP " RETURNING id");
    qx::DbStatement groups(connection, "INSERT OR IGNORE INTO camera_groups (name) VALUES (?)");
    qx::DbStatement memberships(connection, "INSERT OR IGNORE INTO camera_group_memberships (camera_id, group_id) "
                                            "SELECT c.id, (SELECT id FROM camera_groups WHERE name = ?4) "
                                            MIGRATE_CAMERA_LOOKUP);
    // All five are checked before the transaction begins, so a statement that does not fit the
    // schema leaves no camera partly written.
    if (!models.isPrepared() || !cameras.isPrepared() || !metadata.isPrepared() || !groups.isPrepared() ||
        !memberships.isPrepared()) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to prepare camera migration statements");
        return;
    }
    // Kept in microseconds here; the SQL divides by 1000000 as integers, so 1700000000999999
    // becomes 1700000000 seconds and the fraction is dropped.
    const int64_t micros = timestamp != 0 ? timestamp : time_now_us();
    // The caller replaces an empty name before trimming, so a name of nothing but spaces arrives
    // here empty and takes the model now.
    const string_t* display_name = string_not_empty(name) ? name : model;

    qx::DbTransaction transaction = context.beginTransaction();
    {
        qx::DbOperation op(models);
        migrate_bind_texts(op, {make, model});
        transaction.execute(op);
    }
    {
        qx::DbOperation op(cameras);
        migrate_bind_texts(op, {make, model, key, serial_number});
        transaction.execute(op);
    }
    bool written = false;
    {
        qx::DbOperation op(metadata);
        // Fills ?1 to ?5; the two numbers follow as ?6 and ?7. The first three serve only the
        // lookup of the camera.
        migrate_bind_texts(op, {make, model, serial_number, display_name, Orientation_to_string(orientation)});
        op.bindInt64(6, trigger_index);
        op.bindInt64(7, micros);
        transaction.execute(op);
        // Read while the operation is still alive, since the group step below depends on it after
        // op is gone.
        written = op.lastRowId() > 0;
    }
    // A camera the copied database already knew keeps its groups as well as its name and orientation.
    if (string_not_empty(group) && written) {
        // The group has to exist before the membership insert, whose subquery takes the group's id
        // by name. Both ignore duplicates, and no membership is removed, so a replaced camera
        // gains this group beside those it has.
        qx::DbOperation op(groups);
        migrate_bind_texts(op, {group});
        transaction.execute(op);
        qx::DbOperation member(memberships);
        migrate_bind_texts(member, {make, model, serial_number, group});
        transaction.execute(member);
    }
    if (transaction.commit())
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migrated camera: %s, %s, SN: %s", string_cstr(make),
                   string_cstr(model), string_cstr(serial_number));
    else
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to migrate camera: %s, %s, SN: %s", string_cstr(make),
                   string_cstr(model), string_cstr(serial_number));
}

// Takes no keep_existing: the insert ignores conflicts in both modes, so a stored node that
// conflicts with this one keeps its endpoint and manual flag.
void migrate_node(const string_t* address, const string_t* endpoint, bool is_manual)
{
    qx::SchemaContext context;
    qx::DbStatement node(context.connection(), "INSERT OR IGNORE INTO nodes (address, endpoint, is_manual) VALUES (?, ?, ?)");
    if (!node.isPrepared()) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to prepare node insert statement");
        return;
    }
    qx::DbOperation op(node);
    op.bindString(1, address);
    op.bindString(2, endpoint);
    op.bindInt32(3, is_manual ? 1 : 0);
    if (op.execute())
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "migrated node: %s", string_cstr(address));
    else
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to migrate node: %s", string_cstr(address));
}
