// The camera options and their message fields.
//
// One table lists every option field in the order the writer adds them; the writer, the reader, the
// copy and the field-type lookup all walk it, so a new option is one row.
#include "qx/camera/cameraoptions.h"

namespace {

struct optionfield_t {
    uint16_t field;
    MsgDataType type;  // Bool, U32 or Str: selects the member pointer that is set
    bool cameraoptions_t::*flag;
    uint32_t cameraoptions_t::*number;
    string_t cameraoptions_t::*text;
    bool is_path;  // local to the node: written only on request
};

constexpr optionfield_t flag(uint16_t field, bool cameraoptions_t::*member)
{
    return {field, MSGDATATYPE_Bool, member, nullptr, nullptr, false};
}
constexpr optionfield_t number(uint16_t field, uint32_t cameraoptions_t::*member)
{
    return {field, MSGDATATYPE_U32, nullptr, member, nullptr, false};
}
constexpr optionfield_t text(uint16_t field, string_t cameraoptions_t::*member, bool is_path = false)
{
    return {field, MSGDATATYPE_Str, nullptr, nullptr, member, is_path};
}

// Both names of the add-metadata flag are sent; a reader takes the newer one last, so it decides when a
// message carries both.
constexpr optionfield_t k_fields[] = {
    flag(CAMERAFIELD_AutoConnect, &cameraoptions_t::auto_connect),
    flag(CAMERAFIELD_AutoSynchroniseTime, &cameraoptions_t::auto_synchronise_time),
    flag(CAMERAFIELD_AutoImport, &cameraoptions_t::auto_import),
    flag(CAMERAFIELD_AutoScanBarcode, &cameraoptions_t::auto_scan_barcode),
    flag(CAMERAFIELD_AutoBackup, &cameraoptions_t::auto_backup),
    flag(CAMERAFIELD_OverwriteBackup, &cameraoptions_t::overwrite_backup),
    flag(CAMERAFIELD_AddBarcodeToMetadata, &cameraoptions_t::add_metadata_to_photos),
    flag(CAMERAFIELD_AddMetadataToPhotos, &cameraoptions_t::add_metadata_to_photos),
    flag(CAMERAFIELD_RestrictBarcodeFormat, &cameraoptions_t::restrict_barcode_format),
    flag(CAMERAFIELD_FilterBarcodeScanning, &cameraoptions_t::filter_barcode_scanning),
    flag(CAMERAFIELD_ResetSequenceNumOnEdit, &cameraoptions_t::reset_sequence_num_on_edit),
    flag(CAMERAFIELD_ResetBatchNumOnEdit, &cameraoptions_t::reset_batch_num_on_edit),
    flag(CAMERAFIELD_AllowSpacesInFilename, &cameraoptions_t::allow_spaces_in_filename),
    number(CAMERAFIELD_NodeTimeout, &cameraoptions_t::node_timeout),
    text(CAMERAFIELD_FilenameExpression, &cameraoptions_t::filename_expression),
    text(CAMERAFIELD_PhotoSessionName, &cameraoptions_t::session_name),
    number(CAMERAFIELD_PhotoSessionNum, &cameraoptions_t::session_num),
    text(CAMERAFIELD_UniqueTag, &cameraoptions_t::unique_tag),
    text(CAMERAFIELD_Barcode, &cameraoptions_t::barcode),
    text(CAMERAFIELD_PhotoBarcodeFormat, &cameraoptions_t::barcode_format),
    text(CAMERAFIELD_PhotoMetadataFields, &cameraoptions_t::photo_metadata_fields),
    text(CAMERAFIELD_DefaultStorage, &cameraoptions_t::default_storage),
    text(CAMERAFIELD_DefaultFocusMode, &cameraoptions_t::default_focus_mode),
    text(CAMERAFIELD_DefaultControlMode, &cameraoptions_t::default_control_mode),
    number(CAMERAFIELD_DefaultLiveviewFPS, &cameraoptions_t::default_liveview_fps),
    number(CAMERAFIELD_DefaultVideoFPS, &cameraoptions_t::default_video_fps),
    text(CAMERAFIELD_BarcodeCameraFilter, &cameraoptions_t::barcode_camera_filter),
    text(CAMERAFIELD_DownloadPath, &cameraoptions_t::download_path, true),
    text(CAMERAFIELD_FallbackPath, &cameraoptions_t::fallback_path, true),
    text(CAMERAFIELD_BackupPath, &cameraoptions_t::backup_path, true),
    text(CAMERAFIELD_ApplicationName, &cameraoptions_t::application_name, true),
};

bool write_field(const cameraoptions_t& options, msgwriter_t& writer, const optionfield_t& f)
{
    switch (f.type) {
    case MSGDATATYPE_Bool:
        return msgwriter_add_bool(writer, f.field, options.*f.flag);
    case MSGDATATYPE_U32:
        return msgwriter_add_u32(writer, f.field, options.*f.number);
    default:
        return msgwriter_add_str(writer, f.field, &(options.*f.text));
    }
}

void read_field(cameraoptions_t& options, const msgdata_t* data, const msgdata_t** cursor, const optionfield_t& f,
                bool* changed)
{
    switch (f.type) {
    case MSGDATATYPE_Bool:
        msgdata_update_bool(data, cursor, f.field, changed, &(options.*f.flag));
        break;
    case MSGDATATYPE_U32:
        msgdata_update_u32(data, cursor, f.field, changed, &(options.*f.number));
        break;
    default:
        msgdata_update_string(data, cursor, f.field, changed, &(options.*f.text));
        break;
    }
}

}  // namespace

