#include "image/exif/exif.h"

#include "image/exif/pngtext.h"
#include "image/exif/xmpedit.h"
#include "image/exif/xmppacket.h"

#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/time.h"

#include <exempi/xmp.h>
#include <exempi/xmpconsts.h>
#include <exempi/xmperrors.h>
#include <libexif/exif-data.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <algorithm>
#include <mutex>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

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
    f(&exif->user_comment);
}

static void exif_free_properties(exif_t* exif)
{
    for (uint64_t i = 0; i < array_size(exif->properties); i++) {
        exifproperty_t* p = array_at(exif->properties, i);
        string_free(&p->path);
        string_free(&p->value);
    }
}

void exif_init(exif_t* exif)
{
    exif_reset_numbers(exif);
    array_init(exif->properties);
    exif_each_text(exif, string_init);
}

void exif_clear(exif_t* exif)
{
    exif_reset_numbers(exif);
    exif_free_properties(exif);
    array_clear(exif->properties);
    exif_each_text(exif, string_clear);
}

void exif_free(exif_t* exif)
{
    exif_free_properties(exif);
    array_free(exif->properties);
    exif_each_text(exif, string_free);
    exif_init(exif);
}

const exifproperty_t* exif_property(const exif_t* exif, uint64_t index)
{
    return array_get(exif->properties, index);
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
    // Texts from files carry any number: one past 32 bits (or negative) is printed as it is rather than
    // converted to an unsigned, and infinity or NaN is no number at all.
    if (!std::isfinite(value)) {
        string_clear(text);
        return;
    }
    const double nearest = std::round(value);
    if (std::fabs(value - nearest) > 0.09)
        string_format(text, "%.1f", value);
    else
        string_format(text, "%.0f", nearest + 0.0);  // + 0.0 turns -0 into 0
}

bool exif_format_shutter(string_t* text, double value)
{
    string_clear(text);
    if (!(value > 0.0) || !std::isfinite(value))  // no exposure time: no text
        return false;
    if (value >= 1.0) {
        exif_format_number(text, value);
        return true;
    }
    constexpr uint32_t k_scale = 100'000'000;
    const uint32_t n = uint32_t(float(value) * float(k_scale));
    if (n == 0)  // shorter than 10^-8 s: the fraction would divide by zero
        return false;
    const uint32_t g = std::gcd(n, k_scale);
    const uint32_t c = n / g, d = k_scale / g;
    if (c == 1) {
        string_format(text, "%u/%u", 1u, d);
        return true;
    }
    const double ratio = double(d) / double(c);
    const double e = std::round(ratio);
    if (std::fabs(ratio - e) <= 0.01)
        string_format(text, "%u/%u", 1u, unsigned(e));
    else
        string_format(text, "1/%.1f", ratio);
    return true;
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
    if (iso > 0.0f && std::isfinite(iso))
        string_format(&exif->iso, "%.0f", std::trunc(double(iso)));
    if (focal_length > 0.0f)
        exif_format_number(&exif->focal_length, focal_length);
}

// --- Value rules --------------------------------------------------------------------------------------

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Step 1: non-digits trimmed from both ends, then everything but digits, '.', '/' and blanks removed.
static std::string exif_value_clean(const char* text)
{
    const size_t length = strlen(text);
    size_t b = 0, e = length;
    while (b < e && !is_digit(text[b]))
        b++;
    while (e > b && !is_digit(text[e - 1]))
        e--;
    std::string out;
    for (size_t i = b; i < e; i++) {
        const char c = text[i];
        if (is_digit(c) || c == '.' || c == '/' || c == ' ')
            out.push_back(c);
    }
    return out;
}

// Digits, optionally '.' and more digits, from *pos on; false when there is no digit.
static bool exif_parse_number(const std::string& t, size_t* pos, double* out)
{
    size_t i = *pos;
    std::string number;
    while (i < t.size() && is_digit(t[i]))
        number.push_back(t[i++]);
    if (i < t.size() && t[i] == '.') {
        number.push_back(t[i++]);
        while (i < t.size() && is_digit(t[i]))
            number.push_back(t[i++]);
    }
    if (number.empty() || number == ".")
        return false;
    *out = strtod(number.c_str(), nullptr);  // digits and one dot only: nothing strtod could misread
    *pos = i;
    return true;
}

// Step 2: a number, optionally '/' and a second number; a zero denominator gives 0.
static double exif_parse_rational(const std::string& t)
{
    size_t pos = 0;
    double a = 0.0, b = 0.0;
    while (pos < t.size() && t[pos] == ' ')
        pos++;
    if (!exif_parse_number(t, &pos, &a))
        return 0.0;
    while (pos < t.size() && t[pos] == ' ')
        pos++;
    if (pos < t.size() && t[pos] == '/') {
        pos++;
        while (pos < t.size() && t[pos] == ' ')
            pos++;
        if (exif_parse_number(t, &pos, &b))
            return b > 0.0 ? a / b : 0.0;
    }
    return a;
}

