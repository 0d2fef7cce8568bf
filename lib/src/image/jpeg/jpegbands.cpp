// Each band runs its own libjpeg decompressor (or compressor) on its own thread. The fatal-error routine
// jumps back to the band's setjmp, so nothing with a destructor lives between it and the library (see
// decode_band and encode_band); a band's memory lives in its job record, outside that frame.
#include "image/jpeg/jpegbands.h"

#include "image/jpeg/jpegcodec.h"

#include "qx/core/thread.h"

#include <jerror.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

uint32_t read_u16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

uint32_t div_up(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

// Whether a restart interval begins at the start of this row of MCUs, so that a band may start there.
bool interval_starts(const jpegbands_t& plan, uint32_t row)
{
    return uint64_t(row) * plan.mcus_per_row % plan.restart_interval == 0;
}

// Finds the restart markers of the scan and its end marker. False at any other marker, a marker out
// of sequence, or data that runs off the buffer.
bool scan_markers(const uint8_t* data, size_t size, jpegbands_t* plan)
{
    size_t at = plan->scan_at;
    while (at < size) {
        const void* found = std::memchr(data + at, 0xFF, size - at);
        if (!found)
            return false;
        size_t pos = size_t(static_cast<const uint8_t*>(found) - data);
        size_t next = pos + 1;
        while (next < size && data[next] == 0xFF)  // fill bytes before a marker
            ++next;
        if (next >= size)
            return false;
        const uint8_t code = data[next];
        if (code == 0x00) {  // a stuffed 0xFF data byte
            at = next + 1;
            continue;
        }
        pos = next - 1;  // the marker is the last 0xFF and its code
        if (code >= 0xD0 && code <= 0xD7) {
            if (code != 0xD0 + (plan->restarts.size() & 7))
                return false;
            plan->restarts.push_back(pos);
            at = next + 1;
            continue;
        }
        if (code != 0xD9)
            return false;
        plan->eoi_at = pos;
        return true;
    }
    return false;
}

struct band_error_t {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    bool warned;
};

void band_error_exit(j_common_ptr cinfo)
{
    longjmp(static_cast<band_error_t*>(cinfo->client_data)->jump, 1);
}

// A warning means damaged data: the band fails and the one-thread decode takes the whole file.
void band_emit_message(j_common_ptr cinfo, int level)
{
    if (level < 0)
        static_cast<band_error_t*>(cinfo->client_data)->warned = true;
}

// A band's stream starts a row of MCUs above the band and ends one below it (where the file has
// them): the chroma upsampling of the band's first and last rows then sees the rows a decode of the
// whole file sees, so the bands join without a seam. The rows above are decoded into scratch rows and
// dropped; the decode stops after the band's last row.
struct band_job_t {
    std::vector<uint8_t> stream;
    uint32_t scale = 8;
    uint32_t width = 0;
    uint32_t stream_height = 0;   // the stream's output rows
    uint32_t skip = 0;            // output rows above the band
    uint32_t height = 0;          // the band's output rows
    bool to_end = false;          // the band ends the stream: its end is checked too
    uint8_t* rows = nullptr;      // the band's first row in the image
    uint32_t stride = 0;
    std::vector<uint8_t> scratch;  // 16 rows for the rows above the band
    bool grey = false;             // the luminance, one byte a pixel, rather than RGBA
    bool ok = false;
};

void decode_band(band_job_t* job)
{
    band_error_t err;
    jpeg_decompress_struct d;
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = band_error_exit;
    err.mgr.emit_message = band_emit_message;
    err.warned = false;
    d.client_data = &err;
    job->ok = false;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return;
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, job->stream.data(), static_cast<unsigned long>(job->stream.size()));
    if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&d);
        return;
    }
    const int components = job->grey ? 1 : 4;
    d.out_color_space = job->grey ? JCS_GRAYSCALE : JCS_EXT_RGBA;
    d.scale_num = job->scale;
    d.scale_denom = 8;
    jpeg_start_decompress(&d);
    // Rows of another size would overrun the band's part of the image.
    if (d.output_width != job->width || d.output_height != job->stream_height || d.output_components != components ||
        job->skip + job->height > d.output_height) {
        jpeg_destroy_decompress(&d);
        return;
    }
    while (d.output_scanline < job->skip + job->height) {
        JSAMPROW rows[16];
        const uint32_t line = d.output_scanline;
        const uint32_t count = std::min<uint32_t>(16, job->skip + job->height - line);
        for (uint32_t i = 0; i < count; i++)
            rows[i] = line + i < job->skip ? job->scratch.data() + uint64_t(i) * job->width * components
                                           : job->rows + uint64_t(line + i - job->skip) * job->stride;
        if (jpeg_read_scanlines(&d, rows, count) == 0) {
            jpeg_destroy_decompress(&d);
            return;
        }
    }
    if (job->to_end)
        jpeg_finish_decompress(&d);
    job->ok = !err.warned;
    jpeg_destroy_decompress(&d);
}

