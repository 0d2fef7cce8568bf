// One running instance per user: a file lock held until exit, and a local socket over which a second
// instance asks the running one to raise its window.
#pragma once

#include <QtCore/QObject>

class QLocalServer;

// Waits for the process named by QX_RESTART_PARENT_PID (a restart hands over this way), then takes the
// lock. True means another instance runs (it has been asked to raise its window) and this one must end.
bool single_instance_check();
// The descriptor of the lock this process holds, or -1: a process forked from a script closes it, so
// that it never keeps the lock after the program has ended.
int single_instance_lock_fd();

// The folder holding the lock file and the socket: $XDG_RUNTIME_DIR, else the data folder. Ends in '/'.
bool single_instance_dir(char* out, size_t size);

// Waits up to timeout_ms for the process to end; false when it still runs at the time-out.
bool process_wait_exit(unsigned long pid, int timeout_ms);

namespace qx {

// The running instance's listener: emits activateRequested when a second instance starts. Created by
// the GUI once its application object exists.
class SingleInstanceServer : public QObject {
    Q_OBJECT
public:
    explicit SingleInstanceServer(QObject* parent = nullptr);
    ~SingleInstanceServer() override;
    // False when the socket cannot be set up (the lock still guards the instance).
    bool listen();
    QString serverName() const;

signals:
    void activateRequested();

private:
    QLocalServer* m_server = nullptr;
};

}  // namespace qx
