#include "app/api.h"

#include "app/appcontext.h"
#include "app/cmdline.h"
#include "app/externalapi.h"
#include "app/gui/gui_application.h"
#include "app/logic.h"
#include "app/options.h"
#include "grid/grid.h"
#include "qx/core/config.h"
#include "qx/core/context.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/msgjson.h"
#include "qx/core/msgnames.h"
#include "qx/db/schemacontext.h"

#include <QCoreApplication>

#include <cstring>
#include <vector>

namespace qx {

namespace {

const string_t k_msg_type = qx_STRING_LITERAL("msg_type");
const string_t k_msg_id = qx_STRING_LITERAL("msg_id");
const string_t k_msg_seq_num = qx_STRING_LITERAL("msg_seq_num");
const string_t k_msg_user_id = qx_STRING_LITERAL("msg_user_id");
const string_t k_msg_result = qx_STRING_LITERAL("msg_result");
const string_t k_msg_error = qx_STRING_LITERAL("msg_error");
const string_t k_reply = qx_STRING_LITERAL("Reply");

enum OptionKind { OPTION_Bool, OPTION_Count, OPTION_String };

struct OptionRule {
    const char* name;
    OptionKind kind;
};

// The members a SetOptions request may carry, by the kind of value each needs.
const OptionRule k_option_rules[] = {
    {"AutoConnect", OPTION_Bool},
    {"AutoSynchroniseTime", OPTION_Bool},
    {"ResetSequenceNumOnEdit", OPTION_Bool},
    {"ResetBatchNumOnEdit", OPTION_Bool},
    {"AutoScanBarcode", OPTION_Bool},
    {"FilterBarcodeScanning", OPTION_Bool},
    {"AddBarcodeToMetadata", OPTION_Bool},
    {"RestrictBarcodeFormat", OPTION_Bool},
    {"AutoBackup", OPTION_Bool},
    {"OverwriteBackup", OPTION_Bool},
    {"AllowSpacesInFilename", OPTION_Bool},
    {"AutoImport", OPTION_Bool},
    {"AddMetadataToPhotos", OPTION_Bool},
    {"PhotoSessionNum", OPTION_Count},
    {"NodeTimeout", OPTION_Count},
    {"DefaultLiveviewFPS", OPTION_Count},
    {"DefaultVideoFPS", OPTION_Count},
    {"FilenameExpression", OPTION_String},
    {"PhotoSessionName", OPTION_String},
    {"UniqueTag", OPTION_String},
    {"Barcode", OPTION_String},
    {"DefaultStorage", OPTION_String},
    {"DefaultFocusMode", OPTION_String},
    {"DownloadPath", OPTION_String},
    {"FallbackPath", OPTION_String},
    {"ApplicationName", OPTION_String},
    {"BarcodeCameraFilter", OPTION_String},
    {"PhotoBarcodeFormat", OPTION_String},
    {"BackupPath", OPTION_String},
    {"DefaultControlMode", OPTION_String},
    {"PhotoMetadataFields", OPTION_String},
};

// Members of a SetOptions request that address the nodes rather than set an option.
const char* const k_option_addressing[] = {"NodeSelection", "NodeKey", "NodeEndpoint", "NodeNetworkMode"};

bool option_value_fits(OptionKind kind, const jsonvalue_t* value)
{
    switch (kind) {
    case OPTION_Bool: return value->type == JSONTYPE_True || value->type == JSONTYPE_False;
    case OPTION_Count:
        return value->type == JSONTYPE_Number && !value->is_double && value->integer >= 0 &&
               value->integer < int64_t(4294967296LL);
    case OPTION_String: return value->type == JSONTYPE_String;
    }
    return false;
}

const char* option_expected(OptionKind kind)
{
    switch (kind) {
    case OPTION_Bool: return "true or false";
    case OPTION_Count: return "a whole number of 0 or more";
    case OPTION_String: return "a string";
    }
    return "";
}

bool api_msgnode_handler(msgnode_t* node, const msg_t* msg, void* userctx)
{
    qx_ASSERT(userctx != nullptr);
    if (!userctx)
        return false;
    Api* api = static_cast<Api*>(userctx);
    switch (msg_type(msg)) {
    case MSGTYPE_Request: api->handleScriptRequest(node, msg); break;
    case MSGTYPE_Reply: api->handleReply(node, msg); break;
    case MSGTYPE_Event: api->forwardEvent(msg); break;
    default: qx_ASSERT(false && "message of no kind reached the api node"); break;
    }
    return true;
}

// A message's body string field, or false when it is missing or not a string.
bool api_find_str(const msg_t* msg, uint16_t field, String& out)
{
    const msgdata_t* body = msg_data(msg);
    return body && msgdata_find_str(body, nullptr, field, &out);
}

}  // namespace

Api::Api()
{
    msgnode_init(m_node);
    msgwriter_init(m_requestWriter);
    msgwriter_init(m_writer);
    taskpool_init(m_pool);
}

Api::~Api()
{
    close();
    qx_ASSERT(m_gnode == nullptr);
    taskpool_free(m_pool);
    msgwriter_free(m_writer);
    msgwriter_free(m_requestWriter);
    msgnode_free(m_node);
}

bool Api::open()
{
    grid_t& grid = AppContext().grid();
    if (!m_attached) {
        msgnode_set_name(msgnode_id(m_node), "api");
        if (!msgnode_attach(m_node, &api_msgnode_handler, this))
            return false;
        m_attached = true;
        msgnode_subscribe(m_node, msgnode_id(grid.relayevent_node));
    }
    if (!m_gnode) {
        const string_t key = qx_STRING_LITERAL("api");
        const string_t name = qx_STRING_LITERAL("API");
        m_gnode = grid_add_named_node(grid, &key, &name);
        if (!m_gnode)
            return false;
        grid_connect_node(grid, m_gnode, "api", msgnode_id(m_node), nullptr, nullptr, nullptr);
        grid_set_relay_node(grid, m_gnode);
    }
    return true;
}

void Api::close()
{
    if (m_gnode) {
        grid_disconnect_node(AppContext().grid(), m_gnode);
        m_gnode = nullptr;
    }
    const uint64_t pending = array_size(m_pool.tasks);
    if (pending > 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Script, "discarding %llu API requests", (unsigned long long)pending);
        for (uint64_t i = 0; i < pending; ++i) {
            apitask_t* task = *array_get(m_pool.tasks, i);
            task_discard(task);
            sendReply(task, nullptr);
        }
        taskpool_collect(m_pool);
    }
    if (m_attached) {
        msgnode_unsubscribe(m_node, msgnode_id(AppContext().grid().relayevent_node));
        msgnode_detach(m_node);
        m_attached = false;
    }
}

