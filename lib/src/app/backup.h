// The backup pseudo-node "BACKUP": the grid's route to the backup thread, which copies each photo
// the grid queues for backup into the backup folder.
#pragma once

struct gridnode_t;

namespace qx {

class Backup {
public:
    Backup() = default;
    virtual ~Backup() = default;
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    // Opens the backup node when the option autoBackup is on; never closes it.
    void update();
    // Starts the backup thread, finds or adds the "backup" pseudo-node, makes it the grid's backup
    // node and connects it to the thread. Nothing when open already; stays closed when the thread or
    // the node is not there.
    void open();
    // Disconnects and forgets the pseudo-node (it stays in the grid's table for the next open); the
    // thread keeps running, idle, until the program stops.
    void close();

    bool isOpen() const { return m_open; }
    gridnode_t* node() const { return m_node; }

private:
    bool m_open = false;
    gridnode_t* m_node = nullptr;
};

}  // namespace qx
