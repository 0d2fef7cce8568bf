// The camera context: one process-wide state, one mutex.
//
// The state is made on first use and never destroyed: worker threads may still hold handles while the
// process ends, and the options inside it are core allocations that must be freed (clearOptions) while
// the core runs, not by a static destructor after it has shut down.
#include "qx/camera/cameracontext.h"

#include "qx/camera/photoname.h"
#include "qx/core/log.h"
#include "qx/core/path.h"
#include "qx/db/schemacontext.h"

#include <regex.h>

#include <mutex>
#include <string>
#include <string_view>

struct camerastate_t {
    std::mutex mutex;
    bool options_loaded = false;
    uint32_t sequence_num = 1;
    uint32_t batch_num = 1;
    cameraoptions_t options;
    // The barcode camera filter: the last text compiled and whether it compiled. An unchanged text is
    // not compiled again, so a bad expression is logged once.
    std::string filter_text;
    regex_t filter;
    bool filter_compiled = false;
};

namespace {

struct metadatasource_t {
    string_t key;
    string_t label;
    string_t token;
};

// The sources that can feed a photo metadata field: key, display label, template token.
const metadatasource_t PhotoMetadataSource[] = {
    {qx_STRING_LITERAL("None"), qx_STRING_LITERAL("None"), qx_STRING_LITERAL("")},
    {qx_STRING_LITERAL("Barcode"), qx_STRING_LITERAL("Barcode"), qx_STRING_LITERAL("[z]")},
    {qx_STRING_LITERAL("SessionName"), qx_STRING_LITERAL("Session Name"), qx_STRING_LITERAL("[n]")},
    {qx_STRING_LITERAL("UniqueTag"), qx_STRING_LITERAL("Unique Tag"), qx_STRING_LITERAL("[u]")},
    {qx_STRING_LITERAL("CameraName"), qx_STRING_LITERAL("Camera Name"), qx_STRING_LITERAL("[c]")},
    {qx_STRING_LITERAL("CameraGroup"), qx_STRING_LITERAL("Camera Group"), qx_STRING_LITERAL("[g]")},
};
constexpr uint32_t k_num_sources = sizeof(PhotoMetadataSource) / sizeof(PhotoMetadataSource[0]);
const string_t k_empty = qx_STRING_LITERAL("");

camerastate_t& camera_state()
{
    static camerastate_t* state = new camerastate_t;
    return *state;
}

// Callers hold the mutex.
cameraoptions_t& loaded_options(camerastate_t& state)
{
    if (!state.options_loaded) {
        cameraoptions_init(state.options);
        state.options_loaded = true;
    }
    return state.options;
}

void forget_filter(camerastate_t& state)
{
    if (state.filter_compiled)
        regfree(&state.filter);
    state.filter_compiled = false;
    state.filter_text.clear();
}

// The text of the filter option compiled, when it changed. True when a compiled filter is at hand.
bool update_filter(camerastate_t& state, const string_t& text)
{
    const std::string_view wanted(string_cstr(&text), size_t(string_length(&text)));
    if (wanted == state.filter_text)
        return state.filter_compiled;
    forget_filter(state);
    state.filter_text.assign(wanted);
    if (wanted.empty())
        return false;
    state.filter_compiled = regcomp(&state.filter, state.filter_text.c_str(), REG_EXTENDED) == 0;
    if (!state.filter_compiled)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to compile barcode filter expression: %s",
                   state.filter_text.c_str());
    return state.filter_compiled;
}

// The camera's whole name must match, not a part of it. POSIX matching is leftmost-longest, so when
// any match spans the whole name the first match found does. Anchoring the text instead ("^(...)$")
// would let an expression like "a)|(b" escape the anchors.
bool matches_whole(const regex_t& filter, const qx::String& name)
{
    regmatch_t match;
    return regexec(&filter, name.c_str(), 1, &match, 0) == 0 && match.rm_so == 0 &&
           uint64_t(match.rm_eo) == name.size();
}

// The camera's name and group; a camera without a metadata row has empty ones.
qx::CameraMetadataRecord camera_metadata(const camera_t& camera)
{
    qx::SchemaContext schema(true);
    return schema.findCameraMetadataByCameraUuid(&camera.key);
}

// The extension of a computed name: its last component's part from the last dot on.
void set_extension_from_name(photo_t& photo)
{
    qx::FilePath path;
    path_set(path, photo.computed_name);
    string_copy(&photo.extension, &path_extension(path));
}

