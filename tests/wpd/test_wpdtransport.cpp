// The portable-device transport through the fake device layer, which serves the scripted PTP camera:
// transactions give the camera's codes and bytes, data phases survive short and lying reads, failed
// steps answer 0x2002 and keep their code, a hung code marks the transport once, a cancelled latch
// sends nothing, and events posted on another thread arrive as PTP events.
#include "../cameratransport/support/transport_fixture.h"
#include "support/fakewpd.h"

#include "qx/cameratransport/transport.h"
#include "qx/cameratransport/wpddriver.h"
#include "qx/cameratransport/wpdtransport.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_dataset.h"

#include <thread>

using namespace qx;
using namespace qxtest;

namespace {

// The same id names the fake device and the port opened in open(); the two must agree for the open
// to find the device.
constexpr const char* ID = "\\\\?\\usb#vid_04a9&pid_3294#1234#{6ac27878-a6fa-4155-ba85-f98f491d4f33}";
constexpr uint16_t OP_GetDeviceInfo = 0x1001;
constexpr uint16_t OP_GetNumObjects = 0x1006;
constexpr uint16_t OP_GetObjectInfo = 0x1008;
constexpr uint16_t OP_GetObject = 0x1009;
constexpr uint16_t OP_InitiateCapture = 0x100E;
constexpr uint16_t OP_SetDevicePropValue = 0x1016;
constexpr uint16_t PROP_FNumber = 0x5007;
// A code with no text of its own, logged as "unknown error", and not one of the hung codes, so the
// transport stays usable after it.
constexpr int32_t FAILURE = int32_t(0x8EF01234);

using Commands = std::vector<uint32_t>;

}  // namespace

// The fake device passes each command to the scripted camera, so a test can check three sides:
// what the caller got, which command numbers reached the device (dev->sent), and what the camera
// saw.
class WpdTransportTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        camera.set_identity("Canon", "EOS R5", "012345");
        camera.list_standard_operations();
        camera.add_enum_property(PROP_FNumber, MTPDATATYPE_UINT16, {280, 400, 560}, 280);
        // Ten bytes fit in one read command, so further read commands in a test come from its
        // fault settings. The second object is empty, for the case without any data.
        camera.add_object(1, 0x10001, 0x3801, "IMG_0001.JPG", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        camera.add_object(2, 0x10001, 0x3801, "EMPTY.JPG", {});
        // The pointer is kept for the whole test, to set faults and to read back what was sent.
        dev = &layer.add_device(ID, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)");
        dev->camera = &camera;
        // The driver has to be open before the transport, whose port refers to it; TearDown closes
        // them in the opposite order.
        wpddriver_init(driver);
        ASSERT_TRUE(wpddriver_open(driver));
        transport_init(transport);
        mtpdevice_init(device);
        ASSERT_TRUE(open());
    }
    void TearDown() override
    {
        transport_close(transport);
        transport_free(transport);
        mtpdevice_free(device);
        wpddriver_close(driver);
        wpddriver_free(driver);
        qx::MtpContext(false).close();
        TransportTest::TearDown();
    }

    // Also used to reopen within a test, after transport_close(). The port is freed at once,
    // whether or not the open succeeded, since it is needed only for the call.
    bool open()
    {
        transportinfo_t port;
        transportinfo_init(port);
        port.kind = TRANSPORTKIND_WPD;
        port.handle = &driver;
        string_set_cstr(&port.id, ID);
        const bool ok = transport_open(transport, port, device);
        transportinfo_free(port);
        return ok;
    }
    // The transaction id starts as 99 and must come back as 0, which proves that the transport
    // writes it. The response is cleared first, so values of an earlier transaction cannot satisfy
    // a check.
    uint16_t execute(uint16_t op, std::initializer_list<uint32_t> values = {})
    {
        mtpparams_t params = mtpparams_make(values);
        response = mtpparams_t{};
        uint32_t tid = 99;
        const uint16_t rc = transport_execute(0, op, &params, &response, &tid, &transport);
        EXPECT_EQ(tid, 0u);
        return rc;
    }
    // The data ends up in the shared buffer, where the test reads it; the next read or write
    // replaces it.
    uint16_t read(uint16_t op, std::initializer_list<uint32_t> values = {})
    {
        mtpparams_t params = mtpparams_make(values);
        response = mtpparams_t{};
        uint32_t tid = 99;
        return transport_read(0, op, &params, &response, &tid, &buffer, &transport);
    }
    // The payload goes into the same buffer that read() fills, so whatever was read before is
    // lost.
    uint16_t write(uint16_t op, std::initializer_list<uint32_t> values, const std::vector<uint8_t>& payload)
    {
        mtpparams_t params = mtpparams_make(values);
        response = mtpparams_t{};
        uint32_t tid = 99;
        buffer.set_payload(payload);
        return transport_write(0, op, &params, &response, &tid, &buffer, &transport);
    }

    // Declared before the driver and the transport, so that it is destroyed after them.
    FakeWpdLayer layer;
    PtpResponder camera;
    FakeWpdDeviceState* dev = nullptr;
    wpddriver_t driver;
    transport_t transport;
    mtpdevice_t device;
    MtpBuffer buffer;
    mtpparams_t response{};
};

