/*
 * Keeps camera presets in the database and sends a stored one to the cameras, using prepared
 * statements that open creates once and the other methods bind anew for each call. Until open has
 * run, those methods find their statement unprepared and return without touching the database. The
 * settings table links both directions: save writes each text under the name at its index, and
 * apply turns a stored name back into a property and passes the value to the matching setter of
 * Actions. Changes raise m_version only after the database has accepted them.
 */
#include "app/presets.h"

#include "app/gui/gui_actions.h"
#include "qx/core/log.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <cstring>
#include <utility>
#include <vector>

namespace qx {

// The names are the keys written to the database, so renaming one makes apply skip the rows
// already stored under the old name. The order has to match the array in CameraPreset::setting.
// Raising PRESET_NUM_SETTINGS without adding an entry here would leave a null name at the end,
// which the strcmp in apply must not get.
const presetsetting_t k_preset_settings[PRESET_NUM_SETTINGS] = {
    {"aperture", CAMERAPROPERTYTYPE_Aperture},
    {"shutter_speed", CAMERAPROPERTYTYPE_ShutterSpeed},
    {"iso", CAMERAPROPERTYTYPE_ISO},
    {"exposure", CAMERAPROPERTYTYPE_Exposure},
    {"quality", CAMERAPROPERTYTYPE_Quality},
    {"metering_mode", CAMERAPROPERTYTYPE_MeteringMode},
    {"white_balance", CAMERAPROPERTYTYPE_WhiteBalance},
    {"colour_temp", CAMERAPROPERTYTYPE_ColourTemperature},
    {"focus_mode", CAMERAPROPERTYTYPE_FocusMode},
    {"drive_mode", CAMERAPROPERTYTYPE_DriveMode},
    {"storage", CAMERAPROPERTYTYPE_Storage},
    {"control_mode", CAMERAPROPERTYTYPE_ControlMode},
    {"mirror_lockup", CAMERAPROPERTYTYPE_MirrorLockup},
    {"pixel_shift", CAMERAPROPERTYTYPE_PixelShiftMode},
};

// Calls the hub's setter of the property.
static void presets_call_setter(Actions& actions, CameraPropertyType property, const QString& value)
{
    // Each property in k_preset_settings needs its case here: without one, its value would be
    // saved and read back, then dropped silently by the default branch.
    switch (property) {
    case CAMERAPROPERTYTYPE_Aperture: actions.cameraSetAperture(value); break;
    case CAMERAPROPERTYTYPE_ShutterSpeed: actions.cameraSetShutterSpeed(value); break;
    case CAMERAPROPERTYTYPE_ISO: actions.cameraSetISO(value); break;
    case CAMERAPROPERTYTYPE_Exposure: actions.cameraSetExposure(value); break;
    case CAMERAPROPERTYTYPE_Quality: actions.cameraSetQuality(value); break;
    case CAMERAPROPERTYTYPE_MeteringMode: actions.cameraSetMeteringMode(value); break;
    case CAMERAPROPERTYTYPE_WhiteBalance: actions.cameraSetWhiteBalance(value); break;
    case CAMERAPROPERTYTYPE_ColourTemperature: actions.cameraSetColourTemperature(value); break;
    case CAMERAPROPERTYTYPE_FocusMode: actions.cameraSetFocusMode(value); break;
    case CAMERAPROPERTYTYPE_DriveMode: actions.cameraSetDriveMode(value); break;
    case CAMERAPROPERTYTYPE_Storage: actions.cameraSetStorage(value); break;
    case CAMERAPROPERTYTYPE_ControlMode: actions.cameraSetControlMode(value); break;
    case CAMERAPROPERTYTYPE_MirrorLockup: actions.cameraSetMirrorLockup(value); break;
    case CAMERAPROPERTYTYPE_PixelShiftMode: actions.cameraSetPixelShiftMode(value); break;
    default: break;  // no preset holds the program mode
    }
}

// Selects by position, in step with k_preset_settings: index 2 gives iso, and entry 2 of the table
// is "iso". Since save pairs the two by index, swapping two fields here would store one property's
// text under the other's name.
const String& CameraPreset::setting(uint32_t index) const
{
    const String* values[PRESET_NUM_SETTINGS] = {
        &aperture,      &shutter_speed, &iso,        &exposure, &quality,      &metering_mode, &white_balance,
        &colour_temp,   &focus_mode,    &drive_mode, &storage,  &control_mode, &mirror_lockup, &pixel_shift,
    };
    // An index past the end, such as 14, yields aperture, so the reference is valid for any index.
    // The writable overload goes through here too.
    return *values[index < PRESET_NUM_SETTINGS ? index : 0];
}

bool Presets::open()
{
    // Only on the connection the database opened: a connection opened here would outlive its close.
    SchemaContext context(false);
    if (!context.isOpen())
        return false;
    DbConnection& connection = context.connection();
    m_exists.prepare(connection, "SELECT EXISTS(SELECT 1 FROM camera_presets WHERE name = ?)");
    m_delete.prepare(connection, "DELETE FROM camera_presets WHERE name = ?");
    m_insert.prepare(connection, "INSERT INTO camera_presets (name) VALUES (?)");
    // The numbered parameters let the name be bound first although it stands last in the text. The
    // preset's id is looked up by name, so its camera_presets row must exist already; otherwise
    // the SELECT finds nothing and no setting is inserted.
    m_insertSetting.prepare(connection,
                            "INSERT OR REPLACE INTO camera_preset_settings (preset_id, setting_name, setting_value) "
                            "SELECT id, ?2, ?3 FROM camera_presets WHERE name = ?1");
    m_selectSettings.prepare(connection,
                             "SELECT setting_name, setting_value FROM camera_preset_settings WHERE preset_id = ?");
    return m_exists.isPrepared() && m_delete.isPrepared() && m_insert.isPrepared() &&
           m_insertSetting.isPrepared() && m_selectSettings.isPrepared();
}

void Presets::close()
{
    m_selectSettings.release();
    m_insertSetting.release();
    m_insert.release();
    m_delete.release();
    m_exists.release();
}

// False also covers a null name, an unprepared statement and a failed read, so it does not prove
// that the name is free.
bool Presets::exists(const string_t* name)
{
    if (!m_exists.isPrepared() || !name)
        return false;
    DbOperation operation(m_exists);
    operation.bindString(1, name);
    const Result<DbOperation::State> step = operation.step();
    if (!step.hasValue || step.value != DbOperation::Row)
        return false;
    const Result<int64_t> found = operation.columnInt64(0);
    // SELECT EXISTS gives a row in either case, holding 1 or 0, so the value has to be checked as
    // well as the arrival of a row.
    return found.hasValue && found.value == 1;
}

void Presets::remove(const string_t* name)
{
    if (!name || string_is_empty(name))
        return;
    if (!m_delete.isPrepared()) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "preset removal statements not prepared");
        return;
    }
    DbOperation operation(m_delete);
    operation.bindString(1, name);
    if (!operation.execute()) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to remove preset: %s", string_cstr(name));
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "removed preset: %s", string_cstr(name));
    m_version.increment();
}

