// The External API request handler. Request texts are JSON objects from any local process (the
// ROUTER socket) or from a running script; handleRequest checks each one before anything acts on it:
// the socket's findings (a NUL byte, parts after the text), its size and number of values before it
// is parsed, then that every text is UTF-8, the message form, the message id (only the grid's requests
// and the application's own), that it is a Request, the client's sequence number and user id,
// duplicate members, the kind and length of every known field, the fields a request cannot do
// without, and for SetOptions and SetConfig their own rules. Every refusal is answered with its
// reason; refused texts are logged as a short, escaped excerpt, and a burst of them only by count.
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
#include "qx/core/stringarray.h"
#include "qx/core/utf8.h"
#include "qx/db/db.h"
#include "qx/db/schemacontext.h"

#include <QCoreApplication>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qx {

namespace {

const string_t k_msg_type = qx_STRING_LITERAL("msg_type");
const string_t k_msg_id = qx_STRING_LITERAL("msg_id");
const string_t k_msg_seq_num = qx_STRING_LITERAL("msg_seq_num");
const string_t k_msg_user_id = qx_STRING_LITERAL("msg_user_id");
const string_t k_msg_result = qx_STRING_LITERAL("msg_result");
const string_t k_msg_error = qx_STRING_LITERAL("msg_error");
// In the Synchronise (status) reply when start set a damaged catalogue aside: where it was kept.
const string_t k_database_damaged = qx_STRING_LITERAL("DatabaseDamaged");
const string_t k_reply = qx_STRING_LITERAL("Reply");

enum OptionKind { OPTION_Bool, OPTION_Count, OPTION_String };

struct OptionRule {
    const char* name;
    OptionKind kind;
    uint32_t max_bytes = 0;  // strings: the longest value taken, in bytes
    uint32_t max_chars = 0;  // or in characters
};

// Text limits: a name or tag fits a file name, a path the system's longest path, a template or a list
// of fields a few lines. Longer values are refused: they would be copied into every photo row and
// every message that carries the options.
constexpr uint32_t k_max_name = 255;
constexpr uint32_t k_max_mode = 64;
constexpr uint32_t k_max_key = 255;
constexpr uint32_t k_max_template = 1024;
constexpr uint32_t k_max_path = 4096;
constexpr uint32_t k_max_text = 4096;
// A session barcode is whatever a scanned code holds: a QR code holds up to 4,296 characters (a vCard
// of a few kilobytes among them).
constexpr uint32_t k_max_barcode_chars = 4296;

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
    {"FilenameExpression", OPTION_String, k_max_template},
    {"PhotoSessionName", OPTION_String, k_max_name},
    {"UniqueTag", OPTION_String, k_max_name},
    {"Barcode", OPTION_String, 0, k_max_barcode_chars},
    {"DefaultStorage", OPTION_String, k_max_mode},
    {"DefaultFocusMode", OPTION_String, k_max_mode},
    {"DownloadPath", OPTION_String, k_max_path},
    {"FallbackPath", OPTION_String, k_max_path},
    {"ApplicationName", OPTION_String, k_max_name},
    {"BarcodeCameraFilter", OPTION_String, k_max_template},
    {"PhotoBarcodeFormat", OPTION_String, k_max_name},
    {"BackupPath", OPTION_String, k_max_path},
    {"DefaultControlMode", OPTION_String, k_max_mode},
    {"PhotoMetadataFields", OPTION_String, k_max_text},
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

// What a 32-bit count takes, with its largest value.
const char* const k_expected_u32 = "a whole number from 0 to 4294967295";

const char* option_expected(OptionKind kind, const jsonvalue_t* value)
{
    switch (kind) {
    case OPTION_Bool: return "true or false";
    case OPTION_Count:
        // A whole number that is too large is refused for its size: "0 or more" alone would not say why.
        if (value && value->type == JSONTYPE_Number && !value->is_double && value->integer > 0)
            return k_expected_u32;
        return "a whole number of 0 or more";
    case OPTION_String: return "a string";
    }
    return "";
}

// The kinds of the request fields that the grid reads, and the longest text of each text field. A
// member of the wrong kind would reach the handler as a field it cannot read, and fail there without a
// word; it is refused here with the reason instead.
//
// Numbers carry the type the grid reads them as. The message form writes a whole number as an unsigned
// 32- or 64-bit value whatever the field is, and reading converts without a check, so a number outside
// the field's type would be read as another number (-3 as 4294967293 for a count): such a number is
// refused here, naming the field's range.
enum FieldKind { FIELD_Bool, FIELD_U32, FIELD_S32, FIELD_S64, FIELD_Text, FIELD_TextList };

struct FieldRule {
    uint16_t field;
    FieldKind kind;
    uint32_t max_bytes;
};

const FieldRule k_field_rules[] = {
    {GRIDFIELD_Enable, FIELD_Bool, 0},
    {GRIDFIELD_DeleteFiles, FIELD_Bool, 0},
    {GRIDFIELD_NodeSyncLocal, FIELD_Bool, 0},
    {CAMERAFIELD_CameraLatchIndex, FIELD_S32, 0},
    {CAMERAFIELD_CameraLiveviewFPS, FIELD_S32, 0},
    {CAMERAFIELD_CameraLiveviewVideoFPS, FIELD_S32, 0},
    {CAMERAFIELD_CameraLiveviewPositionX, FIELD_S32, 0},
    {CAMERAFIELD_CameraLiveviewPositionY, FIELD_S32, 0},
    {CAMERAFIELD_CameraPowerZoomPosition, FIELD_S32, 0},
    {CAMERAFIELD_CameraPropertyStep, FIELD_S32, 0},
    {CAMERAFIELD_CameraTriggerInterval, FIELD_S32, 0},
    {CAMERAFIELD_CameraDateTimeOffset, FIELD_S64, 0},
    {CAMERAFIELD_PhotoSequenceNum, FIELD_U32, 0},
    {CAMERAFIELD_PhotoBatchNum, FIELD_U32, 0},
    {CAMERAFIELD_PhotoRating, FIELD_U32, 0},
    {CAMERAFIELD_CameraTriggerIndex, FIELD_S32, 0},
    {GRIDFIELD_BulbTimer, FIELD_S64, 0},
    {GRIDFIELD_NodeSyncVersion, FIELD_U32, 0},
    {GRIDFIELD_TransferOffset, FIELD_U32, 0},
    {GRIDFIELD_TransferSize, FIELD_U32, 0},
    {GRIDFIELD_NetworkTimestamp, FIELD_S64, 0},
    {CAMERAFIELD_CameraSelection, FIELD_Text, k_max_mode},
    {CAMERAFIELD_PhotoSelection, FIELD_Text, k_max_mode},
    {GRIDFIELD_NodeSelection, FIELD_Text, k_max_mode},
    {GRIDFIELD_NetworkMode, FIELD_Text, k_max_mode},
    {GRIDFIELD_NodeNetworkMode, FIELD_Text, k_max_mode},
    {CAMERAFIELD_CameraKey, FIELD_Text, k_max_key},
    {CAMERAFIELD_PhotoKey, FIELD_Text, k_max_key},
    {GRIDFIELD_NodeKey, FIELD_Text, k_max_key},
    {CAMERAFIELD_CameraKeys, FIELD_TextList, k_max_key},
    {CAMERAFIELD_PhotoKeys, FIELD_TextList, k_max_key},
    {GRIDFIELD_NodeKeys, FIELD_TextList, k_max_key},
    {CAMERAFIELD_CameraName, FIELD_Text, k_max_name},
    {CAMERAFIELD_CameraGroup, FIELD_Text, k_max_name},
    {GRIDFIELD_NodeName, FIELD_Text, k_max_name},
    {CAMERAFIELD_PhotoComputedName, FIELD_Text, k_max_name},
    {CAMERAFIELD_PhotoOrigin, FIELD_Text, k_max_path},
    {CAMERAFIELD_PhotoBackupStatus, FIELD_Text, k_max_mode},
    {GRIDFIELD_NodeEndpoint, FIELD_Text, k_max_key},
    {CAMERAFIELD_CameraPropertyType, FIELD_Text, k_max_name},
    {CAMERAFIELD_CameraPropertyValue, FIELD_Text, k_max_template},
    {GRIDFIELD_CustomText, FIELD_Text, k_max_text},
    {APPFIELD_ConfigKey, FIELD_Text, 128},
    {APPFIELD_ConfigValue, FIELD_Text, k_max_text},
};

// What a request must carry for its handler in the grid to run it: the selection it acts on (and, for
// some, only a single camera, photo or node) and the fields the handler cannot do without. A request
// that lacks one is refused here with the reason, instead of failing in the grid without one.
enum SelectionKind : uint8_t { SELECT_None, SELECT_Cameras, SELECT_Photos, SELECT_Nodes };

struct RequestNeeds {
    uint16_t msg;
    SelectionKind selection;
    bool single;               // the selection must name exactly one
    uint16_t fields[2];        // required fields, 0 for none
};

const RequestNeeds k_request_needs[] = {
    {GRIDMSG_NetworkPing, SELECT_None, false, {GRIDFIELD_NetworkTimestamp}},
    {GRIDMSG_SetSequenceNum, SELECT_None, false, {CAMERAFIELD_PhotoSequenceNum}},
    {GRIDMSG_SetBatchNum, SELECT_None, false, {CAMERAFIELD_PhotoBatchNum}},
    {GRIDMSG_RenameCamera, SELECT_Cameras, true, {CAMERAFIELD_CameraName}},
    {GRIDMSG_RenameNode, SELECT_Nodes, true, {GRIDFIELD_NodeName}},
    {GRIDMSG_RenamePhoto, SELECT_Photos, true, {CAMERAFIELD_PhotoComputedName}},
    {GRIDMSG_Connect, SELECT_Cameras, false, {}},
    {GRIDMSG_Disconnect, SELECT_Cameras, false, {}},
    {GRIDMSG_Shoot, SELECT_Cameras, false, {}},
    {GRIDMSG_Autofocus, SELECT_Cameras, false, {}},
    {GRIDMSG_Identify, SELECT_Cameras, false, {}},
    {GRIDMSG_LiveviewFocus, SELECT_Cameras, false, {CAMERAFIELD_CameraLiveviewFocusStep}},
    {GRIDMSG_LiveviewPosition, SELECT_Cameras, false,
     {CAMERAFIELD_CameraLiveviewPositionX, CAMERAFIELD_CameraLiveviewPositionY}},
    {GRIDMSG_EnableLiveview, SELECT_Cameras, false, {GRIDFIELD_Enable}},
    {GRIDMSG_EnableLiveviewZoom, SELECT_Cameras, false, {GRIDFIELD_Enable}},
    {GRIDMSG_EnableLiveviewDOF, SELECT_Cameras, false, {GRIDFIELD_Enable}},
    {GRIDMSG_EnableVideo, SELECT_Cameras, false, {GRIDFIELD_Enable}},
    {GRIDMSG_SetProperty, SELECT_Cameras, false, {CAMERAFIELD_CameraPropertyType, CAMERAFIELD_CameraPropertyValue}},
    {GRIDMSG_Download, SELECT_Photos, false, {}},
    {GRIDMSG_Reshoot, SELECT_Photos, false, {}},
    {GRIDMSG_Delete, SELECT_Photos, false, {}},
    {GRIDMSG_Format, SELECT_Cameras, false, {}},
    {GRIDMSG_SyncClocks, SELECT_Cameras, false, {CAMERAFIELD_CameraDateTimeOffset}},
    {GRIDMSG_CheckClocks, SELECT_Cameras, false, {}},
    {GRIDMSG_LiveviewFPS, SELECT_Cameras, false, {}},
    {GRIDMSG_SetShutterButton, SELECT_Cameras, false, {CAMERAFIELD_CameraShutterButton}},
    {GRIDMSG_RemoveNode, SELECT_Nodes, false, {}},
    {GRIDMSG_SetCameraGroup, SELECT_Cameras, false, {CAMERAFIELD_CameraGroup}},
    {GRIDMSG_SetCameraOrientation, SELECT_Cameras, false, {CAMERAFIELD_CameraOrientation}},
    {GRIDMSG_SetCameraTriggerIndex, SELECT_Cameras, false, {CAMERAFIELD_CameraTriggerIndex}},
    {GRIDMSG_IncrementProperty, SELECT_Cameras, false,
     {CAMERAFIELD_CameraPropertyType, CAMERAFIELD_CameraPropertyStep}},
    {GRIDMSG_SetNetworkMode, SELECT_Nodes, false, {GRIDFIELD_NodeNetworkMode}},
    {GRIDMSG_CleanNode, SELECT_Nodes, false, {}},
    {GRIDMSG_TransferLog, SELECT_Nodes, false, {}},
    {GRIDMSG_GetCamera, SELECT_Cameras, false, {}},
    {GRIDMSG_PowerZoomPosition, SELECT_Cameras, false, {CAMERAFIELD_CameraPowerZoomPosition}},
    {GRIDMSG_PowerZoomDirection, SELECT_Cameras, false, {CAMERAFIELD_CameraPowerZoomDirection}},
    {GRIDMSG_Transfer, SELECT_Photos, false, {}},
    {GRIDMSG_PowerZoomStop, SELECT_Cameras, false, {}},
    {GRIDMSG_EngageLatch, SELECT_Cameras, false, {CAMERAFIELD_CameraLatchIndex}},
    {GRIDMSG_ReleaseLatch, SELECT_None, false, {CAMERAFIELD_CameraLatchIndex}},
    {GRIDMSG_CancelLatch, SELECT_None, false, {CAMERAFIELD_CameraLatchIndex}},
    {GRIDMSG_EngageTrigger, SELECT_Cameras, false, {}},
    {GRIDMSG_ReleaseTrigger, SELECT_None, false, {CAMERAFIELD_CameraTriggerInterval}},
    {GRIDMSG_SetPhotoRating, SELECT_Photos, true, {CAMERAFIELD_PhotoRating}},
    {GRIDMSG_ImportPhotos, SELECT_Cameras, false, {}},
};

// Texts of fields not in the table are held to the general limit.
constexpr uint32_t k_max_field_text = k_max_text;

// The range of a number field and its text in a refusal.
struct NumberRange {
    int64_t min;
    int64_t max;
    const char* expected;
};

NumberRange number_range(FieldKind kind)
{
    switch (kind) {
    case FIELD_U32: return {0, int64_t(UINT32_MAX), k_expected_u32};
    case FIELD_S32: return {INT32_MIN, INT32_MAX, "a whole number from -2147483648 to 2147483647"};
    default:
        return {INT64_MIN, INT64_MAX, "a whole number from -9223372036854775808 to 9223372036854775807"};
    }
}

bool is_number_kind(FieldKind kind)
{
    return kind == FIELD_U32 || kind == FIELD_S32 || kind == FIELD_S64;
}

// Whether a number field's value is a whole number inside the field's type. The reader tells from the
// number's text whether it is whole (36000000.0 and 3.6e7 are, 36000000.000000000000000000001 is not)
// and then holds it exactly in its integer view, whatever the number's size.
bool number_fits(FieldKind kind, const jsonvalue_t* value)
{
    if (value->type != JSONTYPE_Number || !value->is_whole)
        return false;
    if ((value->integer < 0) != (value->number < 0.0f))
        return false;  // 2^63 or more, whose integer view reads negative
    const NumberRange range = number_range(kind);
    return value->integer >= range.min && value->integer <= range.max;
}

bool field_kind_fits(FieldKind kind, const jsonvalue_t* value)
{
    switch (kind) {
    case FIELD_Bool: return value->type == JSONTYPE_True || value->type == JSONTYPE_False;
    case FIELD_U32:
    case FIELD_S32:
    case FIELD_S64: return value->type == JSONTYPE_Number;
    case FIELD_Text: return value->type == JSONTYPE_String;
    case FIELD_TextList:
        if (value->type != JSONTYPE_Array)
            return false;
        for (const jsonvalue_t* e = json_next(value, nullptr); e; e = json_next(value, e))
            if (e->type != JSONTYPE_String)
                return false;
        return true;
    }
    return false;
}

const FieldRule* field_rule(uint16_t field)
{
    for (const FieldRule& rule : k_field_rules)
        if (rule.field == field)
            return &rule;
    return nullptr;
}

// A whole number written as 3.0 or 1e3 in a number field would become a float in the message, which
// holds large values only approximately: it is made an integer before the message is built.
void make_whole_numbers_integers(json_t& json)
{
    const jsonvalue_t* root = json_root(json);
    if (json_type(root) != JSONTYPE_Object)
        return;
    for (const jsonvalue_t* member = json_next(root, nullptr); member; member = json_next(root, member)) {
        const FieldRule* rule = member->type == JSONTYPE_Number && member->is_double
                                    ? field_rule(msg_field_from_name(json_name(member)))
                                    : nullptr;
        if (rule && is_number_kind(rule->kind) && member->is_whole)
            json_node_at(json, uint64_t(member - array_data(json)))->is_double = false;
    }
}

// The longest text in a string or an array of strings; 0 for anything else.
uint64_t longest_text(const jsonvalue_t* value)
{
    if (value->type == JSONTYPE_String)
        return json_string(value)->length;
    uint64_t longest = 0;
    if (value->type == JSONTYPE_Array)
        for (const jsonvalue_t* e = json_next(value, nullptr); e; e = json_next(value, e))
            if (e->type == JSONTYPE_String)
                longest = std::max<uint64_t>(longest, json_string(e)->length);
    return longest;
}

// Configuration keys that decide what the program trusts. They are set only by the program's own
// start-up: a local client able to replace the updater's key could have any package installed.
const char* const k_config_refused_prefixes[] = {"qxupdater."};

bool config_key_is_valid(const string_t* key)
{
    if (string_is_empty(key))
        return false;
    const char* text = string_cstr(key);
    for (uint64_t i = 0; i < key->length; ++i) {
        const char c = text[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Counts the values of a JSON text without parsing it: the members and elements that parsing would
// make nodes of. Structural characters inside strings are skipped; the count is an upper bound.
uint64_t count_json_values(const string_t* text)
{
    const char* p = string_cstr(text);
    const char* end = p + text->length;
    uint64_t values = 1;
    bool in_string = false;
    for (; p < end; ++p) {
        const char c = *p;
        if (in_string) {
            if (c == '\\')
                ++p;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == '[' || c == '{') {
            ++values;
        }
    }
    return values;
}

bool is_utf8(const string_t* text)
{
    return utf8_is_valid(string_cstr(text), text->length);
}

// Code points of a text already known to be UTF-8: its bytes that do not continue a sequence.
uint64_t count_chars(const string_t* text)
{
    uint64_t count = 0;
    for (uint64_t i = 0; i < text->length; ++i)
        count += (uint8_t(string_cstr(text)[i]) & 0xC0) != 0x80;
    return count;
}

// An outside text as it goes into the log and into reasons: whole when short, else its head (cut at a
// character's start), with C0 controls, DEL and bytes that are not UTF-8 as \xNN and C1 controls as
// \u00NN. A request can then neither fill the log, nor forge a line of it, nor leave bytes in it that
// a log reader cannot decode. used tells how many of the text's bytes are shown.
String log_excerpt(const string_t* text, uint64_t* used = nullptr)
{
    if (used)
        *used = 0;
    if (!text)
        return String();
    const char* bytes = string_cstr(text);
    uint64_t cut = std::min<uint64_t>(text->length, API_LOG_EXCERPT_BYTES);
    while (cut > 0 && cut < text->length && (uint8_t(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    if (used)
        *used = cut;
    std::string out;
    utf8_escape(&out, bytes, cut);
    String shown;
    string_set_n(&shown, out.data(), out.size());
    return shown;
}

void log_request(uint32_t level, const char* what, const string_t* text, uint64_t size)
{
    if (!log_is_enabled(level, LOGCATEGORY_Script))
        return;
    uint64_t used = 0;
    const String shown = log_excerpt(text, &used);
    if (size > used)
        log_printf(level, LOGCATEGORY_Script, "%s:\n%s ... (%llu bytes)", what, shown.c_str(),
                   (unsigned long long)size);
    else
        log_printf(level, LOGCATEGORY_Script, "%s:\n%s", what, shown.c_str());
}

// Every name and text of a parsed request must be UTF-8: the system's texts are, and a name that is
// not would reach the catalogue, file names and every peer. False with the reason, which names the
// top-level member holding the first bad text when it can.
bool request_is_utf8(const json_t& json, String& reason)
{
    const jsonvalue_t* root = json_root(json);
    for (uint64_t i = 0; i < json.size; ++i) {
        const jsonvalue_t* value = array_data(json) + i;
        if (is_utf8(&value->name) && is_utf8(&value->text))
            continue;
        // Nodes are in document order, so the holder is the last top-level member at or before it.
        const jsonvalue_t* holder = nullptr;
        for (const jsonvalue_t* m = json_next(root, nullptr); m && m <= value; m = json_next(root, m))
            holder = m;
        if (root->type == JSONTYPE_Object && holder && is_utf8(&holder->name))
            string_format(&reason, "invalid value for %s: expected UTF-8 text", log_excerpt(&holder->name).c_str());
        else
            reason = String("request has text that is not UTF-8");
        return false;
    }
    return true;
}

// The reason for a request whose text held U+0000: the top-level member that held it, when there is one.
void request_nul_reason(const json_t& json, const jsonnul_t& nul, String& reason)
{
    const jsonvalue_t* root = json_root(json);
    const jsonvalue_t* value = uint64_t(nul.node) < json.size ? array_data(json) + nul.node : nullptr;
    const jsonvalue_t* holder = nullptr;
    if (value && json_type(root) == JSONTYPE_Object)
        for (const jsonvalue_t* m = json_next(root, nullptr); m && m <= value; m = json_next(root, m))
            holder = m;
    if (holder && !(nul.in_name && holder == value))
        string_format(&reason, "invalid value for %s: expected text without a NUL character",
                      log_excerpt(&holder->name).c_str());
    else if (nul.in_name)
        reason = String("request has a member name with a NUL character");
    else
        reason = String("request has text with a NUL character");
}

// msg_seq_num and msg_user_id come back in the reply as the client sent them, so they must be
// numbers the reply can carry unchanged.
bool header_number_fits(const jsonvalue_t* value)
{
    return !value || option_value_fits(OPTION_Count, value);
}

bool api_msgnode_handler(msgnode_t* node, const msg_t* msg, void* userctx)
{
    qx_ASSERT(userctx != nullptr);
    if (!userctx)
        return false;
    Api* api = static_cast<Api*>(userctx);
    ExternalApi& socket = AppContext().externalApi();
    if (msg_src(msg) == socket.wakeId() && socket.wakeId() != 0) {
        socket.handleWake();
        return true;
    }
    switch (msg_type(msg)) {
    case MSGTYPE_Request: api->handleScriptRequest(node, msg); break;
    case MSGTYPE_Reply: api->handleReply(node, msg); break;
    case MSGTYPE_Event: api->handleEvent(msg); break;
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

const RequestNeeds* request_needs(uint16_t id)
{
    for (const RequestNeeds& needs : k_request_needs)
        if (needs.msg == id)
            return &needs;
    return nullptr;
}

// The keys of a selection, one (Single) or a list (Multiple), resolved by resolve to row ids; false
// with the reason when a key is missing or none names a row, as the grid's reader would fail.
template <class Id, class Resolve>
bool read_selection_keys(const msgdata_t* body, bool single, uint16_t key_field, uint16_t keys_field,
                         const char* what, std::vector<Id>& ids, String& reason, Resolve resolve)
{
    const char* field_name = string_cstr(msg_field_name(single ? key_field : keys_field));
    if (single) {
        String key;
        if (!msgdata_find_str(body, nullptr, key_field, &key)) {
            string_format(&reason, "missing %s", field_name);
            return false;
        }
        const Id id = resolve(&key);
        if (!id.isValid()) {
            string_format(&reason, "unknown %s: %s", what, log_excerpt(&key).c_str());
            return false;
        }
        ids.push_back(id);
        return true;
    }
    qx::Stringarray keys;
    if (!msgdata_find_astr(body, nullptr, keys_field, keys)) {
        string_format(&reason, "missing %s", field_name);
        return false;
    }
    for (const string_t& key : keys) {
        const Id id = resolve(&key);
        if (id.isValid())
            ids.push_back(id);
    }
    if (ids.empty()) {
        string_format(&reason, "invalid value for %s: no known %s", field_name, what);
        return false;
    }
    return true;
}

// The cameras a request's selection names, read as the grid reads it, and the selection's mode; false
// with the reason.
bool read_cameras(const msgdata_t* body, bool single, std::vector<CameraId>& ids, CameraSelectionMode& mode_read,
                  String& reason)
{
    String mode;
    if (!msgdata_find_str(body, nullptr, CAMERAFIELD_CameraSelection, &mode)) {
        reason = String("missing CameraSelection");
        return false;
    }
    SchemaContext context;
    cameraselection_t selection;
    selection.mode = CameraSelectionMode_from_string(&mode);
    mode_read = selection.mode;
    if (single && selection.mode != CAMERASELECTION_Single) {
        reason = String("invalid value for CameraSelection: expected Single");
        return false;
    }
    switch (selection.mode) {
    case CAMERASELECTION_All: cameraselection_resolve(selection, ids); return true;
    case CAMERASELECTION_Group:
        if (!msgdata_find_str(body, nullptr, CAMERAFIELD_CameraGroup, &selection.group)) {
            reason = String("missing CameraGroup");
            return false;
        }
        cameraselection_resolve(selection, ids);
        return true;
    case CAMERASELECTION_Single:
    case CAMERASELECTION_Multiple:
        return read_selection_keys<CameraId>(body, selection.mode == CAMERASELECTION_Single, CAMERAFIELD_CameraKey,
                                             CAMERAFIELD_CameraKeys, "camera", ids, reason,
                                             [&](const string_t* key) { return context.findCameraIdByUuid(key); });
    default:
        reason = String("invalid value for CameraSelection: expected Single, Group, Multiple or All");
        return false;
    }
}

bool read_photos(const msgdata_t* body, bool single, String& reason)
{
    String mode;
    if (!msgdata_find_str(body, nullptr, CAMERAFIELD_PhotoSelection, &mode)) {
        reason = String("missing PhotoSelection");
        return false;
    }
    const PhotoSelectionMode selected = PhotoSelectionMode_from_string(&mode);
    if (single && selected != PHOTOSELECTION_Single) {
        reason = String("invalid value for PhotoSelection: expected Single");
        return false;
    }
    SchemaContext context;
    std::vector<PhotoId> ids;
    switch (selected) {
    case PHOTOSELECTION_All: return true;
    case PHOTOSELECTION_Single:
    case PHOTOSELECTION_Multiple:
        return read_selection_keys<PhotoId>(body, selected == PHOTOSELECTION_Single, CAMERAFIELD_PhotoKey,
                                            CAMERAFIELD_PhotoKeys, "photo", ids, reason,
                                            [&](const string_t* key) { return context.findPhotoIdByUuid(key); });
    default:
        reason = String("invalid value for PhotoSelection: expected Single, Multiple or All");
        return false;
    }
}

bool read_nodes(const msgdata_t* body, bool single, String& reason)
{
    // Without a mode a node selection is a single node: the node blocks carry only its key.
    String mode;
    const NodeSelectionMode selected =
        msgdata_find_str(body, nullptr, GRIDFIELD_NodeSelection, &mode) ? NodeSelectionMode_from_string(&mode)
                                                                        : NODESELECTION_Single;
    if (single && selected != NODESELECTION_Single) {
        reason = String("invalid value for NodeSelection: expected Single");
        return false;
    }
    grid_t& grid = AppContext().grid();
    std::vector<NodeId> ids;
    switch (selected) {
    case NODESELECTION_All: return true;
    case NODESELECTION_Single:
    case NODESELECTION_Multiple:
        return read_selection_keys<NodeId>(body, selected == NODESELECTION_Single, GRIDFIELD_NodeKey,
                                           GRIDFIELD_NodeKeys, "node", ids, reason,
                                           [&](const string_t* key) { return grid_node_id_by_key(grid, key); });
    default:
        reason = String("invalid value for NodeSelection: expected Single, Multiple or All");
        return false;
    }
}

// A property the catalogue records as read-only on a camera that is up cannot be set there: the camera
// refuses it, and the grid's reply would not say why (the grid answers once it has passed the request
// on). A request for that one camera is refused with the reason. A request for several goes on, so that
// every camera that allows the value gets it, and its reply fails with the reason (failure): the first
// camera that does not allow it, and how many more do not. A camera that has not reported the property
// yet is left to try, as is one that is not up (the camera server passes over those).
bool properties_are_writable(const msgdata_t* body, const std::vector<CameraId>& ids, CameraSelectionMode mode,
                             String& reason, String& failure)
{
    String name;
    if (!msgdata_find_str(body, nullptr, CAMERAFIELD_CameraPropertyType, &name))
        return true;
    const CameraPropertyType type = CameraPropertyType_from_string(&name);
    if (!CameraPropertyType_is_valid(type) || type >= CAMERAPROPERTYTYPE_Invalid)
        return true;  // an unknown property is passed over by the grid, and succeeds
    SchemaContext context;
    String first;
    uint64_t refused = 0;
    for (const CameraId id : ids) {
        const CameraRecord camera = context.getCamera(id);
        if (camera.status != CAMERASTATUS_Ready && camera.status != CAMERASTATUS_Busy)
            continue;
        const CameraPropertyRecord property = context.findCameraPropertyByCameraId(id, type);
        if (!property.id.isValid() || property.is_writeable)
            continue;
        if (refused++ == 0)
            string_format(&first, "%s cannot be set on camera %s: the camera does not allow it", name.c_str(),
                          log_excerpt(&camera.uuid).c_str());
    }
    if (refused == 0)
        return true;
    if (mode == CAMERASELECTION_Single) {
        reason = first;
        return false;
    }
    if (refused == 1)
        failure = first;
    else
        string_format(&failure, "%s (and on %llu more camera%s)", first.c_str(), (unsigned long long)(refused - 1),
                      refused == 2 ? "" : "s");
    return true;
}

// Sets the reason a request's reply fails with. A request that went on although some of its cameras do
// not allow it (fails) keeps that reason first, and a failure for another reason, in the grid or on the
// way there, is named after it: the reply names both.
void add_failure(apirequest_t& request, const String& reason)
{
    if (!request.fails || request.error.isEmpty()) {
        request.error = reason;
        return;
    }
    String both;
    string_format(&both, "%s; %s", request.error.c_str(), reason.c_str());
    request.error = both;
}

// What a request must carry for the grid to run it (k_request_needs); false with the reason. failure
// gets the reason that the reply of a request that goes on must fail with, where one is known here.
bool request_has_needs(const msg_t* msg, uint16_t id, String& reason, String& failure)
{
    const RequestNeeds* needs = request_needs(id);
    if (!needs)
        return true;
    const msgdata_t* body = msg_data(msg);
    std::vector<CameraId> cameras;
    CameraSelectionMode mode = CAMERASELECTION_Invalid;
    switch (needs->selection) {
    case SELECT_None: break;
    case SELECT_Cameras:
        if (!read_cameras(body, needs->single, cameras, mode, reason))
            return false;
        break;
    case SELECT_Photos:
        if (!read_photos(body, needs->single, reason))
            return false;
        break;
    case SELECT_Nodes:
        if (!read_nodes(body, needs->single, reason))
            return false;
        break;
    }
    for (const uint16_t field : needs->fields)
        if (field != 0 && !msgdata_find(body, nullptr, field)) {
            string_format(&reason, "missing %s", string_cstr(msg_field_name(field)));
            return false;
        }
    if (id == GRIDMSG_LiveviewFPS && !msgdata_find(body, nullptr, CAMERAFIELD_CameraLiveviewFPS) &&
        !msgdata_find(body, nullptr, CAMERAFIELD_CameraLiveviewVideoFPS)) {
        reason = String("missing CameraLiveviewFPS or CameraLiveviewVideoFPS");
        return false;
    }
    if (id == GRIDMSG_SetProperty || id == GRIDMSG_IncrementProperty)
        return properties_are_writable(body, cameras, mode, reason, failure);
    return true;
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
    failPending(nullptr);
    if (m_attached) {
        msgnode_unsubscribe(m_node, msgnode_id(AppContext().grid().relayevent_node));
        msgnode_detach(m_node);
        m_attached = false;
    }
}

void Api::failPending(const char* why)
{
    const uint64_t pending = array_size(m_pool.tasks);
    if (pending == 0)
        return;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Script, "discarding %llu API requests%s%s", (unsigned long long)pending,
               why ? ": " : "", why ? why : "");
    for (uint64_t i = 0; i < pending; ++i) {
        apitask_t* task = *array_get(m_pool.tasks, i);
        task_discard(task);
        if (why) {
            String& error = task->payload.error;
            if (error.isEmpty())
                error = String(why);
            else
                string_format(&error, "%s; %s", String(error).c_str(), why);
        }
        sendReply(task, nullptr);
    }
    taskpool_collect(m_pool);
}

bool Api::handleExternalRequest(const string_t* text, uint64_t size, uint32_t faults)
{
    m_rejectionDecided = false;
    String reason;
    if (size > API_MAX_REQUEST_BYTES)
        string_format(&reason, "request is too large: %llu bytes, at most %llu", (unsigned long long)size,
                      (unsigned long long)API_MAX_REQUEST_BYTES);
    else if (faults & APIFRAME_HoldsNul)
        reason = String("request holds a NUL byte");
    else if (faults & APIFRAME_Multipart)
        reason = String("request has more than one part: a request is one JSON text in one frame");
    if (reason.isEmpty())
        return handleRequest(text, nullptr, true);
    if (logRejection())
        log_request(LOGLEVEL_Error, "received invalid API request", text, size);
    return rejectRequest(nullptr, true, reason.c_str());
}

bool Api::validateMembers(const jsonvalue_t* root, uint16_t id, String& reason)
{
    std::unordered_set<std::string_view> names;
    for (const jsonvalue_t* member = json_next(root, nullptr); member; member = json_next(root, member)) {
        const string_t* name = json_name(member);
        // A second member of a name would make a second field of it, and which one a handler reads
        // is not what the client can know.
        if (!names.emplace(string_cstr(name), size_t(name->length)).second) {
            string_format(&reason, "request has a duplicate member: %s", log_excerpt(name).c_str());
            return false;
        }
        if (strncmp(string_cstr(name), "msg_", 4) == 0)
            continue;
        const uint16_t field = msg_field_from_name(name);
        if (field == 0)
            continue;  // not a field: ignored by the message form
        const FieldRule* rule = field_rule(field);
        if (rule && !field_kind_fits(rule->kind, member)) {
            if (logRejection())
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "API request field of the wrong kind: %s",
                       string_cstr(name));
            reason = String("request has a field that is unknown or has an invalid value");
            return false;
        }
        if (rule && is_number_kind(rule->kind) && !number_fits(rule->kind, member)) {
            string_format(&reason, "invalid value for %s: expected %s", string_cstr(name),
                          number_range(rule->kind).expected);
            return false;
        }
        // SetOptions holds its options to their own limits (validateOptions).
        if (id == GRIDMSG_SetOptions && !rule)
            continue;
        const uint64_t limit = rule && rule->max_bytes > 0 ? rule->max_bytes : k_max_field_text;
        if (longest_text(member) > limit) {
            string_format(&reason, "invalid value for %s: expected a string of at most %llu bytes", string_cstr(name),
                          (unsigned long long)limit);
            return false;
        }
    }
    return true;
}

bool Api::rejectRequest(const jsonvalue_t* root, bool external, const char* reason)
{
    const bool logged = logRejection();
    if (logged)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "rejected API request: %s", reason);
    if (!external) {
        m_rejectionDecided = false;
        return false;
    }
    const bool is_object = root && root->type == JSONTYPE_Object;
    const jsonvalue_t* id = is_object ? json_object_get(root, &k_msg_id) : nullptr;
    const jsonvalue_t* seq = is_object ? json_object_get(root, &k_msg_seq_num) : nullptr;
    const jsonvalue_t* user = is_object ? json_object_get(root, &k_msg_user_id) : nullptr;
    const string_t no_id = qx_STRING_LITERAL("");
    const string_t error = string_make(reason);
    // The client's values go back only when the reply can carry them unchanged: a msg_id that is UTF-8,
    // numbers that are whole and fit 32 bits.
    const bool id_fits = id && id->type == JSONTYPE_String && is_utf8(json_string(id));
    const bool seq_fits = seq && option_value_fits(OPTION_Count, seq);
    const bool user_fits = user && option_value_fits(OPTION_Count, user);

    String text;
    jsonwriter_lock(m_json);
    jsonwriterblock_t block;
    const bool ok =
        jsonwriter_begin(m_json, JSONTYPE_Object, block, true) &&
        jsonwriter_add_string(m_json, &k_msg_type, &k_reply) &&
        jsonwriter_add_string(m_json, &k_msg_id, id_fits ? json_string(id) : &no_id) &&
        jsonwriter_add_uint(m_json, &k_msg_seq_num, seq_fits ? uint32_t(json_int(seq)) : 0u) &&
        jsonwriter_add_uint(m_json, &k_msg_user_id, user_fits ? uint32_t(json_int(user)) : 0u) &&
        jsonwriter_add_bool(m_json, &k_msg_result, false) && jsonwriter_add_string(m_json, &k_msg_error, &error);
    const string_t* written = jsonwriter_end(m_json);
    if (ok)
        text = String(*written);
    jsonwriter_unlock(m_json);

    if (logged)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "sending API reply:\n%s", text.c_str());
    m_rejectionDecided = false;
    ExternalApi& socket = AppContext().externalApi();
    socket.sendReply(&text, socket.session(), socket.route());
    return true;
}

bool Api::logRejection()
{
    // Decided once per request: its lines are logged together or not at all.
    if (m_rejectionDecided)
        return m_rejectionLogged;
    m_rejectionDecided = true;
    m_rejectionLogged = false;
    // A burst is a second: its first few rejections are logged, the rest only counted and reported
    // when the burst is over. A client sending bad requests in a loop cannot fill the log.
    const int64_t now = time_ticks();
    if (m_burstStart == 0 || now - m_burstStart >= time_to_ticks(1, TIMEUNIT_Seconds)) {
        reportSuppressed();
        m_burstStart = now;
        m_burstLogged = 0;
    }
    if (m_burstLogged < 3) {
        m_burstLogged += 1;
        m_rejectionLogged = true;
        return true;
    }
    m_suppressed += 1;
    return false;
}

void Api::reportSuppressed()
{
    if (m_suppressed == 0)
        return;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "rejected %llu more API requests (not logged)",
               (unsigned long long)m_suppressed);
    m_suppressed = 0;
}

int64_t Api::replyTimeoutSeconds()
{
    // The grid's node timeout: a node that has not answered in that time counts as gone for the grid too.
    const uint32_t seconds = gblCtx ? AppContext().grid().options.camera.node_timeout : 20;
    return seconds > 0 ? int64_t(seconds) : 1;
}

void Api::poll()
{
    if (m_burstStart != 0 && time_ticks() - m_burstStart >= time_to_ticks(1, TIMEUNIT_Seconds))
        reportSuppressed();
    const int64_t now = time_ticks();
    // Collected first: answering releases the tasks from the array being walked.
    std::vector<apitask_t*> expired;
    for (uint64_t i = 0; i < array_size(m_pool.tasks); ++i) {
        apitask_t* task = *array_get(m_pool.tasks, i);
        if (task->num_pending > 0 && task->payload.deadline != 0 && now >= task->payload.deadline)
            expired.push_back(task);
    }
    for (apitask_t* task : expired) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Script, "API request %s not answered in %lld s",
                   string_cstr(msg_id_name(task->payload.msg_id)), (long long)replyTimeoutSeconds());
        add_failure(task->payload, String("node did not answer"));
        task_complete(task, false);
        sendReply(task, nullptr);
        taskpool_release(m_pool, task);
    }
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
            string_format(&reason, "unknown option: %s", log_excerpt(json_name(member)).c_str());
            return false;
        }
        if (!option_value_fits(rule->kind, member)) {
            string_format(&reason, "invalid value for %s: expected %s", name, option_expected(rule->kind, member));
            return false;
        }
        if (rule->max_bytes > 0 && json_string(member)->length > rule->max_bytes) {
            string_format(&reason, "invalid value for %s: expected a string of at most %u bytes", name,
                          rule->max_bytes);
            return false;
        }
        if (rule->max_chars > 0 && count_chars(json_string(member)) > rule->max_chars) {
            string_format(&reason, "invalid value for %s: expected a string of at most %u characters", name,
                          rule->max_chars);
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
    const uint64_t size = shown->length;
    m_rejectionDecided = false;
    if (size > API_MAX_REQUEST_BYTES || count_json_values(shown) > API_MAX_REQUEST_VALUES) {
        if (logRejection())
            log_request(LOGLEVEL_Error, "received invalid API request", shown, size);
        String reason;
        if (size > API_MAX_REQUEST_BYTES)
            string_format(&reason, "request is too large: %llu bytes, at most %llu", (unsigned long long)size,
                          (unsigned long long)API_MAX_REQUEST_BYTES);
        else
            string_format(&reason, "request has more than %llu values", (unsigned long long)API_MAX_REQUEST_VALUES);
        return rejectRequest(nullptr, external, reason.c_str());
    }
    jsonnul_t nul;
    if (!text || !json_parse(document.json, text, &nul)) {
        if (logRejection())
            log_request(LOGLEVEL_Error, "received invalid API request", shown, size);
        return rejectRequest(nullptr, external, "request is not valid JSON");
    }
    const jsonvalue_t* root = json_root(document.json);
    String reason;
    if (nul.node >= 0) {
        // The parsed text ends before the NUL: taking it would act on a text the client never sent.
        if (logRejection())
            log_request(LOGLEVEL_Error, "received invalid API request", shown, size);
        request_nul_reason(document.json, nul, reason);
        return rejectRequest(root, external, reason.c_str());
    }
    if (!request_is_utf8(document.json, reason)) {
        if (logRejection())
            log_request(LOGLEVEL_Error, "received invalid API request", shown, size);
        return rejectRequest(root, external, reason.c_str());
    }

    msgwriter_lock(m_requestWriter);
    struct Unlock {
        msgwriter_t& writer;
        ~Unlock() { msgwriter_unlock(writer); }
    } unlock{m_requestWriter};

    make_whole_numbers_integers(document.json);
    msg_t* msg = root && root->type == JSONTYPE_Object ? msg_from_json(m_requestWriter, document.json) : nullptr;
    if (!msg) {
        if (logRejection())
            log_request(LOGLEVEL_Error, "received invalid API request", shown, size);
        return rejectRequest(root, external, "request has a field that is unknown or has an invalid value");
    }
    const uint16_t id = msg_id(msg);
    if (id == 0) {
        if (logRejection())
            log_request(LOGLEVEL_Error, "received API request with unknown msg_id", shown, size);
        return rejectRequest(root, external, "missing or unknown msg_id");
    }
    // Only the grid's requests and the application's own are served. The other registered ids are the
    // program's internal messages (scripts, images, files, barcodes): no handler answers them from here.
    const bool grid_id = id >= GRIDMSG_First && id < GRIDMSG_First + GRIDMSG_Count;
    const bool app_id = id == APPMSG_SetConfig || id == APPMSG_Shutdown || id == APPMSG_SetActiveCamera;
    if (!grid_id && !app_id) {
        string_format(&reason, "not a request of the API: %s", string_cstr(msg_id_name(id)));
        return rejectRequest(root, external, reason.c_str());
    }
    // A request without a kind goes to the grid, which takes it as a request; an Event or a Reply would
    // be sent on as a request all the same, so it is refused.
    const bool typed = json_object_get(root, &k_msg_type) != nullptr;
    if (typed && msg_type(msg) != MSGTYPE_Request)
        return rejectRequest(root, external, "invalid value for msg_type: expected Request");
    for (const string_t* name : {&k_msg_seq_num, &k_msg_user_id})
        if (!header_number_fits(json_object_get(root, name))) {
            string_format(&reason, "invalid value for %s: expected %s", string_cstr(name), k_expected_u32);
            return rejectRequest(root, external, reason.c_str());
        }
    if (!validateMembers(root, id, reason))
        return rejectRequest(root, external, reason.c_str());
    if (id == GRIDMSG_SetOptions && !validateOptions(root, reason))
        return rejectRequest(root, external, reason.c_str());
    String failure;
    if (grid_id && !request_has_needs(msg, id, reason, failure))
        return rejectRequest(root, external, reason.c_str());
    if (id == GRIDMSG_NetworkPing) {
        log_request(LOGLEVEL_Trace, "received API request", shown, size);
        msg->flags |= MSGFLAG_Quiet;
    } else {
        log_request(LOGLEVEL_Info, "received API request", shown, size);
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
    if (external) {
        const ExternalApi& socket = AppContext().externalApi();
        request.session = socket.session();
        request.route = socket.route();
    }
    if (script_request)
        request.script_request = *script_request;
    if (!failure.isEmpty()) {
        request.error = failure;
        request.fails = true;
    }

    if (!typed || !serveHere(msg, task)) {
        grid_t& grid = AppContext().grid();
        // The reason the grid's failure will carry, where it is known before: the grid has no handler
        // for the id (the application's own requests among them, served here only as a Request).
        String known;
        if (app_id)
            string_format(&known, "%s is served only when msg_type is Request", string_cstr(msg_id_name(id)));
        else if (!grid.handlers.request[id - GRIDMSG_First])
            string_format(&known, "%s is not a request the grid serves", string_cstr(msg_id_name(id)));
        if (!known.isEmpty())
            add_failure(request, known);
        if (!m_gnode || !msgnode_request(m_node, msgnode_id(grid.grid_node), task->mapping, msg)) {
            add_failure(request, String("failed to pass the request on"));
            task_complete(task, false);
        } else if (id != GRIDMSG_EngageLatch && id != GRIDMSG_EngageTrigger) {
            // An engaged latch or trigger is answered when someone releases it, which may take any
            // time; every other request is answered by its nodes within the node timeout or never.
            request.deadline = time_ticks() + time_to_ticks(replyTimeoutSeconds(), TIMEUNIT_Seconds);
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
        if (!config_key_is_valid(&key)) {
            string_format(&request.error, "invalid ConfigKey: %s", log_excerpt(&key).c_str());
            ok = false;
            break;
        }
        bool refused = false;
        for (const char* prefix : k_config_refused_prefixes)
            refused = refused || strncmp(key.c_str(), prefix, strlen(prefix)) == 0;
        if (refused) {
            string_format(&request.error, "%s cannot be set through the API", key.c_str());
            ok = false;
            break;
        }
        Config config;
        const string_t empty = qx_STRING_LITERAL("");
        ok = config.open(&key, &empty) && (config.setValue(&value), true);
        if (ok)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "set config[%s]: %s", key.c_str(), log_excerpt(&value).c_str());
        else
            request.error = String("failed to set config");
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
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "request to set active camera: %s", log_excerpt(&key).c_str());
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
            string_format(&request.error, "unknown camera: %s", log_excerpt(&key).c_str());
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
    // What the grid knows of the failure (a computer a Shoot could not reach) is the answer's reason.
    const std::string reason = msg_is_nack(msg) ? grid_take_failure(AppContext().grid(), msg) : std::string();
    if (task->num_pending == 0 || !task_complete(task, !msg_is_nack(msg) && !task->payload.fails))
        return;
    if (!reason.empty())
        add_failure(task->payload, String(reason.c_str()));
    sendReply(task, msg);
    taskpool_release(m_pool, task);
}

void Api::handleEvent(const msg_t* event)
{
    forwardEvent(event);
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

void Api::addDatabaseDamaged(String& text)
{
    const Db* db = AppContext().db();
    if (!db || db->keptAs().empty())
        return;
    String message;
    string_format(&message, "database damaged, kept as: %s", db->keptAs().c_str());
    addMember(text, &k_database_damaged, message);
}

void Api::addMember(String& text, const string_t* name, const String& value)
{
    // The member is written by the JSON writer (for its escaping) as a one-member object of a document
    // of its own (the reply's text was copied out), then moved into the reply before its closing brace,
    // indented as the reply's own members are.
    jsonwriter_unlock(m_json);
    jsonwriter_lock(m_json);
    jsonwriterblock_t block;
    if (!jsonwriter_begin(m_json, JSONTYPE_Object, block, true))
        return;
    const bool written = jsonwriter_add_string(m_json, name, &value);
    const string_t* member = jsonwriter_end(m_json);
    if (!written || !member)
        return;
    const auto is_space = [](char c) { return c == '\n' || c == ' '; };
    std::string reply(text.c_str(), string_length(&text));
    std::string inner(string_cstr(member), string_length(member));
    while (!inner.empty() && is_space(inner.back()))
        inner.pop_back();
    const size_t close = reply.rfind('}');
    if (close == std::string::npos || inner.size() < 2 || inner.front() != '{' || inner.back() != '}')
        return;
    inner = inner.substr(1, inner.size() - 2);
    while (!inner.empty() && is_space(inner.back()))
        inner.pop_back();
    inner.erase(0, std::min(inner.size(), inner.find_first_not_of("\n ")));
    size_t end = close;
    while (end > 0 && is_space(reply[end - 1]))
        end--;
    const bool empty = end > 0 && reply[end - 1] == '{';
    reply = reply.substr(0, end) + (empty ? "\n    " : ",\n    ") + inner + "\n" + reply.substr(close);
    string_set_n(&text, reply.data(), reply.size());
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
        if (request.fails)
            header->flags |= MSGFLAG_Failed;
        text = String(*jsonwriter_write_msg(m_json, header, true));
        if (request.msg_id == GRIDMSG_Synchronise)
            addDatabaseDamaged(text);
        // The grid's failure reply carries no reason: the one known here goes with it, else a general one,
        // so that no failure reaches the client without a word. A request that also failed on cameras
        // that do not allow it names that first, then the grid's failure.
        if (msg_is_nack(header) && !text.isEmpty()) {
            const String general("the request failed on the nodes it was passed to");
            String reason = request.error.isEmpty() ? general : request.error;
            if (request.fails && msg_is_nack(reply))
                string_format(&reason, "%s; %s", request.error.c_str(), general.c_str());
            addMember(text, &k_msg_error, reason);
        }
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

    const bool ok = reply ? !msg_is_nack(reply) && !request.fails : task_ok(task);
    if (request.msg_id == GRIDMSG_Synchronise)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Script,
                   "sending API reply:\n{\n  \"msg_type\": \"Reply\",\n  \"msg_id\": \"Synchronise\",\n  "
                   "\"msg_seq_num\": %u,\n  \"msg_user_id\": %u,\n  \"msg_result\": %s ...",
                   request.seq_num, request.user_id, ok ? "true" : "false");
    else
        log_printf(request.msg_id == GRIDMSG_NetworkPing ? LOGLEVEL_Trace : LOGLEVEL_Info, LOGCATEGORY_Script,
                   "sending API reply:\n%s", text.c_str());

    if (request.external) {
        AppContext().externalApi().sendReply(&text, request.session, request.route);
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
