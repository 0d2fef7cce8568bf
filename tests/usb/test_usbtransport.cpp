// The USB transport against the fake bus: the session, the three transactions in every packet shape,
// each wire fault (returned as its code within the call's time-out), events assembled from interrupt
// packets, trigger latches, and the tear-down that leaves nothing behind.
#include "support/usb_fixture.h"

#include "qx/cameratransport/transportcontext.h"

#include <future>
#include <numeric>

using namespace qxtest;

namespace {

// The i * 7 term alone repeats every 256 bytes, so a block written at the wrong offset could still
// match. Adding i / 251 breaks that period: byte 0 is 0, while byte 256 is 1792 + 1, which is 1
// after the cast.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(i * 7 + i / 251);
    return bytes;
}

// Response codes as they appear on the wire. The transport also returns RC_General itself for wire
// faults where the camera gave no answer, so the tests check the log line to tell such cases
// apart.
constexpr uint16_t RC_OK = 0x2001;
constexpr uint16_t RC_General = 0x2002;
constexpr uint16_t RC_InvalidContainer = 0x2007;
constexpr uint16_t RC_SessionAlreadyOpen = 0x201E;

}  // namespace

using UsbTransportTest = UsbTest;

TEST_F(UsbTransportTest, OpensASessionRunsTransactionsAndClosesCleanly)
{
    FakeUsbDevice& dev = fake.add_device();
    dev.camera.add_object(7, 0x10001, 0x3801, "IMG_0007.JPG", pattern(3000));
    {
        // The inner block ends the camera's life before the last checks, because its destructor
        // sends CloseSession and gives the USB objects back.
        UsbCamera cam(*this, dev);
        ASSERT_TRUE(cam.opened);
        EXPECT_EQ(dev.claims, 1);
        EXPECT_EQ(dev.set_configurations, 1) << "the device reported another active configuration";
        ASSERT_EQ(dev.received.size(), 1u);
        // Little-endian fields: length 16, container type 1 (command), code 0x1002, transaction id
        // 0, then one parameter, 1.
        EXPECT_EQ(hex(dev.received[0]), "10 00 00 00 01 00 02 10 00 00 00 00 01 00 00 00")
            << "OpenSession is transaction 0 with session id 1";

        EXPECT_EQ(cam.read(PTP_GetObject, {7}), RC_OK);
        EXPECT_EQ(cam.transaction_id, 1u);
        EXPECT_EQ(cam.buffer.payload(), pattern(3000));
        // 12 header bytes plus the 3000 of the object.
        EXPECT_EQ(mtpbuffer_header(cam.buffer)->num_bytes, 3012u) << "the caller's buffer keeps the header";

        EXPECT_EQ(cam.execute(PTP_InitiateCapture, {0, 0}), RC_OK);
        EXPECT_EQ(cam.transaction_id, 2u);
        // No object 99 was added, so the read meets a response container where it expects data.
        EXPECT_EQ(cam.read(PTP_GetObject, {99}), RC_InvalidContainer)
            << "an error response in place of the data phase";
        EXPECT_EQ(cam.execute(PTP_InitiateCapture), RC_OK) << "the response was consumed, the link is in step";

        std::vector<uint8_t> sent;
        // The handler stays with the device but refers to a local of this block, so no
        // SetDevicePropValue may be sent once the block has ended.
        dev.camera.on(PTP_SetDevicePropValue, [&sent](PtpResponder&, const PtpCommand& c, mtpbuffer_t*) -> uint16_t {
            sent = c.data_out;
            return RC_OK;
        });
        EXPECT_EQ(cam.write(PTP_SetDevicePropValue, pattern(600), {0x5001}), RC_OK);
        EXPECT_EQ(sent, pattern(600));
    }
    // OpenSession, GetObject, InitiateCapture, GetObject, InitiateCapture, the SetDevicePropValue
    // command, its data container and CloseSession make eight. A write counts twice because its
    // data travels in a container of its own.
    EXPECT_EQ(dev.received.size(), 8u);
    // Byte 6 is the low byte of the operation code, here of 0x1003.
    EXPECT_EQ(dev.received.back()[6], 0x03) << "the last command closed the session";
    EXPECT_EQ(fake.outstanding(), 0) << "every handle, descriptor, reference and transfer was given back";
}