void exif_format_value(string_t* out, ExifPropertyKind kind, const char* text)
{
    const std::string t = exif_value_clean(text);
    const double value = exif_parse_rational(t);
    // A number of 0 (0/10, 0/1: a manual lens, a time the camera did not know) reads as 0, as a camera's
    // own tools show it; its digits kept as they stand would read as f/10 or 1024 s.
    if (value == 0.0 && !t.empty()) {
        string_set_cstr(out, "0");
        return;
    }
    if (kind == EXIFPROPERTY_ShutterSpeed) {
        // A time too short for a fraction keeps its text, like one that is no time at all.
        if (!exif_format_shutter(out, value))
            string_set_n(out, t.data(), t.size());
        return;
    }
    // A text of hundreds of digits parses as infinity: it keeps its digits like a text that is no number.
    if (value > 0.0 && std::isfinite(value)) {
        exif_format_number(out, value);
        return;
    }
    string_clear(out);
    for (char c : t) {
        if (is_digit(c) || c == '.')
            string_append_char(out, c);
    }
}

// --- The temporary file -------------------------------------------------------------------------------

namespace {

// exempi opens photos by path only. The bytes go to "photo" inside a folder that mkdtemp creates with
// mode 0700, so no other user can read the photo, swap the file or plant a link; the toolkit's own
// safe-save temporaries land in the same folder, and everything in it is removed afterwards.
// The length of a JPEG's segments before its first start-of-scan marker, or 0 when the bytes are not a
// JPEG whose segments can be walked to one (the caller then uses all the bytes).
uint64_t jpeg_metadata_size(const buffer_t& bytes)
{
    const uint8_t* p = buffer_ptr(bytes);
    const uint64_t n = buffer_num_bytes(bytes);
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return 0;
    uint64_t pos = 2;
    while (pos + 4 <= n) {
        if (p[pos] != 0xFF)
            return 0;
        const uint8_t marker = p[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xDA)
            return pos;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length field
            pos += 2;
            continue;
        }
        pos += 2 + (uint64_t(p[pos + 2]) << 8 | p[pos + 3]);
    }
    return 0;
}

struct xmptemp_t {
    std::string folder;
    std::string path;

    bool create(const buffer_t& bytes) { return create(buffer_ptr(bytes), buffer_num_bytes(bytes), false); }

    // Writes the first num_bytes, then an end-of-image marker when end_jpeg is set.
    bool create(const uint8_t* p, uint64_t left, bool end_jpeg)
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qxxmp.XXXXXX";
        if (!mkdtemp(pattern.data()))
            return false;
        folder = pattern;
        // No extension: the toolkit picks its handler by content.
        path = folder + "/photo";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        static const uint8_t eoi[2] = {0xFF, 0xD9};
        bool ended = !end_jpeg;
        for (;;) {
            if (left == 0 && !ended) {
                p = eoi;
                left = 2;
                ended = true;
            }
            if (left == 0)
                break;
            const ssize_t n = write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            left -= uint64_t(n);
        }
        return close(fd) == 0 && left == 0;
    }

    ~xmptemp_t()
    {
        if (folder.empty())
            return;
        if (DIR* dir = opendir(folder.c_str())) {
            while (dirent* e = readdir(dir)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    unlinkat(dirfd(dir), e->d_name, 0);
            }
            closedir(dir);
        }
        rmdir(folder.c_str());
    }
};

// An exempi string for the length of a scope.
struct xmpstring_t {
    XmpStringPtr ptr = xmp_string_new();
    ~xmpstring_t() { xmp_string_free(ptr); }
    const char* cstr() const { return ptr ? xmp_string_cstr(ptr) : ""; }
};

}  // namespace

bool exif_init_toolkit()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        ready = xmp_init();
        if (!ready)
            log_write(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to initialise XMP");
    });
    return ready;
}

// --- Reading ------------------------------------------------------------------------------------------

struct exifpath_t {
    const char* path;
    ExifPropertyKind kind;
};

static const exifpath_t k_read_paths[] = {
    {"exif:PixelXDimension", EXIFPROPERTY_Width},
    {"exif:PixelYDimension", EXIFPROPERTY_Height},
    {"tiff:Orientation", EXIFPROPERTY_Orientation},
    {"exif:DateTimeOriginal", EXIFPROPERTY_DateCaptured},
    {"exif:FNumber", EXIFPROPERTY_Aperture},
    {"exif:ExposureTime", EXIFPROPERTY_ShutterSpeed},
    {"exif:ISOSpeedRatings[1]", EXIFPROPERTY_ISO},
    {"exif:FocalLength", EXIFPROPERTY_FocalLength},
    {"exif:UserComment", EXIFPROPERTY_UserComment},
    {"xmp:Rating", EXIFPROPERTY_Rating},
};

// A whole-text unsigned 32-bit decimal number.
static bool exif_parse_u32(const char* text, uint32_t* out)
{
    if (!is_digit(*text))
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX)
        return false;
    *out = uint32_t(v);
    return true;
}

