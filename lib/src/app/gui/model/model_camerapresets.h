// The stored camera presets as 15 columns: the name and the fourteen settings of k_preset_settings,
// pivoted from their key/value rows. Shared by the presets panel, the add-preset dialog and the store.
#pragma once

#include "app/gui/model/model_sqlite.h"
#include "app/presets.h"

#include <QVariant>

#include <array>

namespace qx {

// The column titles of the settings, in the order of k_preset_settings (column 0 is the name).
extern const char* const k_preset_setting_titles[PRESET_NUM_SETTINGS];

class CameraPresetsModel : public SqliteModel {
    Q_OBJECT

public:
    static constexpr int k_columnCount = int(PRESET_NUM_SETTINGS) + 1;

    struct Row {
        int64_t id = -1;
        std::array<QVariant, k_columnCount> values;
    };

    explicit CameraPresetsModel(QObject* parent = nullptr);
    ~CameraPresetsModel() override;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

protected:
    void loadRecords(const std::vector<int64_t>& ids) override;
    void clearRecords() override;
    std::vector<int64_t> mapRecordIds(uint32_t tableId, const std::vector<int64_t>& ids) override;

private:
    const Row& findOrLoadRow(int64_t id) const;
    Row queryRow(int64_t id) const;

    mutable DbStatement m_rowStatement;
    DbStatement m_presetIdStatement;
    RecordCache<int64_t, Row> m_rowCache;
};

}  // namespace qx
