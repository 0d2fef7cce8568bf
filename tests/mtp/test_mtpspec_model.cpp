// Camera identification: vendor, model row and protocol from the Manufacturer and Model strings.
#include "qx/core/context.h"
#include "qx/mtp/mtpspec_model.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The unnamed namespace keeps this helper local to its source file, so another test source can
// define a function of the same name without a clash at link time.
std::string str(const string_t* s)
{
    return std::string(string_cstr(s), string_length(s));
}

// The context is held for the length of one test and released after it, whether or not the
// expectations held.
class MtpModelTest : public ::testing::Test {
protected:
    void SetUp() override { context_acquire(); }
    void TearDown() override { context_release(); }
};

// A model number is the index of its row, and MTPMODEL_None equals the row count, so the first
// number past the table means no model. Inserting a row shifts the numbers behind it and the value
// of None.
TEST_F(MtpModelTest, ModelTableRowsByVendor)
{
    ASSERT_EQ(mtp_num_camera_models, 184u);
    EXPECT_EQ(MTPMODEL_None, 184);
    // Both ends are inclusive. The six blocks follow each other without gaps and cover 67 + 18 +
    // 61 + 1 + 35 + 2 = 184 rows, so the loop below visits the whole table.
    struct Block {
        MtpVendor vendor;
        uint16_t first;
        uint16_t last;
        const char* first_name;
        const char* last_name;
    };
    const Block blocks[] = {
        {MTPVENDOR_Canon, 0, 66, "1D MarkIII", "RP"},      {MTPVENDOR_Fujifilm, 67, 84, "X-H1", "GFX100S"},
        {MTPVENDOR_Nikon, 85, 145, "D3", "Z R"},           {MTPVENDOR_Ricoh, 146, 146, "Theta S", "Theta S"},
        {MTPVENDOR_Sony, 147, 181, "a6000", "ZV-E10 II"},  {MTPVENDOR_Sigma, 182, 183, "fp", "fp L"},
    };
    for (const Block& b : blocks) {
        SCOPED_TRACE(str(MtpVendor_to_string(b.vendor)));
        EXPECT_EQ(str(mtpspec_model_name(b.first)), b.first_name);
        EXPECT_EQ(str(mtpspec_model_name(b.last)), b.last_name);
        for (uint16_t m = b.first; m <= b.last; ++m) {
            const mtpcameramodel_t& row = mtp_camera_models[m];
            SCOPED_TRACE(str(&row.name));
            // The stored number has to equal the index, since the tests and the name look-up go
            // from number to row directly.
            EXPECT_EQ(row.model, m);
            EXPECT_EQ(row.vendor, b.vendor);
            EXPECT_TRUE(mtpspec_model_is_valid(m));
            // Each name is found by the table look-up as itself.
            EXPECT_EQ(mtpspec_model_find(b.vendor, &row.name), m);
        }
    }
    // Numbers the vendor extensions rely on.
    EXPECT_EQ(MTPMODEL_Canon_R, 51);
    EXPECT_EQ(MTPMODEL_Sony_UMC_R10C, 178);
    EXPECT_EQ(str(mtpspec_model_name(MTPMODEL_Sony_UMC_R10C)), "UMC-R10C");
    // Tries the first number past the table, the one after it and the largest uint16_t. Each has
    // to give the shared empty string, so the name can be asked for without checking the number
    // first.
    for (uint16_t m : {uint16_t(184), uint16_t(185), uint16_t(0xFFFF)}) {
        EXPECT_FALSE(mtpspec_model_is_valid(m));
        EXPECT_EQ(mtpspec_model_name(m), string_empty());
    }
}

