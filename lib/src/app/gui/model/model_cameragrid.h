// The cameras table as 31 columns: live state, naming, and the 15 camera properties pivoted into one
// row. Edits are sent to the grid as commands; the row changes when the database change comes back.
#pragma once

#include "app/gui/model/model_sqlite.h"

#include <QVariant>

#include <array>

namespace qx {

class CameraGridModel : public SqliteModel {
    Q_OBJECT

public:
    static constexpr int k_columnCount = 31;

    struct Row {
        CameraId id;
        CameraStatus status = CAMERASTATUS_Absent;
        std::array<QVariant, k_columnCount> values;
        std::array<bool, CAMERAPROPERTYTYPE_Invalid> writeable{};
    };

    explicit CameraGridModel(QObject* parent = nullptr);
    ~CameraGridModel() override;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The cached row of a camera, read first when it is not cached.
    const Row& record(CameraId id) const;
    Row queryRecord(CameraId id) const;

public slots:
    void warningsUpdated();

protected:
    void loadRecords(const std::vector<int64_t>& ids) override;
    void clearRecords() override;
    std::vector<int64_t> mapRecordIds(uint32_t tableId, const std::vector<int64_t>& ids) override;

private:
    mutable DbStatement m_cameraStatement;
    DbStatement m_cameraMetadataStatement;
    DbStatement m_nodeStatement;
    DbStatement m_cameraModelStatement;
    DbStatement m_cameraPropertyStatement;
    RecordCache<CameraId, Row> m_records;
};

CameraId cameraIdFromIndex(const QModelIndex& index);
// The camera property a column shows (columns 11 to 25); CAMERAPROPERTYTYPE_Invalid for any other column.
CameraPropertyType cameraPropertyOfColumn(int column);

}  // namespace qx
