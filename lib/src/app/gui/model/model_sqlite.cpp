/*
 * Keeps a list of record ids, one per row, and a map from id back to row, and translates database
 * notifications into Qt's model signals. The constructor prepares the id query, fills both
 * containers and then registers with the radio; from there the three handlers keep them in step.
 * Each handler has the subclass drop stale values before it signals a change, so views that read
 * again get new data. Notifications from other tables never change the rows, only the values shown
 * in them. When an updated or deleted id is unknown, the model falls back to a full reset.
 */
#include "app/gui/model/model_sqlite.h"

#include "app/appcontext.h"
#include "app/gui/qthelpers.h"
#include "app/gui/resources.h"

#include "qx/core/log.h"
#include "qx/core/time.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <QCoreApplication>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

namespace qx {

namespace {

// The command hub takes the ids of selected rows as plain numbers (QVariant::toLongLong): each typed
// id of the user role converts to one, or a selection made in a table would name no record.
template <uint32_t N>
void registerIdToNumber()
{
    // The registry is global to the process and Qt refuses a second converter for the same pair of
    // types, hence the check.
    if (!QMetaType::hasRegisteredConverterFunction<RecordId<N>, qlonglong>())
        QMetaType::registerConverter<RecordId<N>, qlonglong>([](const RecordId<N>& id) { return qlonglong(id.id); });
}

void registerIdConversions()
{
    registerIdToNumber<DBTABLE_barcodes>();
    registerIdToNumber<DBTABLE_cameras>();
    registerIdToNumber<DBTABLE_camera_presets>();
    registerIdToNumber<DBTABLE_nodes>();
    registerIdToNumber<DBTABLE_photos>();
}

}  // namespace

SqliteModel::SqliteModel(DbTable tableId, int columnCount, QObject* parent)
    : QAbstractTableModel(parent), m_columnCount(columnCount), m_tableId(tableId)
{
    // A function-local static runs its initialiser once, so the converters are registered with the
    // first model and later ones skip it.
    static const bool converters = (registerIdConversions(), true);
    (void)converters;
    SchemaContext context(true);
    const string_t* tableName = DbTable_to_string(tableId);
    qx_ASSERT(string_not_empty(tableName));
    char sql[96];
    std::snprintf(sql, sizeof(sql), "SELECT id FROM %s", tableName ? string_cstr(tableName) : "");
    // The statement stays prepared for the life of the model, as every reset runs it again. It has
    // no ORDER BY, so nothing may rely on the rows being sorted by id.
    m_idStatement.prepare(context.connection(), sql);
    loadRowIds();
    context.radio().addListener(this, tableId);
}

SqliteModel::~SqliteModel()
{
    m_idStatement.release();
    // Unregisters so that no notification reaches a destroyed model; the radio pointer may be null
    // here.
    if (DbRadio* radio = this->radio())
        radio->removeListener(this);
}

int SqliteModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rowIds.size());
}

int SqliteModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_columnCount;
}

Resources* SqliteModel::resources()
{
    return gblCtx ? &AppContext().resources() : nullptr;
}

grid_t* SqliteModel::grid()
{
    return gblCtx ? &AppContext().grid() : nullptr;
}

QString SqliteModel::columnText(DbOperation& operation, int index)
{
    // Straight into Qt's text, without an intermediate copy: every shown row of a large table
    // passes here.
    if (!operation.m_sqlst || index < 0 || index >= operation.columnCount)
        return QString();
    const unsigned char* text = sqlite3_column_text(operation.m_sqlst, index);
    // Asked after the text: SQLite may convert the value to UTF-8 in the call above, and the byte
    // count has to describe the converted form.
    const int bytes = sqlite3_column_bytes(operation.m_sqlst, index);
    return text && bytes > 0 ? QString::fromUtf8(reinterpret_cast<const char*>(text), bytes) : QString();
}

QString SqliteModel::sharedText(DbOperation& operation, int index) const
{
    if (!operation.m_sqlst || index < 0 || index >= operation.columnCount)
        return QString();
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(operation.m_sqlst, index));
    const int bytes = sqlite3_column_bytes(operation.m_sqlst, index);
    if (!text || bytes <= 0)
        return QString();
    const QByteArray key = QByteArray::fromRawData(text, bytes);  // looked up without a copy
    const auto found = m_sharedTexts.constFind(key);
    if (found != m_sharedTexts.constEnd())
        return found.value();
    const QString value = QString::fromUtf8(text, bytes);
    // The stored key is a deep copy, unlike the lookup key, because SQLite's buffer does not
    // outlive the next step of the statement. Once the limit is reached, known texts are still
    // shared and new ones are returned without being stored.
    if (m_sharedTexts.size() < k_sharedTextLimit)
        m_sharedTexts.insert(QByteArray(text, bytes), value);
    return value;
}

