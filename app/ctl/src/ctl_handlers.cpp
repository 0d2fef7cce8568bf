// Handlers of the commands that talk to the app (all but help and watch).
// Text that came from the app is passed through visible_text before it
// reaches the terminal; JSON output is escaped by the writer.
#include "ctl_commands.h"

#include "ctl_error.h"
#include "ctl_text.h"

#include <algorithm>
#include <cstdio>

namespace ctl {

// Stands in for a missing part of a reply, so callers can look up members without a null check. It
// is static because it is returned by reference.
static const rapidjson::Value& empty_object()
{
    static const rapidjson::Value value(rapidjson::kObjectType);
    return value;
}

// Counts a missing member, or one that is not an array, as zero.
static size_t array_count(const rapidjson::Value& reply, const char* name)
{
    const rapidjson::Value* v = json_member(reply, name);
    return v && v->IsArray() ? v->Size() : 0;
}

// A text from the app, safe to print.
static std::string shown(const std::string& text)
{
    return visible_text(text);
}

// The member of that exact name (names may hold any byte, NUL included).
static const rapidjson::Value* option_value(const rapidjson::Value& options, const std::string& name)
{
    if (!options.IsObject())
        return nullptr;
    // The key borrows the bytes of name for the length of the lookup, so no allocator is needed,
    // and the explicit size keeps a NUL inside the name from ending it early.
    auto it = options.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
    return it == options.MemberEnd() ? nullptr : &it->value;
}

// The result points into reply, which must outlive it. It is an object in every case, which
// find_option_name relies on when it walks the members.
const rapidjson::Value& options_info(const rapidjson::Value& reply)
{
    const rapidjson::Value* v = json_member(reply, "OptionsInfo");
    return v && v->IsObject() ? *v : empty_object();
}

// Returns the app's own spelling of the name. Callers need that one, since option_value looks
// names up exactly and set_option sends the name back to the app. The first match wins, and with
// no options at all every name is unknown.
std::string find_option_name(const rapidjson::Value& options, const std::string& typed)
{
    for (auto it = options.MemberBegin(); it != options.MemberEnd(); ++it) {
        std::string name(it->name.GetString(), it->name.GetStringLength());
        if (iequals(name, typed))
            return name;
    }
    throw CtlError(format_string("unknown option '%s' (see 'options list')", shown(typed).c_str()), EXIT_Usage);
}

// The NodeInfo entry of the computer that answered. The app lists its own entry first; an app that
// does not is still read right: the entry keyed by the reply's sender address, else the one with an
// uptime (a computer gives that only for itself), else the first.
static const rapidjson::Value& this_node(const rapidjson::Value& reply)
{
    const rapidjson::Value* nodes = json_member(reply, "NodeInfo");
    if (!nodes || !nodes->IsArray() || nodes->Empty())
        return empty_object();
    const std::string address = json_string(reply, "NetworkAddress", "");
    // Without this test a reply lacking an address would match the first entry that lacks a
    // NodeKey, as both default to an empty string.
    if (!address.empty())
        for (const rapidjson::Value& node : nodes->GetArray())
            if (node.IsObject() && json_string(node, "NodeKey", "") == address)
                return node;
    for (const rapidjson::Value& node : nodes->GetArray())
        if (node.IsObject() && json_member(node, "NodeUpTime"))
            return node;
    return (*nodes)[0];
}

// Everything shown comes from one Synchronise reply, which JSON mode prints whole. A missing text
// shows as "?" and a missing list counts as 0, so an incomplete reply still gives a full table.
int cmd_status(Session& session, const Args&)
{
    rapidjson::Document reply = session.connection.synchronise();
    if (session.json) {
        print_json(reply);
        return 0;
    }
    const rapidjson::Value& node = this_node(reply);
    const rapidjson::Value& options = options_info(reply);
    std::printf("Version      %s (%s)\n", shown(json_string(node, "NodeVersion", "?")).c_str(),
                shown(json_string(node, "NodePlatform", "?")).c_str());
    std::printf("Computer     %s\n", shown(json_string(node, "NodeName", "?")).c_str());
    std::printf("Uptime       %s\n", format_duration(json_number(node, "NodeUpTime")).c_str());
    std::printf("Disk free    %s\n", format_size(json_number(node, "NodeDiskSpace")).c_str());
    std::printf("Download dir %s\n", shown(json_string(options, "DownloadPath", "?")).c_str());
    std::printf("Cameras      %zu\n", array_count(reply, "CameraInfo"));
    std::printf("Photos       %zu\n", array_count(reply, "PhotoInfo"));
    size_t node_count = array_count(reply, "NodeInfo");
    if (node_count > 1)
        std::printf("GRID nodes   %zu\n", node_count);
    return 0;
}

int cmd_options_list(Session& session, const Args&)
{
    rapidjson::Document reply = session.connection.synchronise();
    const rapidjson::Value& options = options_info(reply);
    if (session.json) {
        print_json(options);
        return 0;
    }
    // The names were refreshed by the synchronise call above and are sorted, so the rows come out
    // in that order and not in the order of the reply.
    const auto& names = session.connection.option_names;
    size_t width = 0;
    // Measured on the text as it is printed, because visible_text may change its length.
    for (const std::string& name : names)
        width = std::max(width, shown(name).size());
    for (const std::string& name : names) {
        const rapidjson::Value* value = option_value(options, name);
        std::string text = value ? format_value(*value) : std::string();
        std::printf("%-*s  %s\n", static_cast<int>(width), shown(name).c_str(), shown(text).c_str());
    }
    return 0;
}

int cmd_options_get(Session& session, const Args& args)
{
    rapidjson::Document reply = session.connection.synchronise();
    const rapidjson::Value& options = options_info(reply);
    std::string name = find_option_name(options, args[0]);
    // Not null here: find_option_name took the name from this same object.
    const rapidjson::Value* value = option_value(options, name);
    if (session.json) {
        // JSON mode prints an object with one member, keyed by the app's spelling of the name and
        // not by what was typed.
        rapidjson::Document out;
        out.SetObject();
        out.AddMember(rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), out.GetAllocator()),
                      rapidjson::Value(*value, out.GetAllocator()), out.GetAllocator());
        print_json(out);
    } else {
        std::printf("%s\n", shown(format_value(*value)).c_str());
    }
    return 0;
}

