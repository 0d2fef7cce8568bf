#include "qx/core/msgnames.h"

#include "qx/core/context.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

string_t text(const char* s)
{
    return string_t{s, nullptr, strlen(s), 0, 0, 0, 0, STRINGSTORAGE_ConstReference};
}

std::string str(const string_t* s)
{
    return std::string(s->cstr, size_t(s->length));
}

// Collects the assertion lines written while a test runs.
struct AssertCapture {
    std::mutex lock;
    std::vector<std::string> lines;

    static void sink(void* user, const logline_t* line)
    {
        auto* self = static_cast<AssertCapture*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->lines.emplace_back(line->text, size_t(line->text_length));
    }
    bool saw(const char* expr)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& l : lines)
            if (l.find(std::string("ASSERT: ") + expr) != std::string::npos)
                return true;
        return false;
    }
};

class MsgNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        context_acquire();
        msg_names_clear();
        log_set_test_sink(&AssertCapture::sink, &asserts);
    }
    void TearDown() override
    {
        log_set_test_sink(nullptr, nullptr);
        msg_names_clear();
        context_release();
    }
    AssertCapture asserts;
};

uint16_t id_of(const char* name)
{
    string_t s = text(name);
    return msg_id_from_name(&s);
}
uint16_t field_of(const char* name)
{
    string_t s = text(name);
    return msg_field_from_name(&s);
}

}  // namespace

TEST_F(MsgNames, LookupsBeforeRegistrationFindNothing)
{
    EXPECT_EQ(id_of("Shoot"), 0);
    EXPECT_EQ(msg_id_name(2011), string_empty());
    EXPECT_EQ(msg_field_name(1017), string_empty());
    // A name found missing once is found as soon as it is registered.
    msg_register_names();
    EXPECT_EQ(id_of("Shoot"), 2011);
}

TEST_F(MsgNames, EveryTableRowIsRegisteredBothWays)
{
    msg_register_names();
    struct Table {
        const enumname_t* rows;
        uint32_t num_rows;
        bool is_field;
    } tables[] = {
        {AppMsg_names, AppMsg_num_names, false},         {BarcodeMsg_names, BarcodeMsg_num_names, false},
        {FileMsg_names, FileMsg_num_names, false},       {GridMsg_names, GridMsg_num_names, false},
        {ImageMsg_names, ImageMsg_num_names, false},     {PythonMsg_names, PythonMsg_num_names, false},
        {TestMsg_names, TestMsg_num_names, false},       {TransportMsg_names, TransportMsg_num_names, false},
        {AppField_names, AppField_num_names, true},      {BarcodeField_names, BarcodeField_num_names, true},
        {CameraField_names, CameraField_num_names, true}, {FileField_names, FileField_num_names, true},
        {GridField_names, GridField_num_names, true},    {ImageField_names, ImageField_num_names, true},
        {PythonField_names, PythonField_num_names, true}, {TestField_names, TestField_num_names, true},
    };
    uint32_t total = 0;
    for (const Table& t : tables) {
        for (uint32_t i = 0; i < t.num_rows; ++i) {
            const enumname_t& row = t.rows[i];
            const uint16_t id = uint16_t(row.value);
            if (t.is_field) {
                EXPECT_EQ(msg_field_from_name(&row.name), id) << str(&row.name);
                EXPECT_EQ(str(msg_field_name(id)), str(&row.name));
            } else {
                EXPECT_EQ(msg_id_from_name(&row.name), id) << str(&row.name);
                EXPECT_EQ(str(msg_id_name(id)), str(&row.name));
            }
            ++total;
        }
    }
    EXPECT_EQ(total, 2u + 63 + 3 + 1 + 1 + 1 + 3 + 3 + 143 + 30 + 2 + 8 + 2 + 23 + 5 + 26);
    EXPECT_FALSE(asserts.saw(""));  // no name is registered twice
}