bool Api::handleExternalRequest(const string_t* text)
{
    return handleRequest(text, nullptr, true);
}

bool Api::rejectRequest(const jsonvalue_t* root, bool external, const char* reason)
{
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "rejected API request: %s", reason);
    if (!external)
        return false;
    const bool is_object = root && root->type == JSONTYPE_Object;
    const jsonvalue_t* id = is_object ? json_object_get(root, &k_msg_id) : nullptr;
    const jsonvalue_t* seq = is_object ? json_object_get(root, &k_msg_seq_num) : nullptr;
    const jsonvalue_t* user = is_object ? json_object_get(root, &k_msg_user_id) : nullptr;
    const string_t no_id = qx_STRING_LITERAL("");
    const string_t error = string_make(reason);

    String text;
    jsonwriter_lock(m_json);
    jsonwriterblock_t block;
    const bool ok =
        jsonwriter_begin(m_json, JSONTYPE_Object, block, true) &&
        jsonwriter_add_string(m_json, &k_msg_type, &k_reply) &&
        jsonwriter_add_string(m_json, &k_msg_id, id && id->type == JSONTYPE_String ? json_string(id) : &no_id) &&
        jsonwriter_add_uint(m_json, &k_msg_seq_num,
                            seq && seq->type == JSONTYPE_Number ? uint32_t(json_int(seq)) : 0u) &&
        jsonwriter_add_uint(m_json, &k_msg_user_id,
                            user && user->type == JSONTYPE_Number ? uint32_t(json_int(user)) : 0u) &&
        jsonwriter_add_bool(m_json, &k_msg_result, false) && jsonwriter_add_string(m_json, &k_msg_error, &error);
    const string_t* written = jsonwriter_end(m_json);
    if (ok)
        text = String(*written);
    jsonwriter_unlock(m_json);

    log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "sending API reply:\n%s", text.c_str());
    ExternalApi& socket = AppContext().externalApi();
    socket.sendReply(&text, socket.session());
    return true;
}

