// The studio key's checks on the GRID sockets, apart from the sockets themselves: the ZAP handler that
// admits only computers holding the key, the handshake watch that names the computers the incoming
// socket turns away, and the CURVE settings of both kinds of socket. The keys are derived in studiokey.h;
// the refusal lines go through the transport's NoticeBook (network_notice.h).
#include "app/network.h"

#include "app/appcontext.h"
#include "app/options.h"
#include "qx/core/log.h"
#include "qx/core/thread.h"

#include <zmq.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// ZeroMQ asks the handler bound here whether a CURVE peer may connect (ZAP, RFC 27).
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";
constexpr const char* kZapDomain = "grid";
// Connections of the incoming socket whose peer address the handshake watch holds at most (every one
// is let go when it closes; the bound only matters if ZeroMQ never said so).
constexpr size_t kMaxWatchedConnections = 4096;

}  // namespace

namespace qx {

// The ZAP handler: admits a CURVE peer whose long-term key is the studio's client key. It runs on a
// thread of its own because ZeroMQ's I/O threads wait for its answer during every handshake; its socket
// is made and bound on the main thread before the incoming socket exists, handed to the thread at its
// start, and closed by the main thread after the join.
struct ZapHandler {
    void* socket = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
    uint8_t key[32]{};
    NoticeBook* notices = nullptr;  // the transport's, which outlives the thread

    void run()
    {
        thread_use_c_locale();
        while (!stop.load(std::memory_order_acquire)) {
            zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 200) <= 0 || !(item.revents & ZMQ_POLLIN))
                continue;
            std::vector<std::string> frames;
            int more = 1;
            while (more) {
                zmq_msg_t part;
                zmq_msg_init(&part);
                if (zmq_msg_recv(&part, socket, 0) < 0) {
                    zmq_msg_close(&part);
                    return;  // the context is ending
                }
                if (frames.size() < 16)
                    frames.emplace_back(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
                more = zmq_msg_more(&part);
                zmq_msg_close(&part);
            }
            // version, request id, domain, address, identity, mechanism, credentials...
            const bool admitted = frames.size() >= 7 && frames[0] == "1.0" && frames[2] == kZapDomain &&
                                  frames[5] == "CURVE" && frames[6].size() == 32 &&
                                  std::memcmp(frames[6].data(), key, 32) == 0;
            uint32_t count = 0;
            if (!admitted && frames.size() >= 4) {
                const std::string address = network_printable(frames[3].c_str());
                if (notices->take("key " + address, address, NOTICE_Proven, &count))
                    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                               "refused GRID connection from %s: it does not hold the studio key", address.c_str());
            }
            const std::string id = frames.size() > 1 ? frames[1] : std::string();
            const std::string reply[] = {"1.0", id, admitted ? "200" : "400", admitted ? "OK" : "not admitted", "",
                                         ""};
            for (size_t i = 0; i < 6; ++i)
                zmq_send(socket, reply[i].data(), reply[i].size(), i < 5 ? ZMQ_SNDMORE : 0);
        }
    }
};

// The handshakes the incoming socket refuses. A computer with another studio key, with none while this
// one has one, or with one while this one has none never gets past ZeroMQ's handshake, and ZeroMQ tells
// only a socket monitor. Its events name the bound endpoint, never the peer (this libzmq has only the
// first monitor format), so the peer is read from the descriptor of the "accepted" event at once. A
// refused connection closes within a round trip and its descriptor number may be taken by the next
// one, so an address is kept only when the connection's "disconnected" event (sent before ZeroMQ
// closes the descriptor) had not yet arrived after the read; otherwise the line says the address is
// unknown rather than naming a computer that may be another. A failure is tied to the "disconnected"
// event that follows it at once: the context's one I/O thread sends both in one go. What ZeroMQ calls a
// failure without detail is a connection that broke, or the handshake time running out (told apart by
// the connection's age, since ZeroMQ gives both the same event).
// Lines are written from this thread, at most once a minute per address and kind of refusal, within
// the budget of all refusal lines (NoticeBook). The monitor socket is made
// on the main thread, handed to the thread at its start and closed by the main thread after the join.
struct HandshakeWatch {
    void* socket = nullptr;  // the monitor's PAIR socket
    std::thread thread;
    std::atomic<bool> stop{false};
    bool keyed = false;  // this computer has a studio key (the refusal texts differ)
    NoticeBook* notices = nullptr;  // the transport's, which outlives the thread

    struct Event {
        uint16_t id = 0;
        uint32_t value = 0;  // a descriptor, a ZeroMQ protocol error or an errno, by event
    };
    std::deque<Event> queue;
    // Per descriptor of a connection being watched: its peer address (empty when unknown) and when it
    // was accepted.
    struct Connection {
        std::string peer;
        std::chrono::steady_clock::time_point accepted;
    };
    std::unordered_map<int, Connection> peers;

