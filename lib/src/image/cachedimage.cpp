// Cached texture levels and the histogram file of a photo.
#include "image/cachedimage.h"

#include "image/exif/exif.h"
#include "image/imagecontext.h"
#include "image/jpeg/jpegbands.h"
#include "image/jpeg/jpegcodec.h"

#include "qx/core/file.h"
#include "qx/core/filesys.h"
#include "qx/core/json.h"
#include "qx/core/jsonwriter.h"
#include "qx/core/log.h"
#include "qx/core/thread.h"
#include "qx/core/time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>

namespace {

// A histogram file is about 25 KB; anything far larger is not one, and is not read into memory.
constexpr uint64_t HISTOGRAM_FILE_MAX_BYTES = 1u << 20;

// A level is made only while the level before it has a side of at least this.
constexpr uint32_t LEVEL_MIN_PARENT_SIDE = 66;

// The most threads one banded decode or encoding spreads over.
constexpr uint32_t LEVEL_MAX_BAND_THREADS = 8;

// Levels of this many pixels or more are encoded in bands.
constexpr uint64_t LEVEL_MIN_BANDED_PIXELS = 2'000'000;

float elapsed_ms(stopwatch_t& watch) { return stopwatch_elapsed_f(watch, TIMEUNIT_Microseconds) / 1000.0f; }

void start_watch(stopwatch_t& watch)
{
    stopwatch_init(watch);
    stopwatch_start(watch, 0, TIMEUNIT_Forever);
}

void bind(cachedimage_t& c, const dirpath_t& cache_folder, const string_t* name, uint32_t max_texture_size)
{
    dirpath_copy(c.cache_folder, cache_folder);
    string_copy(&c.name, name);
    c.max_texture_size = max_texture_size;
}

// Resamples `from` into `img`, a new image of the level's size. Every pixel of the level is written by
// the resample, so the image is not cleared first; a failed resample leaves `img` unused.
bool make_level(const image_t* from, image_t* img, uint32_t width, uint32_t height, FilterMode filter)
{
    const imageinfo_t* info = image_info(from);
    if (!image_alloc_unzeroed(img, width, height, imageinfo_format(info), Orientation(info->orientation)))
        return false;
    qx::ImageContext ctx;
    return ctx.blit(from, img, filter, nullptr, nullptr);
}

// Encodes the level image and stores it as the level's resource and file. A failed file write leaves
// the image held by the level's handle. A large level is encoded in bands on several threads (the same
// pixels, with a restart marker after every row of blocks), the largest encodings of the cache taking a
// fraction of their time.
void save_level(cachedimage_t& c, uint32_t level, const image_t* img)
{
    path_t path;
    path_init(path);
    cachedimage_level_path(c, level, path);
    static const uint32_t threads = std::min(std::thread::hardware_concurrency(), LEVEL_MAX_BAND_THREADS);
    const imageinfo_t* info = image_info(img);
    buffer_t encoded;
    buffer_init(encoded);
    if (uint64_t(info->width) * info->height >= LEVEL_MIN_BANDED_PIXELS && jpegbands_encode(img, threads, encoded))
        imageresource_store(c.levels[level], path, FILEFLAG_CreateDir, IMAGEFORMAT_JPEG, img, encoded);
    else
        imageresource_save(c.levels[level], path, FILEFLAG_CreateDir, IMAGEFORMAT_JPEG, img);
    buffer_free(encoded);
    path_free(path);
}

// One file of the cache written on a thread of its own: a level (encoded and saved through the
// shared resources) or, with no image, the histogram of level 1.
struct cachejob_t {
    cachedimage_t* c;
    uint32_t level;
    const image_t* img;
    thread_t thread;
};

void write_histogram(cachedimage_t& c, const image_t* level1)
{
    stopwatch_t watch;
    start_watch(watch);
    histogram_t h;
    histogram_init(&h);
    if (histogram_compute(&h, level1)) {
        path_t path;
        path_init(path);
        cachedimage_histogram_path(c, path);
        histogram_to_json(histogram_data(&h), path_cstr(path));
        path_free(path);
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "computed image histogram in: %.2f ms", elapsed_ms(watch));
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "failed to compute image histogram: %s",
                   path_cstr(c.photo_path));
    }
    histogram_free(&h);
}

void run_job(cachejob_t& job)
{
    if (job.level < CACHEDIMAGE_NUM_LEVELS)
        save_level(*job.c, job.level, job.img);
    else
        write_histogram(*job.c, job.img);
}

void job_body(void* data) { run_job(*static_cast<cachejob_t*>(data)); }

// Starts the job on a thread of its own, or runs it here when no thread can be had.
void start_job(cachejob_t& job, cachedimage_t& c, uint32_t level, const image_t* img, bool parallel)
{
    job.c = &c;
    job.level = level;
    job.img = img;
    thread_init(job.thread);
    if (parallel)
        thread_start(job.thread, "qx image cache", &job_body, &job);
    if (!job.thread.impl)
        run_job(job);
}

