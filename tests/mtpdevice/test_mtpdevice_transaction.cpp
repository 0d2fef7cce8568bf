// Device transactions through the scripted camera: command texts and log lines, transaction ids, the
// failure counting behind the communication-issue latch, and injected faults.
#include "support/device_fixture.h"

#include "qx/core/log.h"

using namespace qxtest;

namespace {

// Gives the tests two properties to write to: 0x5007 takes a new value, while 0x5001, added with
// false as its last argument, refuses one with Access_Denied.
class Transaction : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        camera->add_enum_property(0x5007, MTPDATATYPE_UINT16, {280, 400, 560}, 400);
        camera->add_enum_property(0x5001, MTPDATATYPE_UINT8, {50}, 50, false);
    }
    void TearDown() override
    {
        // Log levels are set for the whole process and not per device, so they are switched off
        // here before another test runs with them.
        log_enable(LOGLEVEL_Trace | LOGLEVEL_Verbose, LOGCATEGORY_Camera, false);
        DeviceTest::TearDown();
    }

    // Runs a read and gives back just its result; the data stays in the context's buffer. Tests
    // that look at the bytes call mtpdevice_read themselves.
    bool read(uint16_t op, mtpparams_t params = {})
    {
        qx::MtpContext context;
        return mtpdevice_read(*dev, context.buffer(), op, params);
    }
    bool write_u16(uint16_t op, mtpparams_t params, uint16_t value)
    {
        qx::MtpContext context;
        // The buffer may hold data of an earlier transaction, so it is reset before the value goes
        // in; otherwise more than the two bytes would be sent.
        mtpbuffer_reset(context.buffer());
        mtpbuffer_write_u16(context.buffer(), value);
        return mtpdevice_write(*dev, context.buffer(), op, params);
    }
};

enum class Kind { Execute, Read, Write };

struct LogCase {
    const char* name;
    Kind kind;
    uint16_t op;
    mtpparams_t params;
    // An int rather than a PtpFault, so that -1 can say that no fault is injected.
    int fault;  // -1 none, else a PtpFault
    bool ok;
    // Several lines stop at an opening bracket, because what follows it is left out of the
    // comparison.
    const char* line;  // expected at the start of the last line
};

TEST_F(Transaction, CommandTextsAndLogLines)
{
    log_enable(LOGLEVEL_Trace | LOGLEVEL_Verbose, LOGCATEGORY_Camera, true);
    // Parameters are printed in hex without padding: 77 becomes 4d. An operation without a known
    // name is shown by its code, as 9999 is. For a failed access to a property the name follows
    // the command, as in GetDevicePropDesc(5008) - FocalLength.
    const LogCase cases[] = {
        {"execute", Kind::Execute, 0x1002, mtpparams_make({1}), -1, true,
         "SN42] sent PTP command to device: OpenSession(1)"},
        {"execute fails", Kind::Execute, 0x100E, mtpparams_make({0, 0}), int(PtpFault::Busy), false,
         "SN42] failed to execute PTP command: InitiateCapture(0,0) - Device_Busy ("},
        {"unknown operation", Kind::Execute, 0x9999, mtpparams_make({0xabc}), -1, false,
         "SN42] failed to execute PTP command: 9999(abc) - Operation_Not_Supported ("},
        {"read", Kind::Read, 0x1007, mtpparams_make({0xFFFFFFFF, 0, 0}), -1, true,
         "SN42] PTP output transfer data: GetObjectHandles(ffffffff,0,0)\n4 bytes (showing max 64)\n"},
        {"read of a property fails", Kind::Read, 0x1014, mtpparams_make({0x5008}), -1, false,
         "SN42] failed to execute PTP read: GetDevicePropDesc(5008) - FocalLength - DeviceProp_Not_Supported ("},
        {"read fails", Kind::Read, 0x1008, mtpparams_make({77}), -1, false,
         "SN42] failed to execute PTP read: GetObjectInfo(4d) - Invalid_ObjectHandle ("},
        {"property write", Kind::Write, 0x1016, mtpparams_make({0x5007}), -1, true,
         "SN42] sent PTP property to device: FNumber"},
        {"property write refused", Kind::Write, 0x1016, mtpparams_make({0x5001}), -1, false,
         "SN42] failed to execute PTP write: SetDevicePropValue(5001) - BatteryLevel - Access_Denied ("},
        {"other write", Kind::Write, 0x9998, mtpparams_make({}), -1, false,
         "SN42] failed to execute PTP write: 9998() - Operation_Not_Supported ("},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        if (c.fault >= 0)
            camera->inject(PtpFault(c.fault));
        // Execute and Read pass the parameters of the case on; Write also sends the value 280,
        // which is in the range of 0x5007.
        bool ok = false;
        if (c.kind == Kind::Execute)
            ok = mtpdevice_execute(*dev, c.op, c.params);
        else if (c.kind == Kind::Read)
            ok = read(c.op, c.params);
        else
            ok = write_u16(c.op, c.params, 280);
        EXPECT_EQ(ok, c.ok);
        // rfind with position 0 tries the very start alone, which makes it a test for a prefix.
        EXPECT_EQ(log.last().rfind(c.line, 0), 0u) << log.last();
    }
    string_t text;
    string_init(&text);
    // The formatter gives the same text when called directly, outside a transaction and its log
    // line.
    mtpdevice_format_command(*dev, 0x1007, mtpparams_make({0xFFFFFFFF, 0, 0}), text);
    EXPECT_EQ(str(text), "GetObjectHandles(ffffffff,0,0)");
    string_free(&text);
}

