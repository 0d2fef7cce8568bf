#include "image/barcode/barcodescanner.h"

#include "image/imagecontext.h"
#include "image/jpeg/jpegbands.h"
#include "image/jpeg/jpegcodec.h"

#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/core/thread.h"
#include "qx/core/time.h"

// The reader hands out its text as UTF-8 (Result::utf8) only in this mode.
#define ZX_USE_UTF8 1
#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace qx {

BarcodeScanner::BarcodeScanner() : band_codecs{}, num_reads(0), num_bands(0)
{
    image_init(&grey);
    for (image_t& level : scratch)
        image_init(&level);
    buffer_init(inverted);
    for (buffer_t& b : helper_inverted)
        buffer_init(b);
}

BarcodeScanner::~BarcodeScanner()
{
    image_free(&grey);
    for (image_t& level : scratch)
        image_free(&level);
    buffer_free(inverted);
    for (buffer_t& b : helper_inverted)
        buffer_free(b);
    for (jpegcodec_t* codec : band_codecs) {
        if (codec)
            jpegcodec_close(codec);
        memory_free(codec);
    }
}

}  // namespace qx

namespace {

struct barcoderesult_t {
    string_t* text;
    string_t* format;
    barcodelocation_t* location;
};

bool zxing_image_format(PixelFormat format, ZXing::ImageFormat* out)
{
    switch (format) {
    case PIXELFORMAT_RGB_888: *out = ZXing::ImageFormat::RGB; return true;
    case PIXELFORMAT_RGBA_8888: *out = ZXing::ImageFormat::RGBX; return true;
    case PIXELFORMAT_ABGR_8888: *out = ZXing::ImageFormat::XBGR; return true;
    case PIXELFORMAT_L_8: *out = ZXing::ImageFormat::Lum; return true;
    default: return false;
    }
}

// A grey, inverted copy of the area (x, y, w, h) of the image: this reader version has no inverted mode
// of its own, and white-on-black codes are common on screens and printed cards.
bool invert_to_grey(const image_t* img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, buffer_t& out)
{
    const PixelFormat format = PixelFormat(imageinfo_format(image_info(img)));
    const uint32_t bpp = pixelformat_num_bytes(format);
    const uint64_t count = uint64_t(w) * h;
    const uint8_t* src = image_pixels(img, nullptr);
    uint8_t* dst = nullptr;
    if (!src || bpp == 0 || count == 0 || !buffer_lock(out, count, &dst))
        return false;
    const uint32_t stride = image_stride(img);
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t* row = src + uint64_t(y0 + y) * stride + uint64_t(x0) * bpp;
        uint8_t* o = dst + uint64_t(y) * w;
        for (uint32_t x = 0; x < w; x++, row += bpp) {
            switch (format) {
            case PIXELFORMAT_L_8: o[x] = uint8_t(255 - row[0]); break;
            case PIXELFORMAT_ABGR_8888: o[x] = uint8_t(255 - luminance_of(row[3], row[2], row[1])); break;
            default: o[x] = uint8_t(255 - luminance_of(row[0], row[1], row[2])); break;
            }
        }
    }
    buffer_unlock(out, count);
    return true;
}

// One area of one image.
struct area_t {
    uint32_t x, y, w, h;
};

// One read of one area of an image, with the inverted retry (its grey copy in `inverted`). Pure: any
// number of readers may run it at once on the same image, each with its own buffer.
ZXing::Result read_area(const image_t* img, const area_t& area, const ZXing::DecodeHints& hints, buffer_t& inverted)
{
    const imageinfo_t* info = image_info(img);
    const PixelFormat pf = PixelFormat(imageinfo_format(info));
    ZXing::ImageFormat zf;
    const bool known = zxing_image_format(pf, &zf);
    qx_ASSERT(known);
    const uint8_t* pixels = image_pixels(img, nullptr);
    if (!known || !pixels)
        return {};
    const uint32_t stride = image_stride(img);
    const uint8_t* first = pixels + uint64_t(area.y) * stride + uint64_t(area.x) * pixelformat_num_bytes(pf);
    const int aw = int(area.w), ah = int(area.h);
    ZXing::Result r = ZXing::ReadBarcode(ZXing::ImageView(first, aw, ah, zf, int(stride)), hints);
    if (!r.isValid() && invert_to_grey(img, area.x, area.y, area.w, area.h, inverted))
        r = ZXing::ReadBarcode(ZXing::ImageView(buffer_ptr(inverted), aw, ah, ZXing::ImageFormat::Lum), hints);
    return r;
}