// Stores one property; false for a size or orientation that is no number, which ends the walk.
static bool exif_store(exif_t* exif, ExifPropertyKind kind, const char* path, const char* value)
{
    exifproperty_t prop{uint8_t(kind), {}, {}};
    string_init(&prop.path);
    string_init(&prop.value);
    string_set_cstr(&prop.path, path);
    string_set_cstr(&prop.value, value);
    uint32_t number = 0;
    bool ok = true;
    switch (kind) {
    case EXIFPROPERTY_Width:
    case EXIFPROPERTY_Height:
    case EXIFPROPERTY_Orientation:
        ok = exif_parse_u32(value, &number);
        if (!ok)
            break;
        if (kind == EXIFPROPERTY_Width)
            exif->width = number;
        else if (kind == EXIFPROPERTY_Height)
            exif->height = number;
        else
            exif->orientation = exif_orientation_from_value(number);
        break;
    case EXIFPROPERTY_DateCaptured: string_set_cstr(&exif->date_captured, value); break;
    case EXIFPROPERTY_Aperture: exif_format_value(&exif->aperture, kind, value); break;
    case EXIFPROPERTY_ShutterSpeed: exif_format_value(&exif->shutter_speed, kind, value); break;
    case EXIFPROPERTY_FocalLength: exif_format_value(&exif->focal_length, kind, value); break;
    case EXIFPROPERTY_ISO:
        string_clear(&exif->iso);
        for (const char* c = value; *c; c++) {
            if (is_digit(*c))
                string_append_char(&exif->iso, *c);
        }
        break;
    case EXIFPROPERTY_UserComment: string_set_cstr(&exif->user_comment, value); break;
    case EXIFPROPERTY_Rating: {
        char* end = nullptr;
        const double v = strtod(value, &end);
        const bool is_number = end != value && *end == '\0' && !std::isnan(v);
        exif->rating = !is_number || v < 0.0 ? 0u : v > 5.0 ? 5u : uint32_t(v);
        break;
    }
    default: break;
    }
    if (!ok) {
        string_free(&prop.path);
        string_free(&prop.value);
        return false;
    }
    switch (kind) {
    case EXIFPROPERTY_Aperture: string_copy(&prop.value, &exif->aperture); break;
    case EXIFPROPERTY_ShutterSpeed: string_copy(&prop.value, &exif->shutter_speed); break;
    case EXIFPROPERTY_ISO: string_copy(&prop.value, &exif->iso); break;
    case EXIFPROPERTY_FocalLength: string_copy(&prop.value, &exif->focal_length); break;
    default: break;
    }
    array_push(exif->properties, prop);
    return true;
}

// False when the packet holds no property at all: exempi hands out an empty packet for a file whose
// handler found nothing (a JPEG cut after its first marker), which is no metadata.
static bool exif_walk(exif_t* exif, XmpPtr xmp)
{
    XmpIteratorPtr it = xmp_iterator_new(xmp, nullptr, nullptr, XMP_ITER_PROPERTIES);
    if (!it) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to parse XMP data");
        return false;
    }
    bool any = false;
    xmpstring_t schema, path, value, localised;
    uint32_t options = 0;
    while (xmp_iterator_next(it, schema.ptr, path.ptr, value.ptr, &options)) {
        any = true;
        if (!*schema.cstr() || !*path.cstr())
            continue;
        const char* text = value.cstr();
        if (!*text && (options & XMP_PROP_ARRAY_IS_ALTTEXT)) {
            if (xmp_get_localized_text(xmp, schema.cstr(), path.cstr(), "", "x-default", nullptr, localised.ptr,
                                       nullptr))
                text = localised.cstr();
        }
        const exifpath_t* match = nullptr;
        for (const exifpath_t& p : k_read_paths) {
            if (strcmp(p.path, path.cstr()) == 0)
                match = &p;
        }
        if (match && !exif_store(exif, match->kind, match->path, text)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to parse XMP data");
            break;
        }
    }
    xmp_iterator_free(it);
    return any;
}

// The toolkit's reading of one file's bytes (a photo, or a TIFF structure on its own); false when it
// delivered no metadata.
static bool exif_read_bytes(exif_t* exif, const uint8_t* p, uint64_t n, uint64_t jpeg_head)
{
    xmptemp_t file;
    if (!(jpeg_head ? file.create(p, jpeg_head, true) : file.create(p, n, false)))
        return false;
    bool ok = false;
    XmpFilePtr xf = xmp_files_open_new(file.path.c_str(), XmpOpenFileOptions(XMP_OPEN_READ | XMP_OPEN_USESMARTHANDLER));
    if (xf) {
        if (XmpPtr xmp = xmp_files_get_new_xmp(xf)) {
            ok = exif_walk(exif, xmp);
            xmp_free(xmp);
        }
        xmp_files_close(xf, XMP_CLOSE_NOOPTION);
        xmp_files_free(xf);
    }
    if (!ok)
        exif_clear(exif);
    return ok;
}

