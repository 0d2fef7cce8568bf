#include "app/singleinstance.h"

#include "app/productinfo.h"

#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static constexpr int k_restart_wait_ms = 60000;

// The lock's descriptor, never closed: the lock is held until the process ends.
static int g_lock_fd = -1;

static const productinfo_t* instance_product()
{
    const productinfo_t* info = productinfo_get();
    return info ? info : &k_productinfo;
}

bool single_instance_dir(char* out, size_t size)
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    int n;
    if (runtime && runtime[0]) {
        n = snprintf(out, size, "%s/", runtime);
    } else {
        // The data folder, as the core context will choose it later.
        const char* name = string_cstr(&instance_product()->display_name);
        const char* xdg = getenv("XDG_DATA_HOME");
        const char* home = getenv("HOME");
        if (xdg && xdg[0])
            n = snprintf(out, size, "%s/%s/", xdg, name);
        else
            n = snprintf(out, size, "%s/.local/share/%s/", home ? home : "", name);
    }
    return n > 0 && size_t(n) < size;
}

static void make_dirs(const char* dir)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s", dir);
    for (char* p = path + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = 0;
        mkdir(path, 0700);
        *p = '/';
    }
}

static int64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool process_wait_exit(unsigned long pid, int timeout_ms)
{
    if (pid == 0 || pid > (unsigned long)INT_MAX)
        return true;
    int fd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd >= 0) {
        // Readable once the process has ended (also while it is an unreaped zombie).
        pollfd pfd = {fd, POLLIN, 0};
        int64_t deadline = monotonic_ms() + timeout_ms;
        int r;
        do {
            int64_t left = deadline - monotonic_ms();
            r = poll(&pfd, 1, left > 0 ? int(left) : 0);
        } while (r < 0 && errno == EINTR);
        close(fd);
        return r != 0;
    }
    if (errno == ESRCH)
        return true;
    // No pidfd support: poll for the process id.
    int64_t deadline = monotonic_ms() + timeout_ms;
    while (kill(pid_t(pid), 0) == 0 || errno == EPERM) {
        if (monotonic_ms() >= deadline)
            return false;
        usleep(20 * 1000);
    }
    return true;
}

// A restart names the old process; the new one takes the lock only after the old one has let go.
static void restart_wait_parent()
{
    const char* value = getenv("QX_RESTART_PARENT_PID");
    if (!value)
        return;
    size_t len = strlen(value);
    if (len < 1 || len > 31)
        return;
    char* end = nullptr;
    errno = 0;
    unsigned long pid = strtoul(value, &end, 10);
    // Only a plain decimal number counts; anything else waits for nothing (the variable still goes).
    bool number = end != value && *end == 0 && errno == 0 && value[0] != '-' && value[0] != '+';
    if (number && pid != 0 && pid != (unsigned long)getpid())
        process_wait_exit(pid, k_restart_wait_ms);
    unsetenv("QX_RESTART_PARENT_PID");
}

static bool socket_path(char* out, size_t size)
{
    char dir[PATH_MAX];
    if (!single_instance_dir(dir, sizeof dir))
        return false;
    int n = snprintf(out, size, "%s%s.socket", dir, string_cstr(&instance_product()->identifier));
    return n > 0 && size_t(n) < size;
}

// Asks the running instance to raise its window. Plain sockets: no Qt application exists here.
static void single_instance_notify()
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (!socket_path(addr.sun_path, sizeof addr.sun_path))
        return;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        static const char k_request[] = "activate\n";
        ssize_t w = send(fd, k_request, sizeof k_request - 1, MSG_NOSIGNAL);
        (void)w;
    }
    close(fd);
}

bool single_instance_check()
{
    restart_wait_parent();

    char dir[PATH_MAX];
    char path[PATH_MAX + 64];
    if (!single_instance_dir(dir, sizeof dir)) {
        fprintf(stderr, "single_instance_check: no folder for the lock file\n");
        return false;
    }
    make_dirs(dir);
    snprintf(path, sizeof path, "%s%s.lock", dir, string_cstr(&instance_product()->identifier));
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Without a lock file the program still runs; it just cannot turn a second instance away.
        fprintf(stderr, "single_instance_check: cannot open %s, errno=%d\n", path, errno);
        return false;
    }
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            single_instance_notify();
            return true;
        }
        fprintf(stderr, "single_instance_check: flock %s failed, errno=%d\n", path, err);
        return false;
    }
    if (g_lock_fd >= 0)
        close(g_lock_fd);
    g_lock_fd = fd;
    return false;
}

int single_instance_lock_fd()
{
    return g_lock_fd;
}

namespace qx {

SingleInstanceServer::SingleInstanceServer(QObject* parent) : QObject(parent) {}

SingleInstanceServer::~SingleInstanceServer() = default;

QString SingleInstanceServer::serverName() const
{
    char path[sizeof(sockaddr_un::sun_path)];
    return socket_path(path, sizeof path) ? QString::fromUtf8(path) : QString();
}

bool SingleInstanceServer::listen()
{
    QString name = serverName();
    if (name.isEmpty())
        return false;
    if (!m_server) {
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(m_server, &QLocalServer::newConnection, this, [this]() {
            while (QLocalSocket* socket = m_server->nextPendingConnection()) {
                socket->close();
                socket->deleteLater();
                emit activateRequested();
            }
        });
    }
    // This process holds the lock, so a socket file left behind belongs to an instance that died.
    QLocalServer::removeServer(name);
    return m_server->listen(name);
}

}  // namespace qx
