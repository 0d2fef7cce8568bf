// The options record: every user option of the program, its defaults, and the options file.
//
// One member per key of "%s_options.json", named after the key. The member lists below are the one
// source of the declarations, the defaults, the file order and the load and save code: a new option is
// one line in one list.
#pragma once

#include "qx/core/buffer.h"
#include "qx/core/config.h"
#include "qx/core/enums.h"
#include "qx/core/path.h"
#include "qx/core/string.h"
#include "qx/core/stringarray.h"

// colour_t, the floating-point colour of the option colours: one definition with the images'.
#include "image/image.h"

struct gridoptions_t;

// How setDefaults and load treat a top-level member.
enum : uint32_t {
    OPTIONFLAG_None = 0,
    OPTIONFLAG_NoDefault = 1,   // setDefaults leaves it alone (or computes it itself)
    OPTIONFLAG_CustomRead = 2,  // load reads it by its own rule, not the generic one
};

namespace qx {

// Opaque bytes owned by an option (window states).
struct OptionBytes : buffer_t {
    OptionBytes() { buffer_init(*this); }
    OptionBytes(const OptionBytes&) = delete;
    OptionBytes& operator=(const OptionBytes&) = delete;
    ~OptionBytes() { buffer_free(*this); }
};

}  // namespace qx

// X(type, key, default, flags): the top-level members in the order the file holds them.
// clang-format off
#define QX_OPTIONS_MEMBERS(X) \
    X(qx::Path, photoPath, "", OPTIONFLAG_NoDefault | OPTIONFLAG_CustomRead) \
    X(qx::Path, fallbackPath, "", OPTIONFLAG_NoDefault) \
    X(qx::Path, backupPath, "", OPTIONFLAG_None) \
    X(qx::FilePath, scriptFile, "", OPTIONFLAG_NoDefault) \
    X(qx::String, applicationName, "", OPTIONFLAG_NoDefault) \
    X(qx::String, sessionName, "", OPTIONFLAG_None) \
    X(qx::String, uniqueTag, "CustomTag", OPTIONFLAG_None) \
    X(qx::String, barcode, "", OPTIONFLAG_None) \
    X(qx::String, barcodeCameraFilter, "", OPTIONFLAG_None) \
    X(qx::String, barcodeFormat, "QRCode", OPTIONFLAG_None) \
    X(qx::String, photoMetadataUserCommentMapping, "Barcode", OPTIONFLAG_None) \
    X(qx::String, photoMetadataImageDescriptionMapping, "", OPTIONFLAG_None) \
    X(qx::String, photoMetadataCopyrightMapping, "", OPTIONFLAG_None) \
    X(qx::String, photoMetadataArtistMapping, "", OPTIONFLAG_None) \
    X(qx::String, customEditor, "", OPTIONFLAG_NoDefault) \
    X(qx::String, filenameExpression, "LMP_[S]", OPTIONFLAG_None) \
    X(qx::String, filenameValidation, "", OPTIONFLAG_None) \
    X(qx::String, lastVersion, "", OPTIONFLAG_None) \
    X(qx::String, language, "", OPTIONFLAG_NoDefault) \
    X(qx::String, skippedUpdateVersion, "", OPTIONFLAG_NoDefault) \
    X(qx::String, noticeID, "", OPTIONFLAG_None) \
    X(qx::String, noticeShownDate, "", OPTIONFLAG_None) \
    X(qx::String, selectedPhotoUuid, "", OPTIONFLAG_None) \
    X(qx::String, viewedPhotoUuid, "", OPTIONFLAG_None) \
    X(qx::String, defaultStorage, "Disk", OPTIONFLAG_None) \
    X(qx::String, defaultFocusMode, "Not set", OPTIONFLAG_None) \
    X(qx::String, defaultControlMode, "Both", OPTIONFLAG_None) \
    X(qx::String, networkAddress, "", OPTIONFLAG_None) \
    X(qx::String, networkMACAddress, "", OPTIONFLAG_None) \
    X(qx::String, networkDiscoveryMode, "Broadcast", OPTIONFLAG_None) \
    X(qx::String, networkMulticastGroup, "239.4.6.8", OPTIONFLAG_None) \
    X(qx::String, networkStudioKey, "", OPTIONFLAG_None) \
    X(qx::String, apiServerEndpoint, "tcp://127.0.0.1:54544", OPTIONFLAG_None) \
    X(qx::String, apiPublisherEndpoint, "tcp://127.0.0.1:54543", OPTIONFLAG_None) \
    X(qx::String, cameraSelectionMode, "Single", OPTIONFLAG_None) \
    X(qx::String, cameraSelectionGroup, "", OPTIONFLAG_None) \
    X(qx::String, transportBackend, "ICC", OPTIONFLAG_None) \
    X(qx::OptionBytes, barcodedbState, "", OPTIONFLAG_None) \
    X(qx::OptionBytes, cameradbState, "", OPTIONFLAG_None) \
    X(qx::OptionBytes, nodedbState, "", OPTIONFLAG_None) \
    X(qx::OptionBytes, photodbState, "", OPTIONFLAG_None) \
    X(bool, cameradbShowFilters, false, OPTIONFLAG_None) \
    X(qx::String, cameradbFilterStatus, "", OPTIONFLAG_None) \
    X(qx::String, cameradbFilterGroup, "", OPTIONFLAG_None) \
    X(qx::String, cameradbFilterNode, "", OPTIONFLAG_None) \
    QX_OPTIONS_FLAGS(X) \
    X(int32_t, networkPort, 54442, OPTIONFLAG_None) \
    X(int32_t, networkMaxTransfers, 4, OPTIONFLAG_None) \
    X(int32_t, networkTransferSize, 52428800, OPTIONFLAG_None) \
    X(int32_t, triggerInterval, 0, OPTIONFLAG_None) \
    X(uint32_t, nodeTimeout, 20, OPTIONFLAG_None) \
    X(uint32_t, sessionNum, 1, OPTIONFLAG_None) \
    X(uint32_t, sequenceNum, 1, OPTIONFLAG_None) \
    X(uint32_t, batchNum, 1, OPTIONFLAG_None) \
    X(uint32_t, defaultLiveviewFPS, 20, OPTIONFLAG_None) \
    X(uint32_t, defaultVideoFPS, 20, OPTIONFLAG_None) \
    X(int32_t, lineHistory, 4000, OPTIONFLAG_None) \
    X(int32_t, gridRows, 10, OPTIONFLAG_None) \
    X(int32_t, gridColumns, 10, OPTIONFLAG_None) \
    X(int32_t, quickLoupeSize, 20, OPTIONFLAG_None) \
    X(GridNetworkMode, networkMode, GRIDNETWORKMODE_P2P, OPTIONFLAG_CustomRead) \
    X(NetworkTransferMode, networkTransferMode, NETWORKTRANSFERMODE_None, OPTIONFLAG_None) \
    X(colour_t, backgroundColour, (colour_t{0.1f, 0.1f, 0.1f, 1.0f}), OPTIONFLAG_None) \
    X(colour_t, gridColour, (colour_t{1.0f, 1.0f, 1.0f, 1.0f}), OPTIONFLAG_None)