// A PNG's EXIF read on its own, taken into the record: the native values first (as the toolkit does
// with a JPEG's), the PNG's XMP where the EXIF has none; the rating is the XMP's.
static void exif_merge_native(exif_t* exif, exif_t* native)
{
    if (native->width && native->height) {
        exif->width = native->width;
        exif->height = native->height;
    }
    if (native->orientation != ORIENTATION_Invalid)
        exif->orientation = native->orientation;
    string_t* const to[] = {&exif->date_captured, &exif->aperture, &exif->shutter_speed,
                            &exif->iso, &exif->focal_length, &exif->user_comment};
    string_t* const from[] = {&native->date_captured, &native->aperture, &native->shutter_speed,
                              &native->iso, &native->focal_length, &native->user_comment};
    for (size_t i = 0; i < sizeof(to) / sizeof(to[0]); i++) {
        if (string_not_empty(from[i]))
            string_copy(to[i], from[i]);
    }
    for (uint64_t i = 0; i < array_size(native->properties); i++)
        array_push(exif->properties, *array_at(native->properties, i));
    array_clear(native->properties);  // the records moved: their texts now belong to exif
}

// ISO from EXIF 2.3's sensitivity tags where the 16-bit ISOSpeedRatings saturates (65535, which EXIF
// 2.3 writes for every ISO above it); only then, as a TIFF's block is the whole file, copied here. The
// toolkit does not reconcile these tags into XMP, so they are read from the native EXIF with libexif.
// SensitivityType names the tags the camera filled; the one a camera's ISO setting sets (the
// recommended exposure index) comes first where it names several.
static void exif_read_sensitivity(exif_t* exif, const buffer_t& bytes)
{
    if (strcmp(string_cstr(&exif->iso), "65535") != 0)
        return;
    uint64_t offset = 0, size = 0;
    if (!xmppacket_exif_block(bytes, &offset, &size))
        return;
    // libexif wants the block behind its "Exif\0\0" header: a JPEG has it in front already.
    std::vector<uint8_t> copy;
    const uint8_t* block = buffer_ptr(bytes) + offset;
    if (offset >= 6 && memcmp(block - 6, "Exif\0\0", 6) == 0) {
        block -= 6;
    } else {
        copy.assign(6, 0);
        memcpy(copy.data(), "Exif\0\0", 6);
        copy.insert(copy.end(), block, block + size);
        block = copy.data();
    }
    ExifData* data = exif_data_new();
    if (!data)
        return;
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);  // read, never fix up
    exif_data_load_data(data, block, unsigned(std::min<uint64_t>(size + 6, UINT32_MAX)));
    const ExifByteOrder order = exif_data_get_byte_order(data);
    const auto number = [&](ExifTag tag) -> uint32_t {
        ExifEntry* e = exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], tag);
        if (!e || e->components != 1 || !e->data)
            return 0;
        if (e->format == EXIF_FORMAT_SHORT && e->size >= 2)
            return exif_get_short(e->data, order);
        if (e->format == EXIF_FORMAT_LONG && e->size >= 4)
            return exif_get_long(e->data, order);
        return 0;
    };
    enum { SOS, REI, ISO };
    static const ExifTag k_tags[3] = {EXIF_TAG_STANDARD_OUTPUT_SENSITIVITY, EXIF_TAG_RECOMMENDED_EXPOSURE_INDEX,
                                      EXIF_TAG_ISO_SPEED};
    static const char* const k_paths[3] = {"exifEX:StandardOutputSensitivity", "exifEX:RecommendedExposureIndex",
                                           "exifEX:ISOSpeed"};
    // By SensitivityType 0 (not known) to 7: the tags in the order they are taken.
    static const int k_order[8][3] = {{REI, ISO, SOS}, {SOS, -1, -1}, {REI, -1, -1},  {ISO, -1, -1},
                                      {REI, SOS, -1},  {ISO, SOS, -1}, {REI, ISO, -1}, {REI, ISO, SOS}};
    const uint32_t type = number(EXIF_TAG_SENSITIVITY_TYPE);
    for (int which : k_order[type < 8 ? type : 0]) {
        const uint32_t value = which < 0 ? 0 : number(k_tags[which]);
        if (value == 0)
            continue;
        char text[16];
        snprintf(text, sizeof(text), "%u", value);
        exif_store(exif, EXIFPROPERTY_ISO, k_paths[which], text);
        break;
    }
    exif_data_unref(data);
}

