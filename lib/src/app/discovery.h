// Node discovery of the grid network.
#pragma once

#include "qx/core/memory.h"

namespace qx {

// Grows with the grid network; created in a tracked block (tag "dsc") and freed with memory_free.
class DiscoveryManager {
public:
    static DiscoveryManager* create() { return memory_new<DiscoveryManager>(qx_tag("dsc"), 0); }
    DiscoveryManager() = default;
    ~DiscoveryManager() = default;
    DiscoveryManager(const DiscoveryManager&) = delete;
    DiscoveryManager& operator=(const DiscoveryManager&) = delete;
};

}  // namespace qx