// The flags, in file order. "addMetadataToPhotos" also reads its older name "addBarcodeToMetadata".
#define QX_OPTIONS_FLAGS(X) \
    X(bool, useCustomEditor, false, OPTIONFLAG_None) \
    X(bool, wakeScreenSaver, true, OPTIONFLAG_None) \
    X(bool, checkForUpdates, true, OPTIONFLAG_None) \
    X(bool, autoConnect, true, OPTIONFLAG_None) \
    X(bool, autoLoadScript, false, OPTIONFLAG_None) \
    X(bool, autoSynchroniseTime, false, OPTIONFLAG_None) \
    X(bool, autoImport, false, OPTIONFLAG_None) \
    X(bool, autoScanBarcode, false, OPTIONFLAG_None) \
    X(bool, autoBackup, false, OPTIONFLAG_None) \
    X(bool, overwriteBackup, false, OPTIONFLAG_None) \
    X(bool, addMetadataToPhotos, false, OPTIONFLAG_CustomRead) \
    X(bool, filterBarcodeScanning, false, OPTIONFLAG_None) \
    X(bool, restrictBarcodeFormat, false, OPTIONFLAG_None) \
    X(bool, playBarcodeSound, true, OPTIONFLAG_None) \
    X(bool, playPhotoSound, false, OPTIONFLAG_None) \
    X(bool, resetSequenceNum, false, OPTIONFLAG_None) \
    X(bool, resetSequenceNumOnEdit, false, OPTIONFLAG_None) \
    X(bool, resetBatchNum, false, OPTIONFLAG_None) \
    X(bool, resetBatchNumOnEdit, false, OPTIONFLAG_None) \
    X(bool, clearTextFields, false, OPTIONFLAG_None) \
    X(bool, clearTextFieldsOnEdit, false, OPTIONFLAG_None) \
    X(bool, autofillSessionName, false, OPTIONFLAG_None) \
    X(bool, autofillUniqueTag, false, OPTIONFLAG_None) \
    X(bool, enableAPI, false, OPTIONFLAG_None) \
    X(bool, enableNetwork, false, OPTIONFLAG_None) \
    X(bool, apiLiveviewConsumer, false, OPTIONFLAG_None) \
    X(bool, networkSendDiscovery, true, OPTIONFLAG_None) \
    X(bool, networkDistributeOptions, false, OPTIONFLAG_None) \
    X(bool, networkLiveviewConsumer, false, OPTIONFLAG_None) \
    X(bool, networkPriorityMode, false, OPTIONFLAG_None) \
    X(bool, showGrid, false, OPTIONFLAG_None) \
    X(bool, showHistogram, true, OPTIONFLAG_None) \
    X(bool, showHighlights, false, OPTIONFLAG_None) \
    X(bool, showPhotosOnCard, true, OPTIONFLAG_None) \
    X(bool, showMismatchWarning, true, OPTIONFLAG_None) \
    X(bool, showCameraLostPopup, true, OPTIONFLAG_None) \
    X(bool, showDropboxWarning, false, OPTIONFLAG_None) \
    X(bool, noticeDismissed, false, OPTIONFLAG_None) \
    X(bool, showAutoScanBarcodeWarning, true, OPTIONFLAG_None) \
    X(bool, legacyShortcuts, true, OPTIONFLAG_None) \
    X(bool, showFilmstripPanel, true, OPTIONFLAG_None) \
    X(bool, showToolPanels, true, OPTIONFLAG_None) \
    X(bool, applyPhotoRotation, true, OPTIONFLAG_None) \
    X(bool, applyCameraRotation, false, OPTIONFLAG_None) \
    X(bool, mouseWheelFocus, true, OPTIONFLAG_None) \
    X(bool, startMinimised, false, OPTIONFLAG_None) \
    X(bool, validateFilenames, false, OPTIONFLAG_None) \
    X(bool, confirmDeleteOperations, true, OPTIONFLAG_None) \
    X(bool, deleteFilesFromDisk, false, OPTIONFLAG_None) \
    X(bool, allowSpacesInFilename, false, OPTIONFLAG_None)

