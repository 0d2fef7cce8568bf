// The camera session state that every camera-side thread shares: the camera options, the next sequence
// and batch numbers, and the compiled barcode camera filter. It names new photos through the photo-name
// template, renames a photo that carried a barcode, says whether a camera's photos are scanned for
// barcodes and computes the text of photo metadata fields from their configured sources.
//
// Concurrency: one process-wide state behind one mutex. Every member function holds it for its whole
// run, template expansion and the database look-up of the camera's name and group included, so no caller
// sees a half-updated counter and every sequence number is handed out exactly once. Callers are the
// camera thread (options, numbers), the transport and latch workers (naming, saving) and the main thread
// (clearing at stop). Handles are cheap and made on the stack; they all reach the same state.
#pragma once

#include "qx/camera/camera.h"
#include "qx/camera/cameraoptions.h"
#include "qx/camera/photo.h"
#include "qx/core/base.h"
#include "qx/core/enums.h"
#include "qx/core/msg.h"
#include "qx/core/string.h"

struct camerastate_t;

// The sources that can feed a photo metadata field: "None", "Barcode", "SessionName", "UniqueTag",
// "CameraName", "CameraGroup".
uint32_t photometadata_num_sources();
// An index of photometadata_num_sources() or more gives the empty text (and an assertion report).
const string_t* photometadata_source_key(uint32_t index);
const string_t* photometadata_source_label(uint32_t index);
const string_t* photometadata_default_source();

namespace qx {

class CameraContext {
public:
    // With ensureOptions, options that are not loaded yet (first use, or after clearOptions) are set to
    // their defaults and marked loaded.
    explicit CameraContext(bool ensureOptions = true);
    CameraContext(const CameraContext&) = delete;
    CameraContext& operator=(const CameraContext&) = delete;
    virtual ~CameraContext();

    // Takes the option fields present in a message's object data; true when something changed.
    bool applyOptions(const msgdata_t* data);
    // Back to not loaded (defaults), and the cached filter forgotten. Run at application stop.
    void clearOptions();

    void setSequenceNum(uint32_t value);
    void setBatchNum(uint32_t value);
    uint32_t sequenceNum();
    uint32_t batchNum();

    bool autoConnect();
    bool autoSynchroniseTime();
    bool autoImport();
    bool addBarcodeToMetadata();
    uint32_t defaultLiveviewFPS();
    uint32_t defaultVideoFPS();
    String downloadPath();
    String fallbackPath();
    // The value applied at connect: DefaultFocusMode, DefaultStorage or DefaultControlMode for those
    // three types, empty for every other.
    void defaultPropertyValue(CameraPropertyType type, string_t* out);

    // Numbers and names a new photo. primary, when given, is the first file of the same capture (the JPEG
    // of a RAW plus JPEG pair): the photo then shares its session, sequence and batch numbers.
    void namePhoto(const camera_t& camera, const photo_t* primary, photo_t& photo);
    // Takes the barcode found in the photo into the session (the Barcode option), restarts the numbers
    // when the options say so, and names the photo again.
    void applyBarcode(camera_t& camera, photo_t& photo);
    // Whether the camera's photos are scanned for barcodes, and with which format restriction.
    bool barcodeScanSettings(const string_t* cameraKey, bool* restrictFormat, string_t* format);
    // The source key configured for a metadata field name; empty when it has none.
    void metadataSource(const string_t* field, string_t* sourceKey);
    // The text of one metadata source for a photo (the photo's extension appended, as every expansion).
    void metadataValue(const camera_t& camera, const photo_t& photo, const string_t* sourceKey, string_t* value);

private:
    camerastate_t* m_state;
};

}  // namespace qx