bool Api::validateOptions(const jsonvalue_t* root, String& reason)
{
    for (const jsonvalue_t* member = json_next(root, nullptr); member; member = json_next(root, member)) {
        const char* name = string_cstr(json_name(member));
        if (strncmp(name, "msg_", 4) == 0)
            continue;
        bool addressing = false;
        for (const char* skip : k_option_addressing)
            addressing = addressing || strcmp(name, skip) == 0;
        if (addressing)
            continue;
        const OptionRule* rule = nullptr;
        for (const OptionRule& candidate : k_option_rules)
            if (strcmp(name, candidate.name) == 0)
                rule = &candidate;
        if (!rule) {
            string_format(&reason, "unknown option: %s", name);
            return false;
        }
        if (!option_value_fits(rule->kind, member)) {
            string_format(&reason, "invalid value for %s: expected %s", name, option_expected(rule->kind));
            return false;
        }
    }
    return true;
}

bool Api::handleRequest(const string_t* text, const msg_t* script_request, bool external)
{
    struct Document {
        json_t json;
        Document() { json_init(json); }
        ~Document() { json_free(json); }
    } document;
    const string_t* shown = text ? text : string_empty();
    if (!text || !json_parse(document.json, text)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "received invalid API request:\n%s", string_cstr(shown));
        return rejectRequest(nullptr, external, "request is not valid JSON");
    }
    const jsonvalue_t* root = json_root(document.json);

    msgwriter_lock(m_requestWriter);
    struct Unlock {
        msgwriter_t& writer;
        ~Unlock() { msgwriter_unlock(writer); }
    } unlock{m_requestWriter};

    msg_t* msg = root && root->type == JSONTYPE_Object ? msg_from_json(m_requestWriter, document.json) : nullptr;
    if (!msg) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "received invalid API request:\n%s", string_cstr(shown));
        return rejectRequest(root, external, "request has a field that is unknown or has an invalid value");
    }
    const uint16_t id = msg_id(msg);
    if (id == 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "received API request with unknown msg_id:\n%s",
                   string_cstr(shown));
        return rejectRequest(root, external, "missing or unknown msg_id");
    }
    if (id == GRIDMSG_SetOptions) {
        String reason;
        if (!validateOptions(root, reason))
            return rejectRequest(root, external, reason.c_str());
    }
    if (id == GRIDMSG_NetworkPing) {
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Script, "received API request:\n%s", string_cstr(shown));
        msg->flags |= MSGFLAG_Quiet;
    } else {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "received API request:\n%s", string_cstr(shown));
    }

    apitask_t* task = taskpool_create(m_pool);
    if (!task) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to create API request");
        return false;
    }
    apirequest_t& request = task->payload;
    request.external = external;
    request.msg_id = id;
    request.seq_num = msg_seq_num(msg);
    request.user_id = msg_user_id(msg);
    request.session = external ? AppContext().externalApi().session() : 0;
    if (script_request)
        request.script_request = *script_request;

    if (msg_type(msg) != MSGTYPE_Request || !serveHere(msg, task)) {
        grid_t& grid = AppContext().grid();
        if (!m_gnode || !msgnode_request(m_node, msgnode_id(grid.grid_node), task->mapping, msg)) {
            request.error = String("failed to pass the request on");
            task_complete(task, false);
        }
    }
    if (task->num_pending == 0) {
        sendReply(task, nullptr);
        taskpool_release(m_pool, task);
    }
    return true;
}

