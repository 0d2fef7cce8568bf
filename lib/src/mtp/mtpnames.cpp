// PTP code names and device property value texts over the generated tables.
#include "qx/mtp/mtpnames.h"

#include "qx/core/context.h"

#include <cstdio>

namespace {

// The find functions signal a miss with a negative index. The result is then the empty string and
// not null, so callers can test it directly.
const string_t* row_name(const mtpcodename_t* rows, int32_t index)
{
    return index < 0 ? string_empty() : &rows[index].name;
}

// Ignores case and knows no protocol: when several rows share a name, the first one gives the
// code. Null text and unknown names both return 0.
uint16_t code_from_name(const mtpcodename_t* rows, uint32_t num_rows, const string_t* text)
{
    if (!text)
        return 0;
    for (uint32_t i = 0; i < num_rows; ++i) {
        if (string_ieq(text, &rows[i].name))
            return rows[i].code;
    }
    return 0;
}

} // namespace

// Generates the name, is_known and from_name functions for one kind of code from its table. A code
// counts as known only if its name is not empty, so a row without a name is treated like a missing
// one.
#define qx_MTPNAMES_KIND(kind)                                                                          \
    const string_t* mtpspec_##kind##_name(uint8_t protocol, uint16_t code)                              \
    {                                                                                                   \
        return row_name(mtp_##kind##_names, mtpnames_##kind##_find(protocol, code));                    \
    }                                                                                                   \
    bool mtpspec_##kind##_is_known(uint8_t protocol, uint16_t code)                                     \
    {                                                                                                   \
        return string_not_empty(mtpspec_##kind##_name(protocol, code));                                 \
    }                                                                                                   \
    uint16_t mtpspec_##kind##_from_name(const string_t* text)                                           \
    {                                                                                                   \
        return code_from_name(mtp_##kind##_names, mtp_num_##kind##_names, text);                        \
    }

qx_MTPNAMES_KIND(operation)
qx_MTPNAMES_KIND(event)
qx_MTPNAMES_KIND(format)
qx_MTPNAMES_KIND(response)
qx_MTPNAMES_KIND(property)

#undef qx_MTPNAMES_KIND

MtpProtocol mtpspec_property_protocol(uint8_t protocol, uint16_t code)
{
    // A protocol is reported as the owner only when its vendor table lists the code; any other
    // code is taken as standard.
    return mtpnames_property_vendor(protocol, code) >= 0 ? MtpProtocol(protocol) : MTPPROTOCOL_Standard;
}

// The result points either into name or into scratch, so scratch must live as long as the text is
// used. Without a name, code 0x2019 becomes "2019".
const char* mtpspec_code_text(const string_t* name, uint16_t code, mtpcodetext_t* scratch)
{
    if (name && string_not_empty(name))
        return string_cstr(name);
    snprintf(scratch->text, sizeof(scratch->text), "%04x", unsigned(code));
    return scratch->text;
}

// Standard texts win over vendor texts; the vendor table is asked only after a miss.
const string_t* mtpspec_value_text(uint8_t protocol, uint16_t code, int32_t value)
{
    int32_t index = mtpnames_value_standard(code, value);
    if (index < 0)
        index = mtpnames_value_vendor(protocol, code, value);
    return index < 0 ? string_empty() : &mtp_value_texts[index].text;
}

// Strings and arrays are sorted out first because mtpvalue_as_s32 asserts on both. An array has no
// single text and shows as "[]".
void mtpspec_value_name(uint8_t protocol, uint16_t code, const mtpvalue_t& value, string_t& text)
{
    if (value.type == MTPDATATYPE_STR)
        string_copy(&text, &value.str);
    else if (MtpDataType_is_array(value.type))
        string_set_cstr(&text, "[]");
    else
        mtpspec_value_name_s32(protocol, code, mtpvalue_as_s32(value), &text);
}

// A value without a table text is shown as its decimal number, so out is set in both cases.
void mtpspec_value_name_s32(uint8_t protocol, uint16_t code, int32_t value, string_t* out)
{
    const string_t* text = mtpspec_value_text(protocol, code, value);
    if (string_not_empty(text))
        string_assign(out, text);  // a constant literal: referred to, never copied
    else
        string_format(out, "%d", value);
}

bool mtpspec_value_from_name(uint8_t protocol, uint16_t code, const string_t* text, int32_t* value)
{
    if (!text)
        return false;
    // Standard blocks hold standard codes and vendor blocks vendor codes, so the table order is the
    // order mtpspec_value_text looks them up in.
    for (const mtpvaluetext_t& row : mtp_value_texts) {
        // Rows of other vendors are skipped, since the same code can mean something else there.
        // Unlike code_from_name, the text must match in case; on a miss *value keeps its content.
        if (row.code == code && (row.protocol == MTPPROTOCOL_Standard || row.protocol == protocol) &&
            string_eq(&row.text, text)) {
            *value = row.value;
            return true;
        }
    }
    return false;
}