// The nested records: X(type, key, value after construction, default).
#define QX_OPTIONS_PREVIEW(X) \
    X(bool, showInfo, false, true) \
    X(bool, showGrid, false, false) \
    X(bool, showHistogram, false, true) \
    X(bool, showHighlights, false, false) \
    X(bool, showLiveview, false, true) \
    X(bool, applyPhotoRotation, false, true) \
    X(bool, applyCameraRotation, false, false) \
    X(bool, autoViewPhoto, false, true) \
    X(int32_t, photoReviewTime, 0, 4) \
    X(int32_t, liveviewTransparency, 0, 100) \
    X(int32_t, liveviewBrightness, 0, 100) \
    X(int32_t, gridRows, 0, 8) \
    X(int32_t, gridColumns, 0, 8) \
    X(colour_t, backgroundColour, (colour_t{}), (colour_t{0.0f, 0.0f, 0.0f, 1.0f})) \
    X(colour_t, gridColour, (colour_t{}), (colour_t{1.0f, 1.0f, 1.0f, 1.0f}))

#define QX_OPTIONS_DASHBOARD(X) \
    X(bool, showInfo, false, true) \
    X(bool, showAbsent, false, false) \
    X(bool, showLiveview, false, true) \
    X(bool, highlightWarnings, false, true) \
    X(bool, filterByGroup, false, false) \
    X(bool, filterByNode, false, false) \
    X(bool, showFilters, false, false) \
    X(bool, reverseSort, false, false) \
    X(qx::String, sortField, "", "") \
    X(qx::String, filterStatus, "", "") \
    X(bool, applyPhotoRotation, false, true) \
    X(bool, applyCameraRotation, false, false) \
    X(bool, showPhotos, false, true) \
    X(int32_t, photoReviewTime, 0, 4) \
    X(int32_t, liveviewTransparency, 0, 100) \
    X(int32_t, liveviewBrightness, 0, 100) \
    X(qx::String, filterGroup, "", "") \
    X(qx::String, filterNode, "", "")

