// The main thread's barcode client: its "barcode" node, the scans it has sent to "qx barcode", and the
// live-view frames it scans itself.
//
// A found barcode becomes the session's barcode (the option `barcode`, which names the photos that
// follow) and may restart the sequence and batch numbers; every scanned photo is told its result. The
// client, its pool and its scanner are used on the main thread only; replies arrive there through the
// main thread's dispatch.
#pragma once

#include "image/barcode/barcodescanner.h"

#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/core/taskpool.h"

#include "qx/core/enums.h"

#include <cstdint>
#include <vector>

namespace qx {

class Barcode {
public:
    Barcode();
    virtual ~Barcode();
    Barcode(const Barcode&) = delete;
    Barcode& operator=(const Barcode&) = delete;

    // Names and attaches the "barcode" node on the calling (main) thread.
    bool open();
    // Drops pending scans and detaches the node; nothing when not open.
    void close();

    // Asks "qx barcode" to scan a stored photo (a row id of the photos table); ids of 0 or less are
    // ignored.
    void scanPhoto(int64_t photoId);
    // A photo selection: Single scans the primary photo, Multiple each listed photo in list order, All
    // every photo of the catalogue in the order the database returns them; anything else nothing.
    void scanPhotos(PhotoSelectionMode mode, int64_t primary, const std::vector<int64_t>& photoIds);
    // Scans a live-view frame at once on the calling thread; true when a barcode was found.
    bool scanImage(const decodedimage_t* image, int64_t cameraId);

    // The node's reply handler.
    static bool handleReply(msgnode_t* node, const msg_t* msg, void* userctx);

    uint64_t numPending() const { return array_size(m_pool.tasks); }

private:
    void applyReply(const msg_t* msg);

    msgnode_t m_node;
    msgwriter_t m_writer;
    taskpool_t<int64_t> m_pool;  // payload: the photo id
    BarcodeScanner m_scanner;
};

}  // namespace qx