bool exif_read(exif_t* exif, const buffer_t& bytes)
{
    exif_clear(exif);
    if (!buffer_ptr(bytes) || buffer_is_empty(bytes) || !exif_init_toolkit())
        return false;
    // Reading needs only a JPEG's metadata segments, which all stand before its image data: the file
    // gets those and an end marker, not the whole photo (a decode asks this of every JPEG without an
    // orientation in its header).
    bool ok = exif_read_bytes(exif, buffer_ptr(bytes), buffer_num_bytes(bytes), jpeg_metadata_size(bytes));
    // The toolkit's PNG handler reads a PNG's XMP but not its eXIf chunk, which is a TIFF structure of
    // its own: read as one; so is the EXIF that ImageMagick and exiv2 keep in a raw-profile text chunk.
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint64_t offset = 0, size = 0;
    if (buffer_num_bytes(bytes) >= 8 && memcmp(buffer_ptr(bytes), png, 8) == 0) {
        std::vector<uint8_t> profile;
        const uint8_t* tiff = nullptr;
        if (xmppacket_exif_block(bytes, &offset, &size)) {
            tiff = buffer_ptr(bytes) + offset;
        } else if (pngtext_raw_exif(buffer_ptr(bytes), buffer_num_bytes(bytes), &profile)) {
            tiff = profile.data();
            size = profile.size();
        }
        exif_t native;
        exif_init(&native);
        if (tiff && exif_read_bytes(&native, tiff, size, 0)) {
            exif_merge_native(exif, &native);
            ok = true;
        }
        exif_free(&native);
    }
    // A JPEG without EXIF whose shooting data is in its XMP alone (written by software that keeps no
    // EXIF block): the toolkit's JPEG handler drops the EXIF properties of an XMP packet that no native
    // tag backs, so the packet is read as it stands.
    xmppacket_t where;
    if (!xmppacket_exif_block(bytes, &offset, &size) && (xmppacket_find(bytes, &where), where.found) &&
        where.container == XMPCONTAINER_JPEG) {
        if (XmpPtr xmp = xmp_new_empty()) {
            if (xmp_parse(xmp, reinterpret_cast<const char*>(buffer_ptr(bytes)) + where.offset, size_t(where.size))) {
                exif_clear(exif);
                ok = exif_walk(exif, xmp);
            }
            xmp_free(xmp);
        }
    }
    if (ok)
        exif_read_sensitivity(exif, bytes);
    else
        exif_clear(exif);
    exif->is_valid = ok;
    return ok;
}

// --- Writing ------------------------------------------------------------------------------------------

// The toolkit's option that leaves out the x:xmpmeta element (exempi passes it through without naming it).
constexpr uint32_t k_serial_omit_xmpmeta = 0x1000;


// Each field with the XMP property written (the base property of the table's path, see
// exif_write_fields), the alias of it that the packet may hold, and the native EXIF tag of the same text.
struct exiffield_t {
    const char* name;
    const char* path;
    const char* base_ns;
    const char* base_prefix;
    const char* base_name;
    xmpedit_t::Kind kind;
    const char* alias_name;  // in the tiff: namespace
    uint16_t native_tag;
    bool in_exif_ifd;
    nativetag_t::Kind native_kind;
};

static const exiffield_t k_fields[] = {
    {"UserComment", "exif:UserComment", NS_EXIF, "exif", "UserComment", xmpedit_t::AltText, nullptr, 0x9286, true,
     nativetag_t::Comment},
    {"ImageDescription", "dc:description", NS_DC, "dc", "description", xmpedit_t::AltText, "ImageDescription", 0x010E,
     false, nativetag_t::Ascii},
    {"Copyright", "tiff:Copyright", NS_DC, "dc", "rights", xmpedit_t::AltText, "Copyright", 0x8298, false,
     nativetag_t::Ascii},
    {"Artist", "dc:creator", NS_DC, "dc", "creator", xmpedit_t::Ordered, "Artist", 0x013B, false, nativetag_t::Ascii},
};
constexpr uint32_t k_num_fields = sizeof(k_fields) / sizeof(k_fields[0]);

uint32_t exif_num_metadata_fields()
{
    return k_num_fields;
}

const char* exif_metadata_field(uint32_t index)
{
    qx_ASSERT(index < k_num_fields);
    return index < k_num_fields ? k_fields[index].name : "";
}

static const char* exif_namespace(const char* path)
{
    if (strncmp(path, "exif:", 5) == 0)
        return NS_EXIF;
    if (strncmp(path, "tiff:", 5) == 0)
        return NS_TIFF;
    if (strncmp(path, "dc:", 3) == 0)
        return NS_DC;
    return nullptr;
}

// Why the toolkit refused a packet, for the warning that names the photo.
static std::string exif_parse_error(int code)
{
    switch (code) {
    case XMPErr_BadXML: return "its XMP packet is not well-formed XML";
    case XMPErr_BadRDF: return "its XMP packet is not valid RDF";
    case XMPErr_BadXMP: return "its XMP packet breaks the XMP data model (a property given twice, for one)";
    case XMPErr_BadUnicode: return "its XMP packet is not valid UTF-8";
    default: return "its XMP packet cannot be read (XMP error " + std::to_string(code) + ")";
    }
}

