/*
 * Turns found barcodes into session state by two paths. A stored photo becomes a task in the pool
 * and a request to the barcode thread; the reply comes back through the node's handler, is matched
 * to its task and reaches the grid and the log. A live-view frame needs no task or message: it is
 * scanned in place and its result applied before the call returns. Both paths end in the same
 * options and grid counters. The node has to be attached by open before requests are sent, since
 * replies are delivered through it.
 */
#include "barcode/barcode_client.h"

#include "app/appcontext.h"
#include "app/options.h"

#include "qx/core/enums.h"
#include "qx/core/log.h"
#include "qx/db/schemacontext.h"

namespace qx {

namespace {

// A found barcode becomes the session barcode; the options are applied so that every node and the
// camera context see it.
void barcode_set_session(Options* options, const string_t* text)
{
    // An unchanged barcode stops here, so scanning several photos of the same object does not
    // apply the options again each time.
    if (!options || string_eq(&options->barcode, text))
        return;
    string_copy(&options->barcode, text);
    options->apply();
}

// The grid keeps a location as a rectangle from its smallest to its largest corner.
rect_t barcode_rect(const barcodelocation_t& where)
{
    // Nothing is swapped here: the scanner has to deliver left <= right and top <= bottom for the
    // result to run from the smallest to the largest corner.
    return rect_t{vec2_t{where.left, where.top}, vec2_t{where.right, where.bottom}};
}

}  // namespace

Barcode::Barcode()
{
    msgnode_init(m_node);
    msgwriter_init(m_writer);
    taskpool_init(m_pool);
}

Barcode::~Barcode()
{
    // Closing comes first because it still walks the pool and uses the node, which the next lines
    // free.
    close();
    taskpool_free(m_pool);
    msgwriter_free(m_writer);
    msgnode_free(m_node);
}

bool Barcode::open()
{
    msgnode_set_name(msgnode_id(m_node), "barcode");
    return msgnode_attach(m_node, &Barcode::handleReply, this);
}

void Barcode::close()
{
    const uint64_t pending = array_size(m_pool.tasks);
    if (pending > 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "discarding %llu barcode scan requests",
                   static_cast<unsigned long long>(pending));
    // Once its task is discarded, a scan whose reply still arrives is dropped in applyReply,
    // because the lookup by id finds nothing.
    for (uint64_t i = 0; i < pending; i++)
        task_discard(*array_get(m_pool.tasks, i));
    taskpool_collect(m_pool);
    // The test makes a second close harmless, as happens when the destructor follows an explicit
    // close.
    if (msgnode_is_attached(m_node))
        msgnode_detach(m_node);
}

void Barcode::scanPhoto(int64_t photoId)
{
    if (photoId <= 0)
        return;
    AppContext app;
    msgnode_t* thread = app.logic().startBarcodeThread();
    if (!thread)
        return;  // the starter logged why
    // The task carries the photo id across the thread boundary: its mapping travels with the
    // request, and the reply's user id leads back to it.
    task_t<int64_t>* task = taskpool_create(m_pool);
    if (!task) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to create barcode request");
        return;
    }
    *task_data(task) = photoId;

    Options* options = app.options();
    const PhotoRecord photo = SchemaContext().getPhoto(PhotoId(photoId));
    const String empty;
    msgwriter_lock(m_writer);
    msg_t* request = nullptr;
    // The && chain stops at the first step that fails, so a request that could not be built
    // completely is not sent. Without options the format is empty and the restriction off.
    const bool sent = msgwriter_begin(m_writer, BARCODEMSG_ScanBarcode, MSGDATATYPE_Object) &&
                      msgwriter_add_str(m_writer, BARCODEFIELD_BarcodeFilename, &photo.filename) &&
                      msgwriter_add_str(m_writer, BARCODEFIELD_BarcodeFormat, options ? &options->barcodeFormat : &empty) &&
                      msgwriter_add_bool(m_writer, BARCODEFIELD_RestrictFormat, options && options->restrictBarcodeFormat) &&
                      msgwriter_end(m_writer, &request) && request &&
                      msgnode_request(m_node, msgnode_id(*thread), task_mapping(task), request);
    msgwriter_unlock(m_writer);
    if (!sent) {
        // No reply will come for an unsent request, so the task is completed as failed here
        // instead of in applyReply.
        task_complete(task, false);
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to send barcode request");
    }
    // Reached after success as well: the release ends only this function's use of the task, which
    // applyReply looks up again by its id.
    taskpool_release(m_pool, task);
}

