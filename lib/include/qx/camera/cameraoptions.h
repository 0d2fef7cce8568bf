// The camera-side options: photo naming, barcode handling, download folders and the defaults applied
// when a camera connects. They travel as the option fields 1004 to 1141 of SetOptions and the other
// option messages; the camera context keeps one copy under its mutex, the grid and the application
// options keep others.
//
// Messages come from other nodes and the External API, so cameraoptions_read trusts nothing beyond what
// msg_is_valid checked: a field of the wrong type is skipped, a missing one leaves its member alone.
#pragma once

#include "qx/core/base.h"
#include "qx/core/enums.h"
#include "qx/core/msg.h"
#include "qx/core/msgwriter.h"
#include "qx/core/string.h"
#include "qx/core/vcard.h"

struct cameraoptions_t {
    bool auto_connect;
    bool auto_synchronise_time;
    bool auto_import;
    bool auto_scan_barcode;
    bool auto_backup;
    bool overwrite_backup;
    bool add_metadata_to_photos;  // also travels as AddBarcodeToMetadata, its older name
    bool restrict_barcode_format;
    bool filter_barcode_scanning;
    bool reset_sequence_num_on_edit;
    bool reset_batch_num_on_edit;
    bool allow_spaces_in_filename;
    uint32_t session_num;
    uint32_t node_timeout;
    uint32_t default_liveview_fps;
    uint32_t default_video_fps;
    string_t filename_expression;
    string_t session_name;
    string_t unique_tag;
    string_t barcode;
    string_t barcode_format;
    string_t photo_metadata_fields;
    string_t default_storage;
    string_t default_focus_mode;
    string_t default_control_mode;
    string_t download_path;
    string_t fallback_path;
    string_t backup_path;
    string_t application_name;
    string_t barcode_camera_filter;
    vcard_t barcode_vcard;  // the barcode text read as a vCard; empty when it is none; never sent
};

void cameraoptions_init(cameraoptions_t& options);
void cameraoptions_free(cameraoptions_t& options);
// False (destination partly copied) only when memory runs out.
bool cameraoptions_copy(cameraoptions_t& destination, const cameraoptions_t& source);

// Adds the option fields to the writer's open object; the four folder and application fields only with
// paths (they are local to each node). False at the first field the writer cannot take.
bool cameraoptions_write(const cameraoptions_t& options, msgwriter_t& writer, bool with_paths);
// Takes the option fields present in an object node of a received message. True when at least one
// member changed; the vCard is then read again from the barcode text. False for null data.
bool cameraoptions_read(cameraoptions_t& options, const msgdata_t* data);

// The message type of an option field; MSGDATATYPE_Invalid for any other id.
MsgDataType cameraoptions_key_type(uint16_t field);