// Writes every level of a w × h photo, then the histogram. Each level is made from the one before; the
// first from `photo`, unless `first` already holds the first level (made by a reduced decode). With
// `first_saver`, a thread saves that first level already; it is joined with the others.
//
// Making a level (the resample) is quick; encoding it and writing it safely (the file is flushed to
// the disk before it is renamed into place) is not. So each level, once made, is encoded and saved on
// a thread of its own while this thread makes the next, and the histogram likewise: the encodings
// share the processors and the disk flushes overlap instead of following one another. The threads
// only read the level images (never written after their resample); each writes its own level handle
// and file, and all are joined before the record is used again.
//
// With `without_level0` a photo that has a level 0 gets the others only, level 1 made from `photo` (a
// reduced decode of at least level 1's size); its level 0 is written later (see defer_level0).
void write_levels(cachedimage_t& c, uint32_t w, uint32_t h, const image_t* photo, const image_t* first,
                  thread_t* first_saver, bool without_level0 = false)
{
    stopwatch_t watch;
    start_watch(watch);
    cachedimagelevels_t plan;
    cachedimage_plan_levels(w, h, c.max_texture_size, plan);
    const bool parallel = std::thread::hardware_concurrency() > 1;

    qx::Image images[CACHEDIMAGE_NUM_LEVELS];
    cachejob_t jobs[CACHEDIMAGE_NUM_LEVELS + 1];
    uint32_t num_jobs = 0;
    const image_t* prev = photo;
    for (uint32_t n = plan.made[0] && !without_level0 ? 0 : 1; n < CACHEDIMAGE_NUM_LEVELS && plan.made[n]; ++n) {
        if (n == 0)
            log_printf(LOGLEVEL_Trace, LOGCATEGORY_Image, "resizing image to max texture size %dx%d -> %dx%d", int(w),
                       int(h), int(plan.width[0]), int(plan.height[0]));
        else
            log_printf(LOGLEVEL_Trace, LOGCATEGORY_Image, "resizing image for level[%d] -> %dx%d", int(n),
                       int(plan.width[n]), int(plan.height[n]));
        // The first level's handle belongs to its saver thread when there is one.
        const bool saved_already = prev == photo && first_saver;
        if (!saved_already)
            imageresource_close(c.levels[n]);
        if (prev == photo && first) {
            image_copy(images[n], first);
        } else if (!make_level(prev, images[n], plan.width[n], plan.height[n],
                               n == 0 ? FILTERMODE_Lanczos : FILTERMODE_Linear)) {
            break;  // the chain ends at a level that could not be made
        }
        prev = images[n];
        if (!saved_already)
            start_job(jobs[num_jobs++], c, n, images[n], parallel);
        if (n == 1)
            start_job(jobs[num_jobs++], c, CACHEDIMAGE_NUM_LEVELS, images[1], parallel);
    }
    for (uint32_t i = 0; i < num_jobs; ++i) {
        if (jobs[i].thread.impl)
            thread_join(jobs[i].thread, 0, TIMEUNIT_Forever);
    }
    if (first_saver && first_saver->impl)
        thread_join(*first_saver, 0, TIMEUNIT_Forever);
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "computed %ux%u image thumbnails in: %.2f ms", w, h,
               elapsed_ms(watch));
}

// The first level encoded while the decoder still makes its rows: the encoder takes each row as soon
// as the decoder reports it final, so the largest encoding of the cache costs next to nothing on top
// of the decode. Once the whole level is decoded, the saver stores it with its encoding.
//
// The decoder's thread writes rows [done, height) while the saver reads rows [0, done); `done`, the
// row pointer, `image` and `abandoned` pass under the mutex, which orders the row writes before their
// reads. The level image is not written once it is handed over.
struct streamlevel_t {
    cachedimage_t* c = nullptr;
    uint32_t level = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    Orientation orientation = ORIENTATION_Invalid;
    std::mutex mutex;
    std::condition_variable changed;
    const uint8_t* pixels = nullptr;
    uint32_t stride = 0;
    uint32_t done = 0;               // rows final so far
    bool abandoned = false;          // the decode failed: no more rows and no image will come
    const image_t* image = nullptr;  // the whole level, once decoded
    thread_t thread;
};

void stream_rows(void* user, const uint8_t* pixels, uint32_t stride, uint32_t done)
{
    streamlevel_t* s = static_cast<streamlevel_t*>(user);
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->pixels = pixels;
        s->stride = stride;
        s->done = done;
    }
    s->changed.notify_one();
}

const uint8_t* stream_row(void* user, uint32_t y)
{
    streamlevel_t* s = static_cast<streamlevel_t*>(user);
    std::unique_lock<std::mutex> lock(s->mutex);
    s->changed.wait(lock, [s, y] { return s->done > y || s->abandoned; });
    return s->done > y ? s->pixels + uint64_t(y) * s->stride : nullptr;
}

