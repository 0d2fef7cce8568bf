// The watch command: prints the app's published events until Ctrl-C.
#include "ctl_commands.h"

#include "ctl_error.h"
#include "ctl_text.h"

#include <cstdio>
#include <ctime>
#include <set>

#include <zmq.h>

namespace ctl {

// Each argument is a case-insensitive prefix that must match exactly one event name; no match and
// several matches raise the same usage error. The set drops repeated choices.
static std::set<std::string> select_events(const Args& args)
{
    std::set<std::string> selection;
    // Without arguments everything except LiveviewUpdated is watched; that event has to be asked
    // for by name.
    if (args.empty()) {
        for (const std::string& name : event_names)
            if (name != "LiveviewUpdated")
                selection.insert(name);
        return selection;
    }
    for (const std::string& arg : args) {
        std::vector<std::string> found;
        for (const std::string& name : event_names)
            if (istarts_with(name, arg))
                found.push_back(name);
        if (found.size() != 1)
            throw CtlError(format_string("unknown event '%s' (one of: %s)", arg.c_str(), join(event_names, ", ").c_str()),
                           EXIT_Usage);
        selection.insert(found[0]);
    }
    return selection;
}

// The time shown is the local time of printing, not a field of the event.
static void print_event(const rapidjson::Document& event, const std::string& name, bool json)
{
    if (json) {
        std::printf("%s\n", to_json_text(event, false).c_str());
    } else {
        char stamp[16] = "";
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
        std::printf("%s  %-15s %s\n", stamp, visible_text(name).c_str(), visible_text(event_summary(event)).c_str());
    }
    // Piped output is block-buffered, so without the flush a reader would get events late.
    std::fflush(stdout);
}

int cmd_watch(Session& session, const Args& args)
{
    Connection& conn = session.connection;
    // Arguments are checked before the app is contacted, so a mistyped event name fails without a
    // request.
    std::set<std::string> selection = select_events(args);
    check_endpoint(conn.events_endpoint);
    conn.request("Synchronise", nullptr);

    void* sub = zmq_socket(conn.context, ZMQ_SUB);
    if (!sub)
        throw CtlError(format_string("cannot connect to %s: %s", conn.events_endpoint.c_str(), zmq_strerror(zmq_errno())),
                       EXIT_Unreachable);
    set_int_option(sub, ZMQ_LINGER, 0);
    // A SUB socket receives nothing until it subscribes. The zero-length filter matches every
    // message, and the choice by name is made in the loop below.
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
    if (zmq_connect(sub, conn.events_endpoint.c_str()) != 0) {
        // Saved first because zmq_close may change the error number.
        int err = zmq_errno();
        zmq_close(sub);
        throw CtlError(format_string("cannot connect to %s: %s", conn.events_endpoint.c_str(), zmq_strerror(err)),
                       EXIT_Unreachable);
    }
    // The notice goes to stderr, which leaves only events on stdout.
    if (!session.json) {
        std::vector<std::string> names(selection.begin(), selection.end());
        std::fflush(stdout);
        std::fprintf(stderr, "Watching %s (Ctrl-C to stop)\n", join(names, ", ").c_str());
        std::fflush(stderr);
    }
    try {
        // The loop has no exit of its own; it ends through an exception.
        while (true) {
            if (!wait_socket(sub, ZMQ_POLLIN, 0.25))
                continue;
            std::string text = receive_text(sub);
            rapidjson::Document event;
            if (!parse_object_text(text, event))
                continue;
            std::string name = json_string(event, "msg_id", "");
            if (!selection.count(name))
                continue;
            print_event(event, name, session.json);
        }
    } catch (const CtlError& e) {
        // Closes the socket for both outcomes: an interrupt is the normal end and returns 0, while
        // other errors go on to the caller.
        zmq_close(sub);
        if (e.code != EXIT_Interrupted)
            throw;
        if (!session.json) {
            std::fprintf(stderr, "\n");
            std::fflush(stderr);
        }
        return 0;
    }
}

} // namespace ctl