// Fills the result from what a read of the area found; the location is given in fractions of the whole
// image, wherever the area lies in it.
void take_result(const image_t* img, const area_t& area, const ZXing::Result& r, const barcoderesult_t& out)
{
    const imageinfo_t* info = image_info(img);
    const PixelFormat pf = PixelFormat(imageinfo_format(info));
    const std::string text = r.text();
    const char* name = ZXing::ToString(r.format());
    const ZXing::Position& pos = r.position();
    int min_x = pos[0].x, max_x = pos[0].x, min_y = pos[0].y, max_y = pos[0].y;
    for (int i = 1; i < 4; i++) {
        min_x = std::min(min_x, pos[i].x);
        max_x = std::max(max_x, pos[i].x);
        min_y = std::min(min_y, pos[i].y);
        max_y = std::max(max_y, pos[i].y);
    }
    min_x += int(area.x);
    max_x += int(area.x);
    min_y += int(area.y);
    max_y += int(area.y);
    const int w = int(info->width), h = int(info->height);
    string_set_n(out.text, text.data(), text.size());
    string_set_cstr(out.format, name);
    *out.location = barcodelocation_t{float(min_x) / float(w), float(min_y) / float(h), float(max_x) / float(w),
                                      float(max_y) / float(h)};
    const string_t* pf_name = PixelFormat_to_string(pf);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App,
               "zxing barcode result:\nimage:    %dx%d %s\ntext:     %s\nformat:   %u %s\nlocation: (%d, %d) - (%d, %d)", w,
               h, string_cstr(pf_name), text.c_str(), unsigned(r.format()), name, min_x, min_y, max_x, max_y);
}

// The reads of a scan: areas of the sizes of the image, each with its reader options, in the order
// they are tried. They are read by the scanning thread and up to BARCODESCANNER_MAX_HELPERS threads of the
// scan's own at once, each taking the next unread one; the result is the one the first area in order
// that holds a code gives, as if they were read one after another: once an area has found a code, the
// areas after it in order are left unread, and those before it are read to the end.
struct readjob_t {
    const image_t* img;
    area_t area;
    const ZXing::DecodeHints* hints;
};

struct readshare_t {
    const std::vector<readjob_t>* jobs;
    std::vector<ZXing::Result>* results;  // one per job, written only by the reader that took it
    const std::vector<uint32_t>* order;   // the jobs as they are taken: the largest areas first
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> found{UINT32_MAX};  // the first job in order that found a code
    std::atomic<uint32_t> num_reads{0};
};

void read_jobs(readshare_t& share, buffer_t& inverted)
{
    for (;;) {
        const uint32_t taken = share.next.fetch_add(1);
        if (taken >= share.jobs->size())
            return;
        const uint32_t i = (*share.order)[taken];
        if (i > share.found.load())
            continue;
        share.num_reads++;
        const readjob_t& job = (*share.jobs)[i];
        ZXing::Result r = read_area(job.img, job.area, *job.hints, inverted);
        if (!r.isValid())
            continue;
        (*share.results)[i] = std::move(r);
        uint32_t seen = share.found.load();
        while (i < seen && !share.found.compare_exchange_weak(seen, i)) {
        }
    }
}

// Threads that share one piece of work with the scanning thread: each runs work(index), index 1 and
// up (0 is the scanning thread's), and takes its parts from the work's own counter until none is left,
// so that a thread that could not be started leaves its parts to the others. They give way to the
// camera side as the program's other image threads do: a scan beside a shot must not delay it.
template <class Work>
struct sharer_t {
    Work* work;
    uint32_t index;
    thread_t thread;
};

template <class Work>
void sharer_body(void* data)
{
    sharer_t<Work>* s = static_cast<sharer_t<Work>*>(data);
    thread_give_way();
    (*s->work)(s->index);
}

// The threads a scan may start for parts: fewer on a machine of fewer cores, none for one part.
uint32_t num_sharers(size_t parts)
{
    static const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    if (parts < 2)
        return 0;
    return uint32_t(std::min<size_t>({size_t(BARCODESCANNER_MAX_HELPERS), size_t(cores - 1), parts - 1}));
}

template <class Work>
void share_work(uint32_t num_helpers, const char* name, Work& work)
{
    sharer_t<Work> helpers[BARCODESCANNER_MAX_HELPERS];
    num_helpers = std::min(num_helpers, BARCODESCANNER_MAX_HELPERS);
    for (uint32_t i = 0; i < num_helpers; i++) {
        helpers[i].work = &work;
        helpers[i].index = i + 1;
        thread_init(helpers[i].thread);
        thread_start(helpers[i].thread, name, &sharer_body<Work>, &helpers[i]);
    }
    work(0);
    for (uint32_t i = 0; i < num_helpers; i++) {
        if (helpers[i].thread.impl)
            thread_join(helpers[i].thread, 0, TIMEUNIT_Forever);
        thread_free(helpers[i].thread);
    }
}

// Reads the jobs; the index of the job whose result counts, or jobs.size() when none found a code.
uint32_t read_all(qx::BarcodeScanner* scanner, const std::vector<readjob_t>& jobs, std::vector<ZXing::Result>& results)
{
    results.assign(jobs.size(), ZXing::Result());
    if (jobs.empty())
        return 0;
    // Largest first, so that no reader is left with a large area when the others are done; which
    // result counts does not depend on the order the areas are read in.
    std::vector<uint32_t> order(jobs.size());
    for (uint32_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&jobs](uint32_t a, uint32_t b) {
        return uint64_t(jobs[a].area.w) * jobs[a].area.h > uint64_t(jobs[b].area.w) * jobs[b].area.h;
    });
    readshare_t share;
    share.order = &order;
    share.jobs = &jobs;
    share.results = &results;
    auto work = [&share, scanner](uint32_t index) {
        read_jobs(share, index == 0 ? scanner->inverted : scanner->helper_inverted[index - 1]);
    };
    share_work(num_sharers(jobs.size()), "qx barcode read", work);
    // A helper that could not be started left its share to the others; none is left unread.
    scanner->num_reads += share.num_reads.load();
    const uint32_t found = share.found.load();
    return found < jobs.size() ? found : uint32_t(jobs.size());
}

