// Internal state of the message bus: the channel counter and the message module as members of the
// core context, and the thread's message state as a member of its per-thread record.
#pragma once

#include "qx/core/channel.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct msgnode_t;
struct msgsocket_t;

struct channelstate_t {
    std::atomic<uint32_t> counter{0};  // numbers the channels as they open
};

struct msgstate_t {
    std::atomic<uint32_t> endpoint_counter{0};

    // The registry lock: the channel list, the route map, the event map and the subscription stamp.
    // It is never held while a channel is written.
    std::mutex registry_lock;
    std::vector<channel_t*> channels;  // every thread's main channel; freed only at module shut-down
    std::unordered_map<uint32_t, channel_t*> channel_map;          // attached node -> its thread's main channel
    std::unordered_map<uint32_t, std::vector<uint32_t>> event_map;  // publisher -> sorted subscriber ids
    std::atomic<uint64_t> subscription_stamp{1};                   // raised on every subscription change

    // The attach lock (taken before the registry lock and before any channel's locks).
    std::mutex attach_lock;
    std::condition_variable attach_cond;

    std::mutex name_lock;
    std::unordered_map<uint32_t, std::string> names;  // display names of endpoint ids
};

struct tls_msg_t {
    uint32_t num_attached = 0;
    channel_t* channel = nullptr;         // the thread's main channel (in the channel list)
    channel_t* channel_active = nullptr;  // the channel being dispatched
    channel_t self_a = {};
    channel_t self_b = {};
    bool has_channels = false;            // the thread opened its channels
    std::unordered_map<uint32_t, msgnode_t*> attached_nodes;
    std::unordered_map<uint32_t, msgsocket_t*> attached_sockets;
    // msgchannel_receive: the frame handed out and not yet released
    channel_t* held = nullptr;
    // Replies refused by the nodes of this thread since the last line, and when that was (ticks, 0: never).
    uint32_t replies_refused = 0;
    int64_t refused_reported_ticks = 0;
};

struct tls_t;
void msg_context_init();
void msg_context_free();
void msg_tls_init(tls_t* tls);
void msg_tls_free(tls_t* tls);
// Opens the thread's main channel and its self-send channels on its first attach (under the attach lock).
bool msg_tls_open_channels(tls_msg_t& t);
// Subscribes (on) or unsubscribes an endpoint, a node or a socket, and keeps the endpoint's count of
// held subscriptions in step with the table: the one operation behind both endpoint kinds.
bool msg_endpoint_subscribe(uint32_t id, uint64_t& num_subscriptions, uint32_t publisher, bool on);
