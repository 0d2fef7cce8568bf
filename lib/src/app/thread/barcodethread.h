// "qx barcode": scans stored photos for the main thread's barcode client.
//
// Requests: ScanBarcode with BarcodeFilename, BarcodeFormat and RestrictFormat, all three required
// (they come from the client on this computer, but are read like any message: a missing field fails the
// request). The photo is decoded through the shared decoded-image cache and scanned with the thread's
// own scanner; the reply carries the text, the format and the location, or is a bare failure. One
// request at a time, in arrival order, in the frame of every worker thread.
#pragma once

#include "app/thread/workerthread.h"

#include "image/barcode/barcodescanner.h"

// The thread's state and the node's user context.
struct barcodethread_t {
    qx::BarcodeScanner scanner;
    msgwriter_t writer;
};

void barcodethread_run(void* args);
bool barcodethread_handle(msgnode_t* node, const msg_t* msg, void* userctx);
// Answers one ScanBarcode request; false when it failed (the frame then sends the bare failure).
bool barcodethread_scan(barcodethread_t* state, msgnode_t* node, const msg_t* msg);
