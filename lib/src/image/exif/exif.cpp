#include "image/exif/exif.h"

#include "qx/core/time.h"

#include <libexif/exif-data.h>

#include <cmath>
#include <cstdio>
#include <numeric>

static void exif_reset_numbers(exif_t* exif)
{
    exif->is_valid = false;
    exif->width = 0;
    exif->height = 0;
    exif->orientation = ORIENTATION_Invalid;
    exif->rating = 0;
}

template <class F>
static void exif_each_text(exif_t* exif, F f)
{
    f(&exif->date_captured);
    f(&exif->aperture);
    f(&exif->shutter_speed);
    f(&exif->iso);
    f(&exif->focal_length);
}

void exif_init(exif_t* exif)
{
    exif_reset_numbers(exif);
    exif_each_text(exif, string_init);
}

void exif_clear(exif_t* exif)
{
    exif_reset_numbers(exif);
    exif_each_text(exif, string_clear);
}

void exif_free(exif_t* exif)
{
    exif_each_text(exif, string_free);
    exif_init(exif);
}

uint16_t exif_orientation_value(Orientation orientation)
{
    switch (orientation) {
    case ORIENTATION_None: return 1;
    case ORIENTATION_Rotate270: return 8;
    case ORIENTATION_Rotate180: return 3;
    case ORIENTATION_Rotate90: return 6;
    case ORIENTATION_FlipY: return 4;
    case ORIENTATION_InverseTranspose: return 7;
    case ORIENTATION_FlipX: return 2;
    case ORIENTATION_Transpose: return 5;
    default: return 1;
    }
}

Orientation exif_orientation_from_value(uint32_t value)
{
    static const Orientation k_by_value[9] = {
        ORIENTATION_Invalid, ORIENTATION_None,  ORIENTATION_FlipX,
        ORIENTATION_Rotate180, ORIENTATION_FlipY, ORIENTATION_Transpose,
        ORIENTATION_Rotate90, ORIENTATION_InverseTranspose, ORIENTATION_Rotate270,
    };
    return value < 9 ? k_by_value[value] : ORIENTATION_Invalid;
}

// --- Number texts -------------------------------------------------------------------------------------

void exif_format_number(string_t* text, double value)
{
    const double nearest = std::round(value);
    if (std::fabs(value - nearest) > 0.09)
        string_format(text, "%.1f", value);
    else
        string_format(text, "%u", unsigned(nearest));
}

void exif_format_shutter(string_t* text, double value)
{
    string_clear(text);
    if (!(value > 0.0))  // no exposure time: no text
        return;
    if (value >= 1.0) {
        exif_format_number(text, value);
        return;
    }
    constexpr uint32_t k_scale = 100'000'000;
    const uint32_t n = uint32_t(float(value) * float(k_scale));
    if (n == 0)
        return;
    const uint32_t g = std::gcd(n, k_scale);
    const uint32_t c = n / g, d = k_scale / g;
    if (c == 1) {
        string_format(text, "%u/%u", 1u, d);
        return;
    }
    const double ratio = double(d) / double(c);
    const double e = std::round(ratio);
    if (std::fabs(ratio - e) <= 0.01)
        string_format(text, "%u/%u", 1u, unsigned(e));
    else
        string_format(text, "1/%.1f", ratio);
}

void exif_set_capture(exif_t* exif, uint32_t width, uint32_t height, Orientation orientation, int64_t capture_time,
                      float aperture, float shutter_speed, float iso, float focal_length)
{
    exif_clear(exif);
    exif->is_valid = true;
    exif->width = width;
    exif->height = height;
    exif->orientation = orientation;
    datetime_t when;
    datetime_init(when);
    datetime_set_timestamp(when, capture_time, TIMEUNIT_Seconds);
    datetime_format(when, &exif->date_captured);
    datetime_free(when);
    if (aperture > 0.0f)
        exif_format_number(&exif->aperture, aperture);
    exif_format_shutter(&exif->shutter_speed, shutter_speed);
    if (iso > 0.0f)
        string_format(&exif->iso, "%u", unsigned(iso));
    if (focal_length > 0.0f)
        exif_format_number(&exif->focal_length, focal_length);
}