// Where a code may lie in a large grey image.
//
// A read costs about the same for every pixel, whatever the picture shows, so a large image is read
// only where it is busy the way codes are. It is looked at in cells of 8 x 8 pixels, the reader's own
// binariser block: a cell is busy when its contrast reaches the binariser's least dynamic range (24;
// blocks below it are taken for background) and it holds more edges (steps of half that between
// neighbouring pixels, across or down) than one straight line through it gives. Every code has modules of
// a few pixels at one of the halved sizes, and there its cells are busy; one size up its modules are
// larger than a cell, and one size down they are too small to read. Busy cells at most two cells apart
// join into one area, which is read with a margin of four cells around it (quiet zones, and the binariser's
// neighbourhood); areas of fewer than twelve such cells are too small for any code (the smallest, a QR
// code of 21 modules of 2 pixels, covers about 25).
constexpr uint32_t k_cell = 8;
constexpr int k_min_contrast = 24;
constexpr int k_edge_step = 12;
constexpr uint32_t k_min_edges = 12;
constexpr uint32_t k_margin_cells = 4;
constexpr uint32_t k_join_cells = 1;
constexpr uint32_t k_min_area_cells = 12;
// The binariser thresholds blocks by their 5 x 5 neighbourhood only in images of 40 pixels or more.
constexpr uint32_t k_min_area_side = 64;
// Natural texture (foliage, hair, grass, gravel, fabric) is as busy as a code, and a real photo is busy
// in most of its area: a busy cell counts only where the edges around it run in at most two directions
// at right angles, as the bars of a linear code and the modules of a matrix code do at any turn. Each
// pixel's gradient z (of 2 x 2 pixels, whose x and y parts are taken at one point) is raised to the
// fourth power: its angle times four makes two directions at right angles one, and its length to the
// fourth makes a code's strong edges outweigh the grain of a dim photo. Over the busy cells of the
// 5 x 5 around a busy one, |sum of z^4| against the sum of |z|^4 is near 1 for a code (0.8 to 0.9 for
// modules of 2 or 3 pixels turned any way, 0.6 for a faint one under grain) and near 0 for texture
// that runs every way. Cells that are not busy add nothing: their gradients are noise.
constexpr float k_min_coherence = 0.7f;
constexpr uint32_t k_coherence_reach = 2;  // the cells around: 5 x 5
// Levels up to this size are read whole, as are those whose busy areas cover half of them or more: a
// read of a megapixel costs a few tens of milliseconds.
constexpr uint64_t k_whole_read_pixels = uint64_t(1) << 20;

// One row of pixels into the per-column lowest and highest values and edge counts of its row of cells,
// 16 pixels at a time: the busy cells of a 50-megapixel level take a few milliseconds this way, against
// tens one pixel at a time. Comparisons of these vectors give masks of all ones (-1) or zeros.
typedef uint8_t u8x16 __attribute__((vector_size(16)));

inline u8x16 load16(const uint8_t* p)
{
    u8x16 v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline u8x16 pick(u8x16 mask, u8x16 a, u8x16 b) { return (a & mask) | (b & ~mask); }

inline u8x16 edge_mask(u8x16 a, u8x16 b)
{
    const u8x16 diff = pick(u8x16(a > b), a - b, b - a);
    return u8x16(diff >= uint8_t(k_edge_step));
}

void add_row(const uint8_t* row, const uint8_t* below, uint32_t n, uint8_t* lo, uint8_t* hi, uint8_t* edges)
{
    uint32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const u8x16 v = load16(row + x), right = load16(row + x + 1), down = load16(below + x);
        const u8x16 l = load16(lo + x), h = load16(hi + x), e = load16(edges + x);
        const u8x16 nl = pick(u8x16(v < l), v, l), nh = pick(u8x16(v > h), v, h);
        const u8x16 ne = e - edge_mask(v, right) - edge_mask(v, down);
        memcpy(lo + x, &nl, sizeof nl);
        memcpy(hi + x, &nh, sizeof nh);
        memcpy(edges + x, &ne, sizeof ne);
    }
    for (; x < n; x++) {
        const uint8_t v = row[x];
        lo[x] = std::min(lo[x], v);
        hi[x] = std::max(hi[x], v);
        edges[x] = uint8_t(edges[x] + (std::abs(int(row[x + 1]) - int(v)) >= k_edge_step) +
                           (std::abs(int(below[x]) - int(v)) >= k_edge_step));
    }
}

