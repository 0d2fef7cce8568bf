#include "app/framepool.h"

#include "qx/core/memory.h"

#include <mutex>
#include <vector>

namespace {

// Free blocks kept at most: a node's bulk socket holds a few dozen chunks at most, and what is on the
// wire comes back before the next chunks are read.
constexpr size_t kKept = 8;
// Blocks are made in whole mebibytes, so that chunks of nearly the same size share them.
constexpr size_t kBlockStep = 1024u * 1024u;

struct FramePool {
    std::mutex lock;
    std::vector<void*> free;  // blocks not in a frame
    bool used = false;        // a frame was made since the last trim
};

FramePool& pool()
{
    static FramePool instance;
    return instance;
}

void give_back(void* data, void*)
{
    FramePool& p = pool();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (p.free.size() < kKept) {
            p.free.push_back(data);
            return;
        }
    }
    memory_free(data);
}

void free_all(std::vector<void*>& blocks)
{
    for (void* block : blocks)
        memory_free(block);
    blocks.clear();
}

}  // namespace

namespace qx {

bool framepool_init_frame(zmq_msg_t* frame, size_t size)
{
    FramePool& p = pool();
    void* block = nullptr;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.used = true;
        // The smallest free block that holds the frame.
        size_t best = p.free.size();
        for (size_t i = 0; i < p.free.size(); i++)
            if (memory_num_bytes(p.free[i]) >= size &&
                (best == p.free.size() || memory_num_bytes(p.free[i]) < memory_num_bytes(p.free[best])))
                best = i;
        if (best != p.free.size()) {
            block = p.free[best];
            p.free[best] = p.free.back();
            p.free.pop_back();
        }
    }
    if (!block) {
        const size_t capacity = (size + kBlockStep - 1) / kBlockStep * kBlockStep;
        block = memory_alloc(capacity, 16, qx_tag("frm"), 0);
        if (!block)
            return false;
    }
    if (zmq_msg_init_data(frame, block, size, &give_back, nullptr) != 0) {
        give_back(block, nullptr);
        return false;
    }
    return true;
}

void framepool_trim()
{
    FramePool& p = pool();
    std::vector<void*> gone;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (!p.used)
            gone.swap(p.free);
        p.used = false;
    }
    free_all(gone);
}

void framepool_release()
{
    FramePool& p = pool();
    std::vector<void*> gone;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        gone.swap(p.free);
        p.used = false;
    }
    free_all(gone);
}

}  // namespace qx
