// The photos table as 23 columns, read lazily one row at a time and cached until a change names the
// photo (or its camera's metadata or its node). The Rating column is edited through the grid.
#pragma once

#include "app/gui/model/model_sqlite.h"

#include <QVariant>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx {

// The photo model's row cache: an open-addressing table of ids (linear probing, a power-of-two size)
// over a pool of rows allocated in chunks. A reset keeps both, so reading the catalogue again after a
// reset allocates nothing for the cache itself; a row's storage is reused with its values' own
// storage, which the next fill overwrites. Row references stay valid until the row is erased or the
// cache cleared (the pool never moves a row).
template <typename Row>
class FlatRecordCache {
public:
    const Row* find(int64_t id) const
    {
        const size_t at = probe(id);
        return at == k_none || m_slots[at].index == k_empty ? nullptr : &row(m_slots[at].index);
    }
    bool contains(int64_t id) const { return find(id) != nullptr; }

    // The row of the id, made ready for a reader to fill when it was not cached (its old values, if the
    // storage was used before, are the reader's to overwrite).
    Row& slot(int64_t id) const
    {
        if (m_count + 1 > m_slots.size() / 2)
            grow(m_count + 1);
        const size_t at = probe(id);
        Slot& s = m_slots[at];
        if (s.index == k_empty) {
            s.id = id;
            s.index = takeIndex();
            ++m_count;
        }
        return row(s.index);
    }

    void erase(int64_t id)
    {
        size_t at = probe(id);
        if (at == k_none || m_slots[at].index == k_empty)
            return;
        m_free.push_back(m_slots[at].index);
        --m_count;
        // Backward-shift deletion: later members of the run move up so that no probe stops early.
        const size_t mask = m_slots.size() - 1;
        for (size_t next = (at + 1) & mask;; next = (next + 1) & mask) {
            Slot& s = m_slots[next];
            if (s.index == k_empty)
                break;
            const size_t home = hash(s.id) & mask;
            // s may move to `at` only when `at` lies on its probe path, cyclically between home and next.
            if (((next - home) & mask) >= ((next - at) & mask)) {
                m_slots[at] = s;
                at = next;
            }
        }
        m_slots[at].index = k_empty;
    }

    void clear()
    {
        for (Slot& s : m_slots)
            s.index = k_empty;
        m_count = 0;
        m_used = 0;
        m_free.clear();
    }

    // Room for `rows` rows. An empty cache also gives back what a larger table left behind, so a
    // catalogue that shrank does not keep its old rows' storage.
    void reserve(size_t rows) const
    {
        if (m_used == 0) {  // cleared: no row and no free index refers into the pool
            const size_t chunks = (rows + k_chunkRows - 1) / k_chunkRows;
            if (m_chunks.size() > chunks)
                m_chunks.resize(chunks);
            if (m_slots.size() > 4 * std::max<size_t>(16, rows * 2))
                std::vector<Slot>().swap(m_slots);
        }
        if (rows * 2 > m_slots.size())
            grow(rows);
    }

    size_t size() const { return m_count; }

private:
    static constexpr uint32_t k_empty = UINT32_MAX;
    static constexpr size_t k_none = SIZE_MAX;
    static constexpr size_t k_chunkRows = 1024;

    struct Slot {
        int64_t id;
        uint32_t index;  // k_empty: a free slot
    };

    static size_t hash(int64_t id) { return size_t((uint64_t(id) * 0x9E3779B97F4A7C15ull) >> 16); }

    // The slot holding the id, or the free slot where it would go; k_none without a table.
    size_t probe(int64_t id) const
    {
        if (m_slots.empty())
            return k_none;
        const size_t mask = m_slots.size() - 1;
        for (size_t at = hash(id) & mask;; at = (at + 1) & mask) {
            const Slot& s = m_slots[at];
            if (s.index == k_empty || s.id == id)
                return at;
        }
    }

    // At least twice `rows` slots, so that probe runs stay short and always end at a free slot.
    void grow(size_t rows) const
    {
        size_t size = 16;
        while (size < rows * 2)
            size *= 2;
        std::vector<Slot> old(size, Slot{0, k_empty});
        old.swap(m_slots);
        const size_t mask = size - 1;
        for (const Slot& s : old) {
            if (s.index == k_empty)
                continue;
            size_t at = hash(s.id) & mask;
            while (m_slots[at].index != k_empty)
                at = (at + 1) & mask;
            m_slots[at] = s;
        }
    }

    uint32_t takeIndex() const
    {
        if (!m_free.empty()) {
            const uint32_t index = m_free.back();
            m_free.pop_back();
            return index;
        }
        if (m_used == m_chunks.size() * k_chunkRows)
            m_chunks.push_back(std::make_unique<Row[]>(k_chunkRows));
        return uint32_t(m_used++);
    }

    Row& row(uint32_t index) const { return m_chunks[index / k_chunkRows][index % k_chunkRows]; }

    mutable std::vector<Slot> m_slots;
    mutable std::vector<std::unique_ptr<Row[]>> m_chunks;
    mutable std::vector<uint32_t> m_free;
    mutable size_t m_count = 0;
    mutable size_t m_used = 0;
};

class PhotoGridModel : public SqliteModel {
    Q_OBJECT

public:
    static constexpr int k_columnCount = 23;
    static constexpr int k_ratingColumn = 19;

    struct Row {
        PhotoId id;
        PhotoLocation location = PHOTOLOCATION_Camera;
        PhotoBackupStatus backupStatus = PHOTOBACKUPSTATUS_None;
        std::array<QVariant, k_columnCount> values;
    };

    explicit PhotoGridModel(QObject* parent = nullptr);
    ~PhotoGridModel() override;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const Row& record(PhotoId id) const;
    // The Filesize column's text: the size in MiB with two decimals, "%.2f MB".
    static QString fileSizeText(int64_t bytes);
    Row queryRecord(PhotoId id) const;

protected:
    void loadRecords(const std::vector<int64_t>& ids) override;
    void clearRecords() override;
    std::vector<int64_t> mapRecordIds(uint32_t tableId, const std::vector<int64_t>& ids) override;

private:
    // Rows are read in windows of this many ids in row order: views and sorting proxies walk the
    // rows in order, and one query per window costs far less than one per row.
    static constexpr int k_window = 64;
    void fillRow(Row& row, DbOperation& op, int first) const;
    QString repeatedText(DbOperation& op, int index, int column) const;
    static Row defaultRow(PhotoId id);
    void queryWindow(PhotoId id) const;

    mutable DbStatement m_photoStatement;
    mutable DbStatement m_windowStatement;
    DbStatement m_cameraMetadataStatement;
    DbStatement m_nodeStatement;
    FlatRecordCache<Row> m_records;
    // Texts of repeating columns by their raw bytes (repeatedText): k_textMemoSize per column.
    struct TextMemo {
        std::string bytes;
        QString text;
    };
    static constexpr size_t k_textMemoSize = 128;
    mutable std::vector<TextMemo> m_textMemo;
};

PhotoId photoIdFromIndex(const QModelIndex& index);

}  // namespace qx
