// The control tool's one connection to the app's External API: a REQ socket
// for requests with time-outs that Ctrl-C can cut short, and the ZeroMQ
// context that the event watcher shares.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace ctl {

// Set by the SIGINT handler, read by every socket wait.
extern std::atomic<bool> interrupted;

struct Connection {
    Connection(const std::string& request_endpoint, const std::string& event_endpoint, double timeout_seconds);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends one request and returns the parsed reply, whatever its result.
    rapidjson::Document request(const std::string& name, const rapidjson::Value* fields);
    // As request, but a reply whose "msg_result" is not true is an error
    // naming label.
    rapidjson::Document call(const std::string& name, const rapidjson::Value* fields, const std::string& label);
    // Synchronise, keeping the option names it reports.
    rapidjson::Document synchronise();
    void close_socket();

    std::string endpoint;
    std::string events_endpoint;
    double timeout;
    void* context = nullptr;
    void* socket = nullptr;
    int counter = 0;
    std::vector<std::string> option_names;
};

// What every command handler receives.
struct Session {
    Connection& connection;
    bool json;
};

bool wait_socket(void* socket, short events, double seconds);
std::string receive_text(void* socket);
void set_int_option(void* socket, int option, int value);

} // namespace ctl