// The x:xmptk attribute of the packet's x:xmpmeta element as it stands (name, '=', quoted value), or
// empty: the new packet keeps the name of the tool that wrote the photo's packet.
static std::string exif_toolkit_attribute(const char* text, uint64_t size)
{
    // A UTF-16 or UTF-32 packet (older writers): its ASCII characters without their zero bytes. Only
    // the attribute is looked for here, which is ASCII where it matters.
    std::string narrow;
    if (memchr(text, 0, size_t(std::min<uint64_t>(size, 64)))) {
        for (uint64_t i = 0; i < size; i++) {
            if (text[i] != 0)
                narrow.push_back(text[i]);
        }
        text = narrow.data();
        size = narrow.size();
    }
    const std::string_view packet(text, size);
    const size_t meta = packet.find("<x:xmpmeta");
    if (meta == std::string_view::npos)
        return "";
    const size_t close = packet.find('>', meta);
    const size_t at = packet.find("x:xmptk=", meta);
    if (at == std::string_view::npos || close == std::string_view::npos || at > close || at + 9 > packet.size())
        return "";
    const char quote = packet[at + 8];
    if (quote != '"' && quote != '\'')
        return "";
    const size_t end = packet.find(quote, at + 9);
    if (end == std::string_view::npos || end > close)
        return "";
    const std::string_view attribute = packet.substr(at, end + 1 - at);
    if (!narrow.empty() && std::any_of(attribute.begin(), attribute.end(), [](char c) { return uint8_t(c) >= 0x80; }))
        return "";  // not ASCII: the narrowing would have broken its characters
    return std::string(attribute);
}

// The packet written: the RDF as exempi serialises it, inside a wrapper of this module's own, since
// exempi's would name exempi as the packet's toolkit. Padded with blanks to fill_to bytes when it fits
// (the photo's packet then keeps its length and nothing after it moves), else with 2 KB for later edits.
static std::string exif_wrap_packet(const char* rdf, const std::string& toolkit, uint64_t fill_to)
{
    std::string head = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                       "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"";
    if (!toolkit.empty())
        head += " " + toolkit;
    head += ">\n";
    const std::string tail = "</x:xmpmeta>\n";
    const std::string end = "<?xpacket end=\"w\"?>";
    std::string packet = head + rdf + tail;
    const uint64_t fixed = packet.size() + end.size();
    const uint64_t padding = fill_to >= fixed ? fill_to - fixed : 2048;
    for (uint64_t i = 0; i < padding; i++)
        packet.push_back((i % 100) == 99 || i + 1 == padding ? '\n' : ' ');
    return packet + end;
}

// The field a native tag holds, for the warning about a tag not written.
static std::string exif_native_field(uint16_t tag)
{
    for (const exiffield_t& f : k_fields) {
        if (f.native_tag == tag)
            return f.name;
    }
    return tag == 0x4746 || tag == 0x4749 ? "Rating" : "tag " + std::to_string(tag);
}

// The packet's text with the edits made, read back by the toolkit: the edited fields must hold their
// new values, or the edit is not used.
static bool exif_edits_read_back(const std::string& packet, const std::vector<xmpedit_t>& edits)
{
    XmpPtr xmp = xmp_new_empty();
    if (!xmp)
        return false;
    bool ok = xmp_parse(xmp, packet.data(), packet.size());
    xmpstring_t value;
    for (const xmpedit_t& e : edits) {
        if (!ok || e.alias)
            continue;
        const std::string path = std::string(e.prefix) + ":" + e.name;
        switch (e.kind) {
        case xmpedit_t::Simple: ok = xmp_get_property(xmp, e.ns, path.c_str(), value.ptr, nullptr); break;
        case xmpedit_t::AltText:
            ok = xmp_get_localized_text(xmp, e.ns, path.c_str(), "", "x-default", nullptr, value.ptr, nullptr);
            break;
        case xmpedit_t::Ordered: ok = xmp_get_array_item(xmp, e.ns, path.c_str(), 1, value.ptr, nullptr); break;
        }
        ok = ok && e.value == value.cstr();
    }
    xmp_free(xmp);
    return ok;
}

// The fields set through the toolkit, for a photo that has no packet yet (nothing in it to keep).
static bool exif_edits_apply(XmpPtr xmp, const std::vector<xmpedit_t>& edits)
{
    for (const xmpedit_t& e : edits) {
        if (e.alias)
            continue;
        const std::string path = std::string(e.prefix) + ":" + e.name;
        bool ok = false;
        switch (e.kind) {
        case xmpedit_t::AltText:
            ok = xmp_set_localized_text(xmp, e.ns, path.c_str(), nullptr, "x-default", e.value.c_str(), 0);
            break;
        case xmpedit_t::Ordered:
            xmp_delete_property(xmp, e.ns, path.c_str());
            ok = xmp_append_array_item(xmp, e.ns, path.c_str(), XMP_PROP_ARRAY_IS_ORDERED, e.value.c_str(), 0);
            break;
        case xmpedit_t::Simple: ok = xmp_set_property(xmp, e.ns, path.c_str(), e.value.c_str(), 0); break;
        }
        if (!ok)
            return false;
    }
    return true;
}

