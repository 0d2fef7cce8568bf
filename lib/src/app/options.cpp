// The options record: construction, defaults and the small operations on it.
#include "app/options.h"

#include "app/appcontext.h"
#include "grid/grid.h"
#include "image/exif/exif.h"

#include "qx/core/context.h"
#include "qx/core/log.h"

#include <QtCore/QStandardPaths>
#include <QtNetwork/QHostInfo>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

static const char k_transport_backend_key[] = "qxcamera.transport_backend";
static const char k_transport_backend_default[] = "ICC";
// Must match the default of filenameExpression in the options.h list: setDefaults takes that one,
// fixFilenameExpression this one.
static const char k_default_filename_expression[] = "LMP_[S]";

// Optional rather than a plain string because an empty text has its own meaning: it makes
// setDefaults take the branch for a system without a pictures folder, while no value means that Qt
// is asked.
static std::optional<std::string> s_test_pictures;

void options_set_test_pictures_location(const char* path)
{
    if (path)
        s_test_pictures = path;
    else
        s_test_pictures.reset();
}

// Qt's writable pictures folder; the empty text when it reports none.
static std::string options_pictures_location()
{
    if (s_test_pictures)
        return *s_test_pictures;
    return QStandardPaths::writableLocation(QStandardPaths::PicturesLocation).toStdString();
}

// ---- setting one member to its default, by member type ------------------------------------------

static void option_set(qx::String& m, const char* value) { string_set_cstr(&m, value); }
// For a text default both these plain overloads and the template below match equally well; C++
// then prefers the non-template, so strings, paths and byte buffers go through their own setters.
static void option_set(qx::Path& m, const char* value) { dirpath_set(m, value); }
static void option_set(qx::FilePath& m, const char* value) { path_set(m, value); }
// The list gives byte members a "" default just to fill the column; the value is ignored and the
// buffer emptied.
static void option_set(qx::OptionBytes& m, const char*) { buffer_clear(m); }
template <class T, class V>
static void option_set(T& m, V value)
{
    // The explicit conversion lets one template serve flags, numbers, enums and colours: the int
    // literal 20 of nodeTimeout becomes a uint32_t here.
    m = T(value);
}

// The top-level members that setDefaults computes itself or keeps carry OPTIONFLAG_NoDefault.
#define QX_OPTIONS_SET_DEFAULT(type, key, def, flags) \
    if constexpr (((flags)&OPTIONFLAG_NoDefault) == 0)  \
        option_set(key, def);
// Expects the enclosing function to name its record obj. The init column is for the declaration
// only: Preview's photoReviewTime is 0 after construction and becomes 4 here.
#define QX_OPTIONS_SET_NESTED_DEFAULT(type, key, init, def) option_set(obj.key, def);

static void options_defaults(qx::Options::Preview& obj) { QX_OPTIONS_PREVIEW(QX_OPTIONS_SET_NESTED_DEFAULT) }
static void options_defaults(qx::Options::Dashboard& obj) { QX_OPTIONS_DASHBOARD(QX_OPTIONS_SET_NESTED_DEFAULT) }
static void options_defaults(qx::Options::Filmstrip& obj) { QX_OPTIONS_FILMSTRIP(QX_OPTIONS_SET_NESTED_DEFAULT) }
static void options_defaults(qx::Options::Photodb& obj) { QX_OPTIONS_PHOTODB(QX_OPTIONS_SET_NESTED_DEFAULT) }
static void options_defaults(qx::Options::Loupe& obj) { QX_OPTIONS_LOUPE(QX_OPTIONS_SET_NESTED_DEFAULT) }
static void options_defaults(qx::Options::Liveview& obj) { QX_OPTIONS_LIVEVIEW(QX_OPTIONS_SET_NESTED_DEFAULT) }
static void options_defaults(qx::Options::Shortcuts& obj)
{
// Shortcuts are all strings, and their list has label and group columns instead of an init value,
// so they need a macro of their own.
#define QX_OPTIONS_SET_SHORTCUT(key, def, label, group) string_set_cstr(&obj.key, def);
    QX_OPTIONS_SHORTCUTS(QX_OPTIONS_SET_SHORTCUT)
#undef QX_OPTIONS_SET_SHORTCUT
}