    // One event (two frames: id and value, then the endpoint); false when none is waiting.
    bool read(int flags, Event& event)
    {
        zmq_msg_t head, address;
        zmq_msg_init(&head);
        if (zmq_msg_recv(&head, socket, flags) < 0) {
            zmq_msg_close(&head);
            return false;
        }
        const bool whole = zmq_msg_size(&head) >= 6;
        if (whole) {
            std::memcpy(&event.id, zmq_msg_data(&head), 2);
            std::memcpy(&event.value, static_cast<const uint8_t*>(zmq_msg_data(&head)) + 2, 4);
        }
        const bool more = zmq_msg_more(&head);
        zmq_msg_close(&head);
        if (more) {
            zmq_msg_init(&address);
            zmq_msg_recv(&address, socket, 0);
            zmq_msg_close(&address);
        }
        return whole;
    }
    void drain()
    {
        Event event;
        while (queue.size() < kMaxWatchedConnections && read(ZMQ_DONTWAIT, event))
            queue.push_back(event);
    }

    static std::string peer_of(int fd)
    {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        char text[INET_ADDRSTRLEN] = {};
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET)
            return std::string();
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        return inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) ? std::string(text) : std::string();
    }

    // A failure without detail of a connection this old is the handshake time running out (the timer
    // starts with the connection; half of it leaves room for a watch that read the events late).
    static bool timed_out(std::chrono::steady_clock::duration age)
    {
        return age >= std::chrono::milliseconds(Network::kHandshakeIvlMs / 2);
    }

    // Why ZeroMQ refused the handshake of a connection of that age (negative: unknown). Of two computers
    // that disagree on the key, the one that reads the other's greeting first drops the connection, so
    // a keyed side sees either the mismatch or only the broken connection. A side without a key says
    // what broke and no more: a peer without a key has the same plain greeting, and two such computers
    // fail a handshake only when the connection does (a pulled cable, a peer that stopped), so a guess
    // about keys there would name the wrong cause; a computer that brings a key is named by the
    // mismatch it shows, in a line of its own.
    std::string reason(const Event& event, std::chrono::steady_clock::duration age) const
    {
        if (event.id == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) {
            if (timed_out(age)) {
                char text[96];
                std::snprintf(text, sizeof(text), "it did not finish the handshake within %d s",
                              Network::kHandshakeIvlMs / 1000);
                return text;
            }
            if (keyed)
                return std::string("it broke off the handshake (") + zmq_strerror(int(event.value)) +
                       "): it may have no studio key, or another one";
            return std::string("the connection broke during the handshake (") + zmq_strerror(int(event.value)) +
                   ")";
        }
        switch (event.value) {
        case ZMQ_PROTOCOL_ERROR_ZMTP_CRYPTOGRAPHIC:
            return "it holds another studio key";
        case ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH:
            return keyed ? "it has no studio key" : "it has a studio key and this computer has none";
        default:
            char text[64];
            std::snprintf(text, sizeof(text), "not a GRID handshake (ZeroMQ protocol error 0x%08x)",
                          unsigned(event.value));
            return text;
        }
    }

    // One line a minute per address and kind of refusal, so that a vague one never hides a clear one.
    void report(const std::string& peer, const std::string& why, uint32_t kind)
    {
        const std::string name = peer.empty() ? "unknown address" : peer;
        uint32_t count = 0;
        if (notices->take("handshake " + std::to_string(kind) + " " + name, name, NOTICE_Proven, &count))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "refused GRID connection from %s: %s (%u times since the last report)", name.c_str(),
                       why.c_str(), count);
    }

    // The kind of a refusal, for its line a minute: the protocol error, or 0 for a broken connection
    // and 1 for the handshake time running out (no protocol error has those values).
    static uint32_t kind_of(const Event& event, std::chrono::steady_clock::duration age)
    {
        if (event.id == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL)
            return event.value;
        return timed_out(age) ? 1 : 0;
    }

    void run()
    {
        thread_use_c_locale();
        // The refusal waiting for its connection's "disconnected" event.
        bool failing = false;
        Event failure;
        const std::chrono::steady_clock::duration unknown = std::chrono::steady_clock::duration(-1);
        while (!stop.load(std::memory_order_acquire)) {
            if (queue.empty()) {
                zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
                if (zmq_poll(&item, 1, 100) <= 0 || !(item.revents & ZMQ_POLLIN))
                    continue;
                drain();
                if (queue.empty())
                    continue;
            }
            const Event event = queue.front();
            queue.pop_front();
            if (failing && event.id != ZMQ_EVENT_DISCONNECTED) {
                report(std::string(), reason(failure, unknown), kind_of(failure, unknown));
                failing = false;
            }
            switch (event.id) {
            case ZMQ_EVENT_ACCEPTED: {
                const int fd = int(event.value);
                std::string peer = peer_of(fd);
                drain();
                for (const Event& later : queue)
                    if (later.id == ZMQ_EVENT_DISCONNECTED && int(later.value) == fd) {
                        peer.clear();  // closed, perhaps taken again, before it was read
                        break;
                    }
                if (peers.size() >= kMaxWatchedConnections)
                    peers.clear();
                peers[fd] = Connection{peer, std::chrono::steady_clock::now()};
                break;
            }
            case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
            case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
                failing = true;
                failure = event;
                break;
            case ZMQ_EVENT_DISCONNECTED: {
                auto found = peers.find(int(event.value));
                std::string peer;
                std::chrono::steady_clock::duration age = unknown;
                if (found != peers.end()) {
                    peer = found->second.peer;
                    age = std::chrono::steady_clock::now() - found->second.accepted;
                    peers.erase(found);
                }
                if (failing)
                    report(peer, reason(failure, age), kind_of(failure, age));
                failing = false;
                break;
            }
            case ZMQ_EVENT_MONITOR_STOPPED:
                return;
            default:
                break;
            }
        }
    }
};