TEST_F(UsbTransportTest, ReadsEveryContainerShapeWithEveryTransferSize)
{
    struct Case {
        const char* transfer_size;
        size_t payload;
        std::vector<uint32_t> cuts;  // short packets inside the data container
    };
    // The payloads sit on packet and transfer edges once the 12-byte header is added: 500 fills a
    // 512-byte packet exactly, 499 stops one byte short, and 8192 - 12 makes two full transfers of
    // 4096. Payload 0 is a data container with nothing but its header. The cuts add short packets
    // inside a container, which must not be taken for its end.
    const Case cases[] = {
        {"-1", 100000, {}},      {"0", 100000, {}},       {"65536", 200000, {}},     {"1048576", 1, {}},
        {"1048576", 500, {}},    {"1048576", 499, {}},    {"4096", 8192 - 12, {}},   {"4096", 0, {}},
        {"0", 5000, {700, 3001}}, {"65536", 70000, {12, 13, 512}}, {"-1", 3000, {1000}},
    };
    FakeUsbDevice& dev = fake.add_device();
    UsbCamera cam(*this, dev);
    ASSERT_TRUE(cam.opened);
    uint32_t handle = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("transfer size ") + c.transfer_size + ", payload " + std::to_string(c.payload));
        // One transport serves the whole table, so the size changes under an open session; the
        // poll runs between the change and the read.
        set_config("qxcamera.usb_transfer_size", c.transfer_size);
        cam.poll();
        // Cuts apply to each data container until replaced, so a case with an empty list also
        // removes those of the case before.
        dev.data_cuts = c.cuts;
        // A new handle for each case keeps an earlier object from answering the read.
        dev.camera.add_object(handle, 0x10001, 0x3801, "X.JPG", pattern(c.payload));
        EXPECT_EQ(cam.read(PTP_GetObject, {handle}), RC_OK);
        EXPECT_EQ(cam.buffer.payload(), pattern(c.payload));
        // Anything left in the queue would be read as the answer to the next command.
        EXPECT_TRUE(dev.in_queue.empty()) << "nothing left unread, nothing read ahead";
        ++handle;
    }
}

TEST_F(UsbTransportTest, AssemblesAHeaderSplitAtAnyByte)
{
    FakeUsbDevice& dev = fake.add_device();
    dev.camera.add_object(1, 0x10001, 0x3801, "X.JPG", pattern(2000));
    UsbCamera cam(*this, dev);
    ASSERT_TRUE(cam.opened);
    // The header is 12 bytes long, so k = 12 delivers it whole in a packet of its own, and smaller
    // values make the transport join it from several reads.
    for (uint32_t k = 1; k <= 12; ++k) {
        SCOPED_TRACE("first packet of " + std::to_string(k) + " bytes");
        // Splits are used up one per container, in the order the camera frames them, so a read
        // needs two.
        dev.split_first(k);  // the data container
        dev.split_first(k);  // the response
        EXPECT_EQ(cam.read(PTP_GetObject, {1}), RC_OK);
        EXPECT_EQ(cam.buffer.payload(), pattern(2000));
        // An execute has no data phase, so a single split is enough; a second would stay queued
        // and hit the next round's data container.
        dev.split_first(k);
        EXPECT_EQ(cam.execute(PTP_InitiateCapture), RC_OK);
    }
}