void band_body(void* data) { decode_band(static_cast<band_job_t*>(data)); }

// The luminance's bands are read for the barcode scan, beside the camera a transport thread serves.
void grey_band_body(void* data)
{
    thread_give_way();
    decode_band(static_cast<band_job_t*>(data));
}

}  // namespace

bool jpegbands_plan(const buffer_t& bytes, jpegbands_t* plan)
{
    *plan = jpegbands_t();
    const uint8_t* data = buffer_ptr(bytes);
    const size_t size = size_t(buffer_num_bytes(bytes));
    if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    uint32_t components = 0, max_h = 0, max_v = 0;
    size_t at = 2;
    for (;;) {
        if (at + 4 > size || data[at] != 0xFF)
            return false;
        while (at + 4 <= size && data[at + 1] == 0xFF)  // fill bytes
            ++at;
        if (at + 4 > size)
            return false;
        const uint8_t code = data[at + 1];
        if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) {  // markers without a segment
            at += 2;
            continue;
        }
        const uint32_t length = read_u16(data + at + 2);
        if (length < 2 || at + 2 + length > size)
            return false;
        const uint8_t* seg = data + at + 4;
        const uint32_t seg_size = length - 2;
        if (code == 0xC0 || code == 0xC1) {
            if (plan->width != 0 || seg_size < 6)
                return false;
            plan->height = read_u16(seg + 1);
            plan->width = read_u16(seg + 3);
            components = seg[5];
            if (seg[0] != 8 || components == 0 || components > 4 || seg_size < 6 + 3 * components)
                return false;
            for (uint32_t c = 0; c < components; ++c) {
                const uint32_t h = seg[6 + 3 * c + 1] >> 4, v = seg[6 + 3 * c + 1] & 15;
                if (h < 1 || h > 4 || v < 1 || v > 4)
                    return false;
                max_h = std::max(max_h, h);
                max_v = std::max(max_v, v);
            }
            plan->sof_at = at;
        } else if ((code >= 0xC2 && code <= 0xCB && code != 0xC4 && code != 0xC8) || (code >= 0xCD && code <= 0xCF)) {
            return false;  // progressive, lossless or arithmetic-coded
        } else if (code == 0xDD) {
            if (seg_size != 2)
                return false;
            plan->restart_interval = read_u16(seg);
        } else if (code == 0xDA) {
            // One scan holding every component, the whole spectrum at full precision.
            if (plan->width == 0 || seg_size < 1 || seg[0] != components || seg_size != 1 + 2 * components + 3)
                return false;
            const uint8_t* tail = seg + 1 + 2 * components;
            if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0)
                return false;
            plan->scan_at = at + 2 + length;
            break;
        } else if (code == 0xD9 || code == 0xD8) {
            return false;
        }
        at += 2 + length;
    }
    if (plan->width == 0 || plan->height == 0 || plan->restart_interval == 0 ||
        uint64_t(plan->width) * plan->height > JPEG_MAX_PIXELS)
        return false;
    // A scan of one component has one block per MCU, whatever its sampling factors say.
    const uint32_t mcu_width = components == 1 ? 8 : 8 * max_h;
    plan->mcu_height = components == 1 ? 8 : 8 * max_v;
    plan->mcus_per_row = div_up(plan->width, mcu_width);
    plan->mcu_rows = div_up(plan->height, plan->mcu_height);
    const uint64_t mcus = uint64_t(plan->mcus_per_row) * plan->mcu_rows;
    const uint64_t intervals = (mcus + plan->restart_interval - 1) / plan->restart_interval;
    // Each restart marker is at least two bytes of the file, which bounds the list.
    if (intervals - 1 > (size - plan->scan_at) / 2)
        return false;
    plan->restarts.reserve(size_t(intervals - 1));
    return scan_markers(data, size, plan) && plan->restarts.size() == intervals - 1;
}