TEST_F(WpdTransportTest, TransactionsGiveTheCamerasCodesAndBytes)
{
    // The expected bytes come from writing the camera's own device information with the library's
    // writer, so the test needs no hand-made dataset.
    MtpBuffer expected;
    expected.set_payload({});
    ASSERT_TRUE(mtpdeviceinfo_write(camera.deviceinfo(), expected));
    EXPECT_EQ(read(OP_GetDeviceInfo), MTPRESPONSE_OK);
    EXPECT_EQ(hex(buffer.payload()), hex(expected.payload()));
    // 13 begins a read, 15 fetches data and 17 ends the transfer. A write uses 14, 16 and 17, and
    // a transaction without data is the single command 12.
    EXPECT_EQ(dev->sent, (Commands{13, 15, 17}));

    dev->sent.clear();
    // Values travel low byte first: 90 01 is 0x0190, which is 400, one of the values the property
    // allows.
    EXPECT_EQ(write(OP_SetDevicePropValue, {PROP_FNumber}, {0x90, 0x01}), MTPRESPONSE_OK);
    EXPECT_EQ(dev->sent, (Commands{14, 16, 17}));
    EXPECT_EQ(camera.property(PROP_FNumber)->current_value.u64, 400u);
    EXPECT_EQ(hex(camera.commands().back().data_out), "90 01");

    dev->sent.clear();
    EXPECT_EQ(execute(OP_GetNumObjects, {0xFFFFFFFF}), MTPRESPONSE_OK);
    EXPECT_EQ(dev->sent, (Commands{12}));
    EXPECT_EQ(response.count, 1u);
    EXPECT_EQ(response.values[0], 2u);
    EXPECT_EQ(execute(OP_InitiateCapture, {0, 0}), MTPRESPONSE_OK);
    EXPECT_EQ(camera.commands().back().op_code, OP_InitiateCapture);
    // Parameters that are zero still count: two zeros have to arrive as two parameters and not as
    // none.
    EXPECT_EQ(camera.commands().back().params, (std::vector<uint32_t>{0, 0}));

    // Every step worked and the camera itself refused the unknown handle, so its code is passed on
    // and not replaced by 0x2002.
    EXPECT_EQ(read(OP_GetObjectInfo, {77}), 0x2009) << "the camera's own refusal comes back as it is";
    EXPECT_FALSE(transport_has_hung(transport));
}

