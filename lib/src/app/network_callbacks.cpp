#include "app/network_internal.h"

#include "app/appcontext.h"
#include "app/externalapi.h"
#include "app/framepool.h"
#include "app/options.h"
#include "app/productversion.h"
#include "grid/grid.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"
#include "qx/core/msgsocket.h"
#include "qx/db/schemacontext.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <zmq.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// ---- callbacks of the node sockets ---------------------------------------------------------------

qx::String network_node_name(const gridnode_t* node)
{
    if (!node || !node->nodeId.isValid())
        return qx::String();
    qx::SchemaContext schema(false);
    if (!schema.isOpen())
        return qx::String();
    return schema.getNode(node->nodeId).name;
}

bool network_send_callback(msgsocket_t*, const msg_t* msg, void* userctx)
{
    gridnode_t* node = static_cast<gridnode_t*>(userctx);
    qx_ASSERT(msg && node && node->socket);
    if (!msg || !node || !node->socket)
        return false;
    qx_ASSERT(msg_src_session(msg) == msgsocket_session(node->msgsocket));
    const msgdata_t* body = msg_data(msg);
    if (!body || !msgdata_find(body, nullptr, GRIDFIELD_NetworkAddress) ||
        !msgdata_find(body, nullptr, GRIDFIELD_NetworkEndpoint)) {
        qx::String dump;
        msg_print(msg, &dump);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "outgoing message does not contain node address:\n%s",
                   dump.c_str());
    }
    const uint32_t size = msg_num_bytes(msg);
    zmq_msg_t frame;
    // A photo chunk goes into a buffer that a chunk before it used (see framepool.h).
    void* hint = nullptr;
    void* pooled = size >= qx::k_framepool_min_bytes ? qx::framepool_take(size, &hint) : nullptr;
    if (pooled && zmq_msg_init_data(&frame, pooled, size, &qx::framepool_release, hint) != 0) {
        qx::framepool_release(pooled, hint);
        pooled = nullptr;
    }
    if (!pooled && zmq_msg_init_size(&frame, size) != 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to create network message: %s", zmq_strerror(errno));
        return false;
    }
    if (zmq_msg_size(&frame) < size) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to allocate network message: %s", zmq_strerror(errno));
        zmq_msg_close(&frame);
        return false;
    }
    std::memcpy(zmq_msg_data(&frame), msg, size);
    if (msg_type(msg) != MSGTYPE_Reply)
        static_cast<msg_t*>(zmq_msg_data(&frame))->dst_session = node->peer_session;
    qx::Network& network = qx::AppContext().network();
    // Photo chunks go on a connection of their own: on one connection a ping reply queued behind
    // megabytes of chunks arrived late, and a peer busy copying was dropped as unresponsive. Each frame
    // is still one whole message, and the peer's one incoming socket takes both connections. Without a
    // bulk socket, or with it stuck, the chunk goes on the node's own socket.
    void* bulk = msg_id(msg) == GRIDMSG_TransferPhoto && msg_type(msg) == MSGTYPE_Reply
                     ? network.bulkSocket(node->socket)
                     : nullptr;
    const bool bulkSent = bulk && zmq_msg_send(&frame, bulk, ZMQ_DONTWAIT) >= 0;
    // A connection that does not stand yet holds the frame (see Network::holdFrame).
    const qx::Network::Hold hold =
        bulkSent ? qx::Network::HOLD_None : network.holdFrame(node->socket, zmq_msg_data(&frame), size);
    if (hold != qx::Network::HOLD_None)
        zmq_msg_close(&frame);
    if (hold == qx::Network::HOLD_Full)
        return false;  // as a send that meets a full queue: silently
    if (hold == qx::Network::HOLD_None && !bulkSent && zmq_msg_send(&frame, node->socket, ZMQ_DONTWAIT) < 0) {
        const int error = errno;
        // A reply to a request that came while this computer's connection to its sender is being made
        // anew waits for that connection.
        const bool held = error == EAGAIN && network.holdReply(node->socket, zmq_msg_data(&frame), size);
        zmq_msg_close(&frame);
        if (held) {
            node->bytes_out += size;
            return true;
        }
        if (error != EAGAIN)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to send network message to: %s (%s) - %d %s",
                       string_cstr(&node->endpoint), network_node_name(node).c_str(), error, zmq_strerror(error));
        return false;
    }
    node->bytes_out += size;
    if (!(msg_flags(msg) & MSGFLAG_Quiet) && log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Network)) {
        qx::String dump;
        msg_print(msg, &dump);
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Network, "sent network message to: %s (%s)\n%s",
                   string_cstr(&node->endpoint), network_node_name(node).c_str(), dump.c_str());
    }
    return true;
}

void network_disconnect_callback(gridnode_t* node)
{
    if (!node || !node->socket)
        return;
    if (node->log_connection)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "disconnecting GRID node: %s (%s)",
                   string_cstr(&node->endpoint), network_node_name(node).c_str());
    qx::AppContext().network().closeNodeSocket(node->socket);
    node->socket = nullptr;
}