#define QX_OPTIONS_FILMSTRIP(X) \
    X(bool, showInfo, false, true) \
    X(bool, showDetails, false, false) \
    X(bool, showFilters, false, false) \
    X(bool, showHistogram, false, false) \
    X(bool, applyPhotoRotation, false, true) \
    X(bool, applyCameraRotation, false, false) \
    X(LayoutMode, layoutMode, LAYOUTMODE_Automatic, LAYOUTMODE_Automatic) \
    X(int32_t, gridColumns, 8, 8) \
    X(qx::String, filterCamera, "", "") \
    X(qx::String, filterGroup, "", "") \
    X(qx::String, filterImageType, "", "") \
    X(qx::String, filterSessionName, "", "") \
    X(qx::String, filterRating, "", "") \
    X(int32_t, filterBatchNum, -1, -1) \
    X(int32_t, filterSessionNum, -1, -1) \
    X(qx::String, sortField, "", "") \
    X(bool, reverseSort, false, false)

#define QX_OPTIONS_PHOTODB(X) \
    X(bool, showFilters, false, false) \
    X(qx::String, filterCamera, "", "") \
    X(qx::String, filterGroup, "", "") \
    X(qx::String, filterImageType, "", "") \
    X(qx::String, filterSessionName, "", "") \
    X(qx::String, filterRating, "", "") \
    X(qx::String, filterLocation, "", "") \
    X(int32_t, filterBatchNum, -1, -1) \
    X(int32_t, filterSessionNum, -1, -1)

#define QX_OPTIONS_LOUPE(X) \
    X(bool, showPhotoName, false, false) \
    X(bool, showInfo, false, false) \
    X(float, centerX, 0.5f, 0.5f) \
    X(float, centerY, 0.5f, 0.5f) \
    X(int32_t, zoom, 100, 100)

#define QX_OPTIONS_LIVEVIEW(X) \
    X(qx::String, camera, "", "") \
    X(qx::String, overlayImage, "", "") \
    X(bool, mouseWheelFocus, false, true) \
    X(bool, showIndicator, false, true) \
    X(bool, showStatistics, false, false) \
    X(bool, applyPhotoRotation, false, false) \
    X(bool, applyCameraRotation, false, true) \
    X(bool, applyMirror, false, false) \
    X(bool, showOverlay, false, false) \
    X(bool, showGrid, false, false) \
    X(int32_t, brightnessBoost, 0, 100) \
    X(int32_t, overlayTransparency, 0, 50) \
    X(int32_t, gridRows, 0, 8) \
    X(int32_t, gridColumns, 0, 8)