void stream_body(void* data)
{
    streamlevel_t* s = static_cast<streamlevel_t*>(data);
    buffer_t encoded;
    buffer_init(encoded);
    jpegcodec_t* codec = cachedimage_level_codec();
    const bool ok = codec && jpegcodec_encode_rows(codec, s->width, s->height, PIXELFORMAT_RGBA_8888,
                                                   s->orientation, &stream_row, s, encoded);
    const image_t* img = nullptr;
    {
        std::unique_lock<std::mutex> lock(s->mutex);
        s->changed.wait(lock, [s] { return s->image != nullptr || s->abandoned; });
        img = s->image;
    }
    if (img) {
        path_t path;
        path_init(path);
        cachedimage_level_path(*s->c, s->level, path);
        if (ok)
            imageresource_store(s->c->levels[s->level], path, FILEFLAG_CreateDir, IMAGEFORMAT_JPEG, img, encoded);
        else
            imageresource_save(s->c->levels[s->level], path, FILEFLAG_CreateDir, IMAGEFORMAT_JPEG, img);
        path_free(path);
    }
    buffer_free(encoded);
}

void stream_end(streamlevel_t& s, const image_t* image)
{
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.image = image;
        s.abandoned = image == nullptr;
    }
    s.changed.notify_one();
}

// The first level a w × h photo gets: 0 when it has level 0 (unless that is written later), else 1.
uint32_t first_level_of(const cachedimage_t& c, uint32_t w, uint32_t h, bool without_level0)
{
    cachedimagelevels_t plan;
    cachedimage_plan_levels(w, h, c.max_texture_size, plan);
    return plan.made[0] && !without_level0 ? 0 : 1;
}

// The size the first level of a w × h photo is made at (see first_level_of); false when the photo has
// no level at all.
bool first_level_size(const cachedimage_t& c, uint32_t w, uint32_t h, bool without_level0, uint32_t* lw,
                      uint32_t* lh)
{
    cachedimagelevels_t plan;
    cachedimage_plan_levels(w, h, c.max_texture_size, plan);
    const uint32_t n = first_level_of(c, w, h, without_level0);
    if (!plan.made[n])
        return false;
    *lw = plan.width[n];
    *lh = plan.height[n];
    return true;
}

// The smallest size at least lw x lh that a w x h JPEG decodes to with a fast inverse DCT. libjpeg-turbo
// has vector code for the 8/8, 4/8, 2/8 and 1/8 scales only; the others run plain C (at 7/8, for level 0
// of a photo a little past the texture size, its 7 x 7 and 14 x 14 transforms made that decode nearly
// three times as slow as a full one). A size no exact scale gives is resampled down anyway, so it is
// decoded at the next of those four scales.
void fast_decode_size(uint32_t w, uint32_t h, uint32_t lw, uint32_t lh, uint32_t* dw, uint32_t* dh)
{
    const uint32_t num = jpegcodec_scale_num(w, h, lw, lh);
    const uint32_t fast = num <= 1 ? 1 : num <= 2 ? 2 : num <= 4 ? 4 : 8;
    *dw = uint32_t((uint64_t(w) * fast + 7) / 8);
    *dh = uint32_t((uint64_t(h) * fast + 7) / 8);
}

// A reduced decode (see jpegcodec_decode_scaled) of a whole image at once: in bands of rows on several
// threads when the file's restart markers allow it, else on this thread.
bool decode_reduced(jpegcodec_t* codec, const buffer_t& bytes, uint32_t min_width, uint32_t min_height,
                    image_t* img)
{
    static const uint32_t threads = std::min(std::thread::hardware_concurrency(), LEVEL_MAX_BAND_THREADS);
    ImageFormat format = IMAGEFORMAT_Unknown;
    return jpegbands_decode_scaled(bytes, min_width, min_height, threads, img) ||
           jpegcodec_decode_scaled(codec, bytes, min_width, min_height, &format, img);
}

