// The backup pseudo-node switch.
#pragma once

namespace qx {

// Grows with its own subsystem; until then it holds nothing.
class Backup {
public:
    Backup() = default;
    virtual ~Backup() = default;
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;
};

}  // namespace qx