// The sums of z^4 (cos4, sin4: its real and imaginary parts) and of |z|^4 (weight) over the gradients
// z = gx + i gy of one cell (see k_min_coherence): the pixels [x, x + n) of the rows [y, y + 8), each
// with the pixels right of and below it (the last row of the image compares with itself). With
// z^2 = a + i b, a = gx^2 - gy^2 and b = 2 gx gy, z^4 = a^2 - b^2 + 2ab i.
typedef float f32x4 __attribute__((vector_size(16)));
typedef uint8_t u8x4 __attribute__((vector_size(4)));

inline f32x4 load4f(const uint8_t* p)
{
    u8x4 v;
    memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, f32x4);
}

struct turns_t {
    float cos4 = 0, sin4 = 0, weight = 0;
};

turns_t cell_turns(const image_t* img, uint32_t x, uint32_t y, uint32_t n)
{
    const uint8_t* pixels = image_pixels(img, nullptr);
    const uint32_t stride = image_stride(img), height = image_info(img)->height;
    f32x4 c{}, s{}, w{};
    turns_t t;
    for (uint32_t r = 0; r < k_cell; r++) {
        const uint8_t* row = pixels + uint64_t(y + r) * stride + x;
        const uint8_t* below = y + r + 1 < height ? row + stride : row;
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const f32x4 v = load4f(row + i), right = load4f(row + i + 1), down = load4f(below + i),
                        across = load4f(below + i + 1);
            const f32x4 gx = right + across - v - down, gy = down + across - v - right;
            const f32x4 xx = gx * gx, yy = gy * gy, m = xx + yy, a = xx - yy, b = 2 * gx * gy;
            c += a * a - b * b;
            s += 2 * a * b;
            w += m * m;
        }
        for (; i < n; i++) {
            const float v = row[i], right = row[i + 1], down = below[i], across = below[i + 1];
            const float gx = right + across - v - down, gy = down + across - v - right;
            const float m = gx * gx + gy * gy, a = gx * gx - gy * gy, b = 2 * gx * gy;
            t.cos4 += a * a - b * b;
            t.sin4 += 2 * a * b;
            t.weight += m * m;
        }
    }
    for (int k = 0; k < 4; k++) {
        t.cos4 += c[k];
        t.sin4 += s[k];
        t.weight += w[k];
    }
    return t;
}

// Per cell of an image: whether it is busy, and for a busy one its sums of gradients (see cell_turns).
struct cells_t {
    uint32_t cw = 0, ch = 0;
    std::vector<uint8_t> busy;
    std::vector<float> cos4, sin4, weight;

    void assign(uint32_t w, uint32_t h)
    {
        cw = w;
        ch = h;
        busy.assign(size_t(cw) * ch, 0);
        cos4.assign(busy.size(), 0.0f);
        sin4.assign(busy.size(), 0.0f);
        weight.assign(busy.size(), 0.0f);
    }
};

// Marks the busy cells of the cell rows [cy0, cy1) of an L_8 image in cells (which holds all its rows
// of cells), with their sums of gradients. Rows of cells are independent of each other: any
// number of threads may mark rows of one image at once, each its own.
void mark_busy_rows(const image_t* img, uint32_t cy0, uint32_t cy1, cells_t* cells)
{
    const uint32_t cw = cells->cw;
    uint8_t* busy = cells->busy.data();
    const uint8_t* pixels = image_pixels(img, nullptr);
    const uint32_t stride = image_stride(img);
    const imageinfo_t* info = image_info(img);
    // The last column of the image has no neighbour right of it: only whole cells are looked at, and
    // a cell at the right edge leaves out its last column.
    const uint32_t span = cw * k_cell, n = std::min(span, info->width - 1);
    std::vector<uint8_t> lo(span), hi(span), edges(span);
    for (uint32_t cy = cy0; cy < cy1; cy++) {
        std::fill(lo.begin(), lo.end(), uint8_t(255));
        std::fill(hi.begin(), hi.end(), uint8_t(0));
        std::fill(edges.begin(), edges.end(), uint8_t(0));
        for (uint32_t r = 0; r < k_cell; r++) {
            const uint32_t y = cy * k_cell + r;
            const uint8_t* row = pixels + uint64_t(y) * stride;
            // The last row compares with itself: it has no neighbour below.
            add_row(row, y + 1 < info->height ? row + stride : row, n, lo.data(), hi.data(), edges.data());
        }
        for (uint32_t cx = 0; cx < cw; cx++) {
            uint8_t mn = 255, mx = 0;
            uint32_t count = 0;
            for (uint32_t i = cx * k_cell; i < (cx + 1) * k_cell && i < n; i++) {
                mn = std::min(mn, lo[i]);
                mx = std::max(mx, hi[i]);
                count += edges[i];
            }
            const bool b = mx - mn >= k_min_contrast && count >= k_min_edges;
            const size_t at = size_t(cy) * cw + cx;
            busy[at] = uint8_t(b);
            if (!b)
                continue;
            // Only busy cells need their gradients: in a photo a tenth of them or fewer.
            const uint32_t x = cx * k_cell;
            const turns_t t = cell_turns(img, x, cy * k_cell, std::min(k_cell, n - x));
            cells->cos4[at] = t.cos4;
            cells->sin4[at] = t.sin4;
            cells->weight[at] = t.weight;
        }
    }
}