// The keyboard commands in their fixed order: X(key, default key, label, group). The key is at once
// the member of "shortcuts", the command action's object name and the command hub's slot or signal;
// the default key is Qt's portable key-sequence text ("" for none); the label (English) and the group
// heading are what the shortcut set and the Options dialog show. The shortcut set, the Options dialog
// and setDefaults all read this one list.
#define QX_OPTIONS_SHORTCUTS(X) \
    X(cameraShoot, "F5", "Take photo", "Camera") \
    X(cameraAutofocus, "F6", "Auto focus", "Camera") \
    X(cameraMultiShoot, "F7", "Take multi camera photos", "Camera") \
    X(runScript, "F8", "Run script", "Camera") \
    X(cameraPressShutterButton, "", "Press and release shutter button", "Camera") \
    X(cameraConnect, "", "Connect camera", "Camera") \
    X(cameraDisconnect, "", "Disconnect camera", "Camera") \
    X(cameraIdentify, "", "Identify camera", "Camera") \
    X(detectCameras, "", "Detect cameras", "Camera") \
    X(cameraIncrAperture, "", "Increment aperture", "Camera property") \
    X(cameraDecrAperture, "", "Decrement aperture", "Camera property") \
    X(cameraIncrShutterSpeed, "", "Increment shutter speed", "Camera property") \
    X(cameraDecrShutterSpeed, "", "Decrement shutter speed", "Camera property") \
    X(cameraIncrISO, "", "Increment ISO", "Camera property") \
    X(cameraDecrISO, "", "Decrement ISO", "Camera property") \
    X(cameraIncrExposure, "", "Increment exposure compensation", "Camera property") \
    X(cameraDecrExposure, "", "Decrement exposure compensation", "Camera property") \
    X(cameraIncrQuality, "", "Increment photo quality", "Camera property") \
    X(cameraDecrQuality, "", "Decrement photo quality", "Camera property") \
    X(cameraIncrProgramMode, "", "Increment program mode", "Camera property") \
    X(cameraDecrProgramMode, "", "Decrement program mode", "Camera property") \
    X(cameraIncrMeteringMode, "", "Increment metering mode", "Camera property") \
    X(cameraDecrMeteringMode, "", "Decrement metering mode", "Camera property") \
    X(cameraIncrFocusMode, "", "Increment auto focus mode", "Camera property") \
    X(cameraDecrFocusMode, "", "Decrement auto focus mode", "Camera property") \
    X(cameraIncrDriveMode, "", "Increment drive mode", "Camera property") \
    X(cameraDecrDriveMode, "", "Decrement drive mode", "Camera property") \
    X(cameraIncrWhiteBalance, "", "Increment white balance", "Camera property") \
    X(cameraDecrWhiteBalance, "", "Decrement white balance", "Camera property") \
    X(cameraIncrColourTemperature, "", "Increment colour temperature", "Camera property") \
    X(cameraDecrColourTemperature, "", "Decrement colour temperature", "Camera property") \
    X(cameraIncrStorage, "", "Increment storage mode", "Camera property") \
    X(cameraDecrStorage, "", "Decrement storage mode", "Camera property") \
    X(cameraIncrMirrorLockup, "", "Increment mirror lockup", "Camera property") \
    X(cameraDecrMirrorLockup, "", "Decrement mirror lockup", "Camera property") \
    X(cameraIncrPixelShiftMode, "", "Increment pixel shift mode", "Camera property") \
    X(cameraDecrPixelShiftMode, "", "Decrement pixel shift mode", "Camera property") \
    X(cameraIncrControlMode, "", "Increment control mode", "Camera property") \
    X(cameraDecrControlMode, "", "Decrement control mode", "Camera property") \
    X(cameraLiveviewFocusNear1, "", "Focus nearer, small step", "Live view focus") \
    X(cameraLiveviewFocusNear2, "", "Focus nearer, medium step", "Live view focus") \
    X(cameraLiveviewFocusNear3, "", "Focus nearer, large step", "Live view focus") \
    X(cameraLiveviewFocusFar1, "", "Focus farther, small step", "Live view focus") \
    X(cameraLiveviewFocusFar2, "", "Focus farther, medium step", "Live view focus") \
    X(cameraLiveviewFocusFar3, "", "Focus farther, large step", "Live view focus") \
    X(photoView, "", "View photo", "Photo") \
    X(photoDownload, "", "Download photo", "Photo") \
    X(photoReshoot, "", "Reshoot photo with same name", "Photo") \
    X(photoHide, "", "Hide photo", "Photo") \
    X(photoUnhide, "", "Unhide photo", "Photo") \
    X(barcodeActivate, "", "Activate barcode", "Photo") \
    X(toggleFullScreen, "F2", "Toggle full screen", "Application") \
    X(showOptions, "Ctrl+O", "Show options window", "Application") \
    X(gotoBarcodeField, "F9", "Go to barcode field", "Application") \
    X(showWindowPreview, "", "Show Preview window", "Application") \
    X(showWindowDashboard, "", "Show Dashboard window", "Application") \
    X(showWindowFilmstrip, "", "Show Filmstrip window", "Application") \
    X(showWindowPhotos, "", "Show Photos window", "Application") \
    X(showWindowCameras, "", "Show Cameras window", "Application") \
    X(showWindowBarcodes, "", "Show Barcodes window", "Application") \
    X(showWindowBackup, "", "Show Backup window", "Application") \
    X(showWindowNetwork, "", "Show Network window", "Application") \
    X(showWindowCameraControls, "", "Show Camera Controls window", "Application") \
    X(showWindowScriptControls, "", "Show Script Controls window", "Application") \
    X(showWindowTriggerControls, "", "Show Trigger Controls window", "Application") \
    X(showWindowSession, "", "Show Session window", "Application") \
    X(showWindowPresets, "", "Show Presets window", "Application") \
    X(showWindowLoupe1, "", "Show Loupe 1 window", "Application") \
    X(showWindowLoupe2, "", "Show Loupe 2 window", "Application") \
    X(showWindowLiveView1, "", "Show Live View 1 window", "Application") \
    X(showWindowLiveView2, "", "Show Live View 2 window", "Application") \
    X(showWindowLiveView3, "", "Show Live View 3 window", "Application") \
    X(showWindowLiveView4, "", "Show Live View 4 window", "Application") \
    X(showWindowLog, "", "Show Log window", "Application")
// clang-format on

