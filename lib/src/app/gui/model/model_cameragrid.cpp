/*
 * Serves one table row per camera from a cache of fully built rows. Reads go through record, which
 * runs queryRecord on a miss; loadRecords and clearRecords only discard entries, so the next read
 * queries the database again. Changes in the joined tables are turned into camera ids by
 * mapRecordIds. setData hands an edit to the grid engine and leaves the cache alone, so a new
 * value shows only after the database change has dropped the old row. Header icons come from the
 * engine's warnings instead of the cache.
 */
#include "app/gui/model/model_cameragrid.h"

#include "app/gui/gui_application.h"
#include "app/gui/qthelpers.h"
#include "app/gui/resources.h"
#include "grid/gridactions.h"
#include "qx/camera/camera.h"
#include "qx/core/log.h"
#include "qx/core/time.h"
#include "qx/core/string.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <iterator>

namespace qx {

namespace {

// The columns by what they show; the 15 camera properties sit between Live View and Power Zoom.
enum Column : int {
    k_columnStatus = 0,
    // Name to Model must stay adjacent and in this order, because queryRecord fills them in one
    // loop from query columns 12 to 16.
    k_columnName = 1,
    k_columnGroup = 2,
    k_columnNode = 3,
    k_columnMake = 4,
    k_columnModel = 5,
    k_columnSerial = 6,
    k_columnPower = 7,
    k_columnUsbRate = 8,
    k_columnBatch = 9,
    k_columnLiveview = 10,
    k_columnPowerZoom = 26,
    k_columnCards = 27,
    k_columnClock = 28,
    k_columnTriggerIndex = 29,
    k_columnOrientation = 30,
};
// Catches a column added at the end without raising the public count. It does not check the order
// of k_headers or k_propertyColumns, which have to be kept in step by hand.
static_assert(k_columnOrientation + 1 == CameraGridModel::k_columnCount);

// The property shown in columns 11 to 25; WB and Colour Temp come before Focus and Drive.
constexpr CameraPropertyType k_propertyColumns[] = {
    CAMERAPROPERTYTYPE_Aperture,     CAMERAPROPERTYTYPE_ShutterSpeed,      CAMERAPROPERTYTYPE_ISO,
    CAMERAPROPERTYTYPE_Exposure,     CAMERAPROPERTYTYPE_Quality,           CAMERAPROPERTYTYPE_ProgramMode,
    CAMERAPROPERTYTYPE_MeteringMode, CAMERAPROPERTYTYPE_WhiteBalance,      CAMERAPROPERTYTYPE_ColourTemperature,
    CAMERAPROPERTYTYPE_FocusMode,    CAMERAPROPERTYTYPE_DriveMode,         CAMERAPROPERTYTYPE_Storage,
    CAMERAPROPERTYTYPE_MirrorLockup, CAMERAPROPERTYTYPE_PixelShiftMode,    CAMERAPROPERTYTYPE_ControlMode,
};
constexpr int k_firstPropertyColumn = 11;
constexpr int k_lastPropertyColumn = 25;

bool isPropertyColumn(int column) { return column >= k_firstPropertyColumn && column <= k_lastPropertyColumn; }
// Does no range check, so call it only after isPropertyColumn. Column 11 gives index 0, Aperture;
// column 25 gives index 14, ControlMode.
CameraPropertyType columnProperty(int column) { return k_propertyColumns[column - k_firstPropertyColumn]; }

// Indexed by column number. The macro only marks the texts for translation, so the array itself
// holds the untranslated strings.
const char* const k_headers[CameraGridModel::k_columnCount] = {
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Status"),      QT_TRANSLATE_NOOP("qx::CameraGridModel", "Name"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Group"),       QT_TRANSLATE_NOOP("qx::CameraGridModel", "Node"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Make"),        QT_TRANSLATE_NOOP("qx::CameraGridModel", "Model"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Serial"),      QT_TRANSLATE_NOOP("qx::CameraGridModel", "Power"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "USB Rate"),    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Batch"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Live View"),   QT_TRANSLATE_NOOP("qx::CameraGridModel", "Aperture"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Shutter"),     QT_TRANSLATE_NOOP("qx::CameraGridModel", "ISO"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Exp +/-"),     QT_TRANSLATE_NOOP("qx::CameraGridModel", "Quality"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Program"),     QT_TRANSLATE_NOOP("qx::CameraGridModel", "Metering"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "WB"),          QT_TRANSLATE_NOOP("qx::CameraGridModel", "Colour Temp"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Focus"),       QT_TRANSLATE_NOOP("qx::CameraGridModel", "Drive"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Storage"),     QT_TRANSLATE_NOOP("qx::CameraGridModel", "MLU"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Pixel Shift"), QT_TRANSLATE_NOOP("qx::CameraGridModel", "Control"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Power Zoom"),  QT_TRANSLATE_NOOP("qx::CameraGridModel", "Cards"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Clock"),       QT_TRANSLATE_NOOP("qx::CameraGridModel", "Trigger Index"),
    QT_TRANSLATE_NOOP("qx::CameraGridModel", "Orientation"),
};