// Clears the busy cells whose edges, with those of the cells around them, run every way (see
// k_min_coherence).
void keep_coherent(cells_t* cells)
{
    const uint32_t cw = cells->cw, ch = cells->ch, reach = k_coherence_reach;
    std::vector<uint8_t> kept(cells->busy.size(), 0);
    for (uint32_t cy = 0; cy < ch; cy++)
        for (uint32_t cx = 0; cx < cw; cx++) {
            const size_t at = size_t(cy) * cw + cx;
            if (!cells->busy[at])
                continue;
            double c = 0, s = 0, w = 0;
            for (uint32_t y = cy > reach ? cy - reach : 0; y <= std::min(cy + reach, ch - 1); y++)
                for (uint32_t x = cx > reach ? cx - reach : 0; x <= std::min(cx + reach, cw - 1); x++) {
                    const size_t i = size_t(y) * cw + x;
                    c += cells->cos4[i];
                    s += cells->sin4[i];
                    w += cells->weight[i];
                }
            kept[at] = uint8_t(w > 0 && std::hypot(c, s) >= double(k_min_coherence) * w);
        }
    cells->busy.swap(kept);
}

// Widens a side of an area shorter than k_min_area_side about its middle, inside the image's side.
void widen(uint32_t* pos, uint32_t* side, uint32_t limit)
{
    if (*side >= k_min_area_side)
        return;
    const uint32_t grow = std::min(k_min_area_side, limit) - *side;
    *pos = *pos >= grow / 2 ? *pos - grow / 2 : 0;
    *side += grow;
    if (*pos + *side > limit)
        *pos = limit - *side;
}

// The cells of an L_8 image, k_cell pixels a side: none for an image narrower or lower than one.
void cell_size(const image_t* img, uint32_t* cw, uint32_t* ch)
{
    *cw = image_info(img)->width / k_cell;
    *ch = image_info(img)->height / k_cell;
}

// The areas worth a read in an L_8 image whose busy cells are marked (row by row), in its pixels; false
// when the busy areas cover so much of it that it is read whole.
bool group_code_areas(const image_t* img, cells_t* cells, std::vector<area_t>& areas)
{
    areas.clear();
    keep_coherent(cells);
    const std::vector<uint8_t>& busy = cells->busy;
    const imageinfo_t* info = image_info(img);
    uint32_t cw, ch;
    cell_size(img, &cw, &ch);
    if (cw == 0 || ch == 0)
        return false;
    // Busy cells grown by k_join_cells (a square around each), so that neighbours that close join.
    std::vector<uint8_t> grown(busy.size(), 0), across(busy.size(), 0);
    const int reach = int(k_join_cells);
    for (uint32_t cy = 0; cy < ch; cy++) {
        int last = -2 * reach - 1;
        for (uint32_t cx = 0; cx < cw + k_join_cells; cx++) {
            if (cx < cw && busy[size_t(cy) * cw + cx])
                last = int(cx);
            if (cx >= k_join_cells && int(cx) - last <= 2 * reach)
                across[size_t(cy) * cw + cx - k_join_cells] = 1;
        }
    }
    for (uint32_t cx = 0; cx < cw; cx++) {
        int last = -2 * reach - 1;
        for (uint32_t cy = 0; cy < ch + k_join_cells; cy++) {
            if (cy < ch && across[size_t(cy) * cw + cx])
                last = int(cy);
            if (cy >= k_join_cells && int(cy) - last <= 2 * reach)
                grown[size_t(cy - k_join_cells) * cw + cx] = 1;
        }
    }
    // Each joined group of grown cells is one area: the box around it.
    const uint64_t level_pixels = uint64_t(info->width) * info->height;
    uint64_t covered = 0;
    std::vector<uint32_t> stack;
    for (uint32_t start = 0; start < grown.size(); start++) {
        if (grown[start] != 1)
            continue;
        uint32_t x0 = start % cw, x1 = x0, y0 = start / cw, y1 = y0, num_busy = 0;
        grown[start] = 2;
        stack.assign(1, start);
        while (!stack.empty()) {
            const uint32_t c = stack.back();
            stack.pop_back();
            const uint32_t cx = c % cw, cy = c / cw;
            x0 = std::min(x0, cx);
            x1 = std::max(x1, cx);
            y0 = std::min(y0, cy);
            y1 = std::max(y1, cy);
            num_busy += busy[c];
            for (uint32_t ny = cy > 0 ? cy - 1 : 0; ny <= std::min(cy + 1, ch - 1); ny++)
                for (uint32_t nx = cx > 0 ? cx - 1 : 0; nx <= std::min(cx + 1, cw - 1); nx++)
                    if (grown[size_t(ny) * cw + nx] == 1) {
                        grown[size_t(ny) * cw + nx] = 2;
                        stack.push_back(ny * cw + nx);
                    }
        }
        if (num_busy < k_min_area_cells)
            continue;
        // The box of the group with the margin around it (the grown cells hold k_join_cells of it).
        const uint32_t more = k_margin_cells - k_join_cells;
        x0 = x0 > more ? x0 - more : 0;
        y0 = y0 > more ? y0 - more : 0;
        x1 = std::min(x1 + more, cw - 1);
        y1 = std::min(y1 + more, ch - 1);
        area_t a{x0 * k_cell, y0 * k_cell, (x1 + 1 - x0) * k_cell, (y1 + 1 - y0) * k_cell};
        // The last cells of a side that is no multiple of 8 belong to the area at the edge.
        if (x1 + 1 == cw)
            a.w = info->width - a.x;
        if (y1 + 1 == ch)
            a.h = info->height - a.y;
        widen(&a.x, &a.w, info->width);
        widen(&a.y, &a.h, info->height);
        covered += uint64_t(a.w) * a.h;
        if (2 * covered >= level_pixels)
            return false;
        areas.push_back(a);
    }
    return true;
}