// Builds the levels of a JPEG photo from a reduced decode: the library's scaled inverse DCT gives the
// first level's size (or the next size above it, which is then resampled down) for a fraction of a
// full decode followed by a reduction. The full-size photo is never needed for the cache; level 0
// falls back to decoding it only when asked for. False when the photo is not a JPEG this path takes,
// and nothing has been written then.
//
// With `without_level0` a photo that has a level 0 gets the other levels only (see write_levels).
bool build_from_jpeg(cachedimage_t& c, bool without_level0 = false, bool* level0_left = nullptr)
{
    if (level0_left)
        *level0_left = false;
    qx::FileResource file;
    if (!fileresource_load_path(file, c.photo_path))
        return false;
    const buffer_t& bytes = file_buffer(*fileresource_file(file));
    jpegcodec_t* codec = cachedimage_level_codec();
    ImageFormat format = IMAGEFORMAT_Unknown;
    imageinfo_t info;
    imageinfo_init(&info);
    uint32_t lw = 0, lh = 0, sw = 0, sh = 0;
    if (!codec || imageformat_detect(bytes) != IMAGEFORMAT_JPEG || !jpegcodec_info(codec, bytes, &format, &info) ||
        !first_level_size(c, info.width, info.height, without_level0, &lw, &lh) ||
        !jpegcodec_scaled_size(codec, bytes, lw, lh, &sw, &sh))
        return false;
    // The size asked of the decoder: the level's own when a scale gives it exactly, else the next
    // fast one above it.
    uint32_t dw = lw, dh = lh;
    if (sw != lw || sh != lh)
        fast_decode_size(info.width, info.height, lw, lh, &dw, &dh);
    // The orientation a full decode would report: the file's EXIF tag. The level files carry it, the
    // first one from its first row on.
    Orientation orientation = ORIENTATION_Invalid;
    exif_t exif;
    exif_init(&exif);
    if (exif_read(&exif, bytes))
        orientation = Orientation(exif.orientation);
    exif_free(&exif);

    // The decoded size is the first level's (even sides): it is encoded as it is decoded.
    const bool exact = sw == lw && sh == lh;
    streamlevel_t stream;
    stream.c = &c;
    stream.level = first_level_of(c, info.width, info.height, without_level0);
    stream.width = lw;
    stream.height = lh;
    stream.orientation = orientation;
    thread_init(stream.thread);
    if (exact && std::thread::hardware_concurrency() > 1) {
        imageresource_close(c.levels[stream.level]);
        thread_start(stream.thread, "qx image cache", &stream_body, &stream);
    }
    const bool streaming = stream.thread.impl != nullptr;

    // A level encoded as it is decoded takes its rows from one decoder; any other decode may run in bands.
    qx::Image scaled;
    const bool decoded = streaming ? jpegcodec_decode_scaled(codec, bytes, dw, dh, &format, scaled, &stream_rows, &stream)
                                   : decode_reduced(codec, bytes, dw, dh, scaled);
    if (!decoded) {
        if (streaming) {
            stream_end(stream, nullptr);
            thread_join(stream.thread, 0, TIMEUNIT_Forever);
        }
        return false;
    }
    scaled.get()->info.orientation = orientation;
    if (streaming)
        stream_end(stream, scaled);
    write_levels(c, info.width, info.height, scaled, exact ? scaled.get() : nullptr,
                 streaming ? &stream.thread : nullptr, without_level0);
    if (level0_left)
        *level0_left = without_level0 && first_level_of(c, info.width, info.height, false) == 0;
    return true;
}

// Decodes the photo into the source handle unless it holds it already.
bool decode_source(cachedimage_t& c)
{
    if (imageresource_is_valid(c.source))
        return true;
    return path_not_empty(c.photo_path) && imageresource_load(c.source, c.photo_path);
}

bool build_from_photo(cachedimage_t& c)
{
    if (!imageresource_is_valid(c.source) && path_not_empty(c.photo_path) && build_from_jpeg(c))
        return true;
    if (!decode_source(c)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "failed to decode image: %s", path_cstr(c.photo_path));
        return false;
    }
    const decodedimage_t* photo = imageresource_image(c.source);
    write_levels(c, decodedimage_info(photo)->width, decodedimage_info(photo)->height, decodedimage_image(photo),
                 nullptr, nullptr);
    return true;
}

// Writes level 0 of the photo alone: decoded at the next fast scale of at least level 0's size (a JPEG)
// or whole (any other format), then resampled with the Lanczos filter. True when the photo has no level 0.
bool write_level0(cachedimage_t& c)
{
    stopwatch_t watch;
    start_watch(watch);
    uint32_t w = 0, h = 0;  // the photo's size
    qx::Image reduced;
    const image_t* photo = nullptr;
    {
        qx::FileResource file;
        jpegcodec_t* codec = cachedimage_level_codec();
        ImageFormat format = IMAGEFORMAT_Unknown;
        imageinfo_t info;
        imageinfo_init(&info);
        if (codec && fileresource_load_path(file, c.photo_path)) {
            const buffer_t& bytes = file_buffer(*fileresource_file(file));
            uint32_t lw = 0, lh = 0, dw = 0, dh = 0;
            if (imageformat_detect(bytes) == IMAGEFORMAT_JPEG && jpegcodec_info(codec, bytes, &format, &info)) {
                w = info.width;
                h = info.height;
                if (!first_level_size(c, w, h, false, &lw, &lh) || first_level_of(c, w, h, false) != 0)
                    return true;
                fast_decode_size(w, h, lw, lh, &dw, &dh);
                if (decode_reduced(codec, bytes, dw, dh, reduced)) {
                    exif_t exif;
                    exif_init(&exif);
                    reduced.get()->info.orientation =
                        exif_read(&exif, bytes) ? Orientation(exif.orientation) : ORIENTATION_Invalid;
                    exif_free(&exif);
                    photo = reduced;
                }
            }
        }
    }
    if (!photo) {
        if (!decode_source(c)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "failed to decode image: %s", path_cstr(c.photo_path));
            return false;
        }
        photo = decodedimage_image(imageresource_image(c.source));
        w = image_info(photo)->width;
        h = image_info(photo)->height;
    }
    cachedimagelevels_t plan;
    cachedimage_plan_levels(w, h, c.max_texture_size, plan);
    if (!plan.made[0])
        return true;
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_Image, "resizing image to max texture size %dx%d -> %dx%d", int(w), int(h),
               int(plan.width[0]), int(plan.height[0]));
    qx::Image level0;
    imageresource_close(c.levels[0]);
    if (!make_level(photo, level0, plan.width[0], plan.height[0], FILTERMODE_Lanczos)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "failed to resize image: %s", path_cstr(c.photo_path));
        return false;
    }
    save_level(c, 0, level0);
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "computed %ux%u image level 0 in: %.2f ms", w, h,
               elapsed_ms(watch));
    return true;
}