// The row query: the camera, its metadata, node and model, and the 15 properties pivoted into
// values (17..31) and writeable flags (32..46) in enumeration order.
std::string rowSql()
{
    // queryRecord reads these 17 columns by position, 0 to 16. Inserting one here shifts every
    // later index there, including the property columns.
    std::string sql =
        "SELECT c.status, c.serial_number, c.batch_num, c.download_rate, c.powersource, c.battery_level,"
        " c.offset_from_localtime_ms, c.liveview_is_enabled, c.powerzoom_position, c.num_cards,"
        " cm.trigger_index, cm.orientation, cm.name, cm.group_name, n.name, mod.make, mod.model";
    // Each property is a separate row of camera_properties. The CASE gives NULL for the other
    // types and MAX ignores NULL, so the wanted value remains, or NULL if the camera lacks that
    // property. All values are added before all flags: property k is at 17 + k and its flag at 17
    // + 15 + k, which is 32 + k.
    for (const char* column : {"value", "is_writeable"})
        for (int k = 0; k < CAMERAPROPERTYTYPE_Invalid; k++)
            sql += std::string(", MAX(CASE WHEN cp.property_type = '") +
                   string_cstr(CameraPropertyType_to_string(CameraPropertyType(k))) + "' THEN cp." + column + " END)";
    // The left joins keep a camera that has no metadata, node, model or properties yet; inner
    // joins would drop its row. GROUP BY folds the joined property rows back into one.
    sql += " FROM cameras c LEFT JOIN camera_metadata cm ON c.id = cm.camera_id LEFT JOIN nodes n ON c.node_id = n.id"
           " LEFT JOIN camera_models mod ON c.camera_model_id = mod.id LEFT JOIN camera_properties cp ON c.id = cp.camera_id"
           " WHERE c.id = ? GROUP BY c.id";
    return sql;
}

}  // namespace

CameraGridModel::CameraGridModel(QObject* parent) : SqliteModel(DBTABLE_cameras, k_columnCount, parent)
{
    SchemaContext context(true);
    m_cameraStatement.prepare(context.connection(), rowSql().c_str());
    // These four statements lead from a changed row of a joined table to the cameras that show it;
    // mapRecordIds picks among them by table.
    m_cameraMetadataStatement.prepare(context.connection(), "SELECT camera_id FROM camera_metadata WHERE id = ?");
    m_nodeStatement.prepare(context.connection(), "SELECT id FROM cameras WHERE node_id = ?");
    m_cameraModelStatement.prepare(context.connection(), "SELECT id FROM cameras WHERE camera_model_id = ?");
    m_cameraPropertyStatement.prepare(context.connection(), "SELECT camera_id FROM camera_properties WHERE id = ?");
    // The cameras table is given to the base class above. The row also shows data of these four,
    // so a renamed node or a changed property has to reach the model as well.
    listenTo(DBTABLE_camera_metadata);
    listenTo(DBTABLE_nodes);
    listenTo(DBTABLE_camera_models);
    listenTo(DBTABLE_camera_properties);
    if (auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance()))
        connect(app, &GUIApplication::warningsUpdated, this, &CameraGridModel::warningsUpdated);
}

CameraGridModel::~CameraGridModel()
{
    m_cameraStatement.release();
    m_cameraMetadataStatement.release();
    m_nodeStatement.release();
    m_cameraModelStatement.release();
    m_cameraPropertyStatement.release();
}

