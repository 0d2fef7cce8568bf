// The backup pseudo-node switch.
#pragma once

namespace qx {

// The backup pseudo-node switch.
class Backup {
public:
    Backup() = default;
    virtual ~Backup() = default;
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    // Disconnects and forgets the "BACKUP" pseudo-node; nothing when there is none.
    void close();
};

}  // namespace qx
