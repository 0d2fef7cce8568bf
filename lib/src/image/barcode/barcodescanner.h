// Barcode scanning: reads one barcode or QR code from a decoded image with ZXing-cpp.
//
// Input: a decoded photo or live-view frame (pixels already checked by its decoder), any of the four
// pixel formats, or a JPEG's luminance decoded straight into the scanner's grey image (a camera's
// bytes, untrusted: the JPEG codec checks them, and a damaged file decodes to nothing or to grey
// rows). The reader sees one grey copy of the image and its halved copies while a side exceeds 511
// pixels, all made before the first read. A copy of more than a megapixel is read only in its areas busy
// the way codes are, with edges in at most two directions at right angles (see barcodescanner.cpp): a
// read costs the same for every pixel, and a real photo, textured almost everywhere, would otherwise
// cost its camera about a processor-second. The result is the one the reads give taken in the
// order of the sizes, largest first, and of the areas within a size. The areas of a large copy are
// read without the reader's own downscaling: its halved copies are read after it anyway.
//
// Threads: every thread that scans owns its scanner; its work images keep their memory from scan to
// scan and are never shared. A scan starts up to BARCODESCANNER_MAX_HELPERS threads of its own that
// decode bands of the JPEG, mark where codes may lie and read areas beside it, and joins them before
// it returns: they write disjoint rows of the work images or only read them, each writes the result of
// the areas it took and its own inverted copy, and they share only atomic counters. They run at the
// lower priority of the program's other image threads (thread_give_way): a scan never holds up another
// camera's capture commands, and on an idle computer it ends sooner for them.
#pragma once

#include "image/image.h"

#include "qx/core/buffer.h"
#include "qx/core/string.h"

struct jpegcodec_t;

// Where a barcode lies, in fractions (0 to 1) of the scanned image's width and height, y downwards.
struct barcodelocation_t {
    float left;
    float top;
    float right;
    float bottom;
};

// Threads a scan starts beside the scanning thread (fewer on a machine of fewer cores): the camera
// waits for the scan, and the areas are read independently. With five a 50-megapixel photo without a
// code cost about 280 ms more than its save on a 15-core machine, with three about 340 (one run each).
constexpr uint32_t BARCODESCANNER_MAX_HELPERS = 5;
// Halved copies a scan keeps at once: a side of 2^21 pixels halves below 512 in 12 steps.
constexpr uint32_t BARCODESCANNER_MAX_LEVELS = 12;

namespace qx {

class BarcodeScanner {
public:
    BarcodeScanner();
    virtual ~BarcodeScanner();
    BarcodeScanner(const BarcodeScanner&) = delete;
    BarcodeScanner& operator=(const BarcodeScanner&) = delete;

    image_t grey;        // the grey working image
    image_t scratch[BARCODESCANNER_MAX_LEVELS];  // the halved copies, each half the one before
    buffer_t inverted;   // an inverted grey copy for the second attempt of a read
    buffer_t helper_inverted[BARCODESCANNER_MAX_HELPERS];  // the same for each reading thread
    jpegcodec_t* band_codecs[BARCODESCANNER_MAX_HELPERS + 1];  // one per thread decoding bands, made on first need
    uint32_t num_reads;  // reads made by the last scan, of whole copies or areas (each with its inverted attempt)
    uint32_t num_bands;  // bands the last barcodescanner_decode_grey decoded at once (1: one decode of the whole)
};

}  // namespace qx

// Scans the image: the reader's formats are all of them unless restriction names one it knows
// ("qr_code", "QRCode", "code128" ...). True with the text, the reader's format name and the location
// when a barcode was found.
bool barcodescanner_scan(qx::BarcodeScanner* scanner, const decodedimage_t* image, const char* restriction,
                         string_t* text, string_t* format, barcodelocation_t* location);
// The same for an image that is no decoded file's, such as the scanner's own grey image decoded
// straight from a JPEG (barcodescanner_decode_grey).
bool barcodescanner_scan_image(qx::BarcodeScanner* scanner, const image_t* image, const char* restriction,
                               string_t* text, string_t* format, barcodelocation_t* location);

// A JPEG's luminance into scanner->grey, the pixels qx::ImageContext::decodeGrey gives: a large photo of
// one scan in bands on the scan's own threads at once (the camera waits for the decode), any other
// JPEG in one decode on the calling thread. False (grey left empty) for what decodeGrey refuses.
bool barcodescanner_decode_grey(qx::BarcodeScanner* scanner, const buffer_t& bytes);
