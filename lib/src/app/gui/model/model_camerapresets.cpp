/*
 * Serves the stored presets as a table of text, with one SQL statement turning each preset's
 * key/value setting rows into a single row. data() takes the record id of a view row from the base
 * class and reads its values through m_rowCache, which runs queryRow for an id it does not hold.
 * When setting rows change, mapRecordIds turns their ids into preset ids, and loadRecords forgets
 * those presets so that the next data() reads them anew.
 */
#include "app/gui/model/model_camerapresets.h"

#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <string>

namespace qx {

const char* const k_preset_setting_titles[PRESET_NUM_SETTINGS] = {
    "Aperture",      "Shutter Speed", "ISO",        "Exposure +/-", "Quality",       "Metering Mode", "White Balance",
    "Colour Temp",   "Focus Mode",    "Drive Mode", "Storage",      "Control Mode",  "Mirror Lockup", "Pixel Shift",
};

namespace {

std::string pivotSql()
{
    // The select order is the column order: the name is column 0 and setting i of
    // k_preset_settings is column i + 1. queryRow and headerData both count on it.
    std::string sql = "SELECT cp.name";
    // Within a preset's group, each CASE is NULL for the rows of other settings, and MAX skips
    // NULLs, so one value per setting remains.
    for (const presetsetting_t& setting : k_preset_settings)
        sql += std::string("\n, MAX(CASE WHEN cps.setting_name = '") + setting.name + "' THEN cps.setting_value END)";
    // The LEFT JOIN keeps a preset that has no settings yet: it gives one row with its name and
    // NULLs.
    sql += "\n FROM camera_presets cp"
           "\n LEFT JOIN camera_preset_settings cps ON cp.id = cps.preset_id"
           "\n WHERE cp.id = ?"
           "\n GROUP BY cp.id, cp.name\n";
    return sql;
}

}  // namespace

CameraPresetsModel::CameraPresetsModel(QObject* parent)
    : SqliteModel(DBTABLE_camera_presets, k_columnCount, parent)
{
    SchemaContext context(true);
    m_rowStatement.prepare(context.connection(), pivotSql().c_str());
    m_presetIdStatement.prepare(context.connection(),
                                "\n        SELECT preset_id FROM camera_preset_settings WHERE id = ?\n    ");
    listenTo(DBTABLE_camera_preset_settings);
}

CameraPresetsModel::~CameraPresetsModel()
{
    m_rowStatement.release();
    m_presetIdStatement.release();
}

CameraPresetsModel::Row CameraPresetsModel::queryRow(int64_t id) const
{
    Row row;
    row.id = id;
    // Cells start as empty strings rather than invalid variants, so a preset that cannot be read
    // still gives blank text.
    for (QVariant& value : row.values)
        value = QString();
    if (!m_rowStatement.isPrepared())
        return row;
    DbOperation op(m_rowStatement);
    if (!stepRow(op, id))
        return row;
    for (int c = 0; c < k_columnCount; c++)
        row.values[size_t(c)] = columnText(op, c);
    return row;
}

const CameraPresetsModel::Row& CameraPresetsModel::findOrLoadRow(int64_t id) const
{
    return m_rowCache.get(id, [this](int64_t missing) { return queryRow(missing); });
}

QVariant CameraPresetsModel::data(const QModelIndex& index, int role) const
{
    if (!inRange(index))
        return QVariant();
    const int64_t id = validRowId(index.row());
    if (role == Qt::DisplayRole || role == Qt::EditRole)
        return findOrLoadRow(id).values[size_t(index.column())];
    return commonRole(role, CameraPresetId(id));
}

QVariant CameraPresetsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= k_columnCount)
        return QVariant();
    // Section 1 takes title 0, "Aperture", because the name fills section 0.
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(section == 0 ? "Name" : k_preset_setting_titles[section - 1]);
    if (role == Qt::TextAlignmentRole)
        return alignment();
    return QAbstractTableModel::headerData(section, orientation, role);
}

void CameraPresetsModel::loadRecords(const std::vector<int64_t>& ids)
{
    // Erasing is enough, since the next data() for such an id finds no row and runs the query
    // again.
    m_rowCache.erase(ids);
}

void CameraPresetsModel::clearRecords()
{
    m_rowCache.clear();
}

std::vector<int64_t> CameraPresetsModel::mapRecordIds(uint32_t tableId, const std::vector<int64_t>& ids)
{
    std::vector<int64_t> out;
    if (tableId == DBTABLE_camera_preset_settings)
        appendQueryIds(m_presetIdStatement, ids, out);
    return out;
}

}  // namespace qx
