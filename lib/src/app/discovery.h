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

    // Restarts the listener for the discovery mode of the options. No listener exists yet.
    void applyOptions() {}
    // Keeps the listener running and announces this computer while networking is up. Nothing yet.
    void poll() {}
};

}  // namespace qx

// Null-safe: the manager may be missing.
inline void discoverymanager_apply_options(qx::DiscoveryManager* manager)
{
    if (manager)
        manager->applyOptions();
}

inline void discoverymanager_poll(qx::DiscoveryManager* manager)
{
    if (manager)
        manager->poll();
}