TEST_F(Transaction, TraceDumpShowsAtMost64Bytes)
{
    log_enable(LOGLEVEL_Trace, LOGCATEGORY_Camera, true);
    // One object is shorter than the limit of 64 bytes and one longer. The size line gives the
    // true length in both cases, while the dump itself is cut.
    camera->add_object(1, 0x10001, 0x3801, "a.jpg", std::vector<uint8_t>(10, 0x41));
    camera->add_object(2, 0x10001, 0x3801, "b.jpg", std::vector<uint8_t>(100, 0x42));
    ASSERT_TRUE(read(0x1009, mtpparams_make({1})));
    EXPECT_NE(log.last().find("\n10 bytes (showing max 64)\n"), std::string::npos);
    EXPECT_NE(log.last().find("|AAAAAAAAAA|"), std::string::npos);
    ASSERT_TRUE(read(0x1009, mtpparams_make({2})));
    EXPECT_NE(log.last().find("100 bytes (showing max 64)"), std::string::npos);
    // 64 bytes in lines of 16 start at 00, 10, 20 and 30 hex. The dump of the 10-byte object has a
    // single line, so it adds nothing to either count.
    EXPECT_EQ(log.count("00000030 "), 1);  // four dump lines of 16 bytes, no fifth
    EXPECT_EQ(log.count("00000040 "), 0);

    // Without Trace the dump is not even built, and object reads log at Verbose only.
    log_enable(LOGLEVEL_Trace, LOGCATEGORY_Camera, false);
    log.clear();
    ASSERT_TRUE(read(0x1009, mtpparams_make({1})));
    EXPECT_FALSE(log.saw("PTP output transfer data"));
}

TEST_F(Transaction, TransactionIdsComeFromTheTransport)
{
    // The ids count up from 0 by one for each transaction, whether it is an execute, a read or an
    // execute with a response.
    ASSERT_TRUE(mtpdevice_execute(*dev, 0x1002, mtpparams_make({1})));
    EXPECT_EQ(dev->transaction_id, 0u);
    ASSERT_TRUE(read(0x1004));
    EXPECT_EQ(dev->transaction_id, 1u);
    mtpparams_t response{};
    camera->add_object(5, 0x10001, 0x3801, "a.jpg", {1, 2, 3});
    // One object was added, so the response carries a single parameter with the value 1.
    ASSERT_TRUE(mtpdevice_execute_ex(*dev, 0x1006, mtpparams_make({0xFFFFFFFF}), response));
    EXPECT_EQ(dev->transaction_id, 2u);
    EXPECT_EQ(response.count, 1u);
    EXPECT_EQ(response.values[0], 1u);
    // A transport that announces more response parameters than the block holds is cut to the block.
    camera->on(0x9001, [](PtpResponder& c, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
        c.response_params.count = 12;
        return MTPRESPONSE_OK;
    });
    ASSERT_TRUE(mtpdevice_execute_ex(*dev, 0x9001, mtpparams_t{}, response));
    EXPECT_EQ(response.count, MTPPARAMS_MAX);

    // A latch handed to the transport holds back the next command only.
    dev->set_latch(3, dev->userctx);
    ASSERT_TRUE(mtpdevice_execute(*dev, 0x100E, mtpparams_make({0, 0})));
    ASSERT_TRUE(mtpdevice_execute(*dev, 0x100E, mtpparams_make({0, 0})));
    // The second to last command carries the latch 3 and the last one -1, although both were sent
    // by the same call.
    EXPECT_EQ(camera->commands()[camera->commands().size() - 2].latch, 3);
    EXPECT_EQ(camera->commands().back().latch, -1);

    // A device without callbacks fails silently.
    dev->execute = nullptr;
    dev->read = nullptr;
    dev->write = nullptr;
    log.clear();
    EXPECT_FALSE(mtpdevice_execute(*dev, 0x1002, mtpparams_make({1})));
    EXPECT_FALSE(read(0x1004));
    EXPECT_FALSE(write_u16(0x1016, mtpparams_make({0x5007}), 280));
    EXPECT_FALSE(log.saw("PTP"));
}

