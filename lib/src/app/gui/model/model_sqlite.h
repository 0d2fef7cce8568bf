// The base of every table model over one catalogue table: the rows are the table's record ids, kept
// current by the database change bus; the subclass answers the columns from a cache of row values
// that the base tells it to drop when records change. Every model answers Qt::UserRole with the row's
// typed record id, which the id readers below take back from any index (filter models included).
#pragma once

#include "qx/db/dbradio.h"
#include "qx/db/dbstatement.h"
#include "qx/db/recordid.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QHash>
#include <QIcon>
#include <QMetaType>

#include <cstdint>
#include <unordered_map>
#include <vector>

struct grid_t;

namespace qx {

class DbOperation;
class Resources;
using CameraPresetId = RecordId<DBTABLE_camera_presets>;
// One icon of the icon set, for tables of icons by state.
using IconSlot = QIcon* Resources::*;

// The row values a table model caches by record id: read when a view first asks for the row, dropped
// when the base says the records are stale. Views read through const data(), hence mutable.
template <typename Id, typename Row>
class RecordCache {
public:
    // The cached row; `read` (id to Row) reads it first when it is not cached.
    template <typename Read>
    const Row& get(Id id, Read&& read) const
    {
        auto found = m_rows.find(id);
        if (found == m_rows.end())
            found = m_rows.emplace(id, read(id)).first;
        return found->second;
    }
    bool contains(Id id) const { return m_rows.count(id) != 0; }
    // The cached row, or null.
    const Row* find(Id id) const
    {
        const auto found = m_rows.find(id);
        return found == m_rows.end() ? nullptr : &found->second;
    }
    // The row of the id, made empty when it was not cached, for a reader that fills several at once.
    Row& slot(Id id) const { return m_rows[id]; }
    void erase(const std::vector<int64_t>& ids)
    {
        for (int64_t id : ids)
            m_rows.erase(Id(id));
    }
    void clear() { m_rows.clear(); }
    void reserve(size_t rows) { m_rows.reserve(rows); }

private:
    mutable std::unordered_map<Id, Row> m_rows;
};

class SqliteModel : public QAbstractTableModel, public DbListener {
    Q_OBJECT

public:
    // A delete notification of more ids than this resets the model: removing rows one by one through
    // a sorting proxy costs a pass over the proxy per row.
    static constexpr size_t k_resetDeleteCount = 1000;

    SqliteModel(DbTable tableId, int columnCount, QObject* parent);
    ~SqliteModel() override;

    // A table model has no children: a valid parent has no rows and no columns.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    // Qt's range checks without its virtual calls: a sorting proxy makes two indexes per comparison.
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;

    // The id at a row; the row must be below rowCount.
    int64_t rowId(int row) const { return m_rowIds[size_t(row)]; }
    // Re-reads every id and drops every cached value (the windows' Refresh button).
    void resetRecords();

    void handleInserted(uint32_t tableId, const std::vector<int64_t>& ids) override;
    void handleUpdated(uint32_t tableId, const std::vector<int64_t>& ids) override;
    void handleDeleted(uint32_t tableId, const std::vector<int64_t>& ids) override;

protected:
    // The cached values of these own records are stale.
    virtual void loadRecords(const std::vector<int64_t>& ids) = 0;
    // Every cached value is stale.
    virtual void clearRecords() = 0;
    // The own records whose values depend on these records of another table.
    virtual std::vector<int64_t> mapRecordIds(uint32_t tableId, const std::vector<int64_t>& ids) = 0;

    // True when the index names an item of this model (valid, row and column in range).
    bool inRange(const QModelIndex& index) const;
    // The header answer every table model shares: nothing for the vertical header or a section out of
    // range, the column title translated in the model's class context, the alignment, and Qt's own
    // answer for any other role.
    QVariant tableHeader(int section, Qt::Orientation orientation, int role, const char* const* titles) const;
    // The row of an id, or -1 when the model does not hold it.
    int rowOfId(int64_t id) const
    {
        const auto found = m_idToRow.find(id);
        return found == m_idToRow.end() ? -1 : found->second;
    }
    // The typed id of a row for the user role; -1 for an id not above 0.
    int64_t validRowId(int row) const { return rowId(row) > 0 ? rowId(row) : -1; }
    // Also listens to another table through the same radio.
    void listenTo(DbTable tableId);
    // Runs a one-parameter id query once per id and appends column 0 of every result row.
    static void appendQueryIds(DbStatement& statement, const std::vector<int64_t>& ids, std::vector<int64_t>& out);
    // Column texts of a row query as Qt text (NULL reads as the empty text).
    static QString columnText(DbOperation& operation, int index);
    // The same for a column whose texts repeat across rows (a location, a camera or node name, a
    // format): every row holds the one shared text instead of a copy of its own.
    QString sharedText(DbOperation& operation, int index) const;
    // Steps a one-row query bound to the id; true when it gave its row.
    static bool stepRow(DbOperation& operation, int64_t id);
    // The local date and time advanced by an offset, as "dd.mm.yyyy hh:mm:ss".
    static QString clockText(int64_t offsetMs);
    // The text-alignment answer of every item and header section.
    static QVariant alignment() { return int(Qt::AlignLeft | Qt::AlignVCenter); }
    // The application's icon set and grid engine; null outside the application (benchmarks).
    static Resources* resources();
    static grid_t* grid();
    // An icon of the set as a decoration answer; invalid when the set is not there.
    static QVariant iconValue(QIcon* icon) { return icon ? QVariant(*icon) : QVariant(); }
    // The icon that a table of the icon set's members gives a state (by the state's number); nothing
    // for a state past the table, or without the icon set.
    static QVariant iconFor(const IconSlot* table, size_t count, unsigned state);
    // The answers every model gives beyond its values: the alignment, and the row's typed id.
    template <typename Id>
    static QVariant commonRole(int role, Id id)
    {
        if (role == Qt::TextAlignmentRole)
            return alignment();
        if (role == Qt::UserRole)
            return QVariant::fromValue(id);
        return QVariant();
    }

private:
    void loadRowIds();
    // Inserts and updates in another table refresh only the rows they map to.
    void refreshMapped(uint32_t tableId, const std::vector<int64_t>& ids);
    void emitRecordsChanged(const std::vector<int64_t>& ids, bool ignoreMissing);

    // Bounds the shared texts: a column of texts that never repeat stops adding to it.
    static constexpr int k_sharedTextLimit = 4096;
    mutable QHash<QByteArray, QString> m_sharedTexts;
    int m_columnCount;
    DbTable m_tableId;
    DbStatement m_idStatement;
    std::vector<int64_t> m_rowIds;
    std::unordered_map<int64_t, int> m_idToRow;
};

}  // namespace qx

// The typed ids need no declaration: Qt names them from the type (for example "qx::RecordId<8>").

namespace qx {

// The record id that an index's own model gives under the user role; -1 when there is none.
template <typename Id>
Id recordIdFromIndex(const QModelIndex& index)
{
    const QVariant value = index.data(Qt::UserRole);
    if (value.metaType() == QMetaType::fromType<Id>())
        return value.value<Id>();
    Id id;
    if (value.isValid())
        QMetaType::convert(value.metaType(), value.constData(), QMetaType::fromType<Id>(), &id);
    return id;
}

}  // namespace qx
