// The computer's saving stage: the download worker of a camera hands it a downloaded photo (its bytes
// in memory, and a copy of what the save needs) and is free for the camera's next command at once. The
// stage's own threads run the save's steps (naming by a barcode, journal, write, flush, metadata, scan,
// hash, cached levels), the photos of one camera one at a time in the order they came, those of
// different cameras side by side. The outcome goes back to whoever holds the camera next (the camera
// thread's step, or the download worker at its next download), which marks the photo saved, tells the
// camera, deletes the card's copy where the storage target asks for it, and publishes the photo.
//
// The bytes of the photos waiting to be saved are bounded ("qxcamera.save_memory_limit_mb", MiB): past
// the bound the next download waits before its transfer, taking the camera's commands meanwhile, so a
// shot never waits for it.
//
// The stage runs between start and stop (the transport manager's); outside them a download saves on
// its own thread as before.
#pragma once

#include "qx/camera/photo.h"
#include "qx/core/string.h"
#include "qx/mtp/mtp_buffer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct mtpdevice_t;
struct mtpobject_t;
struct mtpsavestream_t;  // a save fed chunk by chunk

// One photo's save, as it comes back to its camera.
struct mtpsaveresult_t {
    photo_t photo;           // the record as the save left it
    string_t replaced_file;  // the object's replaced file, as the save left it
    uint32_t generation = 0;  // the object's capture the save was of
    uint32_t task_id = 0;     // the Download request the photo was fetched for, 0 none
    uint32_t batch_num = 0;   // the camera's batch number after the save (a barcode may reset it)
    bool batch_changed = false;
    bool saved = false;
    bool is_short = false;
    bool delete_after = false;

    mtpsaveresult_t()
    {
        photo_init(photo);
        string_init(&replaced_file);
    }
    ~mtpsaveresult_t()
    {
        photo_free(photo);
        string_free(&replaced_file);
    }
    mtpsaveresult_t(const mtpsaveresult_t&) = delete;
    mtpsaveresult_t& operator=(const mtpsaveresult_t&) = delete;
};

// A camera's side of the stage: the outcomes waiting for its holder, and how many of its photos were
// handed over and not yet applied. Kept by the device and by each of its photos in the stage, so a
// device closed meanwhile leaves nothing dangling.
struct mtpsavesink_t {
    std::mutex mutex;
    std::vector<std::unique_ptr<mtpsaveresult_t>> results;
    std::atomic<uint32_t> unapplied{0};
    std::atomic<uint32_t> unfinished{0};  // handed over and not yet saved
    bool running = false;  // a save of this camera runs (under the stage's mutex)
};

// The stage's life: start and stop nest (each start is matched by a stop); the last stop waits for
// every photo handed over to be saved.
void mtpsaver_start();
void mtpsaver_stop();
bool mtpsaver_is_running();

// Waits, running the thread's between-transactions work, until a photo of the given size fits beside
// the photos waiting to be saved (at once when none waits or the stage does not run), and reserves
// that room (at most the bound) for it: two downloads that begin together do not both find it free.
// Returns the room reserved, to hand to submit or give back with release.
uint64_t mtpsaver_wait_for_room(uint64_t bytes);
void mtpsaver_release(uint64_t reserved);

// Hands the object's download over: the bytes are taken from buffer (which is left empty), they take
// the place of the room reserved, and the object is marked as saving. False when the stage does not
// run: the caller saves it itself (and gives the room back).
bool mtpsaver_submit(mtpdevice_t& device, mtpobject_t& object, uint32_t task_id, bool delete_after,
                     mtpbuffer_t& buffer, uint64_t reserved);

// A photo too large to be held whole (the file road: a video, or a photo over the memory road's size)
// is saved as it comes: begin hands the stage the photo's record, put each chunk as it arrives (the
// stage writes them in order into the file it claims), end the transfer's outcome, after which the
// stage flushes, hashes and journals the file as for any other photo and the outcome comes back the
// same way. A chunk waits for room beside the photos waiting to be saved, running the thread's
// between-transactions work meanwhile (a shot goes, never waiting for the disk). Null from begin when
// the stage does not run: the road writes the file itself.
mtpsavestream_t* mtpsaver_stream_begin(mtpdevice_t& device, mtpobject_t& object, uint32_t task_id, bool delete_after);
// False once the stage's write of the file failed: the transfer can stop.
bool mtpsaver_stream_put(mtpsavestream_t* stream, const uint8_t* bytes, uint64_t num_bytes);
// The last call for the stream, which the stage owns from here on; `ok` says the transfer took the
// whole photo.
void mtpsaver_stream_end(mtpsavestream_t* stream, mtpobject_t& object, bool ok);

// The outcomes of the device's photos saved since the last call, in the order they were handed over.
void mtpsaver_take_results(mtpdevice_t& device, std::vector<std::unique_ptr<mtpsaveresult_t>>& out);

// Photos of the device handed over and not yet applied, and those not yet saved.
uint32_t mtpsaver_unapplied(const mtpdevice_t& device);
uint32_t mtpsaver_unfinished(const mtpdevice_t& device);

// The bytes of the photos handed over and not yet saved, and the bound on them.
uint64_t mtpsaver_queued_bytes();
uint64_t mtpsaver_memory_limit();
