// The barcode client and "qx barcode" through the message bus: a stored photo with a code becomes the
// session barcode and restarts the numbering, one without is marked scanned, live-view frames are
// scanned on the main thread, a request missing a field fails, and closing discards pending scans.
// The grid's photo and barcode rows are reached through its seams, which only log for now.
#include "support/running_logic.h"
#include "../core/support/core_fixture.h"

#include "app/appcontext.h"
#include "app/logic.h"
#include "app/options.h"
#include "app/thread/barcodethread.h"
#include "barcode/barcode_client.h"
#include "image/imagecontext.h"

#include "qx/core/context.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/db/schemacontext.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// A 900 × 700 RGB frame, white, with a QR code of the text at (120, 90); blank without text.
void qr_frame(image_t* img, const char* text)
{
    // Without text the matrix stays default-constructed and is never read, because the pixel test
    // below checks text first.
    ZXing::BitMatrix bits;
    if (text)
        bits = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(8).encode(std::string(text), 260, 260);
    // A failed ASSERT here leaves only this helper, not the calling test, which then goes on with
    // whatever image it has.
    ASSERT_TRUE(image_alloc(img, 900, 700, PIXELFORMAT_RGB_888, ORIENTATION_None));
    uint32_t stride;
    uint8_t* p;
    ASSERT_TRUE(image_lock(img, nullptr, &stride, &p));
    for (uint32_t y = 0; y < 700; y++) {
        for (uint32_t x = 0; x < 900; x++) {
            // The lower bounds come before the subtractions because x and y are unsigned: x = 119
            // would give 4294967295, not -1. Pixel (120, 90) reads matrix cell (0, 0), and a
            // 260-wide matrix covers columns 120 to 379.
            const bool black = text && x >= 120 && y >= 90 && x - 120 < uint32_t(bits.width()) &&
                               y - 90 < uint32_t(bits.height()) && bits.get(int(x - 120), int(y - 90));
            // All three channels get the same value. Rows are addressed through the stride, since
            // a row may take more than 900 * 3 bytes.
            for (uint32_t c = 0; c < 3; c++)
                p[y * stride + x * 3 + c] = black ? 0 : 255;
        }
    }
    image_unlock(img);
}

// Runs the barcode client inside a running logic, with the test body acting as the main thread:
// answers from the barcode thread take effect only while the test dispatches messages. Log lines
// are captured because several outcomes show only there.
class BarcodeClient : public qxtest::RunningLogic {
protected:
    void SetUp() override
    {
        RunningLogic::SetUp();
        // Installed after the base set-up, so the counts in the tests start without the lines
        // logged while the logic came up.
        lines.install();
    }
    void TearDown() override
    {
        // The logic stops while the capture is still in place; lines is a member of the fixture
        // and outlives both steps.
        RunningLogic::TearDown();
        qxtest::LogLines::remove();
    }
    qx::Barcode& barcode() { return *m_record->barcode; }

    // A JPEG of the frame in the data folder, catalogued as a photo; its row id.
    int64_t store_photo(const char* name, const char* text)
    {
        qx::Image img;
        qr_frame(img, text);
        qx::ImageContext ctx;
        buffer_t jpeg;
        buffer_init(jpeg);
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this
        // function has to return an id.
        EXPECT_TRUE(ctx.encode(IMAGEFORMAT_JPEG, img, jpeg));
        const std::string path = m_dir.path().toStdString() + "/" + name;
        // The temporary stream is destroyed at the end of the statement, so the JPEG is flushed
        // and closed before any scan can open it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(buffer_ptr(jpeg)), std::streamsize(buffer_num_bytes(jpeg)));
        buffer_free(jpeg);

        qx::SchemaContext schema(false);
        qx::PhotoRecord photo;
        string_set_uuid(&photo.uuid);
        photo.location = PHOTOLOCATION_LocalDisk;
        // The name is the bare file name, which the scan's log lines show; filename below holds
        // the full path.
        string_set_cstr(&photo.name, name);
        string_set_cstr(&photo.filename, path.c_str());
        qx::DbTransaction tr = schema.beginTransaction();
        const PhotoId id = schema.insertPhoto(tr, photo);
        // Committed before the id is handed out, so that a scan or a later SchemaContext can find
        // the row.
        EXPECT_TRUE(tr.commit());
        return id.id;
    }
    qxtest::LogLines lines;