// JSON equality for the read-back check: numbers by value, whole or not.
static bool same_value(const rapidjson::Value& a, const rapidjson::Value& b)
{
    if (a.IsNumber() && b.IsNumber()) {
        // The app may hand back a whole number in the other form: 5 and 5.0 count as equal.
        if (a.IsDouble() || b.IsDouble())
            return a.GetDouble() == b.GetDouble();
        return a == b;
    }
    // RapidJSON gives true and false different types, so this test already tells them apart.
    if (a.GetType() != b.GetType())
        return false;
    if (a.IsArray()) {
        if (a.Size() != b.Size())
            return false;
        for (rapidjson::SizeType i = 0; i < a.Size(); ++i)
            if (!same_value(a[i], b[i]))
                return false;
        return true;
    }
    if (a.IsObject()) {
        // With equal counts it is enough to look up each member of a in b. The order of members
        // does not matter, and with distinct names an extra one in b shows up in the count.
        if (a.MemberCount() != b.MemberCount())
            return false;
        for (auto it = a.MemberBegin(); it != a.MemberEnd(); ++it) {
            auto other = b.FindMember(it->name);
            if (other == b.MemberEnd() || !same_value(it->value, other->value))
                return false;
        }
        return true;
    }
    return a == b;
}

// Changes an option in three exchanges: one to learn its exact name and present value, one to set
// it, one to read it back. The present value decides what type the text is converted to, so a text
// that does not fit is refused before anything is sent. A request that fails throws from conn and
// ends the change at that point.
int set_option(Session& session, const std::string& typed, const std::string& text)
{
    Connection& conn = session.connection;
    rapidjson::Document reply = conn.synchronise();
    const rapidjson::Value& options = options_info(reply);
    std::string name = find_option_name(options, typed);
    const rapidjson::Value& current = *option_value(options, name);

    rapidjson::Document fields;
    fields.SetObject();
    rapidjson::Value wanted;
    if (!convert_option_value(current, text, wanted, fields.GetAllocator()))
        throw CtlError(format_string("invalid value for %s: '%s' (expected %s)", shown(name).c_str(),
                                     shown(text).c_str(), type_name_of(current)),
                       EXIT_Usage);
    // AddMember moves its value out and leaves a null behind. The copy is given away so that
    // wanted is still there for the comparison after the read-back.
    rapidjson::Value copy(wanted, fields.GetAllocator());
    fields.AddMember(rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), fields.GetAllocator()),
                     copy, fields.GetAllocator());
    rapidjson::Document result = conn.call("SetOptions", &fields, "setting " + shown(name));

    rapidjson::Document check = conn.synchronise();
    const rapidjson::Value* now = option_value(options_info(check), name);
    // A name that is gone from the second reply counts as not applied, and the error then says
    // "unset". Passing this test also means now is not null when it is printed at the end.
    bool applied = now && same_value(*now, wanted);
    // The reply alone proves nothing: only the value read back counts, in
    // both output modes.
    if (session.json)
        print_json(result);
    // In JSON mode the reply has been printed by now, so a script gets both the reply and a
    // failing exit status.
    if (!applied)
        throw CtlError(format_string("%s did not apply %s (it is still %s)", app_name, shown(name).c_str(),
                                     now ? shown(format_value(*now)).c_str() : "unset"),
                       EXIT_Failed);
    if (!session.json)
        std::printf("%s = %s\n", shown(name).c_str(), shown(format_value(*now)).c_str());
    return 0;
}

