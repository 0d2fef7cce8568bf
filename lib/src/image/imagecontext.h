// The one entry point through which every thread decodes, inspects, encodes, resamples and measures
// images. It recognises a file's format by its first bytes, runs the decoders in a fixed order until one
// succeeds (JPEG, then the RAW thumbnail, the CR3 preview and OpenCV), reads size and metadata without
// decoding pixels, encodes JPEG, chooses between the OpenCV and the CPU blitter, computes histograms and
// finds where a JPEG stream ends.
//
// Files come from cameras, other nodes and the disk: every back end treats them as untrusted and a
// damaged file makes the chain move on or fail, never crash. The state behind a context (the JPEG codec,
// the LibRaw handle, the CR3 walker) is thread-local: a context constructed on a thread binds to that
// thread's state, opens it the first time, and must be used only on that thread. No locks are taken;
// the state closes when its thread ends.
#pragma once

#include "image/exif/exif.h"
#include "image/image.h"

struct imagestate_t;

// The signature test of a file's first bytes: JPEG (FF D8), PNG, TIFF ("II*\0", "MM\0*") and TGA, whose
// whole 18-byte header must be consistent and whose data must fit the bytes; everything else, raw and
// CR3 files included, is IMAGEFORMAT_Unknown.
ImageFormat imageformat_detect(const buffer_t& bytes);

namespace qx {

class ImageContext
{
public:
    explicit ImageContext(bool open = true);
    virtual ~ImageContext();
    ImageContext(const ImageContext&) = delete;
    ImageContext& operator=(const ImageContext&) = delete;

    void open();
    void close();

    ImageFormat detectFormat(const buffer_t& bytes) const { return imageformat_detect(bytes); }
    // Decodes an encoded file into img and reports the file's format. The orientation comes from the
    // decoder or, when it has none, from the file's EXIF block; it stays not known when neither has one.
    bool decode(const buffer_t& bytes, ImageFormat* format, image_t* img);
    // Decodes only with the decoder the signature names (JPEG: the JPEG codec; PNG, TIFF: OpenCV) and
    // refuses everything else, TGA included, which no decoder here reads. For camera bytes whose picture
    // was located by searching for a signature: a header that happens to look like one must not reach a
    // decoder that picks the format by its own rules. A JPEG stream that ends before its end-of-image
    // marker, or whose data runs out before its picture does, is refused too (a frame cut short is no
    // frame, and is never filled in as if whole); no metadata is read.
    bool decodeAsDetected(const buffer_t& bytes, ImageFormat* format, image_t* img);
    // A JPEG's luminance at full size as L_8, for readers that need no colour (the barcode scan):
    // about half the work of decode. False for any other format and for CMYK JPEGs; no metadata is read.
    bool decodeGrey(const buffer_t& bytes, image_t* img);
    // The width and height the header of the format the signature names declares, read without any
    // pixel data: JPEG's frame header, PNG's IHDR chunk and the first TIFF directory.
    // False for any other format or a header that is cut short or names no size. The size is what the
    // file claims: a caller that has a bound checks it before decoding.
    bool readHeaderSize(const buffer_t& bytes, ImageFormat* format, uint32_t* width, uint32_t* height);
    // Size, pixel format, orientation and shooting data without decoding pixels.
    bool readInfo(const buffer_t& bytes, ImageFormat* format, imageinfo_t* info, exif_t* exif);
    // Only IMAGEFORMAT_JPEG; the output is left alone on failure.
    bool encode(ImageFormat format, const image_t* img, buffer_t& out);
    // Resamples the source rectangle into the destination rectangle (null: the whole image), converting
    // the pixel format when the images differ. A rectangle outside its image fails before any pixel is
    // touched. The destination must already be allocated.
    bool blit(const image_t* src, image_t* dst, FilterMode filter, const rect_t* src_rect, const rect_t* dst_rect);
    bool computeHistogram(const image_t* img, histogram_t* h);
    // The byte length of the JPEG stream through its end-of-image marker; 0 when the bytes are not a JPEG
    // or the marker does not lie inside them.
    uint64_t jpegSize(const buffer_t& bytes) const;
    // Where the last picture a JPEG's multi-picture index (its APP2 "MPF" segment) points at ends: past
    // the bytes' length when they were cut inside a picture the camera put after the first one. 0 when
    // the bytes are not a JPEG, have no such index or its directory cannot be read.
    uint64_t jpegPicturesEnd(const buffer_t& bytes) const;

private:
    imagestate_t* m_tls;
};

} // namespace qx