std::vector<uint32_t> jpegbands_split(const jpegbands_t& plan, uint32_t max_bands)
{
    std::vector<uint32_t> starts;
    if (plan.mcu_rows == 0 || plan.restart_interval == 0)
        return starts;
    const uint32_t bands = std::min(max_bands, plan.mcu_rows);
    starts.push_back(0);
    for (uint32_t k = 1; k < bands; ++k) {
        uint32_t row = std::max<uint32_t>(uint32_t(uint64_t(plan.mcu_rows) * k / bands), starts.back() + 1);
        while (row < plan.mcu_rows && !interval_starts(plan, row))
            ++row;
        if (row >= plan.mcu_rows)
            break;
        starts.push_back(row);
    }
    return starts;
}

std::vector<uint8_t> jpegbands_band_stream(const buffer_t& bytes, const jpegbands_t& plan, uint32_t first_row,
                                           uint32_t end_row)
{
    std::vector<uint8_t> out;
    if (first_row >= end_row || end_row > plan.mcu_rows || !interval_starts(plan, first_row) ||
        (end_row < plan.mcu_rows && !interval_starts(plan, end_row)))
        return out;
    const uint64_t interval = plan.restart_interval;
    const uint64_t first_mcu = uint64_t(first_row) * plan.mcus_per_row;
    const uint64_t end_mcu = uint64_t(end_row) * plan.mcus_per_row;
    const uint8_t* data = buffer_ptr(bytes);
    const size_t first = size_t(first_mcu / interval);
    const size_t end = size_t((end_mcu + interval - 1) / interval);  // intervals [first, end)
    const size_t from = first == 0 ? plan.scan_at : plan.restarts[first - 1] + 2;
    const size_t to = end - 1 == plan.restarts.size() ? plan.eoi_at : plan.restarts[end - 1];
    const uint32_t height = end_row == plan.mcu_rows ? plan.height - first_row * plan.mcu_height
                                                     : (end_row - first_row) * plan.mcu_height;
    out.reserve(plan.scan_at + (to - from) + 2);
    out.insert(out.end(), data, data + plan.scan_at);
    out[plan.sof_at + 5] = uint8_t(height >> 8);
    out[plan.sof_at + 6] = uint8_t(height);
    const size_t base = out.size();
    out.insert(out.end(), data + from, data + to);
    // The band's own markers count from 0 again.
    for (size_t j = first; j + 1 < end; ++j)
        out[base + (plan.restarts[j] - from) + 1] = uint8_t(0xD0 + ((j - first) & 7));
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

namespace {

bool decode_bands(const buffer_t& bytes, uint32_t min_width, uint32_t min_height, uint32_t max_threads, bool grey,
                  image_t* img)
{
    jpegbands_t plan;
    if (max_threads < 2 || !jpegbands_plan(bytes, &plan))
        return false;
    const std::vector<uint32_t> starts = jpegbands_split(plan, max_threads);
    if (starts.size() < 2)
        return false;
    const uint32_t scale = jpegcodec_scale_num(plan.width, plan.height, min_width, min_height);
    const uint32_t width = div_up(uint64_t(plan.width) * scale, 8);
    const uint32_t height = div_up(uint64_t(plan.height) * scale, 8);
    if (!image_alloc_unzeroed(img, width, height, grey ? PIXELFORMAT_L_8 : PIXELFORMAT_RGBA_8888, ORIENTATION_Invalid))
        return false;
    uint32_t stride = 0;
    uint8_t* pixels = nullptr;
    if (!image_lock(img, nullptr, &stride, &pixels)) {
        image_clear(img);
        return false;
    }
    // Rows of whole MCU rows have exactly scale / 8 of their height in the output.
    auto output_row = [&](uint32_t mcu_row) { return mcu_row == plan.mcu_rows ? height : mcu_row * plan.mcu_height * scale / 8; };
    std::vector<band_job_t> jobs(starts.size());
    for (size_t b = 0; b < starts.size(); ++b) {
        const uint32_t first = starts[b];
        const uint32_t end = b + 1 < starts.size() ? starts[b + 1] : plan.mcu_rows;
        uint32_t from = first;  // a row of context above and below, from where an interval begins
        if (from > 0)
            for (--from; !interval_starts(plan, from);)
                --from;
        uint32_t to = end;
        if (to < plan.mcu_rows)
            for (++to; to < plan.mcu_rows && !interval_starts(plan, to);)
                ++to;
        band_job_t& job = jobs[b];
        job.stream = jpegbands_band_stream(bytes, plan, from, to);
        job.scale = scale;
        job.width = width;
        job.stream_height = output_row(to) - output_row(from);
        job.skip = output_row(first) - output_row(from);
        job.height = output_row(end) - output_row(first);
        job.to_end = to == end;
        job.rows = pixels + uint64_t(output_row(first)) * stride;
        job.stride = stride;
        job.grey = grey;
        if (job.skip > 0)
            job.scratch.resize(size_t(width) * (grey ? 1 : 4) * 16);
    }
    // Each band past the first on a thread of its own, the first here; a band with no thread to be
    // had runs here too.
    std::vector<thread_t> threads(jobs.size());
    for (size_t b = 1; b < jobs.size(); ++b) {
        thread_init(threads[b]);
        thread_start(threads[b], "qx jpeg band", grey ? &grey_band_body : &band_body, &jobs[b]);
    }
    decode_band(&jobs[0]);
    for (size_t b = 1; b < jobs.size(); ++b) {
        if (threads[b].impl)
            thread_join(threads[b], 0, TIMEUNIT_Forever);
        else
            decode_band(&jobs[b]);
    }
    const bool ok = std::all_of(jobs.begin(), jobs.end(), [](const band_job_t& job) { return job.ok; });
    image_unlock(img);
    if (!ok)
        image_clear(img);
    return ok;
}

}  // namespace

bool jpegbands_decode_scaled(const buffer_t& bytes, uint32_t min_width, uint32_t min_height, uint32_t max_threads,
                             image_t* img)
{
    return decode_bands(bytes, min_width, min_height, max_threads, false, img);
}

bool jpegbands_decode_grey(const buffer_t& bytes, uint32_t max_threads, image_t* img)
{
    return decode_bands(bytes, 0, 0, max_threads, true, img);
}

// --- Encoding in bands ------------------------------------------------------------------------------------

namespace {

// Rows of blocks per band at least: fewer would spend more on threads than they save.
constexpr uint32_t k_min_band_block_rows = 8;

// One band's encoding into a malloc block of its own, grown as the library asks; freed by the owner.
struct encode_job_t {
    jpeg_destination_mgr dest;
    const uint8_t* pixels = nullptr;  // the band's first row
    uint32_t stride = 0;
    uint32_t width = 0, height = 0;
    Orientation orientation = ORIENTATION_Invalid;
    bool first = false;  // the band that carries the orientation segment
    uint8_t* mem = nullptr;
    size_t capacity = 0;
    size_t size = 0;
    bool ok = false;
    encode_job_t() = default;
    encode_job_t(const encode_job_t&) = delete;
    encode_job_t& operator=(const encode_job_t&) = delete;
    ~encode_job_t() { std::free(mem); }
};

struct band_encoder_t {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    encode_job_t* job;
};

encode_job_t* job_of(j_compress_ptr c) { return static_cast<band_encoder_t*>(c->client_data)->job; }

void band_dest_init(j_compress_ptr c)
{
    encode_job_t* job = job_of(c);
    // About 4 bits a pixel at quality 92, as the codec's own guess.
    const size_t wanted = std::max<size_t>(size_t(job->width) * job->height / 2, 64 * 1024);
    if (job->capacity < wanted) {
        std::free(job->mem);
        job->capacity = 0;
        job->mem = static_cast<uint8_t*>(std::malloc(wanted));
        if (!job->mem)
            ERREXIT1(c, JERR_OUT_OF_MEMORY, 0);
        job->capacity = wanted;
    }
    c->dest->next_output_byte = job->mem;
    c->dest->free_in_buffer = job->capacity;
}

boolean band_dest_empty(j_compress_ptr c)
{
    encode_job_t* job = job_of(c);
    const size_t used = job->capacity;  // called only when the block is full
    auto* grown = static_cast<uint8_t*>(std::realloc(job->mem, used * 2));
    if (!grown)
        ERREXIT1(c, JERR_OUT_OF_MEMORY, 1);
    job->mem = grown;
    job->capacity = used * 2;
    c->dest->next_output_byte = grown + used;
    c->dest->free_in_buffer = job->capacity - used;
    return TRUE;
}

void band_dest_term(j_compress_ptr c)
{
    encode_job_t* job = job_of(c);
    job->size = job->capacity - c->dest->free_in_buffer;
}

void band_encode_exit(j_common_ptr cinfo) { longjmp(static_cast<band_encoder_t*>(cinfo->client_data)->jump, 1); }

// The settings of jpegcodec_encode_rows, and a restart marker after every row of blocks.
void encode_band(encode_job_t* job)
{
    band_encoder_t err;
    jpeg_compress_struct c;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = band_encode_exit;
    err.job = job;
    c.client_data = &err;
    job->ok = false;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        return;
    }
    jpeg_create_compress(&c);
    job->dest.init_destination = band_dest_init;
    job->dest.empty_output_buffer = band_dest_empty;
    job->dest.term_destination = band_dest_term;
    c.dest = &job->dest;
    c.image_width = job->width;
    c.image_height = job->height;
    c.input_components = 4;
    c.in_color_space = JCS_EXT_RGBA;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 92, TRUE);
    c.restart_in_rows = 1;
    jpeg_start_compress(&c, TRUE);
    if (job->first) {
        uint8_t exif[32];
        jpegcodec_exif_segment(exif, job->orientation);
        jpeg_write_marker(&c, JPEG_APP0 + 1, exif, sizeof(exif));
    }
    while (c.next_scanline < c.image_height) {
        JSAMPROW rows[16];
        const uint32_t count = std::min<uint32_t>(16, c.image_height - c.next_scanline);
        for (uint32_t i = 0; i < count; ++i)
            rows[i] = const_cast<JSAMPROW>(job->pixels + uint64_t(c.next_scanline + i) * job->stride);
        if (jpeg_write_scanlines(&c, rows, count) == 0) {
            jpeg_destroy_compress(&c);
            return;
        }
    }
    jpeg_finish_compress(&c);
    job->ok = true;
    jpeg_destroy_compress(&c);
}

