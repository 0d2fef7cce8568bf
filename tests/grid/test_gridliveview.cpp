// Live-view frames as they reach the grid in LiveviewUpdated events: one kept frame per camera per
// poll, republished to the relay; decoded on demand once per frame, a corrupt frame skipped; a peer's
// frame kept only for its own cameras.
#include "support/gridfixture.h"
#include "../core/support/core_fixture.h"

#include "grid/gridliveview.h"
#include "image/image.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace gridtest;

namespace {

// A small JPEG of one grey level.
std::vector<uint8_t> make_jpeg(uint8_t grey)
{
    // The result is empty when allocating, locking or encoding fails, so a caller gets no bytes
    // rather than a partial JPEG.
    image_t img;
    image_init(&img);
    std::vector<uint8_t> out;
    uint32_t stride = 0;
    uint8_t* pixels = nullptr;
    if (image_alloc(&img, 32, 24, PIXELFORMAT_RGB_888, ORIENTATION_Invalid) && image_lock(&img, nullptr, &stride, &pixels)) {
        // The stride is the byte length of a row with any padding, so the product covers the whole
        // image; 24 must stay equal to the height given to image_alloc.
        memset(pixels, grey, size_t(stride) * 24);
        image_unlock(&img);
        decodedimage_t decoded;
        decodedimage_init(&decoded);
        decodedimage_set(&decoded, IMAGEFORMAT_JPEG, &img);
        buffer_t bytes;
        buffer_init(bytes);
        if (decodedimage_encode(&decoded, bytes))
            out.assign(buffer_ptr(bytes), buffer_ptr(bytes) + buffer_num_bytes(bytes));
        buffer_free(bytes);
        decodedimage_free(&decoded);
    }
    image_free(&img);
    return out;
}

// Both cameras belong to the local node, so frames for either can arrive through the fake camera
// server.
class GridLiveview : public GridFixture {
protected:
    void SetUp() override
    {
        GridFixture::SetUp();
        connectAll();
        own = addCamera("cam-own", grid_local_node_id(grid));
        other = addCamera("cam-two", grid_local_node_id(grid));
    }
    Received frame(const char* camera_key, const std::vector<uint8_t>& bytes)
    {
        // The event names its camera by key, as a "Single" selection, and carries the encoded
        // frame as raw bytes.
        return build(GRIDMSG_LiveviewUpdated, MSGTYPE_Event, [&](msgwriter_t& w) {
            const string_t single = string_make("Single"), key = string_make(camera_key);
            buffer_t raw = buffer_make(bytes.data(), bytes.size());
            return msgwriter_add_str(w, CAMERAFIELD_CameraSelection, &single) &&
                   msgwriter_add_str(w, CAMERAFIELD_CameraKey, &key) &&
                   msgwriter_add_raw(w, CAMERAFIELD_CameraLiveviewImage, raw);
        });
    }
    // A frame from this computer's camera server.
    void fromCamera(const char* camera_key, const std::vector<uint8_t>& bytes)
    {
        // The event is pumped through before this returns, so a test can check the stored frame
        // and the relay right after the call.
        Received msg = frame(camera_key, bytes);
        msgnode_event(camera.node, const_cast<msg_t*>(msg.msg()));
        pump();
    }
    // Counts over all the api node has received since the test began; nothing here clears that
    // list, so the expected numbers add up from step to step.
    size_t published() const
    {
        size_t n = 0;
        for (const Received& r : api.got)
            n += r.id() == GRIDMSG_LiveviewUpdated;
        return n;
    }
    // Copies the bytes out, so the result can be compared after later frames arrive. The record is
    // dereferenced unchecked: the id must be one of a camera the grid knows, though it need not
    // have a frame yet.
    std::vector<uint8_t> stored(CameraId id)
    {
        const liveviewframe_t* record = grid_liveview_frame(grid, id);
        return std::vector<uint8_t>(buffer_ptr(record->encoded), buffer_ptr(record->encoded) +
                                                                     buffer_num_bytes(record->encoded));
    }