    // Dispatches the main thread's messages until done(); the bound (a minute) only guards against a hang.
    bool pump(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        // done() is tested before each dispatch, so a condition that already holds dispatches
        // nothing, and a handler has finished before its effects are looked at.
        while (!done() && std::chrono::steady_clock::now() < end)
            msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
        // Asked once more because the last dispatch may have met the condition just as the time
        // ran out.
        return done();
    }

};

TEST_F(BarcodeClient, StoredPhotosSetTheSessionBarcodeOrAreMarkedScanned)
{
    options().resetSequenceNumOnEdit = true;
    options().restrictBarcodeFormat = true;
    string_set_cstr(&options().barcodeFormat, "QRCode");
    // The old barcode and number 17 differ from the values expected later, so the checks cannot
    // pass on state that was never touched.
    string_set_cstr(&options().barcode, "OLD");
    grid_set_sequence_num(grid(), 17);

    const int64_t coded = store_photo("IMG_0001.jpg", "SESSION-42");
    const int64_t blank = store_photo("IMG_0002.jpg", nullptr);
    barcode().scanPhoto(coded);
    // scanPhoto only queues a request; the barcode, the numbering and the row are checked once the
    // answer has been dispatched and logged.
    ASSERT_TRUE(pump([&] { return lines.count("scanned barcode from photo") > 0; }));
    EXPECT_EQ(lines.count("scanned barcode from photo: \"SESSION-42\" - IMG_0001.jpg"), 1);
    EXPECT_STREQ(options().barcode.c_str(), "SESSION-42");
    EXPECT_EQ(grid().sequence_num, 2u) << "the scanned photo counts as number 1";
    {
        // Read back through a new context, so the check sees what the scan stored in the database.
        // The format is stored along with the text.
        const qx::PhotoRecord stored = qx::SchemaContext().getPhoto(PhotoId(coded));
        EXPECT_STREQ(stored.barcode_info.c_str(), "SESSION-42");
        EXPECT_STREQ(stored.barcode_format.c_str(), "QRCode");
        EXPECT_TRUE(stored.is_scanned);
    }

    // Moved away from 2, so that a wrong restart of the numbering by the blank photo would show.
    grid_set_sequence_num(grid(), 9);
    barcode().scanPhoto(blank);
    ASSERT_TRUE(pump([&] { return lines.count("no barcode found") > 0; }));
    EXPECT_EQ(lines.count("no barcode found: IMG_0002.jpg"), 1);
    EXPECT_STREQ(options().barcode.c_str(), "SESSION-42") << "unchanged";
    EXPECT_EQ(grid().sequence_num, 9u);
    {
        const qx::PhotoRecord stored = qx::SchemaContext().getPhoto(PhotoId(blank));
        EXPECT_STREQ(stored.barcode_info.c_str(), "");
        EXPECT_TRUE(stored.is_scanned);
    }

    // Ids of 0 or less are ignored; the thread was started once for both scans.
    barcode().scanPhoto(0);
    barcode().scanPhoto(-3);
    EXPECT_EQ(barcode().numPending(), 0u);
    EXPECT_EQ(lines.count("starting barcode thread"), 1);

    // Selections: None scans nothing, Multiple the listed photos, All every catalogued photo.
    barcode().scanPhotos(PHOTOSELECTION_None, coded, {coded});
    // The selection decides alone: with None, neither the single id nor the list is used.
    EXPECT_EQ(barcode().numPending(), 0u);
    barcode().scanPhotos(PHOTOSELECTION_Multiple, 0, {blank, coded});
    EXPECT_EQ(barcode().numPending(), 2u);
    barcode().scanPhotos(PHOTOSELECTION_All, 0, {});
    // Nothing is dispatched between these calls, so no answer can lower the count: 2 listed photos
    // plus the 2 in the catalogue make 4, with repeated photos counted again.
    EXPECT_EQ(barcode().numPending(), 4u);
    ASSERT_TRUE(pump([&] { return barcode().numPending() == 0; }));
    // The captured lines were never cleared: one from the first scan, one from Multiple and one
    // from All make 3 for each photo.
    EXPECT_EQ(lines.count("no barcode found: IMG_0002.jpg"), 3);
    EXPECT_EQ(lines.count("scanned barcode from photo: \"SESSION-42\" - IMG_0001.jpg"), 3);
}