TEST_F(WpdTransportTest, ReadDataPhasesEndTheTransferAndReturnTheCamerasCode)
{
    // Each row distorts the data phase of one GetObject. With a count of 4 for ten bytes, the
    // first command keeps four bytes and a second adds none. With an announced total of 1000, the
    // first command brings all ten bytes, a second brings nothing, and the shortfall is logged.
    struct Case {
        const char* name;
        uint32_t handle;
        std::function<void(FakeWpdDeviceState&)> script;
        int read_commands;
        std::string payload;
        const char* line;  // a line the case logs; "" none checked
    } cases[] = {
        {"a whole object in one chunk", 1, [](FakeWpdDeviceState&) {}, 1, "01 02 03 04 05 06 07 08 09 0A", ""},
        {"an empty object sends no read command", 2, [](FakeWpdDeviceState&) {}, 0, "", ""},
        {"three short reads interrupt the transfer", 1, [](FakeWpdDeviceState& d) { d.short_read = 3; }, 3,
         "01 02 03 04 05 06 07 08 09", "interrupted WPD transfer due to 3 read failures: GetObject"},
        {"a count larger than the bytes keeps only the bytes", 1, [](FakeWpdDeviceState& d) { d.count_lie = 50; }, 1,
         "01 02 03 04 05 06 07 08 09 0A", "WPD transfer data size mismatch: 10 (expected 50)"},
        {"a count smaller than the bytes keeps only the count", 1, [](FakeWpdDeviceState& d) { d.count_lie = 4; }, 2,
         "01 02 03 04", "WPD transfer data is invalid"},
        {"an announced size beyond the data", 1, [](FakeWpdDeviceState& d) { d.total_lie = 1000; }, 2,
         "01 02 03 04 05 06 07 08 09 0A", "PTP transfer read size mismatch: 10 (expected 1000)"},
        {"a failed read command stops the data", 1,
         [](FakeWpdDeviceState& d) { d.faults.push_back({WpdFault::Result, 15, FAILURE}); }, 1, "",
         "PTP read failed on chunk 0 of 10 bytes (offset 0, chunk size 10)"},
        {"an unreadable size skips the data", 1,
         [](FakeWpdDeviceState& d) {
             // Beginning the transfer works and only the size in its answer is unreadable. No data
             // is fetched, but the transfer has been started and so must still be ended.
             d.faults.push_back({WpdFault::Value, 13, FAILURE, WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE});
         },
         0, "", "failed to get PTP transfer data size (read begin): 8ef01234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev->sent.clear();
        dev->short_read = 0;
        // -1 turns the false figures off; 0 would itself be a false figure.
        dev->count_lie = dev->total_lie = -1;
        log.clear();
        // Runs after the reset above, so each row starts from a device without faults.
        c.script(*dev);
        // The code comes from the ending step, so damaged data still answers OK. A caller has to
        // look at the payload's size to know whether it is complete.
        EXPECT_EQ(read(OP_GetObject, {c.handle}), MTPRESPONSE_OK);
        EXPECT_EQ(hex(buffer.payload()), c.payload);
        EXPECT_EQ(dev->count(15), c.read_commands);
        EXPECT_EQ(dev->sent.back(), 17u) << "the transfer is always ended";
        if (*c.line) {
            EXPECT_TRUE(log.saw(c.line));
        }
    }
    EXPECT_EQ(transport.wpd.last_error, FAILURE) << "only the failure outside the data loop is kept";
}

TEST_F(WpdTransportTest, ReadChunksStayWithinOneCommandsCount)
{
    // The chunk is the rest of the data, capped at 0xFFFFFFFF, and 0 once done reaches or passes
    // the total. Cutting the rest to 32 bits would turn 0x100000001 into 1 byte and 0x100000000
    // into 0, a loop that never advances.
    struct Case {
        uint64_t total, done;
        uint32_t expected;
    } cases[] = {
        {10, 0, 10},
        {10, 10, 0},
        {10, 20, 0},
        {0x100000001ULL, 0, 0xFFFFFFFFu},  // 4 GiB + 1 byte: two commands, not four billion
        {0x100000001ULL, 0xFFFFFFFFULL, 2},
        {0x100000000ULL, 0, 0xFFFFFFFFu},  // exactly 4 GiB: never a chunk of 0 bytes
        {0x100000000ULL, 0xFFFFFFFFULL, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wpd_read_chunk(c.total, c.done), c.expected) << c.total << " " << c.done;
}

TEST_F(WpdTransportTest, WriteMismatchesInterruptTheDataButEndTheTransfer)
{
    // The device reports one byte written of two. The transport goes on from the reported count,
    // so a second command 16 carries the other byte and the camera gets 30 02, which is 0x0230 or
    // 560.
    dev->written_lie = 1;
    EXPECT_EQ(write(OP_SetDevicePropValue, {PROP_FNumber}, {0x30, 0x02}), MTPRESPONSE_OK)
        << "the rest goes in the next command";
    EXPECT_EQ(dev->sent, (Commands{14, 16, 16, 17}));
    EXPECT_TRUE(log.saw("PTP transfer write size mismatch: 1 (expected 2)"));
    EXPECT_EQ(camera.property(PROP_FNumber)->current_value.u64, 560u);

    dev->sent.clear();
    // No progress at all: after three write commands the data phase is given up. The transfer is
    // still ended, and the code returned is the camera's answer.
    dev->written_lie = 0;
    EXPECT_EQ(write(OP_SetDevicePropValue, {PROP_FNumber}, {0x90, 0x01}), 0x201C)
        << "the camera judges the empty value it got";
    EXPECT_EQ(dev->sent, (Commands{14, 16, 16, 16, 17}));
    EXPECT_TRUE(log.saw("interrupted WPD transfer due to 3 write failures: SetDevicePropValue"));
}

TEST_F(WpdTransportTest, AFailedStepAnswersGeneralErrorAndKeepsItsCode)
{
    enum Op { Execute, Read, Write };
    // The last two members have defaults, so only a row with another code states them. The sent
    // list shows where a transaction stops: a failure while beginning sends neither data nor the
    // ending command 17.
    struct Case {
        const char* step;
        Op op;
        // Result makes the command answer with a failure code, and Value does that to one returned
        // property. Drop removes the property, so the code is the getter's own "value not found"
        // and the fault's 0 goes unused.
        WpdFault fault;
        Commands sent;
        const char* code_text = ": 8ef01234 - unknown error";
        int32_t error = FAILURE;
    } cases[] = {
        {"failed to send PTP command to device (execute)", Execute, {WpdFault::Send, 12, FAILURE}, {12}},
        {"PTP command failed (execute)", Execute, {WpdFault::Result, 12, FAILURE}, {12}},
        {"failed to get PTP response code (execute)", Execute,
         {WpdFault::Value, 12, FAILURE, WPD_PROPERTY_MTP_EXT_RESPONSE_CODE}, {12}},
        {"failed to get PTP response params (execute)", Execute,
         {WpdFault::Value, 12, FAILURE, WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS}, {12}},
        {"failed to get PTP command result (read begin)", Read, {WpdFault::Drop, 13, 0, WPD_PROPERTY_COMMON_HRESULT},
         {13}, ": 8ef00001 - value not found", WPDRESULT_NotFound},
        {"failed to get PTP transfer context (read begin)", Read,
         {WpdFault::Value, 13, FAILURE, WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT}, {13}},
        {"PTP command failed (read end)", Read, {WpdFault::Result, 17, FAILURE}, {13, 15, 17}},
        {"PTP command failed (write begin)", Write, {WpdFault::Result, 14, FAILURE}, {14}},
        {"failed to get PTP response code (write end)", Write,
         {WpdFault::Value, 17, FAILURE, WPD_PROPERTY_MTP_EXT_RESPONSE_CODE}, {14, 16, 17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // Cleared for each row, since nearly all rows expect the same code and an old one would
        // hide a step that keeps none.
        transport.wpd.last_error = 0;
        dev->sent.clear();
        log.clear();
        // A fault is used up when it strikes. Rows that hit the same command therefore do not
        // disturb each other, and the final execute succeeds without clearing anything.
        dev->faults.push_back(c.fault);
        const uint16_t rc = c.op == Execute ? execute(OP_InitiateCapture)
                            : c.op == Read  ? read(OP_GetObject, {1})
                                            : write(OP_SetDevicePropValue, {PROP_FNumber}, {0x30, 0x02});
        EXPECT_EQ(rc, MTPRESPONSE_GeneralError);
        EXPECT_EQ(transport.wpd.last_error, c.error);
        EXPECT_TRUE(log.saw(std::string(c.step) + c.code_text));
        EXPECT_EQ(dev->sent, c.sent);
        EXPECT_FALSE(transport_has_hung(transport)) << "an ordinary failure is no hang";
    }
    EXPECT_EQ(execute(OP_InitiateCapture), MTPRESPONSE_OK) << "the transport goes on after failed steps";
}

TEST_F(WpdTransportTest, AHungCodeMarksTheTransportOnceAndCloseSkipsTheDevice)
{
    // One of the codes wpd_has_hung() knows. It answers the caller like an ordinary failure, but
    // also marks the transport.
    dev->faults.push_back({WpdFault::Result, 12, int32_t(0x802A0006)});
    EXPECT_EQ(execute(OP_InitiateCapture), MTPRESPONSE_GeneralError);
    EXPECT_TRUE(transport_has_hung(transport));
    EXPECT_TRUE(log.saw("PTP command failed (execute): 802a0006 - the device is hung"));
    // Answered without sending anything, as the size of dev->sent shows.
    EXPECT_EQ(execute(OP_InitiateCapture), MTPRESPONSE_GeneralError);
    EXPECT_EQ(dev->sent.size(), 1u) << "a hung transport reaches the device no more";
    EXPECT_EQ(log.count(std::string("detected possible hung device: ") + ID), 1);
    EXPECT_EQ(transport_poll(transport), uint32_t(TRANSPORT_NeedsReopen));

    // Holding a reference keeps the sink alive after the close, so the late event below reaches a
    // real object.
    std::shared_ptr<WpdEventSink> kept = dev->sink;  // a layer that still holds the unregistered sink
    transport_close(transport);
    EXPECT_TRUE(log.saw("skipping WPD device clean up due to lost/hung handle (error 802a0006)"));
    // Unregistering would mean another call to a hung device, so it is left out; closing the
    // device is not.
    EXPECT_EQ(dev->unadvise_calls, 0);
    EXPECT_FALSE(dev->is_open) << "the device is still closed";
    ASSERT_NE(kept, nullptr);
    wpdevent_t late;
    late.kind = WPDEVENT_DeviceRemoved;
    // Joined at once, so the event has been delivered before the queue is checked.
    std::thread([&] { kept->onEvent(late); }).join();
    EXPECT_TRUE(transport.wpd.events.empty()) << "a late event reaches no closed transport";

    // A new open clears the hung mark; the fault was used up by the first command.
    ASSERT_TRUE(open());
    EXPECT_FALSE(transport_has_hung(transport));
    EXPECT_EQ(execute(OP_InitiateCapture), MTPRESPONSE_OK);
}

TEST_F(WpdTransportTest, ACancelledLatchSendsNothingAndAReleasedOneSends)
{
    // Latches belong to the context and are addressed by index, so the test and the transport meet
    // at number 4.
    qx::TransportContext ctx;
    for (bool is_write : {false, true}) {
        SCOPED_TRACE(is_write ? "write" : "execute");
        dev->sent.clear();
        ctx.engageLatch(4);
        // Cancelled before the transaction starts, so the wait ends at once and the test needs no
        // second thread.
        ctx.cancelLatch(4);
        transport_set_latch(4, &transport);
        const uint16_t rc = is_write ? write(OP_SetDevicePropValue, {PROP_FNumber}, {0x30, 0x02})
                                     : execute(OP_InitiateCapture);
        EXPECT_EQ(rc, MTPRESPONSE_LatchCancelled);
        EXPECT_TRUE(dev->sent.empty());
        // A latch serves one transaction. The index returns to -1, so the next transaction is not
        // held unless transport_set_latch() is called again.
        EXPECT_EQ(transport.wpd.latch_index, -1);

        ctx.engageLatch(4);
        ctx.releaseLatch(4);
        transport_set_latch(4, &transport);
        // Cleared so that the release line found below belongs to this transaction and not to the
        // previous round.
        log.clear();
        EXPECT_EQ(is_write ? write(OP_SetDevicePropValue, {PROP_FNumber}, {0x30, 0x02}) : execute(OP_InitiateCapture),
                  MTPRESPONSE_OK);
        EXPECT_TRUE(log.saw("latch released at "));
        EXPECT_FALSE(dev->sent.empty());
    }
}

TEST_F(WpdTransportTest, EventsFromAnotherThreadArriveAsPtpEvents)
{
    // The event names and attributes checked below are detailed log lines, so those levels are
    // switched on here and off again further down.
    log_enable(LOGLEVEL_Verbose | LOGLEVEL_Trace, LOGCATEGORY_Camera, true);
    wpdevent_t added;
    added.kind = WPDEVENT_ObjectAdded;
    added.content_type = WPDCONTENT_Image;
    // The handle is the hex number after the first character: "o1A2B" becomes 0x1A2B. The
    // attribute of the same text set next is what the attribute dump prints.
    added.object_id = "o1A2B";
    wpdvalues_set_string(added.attributes, WPD_OBJECT_ID, "o1A2B");
    wpdevent_t vendor;
    vendor.kind = WPDEVENT_Vendor;
    vendor.code = 0xC203;
    vendor.params = {0x5007};
    dev->post(added);
    dev->post(vendor);
    // Queued camera events do not show in the poll's flags; they are fetched with
    // transport_pop_event(), in the order posted.
    EXPECT_EQ(transport_poll(transport), 0u);
    mtpevent_t e{};
    ASSERT_TRUE(transport_pop_event(&e, &transport));
    EXPECT_EQ(e.code, 0x4002);
    EXPECT_EQ(e.param, 0x1A2Bu);
    ASSERT_TRUE(transport_pop_event(&e, &transport));
    EXPECT_EQ(e.code, 0xC203);
    EXPECT_EQ(e.param, 0x5007u);
    EXPECT_FALSE(transport_pop_event(&e, &transport));
    EXPECT_TRUE(log.saw("WPD camera event: EVENT_SONY_DEVICE_PROP_CHANGED"));
    EXPECT_TRUE(log.saw("WPD event attributes:\n  OBJECT_ID: o1A2B"));

    wpdevent_t removed;
    removed.kind = WPDEVENT_DeviceRemoved;
    // A removal becomes a flag of the poll, which tells the owner that the device is gone.
    dev->post(removed);
    EXPECT_EQ(transport_poll(transport), uint32_t(TRANSPORT_Departed));
    log_enable(LOGLEVEL_Verbose | LOGLEVEL_Trace, LOGCATEGORY_Camera, false);

    transport_close(transport);
    // Unlike a hung device, a removed one is still unregistered.
    EXPECT_EQ(dev->unadvise_calls, 1);
    EXPECT_EQ(dev->unadvised_cookie, dev->advised_cookie) << "unregistered with the cookie of the registration";
    EXPECT_FALSE(log.saw("failed to unregister WPD device"));
    EXPECT_TRUE(transport.wpd.cookie.empty());
    dev->post(added);  // a late event after close reaches nothing
}

TEST_F(WpdTransportTest, ARefusedRegistrationLeavesTheTransportOpen)
{
    // SetUp has already opened and registered the transport, so it is closed first and the count
    // of that unregistration is cleared.
    transport_close(transport);
    dev->unadvise_calls = 0;
    // Registration only brings events. When it is refused the open still succeeds and transactions
    // work, but no cookie is kept.
    dev->advise_error = FAILURE;
    ASSERT_TRUE(open());
    EXPECT_TRUE(log.saw("failed to register WPD device: 8ef01234"));
    EXPECT_EQ(execute(OP_InitiateCapture), MTPRESPONSE_OK);
    // Leaves an outstanding error for the close, to show that even then nothing is unregistered
    // without a cookie.
    dev->faults.push_back({WpdFault::Result, 12, FAILURE});
    EXPECT_EQ(execute(OP_InitiateCapture), MTPRESPONSE_GeneralError);
    EXPECT_TRUE(transport.wpd.cookie.empty());
    transport_close(transport);
    EXPECT_EQ(dev->unadvise_calls, 0) << "nothing registered, nothing to unregister";

    dev->advise_error = 0;
    ASSERT_TRUE(open());
    dev->faults.push_back({WpdFault::Result, 12, FAILURE});
    EXPECT_EQ(execute(OP_InitiateCapture), MTPRESPONSE_GeneralError);
    // A failed transaction must not lose the cookie, or the close could not unregister.
    EXPECT_EQ(transport.wpd.cookie, dev->advised_cookie);
    transport_close(transport);
    // An ordinary outstanding error is logged but does not stop the unregistration, as a hung code
    // does.
    EXPECT_TRUE(log.saw("unregistering WPD device with outstanding error: 8ef01234"));
    EXPECT_EQ(dev->unadvise_calls, 1);
    EXPECT_EQ(dev->unadvised_cookie, dev->advised_cookie);
    ASSERT_TRUE(open());
    EXPECT_NE(transport.wpd.cookie, dev->unadvised_cookie) << "every registration has its own cookie";
}

TEST(WpdEvents, MapToPtpEvents)
{
    auto event = [](WpdEventKind kind) {
        wpdevent_t e;
        e.kind = kind;
        return e;
    };
    auto added = [&](WpdContentType type, const char* id) {
        wpdevent_t e = event(WPDEVENT_ObjectAdded);
        e.content_type = type;
        e.object_id = id;
        return e;
    };
    auto removed = [&](WpdCategory category) {
        wpdevent_t e = event(WPDEVENT_ObjectRemoved);
        e.category = category;
        return e;
    };
    auto vendor = [&](uint16_t code, std::vector<uint32_t> params) {
        wpdevent_t e = event(WPDEVENT_Vendor);
        e.code = code;
        e.params = std::move(params);
        return e;
    };
    // An object id must be one character and then a hex number of at most 32 bits: "oFFFFFFFF"
    // still fits, "o100000000" does not. Of a vendor event's parameters only the first is kept, so
    // {0x1234, 5} gives 0x1234, and event 0x400D keeps none.
    struct Case {
        const char* name;
        wpdevent_t event;
        WpdEventResult result;
        uint16_t code;
        uint32_t param;
    } cases[] = {
        {"image added", added(WPDCONTENT_Image, "o1A2B"), WPDEVENTRESULT_Event, 0x4002, 0x1A2B},
        {"video added", added(WPDCONTENT_Video, "oFFFFFFFF"), WPDEVENTRESULT_Event, 0x4002, 0xFFFFFFFF},
        {"audio added", added(WPDCONTENT_Audio, "o0"), WPDEVENTRESULT_Event, 0x4002, 0},
        {"other content", added(WPDCONTENT_Other, "o1A2B"), WPDEVENTRESULT_Ignored, 0, 0},
        {"a one-character id", added(WPDCONTENT_Image, "o"), WPDEVENTRESULT_Ignored, 0, 0},
        {"an id that is no handle", added(WPDCONTENT_Image, "oXYZ"), WPDEVENTRESULT_Ignored, 0, 0},
        {"an id beyond 32 bits", added(WPDCONTENT_Image, "o100000000"), WPDEVENTRESULT_Ignored, 0, 0},
        {"storage removed", removed(WPDCATEGORY_Storage), WPDEVENTRESULT_Event, 0x4005, 0},
        {"another object removed", removed(WPDCATEGORY_Other), WPDEVENTRESULT_Ignored, 0, 0},
        {"device removed", event(WPDEVENT_DeviceRemoved), WPDEVENTRESULT_DeviceRemoved, 0, 0},
        {"capture complete drops its parameters", vendor(0x400D, {7}), WPDEVENTRESULT_Event, 0x400D, 0},
        {"vendor event with a parameter", vendor(0xC201, {0x1234, 5}), WPDEVENTRESULT_Event, 0xC201, 0x1234},
        {"vendor event without parameters", vendor(0xC206, {}), WPDEVENTRESULT_Event, 0xC206, 0},
        {"vendor event 0xC205", vendor(0xC205, {1}), WPDEVENTRESULT_Ignored, 0, 0},
        {"an unknown vendor event", vendor(0xC2FF, {1}), WPDEVENTRESULT_Ignored, 0, 0},
    };
    // A plain test without a fixture, so it holds the context itself while events are mapped and
    // releases it at the end.
    context_acquire();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as zero, so the ignored rows also show that nothing was written to it.
        mtpevent_t out{};
        EXPECT_EQ(wpd_event_to_mtp(c.event, out), c.result);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.param, c.param);
    }
    context_release();
}