// Runs one statement of the save inside its transaction; false once the transaction has failed.
static bool presets_execute(DbTransaction& transaction, DbStatement& statement, const string_t* name,
                            const char* setting = nullptr, const string_t* value = nullptr)
{
    DbOperation operation(statement);
    operation.bindString(1, name);
    // The delete and the preset insert have one parameter, the name; only the setting insert takes
    // the second and third.
    if (setting) {
        const String setting_name(setting);
        operation.bindString(2, &setting_name);
        operation.bindString(3, value);
    }
    return transaction.execute(operation);
}

bool Presets::save(const CameraPreset& preset)
{
    const string_t* name = &preset.name;
    if (string_is_empty(name))
        return false;
    // Checked before the transaction begins, so the earlier preset is not deleted when its
    // replacement could not be inserted.
    if (!m_insert.isPrepared() || !m_insertSetting.isPrepared() || !m_delete.isPrepared()) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "preset insertion statements not prepared");
        return false;
    }
    // The earlier preset of the name goes in the same transaction as the new one is stored, so a save
    // that fails leaves the earlier preset and its settings as they were.
    SchemaContext context;
    DbTransaction transaction = context.beginTransaction();
    // The delete has to come first: it matches by name and would otherwise take the row just
    // inserted. The results of these calls are not used here, as the transaction itself carries a
    // failure forward.
    presets_execute(transaction, m_delete, name);
    const bool removed = transaction.isActive();
    presets_execute(transaction, m_insert, name);
    // Stops at the first failed statement. With only iso and exposure filled in, i = 2 and i = 3
    // each store a row and the other indexes store none.
    for (uint32_t i = 0; i < PRESET_NUM_SETTINGS && transaction.isActive(); i++) {
        const String& value = preset.setting(i);
        if (!value.isEmpty())
            presets_execute(transaction, m_insertSetting, name, k_preset_settings[i].name, &value);
    }
    if (!transaction.commit()) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to add preset: %s", string_cstr(name));
        return false;
    }
    // Log entries and version changes wait for the commit, so a list that sees a new version reads
    // data that is really stored.
    if (removed) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "removed preset: %s", string_cstr(name));
        m_version.increment();
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "added preset: %s", string_cstr(name));
    m_version.increment();
    return true;
}

void Presets::apply(int64_t presetId, Actions& actions)
{
    if (presetId <= 0)
        return;
    if (!m_selectSettings.isPrepared()) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "preset select statement not prepared");
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "applying preset: %lld", (long long)presetId);
    // The settings are read in full before any is sent: sending reads the catalogue on this same
    // connection, which takes one operation at a time.
    std::vector<std::pair<CameraPropertyType, QString>> settings;
    {
        DbOperation operation(m_selectSettings);
        operation.bindInt64(1, presetId);
        for (;;) {
            const Result<DbOperation::State> step = operation.step();
            // The end of the rows and a failed step both end the loop, so settings read before a
            // failure are still sent.
            if (!step.hasValue || step.value != DbOperation::Row)
                break;
            const Result<String> name = operation.columnString(0);
            const Result<String> value = operation.columnString(1);
            if (!name.hasValue || !value.hasValue || value.value.isEmpty())
                continue;
            for (uint32_t i = 0; i < PRESET_NUM_SETTINGS; i++) {
                // The match is exact and case-sensitive. A row "iso" with "400" passes entries 0
                // and 1, matches entry 2 and queues the ISO property with 400.
                if (strcmp(name.value.c_str(), k_preset_settings[i].name) == 0) {
                    settings.emplace_back(k_preset_settings[i].property,
                                          QString::fromUtf8(value.value.c_str(), qsizetype(value.value.size())));
                    break;
                }
            }
        }
    }
    for (const auto& [property, value] : settings)
        presets_call_setter(actions, property, value);
}

}  // namespace qx
