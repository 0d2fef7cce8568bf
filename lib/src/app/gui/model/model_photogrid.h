// The photos table as 23 columns, read lazily one row at a time and cached until a change names the
// photo (or its camera's metadata or its node). The Rating column is edited through the grid.
#pragma once

#include "app/gui/model/model_sqlite.h"

#include <QVariant>

#include <array>

namespace qx {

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
    static Row defaultRow(PhotoId id);
    void queryWindow(PhotoId id) const;

    mutable DbStatement m_photoStatement;
    mutable DbStatement m_windowStatement;
    DbStatement m_cameraMetadataStatement;
    DbStatement m_nodeStatement;
    RecordCache<PhotoId, Row> m_records;
};

PhotoId photoIdFromIndex(const QModelIndex& index);

}  // namespace qx