// The areas worth a read in an L_8 image (see group_code_areas).
bool find_code_areas(const image_t* img, std::vector<area_t>& areas)
{
    uint32_t cw, ch;
    cell_size(img, &cw, &ch);
    cells_t cells;
    cells.assign(cw, ch);
    mark_busy_rows(img, 0, ch, &cells);
    return group_code_areas(img, &cells, areas);
}

// The Aztec, Data Matrix and MaxiCode finders of this reader look outwards from the middle of the image
// they are given, along its middle row and column: a whole image finds such a code only where it crosses
// them, and an area read finds it only where it crosses the area's own. So an area that the image's
// middle row passes through is read once more for those formats, grown to have that row as its own
// middle row, and the same for the middle column (and both for an area holding the middle itself).
// False when the area is crossed by neither.
bool middle_area(const imageinfo_t* info, const area_t& a, area_t* out)
{
    const uint32_t cx = info->width / 2, cy = info->height / 2;
    const bool row = a.y <= cy && cy < a.y + a.h, column = a.x <= cx && cx < a.x + a.w;
    if (!row && !column)
        return false;
    *out = a;
    // Mirrored about the middle, the farther side of the area stays inside the image.
    if (row) {
        const uint32_t reach = std::max(cy - a.y, a.y + a.h - cy);
        out->y = cy - std::min(cy, reach);
        out->h = std::min(info->height, cy + reach) - out->y;
    }
    if (column) {
        const uint32_t reach = std::max(cx - a.x, a.x + a.w - cx);
        out->x = cx - std::min(cx, reach);
        out->w = std::min(info->width, cx + reach) - out->x;
    }
    return true;
}

// What a scan reads, made before the first read: the sizes of the image and where codes may lie in
// each. The scanning thread (index 0) makes the halved sizes one from the other (its image context is
// its own) and finds the areas of each; meanwhile the other threads mark the busy cells of the whole
// image in parts of its rows, the largest of those jobs, and the one that ends the last part finds its
// areas.
struct scanprep_t {
    static constexpr uint32_t k_max_parts = BARCODESCANNER_MAX_HELPERS;

    qx::BarcodeScanner* scanner;
    const image_t* levels[BARCODESCANNER_MAX_LEVELS + 1];
    uint32_t num_levels = 1;
    std::vector<area_t> areas[BARCODESCANNER_MAX_LEVELS + 1];
    bool in_areas[BARCODESCANNER_MAX_LEVELS + 1] = {};
    // The whole image's busy cells, in parts of rows of cells; parts + 1 jobs in all.
    uint32_t num_parts = 0;
    cells_t cells;
    std::atomic<uint32_t> next_part{0}, parts_done{0};

    scanprep_t(qx::BarcodeScanner* s, const image_t* src) : scanner(s)
    {
        levels[0] = src;
        if (large_grey(src)) {
            uint32_t cw, ch;
            cell_size(src, &cw, &ch);
            cells.assign(cw, ch);
            num_parts = std::min(k_max_parts, std::max(1u, ch / 64));
        }
    }

    // A large grey size is read where a code may lie (see find_code_areas); any other whole.
    static bool large_grey(const image_t* img)
    {
        const imageinfo_t* info = image_info(img);
        return imageinfo_format(info) == PIXELFORMAT_L_8 && uint64_t(info->width) * info->height > k_whole_read_pixels;
    }

    void operator()(uint32_t index)
    {
        if (index == 0)
            make_levels();
        for (uint32_t p = next_part.fetch_add(1); p < num_parts; p = next_part.fetch_add(1)) {
            const uint32_t ch = cells.ch;
            mark_busy_rows(levels[0], ch * p / num_parts, ch * (p + 1) / num_parts, &cells);
            if (parts_done.fetch_add(1) + 1 == num_parts)
                in_areas[0] = group_code_areas(levels[0], &cells, areas[0]);
        }
    }