bool SqliteModel::stepRow(DbOperation& operation, int64_t id)
{
    // SQLite numbers parameters from 1. A failed bind, a failed step and an empty result all read
    // as false.
    if (!operation.bindInt64(1, id))
        return false;
    const Result<DbOperation::State> step = operation.step();
    return step.hasValue && step.value == DbOperation::Row;
}

QString SqliteModel::clockText(int64_t offsetMs)
{
    datetime_t now;
    datetime_init(now);
    datetime_now(now);
    // An offset of 90000 at 23:59:00 gives 00:00:30 on the following day.
    datetime_add(now, offsetMs, TIMEUNIT_Milliseconds);
    const QString text = QString::asprintf("%02u.%02u.%04u %02u:%02u:%02u", unsigned(now.day), unsigned(now.month),
                                           unsigned(now.year), unsigned(now.hour), unsigned(now.minute),
                                           unsigned(now.second));
    datetime_free(now);
    return text;
}

QVariant SqliteModel::tableHeader(int section, Qt::Orientation orientation, int role, const char* const* titles) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= m_columnCount)
        return QVariant();
    // The range check above guards this access, so titles must hold at least m_columnCount
    // strings. metaObject() is virtual, which makes the translation context the subclass's name.
    if (role == Qt::DisplayRole)
        return QCoreApplication::translate(metaObject()->className(), titles[section]);
    if (role == Qt::TextAlignmentRole)
        return alignment();
    return QAbstractTableModel::headerData(section, orientation, role);
}

QModelIndex SqliteModel::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || column < 0 || row >= int(m_rowIds.size()) || column >= m_columnCount)
        return QModelIndex();
    return createIndex(row, column);
}

QVariant SqliteModel::iconFor(const IconSlot* table, size_t count, unsigned state)
{
    Resources* icons = resources();
    // The bound is tested before the table is indexed, so a state equal to count already gives an
    // invalid answer.
    return icons && state < count ? iconValue(icons->*table[state]) : QVariant();
}

bool SqliteModel::inRange(const QModelIndex& index) const
{
    return index.isValid() && index.model() == this && index.row() < int(m_rowIds.size()) &&
           index.column() < m_columnCount;
}

void SqliteModel::listenTo(DbTable tableId)
{
    SchemaContext(true).radio().addListener(this, tableId);
}

void SqliteModel::appendQueryIds(DbStatement& statement, const std::vector<int64_t>& ids, std::vector<int64_t>& out)
{
    if (!statement.isPrepared())
        return;
    // A failed step ends only the current id's rows; the loop goes on with the next id. Results
    // are not made unique, so an id reached twice appears twice in out.
    for (int64_t id : ids) {
        DbOperation operation(statement);
        operation.bindInt64(1, id);
        for (;;) {
            const Result<DbOperation::State> step = operation.step();
            if (!step.hasValue || step.value != DbOperation::Row)
                break;
            const Result<int64_t> value = operation.columnInt64(0);
            if (value.hasValue)
                out.push_back(value.value);
        }
    }
}

void SqliteModel::loadRowIds()
{
    if (!m_idStatement.isPrepared())
        return;
    m_rowIds.clear();
    m_idToRow.clear();
    DbOperation operation(m_idStatement);
    for (;;) {
        const Result<DbOperation::State> step = operation.step();
        if (!step.hasValue || step.value != DbOperation::Row)
            break;
        const Result<int64_t> id = operation.columnInt64(0);
        if (!id.hasValue)
            continue;
        // The map entry is made before the push, while the list's size still equals the new row's
        // number.
        m_idToRow.emplace(id.value, int(m_rowIds.size()));
        m_rowIds.push_back(id.value);
    }
}

void SqliteModel::resetRecords()
{
    // The cache goes first, so that whatever views read once the reset ends is fetched anew.
    clearRecords();
    beginResetModel();
    loadRowIds();
    endResetModel();
}

void SqliteModel::emitRecordsChanged(const std::vector<int64_t>& ids, bool ignoreMissing)
{
    // -1 means no row found yet.
    int first = -1;
    int last = -1;
    for (int64_t id : ids) {
        const auto found = m_idToRow.find(id);
        if (found == m_idToRow.end()) {
            if (ignoreMissing)
                continue;
            // An unknown id means the row list is out of step with the table; the reset re-reads
            // everything, so the remaining ids need no signal.
            resetRecords();
            return;
        }
        first = first < 0 ? found->second : std::min(first, found->second);
        last = std::max(last, found->second);
    }
    if (first < 0)
        return;
    // One signal covers the whole span: changes in rows 3 and 8 report rows 3 to 8, including
    // untouched ones between. The empty role list tells views that any role may have changed.
    emit dataChanged(index(first, 0), index(last, m_columnCount - 1), {});
}

