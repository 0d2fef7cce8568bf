/*
 * Shows the nodes of the grid as a table whose cells are formatted once per node, from a single
 * query that also counts its cameras and photos. data() reads the finished values through
 * m_records, which calls queryRecord for a node it does not hold. Changes in the camera and photo
 * tables are mapped to node ids, and loadRecords forgets those nodes so that they are read again.
 * A new name typed into a cell goes to the grid engine and not to the database from here.
 */
#include "app/gui/model/model_nodegrid.h"

#include "app/gui/gui_application.h"
#include "app/gui/qthelpers.h"
#include "app/gui/resources.h"
#include "grid/gridactions.h"
#include "qx/core/time.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <cstdio>
#include <iterator>
#include <set>

namespace qx {

namespace {

// The position of a title is the column number used in the rest of the code: name is 1, the only
// editable column, and Connected is 5, which FilteredNodeModel reads. The macro only marks the
// texts for translation and leaves them as they are.
const char* const k_headers[NodeGridModel::k_columnCount] = {
    QT_TRANSLATE_NOOP("qx::NodeGridModel", "Status"),      QT_TRANSLATE_NOOP("qx::NodeGridModel", "Name"),
    QT_TRANSLATE_NOOP("qx::NodeGridModel", "Address"),     QT_TRANSLATE_NOOP("qx::NodeGridModel", "Mode"),
    QT_TRANSLATE_NOOP("qx::NodeGridModel", "Cameras"),     QT_TRANSLATE_NOOP("qx::NodeGridModel", "Connected"),
    QT_TRANSLATE_NOOP("qx::NodeGridModel", "Photos"),      QT_TRANSLATE_NOOP("qx::NodeGridModel", "TX Rate"),
    QT_TRANSLATE_NOOP("qx::NodeGridModel", "Bandwidth"),   QT_TRANSLATE_NOOP("qx::NodeGridModel", "Latency"),
    QT_TRANSLATE_NOOP("qx::NodeGridModel", "Disk Space"),  QT_TRANSLATE_NOOP("qx::NodeGridModel", "Memory Usage"),
    QT_TRANSLATE_NOOP("qx::NodeGridModel", "Version"),     QT_TRANSLATE_NOOP("qx::NodeGridModel", "Platform"),
    QT_TRANSLATE_NOOP("qx::NodeGridModel", "Clock"),       QT_TRANSLATE_NOOP("qx::NodeGridModel", "Up Time"),
};

// queryRecord reads these columns by position, and the order differs from the table's:
// num_connected is 4 here but column 5 there, num_cameras is 15 and goes to column 4, num_photos
// is 16 and goes to column 6. A column put in the middle shifts every later number.
const char k_rowSql[] =
    "SELECT n.status, n.name, n.address, n.network_mode,"
    " (SELECT COUNT(*) FROM cameras c WHERE c.node_id = n.id AND c.status IN ('Ready', 'Busy', 'Error')) AS num_connected,"
    " n.transfer_rate, n.mps_in, n.mps_out, n.ping, n.disk_space, n.mem_usage, n.version, n.platform,"
    " n.offset_from_localtime_ms, n.init_ms,"
    " (SELECT COUNT(*) FROM cameras c WHERE c.node_id = n.id) AS num_cameras,"
    " (SELECT COUNT(*) FROM photos p WHERE p.node_id = n.id) AS num_photos"
    " FROM nodes n WHERE n.id = ?";

}  // namespace

NodeGridModel::NodeGridModel(QObject* parent) : SqliteModel(DBTABLE_nodes, k_columnCount, parent)
{
    SchemaContext context(true);
    m_nodeStatement.prepare(context.connection(), k_rowSql);
    m_cameraStatement.prepare(context.connection(), "SELECT node_id FROM cameras WHERE id = ?");
    m_photoStatement.prepare(context.connection(), "SELECT node_id FROM photos WHERE id = ?");
    // The counts in a node's row depend on these two tables, so their changes must reach this
    // model as well.
    listenTo(DBTABLE_cameras);
    listenTo(DBTABLE_photos);
    // Under an application object of another class the cast gives null and the model works without
    // warning updates.
    if (auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance()))
        connect(app, &GUIApplication::warningsUpdated, this, &NodeGridModel::warningsUpdated);
}

NodeGridModel::~NodeGridModel()
{
    m_nodeStatement.release();
    m_cameraStatement.release();
    m_photoStatement.release();
}