    void make_levels()
    {
        qx::ImageContext ctx;
        for (const image_t* cur = levels[0]; num_levels <= BARCODESCANNER_MAX_LEVELS &&
                                             (image_info(cur)->width > 511 || image_info(cur)->height > 511);) {
            image_t* dst = &scanner->scratch[num_levels - 1];
            const imageinfo_t* info = image_info(cur);
            if (!image_alloc(dst, info->width / 2, info->height / 2, PixelFormat(imageinfo_format(info)),
                             ORIENTATION_None) ||
                !ctx.blit(cur, dst, FILTERMODE_Linear, nullptr, nullptr))
                break;
            levels[num_levels] = cur = dst;
            in_areas[num_levels] = large_grey(dst) && find_code_areas(dst, areas[num_levels]);
            num_levels++;
        }
    }
};

double elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

bool barcodescanner_scan(qx::BarcodeScanner* scanner, const decodedimage_t* image, const char* restriction,
                         string_t* text, string_t* format, barcodelocation_t* location)
{
    return barcodescanner_scan_image(scanner, decodedimage_image(image), restriction, text, format, location);
}

bool barcodescanner_scan_image(qx::BarcodeScanner* scanner, const image_t* src, const char* restriction,
                               string_t* text, string_t* format, barcodelocation_t* location)
{
    scanner->num_reads = 0;
    if (!image_is_valid(src))
        return false;
    qx::ImageContext ctx;
    const imageinfo_t* info = image_info(src);
    // One byte per pixel for the reader; when the conversion fails the image is read as it is.
    if (imageinfo_format(info) != PIXELFORMAT_L_8 &&
        image_alloc(&scanner->grey, info->width, info->height, PIXELFORMAT_L_8, ORIENTATION_None) &&
        ctx.blit(src, &scanner->grey, FILTERMODE_Nearest, nullptr, nullptr))
        src = &scanner->grey;

    ZXing::DecodeHints hints;
    hints.setTryHarder(true).setTryRotate(true).setTryDownscale(true).setIsPure(false);
    hints.setDownscaleThreshold(500).setDownscaleFactor(3).setMinLineCount(2).setMaxNumberOfSymbols(255);
    hints.setBinarizer(ZXing::Binarizer::LocalAverage).setReturnErrors(false);
    hints.setTryCode39ExtendedMode(false).setValidateCode39CheckSum(false).setValidateITFCheckSum(false);
    hints.setReturnCodabarStartEnd(false).setEanAddOnSymbol(ZXing::EanAddOnSymbol::Ignore);
    if (restriction && *restriction) {
        const ZXing::BarcodeFormat wanted = ZXing::BarcodeFormatFromString(restriction);
        if (wanted != ZXing::BarcodeFormat::None)
            hints.setFormats(wanted);
    }

    // The formats whose finders start at the middle of the image read, with the formats asked for.
    ZXing::DecodeHints centred = hints;
    const ZXing::BarcodeFormats from_middle =
        ZXing::BarcodeFormat::Aztec | ZXing::BarcodeFormat::DataMatrix | ZXing::BarcodeFormat::MaxiCode;
    centred.setFormats(hints.formats().empty() ? from_middle : hints.formats() & from_middle);
    const bool any_centred = !centred.formats().empty();
    ZXing::DecodeHints area_hints = hints, area_centred = centred;
    area_hints.setTryDownscale(false);
    area_centred.setTryDownscale(false);

    const barcoderesult_t out{text, format, location};
    const auto start = std::chrono::steady_clock::now();
    // Every size first: the whole image and its halvings while a side exceeds 511 (a failed resample
    // ends them), so that the reads of all sizes share the reading threads, and where codes may lie in
    // each. The order of the reads is the order of the sizes, as if each size were read only when the
    // one before it found nothing.
    scanprep_t prep(scanner, src);
    share_work(prep.num_parts > 0 ? num_sharers(prep.num_parts + 1) : 0, "qx barcode area", prep);
    std::vector<readjob_t> jobs;
    for (uint32_t n = 0; n < prep.num_levels; n++) {
        const image_t* level = prep.levels[n];
        const imageinfo_t* cur = image_info(level);
        const area_t whole{0, 0, cur->width, cur->height};
        std::vector<area_t>& areas = prep.areas[n];
        const bool in_areas = prep.in_areas[n];
        if (!in_areas)
            areas.assign(1, whole);
        // Whole sizes are read with the reader's own downscaling too; in areas of a large size, whose
        // halved copies are read after it, it would read the same picture again at a third.
        const ZXing::DecodeHints* size_hints = in_areas ? &area_hints : &hints;
        for (const area_t& a : areas)
            jobs.push_back(readjob_t{level, a, size_hints});
        area_t middle;
        for (const area_t& a : areas)
            if (in_areas && any_centred && middle_area(cur, a, &middle))
                jobs.push_back(readjob_t{level, middle, &area_centred});
    }
    std::vector<ZXing::Result> results;
    const uint32_t found = read_all(scanner, jobs, results);
    if (found < jobs.size()) {
        take_result(jobs[found].img, jobs[found].area, results[found], out);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "scanned zxing barcode in %.2fms: %s", elapsed_ms(start),
                   string_cstr(text));
        return true;
    }
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_App, "no zxing barcode found within %.2fms", elapsed_ms(start));
    return false;
}