void encode_body(void* data) { encode_band(static_cast<encode_job_t*>(data)); }

// Where a band's stream has its entropy-coded data: [*scan, *end) up to its end marker, and the offset
// of its frame marker. False when the stream is not shaped as the library writes it.
bool find_scan(const uint8_t* data, size_t size, size_t* sof, size_t* scan, size_t* end)
{
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8 || data[size - 2] != 0xFF || data[size - 1] != 0xD9)
        return false;
    *sof = 0;
    for (size_t at = 2; at + 4 <= size;) {
        if (data[at] != 0xFF)
            return false;
        const uint8_t code = data[at + 1];
        const size_t length = read_u16(data + at + 2);
        if (length < 2 || at + 2 + length > size)
            return false;
        if (code == 0xC0)
            *sof = at;
        if (code == 0xDA) {
            *scan = at + 2 + length;
            *end = size - 2;
            return *sof != 0 && *scan <= *end;
        }
        at += 2 + length;
    }
    return false;
}

}  // namespace

bool jpegbands_encode(const image_t* img, uint32_t max_threads, buffer_t& out)
{
    const imageinfo_t* info = image_info(img);
    const uint8_t* pixels = image_pixels(img, nullptr);
    const uint32_t stride = image_stride(img);
    if (max_threads < 2 || imageinfo_format(info) != PIXELFORMAT_RGBA_8888 || !pixels || info->width == 0 ||
        info->width > 65535 || info->height > 65535 || image_num_bytes(img) < uint64_t(stride) * info->height)
        return false;
    // The library's defaults sample colour 2 x 2: rows of blocks 16 pixels high.
    constexpr uint32_t block_rows_height = 16;
    const uint32_t block_rows = div_up(info->height, block_rows_height);
    const uint32_t bands = std::min(max_threads, block_rows / k_min_band_block_rows);
    if (bands < 2)
        return false;
    std::vector<encode_job_t> jobs(bands);
    std::vector<uint32_t> first_row(bands + 1);  // in rows of blocks
    for (uint32_t b = 0; b <= bands; ++b)
        first_row[b] = uint32_t(uint64_t(block_rows) * b / bands);
    for (uint32_t b = 0; b < bands; ++b) {
        encode_job_t& job = jobs[b];
        const uint32_t y0 = first_row[b] * block_rows_height;
        const uint32_t y1 = std::min(first_row[b + 1] * block_rows_height, info->height);
        job.pixels = pixels + uint64_t(y0) * stride;
        job.stride = stride;
        job.width = info->width;
        job.height = y1 - y0;
        job.orientation = imageinfo_orientation(info);
        job.first = b == 0;
    }
    std::vector<thread_t> threads(bands);
    for (uint32_t b = 1; b < bands; ++b) {
        thread_init(threads[b]);
        thread_start(threads[b], "qx jpeg band", &encode_body, &jobs[b]);
    }
    encode_band(&jobs[0]);
    for (uint32_t b = 1; b < bands; ++b) {
        if (threads[b].impl)
            thread_join(threads[b], 0, TIMEUNIT_Forever);
        else
            encode_band(&jobs[b]);
    }
    // The first band's header with the whole height, then each band's data, the bands joined by a
    // restart marker and their own markers renumbered to run on, then one end marker.
    size_t total = 2;  // the end marker
    std::vector<size_t> scan(bands), end(bands);
    size_t sof0 = 0;
    for (uint32_t b = 0; b < bands; ++b) {
        size_t sof = 0;
        if (!jobs[b].ok || !find_scan(jobs[b].mem, jobs[b].size, &sof, &scan[b], &end[b]))
            return false;
        if (b == 0) {
            sof0 = sof;
            total += scan[0];
        }
        total += end[b] - scan[b] + (b > 0 ? 2 : 0);
    }
    uint8_t* dst = nullptr;
    if (!buffer_lock_unzeroed(out, total, &dst))
        return false;
    size_t at = 0;
    std::memcpy(dst, jobs[0].mem, scan[0]);
    dst[sof0 + 5] = uint8_t(info->height >> 8);
    dst[sof0 + 6] = uint8_t(info->height);
    at = scan[0];
    uint32_t next_marker = 0;  // the number of the next restart marker of the whole stream
    for (uint32_t b = 0; b < bands; ++b) {
        if (b > 0) {
            dst[at++] = 0xFF;
            dst[at++] = uint8_t(0xD0 + (next_marker++ & 7));
        }
        const uint8_t* src = jobs[b].mem + scan[b];
        const size_t n = end[b] - scan[b];
        std::memcpy(dst + at, src, n);
        // In entropy-coded data a 0xFF is followed by a stuffed 0x00 or is a marker: only restart
        // markers occur there.
        for (size_t i = 0; i + 1 < n; ++i) {
            if (src[i] != 0xFF)
                continue;
            if (src[i + 1] >= 0xD0 && src[i + 1] <= 0xD7)
                dst[at + i + 1] = uint8_t(0xD0 + (next_marker++ & 7));
            ++i;
        }
        at += n;
    }
    dst[at++] = 0xFF;
    dst[at++] = 0xD9;
    buffer_unlock(out, total);
    return true;
}