// Vendors without rules rely on the table look-up alone. For them the function returns null with a
// count of 0, so the count has to be used before the pointer.
TEST_F(MtpModelTest, RuleCountsPerVendor)
{
    const struct {
        MtpVendor vendor;
        uint32_t count;
    } cases[] = {
        {MTPVENDOR_Canon, 121}, {MTPVENDOR_Fujifilm, 0}, {MTPVENDOR_Nikon, 20}, {MTPVENDOR_Ricoh, 0},
        {MTPVENDOR_Sony, 35},   {MTPVENDOR_Sigma, 2},    {MTPVENDOR_Invalid, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.vendor));
        // Starts at a value no case expects, so a call that returns early without writing the
        // count is noticed.
        uint32_t count = 99;
        const mtpmodelrule_t* rules = mtpspec_model_rules(c.vendor, &count);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(rules == nullptr, c.count == 0);
        // A rule may only lead to a model of its own vendor. With a count of 0 the loop does not
        // run and the null pointer is not read.
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_EQ(mtp_camera_models[rules[i].model].vendor, c.vendor);
    }
}

struct IdentifyCase {
    const char* manufacturer;
    const char* model;
    MtpVendor vendor;
    const char* model_name;  // "" for none
    MtpProtocol protocol;
};

// Runs the three steps in their required order: the vendor selects the rules and table rows for
// the model, and both results select the protocol. In the vendor fallback the fixed order beats
// the position in the text, so Sony Nikon gives Nikon. An unknown model does not lose the vendor's
// protocol: IXUS 185 still gets Canon.
TEST_F(MtpModelTest, IdentifiesVendorModelAndProtocol)
{
    const IdentifyCase cases[] = {
        // Vendor: whole name in any case, else containment in a fixed order.
        {"FUJIFILM", "GFX100S", MTPVENDOR_Fujifilm, "GFX100S", MTPPROTOCOL_Fujifilm},
        {"Fujifilm", "X-H2S", MTPVENDOR_Fujifilm, "X-H2S", MTPPROTOCOL_Fujifilm},
        {"Fujifilm", "GFX100", MTPVENDOR_Fujifilm, "GFX100", MTPPROTOCOL_Fujifilm},
        {"Nikon Corporation", "NIKON Z 6_2", MTPVENDOR_Nikon, "Z 6 II", MTPPROTOCOL_Nikon},
        {"Sony Corporation", "ILCE-7RM4", MTPVENDOR_Sony, "a7R IV", MTPPROTOCOL_SonyAlpha},
        {"RICOH IMAGING COMPANY, LTD.", "RICOH THETA S", MTPVENDOR_Invalid, "", MTPPROTOCOL_Standard},
        {"ricoh", "Theta S", MTPVENDOR_Ricoh, "Theta S", MTPPROTOCOL_Standard},
        {"", "", MTPVENDOR_Invalid, "", MTPPROTOCOL_Standard},
        {"Sony Nikon", "D850", MTPVENDOR_Nikon, "D850", MTPPROTOCOL_Nikon},
        {"Sigma Fujifilm Canon", "EOS R", MTPVENDOR_Canon, "R", MTPPROTOCOL_Canon},
        {"SIGMA", "fp L", MTPVENDOR_Sigma, "fp L", MTPPROTOCOL_SigmaFP},
        {"SIGMA", "fp", MTPVENDOR_Sigma, "fp", MTPPROTOCOL_SigmaFP},
        {"Olympus", "E-M1", MTPVENDOR_Invalid, "", MTPPROTOCOL_Standard},
        // Canon rules: whole tokens, first rule wins.
        {"Canon Inc.", "Canon EOS 5D Mark III", MTPVENDOR_Canon, "5D MarkIII", MTPPROTOCOL_Canon},
        {"Canon.Inc", "Canon EOS 5DS R", MTPVENDOR_Canon, "5DS R", MTPPROTOCOL_Canon},
        {"Canon Inc.", "Canon EOS 5DS", MTPVENDOR_Canon, "5DS", MTPPROTOCOL_Canon},
        {"Canon Inc.", "Canon EOS Kiss X10i", MTPVENDOR_Canon, "850D", MTPPROTOCOL_Canon},
        {"Canon Inc.", "Canon EOS Kiss X10", MTPVENDOR_Canon, "250D", MTPPROTOCOL_Canon},
        {"Canon Inc.", "Canon EOS 200D II", MTPVENDOR_Canon, "250D", MTPPROTOCOL_Canon},
        {"Canon Inc.", "Canon EOS-1D X Mark II", MTPVENDOR_Canon, "1D X MarkII", MTPPROTOCOL_Canon},
        {"Canon Inc.", "canon eos r6m2", MTPVENDOR_Canon, "R6 MarkII", MTPPROTOCOL_Canon},
        {"Canon Inc.", "Canon EOS Rebel T7i", MTPVENDOR_Canon, "800D", MTPPROTOCOL_Canon},
        {"Canon Inc.", "Canon EOS R5 C", MTPVENDOR_Canon, "R5 C", MTPPROTOCOL_Canon},
        {"Canon Inc.", "Canon,EOS\tR5..", MTPVENDOR_Canon, "R5", MTPPROTOCOL_Canon},
        // No rule: the looser table containment ("R" is in almost any Canon Model).
        {"Canon Inc.", "Canon PowerShot G7 X Mark III", MTPVENDOR_Canon, "R", MTPPROTOCOL_Canon},
        {"Canon Inc.", "IXUS 185", MTPVENDOR_Canon, "", MTPPROTOCOL_Canon},
        // Nikon: rules for the Z second generations, the table for the rest (longest name, any case).
        {"Nikon Corporation", "NIKON Z 6", MTPVENDOR_Nikon, "Z 6", MTPPROTOCOL_Nikon},
        {"Nikon Corporation", "NIKON Z f", MTPVENDOR_Nikon, "Z f", MTPPROTOCOL_Nikon},
        {"Nikon Corporation", "NIKON D300S", MTPVENDOR_Nikon, "D300s", MTPPROTOCOL_Nikon},
        {"Nikon Corporation", "NIKON D3000", MTPVENDOR_Nikon, "D3000", MTPPROTOCOL_Nikon},
        // Sony: whole tokens only, so a suffixed model falls through to the table and finds nothing.
        {"Sony Corporation", "ILCE-7RM4A", MTPVENDOR_Sony, "", MTPPROTOCOL_SonyAlpha},
        {"Sony Corporation", "UMC-R10C", MTPVENDOR_Sony, "UMC-R10C", MTPPROTOCOL_SonyUMC},
        {"Sony Corporation", "ILCE-7M3", MTPVENDOR_Sony, "a7 III", MTPPROTOCOL_SonyAlpha},
        {"Sony Corporation", "ZV-E10M2", MTPVENDOR_Sony, "ZV-E10 II", MTPPROTOCOL_SonyAlpha},
        {"Sony Corporation", "", MTPVENDOR_Sony, "", MTPPROTOCOL_SonyAlpha},
        // Bytes outside ASCII stay as they are and separate nothing: no rule sees the token R6M2.
        {"Canon", "EOS \xC3\xA9R6M2", MTPVENDOR_Canon, "R6", MTPPROTOCOL_Canon},
    };
    for (const IdentifyCase& c : cases) {
        SCOPED_TRACE(std::string(c.manufacturer) + " / " + c.model);
        // Only the two strings are read; they refer to the case's literals.
        mtpdeviceinfo_t info{};
        string_ref_cstr(&info.manufacturer, c.manufacturer);
        string_ref_cstr(&info.model, c.model);
        MtpVendor vendor = mtpspec_identify_vendor(info);
        EXPECT_EQ(vendor, c.vendor);
        // Rules come before the table. Canon EOS R5 C has to meet its own rule ahead of the one
        // for R5, and ILCE-7RM4A matches no rule because the token is longer than ILCE-7RM4.
        uint16_t model = mtpspec_identify_model(info, vendor);
        EXPECT_EQ(str(mtpspec_model_name(model)), c.model_name);
        if (!*c.model_name) {
            // An empty name would also come from other numbers past the table, so the exact value
            // is checked here.
            EXPECT_EQ(model, MTPMODEL_None);
        }
        // The model matters for Sony: UMC-R10C switches to SonyUMC, while the other Sony cases,
        // even those without a model, give SonyAlpha. Ricoh is a known vendor but uses the
        // standard protocol.
        EXPECT_EQ(mtpspec_identify_protocol(info, vendor, model), c.protocol);
    }
}

} // namespace