TEST_F(UsbTransportTest, EachWireFaultReturnsItsCodeWithinTheTimeOut)
{
    enum Op { Execute, Read, Write };
    struct Case {
        const char* name;
        Op op;
        // Queues the faults on a device whose session is already open. An IN or OUT fault is used
        // up by one transfer each, so Pass steps over the transfers that come before the one under
        // test.
        std::function<void(FakeUsbDevice&)> inject;
        uint16_t expected;
        bool lost;
        // Text the log must contain; an empty string skips the check.
        const char* logged;
    };
    // With split_first(12) the first IN transfer brings only the header, so Pass lets it through
    // and the next fault lands on the data phase. The same way, split_first(5) with Pass delivers
    // 5 bytes and the empty reads keep the count there. Two command time-outs leave a third
    // attempt that succeeds, while three use the attempts up. Queues of 100000 faults outlast the
    // call, so the time-out has to end it. Setting byte 6 to 0x08 turns operation 0x1009 into
    // 0x1008, the 4104 in the log line.
    const Case cases[] = {
        {"command stalls", Execute, [](FakeUsbDevice& d) { d.fail_out(UsbFault::Stall); }, RC_General, false,
         "failed to write USB endpoint: -9"},
        {"command times out 3 times", Execute, [](FakeUsbDevice& d) { d.fail_out(UsbFault::Timeout, 3); }, RC_General,
         false, "failed to write USB command"},
        {"command times out twice", Execute, [](FakeUsbDevice& d) { d.fail_out(UsbFault::Timeout, 2); }, RC_OK, false,
         ""},
        {"command half sent", Execute, [](FakeUsbDevice& d) { d.fail_out(UsbFault::HalfOut); }, RC_General, false,
         "USB transfer write size mismatch"},
        {"data-out stalls", Write, [](FakeUsbDevice& d) { d.fail_out(UsbFault::Pass), d.fail_out(UsbFault::Stall); },
         RC_General, false, "failed to write USB data"},
        {"response header stalls", Execute, [](FakeUsbDevice& d) { d.fail_in(UsbFault::Stall); }, RC_General, false,
         "failed to read USB endpoint (header)"},
        {"response never comes", Execute, [](FakeUsbDevice& d) { d.fail_in(UsbFault::Timeout, 100000); }, RC_General,
         false, "USB transfer read size too small: 0 (expected 12)"},
        {"header stops after 5 bytes", Execute,
         [](FakeUsbDevice& d) { d.split_first(5), d.fail_in(UsbFault::Pass), d.fail_in(UsbFault::Empty, 100000); },
         RC_General, false, "USB transfer read size too small: 5 (expected 12)"},
        {"header retried through I/O errors", Execute, [](FakeUsbDevice& d) { d.fail_in(UsbFault::IoError, 3); },
         RC_OK, false, ""},
        {"data phase brings no byte", Read,
         [](FakeUsbDevice& d) { d.split_first(12), d.fail_in(UsbFault::Pass), d.fail_in(UsbFault::Empty, 3); },
         RC_General, false, "USB data read size mismatch: 0"},
        {"data phase stalls", Read,
         [](FakeUsbDevice& d) { d.split_first(12), d.fail_in(UsbFault::Pass), d.fail_in(UsbFault::Stall); },
         RC_General, false, "failed to read USB endpoint (data)"},
        {"device vanishes", Read, [](FakeUsbDevice& d) { d.fail_in(UsbFault::Vanish); }, RC_General, true,
         "LIBUSB_ERROR_NO_DEVICE"},
        {"response names another transaction", Execute, [](FakeUsbDevice& d) { d.wrong_transaction_id(); }, RC_General,
         false, "USB transfer transaction id mismatch"},
        {"data length field 8", Read, [](FakeUsbDevice& d) { d.length_field(8); }, RC_General, false,
         "USB transfer container length invalid: 8"},
        {"response length field 0", Execute, [](FakeUsbDevice& d) { d.length_field(0); }, RC_General, false,
         "USB transfer container length invalid: 0"},
        {"data of another operation", Read, [](FakeUsbDevice& d) { d.tamper([](auto& b) { b[6] = 0x08; }); },
         RC_General, false, "failed to read USB data 1 (op code 4104)"},
        {"response of another type", Execute, [](FakeUsbDevice& d) { d.tamper([](auto& b) { b[4] = 4; }); },
         RC_InvalidContainer, false, "failed to read USB response 1 (container 4)"},
        {"container type 9", Execute, [](FakeUsbDevice& d) { d.tamper([](auto& b) { b[4] = 9; }); }, RC_General, false,
         "USB transfer container type invalid: 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise a line logged by an earlier case could satisfy this one.
        log.clear();
        FakeUsbDevice& dev = fake.add_device();
        dev.camera.add_object(3, 0x10001, 0x3801, "X.JPG", pattern(5000));
        UsbCamera cam(*this, dev);
        ASSERT_TRUE(cam.opened);
        // Injected only after the open, whose own transfers would otherwise use up the faults.
        c.inject(dev);
        const int64_t start = time_ticks();
        uint16_t rc = 0;
        switch (c.op) {
        case Execute: rc = cam.execute(PTP_InitiateCapture); break;
        case Read: rc = cam.read(PTP_GetObject, {3}); break;
        case Write: rc = cam.write(PTP_SetDevicePropValue, pattern(40), {0x5001}); break;
        }
        EXPECT_EQ(rc, c.expected);
        EXPECT_LT(time_from_ticks(time_ticks() - start, TIMEUNIT_Milliseconds), 3500) << "bounded by the time-out";
        // Looks at the lost bit alone, and requires it to be clear after the faults that leave the
        // device on the bus.
        EXPECT_EQ((cam.poll() & USBTRANSPORT_Lost) != 0, c.lost);
        if (c.lost) {
            EXPECT_EQ(cam.poll(), USBTRANSPORT_Lost) << "a lost device stays lost";
        }
        if (*c.logged) {
            EXPECT_TRUE(log.saw(c.logged)) << c.logged;
        }
        // cam's destructor still sends CloseSession at the end of the round. Left in place, the
        // remaining faults would hit that exchange and could hold it until its time-out.
        dev.in_faults.clear();
        dev.out_faults.clear();
    }
}

TEST_F(UsbTransportTest, ResponseParametersAreCopiedUpToEight)
{
    struct Case {
        uint32_t count;
        uint32_t expect_count;
    };
    // A response without parameters leaves the caller's record alone, so its count stays 99. Three
    // parameters set three values, and ten are clipped to the eight the record has room for.
    for (const Case c : {Case{0, 99}, Case{3, 3}, Case{10, 8}}) {
        SCOPED_TRACE(c.count);
        FakeUsbDevice& dev = fake.add_device();
        UsbCamera cam(*this, dev);
        ASSERT_TRUE(cam.opened);
        // Queued after the open so that it changes the response of the execute, not that of
        // OpenSession. It keeps the 12-byte header and appends the parameters as little-endian
        // 32-bit values.
        dev.tamper([&c](std::vector<uint8_t>& b) {
            b.resize(12);
            for (uint32_t i = 0; i < c.count; ++i)
                for (int k = 0; k < 4; ++k)
                    b.push_back(uint8_t(k == 0 ? 0x50 + i : 0));
            // The length field has to match the new size, 52 bytes for ten parameters, or the
            // container would no longer describe its contents.
            const uint32_t n = uint32_t(b.size());
            memcpy(b.data(), &n, 4);
        });
        // The 99 and the sevens are markers that show which fields the call wrote.
        mtpparams_t response{99, {7, 7, 7, 7, 7, 7, 7, 7}};
        EXPECT_EQ(cam.execute(PTP_InitiateCapture, {}, &response), RC_OK);
        EXPECT_EQ(response.count, c.expect_count);
        // With three parameters, values 0 to 2 become 0x50 to 0x52 and the other five keep their
        // 7.
        for (uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(response.values[i], i < c.count ? 0x50 + i : 7u) << i;
    }
}

TEST_F(UsbTransportTest, SessionAlreadyOpenIsClosedAndReopenedOnce)
{
    FakeUsbDevice& dev = fake.add_device();
    int opens = 0;
    // Only the first OpenSession is refused, so the open succeeds if the transport closes the
    // stale session and asks again.
    dev.camera.on(PTP_OpenSession, [&opens](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
        return ++opens == 1 ? RC_SessionAlreadyOpen : RC_OK;
    });
    UsbCamera cam(*this, dev);
    EXPECT_TRUE(cam.opened);
    EXPECT_EQ(cam.commands(), (std::vector<uint16_t>{PTP_OpenSession, PTP_CloseSession, PTP_OpenSession}));
    EXPECT_TRUE(log.saw("USB session already open, forcing close/reopen"));
    // Closing and reopening the session was enough, so the heavier step of a device reset is not
    // taken.
    EXPECT_EQ(dev.resets, 0);
}

// A camera the user may not open (no udev rule) or that another program holds (a desktop's camera
// mount) fails the open with the library's reason and leaves the record ready for a later open.
TEST_F(UsbTransportTest, ConnectFailuresLeaveTheRecordClear)
{
    struct Case {
        int open_result;
        int claim_result;
        const char* logged;
    };
    const Case cases[] = {
        {LIBUSB_ERROR_ACCESS, 0, "failed to open USB device: -3 LIBUSB_ERROR_ACCESS"},
        {0, LIBUSB_ERROR_BUSY, "failed to claim USB interface: -6 LIBUSB_ERROR_BUSY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        FakeUsbDevice& dev = fake.add_device();
        dev.open_result = c.open_result;
        dev.claim_result = c.claim_result;
        UsbCamera cam(*this, dev);
        EXPECT_FALSE(cam.opened);
        EXPECT_TRUE(log.saw(c.logged));
        EXPECT_EQ(cam.usb.handle, nullptr);
        EXPECT_EQ(cam.usb.config, nullptr);
        // The claim fails after the device has been opened, so that case has a handle to give
        // back. cam is still alive, so the failed open must have done it.
        EXPECT_EQ(fake.outstanding(), 0);
        dev.open_result = dev.claim_result = 0;
        // Reuses the record and port of the failed open. The destructor closes this session, so
        // the next case again starts with nothing outstanding.
        EXPECT_TRUE(usbtransport_open(cam.usb, cam.port));
    }
}

TEST_F(UsbTransportTest, AFailedSessionResetsRetriesOnceAndLeavesTheRecordClear)
{
    FakeUsbDevice& dev = fake.add_device();
    // OpenSession keeps reporting an open session and CloseSession fails, so closing and reopening
    // cannot help. That drives the transport on to the reset, a second connection and one more
    // attempt, after which it gives up.
    dev.camera.on(PTP_OpenSession,
                  [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return RC_SessionAlreadyOpen; });
    dev.camera.on(PTP_CloseSession, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return RC_General; });
    UsbCamera cam(*this, dev);
    EXPECT_FALSE(cam.opened);
    EXPECT_EQ(dev.resets, 1);
    EXPECT_EQ(dev.claims, 2) << "connected again after the reset";
    EXPECT_TRUE(log.saw("failed to close USB session"));
    EXPECT_TRUE(log.saw("failed to open USB session: Session_Already_Open"));
    EXPECT_TRUE(log.saw("USB session in bad state, forcing reset"));
    EXPECT_EQ(cam.usb.handle, nullptr);
    EXPECT_EQ(cam.usb.config, nullptr);
    EXPECT_EQ(cam.usb.ctx, nullptr);
    EXPECT_EQ(fake.outstanding(), 0);

    // Only the OpenSession answer is replaced; CloseSession still fails, so this open must succeed
    // without having to close a session first.
    dev.camera.on(PTP_OpenSession, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return RC_OK; });
    EXPECT_TRUE(usbtransport_open(cam.usb, cam.port)) << "a later open starts afresh";
}

TEST_F(UsbTransportTest, TransactionIdsSkipZeroAndAllOnes)
{
    // Handing out ids needs only an initialised record, so no device is added or opened.
    usbtransport_t usb;
    usbtransport_init(usb);
    // The stored number is the next id to hand out. 0 is the id that OpenSession uses, and
    // 0xFFFFFFFF is the one PTP gives events that belong to no transaction, so both are passed
    // over: from 0xFFFFFFFE the sequence goes on with 1 and 2.
    const std::pair<uint32_t, std::vector<uint32_t>> cases[] = {
        {0, {1, 2}}, {0xFFFFFFFE, {0xFFFFFFFE, 1, 2}}, {0xFFFFFFFF, {1, 2}}, {41, {41, 42}}};
    for (const auto& [stored, expected] : cases) {
        usb.next_transaction_id = stored;
        for (uint32_t id : expected)
            EXPECT_EQ(usbtransport_next_transaction_id(usb), id) << stored;
    }
    usbtransport_free(usb);
}

TEST_F(UsbTransportTest, EventsAreAssembledFromPacketsAndBadContainersDropped)
{
    FakeUsbDevice& dev = fake.add_device();
    dev.packet_event = 8;  // every event spans several interrupt packets
    UsbCamera cam(*this, dev);
    ASSERT_TRUE(cam.opened);
    // Builds a container whose length field need not match its real size. Its code is 0x400D, so
    // if a bad one were accepted, events[2] below would not be 0x4008.
    auto raw = [](uint32_t length, uint16_t type, size_t size) {
        std::vector<uint8_t> b(size, 0);
        memcpy(b.data(), &length, 4);
        b[4] = uint8_t(type);
        b[6] = 0x0D;
        b[7] = 0x40;
        return b;
    };
    dev.push_event(PTP_ObjectAdded, {0x1234, 5, 6});
    dev.push_event_bytes(raw(8, 4, 16));        // length below 12
    dev.push_event_bytes(raw(12, 4, 16));       // length below the bytes received
    dev.push_event_bytes(raw(70000, 4, 16));    // above 64 KiB
    dev.push_event_bytes(raw(16, 2, 16));       // not an event container
    dev.push_event(0x400D, {});                 // no parameter
    dev.push_event(0x4008, {9}, 77);            // another transaction id: still taken
    std::vector<mtpevent_t> events;
    // Seven containers in packets of up to 8 bytes make 15 packets, and one completes per pump.
    // The limit of 40 leaves room for that and still ends the loop if an event goes missing.
    for (int i = 0; i < 40 && events.size() < 3; ++i) {
        pump(1);
        cam.poll(&events);
    }
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].code, PTP_ObjectAdded);
    EXPECT_EQ(events[0].param, 0x1234u);
    EXPECT_EQ(events[1].code, 0x400D);
    EXPECT_EQ(events[1].param, 0u);
    EXPECT_EQ(events[2].code, 0x4008);
    EXPECT_EQ(events[2].param, 9u);
    // Three of the four bad containers fail on their length. The fourth has a valid length but the
    // wrong type, and is reported by its own line, checked next.
    EXPECT_EQ(log.count("USB event container dropped"), 3);
    EXPECT_TRUE(log.saw("failed to read USB event (container 2)"));
    EXPECT_TRUE(log.saw("USB event transaction id mismatch: 77"));

    log.clear();
    dev.push_event(0x400D, {});  // completes the transfer while it is being cancelled
    // cam's destructor closes the transport again, so closing must also work on a record that is
    // already closed.
    usbtransport_close(cam.usb, false);
    EXPECT_FALSE(log.saw("USB transfer event failed")) << "a cancelled event transfer logs nothing";
    EXPECT_EQ(fake.outstanding(), 0) << "a completion during the stop does not submit again";
}