// Level 0 of a photo written on a thread of its own once its other levels are (see
// cachedimage_load_saved). A thread keeps at most one: the next one, and the thread's end, wait for it.
struct level0job_t {
    cachedimage_t c;
    thread_t thread;
};

// The photos (by cache name) whose level 0 a download's thread is writing: a view meanwhile shows the
// photo itself rather than make the same file a second time.
std::mutex g_level0_mutex;
std::set<std::string> g_level0_making;

void level0_making(const cachedimage_t& c, bool on)
{
    const std::string name = string_cstr(&c.name);
    std::lock_guard<std::mutex> lock(g_level0_mutex);
    if (on)
        g_level0_making.insert(name);
    else
        g_level0_making.erase(name);
}

bool level0_in_making(const cachedimage_t& c)
{
    std::lock_guard<std::mutex> lock(g_level0_mutex);
    return g_level0_making.count(string_cstr(&c.name)) != 0;
}

void level0_body(void* data)
{
    cachedimage_t& c = static_cast<level0job_t*>(data)->c;
    write_level0(c);
    level0_making(c, false);
}

struct deferredlevel0_t {
    level0job_t* job = nullptr;
    deferredlevel0_t() = default;
    deferredlevel0_t(const deferredlevel0_t&) = delete;
    deferredlevel0_t& operator=(const deferredlevel0_t&) = delete;
    ~deferredlevel0_t() { finish(); }
    void finish()
    {
        if (!job)
            return;
        if (job->thread.impl)
            thread_join(job->thread, 0, TIMEUNIT_Forever);
        cachedimage_free(job->c);
        delete job;
        job = nullptr;
    }
};
thread_local deferredlevel0_t t_deferred_level0;

void defer_level0(const cachedimage_t& c)
{
    t_deferred_level0.finish();
    level0job_t* job = new (std::nothrow) level0job_t;
    if (!job)
        return;
    cachedimage_init(job->c);
    bind(job->c, c.cache_folder, &c.name, c.max_texture_size);
    path_copy(job->c.photo_path, c.photo_path);
    thread_init(job->thread);
    t_deferred_level0.job = job;
    level0_making(job->c, true);
    if (std::thread::hardware_concurrency() > 1)
        thread_start(job->thread, "qx image level0", &level0_body, job);
    if (!job->thread.impl)
        level0_body(job);  // no thread to be had: here, as the cache always was
}

// Loads a level file into the level's handle. A file that is not one whole JPEG (cut short by a crash of
// an older build, or damaged on disk) decodes as a part-grey image without complaint, so its end marker
// is checked before it is trusted. False with the file present but unusable sets `damaged`.
bool load_level_file(cachedimage_t& c, uint32_t level, bool* damaged)
{
    *damaged = false;
    path_t path;
    path_init(path);
    cachedimage_level_path(c, level, path);
    bool ok = false;
    qx::FileResource file;
    if (fileresource_load_path(file, path)) {
        qx::ImageContext ctx(false);
        ok = ctx.jpegSize(file_buffer(*fileresource_file(file))) != 0 && imageresource_load(c.levels[level], path);
        *damaged = !ok;
        if (!ok)
            imageresource_close(c.levels[level]);
    }
    path_free(path);
    return ok;
}

// The codec of the level builder's reduced decodes, one per thread like the image context's own.
struct levelcodec_t {
    jpegcodec_t codec{};
    bool tried = false;
    ~levelcodec_t()
    {
        if (codec.is_open)
            jpegcodec_close(&codec);
    }
};
thread_local levelcodec_t t_level_codec;

}  // namespace

jpegcodec_t* cachedimage_level_codec()
{
    if (!t_level_codec.tried) {
        t_level_codec.tried = true;
        jpegcodec_open(&t_level_codec.codec);
    }
    return t_level_codec.codec.is_open ? &t_level_codec.codec : nullptr;
}

void cachedimage_plan_levels(uint32_t width, uint32_t height, uint32_t max_texture_size, cachedimagelevels_t& out)
{
    for (uint32_t n = 0; n < CACHEDIMAGE_NUM_LEVELS; ++n) {
        out.made[n] = false;
        out.width[n] = out.height[n] = 0;
    }
    uint32_t w = width, h = height;
    if (max_texture_size > 0 && (w > max_texture_size || h > max_texture_size)) {
        const uint32_t longer = std::max(w, h);
        const float scale = float(max_texture_size) / float(longer);
        if (w >= h) {
            h = uint32_t(float(h) * scale);
            w = max_texture_size;
        } else {
            w = uint32_t(float(w) * scale);
            h = max_texture_size;
        }
        out.made[0] = true;
        out.width[0] = w;
        out.height[0] = h;
    }
    for (uint32_t n = 1; n < CACHEDIMAGE_NUM_LEVELS; ++n) {
        if (w < LEVEL_MIN_PARENT_SIDE && h < LEVEL_MIN_PARENT_SIDE)
            break;
        w /= 2;
        h /= 2;
        out.made[n] = true;
        out.width[n] = w;
        out.height[n] = h;
    }
}