TEST_F(Transaction, SixthZeroReadLatchesCommunicationIssues)
{
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        camera->inject(PtpFault::ZeroRead);
        EXPECT_TRUE(read(0x1004));  // an empty data phase is still a success
        EXPECT_EQ(dev->num_zero_reads, i);
        // Five zero reads are tolerated and the sixth is not: the answer is false for i from 1 to
        // 5 and turns true at 6.
        EXPECT_EQ(mtpdevice_has_comm_issues(*dev), i == 6);
    }
    EXPECT_EQ(log.count("SN42] zero sized PTP read from device: GetStorageIDs()"), 6);
    EXPECT_TRUE(mtpdevice_has_comm_issues(*dev));
    // The question was answered with true more than once by now, but the line is logged just the
    // first time.
    EXPECT_EQ(log.count("SN42] communication issues detected for camera: 0 fatal, 0 minor, 6 zero reads"), 1);
}

struct RuleCase {
    const char* name;
    Kind kind;
    uint16_t op;
    PtpFault fault;
    // Expected counter values after a single failure. A fatal error counts in both, so a lost link
    // gives 1 and 1, while a busy camera gives 1 and 0.
    int errors, fatal;
    bool logged;
    bool issues;
};

TEST_F(Transaction, FailureCountingRules)
{
    // One fatal error is enough for communication issues; one ordinary error is not. A lost link
    // during a capture counts for nothing, and neither does a cancelled latch on a command or a
    // write. The same cancellation on a read is counted and logged as an ordinary error.
    const RuleCase cases[] = {
        {"lost link on a capture", Kind::Execute, 0x100E, PtpFault::Lost, 0, 0, false, false},
        {"lost link", Kind::Execute, 0x1002, PtpFault::Lost, 1, 1, true, true},
        {"lost link on a read", Kind::Read, 0x1004, PtpFault::Lost, 1, 1, true, true},
        {"busy", Kind::Execute, 0x1002, PtpFault::Busy, 1, 0, true, false},
        {"wrong transaction id", Kind::Read, 0x1004, PtpFault::WrongTransactionId, 1, 1, true, true},
        {"cancelled latch on a command", Kind::Execute, 0x100E, PtpFault::LatchCancelled, 0, 0, false, false},
        {"cancelled latch on a write", Kind::Write, 0x1016, PtpFault::LatchCancelled, 0, 0, false, false},
        {"cancelled latch on a read", Kind::Read, 0x1004, PtpFault::LatchCancelled, 1, 0, true, false},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device for each case, since the counters would otherwise add up over the table.
        TearDown();
        SetUp();
        log.clear();
        camera->inject(c.fault);
        // Starts as true, so the check below depends on the call having really returned false.
        bool ok = true;
        if (c.kind == Kind::Execute)
            ok = mtpdevice_execute(*dev, c.op, mtpparams_make({0, 0}));
        else if (c.kind == Kind::Read)
            ok = read(c.op);
        else
            ok = write_u16(c.op, mtpparams_make({0x5007}), 280);
        EXPECT_FALSE(ok);
        EXPECT_EQ(dev->num_errors, c.errors);
        EXPECT_EQ(dev->num_fatal_errors, c.fatal);
        EXPECT_EQ(log.saw("SN42] failed to execute PTP"), c.logged);
        EXPECT_EQ(mtpdevice_has_comm_issues(*dev), c.issues);
    }
    // A lost link stays lost: every later call answers 0x2002 and no event is seen.
    camera->inject(PtpFault::Lost);
    camera->push_event(0x4002, 1);
    EXPECT_FALSE(mtpdevice_execute(*dev, 0x1002, mtpparams_make({1})));
    EXPECT_FALSE(read(0x1004));
    EXPECT_FALSE(dev->has_event(dev->userctx));
    // Cleared so that the count covers the two questions that follow: the first one logs the line,
    // the second answers from the latch.
    log.clear();
    EXPECT_TRUE(mtpdevice_has_comm_issues(*dev));
    EXPECT_TRUE(mtpdevice_has_comm_issues(*dev));
    EXPECT_EQ(log.count("SN42] communication issues detected for camera: 2 fatal, 3 minor, 0 zero reads"), 1);
}

TEST_F(Transaction, ShortDataPhaseFailsTheParseAndNothingElse)
{
    camera->inject(PtpFault::ShortPacket);
    qx::MtpContext context;
    // The transaction succeeds although the data is too short, because the read does not look into
    // it. The parser is what notices, and its failure leaves the communication state alone.
    ASSERT_TRUE(mtpdevice_read(*dev, context.buffer(), 0x1001, mtpparams_t{}));
    mtpdeviceinfo_t info;
    mtpdeviceinfo_init(info);
    uint64_t pos = 0;
    EXPECT_FALSE(mtpdeviceinfo_read(info, context.buffer(), pos));
    // The info is freed after a failed parse as well, since the parser may have filled part of it
    // before it stopped.
    mtpdeviceinfo_free(info);
    EXPECT_TRUE(log.saw("failed to extract PTP DeviceInfo: "));
    EXPECT_FALSE(mtpdevice_has_comm_issues(*dev));

    // A slow camera is only slow.
    camera->inject(PtpFault::Delay, 1, 20);
    EXPECT_TRUE(read(0x1004));
}

}  // namespace
