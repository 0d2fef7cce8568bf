// The nodes table as 16 columns, with the node's camera and photo counts and the clock and up time
// computed when the row is read. The Name column renames the node through the grid.
#pragma once

#include "app/gui/model/model_sqlite.h"

#include <QVariant>

#include <array>

namespace qx {

class NodeGridModel : public SqliteModel {
    Q_OBJECT

public:
    static constexpr int k_columnCount = 16;
    static constexpr int k_versionColumn = 12;

    struct Row {
        NodeId id;
        GridNodeStatus status = GRIDNODESTATUS_Disconnected;
        std::array<QVariant, k_columnCount> values;
    };

    explicit NodeGridModel(QObject* parent = nullptr);
    ~NodeGridModel() override;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const Row& record(NodeId id) const;
    Row queryRecord(NodeId id) const;

public slots:
    void warningsUpdated();

protected:
    void loadRecords(const std::vector<int64_t>& ids) override;
    void clearRecords() override;
    std::vector<int64_t> mapRecordIds(uint32_t tableId, const std::vector<int64_t>& ids) override;

private:
    mutable DbStatement m_nodeStatement;
    DbStatement m_cameraStatement;
    DbStatement m_photoStatement;
    RecordCache<NodeId, Row> m_records;
};

NodeId nodeIdFromIndex(const QModelIndex& index);

}  // namespace qx