void cachedimage_init(cachedimage_t& c)
{
    dirpath_init(c.cache_folder);
    path_init(c.photo_path);
    string_init(&c.name);
    c.max_texture_size = CACHEDIMAGE_DEFAULT_MAX_TEXTURE_SIZE;
    imageresource_init(c.source);
    for (imageresource_t& level : c.levels)
        imageresource_init(level);
}

void cachedimage_free(cachedimage_t& c)
{
    dirpath_free(c.cache_folder);
    path_free(c.photo_path);
    string_free(&c.name);
    imageresource_free(c.source);
    for (imageresource_t& level : c.levels)
        imageresource_free(level);
}

void cachedimage_level_path(const cachedimage_t& c, uint32_t level, path_t& out)
{
    path_set_joinf_dir(out, c.cache_folder, "%u/%s_%u.jpeg", level, string_cstr(&c.name), level);
}

void cachedimage_histogram_path(const cachedimage_t& c, path_t& out)
{
    path_set_joinf_dir(out, c.cache_folder, "histogram/%s_h.json", string_cstr(&c.name));
}

namespace {

std::string level1_path(const cachedimage_t& c)
{
    path_t level1;
    path_init(level1);
    cachedimage_level_path(c, 1, level1);
    std::string text = path_cstr(level1);
    path_free(level1);
    return text;
}

// Whether the record's cache is there: the level-1 file stands for it.
bool cache_present(const cachedimage_t& c)
{
    return filesys_exists(level1_path(c).c_str());
}

// Binds the record to the photo file; true when its cache is there. `level1` is the record's level-1 path.
bool bind_photo(cachedimage_t& c, const dirpath_t& cache_folder, const path_t& photo_path, const string_t* name,
                uint32_t max_texture_size, std::string& level1)
{
    bind(c, cache_folder, name, max_texture_size);
    path_copy(c.photo_path, photo_path);
    level1 = level1_path(c);
    return filesys_exists(level1.c_str());
}

// One build of a photo's cache at a time. A build keeps each level it wrote (its own pins hand them
// out) until its record is freed, and a level is written only once no one else holds it: two builds
// of one photo at once (two views, or a view and the download that saved it) would each keep what it
// wrote while waiting to write what the other keeps, and neither would ever end. The second build waits
// for the first and then finds the cache made. Keyed by the level-1 file, which stands for the cache.
//
// The level-1 file is the first a build writes, so a load that finds it while the build runs waits for
// the build too: the other levels it would pin are not all written yet.
std::mutex g_build_mutex;
std::condition_variable g_build_ended;
std::set<std::string> g_building;

std::atomic<uint32_t> g_build_wait_ms{CACHEDIMAGE_BUILD_WAIT_MS};
std::atomic<void (*)()> g_build_hook{nullptr};

// Waits, with g_build_mutex held, until no build of the cache runs; false (logged) when one still runs
// after the bound: a build stuck on a slow disk or a huge photo holds up no other caller for long.
bool wait_build_ended(std::unique_lock<std::mutex>& lock, const std::string& key)
{
    const uint32_t ms = g_build_wait_ms.load(std::memory_order_relaxed);
    if (g_build_ended.wait_for(lock, std::chrono::milliseconds(ms), [&key] { return g_building.count(key) == 0; }))
        return true;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image,
               "image cache still being built after %u ms, not waiting for it longer: %s", ms, key.c_str());
    return false;
}

// Waits for a build of the cache with that level-1 path, when one runs.
bool wait_for_build(const std::string& key)
{
    std::unique_lock<std::mutex> lock(g_build_mutex);
    return wait_build_ended(lock, key);
}

class BuildTurn {
public:
    // With `wait` false the turn is taken only when no build of the cache runs.
    BuildTurn(const cachedimage_t& c, bool wait) : m_key(level1_path(c))
    {
        std::unique_lock<std::mutex> lock(g_build_mutex);
        if (wait && !wait_build_ended(lock, m_key))
            return;
        m_taken = g_building.insert(m_key).second;
        lock.unlock();
        if (void (*hook)() = g_build_hook.load(std::memory_order_acquire); hook && m_taken)
            hook();
    }
    ~BuildTurn()
    {
        if (!m_taken)
            return;
        {
            std::lock_guard<std::mutex> lock(g_build_mutex);
            g_building.erase(m_key);
        }
        g_build_ended.notify_all();
    }
    BuildTurn(const BuildTurn&) = delete;
    BuildTurn& operator=(const BuildTurn&) = delete;
    bool taken() const { return m_taken; }

private:
    std::string m_key;
    bool m_taken = false;
};

}  // namespace