bool Network::applyStudioKey()
{
    const Options* options = AppContext().options();
    const std::string text = options ? string_cstr(&options->networkStudioKey) : "";
    if (m_keyApplied && text == m_keyText)
        return false;
    m_keyApplied = true;
    m_keyText = text;
    m_keyUsable = true;
    if (!text.empty() && !studiokey_curve_available()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network,
                   "a studio key is set but this ZeroMQ library has no CURVE security: the GRID stays closed");
        m_keyUsable = false;
        m_keys = StudioKeys();
        return true;
    }
    if (!studiokey_derive(text, m_keys)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to derive the GRID keys from the studio key: the GRID "
                                                        "stays closed");
        m_keyUsable = false;
        return true;
    }
    if (m_keys.set)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "studio key set: GRID connections are encrypted and only "
                                                       "computers with the same key are admitted");
    return true;
}

bool Network::secureIncoming(void* socket)
{
    stopZap();
    ZapHandler* zap = new ZapHandler();
    std::memcpy(zap->key, m_keys.clientPublicRaw, sizeof(zap->key));
    zap->notices = &m_notices;
    zap->socket = zmq_socket(zmqContext(), ZMQ_REP);
    int linger = 0;
    if (!zap->socket || zmq_setsockopt(zap->socket, ZMQ_LINGER, &linger, sizeof(linger)) != 0 ||
        zmq_bind(zap->socket, kZapEndpoint) != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to start the GRID authentication handler: %s",
                   zmq_strerror(errno));
        if (zap->socket)
            zmq_close(zap->socket);
        delete zap;
        return false;
    }
    zap->thread = std::thread([zap] { zap->run(); });
    m_zap = zap;
    const int server = 1;
    const bool ok = zmq_setsockopt(socket, ZMQ_ZAP_DOMAIN, kZapDomain, std::strlen(kZapDomain)) == 0 &&
                    zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &server, sizeof(server)) == 0 &&
                    zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, m_keys.serverSecret.c_str(), 40) == 0;
    if (!ok)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to secure the GRID socket: %s", zmq_strerror(errno));
    return ok;
}

bool Network::secureOutgoing(void* socket)
{
    const bool ok = zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, m_keys.serverPublic.c_str(), 40) == 0 &&
                    zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, m_keys.clientPublic.c_str(), 40) == 0 &&
                    zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, m_keys.clientSecret.c_str(), 40) == 0;
    if (!ok)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to secure the GRID socket: %s", zmq_strerror(errno));
    return ok;
}

void Network::stopZap()
{
    if (!m_zap)
        return;
    m_zap->stop.store(true, std::memory_order_release);
    if (m_zap->thread.joinable())
        m_zap->thread.join();
    zmq_close(m_zap->socket);
    delete m_zap;
    m_zap = nullptr;
}

void Network::startWatch()
{
    stopWatch();
    char endpoint[64];
    std::snprintf(endpoint, sizeof(endpoint), "inproc://qx-grid-handshakes-%u", ++m_watches);
    const int events = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                       ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_MONITOR_STOPPED;
    if (!m_socket || zmq_socket_monitor(m_socket, endpoint, events) != 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "refused GRID connections cannot be logged: %s",
                   zmq_strerror(errno));
        return;
    }
    HandshakeWatch* watch = new HandshakeWatch();
    watch->keyed = m_keys.set;
    watch->notices = &m_notices;
    watch->socket = zmq_socket(zmqContext(), ZMQ_PAIR);
    int linger = 0;
    if (!watch->socket || zmq_setsockopt(watch->socket, ZMQ_LINGER, &linger, sizeof(linger)) != 0 ||
        zmq_connect(watch->socket, endpoint) != 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "refused GRID connections cannot be logged: %s",
                   zmq_strerror(errno));
        if (watch->socket)
            zmq_close(watch->socket);
        delete watch;
        zmq_socket_monitor(m_socket, nullptr, 0);
        return;
    }
    watch->thread = std::thread([watch] { watch->run(); });
    m_watch = watch;
}

void Network::stopWatch()
{
    if (!m_watch)
        return;
    // Ending the monitor sends its last event, which ends the thread; the flag ends it when that
    // event is dropped on the way.
    if (m_socket)
        zmq_socket_monitor(m_socket, nullptr, 0);
    m_watch->stop.store(true, std::memory_order_release);
    if (m_watch->thread.joinable())
        m_watch->thread.join();
    zmq_close(m_watch->socket);
    delete m_watch;
    m_watch = nullptr;
}
}  // namespace qx