// --- Reading ------------------------------------------------------------------------------------------

namespace {

struct exifblock_t {
    ExifData* data;
    ExifByteOrder order;

    // The first component of an integer entry, or false when the entry is missing or of another type.
    bool integer(ExifTag tag, uint32_t* out) const
    {
        ExifEntry* e = exif_data_get_entry(data, tag);
        if (!e || e->components == 0 || !e->data)
            return false;
        if (e->format == EXIF_FORMAT_SHORT && e->size >= 2) {
            *out = exif_get_short(e->data, order);
            return true;
        }
        if (e->format == EXIF_FORMAT_LONG && e->size >= 4) {
            *out = exif_get_long(e->data, order);
            return true;
        }
        return false;
    }

    // A rational entry as a number; 0 for a zero denominator.
    bool rational(ExifTag tag, double* out) const
    {
        ExifEntry* e = exif_data_get_entry(data, tag);
        if (!e || e->format != EXIF_FORMAT_RATIONAL || e->components == 0 || !e->data || e->size < 8)
            return false;
        const ExifRational r = exif_get_rational(e->data, order);
        *out = r.denominator ? double(r.numerator) / double(r.denominator) : 0.0;
        return true;
    }

    bool text(ExifTag tag, string_t* out) const
    {
        ExifEntry* e = exif_data_get_entry(data, tag);
        if (!e || e->format != EXIF_FORMAT_ASCII || !e->data || e->size == 0)
            return false;
        uint64_t n = 0;
        while (n < e->size && e->data[n])
            n++;
        return string_set_n(out, reinterpret_cast<const char*>(e->data), n);
    }

    bool is_empty() const
    {
        for (ExifContent* ifd : data->ifd) {
            if (ifd && ifd->count)
                return false;
        }
        return true;
    }
};

} // namespace

bool exif_read(exif_t* exif, const buffer_t& bytes)
{
    exif_clear(exif);
    if (!buffer_ptr(bytes) || buffer_num_bytes(bytes) == 0 || buffer_num_bytes(bytes) > UINT32_MAX)
        return false;
    ExifData* data = exif_data_new();
    if (!data)
        return false;
    // Read what the photo holds: following the specification would add default entries it never had.
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data, buffer_ptr(bytes), unsigned(buffer_num_bytes(bytes)));
    const exifblock_t block{data, exif_data_get_byte_order(data)};
    if (!block.is_empty()) {
        exif->is_valid = true;
        uint32_t v;
        double x;
        if (block.integer(EXIF_TAG_PIXEL_X_DIMENSION, &v))
            exif->width = v;
        if (block.integer(EXIF_TAG_PIXEL_Y_DIMENSION, &v))
            exif->height = v;
        if (block.integer(EXIF_TAG_ORIENTATION, &v))
            exif->orientation = exif_orientation_from_value(v);
        block.text(EXIF_TAG_DATE_TIME_ORIGINAL, &exif->date_captured);
        if (block.rational(EXIF_TAG_FNUMBER, &x) && x > 0.0)
            exif_format_number(&exif->aperture, x);
        if (block.rational(EXIF_TAG_EXPOSURE_TIME, &x))
            exif_format_shutter(&exif->shutter_speed, x);
        if (block.integer(EXIF_TAG_ISO_SPEED_RATINGS, &v))
            string_format(&exif->iso, "%u", v);
        if (block.rational(EXIF_TAG_FOCAL_LENGTH, &x) && x > 0.0)
            exif_format_number(&exif->focal_length, x);
    }
    exif_data_unref(data);
    return exif->is_valid;
}