bool cachedimage_load(cachedimage_t& c, const dirpath_t& cache_folder, const path_t& photo_path, const string_t* name,
                      uint32_t max_texture_size)
{
    std::string level1;
    if (bind_photo(c, cache_folder, photo_path, name, max_texture_size, level1))
        return wait_for_build(level1);
    const BuildTurn turn(c, true);
    if (!turn.taken())
        return false;  // the build that runs makes the cache: a later load takes it
    // A build that ended while this call waited for its turn made the cache.
    return cache_present(c) || build_from_photo(c);
}

bool cachedimage_load_saved(cachedimage_t& c, const dirpath_t& cache_folder, const path_t& photo_path,
                            const string_t* name, uint32_t max_texture_size)
{
    std::string level1;
    if (bind_photo(c, cache_folder, photo_path, name, max_texture_size, level1))
        return wait_for_build(level1);
    const BuildTurn turn(c, true);
    if (!turn.taken())
        return false;
    if (cache_present(c))
        return true;
    bool level0_left = false;
    if (path_not_empty(c.photo_path) && build_from_jpeg(c, true, &level0_left)) {
        if (level0_left)
            defer_level0(c);
        return true;
    }
    return build_from_photo(c);
}

void cachedimage_finish_level0() { t_deferred_level0.finish(); }

void cachedimage_set_build_wait(uint32_t ms) { g_build_wait_ms.store(ms, std::memory_order_relaxed); }

void cachedimage_set_build_hook(void (*hook)()) { g_build_hook.store(hook, std::memory_order_release); }

bool cachedimage_has_level0(uint32_t width, uint32_t height, uint32_t max_texture_size)
{
    cachedimagelevels_t plan;
    cachedimage_plan_levels(width, height, max_texture_size, plan);
    return plan.made[0];
}

void cachedimage_create(cachedimage_t& c, const dirpath_t& cache_folder, const decodedimage_t* image,
                        const string_t* name, uint32_t max_texture_size)
{
    bind(c, cache_folder, name, max_texture_size);
    path_clear(c.photo_path);
    const BuildTurn turn(c, true);
    // A view of the saved photo may have built its cache from the file first, or builds it still.
    if (!turn.taken() || cache_present(c))
        return;
    if (image && decodedimage_is_valid(image))
        write_levels(c, decodedimage_info(image)->width, decodedimage_info(image)->height,
                     decodedimage_image(image), nullptr, nullptr);
}

uint64_t cachedimage_pin_level(cachedimage_t& c, uint32_t level)
{
    qx_ASSERT(level < CACHEDIMAGE_NUM_LEVELS);
    if (level >= CACHEDIMAGE_NUM_LEVELS)
        return 0;
    imageresource_t& h = c.levels[level];
    if (!imageresource_is_valid(h)) {
        bool damaged = false;
        // A damaged level is built again from the photo once; the rebuild rewrites every level file.
        if (!load_level_file(c, level, &damaged) && damaged && path_not_empty(c.photo_path)) {
            // The record may hold other levels already: it never waits for a build that may wait for
            // them. A build that runs rewrites every level anyway.
            const BuildTurn turn(c, false);
            if (turn.taken()) {
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Image, "rebuilding damaged image cache: %s",
                           path_cstr(c.photo_path));
                build_from_photo(c);
            }
        }
    }
    if (!imageresource_is_valid(h)) {
        if (level != 0)
            return 0;
        // A large photo whose level 0 was never written (the program stopped after the download counted
        // the photo saved, before the file was made) gets it now, once, instead of a decode of the whole
        // photo at every full-size view; one a download's thread is still writing is left to it. A photo
        // without a level 0 is its own.
        if (path_not_empty(c.photo_path) && !level0_in_making(c) && write_level0(c) && imageresource_is_valid(h))
            return imageresource_pin(h);
        return decode_source(c) ? imageresource_pin(c.source) : 0;
    }
    return imageresource_pin(h);
}

uint64_t cachedimage_pin_histogram(cachedimage_t& c)
{
    path_t path;
    path_init(path);
    cachedimage_histogram_path(c, path);
    qx::HistogramResource h;
    const uint64_t pin = histogramresource_read_json(h, path_cstr(path)) ? histogramresource_pin(h) : 0;
    path_free(path);
    return pin;
}

// ---- histogram file ----