bool Api::serveHere(const msg_t* msg, apitask_t* task)
{
    apirequest_t& request = task->payload;
    bool ok = true;
    switch (msg_id(msg)) {
    case APPMSG_SetConfig: {
        String key, value;
        if (!api_find_str(msg, APPFIELD_ConfigKey, key) || !api_find_str(msg, APPFIELD_ConfigValue, value)) {
            request.error = String("missing ConfigKey or ConfigValue");
            ok = false;
            break;
        }
        Config config;
        const string_t empty = qx_STRING_LITERAL("");
        ok = config.open(&key, &empty) && (config.setValue(&value), true);
        if (ok)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "set config[%s]: %s", key.c_str(), value.c_str());
        break;
    }
    case APPMSG_Shutdown:
        log_write(LOGLEVEL_Info, LOGCATEGORY_App, "request to shutdown application");
        QCoreApplication::exit(0);
        break;
    case APPMSG_SetActiveCamera: {
        String key;
        if (!api_find_str(msg, CAMERAFIELD_CameraKey, key)) {
            request.error = String("missing CameraKey");
            ok = false;
            break;
        }
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "request to set active camera: %s", key.c_str());
        // The camera panel belongs to the GUI; without it there is nothing to make the camera active in.
        GUIApplication* gui = app_is_cli() ? nullptr : qobject_cast<GUIApplication*>(QCoreApplication::instance());
        if (!gui) {
            request.error = String("there is no camera panel when the app runs without its GUI");
            ok = false;
            break;
        }
        cameraselection_t selection;
        selection.mode = CAMERASELECTION_Single;
        selection.cameraId = SchemaContext().findCameraIdByUuid(&key);
        if (!selection.cameraId.isValid()) {
            string_format(&request.error, "unknown camera: %s", key.c_str());
            ok = false;
            break;
        }
        gui->actions()->setCameraSelection(selection);
        break;
    }
    default: return false;
    }
    task_complete(task, ok);
    return true;
}

bool Api::runScript(const char* path)
{
    if (!path || !*path || !filesys_exists(path)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "script file does not exist: %s", path ? path : "");
        return false;
    }
    msgnode_t* thread = AppContext().logic().startScriptThread();
    bool sent = false;
    msgwriter_lock(m_requestWriter);
    msg_t* msg = nullptr;
    String script(path);
    if (thread && msgwriter_begin(m_requestWriter, PYTHONMSG_RunScript, MSGDATATYPE_Object) &&
        msgwriter_add_str(m_requestWriter, PYTHONFIELD_Script, &script) && msgwriter_end(m_requestWriter, &msg) && msg)
        sent = msgnode_request(m_node, msgnode_id(*thread), 0, msg);
    msgwriter_unlock(m_requestWriter);
    if (!sent)
        log_write(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to start script execution");
    return sent;
}

void Api::handleScriptRequest(msgnode_t* node, const msg_t* msg)
{
    String text;
    const bool is_command = msg_id(msg) == PYTHONMSG_APICommand && api_find_str(msg, PYTHONFIELD_JSONContent, text);
    if (!is_command || !handleRequest(&text, msg, false))
        msgnode_nack(*node, msg, nullptr);
}

void Api::handleReply(msgnode_t*, const msg_t* msg)
{
    if (msg_src(msg) != msgnode_id(AppContext().grid().grid_node))
        return;
    uint64_t index = 0;
    const uint32_t mapping = msg_user_id(msg);
    if (mapping == 0 || !taskpool_bfind(m_pool, mapping, &index))
        return;
    apitask_t* task = *array_get(m_pool.tasks, index);
    if (task->num_pending == 0 || !task_complete(task, !msg_is_nack(msg)))
        return;
    sendReply(task, msg);
    taskpool_release(m_pool, task);
}