void Barcode::scanPhotos(PhotoSelectionMode mode, int64_t primary, const std::vector<int64_t>& photoIds)
{
    switch (mode) {
    case PHOTOSELECTION_Single: scanPhoto(primary); break;
    case PHOTOSELECTION_Multiple:
        // Each photo gets its own request and task, so one that cannot be sent is logged and the
        // following ones still go out.
        for (int64_t id : photoIds)
            scanPhoto(id);
        break;
    case PHOTOSELECTION_All:
        for (PhotoId id : SchemaContext().getAllPhotoIds())
            scanPhoto(id.id);
        break;
    default: break;
    }
}

bool Barcode::handleReply(msgnode_t*, const msg_t* msg, void* userctx)
{
    qx_ASSERT(msg != nullptr && userctx != nullptr);
    if (!msg || !userctx)
        return false;
    // The conditions are asserted and then tested again, so an unexpected message is refused even
    // where the assertion does not stop the program.
    qx_ASSERT(msg_type(msg) == MSGTYPE_Reply && msg_id(msg) == BARCODEMSG_ScanBarcode);
    if (msg_type(msg) != MSGTYPE_Reply || msg_id(msg) != BARCODEMSG_ScanBarcode)
        return false;
    static_cast<Barcode*>(userctx)->applyReply(msg);
    return true;
}

void Barcode::applyReply(const msg_t* msg)
{
    task_t<int64_t>* task = msg_user_id(msg) != 0 ? taskpool_find(m_pool, msg_user_id(msg)) : nullptr;
    if (!task)
        return;  // a reply for a scan that was discarded
    // A nack completes the task as failed; further down it is handled like a scan that found
    // nothing.
    task_complete(task, !msg_is_nack(msg));
    const int64_t photoId = *task_data(task);

    String text, format;
    barcodelocation_t where{};
    const msgdata_t* body = msg_data(msg);
    // Both the text and the format must be present; the location fields read below are optional
    // and do not affect the result.
    const bool found = !msg_is_nack(msg) && body && msgdata_find_str(body, nullptr, BARCODEFIELD_BarcodeInfo, &text) &&
                       msgdata_find_str(body, nullptr, BARCODEFIELD_BarcodeFormat, &format);
    if (found) {
        msgdata_find_f32(body, nullptr, BARCODEFIELD_BarcodeLocationLeft, &where.left);
        msgdata_find_f32(body, nullptr, BARCODEFIELD_BarcodeLocationTop, &where.top);
        msgdata_find_f32(body, nullptr, BARCODEFIELD_BarcodeLocationRight, &where.right);
        msgdata_find_f32(body, nullptr, BARCODEFIELD_BarcodeLocationBottom, &where.bottom);
    }

    AppContext app;
    Options* options = app.options();
    grid_t& grid = app.grid();
    const bool resetSequence = options && options->resetSequenceNumOnEdit;
    const bool resetBatch = options && options->resetBatchNumOnEdit;
    if (found) {
        barcode_set_session(options, &text);
        // The scanned photo is number 1 of the new barcode; the next one is 2.
        if (resetSequence)
            grid_set_sequence_num(grid, 2);
        if (resetBatch)
            grid_set_batch_num(grid, 2);
    }
    // The session barcode was updated above, so the grid gets the new text. With "A1" as the
    // session barcode, a scan finding "B2" passes "B2", while a scan finding nothing passes "A1"
    // with found false.
    grid_set_photo_barcode(grid, photoId, found, options ? options->barcode.c_str() : text.c_str(), format.c_str(),
                           barcode_rect(where), resetSequence, resetBatch);

    const PhotoRecord photo = SchemaContext().getPhoto(PhotoId(photoId));
    if (found)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "scanned barcode from photo: \"%s\" - %s", text.c_str(), photo.name.c_str());
    else
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "no barcode found: %s", photo.name.c_str());
    taskpool_release(m_pool, task);
}

bool Barcode::scanImage(const decodedimage_t* image, int64_t cameraId)
{
    AppContext app;
    Options* options = app.options();
    const char* restriction = options && options->restrictBarcodeFormat ? options->barcodeFormat.c_str() : "";
    String text, format;
    barcodelocation_t where{};
    // The scan runs on the calling thread, which waits for it; on failure neither the session
    // barcode nor the counters are touched.
    if (!barcodescanner_scan(&m_scanner, image, restriction, &text, &format, &where)) {
        log_write(LOGLEVEL_Info, LOGCATEGORY_App, "no barcode found");
        return false;
    }
    barcode_set_session(options, &text);
    // The frame is no photo: the next photo taken is number 1 of the new barcode.
    if (options && options->resetSequenceNumOnEdit)
        grid_set_sequence_num(app.grid(), 1);
    if (options && options->resetBatchNumOnEdit)
        grid_set_batch_num(app.grid(), 1);
    grid_add_barcode(app.grid(), cameraId, text.c_str(), format.c_str(), barcode_rect(where));
    return true;
}

}  // namespace qx
