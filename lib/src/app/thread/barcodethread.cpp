/*
 * Serves ScanBarcode requests on a worker thread: decodes the named image, scans it and replies
 * with the text, the format and the location found. barcodethread_run owns the state, whose
 * scanner and writer are used again from request to request. A failure at any step returns false
 * to the caller of barcodethread_scan.
 */
#include "app/thread/barcodethread.h"

#include "image/imageresource.h"

#include "qx/core/enums.h"
#include "qx/core/log.h"
#include "qx/core/string.h"

bool barcodethread_scan(barcodethread_t* state, msgnode_t* node, const msg_t* msg)
{
    string_t filename, wanted, text, format;
    string_init(&filename);
    string_init(&wanted);
    string_init(&text);
    string_init(&format);
    bool restrict_format = false;
    const msgdata_t* body = msg_data(msg);
    bool ok = msgdata_find_str(body, nullptr, BARCODEFIELD_BarcodeFilename, &filename) &&
              msgdata_find_str(body, nullptr, BARCODEFIELD_BarcodeFormat, &wanted) &&
              msgdata_find_bool(body, nullptr, BARCODEFIELD_RestrictFormat, &restrict_format);
    // The format field must be present even when it is not used, since the lookup above already
    // required it.
    if (ok && !restrict_format)
        string_clear(&wanted);  // every format

    imageresource_t image;
    // Initialised outside the chain below, so that the free at the end is valid even when a
    // missing field skips the decoding.
    imageresource_init(image);
    barcodelocation_t where{};
    // The order matters: the scanner gets the image only after decoding succeeded and the image
    // pointer proved non-null.
    ok = ok && imageresource_decode(image, string_cstr(&filename)) && imageresource_image(image) &&
         barcodescanner_scan(&state->scanner, imageresource_image(image), string_cstr(&wanted), &text, &format, &where);
    if (ok) {
        msgwriter_t& w = state->writer;
        // The chain has no early return, so the unlock is reached even when adding a field fails.
        msgwriter_lock(w);
        ok = msgwriter_begin(w, msg_id(msg), MSGDATATYPE_Object) &&
             msgwriter_add_str(w, BARCODEFIELD_BarcodeInfo, &text) &&
             msgwriter_add_str(w, BARCODEFIELD_BarcodeFormat, &format) &&
             msgwriter_add_f32(w, BARCODEFIELD_BarcodeLocationLeft, where.left) &&
             msgwriter_add_f32(w, BARCODEFIELD_BarcodeLocationTop, where.top) &&
             msgwriter_add_f32(w, BARCODEFIELD_BarcodeLocationRight, where.right) &&
             msgwriter_add_f32(w, BARCODEFIELD_BarcodeLocationBottom, where.bottom) &&
             workerthread_reply(node, msg, w, true);
        msgwriter_unlock(w);
    }
    imageresource_free(image);
    string_free(&filename);
    string_free(&wanted);
    string_free(&text);
    string_free(&format);
    return ok;
}

namespace {

bool barcodethread_serve(msgnode_t* node, const msg_t* msg, void* userctx)
{
    return barcodethread_scan(static_cast<barcodethread_t*>(userctx), node, msg);
}

}  // namespace

bool barcodethread_handle(msgnode_t* node, const msg_t* msg, void* userctx)
{
    return workerthread_handle(node, msg, userctx, BARCODEMSG_ScanBarcode, &barcodethread_serve);
}

void barcodethread_run(void* data)
{
    msgnode_t* node = workerargs_node(data);
    if (!node)
        return;

    // The node keeps no display name: nothing else on this thread needs one.
    barcodethread_t state;
    msgwriter_init(state.writer);
    // The state must outlive the serving, as the handler works on it through this pointer.
    if (msgnode_attach(*node, &barcodethread_handle, &state))
        workerthread_serve();
    msgwriter_free(state.writer);
    msgnode_detach(*node);
}