TEST_F(BarcodeClient, LiveViewFramesAreScannedOnTheCallingThread)
{
    options().resetSequenceNumOnEdit = true;
    options().resetBatchNumOnEdit = true;
    grid_set_sequence_num(grid(), 5);
    grid_set_batch_num(grid(), 5);
    decodedimage_t frame;
    decodedimage_init(&frame);
    qx::Image img;
    qr_frame(img, "LIVE-7");
    decodedimage_set(&frame, IMAGEFORMAT_JPEG, img);
    // No pump is needed: the result and its effects on options and grid are there when the call
    // returns.
    EXPECT_TRUE(barcode().scanImage(&frame, 7));
    EXPECT_STREQ(options().barcode.c_str(), "LIVE-7");
    // A live-view frame is not a stored photo and takes no number, so the count restarts at 1,
    // where a scanned photo leaves it at 2.
    EXPECT_EQ(grid().sequence_num, 1u) << "the next photo is number 1";
    EXPECT_EQ(grid().batch_num, 1u);
    EXPECT_EQ(lines.count("created barcode record: LIVE-7"), 1);

    qx::Image empty;
    qr_frame(empty, nullptr);
    decodedimage_set(&frame, IMAGEFORMAT_JPEG, empty);
    EXPECT_FALSE(barcode().scanImage(&frame, 7));
    EXPECT_EQ(lines.count("no barcode found"), 1);
    EXPECT_EQ(lines.count("starting barcode thread"), 0) << "live view needs no thread";
    decodedimage_free(&frame);
}

TEST_F(BarcodeClient, CloseDiscardsPendingScansAndIgnoresLateReplies)
{
    const int64_t coded = store_photo("IMG_0003.jpg", "LATE");
    for (int i = 0; i < 3; i++)
        barcode().scanPhoto(coded);
    // Three requests for the same photo count as three; duplicates are not merged.
    EXPECT_EQ(barcode().numPending(), 3u);
    barcode().close();
    EXPECT_EQ(lines.count("discarding 3 barcode scan requests"), 1);
    EXPECT_EQ(barcode().numPending(), 0u);
    // The thread still answers; nothing of it reaches the client any more.
    for (int i = 0; i < 30; i++)
        msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
    // An absence cannot be waited for, so the 30 dispatches above give late answers a bounded time
    // to arrive before the checks.
    EXPECT_EQ(lines.count("scanned barcode from photo"), 0);
    EXPECT_STRNE(options().barcode.c_str(), "LATE");
    // Closing is not final: the client can be opened again.
    ASSERT_TRUE(barcode().open());
}