void SqliteModel::refreshMapped(uint32_t tableId, const std::vector<int64_t>& ids)
{
    const std::vector<int64_t> mapped = mapRecordIds(tableId, ids);
    loadRecords(mapped);
    // Mapped ids without a row are skipped, as the notification concerned another table.
    emitRecordsChanged(mapped, true);
}

void SqliteModel::handleInserted(uint32_t tableId, const std::vector<int64_t>& ids)
{
    if (tableId != uint32_t(m_tableId)) {
        refreshMapped(tableId, ids);
        return;
    }
    loadRecords(ids);
    // A refresh may already have read an id whose notification arrives only now: such an id is an
    // update of its row, never a second row.
    std::vector<int64_t> fresh;
    // With id 7 already in the model, the ids 7, 9, 9 give held {7} and fresh {9}; seen filters
    // the repeat.
    std::vector<int64_t> held;
    std::unordered_set<int64_t> seen;
    fresh.reserve(ids.size());
    for (int64_t id : ids) {
        if (m_idToRow.count(id) != 0)
            held.push_back(id);
        else if (seen.insert(id).second)
            fresh.push_back(id);
    }
    if (!fresh.empty()) {
        const int first = int(m_rowIds.size());
        m_rowIds.reserve(m_rowIds.size() + fresh.size());
        m_idToRow.reserve(m_idToRow.size() + fresh.size());
        // Qt's last row is inclusive: 3 fresh ids on 100 rows announce 100 to 102. An empty list
        // would put last below first, hence the check above.
        beginInsertRows(QModelIndex(), first, first + int(fresh.size()) - 1);
        for (int64_t recordId : fresh) {
            qx_ASSERT(m_rowIds.size() == m_idToRow.size());
            qx_ASSERT(m_idToRow.find(recordId) == m_idToRow.end());
            m_idToRow.emplace(recordId, int(m_rowIds.size()));
            m_rowIds.push_back(recordId);
        }
        endInsertRows();
    }
    // Comes after endInsertRows, because no other change may be signalled while an insertion is
    // open.
    emitRecordsChanged(held, true);
}

void SqliteModel::handleUpdated(uint32_t tableId, const std::vector<int64_t>& ids)
{
    if (tableId != uint32_t(m_tableId)) {
        refreshMapped(tableId, ids);
        return;
    }
    loadRecords(ids);
    emitRecordsChanged(ids, false);
}

void SqliteModel::handleDeleted(uint32_t tableId, const std::vector<int64_t>& ids)
{
    if (tableId != uint32_t(m_tableId)) {
        // No mapping here: the whole cache is dropped and every row is reported as changed, while
        // the row count stays the same.
        clearRecords();
        if (!m_rowIds.empty())
            emit dataChanged(index(0, 0), index(int(m_rowIds.size()) - 1, m_columnCount - 1), {});
        return;
    }
    loadRecords(ids);
    // Exactly 1000 ids are still removed one by one; 1001 reset the model.
    if (ids.size() > k_resetDeleteCount) {
        resetRecords();
        return;
    }
    // All rows are looked up before the first removal, so an unknown id leads to a reset with no
    // row half removed.
    std::vector<int> rows;
    rows.reserve(ids.size());
    for (int64_t id : ids) {
        const auto found = m_idToRow.find(id);
        if (found == m_idToRow.end()) {
            resetRecords();
            return;
        }
        rows.push_back(found->second);
    }
    // Removal runs from the highest row down so that the collected numbers stay right: with rows 2
    // and 5, removing 5 leaves 2 in place, whereas removing 2 first would move 5 to 4.
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    // A repeated id would otherwise remove its row and then the one that moved into its place.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (int row : rows) {
        beginRemoveRows(QModelIndex(), row, row);
        // The map entry goes first, since its key is read from the list element erased next.
        m_idToRow.erase(m_rowIds[size_t(row)]);
        m_rowIds.erase(m_rowIds.begin() + row);
        // Only the rows after the removed one move.
        for (size_t r = size_t(row); r < m_rowIds.size(); r++)
            m_idToRow[m_rowIds[r]] = int(r);
        endRemoveRows();
    }
}

}  // namespace qx