namespace {

bool write_channel(jsonwriter_t& w, const char* name, const histogramchannel_t& ch)
{
    const string_t n = string_make(name);
    const string_t max_value = string_make("max_value");
    const string_t values = string_make("values");
    jsonwriterblock_t obj, arr;
    bool ok = jsonwriter_begin_member(w, JSONTYPE_Object, obj, &n, true) &&
              jsonwriter_add_float(w, &max_value, ch.max_value) &&
              jsonwriter_begin_member(w, JSONTYPE_Array, arr, &values, true);
    for (uint32_t i = 0; ok && i < HISTOGRAM_NUM_BINS; ++i)
        ok = jsonwriter_push_float(w, ch.values[i]);
    if (ok) {
        jsonwriter_end(w);  // values
        jsonwriter_end(w);  // channel
    }
    return ok;
}

bool read_channel(const jsonvalue_t* root, const char* name, histogramchannel_t& ch)
{
    const string_t n = string_make(name);
    const string_t max_value = string_make("max_value");
    const string_t values = string_make("values");
    const jsonvalue_t* obj = json_object_get(root, &n);
    if (json_type(obj) != JSONTYPE_Object)
        return false;
    const jsonvalue_t* max = json_object_get(obj, &max_value);
    const jsonvalue_t* arr = json_object_get(obj, &values);
    if (json_type(max) == JSONTYPE_None || json_type(arr) != JSONTYPE_Array || json_size(arr) != HISTOGRAM_NUM_BINS)
        return false;
    ch.max_value = json_type(max) == JSONTYPE_Number ? json_float(max) : 0.0f;
    uint32_t i = 0;
    for (const jsonvalue_t* v = json_next(arr, nullptr); v && i < HISTOGRAM_NUM_BINS; v = json_next(arr, v))
        ch.values[i++] = json_type(v) == JSONTYPE_Number ? json_float(v) : 0.0f;
    return i == HISTOGRAM_NUM_BINS;
}

}  // namespace

bool histogram_to_json(const histogramdata_t* data, const char* path)
{
    if (!data || !path)
        return false;
    qx::JsonWriter w;
    jsonwriter_lock(w);
    const string_t format = string_make("format");
    const string_t clipped = string_make("clipped_max_value");
    jsonwriterblock_t root;
    bool ok = jsonwriter_begin(w, JSONTYPE_Object, root, true) && jsonwriter_add_uint(w, &format, 1) &&
              write_channel(w, "luminance", data->luminance) && write_channel(w, "red", data->red) &&
              write_channel(w, "green", data->green) && write_channel(w, "blue", data->blue) &&
              jsonwriter_add_float(w, &clipped, data->clipped_max_value);
    if (ok) {
        const string_t* text = jsonwriter_end(w);
        // The text save writes the byte-order mark; the temporary file keeps a crash from leaving half a file.
        ok = text && !string_is_empty(text) &&
             filesys_save_text(path, *text, FILEFLAG_CreateDir | FILEFLAG_SafeSave);
    }
    jsonwriter_unlock(w);
    return ok;
}

bool histogram_from_json(histogramdata_t* data, const char* path)
{
    if (!data || !path)
        return false;
    fileinfo_t info;
    filesys_query(info, path);
    if (!info.exists || info.is_dir || info.size > HISTOGRAM_FILE_MAX_BYTES)
        return false;
    qx::TextFile file;
    if (!textfile_load(file, path))
        return false;
    const string_t& all = textfile_str(file);
    const char* text = string_cstr(&all);
    uint64_t length = string_length(&all);
    if (length >= 3 && static_cast<uint8_t>(text[0]) == 0xEF && static_cast<uint8_t>(text[1]) == 0xBB &&
        static_cast<uint8_t>(text[2]) == 0xBF) {
        text += 3;
        length -= 3;
    }
    const string_t body = string_make_n(text, length);
    qx::Json json;
    if (!json_parse(json, &body))
        return false;
    const jsonvalue_t* root = json_root(json);
    if (json_type(root) != JSONTYPE_Object)
        return false;
    const string_t format_name = string_make("format");
    const jsonvalue_t* format = json_object_get(root, &format_name);
    if (json_type(format) != JSONTYPE_Number || format->is_double || json_int(format) != 1)
        return false;
    if (!read_channel(root, "luminance", data->luminance) || !read_channel(root, "red", data->red) ||
        !read_channel(root, "green", data->green) || !read_channel(root, "blue", data->blue))
        return false;
    const string_t clipped_name = string_make("clipped_max_value");
    const jsonvalue_t* clipped = json_object_get(root, &clipped_name);
    data->clipped_max_value = json_type(clipped) == JSONTYPE_Number ? json_float(clipped) : 0.0f;
    return true;
}

bool histogramresource_read_json(histogramresource_t& h, const char* path)
{
    histogramresource_close(h);
    if (!path || !*path || !filesys_exists(path) || !resource_open(h.res, path))
        return false;
    histogram_t* obj = nullptr;
    uint64_t value = 0;
    qx::Version version;
    if (!histogramresource_lock(h, &obj, &value, &version))
        return false;
    // A fresh block: the old one may still be shared by histograms handed out before.
    histogram_clear(obj);
    histogramdata_t* data = nullptr;
    if (!histogram_lock(obj, &data) || !histogram_from_json(data, path))
        return histogramresource_drop(h);
    histogram_unlock(obj);
    fileinfo_t info;
    filesys_query(info, path);
    version.increment();
    return histogramresource_unlock(h, obj, info.exists ? uint64_t(info.mtime_ns) : 0, version);
}