// Sets the fields in the photo's own XMP and puts the result in its place; every byte outside the
// packet, and every value inside it that was not asked to change, stays. A packet the photo has is
// edited in its text (xmpedit.h), since the toolkit's serialisation drops aliases whose value differs
// from their base property; only a photo without one gets a packet the toolkit serialised. A packet
// the toolkit cannot read is not replaced by one without its properties: the photo stays as it was, and
// the warning says why.
// The native tags' fields, once each, in the order of the tags.
static std::vector<std::string> exif_native_fields(const std::vector<uint16_t>& tags)
{
    std::vector<std::string> fields;
    for (uint16_t tag : tags) {
        const std::string field = exif_native_field(tag);
        if (std::find(fields.begin(), fields.end(), field) == fields.end())
            fields.push_back(field);
    }
    return fields;
}

// A JPEG whose XMP continues in extended segments: the packet cannot be edited here (half of it is in
// the other segments, tied to it by a digest of the whole), so it stays as it is; the EXIF's fields
// need no packet and are written. True when one was.
static bool exif_update_extended(buffer_t& bytes, const xmppacket_t& where, const char* photo,
                                 const std::vector<nativetag_t>& native)
{
    buffer_t updated;
    buffer_init(updated);
    std::vector<uint16_t> skipped;
    const bool ok = !native.empty() && xmppacket_replace(bytes, where, std::string(), native, &skipped, updated) &&
                    skipped.size() < native.size();
    if (ok)
        buffer_assign(bytes, updated);
    buffer_free(updated);
    if (!ok) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image,
                   "photo metadata not written, the photo's XMP continues in extended segments and its EXIF "
                   "cannot take the fields: %s", photo);
        return false;
    }
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image,
               "photo metadata written to EXIF only, the photo's XMP continues in extended segments: %s", photo);
    for (const std::string& field : exif_native_fields(skipped))
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "photo metadata not written, the photo's EXIF cannot take %s: %s",
                   field.c_str(), photo);
    return true;
}

static bool exif_update(buffer_t& bytes, const char* photo, const char* error_text,
                        const std::vector<nativetag_t>& native, const std::vector<xmpedit_t>& edits,
                        bool* to_xmp = nullptr)
{
    if (to_xmp)
        *to_xmp = false;
    if (!buffer_ptr(bytes) || buffer_is_empty(bytes) || !exif_init_toolkit()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "%s", error_text);
        return false;
    }
    xmppacket_t where;
    xmppacket_find(bytes, &where);
    if (where.container == XMPCONTAINER_None) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "photo metadata not written, %s: %s", where.error.c_str(),
                   photo);
        return false;
    }
    if (where.extended)
        return exif_update_extended(bytes, where, photo, native);
    if (to_xmp)
        *to_xmp = true;
    const auto refuse = [&](const std::string& why) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "photo metadata not written, %s: %s", why.c_str(), photo);
        return false;
    };
    XmpPtr xmp = xmp_new_empty();
    if (!xmp) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "%s", error_text);
        return false;
    }
    const char* own = reinterpret_cast<const char*>(buffer_ptr(bytes)) + where.offset;
    if (where.found && !xmp_parse(xmp, own, size_t(where.size))) {
        const int code = xmp_get_error();
        xmp_free(xmp);
        return refuse(exif_parse_error(code));
    }
    std::string packet;
    XmpEditResult edited = XMPEDIT_Empty;
    if (where.found) {
        std::string text, error;
        if (!xmpedit_utf8(own, where.size, &text)) {
            xmp_free(xmp);
            return refuse("its XMP packet is not valid UTF-16 or UTF-32");
        }
        edited = xmpedit_apply(text, edits, where.size, &packet, &error);
        if (edited == XMPEDIT_Failed) {
            xmp_free(xmp);
            return refuse(error);
        }
        if (edited == XMPEDIT_Edited && !exif_edits_read_back(packet, edits)) {
            xmp_free(xmp);
            return refuse("its XMP packet's layout cannot take the fields");
        }
    }
    bool ok = true;
    if (edited == XMPEDIT_Empty) {
        xmpstring_t rdf;
        ok = exif_edits_apply(xmp, edits) &&
             xmp_serialize(xmp, rdf.ptr, XMP_SERIAL_OMITPACKETWRAPPER | k_serial_omit_xmpmeta, 0);
        if (ok) {
            const std::string toolkit = where.found ? exif_toolkit_attribute(own, where.size) : std::string();
            packet = exif_wrap_packet(rdf.cstr(), toolkit, where.found ? where.size : 0);
        }
    }
    xmp_free(xmp);
    if (ok) {
        buffer_t updated;
        buffer_init(updated);
        std::vector<uint16_t> skipped;
        ok = xmppacket_replace(bytes, where, packet, native, &skipped, updated);
        if (ok)
            buffer_assign(bytes, updated);
        buffer_free(updated);
        for (const std::string& field : exif_native_fields(skipped))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image,
                       "photo metadata written to XMP only, the photo's EXIF cannot take %s: %s", field.c_str(), photo);
    }
    if (!ok)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "%s", error_text);
    return ok;
}