// extension: what ends the result; a name gets the photo's, a metadata value none.
void expand_for(const cameraoptions_t& options, const camera_t& camera, const photo_t& photo,
                const string_t* templ, const string_t* barcode, bool spaces_allowed, string_t* out,
                const string_t* extension)
{
    const qx::CameraMetadataRecord metadata = camera_metadata(camera);
    photoname_expand(out, templ, &options.application_name, &photo.session_name, &options.unique_tag, barcode,
                     &metadata.name, &camera.serial_number, &metadata.group_name, &photo.original_name, extension,
                     photo.session_num, photo.sequence_num, photo.batch_num, options.barcode_vcard, spaces_allowed);
}

void expand_for(const cameraoptions_t& options, const camera_t& camera, const photo_t& photo,
                const string_t* templ, const string_t* barcode, bool spaces_allowed, string_t* out)
{
    expand_for(options, camera, photo, templ, barcode, spaces_allowed, out, &photo.extension);
}

// Whether the text a metadata source (row of PhotoMetadataSource) stands for is empty.
bool source_is_empty(uint32_t row, const cameraoptions_t& options, const camera_t& camera, const photo_t& photo)
{
    switch (row) {
    case 1: return string_is_empty(&options.barcode) && !vcard_not_empty(options.barcode_vcard);
    case 2: return string_is_empty(&photo.session_name);
    case 3: return string_is_empty(&options.unique_tag);
    case 4:
    case 5: {
        const qx::CameraMetadataRecord metadata = camera_metadata(camera);
        return string_is_empty(row == 4 ? &metadata.name : &metadata.group_name);
    }
    default: return true;
    }
}

// A "name=value;name=value" list: the value of the first pair whose name equals the field.
void find_pair_value(const string_t& list, const string_t* field, string_t* value)
{
    string_clear(value);
    std::string_view rest(string_cstr(&list), size_t(string_length(&list)));
    const std::string_view name(string_cstr(field), size_t(string_length(field)));
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        const std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            string_set_n(value, pair.data() + eq + 1, pair.size() - eq - 1);
            return;
        }
    }
}

}  // namespace

uint32_t photometadata_num_sources() { return k_num_sources; }

const string_t* photometadata_source_key(uint32_t index)
{
    qx_ASSERT(index < k_num_sources);
    return index < k_num_sources ? &PhotoMetadataSource[index].key : &k_empty;
}

const string_t* photometadata_source_label(uint32_t index)
{
    qx_ASSERT(index < k_num_sources);
    return index < k_num_sources ? &PhotoMetadataSource[index].label : &k_empty;
}

const string_t* photometadata_default_source() { return &PhotoMetadataSource[0].key; }

namespace qx {

CameraContext::CameraContext(bool ensureOptions) : m_state(&camera_state())
{
    if (ensureOptions) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        loaded_options(*m_state);
    }
}

CameraContext::~CameraContext() {}

bool CameraContext::applyOptions(const msgdata_t* data)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return cameraoptions_read(loaded_options(*m_state), data);
}

void CameraContext::clearOptions()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_state->options_loaded)
        return;
    m_state->options_loaded = false;
    cameraoptions_free(m_state->options);
    forget_filter(*m_state);
}

void CameraContext::setSequenceNum(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->sequence_num = value;
}

void CameraContext::setBatchNum(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->batch_num = value;
}

uint32_t CameraContext::sequenceNum()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->sequence_num;
}

uint32_t CameraContext::batchNum()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->batch_num;
}

#define qx_CAMERACONTEXT_GETTER(type, name, member)           \
    type CameraContext::name()                                \
    {                                                         \
        std::lock_guard<std::mutex> lock(m_state->mutex);     \
        return type(loaded_options(*m_state).member);         \
    }

qx_CAMERACONTEXT_GETTER(bool, autoConnect, auto_connect)
qx_CAMERACONTEXT_GETTER(bool, autoSynchroniseTime, auto_synchronise_time)
qx_CAMERACONTEXT_GETTER(bool, autoImport, auto_import)
qx_CAMERACONTEXT_GETTER(bool, addBarcodeToMetadata, add_metadata_to_photos)
qx_CAMERACONTEXT_GETTER(uint32_t, defaultLiveviewFPS, default_liveview_fps)
qx_CAMERACONTEXT_GETTER(uint32_t, defaultVideoFPS, default_video_fps)
qx_CAMERACONTEXT_GETTER(String, downloadPath, download_path.cstr)
qx_CAMERACONTEXT_GETTER(String, fallbackPath, fallback_path.cstr)

