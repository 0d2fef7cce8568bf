// Stand-ins for the drawing layer's image functions and for the image thread, on the test's own
// thread: a node named "imagethread" that answers DecodeImage with pins of real decoded images, or
// holds its answers back, or refuses (a file named "broken...").
#pragma once

#include "app/gui/gpu/gpu_tracker.h"

#include "image/imageresource.h"

#include "qx/core/msgnode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qxtest {

// The drawing layer's image functions, counted.
struct FakeImages {
    // Ids count up from 1 and are not reused after a destroy, so a test can tell a recreated image
    // from the one before it.
    int next = 1;
    int created = 0, updated = 0, destroyed = 0;
    static int create(void* c, uint32_t, uint32_t, const uint8_t*)
    {
        FakeImages* self = static_cast<FakeImages*>(c);
        self->created++;
        return self->next++;
    }
    static void update(void* c, int, const uint8_t*) { static_cast<FakeImages*>(c)->updated++; }
    static void destroy(void* c, int) { static_cast<FakeImages*>(c)->destroyed++; }
    int live() const { return created - destroyed; }
};

// The node is attached with this object's address, so the object has to stay where it was built
// until its destructor detaches it.
struct FakeImageThread {
    msgnode_t node;
    msgwriter_t writer;
    bool hold = false;
    std::vector<msg_t> held;  // request headers, answered later
    std::vector<std::string> files;
    // Grows in step with files, one entry for each request whether held or answered at once;
    // answerHeld pairs the two by position.
    std::vector<uint32_t> levels;  // the LoadTexture bits of each request

    FakeImageThread()
    {
        msgnode_init(node);
        msgwriter_init(writer);
        msgnode_set_name(msgnode_id(node), "imagethread");
        EXPECT_TRUE(msgnode_attach(node, &FakeImageThread::handle, this));
    }
    // Detaching comes first because handle uses the writer and the lists of this object.
    ~FakeImageThread()
    {
        msgnode_detach(node);
        msgnode_free(node);
        msgwriter_free(writer);
    }
    static bool handle(msgnode_t*, const msg_t* msg, void* user)
    {
        FakeImageThread* self = static_cast<FakeImageThread*>(user);
        string_t name;
        string_init(&name);
        msgdata_find_str(msg_data(msg), nullptr, IMAGEFIELD_ImageFilename, &name);
        self->files.emplace_back(string_cstr(&name));
        string_free(&name);
        // Bit k stands for level k: a request with LoadTexture 0 and 2 set to true gives 1 + 4 =
        // 5. A field that is absent or false leaves its bit clear.
        uint32_t bits = 0;
        for (uint32_t k = 0; k < QXIMAGE_MAX_LEVELS; ++k) {
            bool on = false;
            if (msgdata_find_bool(msg_data(msg), nullptr, uint16_t(IMAGEFIELD_LoadTexture0 + k), &on) && on)
                bits |= 1u << k;
        }
        bool histogram = false;
        if (msgdata_find_bool(msg_data(msg), nullptr, IMAGEFIELD_GenerateHistogram, &histogram) && histogram)
            bits |= GPUPHOTO_HISTOGRAM_BIT;
        self->levels.push_back(bits);
        if (self->hold)
            self->held.push_back(*msg);
        else
            self->answer(msg, self->files.back(), bits);
        return true;
    }
    void answer(const msg_t* request, const std::string& file, uint32_t bits)
    {
        // The search covers the whole path, so a folder with this word in its name gets a refusal
        // too.
        if (file.find("broken") != std::string::npos) {
            msgnode_nack(node, request, nullptr);
            return;
        }
        qx::ImageResource image;
        ASSERT_TRUE(imageresource_decode(image, file.c_str()));
        msgwriter_lock(writer);
        bool ok = msgwriter_begin(writer, IMAGEMSG_DecodeImage, MSGDATATYPE_Object);
        // Each requested level gets its own pin of the one decoded image, so bits of 5 take two
        // pins. After a failed step, ok stops further pins from being taken.
        for (uint32_t k = 0; k < QXIMAGE_MAX_LEVELS; ++k)
            if (bits & (1u << k))
                ok = ok && msgwriter_add_u64(writer, uint16_t(IMAGEFIELD_TextureID0 + k), imageresource_pin(image));
        msg_t* reply = nullptr;
        ok = ok && msgwriter_end(writer, &reply) && msgnode_reply(node, request, reply, true);
        msgwriter_unlock(writer);
        EXPECT_TRUE(ok);
    }
    // The swap empties held, so a second call does not answer the same requests again. The held
    // requests are matched to the last entries of files and levels: with five recorded and two
    // held, they take entries 3 and 4. This needs the held ones to be the latest received, with
    // none answered directly after them.
    void answerHeld()
    {
        std::vector<msg_t> requests;
        requests.swap(held);
        for (size_t i = 0; i < requests.size(); ++i)
            answer(&requests[i], files[files.size() - requests.size() + i],
                   levels[levels.size() - requests.size() + i]);
    }
};

}  // namespace qxtest