void Api::forwardEvent(const msg_t* event)
{
    ExternalApi& socket = AppContext().externalApi();
    const Options* options = AppContext().options();
    const bool to_socket =
        socket.isOpen() && (msg_id(event) != GRIDMSG_LiveviewUpdated || (options && options->apiLiveviewConsumer));
    const bool to_script = msgnode_num_subscribers(m_node) > 0;
    if (!to_socket && !to_script)
        return;
    String text;
    jsonwriter_lock(m_json);
    text = String(*jsonwriter_write_msg(m_json, event, false));
    jsonwriter_unlock(m_json);
    if (text.isEmpty())
        return;
    if (m_gnode)
        m_gnode->bytes_out += uint32_t(text.size());
    if (!(msg_flags(event) & MSGFLAG_Quiet))
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Script, "sending API event:\n%s", text.c_str());
    if (to_socket)
        socket.publishEvent(&text);
    if (to_script) {
        msgwriter_lock(m_writer);
        msg_t* out = nullptr;
        if (msgwriter_begin(m_writer, PYTHONMSG_APIEvent, MSGDATATYPE_Object) &&
            msgwriter_add_str(m_writer, PYTHONFIELD_JSONContent, &text) && msgwriter_end(m_writer, &out))
            msgnode_event(m_node, out);
        msgwriter_unlock(m_writer);
    }
}

void Api::sendReply(apitask_t* task, const msg_t* reply)
{
    const apirequest_t& request = task->payload;
    String text;
    jsonwriter_lock(m_json);
    if (reply) {
        std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(reply),
                                  reinterpret_cast<const uint8_t*>(reply) + msg_num_bytes(reply));
        msg_t* header = reinterpret_cast<msg_t*>(copy.data());
        header->seq_num = request.seq_num;
        header->user_id = request.user_id;
        text = String(*jsonwriter_write_msg(m_json, header, true));
    } else {
        const bool ok = task_ok(task);
        jsonwriterblock_t block;
        bool written = jsonwriter_begin(m_json, JSONTYPE_Object, block, true) &&
                       jsonwriter_add_string(m_json, &k_msg_type, &k_reply) &&
                       jsonwriter_add_string(m_json, &k_msg_id, msg_id_name(request.msg_id)) &&
                       jsonwriter_add_uint(m_json, &k_msg_seq_num, request.seq_num) &&
                       jsonwriter_add_uint(m_json, &k_msg_user_id, request.user_id) &&
                       jsonwriter_add_bool(m_json, &k_msg_result, ok);
        if (written && !ok && !request.error.isEmpty())
            written = jsonwriter_add_string(m_json, &k_msg_error, &request.error);
        const string_t* finished = jsonwriter_end(m_json);
        if (written)
            text = String(*finished);
    }
    jsonwriter_unlock(m_json);

    const bool ok = reply ? !msg_is_nack(reply) : task_ok(task);
    if (request.msg_id == GRIDMSG_Synchronise)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Script,
                   "sending API reply:\n{\n  \"msg_type\": \"Reply\",\n  \"msg_id\": \"Synchronise\",\n  "
                   "\"msg_seq_num\": %u,\n  \"msg_user_id\": %u,\n  \"msg_result\": %s ...",
                   request.seq_num, request.user_id, ok ? "true" : "false");
    else
        log_printf(request.msg_id == GRIDMSG_NetworkPing ? LOGLEVEL_Trace : LOGLEVEL_Info, LOGCATEGORY_Script,
                   "sending API reply:\n%s", text.c_str());

    if (request.external) {
        AppContext().externalApi().sendReply(&text, request.session);
        return;
    }
    msgwriter_lock(m_writer);
    msg_t* out = nullptr;
    const bool built = !text.isEmpty() && msgwriter_begin(m_writer, PYTHONMSG_APICommand, MSGDATATYPE_Object) &&
                       msgwriter_add_str(m_writer, PYTHONFIELD_JSONContent, &text) && msgwriter_end(m_writer, &out);
    if (!built || !msgnode_ack(m_node, &request.script_request, out))
        msgnode_nack(m_node, &request.script_request, nullptr);
    msgwriter_unlock(m_writer);
}

}  // namespace qx