NodeGridModel::Row NodeGridModel::queryRecord(NodeId id) const
{
    Row row;
    row.id = id;
    // The three counts start as the number 0 and the others as empty text, so a node that cannot
    // be read still has values of the usual types. The filter on column 5 then takes it as having
    // no connected camera.
    for (int c = 0; c < k_columnCount; c++)
        row.values[size_t(c)] = (c >= 4 && c <= 6) ? QVariant(0) : QVariant(QString());
    if (!m_nodeStatement.isPrepared())
        return row;
    DbOperation op(m_nodeStatement);
    if (!stepRow(op, id.id))
        return row;
    // The status is read twice: as an enum that picks the icon, and below as the text of column 0.
    const Result<String> status = op.columnString(0);
    row.status = GridNodeStatus_from_string(&status.value);
    for (int c = 0; c <= 3; c++)
        row.values[size_t(c)] = columnText(op, c);
    row.values[5] = op.columnInt32(4).value;
    row.values[7] = QString::asprintf("%.2f", double(op.columnFloat(5).value));
    // Bandwidth is the sum of the incoming and outgoing rates.
    row.values[8] = QString::asprintf("%.2f", double(op.columnFloat(6).value + op.columnFloat(7).value));
    // A zero leaves the cell blank instead of showing "0 ms"; disk space, memory and up time below
    // do the same.
    if (const int32_t ping = op.columnInt32(8).value)
        row.values[9] = QString::asprintf("%d ms", ping);
    // The factor divides by 2 to the power of 30, so 5368709120 bytes show as "5.00 GB". Memory is
    // divided by 2 to the power of 20, and 268435456 bytes show as "256.00 MB".
    if (const int64_t disk = op.columnInt64(9).value)
        row.values[10] = QString::asprintf("%.2f GB", double(disk) * (1.0 / 1073741824.0));
    if (const int64_t memory = op.columnInt64(10).value)
        row.values[11] = QString::asprintf("%.2f MB", double(memory) * (1.0 / 1048576.0));
    row.values[12] = columnText(op, 11);
    row.values[13] = columnText(op, 12);
    row.values[14] = clockText(op.columnInt64(13).value);
    // The duration is worked out when the record is read and then stays as cached until the record
    // is loaded again.
    if (const int64_t started = op.columnInt64(14).value) {
        String text;
        time_format_duration(time_now_ms() - started, TIMEUNIT_Milliseconds, &text);
        row.values[15] = qstring_from_string(text);
    }
    row.values[4] = op.columnInt32(15).value;
    row.values[6] = op.columnInt32(16).value;
    return row;
}

const NodeGridModel::Row& NodeGridModel::record(NodeId id) const
{
    return m_records.get(id, [this](NodeId missing) { return queryRecord(missing); });
}

// The status icons, by GridNodeStatus.
const IconSlot k_statusIcons[] = {
    &Resources::m_nodeDownIcon, &Resources::m_nodeBusyIcon,  &Resources::m_nodeReadyIcon,
    &Resources::m_nodeBusyIcon, &Resources::m_nodeErrorIcon,
};

QVariant NodeGridModel::data(const QModelIndex& index, int role) const
{
    if (!inRange(index))
        return QVariant();
    const NodeId id(validRowId(index.row()));
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return record(id).values[size_t(index.column())];
    case Qt::DecorationRole:
        // Only the status column carries an icon; the other columns answer with an invalid
        // variant, which views take as none.
        return index.column() == 0 ? iconFor(k_statusIcons, std::size(k_statusIcons), record(id).status) : QVariant();
    default:
        return commonRole(role, id);
    }
}

Qt::ItemFlags NodeGridModel::flags(const QModelIndex& index) const
{
    const Qt::ItemFlags result = QAbstractTableModel::flags(index);
    // Views open an editor only on cells with this flag, so it must name the same column that
    // setData accepts.
    return inRange(index) && index.column() == 1 ? result | Qt::ItemIsEditable : result;
}

bool NodeGridModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!inRange(index) || role != Qt::EditRole)
        return false;
    const QString text = value.toString();
    grid_t* engine = grid();
    // An empty name, another column or a missing engine refuses the edit, and nothing is sent.
    if (text.isEmpty() || index.column() != 1 || !engine)
        return false;
    String name;
    string_from_qstring(name, text);
    // The engine is asked to rename the node, while the cached record is left alone: the cell
    // gives the old name until loadRecords or clearRecords drops that record.
    grid_rename_node(*engine, NodeId(validRowId(index.row())), &name);
    emit dataChanged(index, index, {});
    return true;
}

QVariant NodeGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The version title gets an exclamation icon while the engine reports a version mismatch.
    // Without an engine, warnings or icons the request falls through to the common header code.
    if (role == Qt::DecorationRole && orientation == Qt::Horizontal && section == k_versionColumn) {
        grid_t* engine = grid();
        Resources* icons = resources();
        const gridwarnings_t* warnings = engine ? grid_warnings(*engine) : nullptr;
        if (warnings && warnings->version_mismatch && icons)
            return iconValue(icons->m_exclamationIcon);
    }
    return tableHeader(section, orientation, role, k_headers);
}

void NodeGridModel::warningsUpdated()
{
    // Views keep a header as drawn until this signal, which makes them ask headerData for the icon
    // again.
    emit headerDataChanged(Qt::Horizontal, k_versionColumn, k_versionColumn);
}

void NodeGridModel::loadRecords(const std::vector<int64_t>& ids)
{
    m_records.erase(ids);
}

void NodeGridModel::clearRecords()
{
    m_records.clear();
}

std::vector<int64_t> NodeGridModel::mapRecordIds(uint32_t tableId, const std::vector<int64_t>& ids)
{
    std::vector<int64_t> found;
    if (tableId == DBTABLE_cameras)
        appendQueryIds(m_cameraStatement, ids, found);
    else if (tableId == DBTABLE_photos)
        appendQueryIds(m_photoStatement, ids, found);
    // Many cameras or photos share one node: each node once.
    const std::set<int64_t> unique(found.begin(), found.end());
    // Camera ids whose nodes are 7, 3 and 7 give 3 and 7, so each node is passed on once, in
    // rising order. For other tables the list is empty.
    return std::vector<int64_t>(unique.begin(), unique.end());
}

NodeId nodeIdFromIndex(const QModelIndex& index)
{
    return recordIdFromIndex<NodeId>(index);
}

}  // namespace qx