namespace qx {

// Leaves the options themselves empty or zero; the listed defaults arrive only with setDefaults.
// The display name is copied here because setDefaults later names the photo folder after it.
Options::Options() : m_fixedPhotoPath(false), m_keepDamagedFile(false)
{
    string_copy(&m_displayName, context_app_name());
    string_copy(&m_programVersion, context_app_version());
    setPaths(string_cstr(context_data_dir()), string_cstr(context_app_id()));
    m_transportBackend.open(k_transport_backend_key, k_transport_backend_default);
}

Options::~Options() = default;

// Changes just the three stored paths; no file is moved, read or written. The stem "abc" gives
// "abc_options.json" in data_dir.
void Options::setPaths(const char* data_dir, const char* stem)
{
    path_set_joinf(m_optionsPath, data_dir, "%s_options.json", stem);
    path_set_joinf(m_scriptParametersPath, data_dir, "%s_scriptparameters.json", stem);
    path_set_joinf(m_databasePath, data_dir, "%s_db.sqlite", stem);
}

// Works on the members alone: the grid and the transport backend keep their old settings until
// apply is called. The photo folder has to be complete before the fallback folder and the script
// file, which are derived from it. With pictures folder /p and display name N the results are
// /p/N, /p/N/Backup and /p/N/script.py.
void Options::setDefaults()
{
    // The computed defaults first: the photo folder and what hangs off it, and the host name.
    const std::string pictures = options_pictures_location();
    if (pictures.empty()) {
        dirpath_set_known(photoPath, KNOWNFOLDER_Home);
        dirpath_append(photoPath, "Pictures");
    } else {
        dirpath_set_native(photoPath, pictures);
    }
    dirpath_append(photoPath, string_cstr(&m_displayName));
    stringarray_clear(photoPathHistory);
    dirpath_copy(fallbackPath, photoPath);
    dirpath_append(fallbackPath, "Backup");
    path_set_join_dir(scriptFile, photoPath, "script.py");
    string_set_std(&applicationName, QHostInfo::localHostName().toStdString());

    // Outside a template, if constexpr still compiles the branch it skips, so a member type new to
    // the list needs a fitting option_set even when it carries OPTIONFLAG_NoDefault.
    QX_OPTIONS_MEMBERS(QX_OPTIONS_SET_DEFAULT)
    options_defaults(preview);
    options_defaults(dashboard);
    options_defaults(filmstrip);
    options_defaults(photodb);
    for (Loupe& l : loupe)
        options_defaults(l);
    for (Liveview& l : liveview)
        options_defaults(l);
    options_defaults(shortcuts);

    m_version.increment();
}

// Copies field by field, so a new option that the grid needs must be added here by hand, and in
// fromGridOptions if it should also travel back. Fields of grid outside camera that are not
// assigned below keep the caller's values.
void Options::toGridOptions(gridoptions_t& grid) const
{
    cameraoptions_t& camera = grid.camera;
    // Freeing first releases what the record held, which is why it must come in initialised; the
    // init then gives camera fields not set below a defined value.
    cameraoptions_free(camera);
    cameraoptions_init(camera);
    camera.auto_connect = autoConnect;
    camera.auto_synchronise_time = autoSynchroniseTime;
    camera.auto_import = autoImport;
    camera.auto_scan_barcode = autoScanBarcode;
    camera.auto_backup = autoBackup;
    camera.overwrite_backup = overwriteBackup;
    camera.add_metadata_to_photos = addMetadataToPhotos;
    camera.restrict_barcode_format = restrictBarcodeFormat;
    camera.filter_barcode_scanning = filterBarcodeScanning;
    camera.reset_sequence_num_on_edit = resetSequenceNumOnEdit;
    camera.reset_batch_num_on_edit = resetBatchNumOnEdit;
    camera.allow_spaces_in_filename = allowSpacesInFilename;
    camera.session_num = sessionNum;
    camera.node_timeout = nodeTimeout;
    camera.default_liveview_fps = defaultLiveviewFPS;
    camera.default_video_fps = defaultVideoFPS;
    string_copy(&camera.filename_expression, &filenameExpression);
    string_copy(&camera.session_name, &sessionName);
    string_copy(&camera.unique_tag, &uniqueTag);
    string_copy(&camera.barcode, &barcode);
    string_copy(&camera.barcode_format, &barcodeFormat);
    string_clear(&camera.photo_metadata_fields);
    // photoMetadataMapping has texts for indexes 0 to 3, so this loop relies on there being at
    // most four metadata fields. A fifth needs a new case there and a new entry in the array of
    // fromGridOptions.
    for (uint32_t i = 0; i < exif_num_metadata_fields(); ++i)
        keyvaluelist_set(&camera.photo_metadata_fields, exif_metadata_field(i), string_cstr(photoMetadataMapping(i)));
    string_copy(&camera.default_storage, &defaultStorage);
    string_copy(&camera.default_focus_mode, &defaultFocusMode);
    string_copy(&camera.default_control_mode, &defaultControlMode);
    string_copy(&camera.download_path, &dirpath_str(photoPath));
    string_copy(&camera.fallback_path, &dirpath_str(fallbackPath));
    string_copy(&camera.backup_path, &dirpath_str(backupPath));
    string_copy(&camera.application_name, &applicationName);
    string_copy(&camera.barcode_camera_filter, &barcodeCameraFilter);
    grid.network_liveview_consumer = networkLiveviewConsumer;
    // Negative sizes from a hand-edited file would wrap to huge unsigned ones.
    grid.network_transfer_size = networkTransferSize > 0 ? uint32_t(networkTransferSize) : 0;
    grid.network_max_transfers = networkMaxTransfers > 0 ? uint32_t(networkMaxTransfers) : 0;
    grid.network_mode = networkMode;
    grid.network_transfer_mode = networkTransferMode;
    // Cleared before filling, so a reused record does not collect duplicates; the order, newest
    // first, is kept.
    grid.photo_path_history.clear();
    for (const string_t& entry : photoPathHistory)
        grid.photo_path_history.emplace_back(string_cstr(&entry));
}

// The counterpart of toGridOptions, but the photo folder history is not taken over either. Nothing
// is sent back to the grid and no file is written; the moved version is the sign that the options
// changed.
void Options::fromGridOptions(const gridoptions_t& grid)
{
    const cameraoptions_t& camera = grid.camera;
    dirpath_set(photoPath, camera.download_path);
    dirpath_set(fallbackPath, camera.fallback_path);
    dirpath_set(backupPath, camera.backup_path);
    filenameExpression = camera.filename_expression;
    applicationName = camera.application_name;
    sessionName = camera.session_name;
    uniqueTag = camera.unique_tag;
    barcode = camera.barcode;
    barcodeCameraFilter = camera.barcode_camera_filter;
    defaultStorage = camera.default_storage;
    defaultFocusMode = camera.default_focus_mode;
    defaultControlMode = camera.default_control_mode;
    defaultLiveviewFPS = camera.default_liveview_fps;
    defaultVideoFPS = camera.default_video_fps;
    networkLiveviewConsumer = grid.network_liveview_consumer;
    autoConnect = camera.auto_connect;
    autoSynchroniseTime = camera.auto_synchronise_time;
    autoImport = camera.auto_import;
    autoScanBarcode = camera.auto_scan_barcode;
    filterBarcodeScanning = camera.filter_barcode_scanning;
    addMetadataToPhotos = camera.add_metadata_to_photos;
    // The order must equal the cases of photoMetadataMapping, since both are indexed like
    // exif_metadata_field; a swap would store one field's mapping under another.
    qx::String* mappings[] = {&photoMetadataUserCommentMapping, &photoMetadataImageDescriptionMapping,
                              &photoMetadataCopyrightMapping, &photoMetadataArtistMapping};
    for (uint32_t i = 0; i < exif_num_metadata_fields() && i < 4; ++i)
        keyvaluelist_get(&camera.photo_metadata_fields, exif_metadata_field(i), mappings[i]);
    autoBackup = camera.auto_backup;
    overwriteBackup = camera.overwrite_backup;
    resetSequenceNumOnEdit = camera.reset_sequence_num_on_edit;
    resetBatchNumOnEdit = camera.reset_batch_num_on_edit;
    allowSpacesInFilename = camera.allow_spaces_in_filename;
    // Limits before the cast, because a larger value would turn negative: 3000000000 would become
    // -1294967296, which toGridOptions would then send as 0. With the limit it is stored as
    // 2147483647.
    networkMaxTransfers = int32_t(std::min<uint32_t>(grid.network_max_transfers, INT32_MAX));
    networkTransferSize = int32_t(std::min<uint32_t>(grid.network_transfer_size, INT32_MAX));
    networkTransferMode = grid.network_transfer_mode;
    networkMode = grid.network_mode;
    sessionNum = camera.session_num;
    nodeTimeout = camera.node_timeout;
    m_version.increment();
}

void Options::apply()
{
    m_transportBackend.setValue(&transportBackend);  // moves the entry's version only on a new text
    // Options exist without a running application in the tools and tests: the grid then has nothing.
    if (gblCtx) {
        gridoptions_t grid;
        gridoptions_init(grid);
        toGridOptions(grid);
        // Set around the call alone, so it covers listeners that run inside grid_apply_options;
        // one that runs after the call returns sees false.
        m_applying = true;
        grid_apply_options(qx::AppContext().grid(), grid);
        m_applying = false;
        gridoptions_free(grid);
    }
    // Moved last, after the backend and the grid have been handed their settings, and also when
    // there is no application context.
    m_version.increment();
}

// Builds a new list with the path in front, followed by the old entries that differ from it:
// adding C to A, B, C gives C, A, B. A null or empty path changes nothing. The version is not
// moved and the grid is not told; that takes an apply.
void Options::addPhotoPathHistory(const string_t* path)
{
    if (!path || string_is_empty(path))
        return;
    qx::Stringarray history;
    stringarray_append(history, *path);
    for (const string_t& entry : photoPathHistory) {
        // The new path already counts towards the 20. With a full history a new folder pushes out
        // the last entry, while choosing a listed one again loses none.
        if (stringarray_size(history) >= max_photo_path_history)
            break;
        if (!string_eq(&entry, path))
            stringarray_append(history, entry);
    }
    // Replaces the member only after the loop has finished reading it, and path with it, so path
    // may point at one of its entries.
    stringarray_copy(photoPathHistory, history);
}

void Options::fixFilenameExpression()
{
    // Only a text of length zero is replaced; one made of spaces stays as it is.
    if (string_is_empty(&filenameExpression))
        string_set_cstr(&filenameExpression, k_default_filename_expression);
}

// Returns a pointer to the member itself, so it shows later changes and is valid as long as this
// object. toGridOptions pairs each index with exif_metadata_field, so the case order decides which
// photo field receives which text.
const qx::String* Options::photoMetadataMapping(uint32_t index) const
{
    switch (index) {
    case 0:
        return &photoMetadataUserCommentMapping;
    case 1:
        return &photoMetadataImageDescriptionMapping;
    case 2:
        return &photoMetadataCopyrightMapping;
    case 3:
        return &photoMetadataArtistMapping;
    default:
        qx_ASSERT(false);
        return nullptr;
    }
}

}  // namespace qx