TEST_F(UsbTransportTest, AnUnpluggedDeviceIsLostForEveryLaterPoll)
{
    FakeUsbDevice& dev = fake.add_device();
    UsbCamera cam(*this, dev);
    ASSERT_TRUE(cam.opened);
    fake.unplug(dev);
    // The transport learns of the loss through its event transfer, which completes only when the
    // driver's events are pumped.
    pump(1);  // the event transfer ends with the device
    EXPECT_EQ(cam.poll(), USBTRANSPORT_Lost);
    EXPECT_EQ(cam.poll(), USBTRANSPORT_Lost);
    EXPECT_EQ(cam.execute(PTP_InitiateCapture), RC_General);
    // The flag marks the handle as lost, so CloseSession is not sent to a device that cannot
    // answer, while the USB objects are still given back.
    usbtransport_close(cam.usb, true);
    EXPECT_TRUE(log.saw("skipping USB close session due to lost/hung handle"));
    EXPECT_EQ(fake.outstanding(), 0);
}

TEST_F(UsbTransportTest, AnEventTransferThatOutlivesTheStopWaitIsFreedLater)
{
    for (bool by_completion : {true, false}) {
        SCOPED_TRACE(by_completion ? "freed by its completion" : "freed at driver close");
        FakeUsbDevice& dev = fake.add_device();
        // Makes the cancel during close go unanswered, so the transport stops waiting while the
        // transfer is still submitted. Its memory must not be freed then, because libusb could
        // still complete it.
        dev.ignore_cancel = true;
        {
            // The block ends with cam's destructor, which runs the close and its stop wait.
            UsbCamera cam(*this, dev);
            ASSERT_TRUE(cam.opened);
        }
        EXPECT_EQ(fake.outstanding_transfers(), 1) << "libusb still owns it";
        // The transfer may complete from here on. Either the next pump delivers that completion,
        // or closing the driver has to clear it up.
        dev.ignore_cancel = false;
        if (by_completion) {
            pump(1);
        } else {
            usbdriver_close(driver);
            // TearDown and the other tests' helpers expect an open driver, so it is opened again
            // after the close under test.
            ASSERT_TRUE(usbdriver_open(driver));
        }
        EXPECT_EQ(fake.outstanding(), 0);
    }
}