static bool exif_write_fields(buffer_t& bytes, const stringarray_t& values, const char* photo)
{
    std::vector<nativetag_t> native;
    std::vector<xmpedit_t> edits;
    for (uint32_t i = 0; i < k_num_fields; i++) {
        const exiffield_t& f = k_fields[i];
        const char* value = string_cstr(&stringarray_get(values, i));
        if (!*value)
            continue;
        native.push_back({f.native_tag, f.in_exif_ifd, f.native_kind, value});
        if (!exif_namespace(f.path)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "cannot write %s via XMP: no usable mapping", f.name);
            continue;
        }
        // tiff:Copyright and tiff:ImageDescription are the toolkit's aliases of dc:rights' and
        // dc:description's default texts, tiff:Artist of the first creator: the base property is
        // written, and an alias the packet holds gets the same value, so that no reader sees the old one.
        edits.push_back({f.base_ns, f.base_prefix, f.base_name, f.kind, false, value});
        if (f.alias_name)
            edits.push_back({NS_TIFF, "tiff", f.alias_name, xmpedit_t::Simple, true, value});
    }
    bool to_xmp = false;
    if (!exif_update(bytes, photo, "failed to modify XMP data", native, edits, &to_xmp))
        return false;
    for (uint32_t i = 0; i < k_num_fields && to_xmp; i++) {
        const char* value = string_cstr(&stringarray_get(values, i));
        if (*value && exif_namespace(k_fields[i].path))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Image, "photo metadata written (%s): %s", k_fields[i].path, value);
    }
    return true;
}

bool exif_write_metadata(buffer_t& bytes, const stringarray_t& values, const char* photo)
{
    qx_ASSERT(stringarray_size(values) == k_num_fields);
    if (stringarray_size(values) != k_num_fields)
        return false;
    bool any = false;
    for (uint32_t i = 0; i < k_num_fields; i++)
        any = any || string_not_empty(&stringarray_get(values, i));
    return !any || exif_write_fields(bytes, values, photo);
}

bool exif_write_rating(buffer_t& bytes, uint32_t rating, const char* photo)
{
    char text[16];
    snprintf(text, sizeof(text), "%u", rating);
    // The EXIF rating tags some cameras write (0 to 5, and the same as a percentage), and the
    // percentage some photo managers keep in the XMP beside xmp:Rating.
    static const uint32_t k_percent[6] = {0, 1, 25, 50, 75, 99};
    const std::string percent = std::to_string(k_percent[std::min(rating, 5u)]);
    const std::vector<nativetag_t> native = {
        {0x4746, false, nativetag_t::Short, text},
        {0x4749, false, nativetag_t::Short, percent},
    };
    const std::vector<xmpedit_t> edits = {
        {NS_XAP, "xmp", "Rating", xmpedit_t::Simple, false, text},
        {"http://ns.microsoft.com/photo/1.0/", "MicrosoftPhoto", "Rating", xmpedit_t::Simple, true, percent},
    };
    return exif_update(bytes, photo, "failed to write rating to XMP data", native, edits);
}

bool photo_write_rating(const char* path, uint32_t rating)
{
    buffer_t bytes;
    buffer_init(bytes);
    bool ok = false;
    if (!filesys_load(path, bytes, nullptr))
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "failed to load photo for rating update: %s", path);
    else if (!exif_write_rating(bytes, rating, path))
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "failed to write rating to photo metadata: %s", path);
    else if (!filesys_save(path, bytes, FILEFLAG_SafeSave))
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "failed to save photo after rating update: %s", path);
    else
        ok = true;
    if (ok)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Image, "rating written to photo metadata: %u %s", rating, path);
    buffer_free(bytes);
    return ok;
}

// --- Key-value lists ----------------------------------------------------------------------------------

// Splits at any run of the separator, dropping empty parts.
static std::vector<std::string> kv_split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c != separator) {
            part.push_back(c);
        } else if (!part.empty()) {
            parts.push_back(part);
            part.clear();
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

void keyvaluelist_get(const string_t* list, const char* name, string_t* out)
{
    string_clear(out);
    if (!list || string_is_empty(list) || !name || !*name)
        return;
    for (const std::string& item : kv_split(string_cstr(list), ';')) {
        const std::vector<std::string> kv = kv_split(item, '=');
        if (kv.size() == 2 && strcasecmp(kv[0].c_str(), name) == 0) {
            string_set_n(out, kv[1].data(), kv[1].size());
            return;
        }
    }
}

void keyvaluelist_set(string_t* list, const char* name, const char* value)
{
    if (!name || !*name)
        return;
    std::string out;
    for (const std::string& item : kv_split(string_cstr(list), ';')) {
        const std::vector<std::string> kv = kv_split(item, '=');
        if (kv.size() != 2 || strcasecmp(kv[0].c_str(), name) == 0)
            continue;
        out += (out.empty() ? "" : ";") + kv[0] + "=" + kv[1];
    }
    if (value && *value && strcasecmp(value, "None") != 0)
        out += (out.empty() ? "" : ";") + std::string(name) + "=" + value;
    string_set_n(list, out.data(), out.size());
}
