// Photo copies between computers against a fake holder: what arrives whole and checked is saved under
// a free name; what a lying or broken peer sends leaves no file, no temporary file and no saved row;
// a copy the holder's disconnect interrupted starts again, a cancelled one leaves nothing; the serving
// side reads only regular files inside the photo folders and never more than the chunk cap.
#include "support/gridfixture.h"

#include "grid/gridrecords.h"

#include "qx/camera/photofile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace gridtest;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> pattern(size_t count, uint8_t seed)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(seed + i * 7 + i / 251);
    return bytes;
}

std::string hash_of(const std::vector<uint8_t>& bytes)
{
    qx::String hash, name("x");
    photo_hash_buffer(&hash, &name, buffer_make(bytes.data(), bytes.size()));
    return hash.c_str();
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One chunk answer as the holder would send it; a test may change it before it goes.
struct Chunk {
    std::string key;
    uint32_t offset = 0;
    std::vector<uint8_t> data;
    bool failed = false;
};

class GridTransfer : public GridFixture {
protected:
    void SetUp() override
    {
        GridFixture::SetUp();
        connectAll();
        download = dir.file("download");
        outside = dir.file("outside");
        fs::create_directories(download);
        fs::create_directories(outside);
        string_set_cstr(&grid.options.camera.download_path, download.c_str());
        grid.options.network_transfer_size = 1000;
        holder = &addPeer("10.0.0.2");
    }

    // A photo row of the holder, not saved here.
    PhotoId addRemote(const char* uuid, const char* computed_name, const std::vector<uint8_t>& bytes, bool is_image = true,
                      bool with_hash = true)
    {
        qx::PhotoRecord photo;
        string_set_cstr(&photo.uuid, uuid);
        string_set_cstr(&photo.computed_name, computed_name);
        if (with_hash)
            string_set_cstr(&photo.hash, hash_of(bytes).c_str());
        photo.num_bytes = bytes.size();
        photo.is_image = is_image;
        photo.format = is_image ? IMAGEFORMAT_JPEG : IMAGEFORMAT_Unknown;
        photo.location = PHOTOLOCATION_LocalDisk;
        photo.node_id = holder->node->nodeId;
        EXPECT_TRUE(grid_upsert_photo(grid, photo));
        return photo.id;
    }

    // Answers the TransferPhoto requests the peer got since the last call from the file's bytes, at most
    // limit of them (an answer may bring the next request at once). False when there was none.
    bool answer(FakePeer& peer, const std::vector<uint8_t>& file, const std::function<void(Chunk&)>& tamper = nullptr,
                size_t limit = 1000)
    {
        bool any = false;
        size_t& next = answered[&peer];
        for (size_t done = 0; next < peer.got.size() && done < limit; ++next) {
            const Received request = peer.got[next];
            if (request.id() != GRIDMSG_TransferPhoto || msg_type(request.msg()) != MSGTYPE_Request)
                continue;
            any = true;
            done++;
            Chunk chunk;
            string_t key;
            string_init(&key);
            uint32_t size = 0;
            const msgdata_t* data = msg_data(request.msg());
            EXPECT_TRUE(msgdata_find_str(data, nullptr, CAMERAFIELD_PhotoKey, &key) &&
                        msgdata_find_u32(data, nullptr, GRIDFIELD_TransferOffset, &chunk.offset) &&
                        msgdata_find_u32(data, nullptr, GRIDFIELD_TransferSize, &size));
            chunk.key = string_cstr(&key);
            const size_t begin = std::min<size_t>(chunk.offset, file.size());
            const size_t end = std::min<size_t>(begin + size, file.size());
            chunk.data.assign(file.begin() + std::ptrdiff_t(begin), file.begin() + std::ptrdiff_t(end));
            if (tamper)
                tamper(chunk);
            Received reply = replyTo(
                request,
                [&](msgwriter_t& w) {
                    const string_t single = string_make("Single"), photo_key = string_make(chunk.key.c_str());
                    return msgwriter_add_str(w, CAMERAFIELD_PhotoSelection, &single) &&
                           msgwriter_add_str(w, CAMERAFIELD_PhotoKey, &photo_key) &&
                           msgwriter_add_u32(w, GRIDFIELD_TransferOffset, chunk.offset) &&
                           msgwriter_add_raw(w, GRIDFIELD_TransferData,
                                             buffer_make(chunk.data.data(), chunk.data.size()));
                },
                !chunk.failed);
            if (as_frames)
                injectAsFrame(peer, reply);
            else
                peer.inject(const_cast<msg_t*>(reply.msg()));
        }
        pump();
        return any;
    }

    // Hands the reply over as the network does: from a received frame the grid may hold. The frame's
    // bytes live only as long as a hold on them, so a chunk written after its hold is let go reads
    // freed memory (which the sanitizer builds catch).
    struct HeldFrame {
        std::shared_ptr<std::vector<uint8_t>> bytes;
        GridTransfer* fixture;
    };
    void injectAsFrame(FakePeer& peer, const Received& reply)
    {
        HeldFrame received{std::make_shared<std::vector<uint8_t>>(reply.bytes), this};
        const gridframe_t frame{received.bytes->data(), received.bytes->size(), &received,
                                [](void* userctx) -> void* {
                                    HeldFrame* from = static_cast<HeldFrame*>(userctx);
                                    from->fixture->frames_held++;
                                    return new HeldFrame(*from);
                                },
                                [](void* hold) {
                                    HeldFrame* held = static_cast<HeldFrame*>(hold);
                                    held->fixture->frames_released++;
                                    held->fixture->released_elsewhere |= std::this_thread::get_id() != held->fixture->main_thread;
                                    delete held;
                                }};
        grid.received_frame = &frame;
        peer.inject(reinterpret_cast<msg_t*>(received.bytes->data()));
        grid.received_frame = nullptr;
    }
    bool as_frames = false;
    uint32_t frames_held = 0, frames_released = 0;
    bool released_elsewhere = false;
    const std::thread::id main_thread = std::this_thread::get_id();

    // Queues the photo and plays the holder until nothing more is asked (bounded).
    void copy(PhotoId id, const std::vector<uint8_t>& file, const std::function<void(Chunk&)>& tamper = nullptr)
    {
        grid_check_transfer(grid, id);
        for (int round = 0; round < 50; ++round) {
            grid_poll(grid);
            pump();
            if (!answer(*holder, file, tamper) && grid.transfers.empty())
                break;
        }
    }

    std::string column(PhotoId id, const char* name)
    {
        return text(std::string("SELECT ") + name + " FROM photos WHERE id = " + std::to_string(id.id));
    }
    size_t requestsFor(FakePeer& peer) const
    {
        size_t n = 0;
        for (const Received& r : peer.got)
            n += r.id() == GRIDMSG_TransferPhoto && msg_type(r.msg()) == MSGTYPE_Request;
        return n;
    }
    // Every file below the folder, relative, temporary ones included.
    static std::vector<std::string> files(const std::string& folder)
    {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder))
            if (!e.is_directory())
                out.push_back(fs::relative(e.path(), folder).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string download, outside;
    FakePeer* holder = nullptr;
    std::map<FakePeer*, size_t> answered;
};

TEST_F(GridTransfer, CopiesAreSavedWholeUnderAFreeName)
{
    const std::vector<uint8_t> jpeg = pattern(700, 1), video = pattern(2500, 2), taken = pattern(900, 3);
    write_file(download + "/day/taken.jpg", pattern(10, 9));  // same name, other bytes
    struct Case {
        const char* uuid;
        const char* name;
        std::vector<uint8_t> bytes;
        bool is_image;
        size_t requests;  // the last one, past the end, is answered with no bytes
        const char* saved_as;
    } cases[] = {
        {"one-chunk", "day/one.jpg", jpeg, true, 2, "day/one.jpg"},
        {"file-mode", "day/clip.mov", video, false, 4, "day/clip.mov"},
        {"suffixed", "day/taken.jpg", taken, true, 2, "day/taken_1.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uuid);
        holder->got.clear();
        answered.clear();
        const PhotoId id = addRemote(c.uuid, c.name, c.bytes, c.is_image);
        copy(id, c.bytes);
        EXPECT_EQ(requestsFor(*holder), c.requests);
        EXPECT_EQ(column(id, "is_saved"), "1");
        EXPECT_EQ(column(id, "name"), c.saved_as);
        EXPECT_EQ(column(id, "filename"), download + "/" + c.saved_as);
        EXPECT_EQ(read_file(download + "/" + c.saved_as), c.bytes);
    }
    EXPECT_EQ(files(download),
              (std::vector<std::string>{"day/clip.mov", "day/one.jpg", "day/taken.jpg", "day/taken_1.jpg"}));
}

TEST_F(GridTransfer, NoMoreCopiesRunAtOnceThanTheLimit)
{
    grid.options.network_max_transfers = 2;
    const std::vector<uint8_t> bytes = pattern(1500, 12);
    const PhotoId ids[] = {addRemote("a", "a.jpg", bytes), addRemote("b", "b.jpg", bytes), addRemote("c", "c.jpg", bytes)};
    for (PhotoId id : ids)
        grid_check_transfer(grid, id);
    grid_poll(grid);
    pump();
    EXPECT_EQ(requestsFor(*holder), 4u) << "both chunks of each of the two, none of the third";
    EXPECT_EQ(grid.stats.transfers_total, 3u);
    EXPECT_EQ(grid.stats.transfers_active, 2u);
    // The first copy's two chunks: it asks once more past the end, and the third starts without waiting
    // for a poll.
    answer(*holder, bytes, nullptr, 2);
    EXPECT_EQ(requestsFor(*holder), 7u);
    for (int round = 0; round < 20 && !grid.transfers.empty(); ++round) {
        answer(*holder, bytes);
        grid_poll(grid);
        pump();
    }
    for (PhotoId id : ids)
        EXPECT_EQ(column(id, "is_saved"), "1");
    EXPECT_EQ(grid.stats.transfers_total, 0u);
}

// A file already in the download folder is taken as the copy only when it has the photo's hash, for
// media as for images; one that merely has the name and the size is left alone and the photo fetched.
TEST_F(GridTransfer, AnEarlierCopyIsTakenOnlyWithThePhotosHash)
{
    const std::vector<uint8_t> bytes = pattern(300, 4), other = pattern(300, 5);
    struct Case {
        const char* uuid;
        const char* name;
        bool is_image, with_hash;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> present;
        bool asks;
        const char* saved_as;
    } cases[] = {
        {"same", "same.jpg", true, true, {{"same.jpg", bytes}}, false, "same.jpg"},
        {"suffixed", "other.jpg", true, true, {{"other.jpg", other}, {"other_1.jpg", bytes}}, false, "other_1.jpg"},
        {"media", "clip.mov", false, true, {{"clip.mov", bytes}}, false, "clip.mov"},
        {"media of the same size", "clip2.mov", false, true, {{"clip2.mov", other}}, true, "clip2_1.mov"},
        {"media copied before", "clip4.mov", false, true, {{"clip4.mov", pattern(10, 1)}, {"clip4_1.mov", bytes}}, false,
         "clip4_1.mov"},
        {"media without a hash", "clip3.mov", false, false, {{"clip3.mov", bytes}}, true, "clip3_1.mov"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uuid);
        holder->got.clear();
        answered.clear();
        for (const auto& [name, content] : c.present)
            write_file(download + "/" + name, content);
        const PhotoId id = addRemote(c.uuid, c.name, bytes, c.is_image, c.with_hash);
        copy(id, bytes);
        EXPECT_EQ(requestsFor(*holder) > 0, c.asks);
        EXPECT_EQ(column(id, "filename"), download + "/" + c.saved_as);
        EXPECT_EQ(column(id, "is_saved"), "1");
        for (const auto& [name, content] : c.present)
            EXPECT_EQ(read_file(download + "/" + name), content) << name;
    }
}

TEST_F(GridTransfer, RefusedCopiesLeaveNothingBehind)
{
    fs::create_directory_symlink(outside, download + "/link");
    const std::vector<uint8_t> bytes = pattern(2500, 6);
    struct Case {
        const char* uuid;
        const char* name;
        uint64_t num_bytes;  // 0: the bytes' size
        std::function<void(Chunk&)> tamper;
        bool asks;  // a first request goes out
    } cases[] = {
        {"parent", "../x.jpg", 0, nullptr, false},
        {"absolute", "/abs/x.jpg", 0, nullptr, false},
        {"control", "a\x01.jpg", 0, nullptr, false},
        {"symlinked-folder", "link/x.jpg", 0, nullptr, false},
        {"four-gib", "big.jpg", 4294967296ull, nullptr, false},
        {"hash-mismatch", "hash.jpg", 0, [](Chunk& c) { if (!c.data.empty()) c.data[0] ^= 1; }, true},
        {"hash-mismatch-file", "hash.mov", 0, [](Chunk& c) { if (!c.data.empty()) c.data[0] ^= 1; }, true},
        {"overlong", "long.jpg", 0, [](Chunk& c) { c.data.resize(c.data.size() + 1); }, true},
        {"wrong-offset", "offset.jpg", 0, [](Chunk& c) { c.offset += 1; }, true},
        {"holder-fails", "fails.jpg", 0, [](Chunk& c) { c.failed = true; c.offset = 0; c.data.clear(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uuid);
        holder->got.clear();
        answered.clear();
        const PhotoId id = addRemote(c.uuid, "placeholder.jpg", bytes);
        // Names the record codec refuses still reach the row through an older catalogue.
        qx::PhotoRecord photo = qx::SchemaContext().getPhoto(id);
        string_set_cstr(&photo.computed_name, c.name);
        if (c.num_bytes)
            photo.num_bytes = c.num_bytes;
        photo.is_image = fs::path(c.name).extension() != ".mov";  // a video goes chunk by chunk to disk
        ASSERT_TRUE(grid_upsert_photo(grid, photo));
        copy(id, bytes, c.tamper);
        EXPECT_EQ(requestsFor(*holder) > 0, c.asks);
        EXPECT_EQ(column(id, "is_saved"), "0");
        EXPECT_TRUE(files(download).empty()) << files(download).front();
        EXPECT_TRUE(files(outside).empty());
    }
}

// Only the node a copy was asked of answers for it: another node's chunk, or its failure, for the
// same photo is ignored, even when it answers a request that node was really asked, and the copy
// goes on with the holder to the end.
TEST_F(GridTransfer, AnotherNodesReplyLeavesTheCopyRunning)
{
    FakePeer& stranger = addPeer("10.0.0.3");
    const std::vector<uint8_t> bytes = pattern(2500, 6);
    for (bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "a failure" : "a chunk");
        const std::string suffix = failed ? "2" : "1";
        const PhotoId mine = addRemote(("mine" + suffix).c_str(), ("mine" + suffix + ".jpg").c_str(), bytes);
        qx::PhotoRecord theirs;
        string_set_cstr(&theirs.uuid, ("theirs" + suffix).c_str());
        string_set_cstr(&theirs.computed_name, ("theirs" + suffix + ".jpg").c_str());
        theirs.num_bytes = 10;
        theirs.location = PHOTOLOCATION_LocalDisk;
        theirs.node_id = stranger.node->nodeId;
        ASSERT_TRUE(grid_upsert_photo(grid, theirs));
        grid_check_transfer(grid, mine);
        grid_check_transfer(grid, theirs.id);
        grid_poll(grid);
        pump();
        ASSERT_TRUE(answer(stranger, bytes, [&](Chunk& c) {
            c.key = "mine" + suffix;
            c.failed = failed;
        }));
        ASSERT_NE(phototransfer_find(grid, mine, false), nullptr);
        EXPECT_EQ(phototransfer_find(grid, mine, false)->state, PHOTOTRANSFER_Active);
        for (int round = 0; round < 10 && answer(*holder, bytes); ++round) {
        }
        EXPECT_EQ(column(mine, "is_saved"), "1");
        EXPECT_EQ(read_file(download + "/mine" + suffix + ".jpg"), bytes);
    }
}

TEST_F(GridTransfer, InterruptedCopyStartsAgainAndCancelledOneLeavesNothing)
{
    const std::vector<uint8_t> bytes = pattern(2500, 7);
    const PhotoId id = addRemote("clip", "clip.mov", bytes, false);
    // A crash left the temporary file of an earlier attempt.
    const std::string stale = download + "/.qxtransfer-" + std::to_string(id.id) + ".part";
    write_file(stale, pattern(100, 8));

    grid_check_transfer(grid, id);
    grid_poll(grid);
    pump();
    EXPECT_EQ(files(download), std::vector<std::string>{".qxtransfer-" + std::to_string(id.id) + ".part"});
    EXPECT_EQ(fs::file_size(stale), 0u) << "the stale file went; the new one is empty";
    answer(*holder, bytes, nullptr, 1);  // first chunk written
    EXPECT_EQ(fs::file_size(stale), 1000u);

    grid_disconnect_node(grid, holder->node);
    EXPECT_TRUE(files(download).empty());
    EXPECT_EQ(grid.transfers.at(id)->state, PHOTOTRANSFER_Queued);

    holder->connect();
    holder->got.clear();
    answered.clear();
    copy(id, bytes);
    EXPECT_EQ(column(id, "is_saved"), "1");
    EXPECT_EQ(read_file(download + "/clip.mov"), bytes);
    EXPECT_EQ(files(download), std::vector<std::string>{"clip.mov"});

    const PhotoId second = addRemote("clip2", "clip2.mov", bytes, false);
    grid_check_transfer(grid, second);
    grid_poll(grid);
    pump();
    answer(*holder, bytes, nullptr, 1);
    grid_cancel_transfers(grid);
    EXPECT_TRUE(grid.transfers.empty());
    answer(*holder, bytes);  // the late answer finds nothing
    EXPECT_EQ(files(download), std::vector<std::string>{"clip.mov"});
    EXPECT_EQ(column(second, "is_saved"), "0");
}

TEST_F(GridTransfer, AnUnansweredRequestIsGivenUpAndTheCopyStartsAgain)
{
    // A holder that restarted within its time-out is never disconnected; the request its earlier run
    // received is never answered.
    grid.options.camera.node_timeout = 1;
    const std::vector<uint8_t> bytes = pattern(2500, 11);
    const PhotoId id = addRemote("lost", "lost.jpg", bytes);
    grid_check_transfer(grid, id);
    grid_poll(grid);
    pump();
    answer(*holder, bytes, nullptr, 1);
    const size_t lost = holder->got.size() - 1;  // the requests for offsets 1000 and 2000, unanswered
    usleep(1100 * 1000);
    const size_t before = requestsFor(*holder);
    grid_poll(grid);  // given up and started again in the same pass
    pump();
    EXPECT_EQ(requestsFor(*holder), before + 3);
    EXPECT_EQ(grid.transfers.at(id)->state, PHOTOTRANSFER_Active);
    EXPECT_EQ(grid.transfers.at(id)->received, 0u) << "started again from the beginning";
    // The late answer to the lost request is stale and changes nothing.
    answered[holder] = lost;
    answer(*holder, bytes, nullptr, 1);
    EXPECT_EQ(grid.transfers.at(id)->state, PHOTOTRANSFER_Active);
    EXPECT_EQ(grid.transfers.at(id)->received, 0u);
    answered[holder] = lost + 1;
    copy(id, bytes);
    EXPECT_EQ(column(id, "is_saved"), "1");
    EXPECT_EQ(read_file(download + "/lost.jpg"), bytes);
}

// A copy asks for several chunks at once and takes them in the order asked; an answer that overtakes
// an older one cannot be placed, so the copy starts again from the beginning.
TEST_F(GridTransfer, ChunksAreTakenInTheOrderAskedOrTheCopyStartsAgain)
{
    const std::vector<uint8_t> bytes = pattern(2500, 13);
    const PhotoId id = addRemote("window", "window.mov", bytes, false);
    holder->got.clear();
    grid_check_transfer(grid, id);
    grid_poll(grid);
    pump();
    std::vector<uint32_t> offsets;
    std::vector<size_t> asks;  // where the requests are among what the holder got
    for (size_t i = 0; i < holder->got.size(); ++i) {
        uint32_t offset = 0;
        const Received& r = holder->got[i];
        if (r.id() == GRIDMSG_TransferPhoto &&
            msgdata_find_u32(msg_data(r.msg()), nullptr, GRIDFIELD_TransferOffset, &offset)) {
            offsets.push_back(offset);
            asks.push_back(i);
        }
    }
    ASSERT_EQ(offsets, (std::vector<uint32_t>{0, 1000, 2000}));

    answered[holder] = asks[1];  // the answer for offset 1000 comes first
    answer(*holder, bytes, nullptr, 1);
    EXPECT_EQ(grid.transfers.at(id)->state, PHOTOTRANSFER_Queued);
    EXPECT_TRUE(files(download).empty());
    answered[holder] = asks[0];  // the older answer, late, is stale now
    answer(*holder, bytes, nullptr, 1);
    EXPECT_EQ(grid.transfers.at(id)->state, PHOTOTRANSFER_Queued);

    answered[holder] = holder->got.size();
    copy(id, bytes);
    EXPECT_EQ(column(id, "is_saved"), "1");
    EXPECT_EQ(read_file(download + "/window.mov"), bytes);
    EXPECT_EQ(files(download), std::vector<std::string>{"window.mov"});
}

// A holder answers its requests in turn: while it sends one copy's chunks, the requests of another
// copy wait behind them and are not given up.
TEST_F(GridTransfer, ChunksOfOneCopyKeepTheOthersWaiting)
{
    grid.options.camera.node_timeout = 2;
    const std::vector<uint8_t> bytes = pattern(2500, 14);
    const PhotoId first = addRemote("first", "first.jpg", bytes), second = addRemote("second", "second.jpg", bytes);
    holder->got.clear();
    grid_check_transfer(grid, first);
    grid_check_transfer(grid, second);
    grid_poll(grid);
    pump();
    usleep(1200 * 1000);
    answer(*holder, bytes, nullptr, 1);  // a chunk of the copy asked first
    usleep(1200 * 1000);
    grid_poll(grid);
    pump();
    for (PhotoId id : {first, second})
        EXPECT_EQ(grid.transfers.at(id)->state, PHOTOTRANSFER_Active);
    copy(first, bytes);
    for (PhotoId id : {first, second})
        EXPECT_EQ(column(id, "is_saved"), "1");
}

// Chunks of a megabyte and more are written by the copy's own thread, which also takes the hash; the
// copy completes once it is done, and an interruption meanwhile leaves no file.
TEST_F(GridTransfer, LargeChunksAreWrittenBesideTheReceiving)
{
    grid.options.network_transfer_size = k_transfer_thread_chunk;
    const std::vector<uint8_t> bytes = pattern(5 * k_transfer_thread_chunk / 2, 15);
    const PhotoId id = addRemote("large", "large.jpg", bytes), other = addRemote("other", "other.mov", bytes, false);
    const auto settle = [&] {
        for (int round = 0; round < 6000 && !grid.transfers.empty(); ++round) {  // a hang guard
            grid_poll(grid);
            pump();
            if (!answer(*holder, bytes))
                usleep(10 * 1000);
        }
    };
    grid_check_transfer(grid, other);
    grid_poll(grid);
    pump();
    answer(*holder, bytes, nullptr, 1);
    grid_disconnect_node(grid, holder->node);
    EXPECT_EQ(grid.transfers.at(other)->state, PHOTOTRANSFER_Queued);
    EXPECT_TRUE(files(download).empty());

    holder->connect();
    answered[holder] = holder->got.size();
    grid_check_transfer(grid, id);
    settle();
    ASSERT_TRUE(grid.transfers.empty());
    for (const char* name : {"large.jpg", "other.mov"})
        EXPECT_EQ(read_file(download + "/" + name), bytes) << name;
    EXPECT_EQ(column(id, "is_saved"), "1");
    EXPECT_EQ(column(other, "is_saved"), "1");
    EXPECT_EQ(files(download), (std::vector<std::string>{"large.jpg", "other.mov"}));

    // A copy whose chunks do not match the catalogued hash is refused after the thread's check.
    const PhotoId bad = addRemote("bad", "bad.jpg", bytes);
    grid_check_transfer(grid, bad);
    for (int round = 0; round < 6000 && !grid.transfers.empty(); ++round) {  // a hang guard
        grid_poll(grid);
        pump();
        if (!answer(*holder, bytes, [](Chunk& c) { if (!c.data.empty()) c.data.back() ^= 1; }))
            usleep(10 * 1000);
    }
    EXPECT_EQ(column(bad, "is_saved"), "0");
    EXPECT_EQ(files(download), (std::vector<std::string>{"large.jpg", "other.mov"}));
}

// A large chunk that came in a network frame is written from the frame, which the copy holds until
// then and lets go on the main thread, also when the copy is interrupted with chunks not written.
TEST_F(GridTransfer, LargeChunksAreWrittenFromTheFrameTheyCameIn)
{
    grid.options.network_transfer_size = k_transfer_thread_chunk;
    as_frames = true;
    const std::vector<uint8_t> bytes = pattern(5 * k_transfer_thread_chunk / 2, 16);
    const PhotoId cut = addRemote("cut", "cut.jpg", bytes), id = addRemote("framed", "framed.jpg", bytes);
    grid_check_transfer(grid, cut);
    grid_poll(grid);
    pump();
    answer(*holder, bytes, nullptr, 2);
    grid_disconnect_node(grid, holder->node);
    EXPECT_GT(frames_held, 0u);
    EXPECT_EQ(frames_released, frames_held) << "an interrupted copy lets its frames go";

    holder->connect();
    answered[holder] = holder->got.size();
    grid_check_transfer(grid, id);
    for (int round = 0; round < 6000 && !grid.transfers.empty(); ++round) {  // a hang guard
        grid_poll(grid);
        pump();
        if (!answer(*holder, bytes))
            usleep(10 * 1000);
    }
    ASSERT_TRUE(grid.transfers.empty());
    for (const char* name : {"cut.jpg", "framed.jpg"})
        EXPECT_EQ(read_file(download + "/" + name), bytes) << name;
    EXPECT_EQ(column(id, "is_saved"), "1");
    EXPECT_EQ(frames_released, frames_held);
    EXPECT_FALSE(released_elsewhere) << "frames are let go on the thread that received them";
}

TEST_F(GridTransfer, HoldersCatalogueAfterItsReturnQueuesItsPhotosAgain)
{
    grid.options.network_transfer_mode = NETWORKTRANSFERMODE_All;
    const std::vector<uint8_t> bytes = pattern(500, 9);
    const PhotoId id = addRemote("back", "back.jpg", bytes);
    ASSERT_TRUE(grid.transfers.empty()) << "as after a batch that ended while the holder was away";
    holder->got.clear();
    grid_synchronise_node(grid, holder->node);
    pump();
    size_t index = 0;
    for (; index < holder->got.size() && holder->got[index].id() != GRIDMSG_Synchronise; ++index) {}
    ASSERT_LT(index, holder->got.size());
    Received reply = replyTo(holder->got[index],
                             [](msgwriter_t& w) { return msgwriter_add_u32(w, GRIDFIELD_NodeSyncVersion, 5); });
    holder->inject(const_cast<msg_t*>(reply.msg()));
    pump();
    grid_poll(grid);
    pump();
    EXPECT_EQ(requestsFor(*holder), 1u);
    answered.clear();
    copy(id, bytes);
    EXPECT_EQ(column(id, "is_saved"), "1");
}

// The holder restarts in the middle of a copy while this computer's synchronisation of it is outstanding:
// its new session discards both. The synchronisation is asked again at the next ping reply, though the
// new run's counter shows the same number, and the copy finishes without anyone asking for it.
TEST_F(GridTransfer, AHolderRestartedMidCopyIsSynchronisedAgainAndTheCopyFinishes)
{
    grid.options.network_transfer_mode = NETWORKTRANSFERMODE_All;
    const std::vector<uint8_t> bytes = pattern(2500, 13);
    const PhotoId id = addRemote("mid", "mid.jpg", bytes);
    grid_check_transfer(grid, id);
    grid_poll(grid);
    pump();
    answer(*holder, bytes, nullptr, 1);
    auto synchronisations = [&] {
        size_t n = 0;
        for (const Received& r : holder->got)
            n += r.id() == GRIDMSG_Synchronise && msg_type(r.msg()) == MSGTYPE_Request;
        return n;
    };
    gridnode_on_ping_reply(*holder->node, 3);
    pump();
    ASSERT_EQ(synchronisations(), 1u);

    // The restart, as the transport meets the holder's new session.
    grid_flush_node_requests(grid, holder->node);
    pump();
    EXPECT_EQ(grid.transfers.at(id)->state, PHOTOTRANSFER_Queued);
    gridnode_on_ping_reply(*holder->node, 3);
    pump();
    ASSERT_EQ(synchronisations(), 2u);
    size_t index = holder->got.size();
    while (index > 0 && holder->got[index - 1].id() != GRIDMSG_Synchronise)
        --index;
    Received reply = replyTo(holder->got[index - 1],
                             [](msgwriter_t& w) { return msgwriter_add_u32(w, GRIDFIELD_NodeSyncVersion, 4); });
    holder->inject(const_cast<msg_t*>(reply.msg()));
    pump();
    EXPECT_EQ(holder->node->sync_version, 4u);
    copy(id, bytes);
    EXPECT_EQ(column(id, "is_saved"), "1");
    EXPECT_EQ(read_file(download + "/mid.jpg"), bytes);
}

class GridTransferServe : public GridTransfer {
protected:
    // The peer asks for a chunk of the photo; "failed", or the bytes it got.
    std::string ask(const char* uuid, uint32_t offset, uint32_t size, std::vector<uint8_t>* bytes = nullptr)
    {
        Received request = build(GRIDMSG_TransferPhoto, MSGTYPE_Request, [&](msgwriter_t& w) {
            const string_t single = string_make("Single"), key = string_make(uuid);
            return msgwriter_add_str(w, CAMERAFIELD_PhotoSelection, &single) &&
                   msgwriter_add_str(w, CAMERAFIELD_PhotoKey, &key) &&
                   msgwriter_add_u32(w, GRIDFIELD_TransferOffset, offset) &&
                   msgwriter_add_u32(w, GRIDFIELD_TransferSize, size);
        });
        const_cast<msg_t*>(request.msg())->seq_num = 91;
        holder->got.clear();
        holder->inject(const_cast<msg_t*>(request.msg()));
        pump();
        for (const Received& r : holder->got) {
            if (msg_type(r.msg()) != MSGTYPE_Reply || msg_seq_num(r.msg()) != 91)
                continue;
            buffer_t data;
            buffer_init(data);
            if (msg_is_nack(r.msg()) || !msgdata_find_raw(msg_data(r.msg()), nullptr, GRIDFIELD_TransferData, data))
                return "failed";
            if (bytes)
                bytes->assign(buffer_ptr(data), buffer_ptr(data) + buffer_num_bytes(data));
            return "ok";
        }
        return "none";
    }
    void addLocal(const char* uuid, const std::string& filename)
    {
        qx::PhotoRecord photo;
        string_set_cstr(&photo.uuid, uuid);
        string_set_cstr(&photo.computed_name, "x.jpg");
        string_set_cstr(&photo.filename, filename.c_str());
        photo.location = PHOTOLOCATION_LocalDisk;
        photo.is_saved = true;
        photo.node_id = grid_local_node_id(grid);
        ASSERT_TRUE(grid_upsert_photo(grid, photo));
    }
};

TEST_F(GridTransferServe, ServesOnlyRegularFilesInThePhotoFolders)
{
    const std::vector<uint8_t> bytes = pattern(3000, 10);
    write_file(download + "/in.jpg", bytes);
    write_file(outside + "/secret.jpg", bytes);
    fs::create_symlink(outside + "/secret.jpg", download + "/escape.jpg");
    fs::create_directories(download + "/folder.jpg");
    const std::string history = dir.file("history");
    write_file(history + "/old.jpg", bytes);
    grid.options.photo_path_history = {history};
    ASSERT_EQ(::mkfifo((download + "/pipe.jpg").c_str(), 0600), 0);
    struct Case {
        const char* uuid;
        std::string filename;
        const char* result;
    } cases[] = {
        {"in", download + "/in.jpg", "ok"},
        {"old", history + "/old.jpg", "ok"},
        {"outside", outside + "/secret.jpg", "failed"},
        {"escape", download + "/escape.jpg", "failed"},
        {"dotdot", download + "/../outside/secret.jpg", "failed"},
        {"folder", download + "/folder.jpg", "failed"},
        {"pipe", download + "/pipe.jpg", "failed"},
    };
    for (const Case& c : cases) {
        addLocal(c.uuid, c.filename);
        EXPECT_EQ(ask(c.uuid, 0, 1000), c.result) << c.uuid;
    }
    std::vector<uint8_t> got;
    EXPECT_EQ(ask("in", 2500, 1000, &got), "ok");
    EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin() + 2500, bytes.end()));
    EXPECT_EQ(ask("in", 9999, 1000, &got), "ok");
    EXPECT_TRUE(got.empty()) << "past the end: no bytes";
}

TEST_F(GridTransferServe, AChunkNeverExceedsTheCap)
{
    const std::string path = download + "/huge.mov";
    {
        std::ofstream(path, std::ios::binary).put('x');
    }
    fs::resize_file(path, uint64_t(k_transfer_max_chunk) + 5);  // sparse: costs no disk
    addLocal("huge", path);
    std::vector<uint8_t> got;
    EXPECT_EQ(ask("huge", 0, 0xFFFFFFFFu, &got), "ok");
    EXPECT_EQ(got.size(), size_t(k_transfer_max_chunk));
}

}  // namespace