namespace {

// Stands in for the latch clock. Atomic because the thread waiting on the latch reads it while the
// test thread moves it forward.
std::atomic<int64_t> g_clock{0};
int64_t test_clock()
{
    return g_clock.load();
}

}  // namespace

// A command that waits on a trigger latch: nothing reaches the camera unless the latch is released,
// for a write as much as for an execute; a read discards the latch without waiting.
TEST_F(UsbTransportTest, ALatchGuardsTheCommandOfAnExecuteAndAWrite)
{
    enum End { Release, Cancel, Abort, TimeOut };
    struct Case {
        End end;
        bool write;
    };
    // Runs each way a latch can end against both kinds of call, since a write must hold back its
    // command and its data alike.
    const Case cases[] = {{Release, false}, {Release, true}, {Cancel, false}, {Cancel, true},
                          {Abort, false},   {Abort, true},   {TimeOut, false}, {TimeOut, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.end)) + (c.write ? " write" : " execute"));
        qx::TransportContext ctx;
        FakeUsbDevice& dev = fake.add_device();
        dev.camera.on(PTP_SetDevicePropValue, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
            return RC_OK;
        });
        UsbCamera cam(*this, dev);
        ASSERT_TRUE(cam.opened);
        // Drops the OpenSession container, so that what is counted below belongs to the latched
        // command alone.
        dev.received.clear();
        if (c.end == TimeOut) {
            // Installed before the latch is engaged, and started at the present time, so that the
            // clock does not jump while the latch is in use.
            g_clock = time_ticks();
            qx::TransportContext::setTestClock(test_clock);
        }
        ASSERT_TRUE(ctx.engageLatch(4));
        usbtransport_set_latch(cam.usb, 4);
        // The call blocks until the latch ends, so it runs on a thread of its own while this one
        // ends the latch.
        auto result = std::async(std::launch::async, [&] {
            return c.write ? cam.write(PTP_SetDevicePropValue, pattern(8), {0x5001}) : cam.execute(PTP_InitiateCapture);
        });
        EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "waits on the latch";
        EXPECT_TRUE(dev.received.empty());
        switch (c.end) {
        case Release: ctx.releaseLatch(4); break;
        case Cancel: ctx.cancelLatch(4); break;
        case Abort: ctx.abortLatches(); break;
        // Moves the clock 61 minutes ahead, so the latch times out without the test having to
        // wait.
        case TimeOut: g_clock += time_to_ticks(61, TIMEUNIT_Minutes); break;
        }
        // Waits for the other thread to finish. The real clock may return only after that, or the
        // waiting call would see time jump back.
        const uint16_t rc = result.get();
        qx::TransportContext::setTestClock(nullptr);
        if (c.end == Release) {
            EXPECT_EQ(rc, RC_OK);
            // A write sends its command and then its data container; an execute sends the command
            // only.
            EXPECT_EQ(dev.received.size(), c.write ? 2u : 1u);
            EXPECT_TRUE(log.saw("latch released at"));
        } else {
            EXPECT_EQ(rc, MTPRESPONSE_LatchCancelled);
            EXPECT_TRUE(dev.received.empty()) << "nothing was sent";
            EXPECT_EQ(cam.execute(PTP_InitiateCapture), RC_OK) << "the next command goes out at once";
        }
        // The next case engages latch 4 again and asserts that this works, so the latches are
        // ended and the context is closed and reopened first.
        ctx.abortLatches();
        ctx.close();
        ctx.open();
    }
}

TEST_F(UsbTransportTest, AReadDiscardsAPendingLatchWithoutWaiting)
{
    qx::TransportContext ctx;
    FakeUsbDevice& dev = fake.add_device();
    dev.camera.add_object(1, 0x10001, 0x3801, "X.JPG", pattern(10));
    UsbCamera cam(*this, dev);
    ASSERT_TRUE(cam.opened);
    ASSERT_TRUE(ctx.engageLatch(6));
    usbtransport_set_latch(cam.usb, 6);
    // Called on the test thread on purpose: nothing else would release latch 6, so a read that
    // waited on it would hold up the test here.
    EXPECT_EQ(cam.read(PTP_GetObject, {1}), RC_OK);
    EXPECT_EQ(cam.execute(PTP_InitiateCapture), RC_OK) << "the discarded latch no longer holds the next command";
    // The read dropped the latch from the transport only; it was never released through ctx, so it
    // is ended here.
    ctx.cancelLatch(6);
}