#undef qx_CAMERACONTEXT_GETTER

void CameraContext::defaultPropertyValue(CameraPropertyType type, string_t* out)
{
    qx_ASSERT(CameraPropertyType_is_valid(type));
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const cameraoptions_t& options = loaded_options(*m_state);
    switch (type) {
    case CAMERAPROPERTYTYPE_FocusMode:
        string_copy(out, &options.default_focus_mode);
        break;
    case CAMERAPROPERTYTYPE_Storage:
        string_copy(out, &options.default_storage);
        break;
    case CAMERAPROPERTYTYPE_ControlMode:
        string_copy(out, &options.default_control_mode);
        break;
    default:
        string_clear(out);
        break;
    }
}

void CameraContext::namePhoto(const camera_t& camera, const photo_t* primary, photo_t& photo)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const cameraoptions_t& options = loaded_options(*m_state);
    if (primary) {
        string_copy(&photo.session_name, &primary->session_name);
        photo.session_num = primary->session_num;
        photo.batch_num = primary->batch_num;
        photo.sequence_num = primary->sequence_num;
    } else {
        string_copy(&photo.session_name, &options.session_name);
        photo.session_num = options.session_num;
        photo.batch_num = camera.batch_num;
        photo.sequence_num = m_state->sequence_num++;
    }
    if (camera.batch_num >= m_state->batch_num)
        m_state->batch_num = camera.batch_num + 1;
    qx_ASSERT(string_is_empty(&photo.barcode_info));
    expand_for(options, camera, photo, &options.filename_expression, &options.barcode,
               options.allow_spaces_in_filename, &photo.computed_name);
    set_extension_from_name(photo);
}

void CameraContext::applyBarcode(camera_t& camera, photo_t& photo)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    cameraoptions_t& options = loaded_options(*m_state);
    if (options.reset_sequence_num_on_edit) {
        m_state->sequence_num = 2;
        photo.sequence_num = 1;
    }
    if (options.reset_batch_num_on_edit) {
        m_state->batch_num = 2;
        camera.batch_num = 2;
        photo.batch_num = 1;
    }
    qx_ASSERT(string_not_empty(&photo.barcode_info));
    string_copy(&options.barcode, &photo.barcode_info);
    expand_for(options, camera, photo, &options.filename_expression, &photo.barcode_info,
               options.allow_spaces_in_filename, &photo.computed_name);
    set_extension_from_name(photo);
}

bool CameraContext::barcodeScanSettings(const string_t* cameraKey, bool* restrictFormat, string_t* format)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const cameraoptions_t& options = loaded_options(*m_state);
    if (!options.auto_scan_barcode)
        return false;
    if (options.filter_barcode_scanning) {
        if (!update_filter(*m_state, options.barcode_camera_filter))
            return false;
        SchemaContext schema(true);
        const CameraMetadataRecord metadata = schema.findCameraMetadataByCameraUuid(cameraKey);
        if (!matches_whole(m_state->filter, metadata.name))
            return false;
    }
    *restrictFormat = options.restrict_barcode_format;
    string_copy(format, &options.barcode_format);
    return true;
}

void CameraContext::metadataSource(const string_t* field, string_t* sourceKey)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    find_pair_value(loaded_options(*m_state).photo_metadata_fields, field, sourceKey);
}

void CameraContext::metadataValue(const camera_t& camera, const photo_t& photo, const string_t* sourceKey,
                                  string_t* value)
{
    string_clear(value);
    for (uint32_t i = 1; i < k_num_sources; ++i) {
        if (!string_ieq(sourceKey, &PhotoMetadataSource[i].key))
            continue;
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const cameraoptions_t& options = loaded_options(*m_state);
        // The value is the text itself: a photographer's name or a barcode ending in ".jpg" is wrong
        // in every reader of the file. A source without text gives no value, where the expansion
        // would fall back to a photo name ("LMP_7"): a photo without a barcode does not get one.
        if (source_is_empty(i, options, camera, photo))
            return;
        const string_t no_extension = string_make_n("", 0);
        expand_for(options, camera, photo, &PhotoMetadataSource[i].token, &options.barcode, true, value,
                   &no_extension);
        return;
    }
}

}  // namespace qx