    CameraId own, other;
};

TEST_F(GridLiveview, OneFramePerCameraPerPollIsKeptAndPublished)
{
    const std::vector<uint8_t> a{1, 2, 3}, b{4, 5}, c{6};
    fromCamera("cam-own", a);
    fromCamera("cam-own", b);  // same poll: dropped
    fromCamera("cam-two", c);  // another camera: kept
    EXPECT_EQ(stored(own), a);
    EXPECT_EQ(stored(other), c);
    EXPECT_EQ(published(), 2u);

    // The poll ends the interval that frame a had used up, so b, dropped a moment ago, is now
    // taken; the published total goes from 2 to 3.
    grid_poll(grid);
    fromCamera("cam-own", b);
    EXPECT_EQ(stored(own), b);
    EXPECT_EQ(published(), 3u);
}

TEST_F(GridLiveview, DecodesOncePerFrameAndKeepsTheLastGoodFrame)
{
    qxtest::LogLines lines;
    lines.install();
    qx::Version stamp;
    EXPECT_EQ(grid_decode_liveview_frame(grid, own, &stamp), nullptr) << "no frame yet";

    fromCamera("cam-own", make_jpeg(200));
    qx::Version first, again;
    const decodedimage_t* image = grid_decode_liveview_frame(grid, own, &first);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(decodedimage_info(image)->width, 32u);
    // The same pointer and the same version show that the second call reused the decoded image.
    EXPECT_EQ(grid_decode_liveview_frame(grid, own, &again), image);
    EXPECT_EQ(again, first);

    // Without this poll the corrupt frame would be dropped as a second frame of the same poll, and
    // the decode below would return the good image.
    grid_poll(grid);
    // Clearing here makes the counts below cover the corrupt frame alone.
    lines.clear();
    fromCamera("cam-own", {0xFF, 0xD8, 0x00, 0x01});
    qx::Version corrupt;
    // The call that meets the corrupt frame returns null and logs once; the next call falls back
    // to the image decoded before it.
    EXPECT_EQ(grid_decode_liveview_frame(grid, own, &corrupt), nullptr);
    EXPECT_EQ(lines.count("failed to decode live view frame"), 1);
    EXPECT_EQ(grid_decode_liveview_frame(grid, own, &corrupt), image) << "the good frame stays";
    // The version moves on although the image is the old one, so a version change does not by
    // itself mean a new picture.
    EXPECT_NE(corrupt, first);
    EXPECT_EQ(lines.count("failed to decode live view frame"), 1) << "not decoded again";

    grid_poll(grid);
    fromCamera("cam-own", make_jpeg(10));
    qx::Version next;
    const decodedimage_t* newer = grid_decode_liveview_frame(grid, own, &next);
    ASSERT_NE(newer, nullptr);
    EXPECT_NE(newer, image) << "decoded into the spare image";
    EXPECT_NE(next, corrupt);
    qxtest::LogLines::remove();
}

// The peer sends a frame for its own camera, for one of this computer and for one of a third node.
TEST_F(GridLiveview, PeerFramesAreKeptOnlyForItsOwnCameras)
{
    FakePeer& peer = addPeer("10.0.0.2");
    FakePeer& third = addPeer("10.0.0.3");
    const CameraId peers_camera = addCamera("cam-peer", peer.node->nodeId);
    const CameraId thirds_camera = addCamera("cam-third", third.node->nodeId);
    struct Case {
        const char* key;
        CameraId id;
        bool kept;
    } cases[] = {{"cam-peer", peers_camera, true}, {"cam-own", own, false}, {"cam-third", thirds_camera, false}};
    for (const Case& c : cases) {
        // A poll before each case keeps the limit of one frame per poll from being the reason a
        // frame is refused.
        grid_poll(grid);
        Received msg = frame(c.key, {9, 9, 9});
        peer.inject(const_cast<msg_t*>(msg.msg()));
        pump();
        // None of these cameras had a frame before its case, so empty bytes mean that the peer's
        // frame was refused.
        EXPECT_EQ(stored(c.id).empty(), !c.kept) << c.key;
    }
}

}  // namespace
