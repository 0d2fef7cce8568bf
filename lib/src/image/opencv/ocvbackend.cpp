#include "image/opencv/ocvbackend.h"

#include "image/imagecontext.h"
#include "image/jpeg/jpegcodec.h"
#include "qx/core/log.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>

// The decoded matrix with 8-bit samples: 16-bit samples are scaled down, other depths refused.
static bool to_8bit(cv::Mat& m)
{
    switch (m.depth()) {
    case CV_8U: return true;
    case CV_16U: m.convertTo(m, CV_8U, 1.0 / 257.0); return true;
    default: return false;
    }
}

// A PNG's size stands in its first chunk; a header claiming more pixels than the JPEG decoder would take
// is refused before OpenCV reserves memory for it (its own limit is a gigapixel, 4 GB as RGBA).
static bool png_size_acceptable(const buffer_t& bytes)
{
    const uint8_t* d = buffer_ptr(bytes);
    if (buffer_num_bytes(bytes) < 24 || memcmp(d + 12, "IHDR", 4) != 0)
        return true;  // no size to check: libpng refuses the file itself
    const auto be32 = [](const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    };
    const uint64_t width = be32(d + 16), height = be32(d + 20);
    if (width * height <= JPEG_MAX_PIXELS)
        return true;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "PNG image too large: %llux%llu", (unsigned long long)width,
               (unsigned long long)height);
    return false;
}

bool ocvdecoder_decode(const buffer_t& bytes, ImageFormat* format, image_t* img)
{
    *format = IMAGEFORMAT_Unknown;
    if (!buffer_ptr(bytes) || buffer_num_bytes(bytes) == 0 || buffer_num_bytes(bytes) > uint64_t(INT32_MAX))
        return false;
    // OpenCV picks its codec by the bytes' own signature and carries codecs nothing here asks for, the
    // DICOM reader among them, which aborts the whole process on a damaged file. So only PNG and TIFF,
    // recognised by the same signature test as everywhere else, reach it; there is no TGA codec in it.
    const ImageFormat signature = imageformat_detect(bytes);
    if (signature != IMAGEFORMAT_PNG && signature != IMAGEFORMAT_TIFF)
        return false;
    if (signature == IMAGEFORMAT_PNG && !png_size_acceptable(bytes))
        return false;
    try {
        const cv::Mat wrapped(1, int(buffer_num_bytes(bytes)), CV_8UC1, const_cast<uint8_t*>(buffer_ptr(bytes)));
        cv::Mat decoded = cv::imdecode(wrapped, cv::IMREAD_UNCHANGED);
        if (decoded.empty() || !to_8bit(decoded))
            return false;
        const int channels = decoded.channels();
        PixelFormat pixel_format;
        int conversion = -1;
        switch (channels) {
        case 1: pixel_format = PIXELFORMAT_L_8; break;
        case 3: pixel_format = PIXELFORMAT_RGB_888, conversion = cv::COLOR_BGR2RGB; break;
        case 4: pixel_format = PIXELFORMAT_RGBA_8888, conversion = cv::COLOR_BGRA2RGBA; break;
        default: return false;
        }
        const uint32_t width = uint32_t(decoded.cols), height = uint32_t(decoded.rows);
        if (!image_alloc(img, width, height, pixel_format, ORIENTATION_Invalid))
            return false;
        uint32_t stride;
        uint8_t* dst;
        if (!image_lock(img, nullptr, &stride, &dst))
            return false;
        const size_t row_bytes = size_t(channels) * width;
        cv::Mat converted;
        for (uint32_t y = 0; y < height; y++, dst += stride) {
            const cv::Mat row = decoded.row(int(y));
            if (conversion >= 0) {
                cv::cvtColor(row, converted, conversion);
                memcpy(dst, converted.ptr(0), row_bytes);
            } else {
                memcpy(dst, row.ptr(0), row_bytes);
            }
        }
        image_unlock(img);
        return true;
    } catch (const std::exception&) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to open decode image (ocv)");
        return false;
    }
}

static int ocv_type(PixelFormat format)
{
    switch (format) {
    case PIXELFORMAT_RGB_888: return CV_8UC3;
    case PIXELFORMAT_RGBA_8888: return CV_8UC4;
    case PIXELFORMAT_ABGR_8888: return CV_8UC4;
    case PIXELFORMAT_L_8: return CV_8UC1;
    default: qx_ASSERT(!"pixel format with an OpenCV type"); return -1;
    }
}

static int ocv_interpolation(FilterMode filter)
{
    switch (filter) {
    case FILTERMODE_Nearest: return cv::INTER_NEAREST;
    case FILTERMODE_Linear: return cv::INTER_LINEAR;
    case FILTERMODE_Lanczos: return cv::INTER_LANCZOS4;
    case FILTERMODE_Area: return cv::INTER_AREA;
    default: qx_ASSERT(!"filter with an OpenCV interpolation"); return -1;
    }
}

bool ocvblitter_blit(const image_t* src, image_t* dst, FilterMode filter, const rect_t* src_rect,
                     const rect_t* dst_rect)
{
    const PixelFormat format = imageinfo_format(image_info(src));
    if (format != imageinfo_format(image_info(dst)))
        return false;
    const int type = ocv_type(format);
    const int interpolation = ocv_interpolation(filter);
    const int src_cols = int(rect_width(src_rect)), src_rows = int(rect_height(src_rect));
    const int dst_cols = int(rect_width(dst_rect)), dst_rows = int(rect_height(dst_rect));
    // OpenCV throws on empty sizes; the CPU blitter handles them without touching a pixel.
    if (type < 0 || interpolation < 0 || src_cols <= 0 || src_rows <= 0 || dst_cols <= 0 || dst_rows <= 0)
        return false;
    const uint8_t* src_pixels = image_pixels(src, src_rect);
    uint32_t dst_stride;
    uint8_t* dst_pixels;
    if (!src_pixels || !image_lock(dst, dst_rect, &dst_stride, &dst_pixels))
        return false;
    bool ok = true;
    try {
        const cv::Mat from(src_rows, src_cols, type, const_cast<uint8_t*>(src_pixels), image_stride(src));
        cv::Mat to(dst_rows, dst_cols, type, dst_pixels, dst_stride);
        cv::resize(from, to, to.size(), 0, 0, interpolation);
        ok = to.data == dst_pixels;  // resize must have written into the image, not a new matrix
    } catch (const std::exception&) {
        ok = false;
    }
    image_unlock(dst);
    return ok;
}