TEST_F(MsgNames, LookupsAreExactAndTheSpacesSeparate)
{
    msg_register_names();
    EXPECT_EQ(id_of("Shoot"), 2011);
    EXPECT_EQ(id_of("shoot"), 0);  // unlike GridMsg_from_string
    EXPECT_EQ(id_of("Shoot "), 0);
    EXPECT_EQ(id_of(""), 0);
    EXPECT_EQ(msg_id_from_name(nullptr), 0);
    EXPECT_EQ(field_of("CameraKey"), 1017);
    EXPECT_EQ(id_of("CameraKey"), 0);
    EXPECT_EQ(str(msg_id_name(3000)), "SetConfig");
    EXPECT_EQ(str(msg_field_name(3000)), "ConfigKey");
    EXPECT_EQ(str(msg_field_name(10025)), "subvar");

    // An id inside the registered range without a name has an empty slot of its own; past the highest
    // registered id the answer is the shared empty string.
    const string_t* gap = msg_id_name(2500);
    EXPECT_TRUE(string_is_empty(gap));
    EXPECT_NE(gap, string_empty());
    EXPECT_EQ(msg_id_name(20000), string_empty());
    EXPECT_NE(msg_id_name(10002), string_empty());
    EXPECT_EQ(msg_id_name(10003), string_empty());
    EXPECT_NE(msg_field_name(10025), string_empty());
    EXPECT_EQ(msg_field_name(10026), string_empty());
}

TEST_F(MsgNames, RegisteringAgainAndMisuse)
{
    string_t alpha = text("Alpha"), beta = text("Beta");
    msg_register_id(500, &alpha);
    msg_register_id(500, &alpha);  // the same name again changes nothing and reports nothing
    EXPECT_FALSE(asserts.saw("string_is_empty(name) || string_eq(name, str)"));
    EXPECT_EQ(id_of("Alpha"), 500);

    // A second name for an id is reported and replaces the first, which still maps to the id.
    msg_register_id(500, &beta);
    EXPECT_TRUE(asserts.saw("string_is_empty(name) || string_eq(name, str)"));
    EXPECT_EQ(str(msg_id_name(500)), "Beta");
    EXPECT_EQ(id_of("Beta"), 500);
    EXPECT_EQ(id_of("Alpha"), 500);

    // One name for two ids maps the name to the later one.
    msg_register_id(600, &alpha);
    EXPECT_EQ(id_of("Alpha"), 600);
    EXPECT_EQ(str(msg_id_name(600)), "Alpha");

    // A caller's text may go away after registration: the registry keeps its own copy.
    std::string temp = "Transient";
    string_t t = text(temp.c_str());
    msg_register_field(77, &t);
    temp.assign("Xxxxxxxxx");
    EXPECT_EQ(str(msg_field_name(77)), "Transient");
    EXPECT_EQ(field_of("Transient"), 77);
    EXPECT_EQ(id_of("Transient"), 0);

    // Id 0 is reported; the name then maps to 0, which lookups cannot tell from an unknown name.
    string_t zero = text("Zero");
    msg_register_id(0, &zero);
    EXPECT_TRUE(asserts.saw("id != 0"));
    EXPECT_EQ(id_of("Zero"), 0);
    msg_register_field(0, &zero);
    EXPECT_TRUE(asserts.saw("field != 0"));

    // Names found before are forgotten with the registries (each thread remembers recent lookups).
    msg_names_clear();
    EXPECT_EQ(id_of("Alpha"), 0);
    EXPECT_EQ(field_of("Transient"), 0);
}

TEST_F(MsgNames, LookupsWhileAnotherThreadRegisters)
{
    std::thread writer([] {
        for (uint16_t id = 1; id < 4000; ++id) {
            std::string name = "M" + std::to_string(id);
            string_t s = text(name.c_str());
            msg_register_id(id, &s);
        }
    });
    for (int i = 0; i < 4000; ++i) {
        const uint16_t id = id_of("M100");
        EXPECT_TRUE(id == 0 || id == 100);
        (void)msg_id_name(uint16_t(i));
    }
    writer.join();
    EXPECT_EQ(id_of("M3999"), 3999);
    EXPECT_EQ(str(msg_id_name(1234)), "M1234");
}
