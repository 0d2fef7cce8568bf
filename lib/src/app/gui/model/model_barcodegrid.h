// The barcodes table as 7 read-only columns: origin, photo and camera names, date, format, text and
// the hidden flag.
#pragma once

#include "app/gui/model/model_sqlite.h"

#include <QVariant>

#include <array>

namespace qx {

// Pairs a table model over barcode ids with a cache of their display values. The base class is
// given the table and column count, while this class supplies the cell values, the headers and the
// mapping from joined tables back to barcodes. Reads go through record() and fill the cache; the
// protected overrides empty it.
class BarcodeGridModel : public SqliteModel {
    Q_OBJECT

public:
    // Sizes both Row::values and the header array; the SELECT and the fixed indexes 0 to 6 in
    // queryRecord() have to change along with it.
    static constexpr int k_columnCount = 7;

    // One barcode's cells, indexed by model column: 0 to 5 hold text, 6 holds the hidden flag as a
    // bool.
    struct Row {
        BarcodeId id;
        std::array<QVariant, k_columnCount> values;
    };

    explicit BarcodeGridModel(QObject* parent = nullptr);
    ~BarcodeGridModel() override;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Goes through the cache, so repeated cell reads of one barcode share a query.
    const Row& record(BarcodeId id) const;
    // Runs the query on each call and leaves the cache alone; use it when a fresh copy is wanted.
    Row queryRecord(BarcodeId id) const;

protected:
    void loadRecords(const std::vector<int64_t>& ids) override;
    void clearRecords() override;
    // Takes ids of the table named by tableId and returns barcode ids, not ids of that table.
    std::vector<int64_t> mapRecordIds(uint32_t tableId, const std::vector<int64_t>& ids) override;

private:
    // Mutable because the const queryRecord() has to bind and step it; the other two are used only
    // from the non-const mapRecordIds().
    mutable DbStatement m_barcodeStatement;
    DbStatement m_photoStatement;
    DbStatement m_cameraMetadataStatement;
    // Holds rows already read, by barcode id. An entry stays as it was read until loadRecords() or
    // clearRecords() removes it.
    RecordCache<BarcodeId, Row> m_records;
};

// For callers that hold a view's index and need the barcode behind it.
BarcodeId barcodeIdFromIndex(const QModelIndex& index);

}  // namespace qx