CameraGridModel::Row CameraGridModel::queryRecord(CameraId id) const
{
    Row row;
    row.id = id;
    // Each cell gets a typed default first, so an unprepared statement or a camera without a row
    // still yields a usable blank row with its id. The four number columns start at integer 0,
    // which keeps them comparing as numbers rather than as text.
    for (int c = 0; c < k_columnCount; c++)
        row.values[size_t(c)] =
            (c == k_columnBatch || c == k_columnPowerZoom || c == k_columnCards || c == k_columnTriggerIndex)
                ? QVariant(0)
                : QVariant(QString());
    if (!m_cameraStatement.isPrepared())
        return row;
    DbOperation op(m_cameraStatement);
    if (!stepRow(op, id.id))
        return row;
    const Result<String> status = op.columnString(0);
    // The enum is kept beside the text because the icon and the connected test below need the
    // status itself.
    row.status = CameraStatus_from_string(&status.value);
    row.values[k_columnStatus] = columnText(op, 0);
    row.values[k_columnSerial] = columnText(op, 1);
    row.values[k_columnBatch] = op.columnInt32(2).value;
    const float rate = op.columnFloat(3).value;
    // A rate of zero or less leaves the cell empty. A rate of 12.5 shows as "12.50 MB/s".
    if (rate > 0) {
        row.values[k_columnUsbRate] = QString::fromStdString(string_format_std("%.2f MB/s", double(rate)));
    }
    const QString power = columnText(op, 4);
    const int32_t level = op.columnInt32(5).value;
    // Mains power wins over any battery level. Otherwise a level of 80 shows as "80%", and zero or
    // less leaves the cell empty.
    if (power == QLatin1String("AC"))
        row.values[k_columnPower] = power;
    else if (level > 0)
        row.values[k_columnPower] = QString::asprintf("%d%%", level);
    row.values[k_columnClock] = clockText(op.columnInt64(6).value);
    row.values[k_columnLiveview] = op.columnBool(7).value ? QStringLiteral("Yes") : QStringLiteral("No");
    row.values[k_columnPowerZoom] = op.columnInt32(8).value;
    row.values[k_columnCards] = op.columnInt32(9).value;
    row.values[k_columnTriggerIndex] = op.columnInt32(10).value;
    row.values[k_columnOrientation] = columnText(op, 11);
    // The offset 11 lines the grid columns up with the query: Name, column 1, reads query column
    // 12, and Model, column 5, reads query column 16.
    for (int c = k_columnName; c <= k_columnModel; c++)
        row.values[size_t(c)] = columnText(op, 11 + c);
    // A stored writeable flag counts only while the camera is connected; for any other status the
    // property cells are read-only.
    const bool connected = CameraStatus_is_connected(row.status);
    for (int column = k_firstPropertyColumn; column <= k_lastPropertyColumn; column++) {
        // The grid shows the properties in another order than the enumeration, so values is
        // indexed by grid column but the query and writeable by property type. Mixing the two
        // would show or unlock the wrong property.
        const int k = int(columnProperty(column));
        row.values[size_t(column)] = columnText(op, 17 + k);
        row.writeable[size_t(k)] = connected && op.columnBool(32 + k).value;
    }
    return row;
}

const CameraGridModel::Row& CameraGridModel::record(CameraId id) const
{
    // The reference comes out of the cache, which loadRecords and clearRecords empty. Use it at
    // once and don't keep it across a database change.
    return m_records.get(id, [this](CameraId missing) { return queryRecord(missing); });
}

// The status icons, by CameraStatus.
const IconSlot k_statusIcons[] = {
    &Resources::m_cameraAbsentIcon, &Resources::m_cameraErrorIcon, &Resources::m_cameraDisconnectedIcon,
    &Resources::m_cameraReadyIcon,  &Resources::m_cameraBusyIcon,  &Resources::m_cameraErrorIcon,
};

QVariant CameraGridModel::data(const QModelIndex& index, int role) const
{
    if (!inRange(index))
        return QVariant();
    const CameraId id(validRowId(index.row()));
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        // Editing starts from the same variant that is displayed, so Trigger Index is edited as an
        // integer and the other editable columns as text.
        return record(id).values[size_t(index.column())];
    case Qt::DecorationRole:
        return index.column() == k_columnStatus ? iconFor(k_statusIcons, std::size(k_statusIcons), record(id).status) : QVariant();
    default:
        return commonRole(role, id);
    }
}

Qt::ItemFlags CameraGridModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags result = QAbstractTableModel::flags(index);
    if (!inRange(index))
        return result;
    const int column = index.column();
    // These four can be edited whatever the camera's status, since none of them depends on the
    // writeable flags.
    if (column == k_columnName || column == k_columnGroup || column == k_columnNode || column == k_columnTriggerIndex)
        return result | Qt::ItemIsEditable;
    // The same property column can be editable for one camera and fixed for the next, because the
    // flag is kept per row.
    if (isPropertyColumn(column) && record(CameraId(validRowId(index.row()))).writeable[size_t(columnProperty(column))])
        return result | Qt::ItemIsEditable;
    return result;
}