void cameraoptions_init(cameraoptions_t& options)
{
    for (const optionfield_t& f : k_fields) {
        if (f.type == MSGDATATYPE_Bool)
            options.*f.flag = false;
        else if (f.type == MSGDATATYPE_Str)
            string_init(&(options.*f.text));
    }
    options.session_num = 1;
    options.node_timeout = 20;
    options.default_liveview_fps = 20;
    options.default_video_fps = 20;
    vcard_init(options.barcode_vcard);
}

void cameraoptions_free(cameraoptions_t& options)
{
    for (const optionfield_t& f : k_fields) {
        if (f.type == MSGDATATYPE_Str)
            string_free(&(options.*f.text));
    }
    vcard_free(options.barcode_vcard);
}

bool cameraoptions_copy(cameraoptions_t& destination, const cameraoptions_t& source)
{
    if (&destination == &source)
        return true;
    bool ok = true;
    for (const optionfield_t& f : k_fields) {
        if (f.type == MSGDATATYPE_Bool)
            destination.*f.flag = source.*f.flag;
        else if (f.type == MSGDATATYPE_U32)
            destination.*f.number = source.*f.number;
        else
            ok = string_copy(&(destination.*f.text), &(source.*f.text)) && ok;
    }
    return vcard_copy(destination.barcode_vcard, source.barcode_vcard) && ok;
}

bool cameraoptions_write(const cameraoptions_t& options, msgwriter_t& writer, bool with_paths)
{
    for (const optionfield_t& f : k_fields) {
        if ((with_paths || !f.is_path) && !write_field(options, writer, f))
            return false;
    }
    return true;
}

bool cameraoptions_read(cameraoptions_t& options, const msgdata_t* data)
{
    if (!data)
        return false;
    // The reader's order: the table's, with the camera filter after the paths. The cursor search wraps,
    // so a message in writer order is still found in about one pass.
    bool changed = false;
    const msgdata_t* cursor = nullptr;
    for (const optionfield_t& f : k_fields) {
        if (f.field != CAMERAFIELD_BarcodeCameraFilter)
            read_field(options, data, &cursor, f, &changed);
    }
    read_field(options, data, &cursor, text(CAMERAFIELD_BarcodeCameraFilter, &cameraoptions_t::barcode_camera_filter),
               &changed);
    if (!changed)
        return false;
    // A barcode that is no vCard leaves the card empty: tokens that read card fields then give nothing.
    vcard_parse(options.barcode_vcard, &options.barcode);
    return true;
}

MsgDataType cameraoptions_key_type(uint16_t field)
{
    for (const optionfield_t& f : k_fields) {
        if (f.field == field)
            return f.type;
    }
    return MSGDATATYPE_Invalid;
}