namespace {

// A JPEG's luminance is decoded in bands at once when it has this many pixels or more: below, the
// threads' start costs about what the bands save.
constexpr uint64_t k_band_pixels = uint64_t(8) << 20;
// Each band reads all the data above it again: two bands end the decode in about 0.71 of its time for
// 0.43 of a decode more, a third would gain 0.07 of its time for another half decode (with a scan of
// about two decodes in all, that is a quarter more work for a few milliseconds).
constexpr uint32_t k_max_bands = 2;
// Bands start on whole rows of the library's blocks (16 rows at most in a photo) and on multiples of
// the rows a halved copy pairs up.
constexpr uint32_t k_band_rows = 64;
// The rows above a band are read through at about this share of their decode (their data is read, but
// not turned into pixels): the bands are cut so that each costs the same, the band at the top the
// largest and each one below it smaller by this share.
constexpr double k_skip_share = 0.6;

// The bands' rows [first, last) as they are taken, each band by the thread that takes it next.
struct greybands_t {
    qx::BarcodeScanner* scanner;
    const buffer_t* bytes;
    uint8_t* pixels;
    uint32_t stride, width, height;
    uint32_t num_bands;
    uint32_t first[k_max_bands + 1];  // band b is rows first[b] to first[b + 1]
    std::atomic<uint32_t> next{0};
    std::atomic<bool> failed{false};

    void operator()(uint32_t index)
    {
        jpegcodec_t* codec = scanner->band_codecs[index];
        for (uint32_t b = next.fetch_add(1); b < num_bands && !failed.load(); b = next.fetch_add(1))
            if (!jpegcodec_decode_grey_rows(codec, *bytes, pixels, stride, width, height, first[b], first[b + 1]))
                failed = true;
    }
};

// Cuts height rows into bands of the same cost (see k_skip_share), one for the calling thread and one
// for each of its helpers at most; the number made.
uint32_t cut_bands(uint32_t height, uint32_t num_helpers, uint32_t* first)
{
    const uint32_t n = num_helpers + 1;
    double weight[k_max_bands], total = 0, w = 1;
    for (uint32_t b = 0; b < n; b++, w *= 1 - k_skip_share)
        total += weight[b] = w;
    uint32_t made = 0;
    double at = 0;
    first[0] = 0;
    for (uint32_t b = 0; b + 1 < n; b++) {
        at += weight[b] / total * height;
        const uint32_t row = uint32_t(at + k_band_rows / 2) / k_band_rows * k_band_rows;
        if (row > first[made] && row < height)
            first[++made] = row;
    }
    first[++made] = height;
    return made;
}

// The codec of the thread of that index, made and opened on first need; null when it cannot be.
jpegcodec_t* band_codec(qx::BarcodeScanner* scanner, uint32_t index)
{
    jpegcodec_t*& codec = scanner->band_codecs[index];
    if (!codec && (codec = memory_new<jpegcodec_t>(qx_tag("bcj"), 0)) && !jpegcodec_open(codec)) {
        memory_free(codec);
        codec = nullptr;
    }
    return codec;
}

}  // namespace

bool barcodescanner_decode_grey(qx::BarcodeScanner* scanner, const buffer_t& bytes)
{
    scanner->num_bands = 1;
    jpegcodec_t* own = band_codec(scanner, 0);
    uint32_t width = 0, height = 0;
    bool banded = false;
    if (!own || imageformat_detect(bytes) != IMAGEFORMAT_JPEG || !jpegcodec_grey_size(own, bytes, &width, &height, &banded))
        return qx::ImageContext().decodeGrey(bytes, &scanner->grey);
    const bool large = banded && uint64_t(width) * height >= k_band_pixels;
    // A file with restart markers splits where its coder starts afresh: its bands cost no more than
    // one decode, on as many threads as a scan has.
    const uint32_t threads = num_sharers(BARCODESCANNER_MAX_HELPERS + 1) + 1;
    if (large && jpegbands_decode_grey(bytes, threads, &scanner->grey)) {
        scanner->num_bands = threads;
        return true;
    }
    greybands_t bands;
    bands.num_bands = large ? cut_bands(height, num_sharers(k_max_bands), bands.first)
                          : 1;
    // Every thread that may take a band needs its codec before any starts.
    for (uint32_t i = 1; i < bands.num_bands; i++)
        if (!band_codec(scanner, i))
            bands.num_bands = 1;
    if (bands.num_bands < 2)
        return qx::ImageContext().decodeGrey(bytes, &scanner->grey);
    image_t* grey = &scanner->grey;
    // Every row is written by some band before the image is unlocked as whole.
    if (!image_alloc_unzeroed(grey, width, height, PIXELFORMAT_L_8, ORIENTATION_Invalid) ||
        !image_lock(grey, nullptr, &bands.stride, &bands.pixels))
        return false;
    bands.scanner = scanner;
    bands.bytes = &bytes;
    bands.width = width;
    bands.height = height;
    share_work(bands.num_bands - 1, "qx barcode jpeg", bands);
    if (bands.failed.load()) {
        image_clear(grey);  // rows a failed band left are no picture
        return false;
    }
    image_unlock(grey);
    scanner->num_bands = bands.num_bands;
    return true;
}
