// Camera identification from the DeviceInfo's Manufacturer and Model strings.
#include "qx/mtp/mtpspec_model.h"

#include "qx/core/context.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kSeparators = " -_,.\t";

// The text's tokens between separators; runs of separators give no empty token.
std::vector<std::string_view> split_tokens(std::string_view text)
{
    std::vector<std::string_view> tokens;
    size_t begin = text.find_first_not_of(kSeparators);
    while (begin != std::string_view::npos) {
        size_t end = std::min(text.find_first_of(kSeparators, begin), text.size());
        tokens.push_back(text.substr(begin, end - begin));
        begin = text.find_first_not_of(kSeparators, end);
    }
    return tokens;
}

// Every rule token is one of the tokens, compared whole and exactly.
bool rule_matches(const std::vector<std::string_view>& tokens, const mtpmodelrule_t& rule)
{
    for (uint32_t i = 0; i < rule.num_tokens; ++i) {
        if (std::find(tokens.begin(), tokens.end(), std::string_view(rule.tokens[i])) == tokens.end())
            return false;
    }
    return true;
}

} // namespace

MtpVendor mtpspec_identify_vendor(const mtpdeviceinfo_t& info)
{
    return mtpspec_identify_vendor_str(&info.manufacturer);
}

uint16_t mtpspec_identify_model(const mtpdeviceinfo_t& info, MtpVendor vendor)
{
    return mtpspec_identify_model_str(&info.model, vendor);
}

MtpProtocol mtpspec_identify_protocol(const mtpdeviceinfo_t&, MtpVendor vendor, uint16_t model)
{
    return mtpspec_identify_protocol_of(vendor, model);
}

MtpVendor mtpspec_identify_vendor_str(const string_t* manufacturer)
{
    MtpVendor vendor = MtpVendor_from_string(manufacturer);
    if (vendor != MTPVENDOR_Invalid)
        return vendor;
    // Makers that write their company's full name ("Nikon Corporation"). Ricoh counts only by its exact
    // name above: its longer company names stay unrecognised and get the standard protocol.
    static const struct {
        const char* part;
        MtpVendor vendor;
    } kContained[] = {
        {"CANON", MTPVENDOR_Canon}, {"FUJIFILM", MTPVENDOR_Fujifilm}, {"NIKON", MTPVENDOR_Nikon},
        {"SONY", MTPVENDOR_Sony},   {"SIGMA", MTPVENDOR_Sigma},
    };
    for (const auto& row : kContained) {
        if (ascii_stristr(string_cstr(manufacturer), row.part))
            return row.vendor;
    }
    return MTPVENDOR_Invalid;
}

uint16_t mtpspec_identify_model_str(const string_t* model, MtpVendor vendor)
{
    uint32_t num_rules = 0;
    const mtpmodelrule_t* rules = mtpspec_model_rules(vendor, &num_rules);
    if (num_rules) {
        // Only ASCII letters are upper-cased; the bytes of other characters stay as they are.
        std::string upper(string_cstr(model), string_length(model));
        for (char& c : upper)
            c = char(char_to_upper(uint8_t(c)));
        std::vector<std::string_view> tokens = split_tokens(upper);
        for (uint32_t i = 0; i < num_rules; ++i) {
            if (rule_matches(tokens, rules[i]))
                return rules[i].model;
        }
    }
    return mtpspec_model_find(vendor, model);
}

MtpProtocol mtpspec_identify_protocol_of(MtpVendor vendor, uint16_t model)
{
    switch (vendor) {
    case MTPVENDOR_Canon:
        return MTPPROTOCOL_Canon;
    case MTPVENDOR_Fujifilm:
        return MTPPROTOCOL_Fujifilm;
    case MTPVENDOR_Nikon:
        return MTPPROTOCOL_Nikon;
    case MTPVENDOR_Sony:
        return model == MTPMODEL_Sony_UMC_R10C ? MTPPROTOCOL_SonyUMC : MTPPROTOCOL_SonyAlpha;
    case MTPVENDOR_Sigma:
        return MTPPROTOCOL_SigmaFP;
    default:
        return MTPPROTOCOL_Standard;
    }
}

uint16_t mtpspec_model_find(MtpVendor vendor, const string_t* model)
{
    uint16_t best = MTPMODEL_None;
    uint64_t best_length = 0;
    for (const mtpcameramodel_t& row : mtp_camera_models) {
        // Strictly longer: among names of equal length the earliest row stays.
        if (row.vendor == vendor && string_length(&row.name) > best_length &&
            string_icontains_str(model, &row.name)) {
            best = row.model;
            best_length = string_length(&row.name);
        }
    }
    return best;
}

const string_t* mtpspec_model_name(uint16_t model)
{
    return mtpspec_model_is_valid(model) ? &mtp_camera_models[model].name : string_empty();
}

bool mtpspec_model_is_valid(uint16_t model)
{
    return model < mtp_num_camera_models;
}