// The thread itself, addressed by a node of the test: every field is required, and RestrictFormat
// false looks for every format whatever BarcodeFormat says.
TEST_F(BarcodeClient, ThreadRequestsNeedEveryField)
{
    const int64_t coded = store_photo("IMG_0004.jpg", "FIELDS");
    const std::string path = m_dir.path().toStdString() + "/IMG_0004.jpg";
    (void)coded;
    msgnode_t* thread = logic().startBarcodeThread();
    ASSERT_NE(thread, nullptr);

    struct Got {
        bool done = false, failed = false;
        std::string text;
        // Preset to -1, so a left edge that was never delivered fails the lower bound checked
        // below.
        float left = -1, right = -1;
    } got;
    msgnode_t client;
    msgnode_init(client);
    // The handler captures nothing and reaches got through the user pointer. It runs inside pump,
    // on the test's own thread, so got needs no lock.
    ASSERT_TRUE(msgnode_attach(client, [](msgnode_t*, const msg_t* msg, void* user) {
        Got* g = static_cast<Got*>(user);
        g->done = true;
        g->failed = msg_is_nack(msg);
        string_t text;
        string_init(&text);
        // A failure may come without data, so the data is checked before any field is looked up.
        if (msg_data(msg) && msgdata_find_str(msg_data(msg), nullptr, BARCODEFIELD_BarcodeInfo, &text))
            g->text = string_cstr(&text);
        if (msg_data(msg)) {
            msgdata_find_f32(msg_data(msg), nullptr, BARCODEFIELD_BarcodeLocationLeft, &g->left);
            msgdata_find_f32(msg_data(msg), nullptr, BARCODEFIELD_BarcodeLocationRight, &g->right);
        }
        string_free(&text);
        return true;
    }, &got));

    struct Case {
        const char* file;
        bool has_restrict;
        bool restrict_format;
        const char* format;
        bool found;
    };
    // Kept in a named string, as path is, because the cases hold only pointers into both.
    const std::string missing = m_dir.path().toStdString() + "/missing.jpg";
    // The first case has a readable file and the right format, so only the absent field can make
    // it fail. The fourth looks for Code128 alone and so misses the QR code; the last has no file
    // to read.
    const Case cases[] = {
        {path.c_str(), false, false, "QRCode", false},  // RestrictFormat missing
        {path.c_str(), true, false, "Code128", true},   // not restricted: every format
        {path.c_str(), true, true, "no-such", true},    // an unknown name reads all
        {path.c_str(), true, true, "Code128", false},
        {missing.c_str(), true, false, "", false},
    };
    msgwriter_t w;
    msgwriter_init(w);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.has_restrict ? "" : " without RestrictFormat"));
        // Reset before sending: a done flag left from the previous case would end the pump at once
        // and check the old answer.
        got = Got{};
        string_t file, format;
        string_init(&file);
        string_init(&format);
        string_set_cstr(&file, c.file);
        string_set_cstr(&format, c.format);
        msg_t* request = nullptr;
        // The writer stays locked from the start of the message until the request has been sent,
        // as the request is built in it.
        msgwriter_lock(w);
        ASSERT_TRUE(msgwriter_begin(w, BARCODEMSG_ScanBarcode, MSGDATATYPE_Object));
        msgwriter_add_str(w, BARCODEFIELD_BarcodeFilename, &file);
        msgwriter_add_str(w, BARCODEFIELD_BarcodeFormat, &format);
        if (c.has_restrict)
            msgwriter_add_bool(w, BARCODEFIELD_RestrictFormat, c.restrict_format);
        ASSERT_TRUE(msgwriter_end(w, &request));
        ASSERT_TRUE(msgnode_request(client, msgnode_id(*thread), 1, request));
        msgwriter_unlock(w);
        string_free(&file);
        string_free(&format);
        // Each case waits for its answer before the next one is sent, so got always belongs to the
        // current case.
        ASSERT_TRUE(pump([&] { return got.done; }));
        EXPECT_EQ(got.failed, !c.found);
        if (c.found) {
            EXPECT_EQ(got.text, "FIELDS");
            // The drawn matrix spans 120 / 900 = 0.13 to 380 / 900 = 0.42 of the frame width,
            // inside both bounds.
            EXPECT_GT(got.left, 0.1f);  // the code lies in the upper-left part of the frame
            EXPECT_LT(got.right, 0.5f);
        }
    }
    msgwriter_free(w);
    // Detached before it is freed and before got goes out of scope, since the handler holds a
    // pointer to got.
    msgnode_detach(client);
    msgnode_free(client);
}

}  // namespace