bool CameraGridModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!inRange(index) || role != Qt::EditRole)
        return false;
    const int column = index.column();
    const QString text = value.toString();
    // An empty text is refused, so a name or group can't be cleared by an edit here. Trigger Index
    // is exempt: its value is read with toInt, which turns an empty text into 0.
    if (text.isEmpty() && column != k_columnTriggerIndex)
        return false;
    // Past this point the column is Name, Group, Node, Trigger Index or a property. The final else
    // of the chain below relies on that, since columnProperty does not check its argument.
    if (!(column >= k_columnName && column <= k_columnNode) && !isPropertyColumn(column) &&
        column != k_columnTriggerIndex)
        return false;
    grid_t* engine = grid();
    if (!engine)
        return false;
    const CameraId cameraId(validRowId(index.row()));
    // The command goes to the camera of the edited cell alone, whatever other rows a view has
    // selected.
    cameraselection_t selection;
    selection.mode = CAMERASELECTION_Single;
    selection.cameraId = cameraId;
    String core;
    string_from_qstring(core, text);
    if (column == k_columnName)
        grid_rename_camera(*engine, cameraId, &core);
    else if (column == k_columnGroup)
        grid_set_camera_group(*engine, selection, &core);
    else if (column == k_columnNode)
        grid_rename_node(*engine, SchemaContext(true).findNodeIdByCameraId(cameraId), &core);
    else if (column == k_columnTriggerIndex)
        grid_set_camera_trigger_index(*engine, selection, value.toInt());
    else
        grid_set_property(*engine, selection, columnProperty(column), &core);
    // The empty role list means that any role may have changed. The cached row is not touched
    // here, so a view reading the cell again gets the old value until that row is dropped and
    // queried anew.
    emit dataChanged(index, index, {});
    return true;
}

QVariant CameraGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only a column whose warning is set gets the exclamation icon. Without an engine, without
    // icons or without a warning, the request falls through to tableHeader like any other role.
    if (role == Qt::DecorationRole && orientation == Qt::Horizontal) {
        grid_t* engine = grid();
        Resources* icons = resources();
        const gridwarnings_t* warnings = engine ? grid_warnings(*engine) : nullptr;
        bool flag = false;
        if (warnings) {
            if (section == k_columnStatus)
                flag = warnings->lost_cameras;
            else if (section == k_columnPower)
                flag = warnings->low_battery;
            else if (section == k_columnBatch)
                flag = warnings->batch_num_mismatch;
            else if (section == k_columnLiveview)
                flag = warnings->liveview_mismatch;
            else if (isPropertyColumn(section))
                flag = warnings->property_mismatch[columnProperty(section)];
        }
        if (flag && icons)
            return iconValue(icons->m_exclamationIcon);
    }
    return tableHeader(section, orientation, role, k_headers);
}

void CameraGridModel::warningsUpdated()
{
    // Section 0 (lost cameras) and the last property columns carry warnings too.
    emit headerDataChanged(Qt::Horizontal, k_columnStatus, k_lastPropertyColumn);
}

void CameraGridModel::loadRecords(const std::vector<int64_t>& ids)
{
    // Nothing is read here: the entries are only dropped, and record fetches a camera again when
    // someone asks for it. Several changes before that cost a single query.
    m_records.erase(ids);
}

void CameraGridModel::clearRecords()
{
    m_records.clear();
}

std::vector<int64_t> CameraGridModel::mapRecordIds(uint32_t tableId, const std::vector<int64_t>& ids)
{
    // For example, if node 4 changes and cameras 10 and 11 have node_id 4, the result is 10 and
    // 11, and those two rows are refreshed. A table not named below gives an empty list.
    std::vector<int64_t> out;
    if (tableId == DBTABLE_camera_metadata)
        appendQueryIds(m_cameraMetadataStatement, ids, out);
    else if (tableId == DBTABLE_camera_models)
        appendQueryIds(m_cameraModelStatement, ids, out);
    else if (tableId == DBTABLE_camera_properties)
        appendQueryIds(m_cameraPropertyStatement, ids, out);
    else if (tableId == DBTABLE_nodes)
        appendQueryIds(m_nodeStatement, ids, out);
    return out;
}

CameraPropertyType cameraPropertyOfColumn(int column)
{
    // The range test must come first, as columnProperty would index outside its array for a column
    // such as Name.
    return isPropertyColumn(column) ? columnProperty(column) : CAMERAPROPERTYTYPE_Invalid;
}

CameraId cameraIdFromIndex(const QModelIndex& index)
{
    return recordIdFromIndex<CameraId>(index);
}

}  // namespace qx