#define QX_OPTIONS_DECLARE_NESTED(type, key, init, def) type key = init;

namespace qx {

class Options {
public:
    struct Preview {
        QX_OPTIONS_PREVIEW(QX_OPTIONS_DECLARE_NESTED)
    };
    struct Dashboard {
        QX_OPTIONS_DASHBOARD(QX_OPTIONS_DECLARE_NESTED)
    };
    struct Filmstrip {
        QX_OPTIONS_FILMSTRIP(QX_OPTIONS_DECLARE_NESTED)
    };
    struct Photodb {
        QX_OPTIONS_PHOTODB(QX_OPTIONS_DECLARE_NESTED)
    };
    struct Loupe {
        QX_OPTIONS_LOUPE(QX_OPTIONS_DECLARE_NESTED)
    };
    struct Liveview {
        QX_OPTIONS_LIVEVIEW(QX_OPTIONS_DECLARE_NESTED)
    };
    struct Shortcuts {
#define QX_OPTIONS_DECLARE_SHORTCUT(key, def, label, group) qx::String key;
        QX_OPTIONS_SHORTCUTS(QX_OPTIONS_DECLARE_SHORTCUT)
#undef QX_OPTIONS_DECLARE_SHORTCUT
    };

    static constexpr uint32_t num_loupes = 2;
    static constexpr uint32_t num_liveviews = 4;
    static constexpr uint32_t max_photo_path_history = 20;

    // Every member empty or zero; the three file paths in the core's data folder, named from the
    // application's lower-case identifier; the transport-backend key of the configuration store.
    Options();
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    virtual ~Options();

    // Points the options, script-parameters and database files at "<stem>_options.json",
    // "<stem>_scriptparameters.json" and "<stem>_db.sqlite" in the folder.
    void setPaths(const char* data_dir, const char* stem);

    // Every option back to its default, except customEditor, language and skippedUpdateVersion.
    void setDefaults();
    // Puts a chosen photo folder first in the history (at most 20 entries, no copy of it kept).
    void addPhotoPathHistory(const string_t* path);
    // An empty photo-name expression becomes the default one again.
    void fixFilenameExpression();
    // The mapping text of photo-metadata field 0..3; null (and a failed assertion) for any other.
    const qx::String* photoMetadataMapping(uint32_t index) const;

    // Hands the settings on (the transport backend to the configuration store, the camera, naming,
    // download and network settings to the grid) and moves the change stamp, so that the next logic
    // update applies the main thread's services again. Callers write the members first; the options
    // file is not written.
    void apply();
    // The grid's options record from these options (an initialised record is overwritten).
    void toGridOptions(gridoptions_t& options) const;
    // Takes options that arrived through the grid. The barcode format and its restriction stay this
    // computer's own; the next apply sends them again.
    void fromGridOptions(const gridoptions_t& options);

    // Reads the options file over the current values; the outcome is logged.
    void load();
    // Writes the options file through a temporary file; the outcome is logged.
    void save();

#define QX_OPTIONS_DECLARE(type, key, def, flags) type key{};
    QX_OPTIONS_MEMBERS(QX_OPTIONS_DECLARE)
#undef QX_OPTIONS_DECLARE
    qx::Stringarray photoPathHistory;
    Preview preview;
    Dashboard dashboard;
    Filmstrip filmstrip;
    Photodb photodb;
    Loupe loupe[num_loupes];
    Liveview liveview[num_liveviews];
    Shortcuts shortcuts;

    // Moves on every change of the options as a whole (defaults, load, save, apply).
    qx::Version m_version;
    qx::FilePath m_optionsPath;
    qx::FilePath m_scriptParametersPath;
    qx::FilePath m_databasePath;
    qx::Config m_transportBackend;

    // What the options need of the product: taken from the core context at construction.
    qx::String m_displayName;     // the photo folder's name under the pictures folder
    qx::String m_programVersion;  // stored in lastVersion by every load
    bool m_fixedPhotoPath;        // photoPath is never read from the file

    // A load found text that is not JSON: the first save keeps that file as "<options file>.bad"
    // before replacing it, so one typo does not cost every setting.
    bool m_keepDamagedFile;

    // apply is handing these options to the grid: what the grid tells its listeners meanwhile is them.
    bool m_applying = false;
};

}  // namespace qx

// For tests: the pictures folder setDefaults uses in place of Qt's; an empty text acts as a system
// where Qt reports none, null restores Qt's answer.
void options_set_test_pictures_location(const char* path);
