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

    // Opens the "BACKUP" pseudo-node when the option autoBackup is on.
    void update();
    // Disconnects and forgets the "BACKUP" pseudo-node; nothing when there is none.
    void close();

    bool m_enabled = false;  // autoBackup as last applied
};

}  // namespace qx