int cmd_options_set(Session& session, const Args& args)
{
    return set_option(session, args[0], args[1]);
}

// Works on the DownloadPath option, so both forms share the output of the option commands, JSON
// mode included, and a new path is read back like any other option.
int cmd_download_dir(Session& session, const Args& args)
{
    if (args.empty())
        return cmd_options_get(session, Args{"DownloadPath"});
    // Resolved before it is sent, because set_option compares the value read back with exactly the
    // text it was given.
    std::string path = resolve_download_path(args[0], session.connection.endpoint);
    return set_option(session, "DownloadPath", path);
}

// Sends key and value as JSON strings without converting them: 7 goes out as "7". The value is not
// read back, so the line printed repeats what was typed once the app has reported success.
int cmd_config_set(Session& session, const Args& args)
{
    rapidjson::Document fields;
    fields.SetObject();
    auto& a = fields.GetAllocator();
    fields.AddMember("ConfigKey", rapidjson::Value(args[0].data(), static_cast<rapidjson::SizeType>(args[0].size()), a),
                     a);
    fields.AddMember("ConfigValue",
                     rapidjson::Value(args[1].data(), static_cast<rapidjson::SizeType>(args[1].size()), a), a);
    rapidjson::Document reply = session.connection.call("SetConfig", &fields, "setting config " + args[0]);
    if (session.json)
        print_json(reply);
    else
        std::printf("%s = %s\n", args[0].c_str(), args[1].c_str());
    return 0;
}

// Strips blanks at both ends, and only blanks. For " Cam" b is 1 and e is 3, which gives the three
// characters "Cam"; a text of nothing but blanks gives an empty one.
static std::string trim_spaces(const std::string& text)
{
    size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos)
        return std::string();
    size_t e = text.find_last_not_of(' ');
    return text.substr(b, e - b + 1);
}

int cmd_cameras_list(Session& session, const Args&)
{
    rapidjson::Document reply = session.connection.synchronise();
    const rapidjson::Value* cameras = json_member(reply, "CameraInfo");
    if (session.json) {
        // JSON mode prints an empty array when the member is missing, so its reader gets valid
        // JSON in that case too.
        if (cameras)
            print_json(*cameras);
        else
            std::printf("[]\n");
        return 0;
    }
    if (!cameras || !cameras->IsArray() || cameras->Empty()) {
        std::printf("No cameras.\n");
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const rapidjson::Value& cam : cameras->GetArray()) {
        // Make and model may each be missing. Trimming removes the joining blank that is then left
        // at one end, or the whole text when both are absent.
        std::string model = trim_spaces(json_string(cam, "CameraMake", "") + " " + json_string(cam, "CameraModel", ""));
        rows.push_back({shown(json_string(cam, "CameraKey", "")), shown(json_string(cam, "CameraName", "")),
                        shown(model), shown(json_string(cam, "CameraStatus", ""))});
    }
    print_table(rows, {"KEY", "NAME", "MODEL", "STATUS"});
    return 0;
}

// Returns as soon as the app has accepted the request and does not fetch the cameras; "cameras
// list" shows them.
int cmd_cameras_detect(Session& session, const Args&)
{
    rapidjson::Document reply = session.connection.call("DetectCameras", nullptr, "camera detection");
    if (session.json)
        print_json(reply);
    else
        std::printf("Camera detection started.\n");
    return 0;
}

int cmd_shutdown(Session& session, const Args&)
{
    rapidjson::Document reply = session.connection.call("Shutdown", nullptr, "shutdown");
    // The app is about to go away, so the connection is dropped. A later command in the same
    // session opens a new socket and finds out for itself whether the app is there.
    session.connection.close_socket();
    if (session.json)
        print_json(reply);
    else
        std::printf("%s is shutting down.\n", app_name);
    return 0;
}

// Sends whatever request is named. It uses request and not call, so a reply that reports a failure
// is still printed in full instead of becoming an error message. The output is JSON whether or not
// JSON mode is on.
int cmd_send(Session& session, const Args& args)
{
    rapidjson::Document fields;
    // The first word is the msg_id, and the table's minimum of one argument makes sure it exists.
    // With nothing after it the word list passed on is empty.
    fields_from_words(Args(args.begin() + 1, args.end()), fields);
    rapidjson::Document reply = session.connection.request(args[0], &fields);
    print_json(reply);
    // The failure shows in the exit status alone: 1, the same as EXIT_Failed.
    return reply_ok(reply) ? 0 : 1;
}

} // namespace ctl
