// Typed row ids: a row id that carries its table, so the id of one table cannot be passed for another.
// Every invalid id (0 or negative) is held as -1.
#pragma once

#include "qx/core/enums.h"

#include <cstdint>
#include <functional>

namespace qx {

template <uint32_t N>
struct RecordId {
    static constexpr uint32_t table = N;

    RecordId() : id(-1) {}
    RecordId(int64_t value) : id(value > 0 ? value : -1) {}

    bool isValid() const { return id > 0; }
    bool operator==(const RecordId& other) const { return id == other.id; }
    bool operator!=(const RecordId& other) const { return id != other.id; }
    bool operator<(const RecordId& other) const { return id < other.id; }

    int64_t id;
};

} // namespace qx

using BarcodeId = qx::RecordId<DBTABLE_barcodes>;
using CameraMetadataId = qx::RecordId<DBTABLE_camera_metadata>;
using CameraModelId = qx::RecordId<DBTABLE_camera_models>;
using CameraPropertyId = qx::RecordId<DBTABLE_camera_properties>;
using CameraId = qx::RecordId<DBTABLE_cameras>;
using NodeId = qx::RecordId<DBTABLE_nodes>;
using PhotoId = qx::RecordId<DBTABLE_photos>;

template <uint32_t N>
struct std::hash<qx::RecordId<N>> {
    size_t operator()(const qx::RecordId<N>& r) const { return std::hash<int64_t>()(r.id); }
};
