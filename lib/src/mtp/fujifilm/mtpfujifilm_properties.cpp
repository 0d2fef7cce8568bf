// Fujifilm properties: the bindings installed over the standard ones (who controls the camera, the
// recording medium, quality, drive mode, colour tuning), the descriptor hook that decides when a
// property may be written and feeds the aperture list of the mounted lens, and the value names.
#include "qx/mtp/mtpfujifilm.h"

#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpgeneric.h"
#include "qx/mtp/mtpnames.h"
#include "mtpfujifilm_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

using namespace fujifilm;

namespace {

// Turns raw camera values into text, decides which values a property offers and whether it can be
// written, and connects camera properties to the settings a user sees. The bind step at the end
// installs pairs of refresh and apply functions together with the text function. A refresh maps
// the camera's enumeration to a short list of names and remembers the position of each name's
// value; the matching apply turns the chosen name back into that position and writes it. The
// descriptor hook prepares enumerations and write flags before a refresh sees them. The two sides
// share the priority in device.fujifilm, which priority refresh and apply store and the hook
// reads.
struct valuename_t {
    int32_t value;
    const char* name;
};

// ExposureTime codes, sorted by code: mostly the time in microseconds, positive or negated.
const valuename_t EXPOSURE_TIMES[] = {
    {-2048000000, "2000"}, {-1910851566, "1900"}, {-1824560574, "1800"}, {-1625498677, "1700"},
    {-1552093764, "1600"}, {-1448154687, "1500"}, {-1351176100, "1400"}, {-1290159155, "1300"},
    {-1149401137, "1200"}, {-1097496025, "1100"}, {-1024000000, "1000"}, {-955425783, "950"}, {-912280287, "900"},
    {-812749338, "850"}, {-776046882, "800"}, {-724077343, "750"}, {-675588050, "680"}, {-645079577, "640"},
    {-574700568, "600"}, {-548748012, "550"}, {-512000000, "500"}, {-477712891, "480"}, {-456140143, "450"},
    {-406374669, "420"}, {-388023441, "400"}, {-362038671, "350"}, {-337794025, "340"}, {-322539788, "320"},
    {-287350284, "300"}, {-274374006, "280"}, {-256000000, "250"}, {-238856445, "240"}, {-228070071, "220"},
    {-203187334, "210"}, {-194011720, "200"}, {-181019335, "180"}, {-161269894, "170"}, {-143675142, "160"},
    {-137187003, "150"}, {-128000000, "140"}, {-119428222, "125"}, {-114035035, "120"}, {-101593667, "110"},
    {-97005860, "100"}, {-90509667, "90"}, {-84448506, "85"}, {-80634947, "80"}, {-71837571, "75"},
    {-68593501, "70"}, {-64000000, "60"}, {-59714111, "58"}, {-57017517, "56"}, {-50796833, "52"},
    {-48502930, "50"}, {-45254833, "45"}, {-42224253, "42"}, {-40317473, "40"}, {-35918785, "38"},
    {-34296750, "34"}, {-32000000, "30"}, {-29857055, "28"}, {-28508758, "27"}, {-25398416, "26"},
    {-24251465, "25"}, {-22627416, "20"}, {-17959392, "18"}, {-17148375, "17"}, {-16000000, "15"},
    {-14254379, "14"}, {-12699208, "13"}, {-12125732, "12"}, {-11313708, "10"}, {-8979696, "9"}, {-8574187, "8.5"},
    {-8000000, "8"}, {-7464263, "7.5"}, {-7127189, "7"}, {-6349604, "6.5"}, {-6062866, "6"}, {-5278031, "5.3"},
    {-5039684, "5"}, {-4489848, "4.5"}, {-4287093, "4.3"}, {-4000000, "4"}, {-3732131, "3.7"}, {-3563594, "3.5"},
    {-3174802, "3.2"}, {-3031433, "3.1"}, {-2828427, "3"}, {-2639015, "2.6"}, {-2519842, "2.5"}, {-2244924, "2.3"},
    {-2143546, "2.1"}, {-2000000, "2"}, {-1866065, "1.9"}, {-1781797, "1.8"}, {-1587401, "1.7"}, {-1515716, "1.6"},
    {-1414213, "1.5"}, {-1319507, "1.4"}, {-1259921, "1.3"}, {-1122462, "1.2"}, {-1071773, "1.1"}, {-1000000, "1"},
    {-933032, "1/1.1"}, {-890898, "1/1.2"}, {-793700, "1/1.3"}, {-757858, "1/1.4"}, {-707106, "1/1.5"},
    {-659753, "1/1.6"}, {-629960, "1/1.7"}, {-561231, "1/1.8"}, {-535886, "1/1.9"}, {-500000, "1/2"},
    {-466516, "1/2.1"}, {-445449, "1/2.3"}, {-396850, "1/2.5"}, {-378929, "1/2.6"}, {-353553, "1/2.8"},
    {-329876, "1/3"}, {-314980, "1/3.1"}, {-280615, "1/3.2"}, {-267943, "1/3.5"}, {-250000, "1/4"},
    {-233258, "1/4.3"}, {-222724, "1/4.5"}, {-198425, "1/5"}, {-189464, "1/5.3"}, {-176776, "1/6"},
    {-157490, "1/6.5"}, {-140307, "1/7"}, {-133971, "1/7.5"}, {-125000, "1/8"}, {-116629, "1/8.5"},
    {-111362, "1/9"}, {-99212, "1/10"}, {-82469, "1/12"}, {-78745, "1/13"}, {-70153, "1/14"}, {-66985, "1/15"},
    {-58314, "1/17"}, {-55681, "1/18"}, {-49606, "1/20"}, {-41234, "1/25"}, {-39372, "1/26"}, {-35076, "1/27"},
    {-33492, "1/28"}, {-31250, "1/30"}, {-29157, "1/34"}, {-27840, "1/38"}, {-24803, "1/40"}, {-23683, "1/42"},
    {-22097, "1/45"}, {-20617, "1/50"}, {-19686, "1/52"}, {-17538, "1/56"}, {-16746, "1/58"}, {-15625, "1/60"},
    {-14578, "1/70"}, {-13920, "1/75"}, {-12401, "1/80"}, {-11841, "1/85"}, {-11048, "1/90"}, {-10308, "1/100"},
    {-9843, "1/105"}, {-8769, "1/110"}, {-8373, "1/120"}, {-7812, "1/125"}, {-7289, "1/140"}, {-6960, "1/150"},
    {-6200, "1/160"}, {-5920, "1/170"}, {-5524, "1/180"}, {-5154, "1/200"}, {-4921, "1/210"}, {-4384, "1/220"},
    {-4186, "1/240"}, {-3906, "1/250"}, {-3644, "1/280"}, {-3480, "1/300"}, {-3100, "1/320"}, {-2960, "1/340"},
    {-2762, "1/350"}, {-2577, "1/400"}, {-2460, "1/420"}, {-2192, "1/450"}, {-2093, "1/480"}, {-1953, "1/500"},
    {-1822, "1/550"}, {-1740, "1/600"}, {-1550, "1/640"}, {-1480, "1/680"}, {-1381, "1/750"}, {-1288, "1/800"},
    {-1230, "1/850"}, {-1096, "1/900"}, {-1046, "1/950"}, {-976, "1/1000"}, {-911, "1/1100"}, {-870, "1/1250"},
    {-775, "1/1300"}, {-740, "1/1400"}, {-690, "1/1500"}, {-644, "1/1600"}, {-615, "1/1700"}, {-548, "1/1800"},
    {-523, "1/1900"}, {-488, "1/2000"}, {-455, "1/2200"}, {-435, "1/2400"}, {-387, "1/2500"}, {-370, "1/2700"},
    {-345, "1/2900"}, {-322, "1/3000"}, {-307, "1/3200"}, {-274, "1/3500"}, {-261, "1/3800"}, {-244, "1/4000"},
    {-227, "1/4400"}, {-217, "1/4700"}, {-193, "1/5000"}, {-185, "1/5400"}, {-172, "1/5800"}, {-161, "1/6000"},
    {-153, "1/6400"}, {-137, "1/7000"}, {-130, "1/7500"}, {-122, "1/8000"}, {-113, "1/8500"}, {-108, "1/9000"},
    {-96, "1/10000"}, {-92, "1/10500"}, {-86, "1/11000"}, {-80, "1/12000"}, {-76, "1/13000"}, {-68, "1/14000"},
    {-65, "1/15000"}, {-61, "1/16000"}, {-56, "1/17000"}, {-54, "1/18000"}, {-48, "1/20000"}, {-46, "1/22000"},
    {-43, "1/23000"}, {-40, "1/25000"}, {-38, "1/26000"}, {-34, "1/28000"}, {-32, "1/30000"}, {-30, "1/32000"},
    {-28, "1/35000"}, {-27, "1/38000"}, {-24, "1/40000"}, {-23, "1/43000"}, {-21, "1/46000"}, {-20, "1/50000"},
    {-19, "1/53000"}, {-17, "1/57000"}, {-16, "1/60000"}, {-15, "1/64000"}, {-1, "BULB"}, {0, "unknown"},
    {5, "1/180000"}, {6, "1/160000"}, {7, "1/128000"}, {9, "1/102400"}, {12, "1/80000"}, {15, "1/64000"},
    {19, "1/53000"}, {24, "1/40000"}, {30, "1/32000"}, {38, "1/25000"}, {43, "1/24000"}, {48, "1/20000"},
    {61, "1/16000"}, {76, "1/13000"}, {86, "1/12000"}, {96, "1/10000"}, {122, "1/8000"}, {153, "1/6400"},
    {172, "1/6000"}, {193, "1/5000"}, {244, "1/4000"}, {307, "1/3200"}, {345, "1/3000"}, {387, "1/2500"},
    {488, "1/2000"}, {615, "1/1600"}, {690, "1/1500"}, {775, "1/1250"}, {976, "1/1000"}, {1230, "1/800"},
    {1381, "1/750"}, {1550, "1/640"}, {1953, "1/500"}, {2460, "1/400"}, {2762, "1/350"}, {3100, "1/320"},
    {3906, "1/250"}, {4921, "1/200"}, {5524, "1/180"}, {6200, "1/160"}, {7812, "1/125"}, {9843, "1/100"},
    {11048, "1/90"}, {12401, "1/80"}, {15625, "1/60"}, {19686, "1/50"}, {22097, "1/45"}, {24803, "1/40"},
    {31250, "1/30"}, {39372, "1/25"}, {44194, "1/20"}, {49606, "1/20"}, {62500, "1/15"}, {78745, "1/13"},
    {88388, "1/10"}, {99212, "1/10"}, {125000, "1/8"}, {157490, "1/6"}, {176776, "1/6"}, {198425, "1/5"},
    {250000, "1/4"}, {314980, "1/3"}, {353553, "1/3"}, {396850, "1/2.5"}, {500000, "1/2"}, {629960, "1/1.6"},
    {707106, "1/1.5"}, {793700, "1/1.3"}, {1000000, "1"}, {1259921, "1.3"}, {1414213, "1.5"}, {1587401, "1.6"},
    {2000000, "2"}, {2519842, "2.5"}, {2828427, "3"}, {3174802, "3"}, {4000000, "4"}, {5039684, "5"},
    {5656854, "6"}, {6349604, "6"}, {8000000, "8"}, {10079368, "10"}, {11313708, "10"}, {12699208, "13"},
    {16000000, "15"}, {20158736, "20"}, {22627416, "20"}, {25398416, "25"}, {32000000, "30"}, {35000000, "35"},
    {40000000, "40"}, {40317473, "40"}, {45000000, "45"}, {50000000, "50"}, {50796833, "52"}, {55000000, "55"},
    {60000000, "60"}, {64000000, "60"}, {64000030, "120"}, {64000060, "240"}, {64000090, "480"}, {64000120, "900"},
    {64000150, "1800"}, {64000180, "3600"}, {80634947, "80"}, {101593667, "110"}, {128000000, "140"},
    {161269894, "170"}, {203187334, "210"}, {256000000, "250"}, {322539788, "320"}, {406374669, "420"},
    {512000000, "500"}, {645079577, "640"}, {812749338, "850"}, {1024000000, "1000"}, {1290159155, "1300"},
    {1625498677, "1700"}, {2048000000, "2000"},
};

// Codes missing here are not an error: the lookup gives null and the generic text is used instead.
// The table is scanned from the front, so its order is free.
const valuename_t WHITE_BALANCES[] = {
    {0x8001, "FL1"}, {0x8002, "FL2"}, {0x8003, "FL3"}, {0x8006, "Shade"}, {0x8007, "Color Temperature"},
    {0x8008, "Custom 1"}, {0x8009, "Custom 2"}, {0x800A, "Custom 3"}, {0x8020, "Custom 4"},
    {0x8021, "Custom 5"}, {0x8022, "Custom 6"},
};
const valuename_t FOCUS_MODES[] = {{0x8001, "AF Single"}, {0x8002, "AF Continuous"}};
// The descriptor hook compares against the same numbers written out as 1, 3 and 4, so a change
// here has to be made there too.
const valuename_t PROGRAM_MODES[] = {
    {1, "Manual"}, {3, "Aperture Priority"}, {4, "Shutter Priority"}, {6, "Program"},
};
// Large positive codes and small negative ones share this table, so a value has to arrive with its
// sign kept: -1 finds "AUTO 1", while 65535 finds nothing.
const valuename_t EXPOSURE_INDEXES[] = {
    {0x8001, "AUTO (400)"}, {0x8002, "AUTO (800)"}, {0x8003, "AUTO (1600)"}, {0x8004, "AUTO (3200)"},
    {0x8005, "AUTO (6400)"}, {-1, "AUTO 1"}, {-2, "AUTO 2"}, {-3, "AUTO 3"}, {-4, "AUTO 4"},
};
const valuename_t IMAGE_QUALITIES[] = {
    {1, "RAW"}, {2, "JPEG Fine"}, {3, "JPEG Normal"}, {4, "RAW + JPEG Fine"}, {5, "RAW + JPEG Normal"},
    {6, "JPEG Super Fine"}, {7, "RAW + JPEG Super Fine"},
};
const valuename_t FUNCTION_MODES[] = {
    {1, "BKT"}, {2, "CH"}, {3, "CL"}, {4, "S"}, {5, "Multiple Exposure"}, {6, "Advanced Filter"},
    {7, "Panorama"}, {8, "Movie"},
};
// The priority refresh uses value minus one as the slot in its two-entry list, so Camera lands in
// slot 0 and PC in slot 1.
const valuename_t PRIORITIES[] = {{1, "Camera"}, {2, "PC"}};
// The storage setting has a place for two of these: 4 stands for saving to disk alone and 1 for
// saving to both. Values 2 and 3 are accepted in the camera's list but not offered.
const valuename_t MEDIA_RECORDS[] = {{1, "On"}, {2, "On RAW Only"}, {3, "On JPEG Only"}, {4, "Off"}};

// Taking the table by reference lets the compiler supply its length. The result points at a string
// literal, so the caller must not free it, and null means the value has no name.
template <size_t N>
const char* find_name(const valuename_t (&table)[N], int32_t value)
{
    for (const valuename_t& entry : table)
        if (entry.value == value)
            return entry.name;
    return nullptr;
}

// Binary search, which works only while the table stays in ascending order of code; an entry put
// in the wrong place could make lookups miss without an error. There is no rounding to a
// neighbour: 15625 gives "1/60", but 100 stops at the entry for 122, differs from it and gives
// null.
const char* exposure_time_name(int32_t value)
{
    const auto end = std::end(EXPOSURE_TIMES);
    const auto it = std::lower_bound(std::begin(EXPOSURE_TIMES), end, value,
                                     [](const valuename_t& entry, int32_t v) { return entry.value < v; });
    // A value above the last code, 2048000000, leaves the search at the end, so that test must
    // come before the entry is read.
    return it != end && it->value == value ? it->name : nullptr;
}

// Picks the table by property code, because the same number means different things in different
// properties: 1 is "Manual" as a program mode and "RAW" as an image quality. Null covers both an
// unknown property and an unknown value.
const char* value_name(uint16_t code, int32_t v)
{
    switch (code) {
    case PROP_WhiteBalance:
        return find_name(WHITE_BALANCES, v);
    case PROP_FocusMode:
        return find_name(FOCUS_MODES, v);
    case PROP_ExposureProgramMode:
        return find_name(PROGRAM_MODES, v);
    case PROP_ExposureIndex:
        return find_name(EXPOSURE_INDEXES, v);
    case PROP_ImageQuality:
        return find_name(IMAGE_QUALITIES, v);
    case PROP_FunctionMode:
        return find_name(FUNCTION_MODES, v);
    case PROP_Priority:
        return find_name(PRIORITIES, v);
    case PROP_MediaRecord:
        return find_name(MEDIA_RECORDS, v);
    case PROP_ExposureTime:
        return exposure_time_name(v);
    default:
        return nullptr;
    }
}

}  // namespace

// Tries the vendor's names first and leaves the rest to the generic text. White balance 0x8006
// becomes "Shade" here, while a value of 2 is not in the table and falls through.
void mtpfujifilm_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code)
{
    // Strings and arrays skip the tables, whose keys are single 32-bit numbers.
    if (value.type != MTPDATATYPE_STR && MtpDataType_is_number(value.type)) {
        if (const char* name = value_name(code, mtpvalue_as_s32(value))) {
            string_set_cstr(&text, name);
            return;
        }
    }
    mtpgeneric_compute_str(device, text, value, code);
}

// --- Descriptor ------------------------------------------------------------------------------------

namespace {

// The F-numbers the mounted lens offers at its present focal length (AUINT16). A zoom lens changing
// its focal length first learns the new one through LensZoomPos.
bool mtpfujifilm_update_lens_apertures(mtpdevice_t& device, mtpvalue_t& list)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    const mtppropertyinfo_t* focal = read_number(device, PROP_FocalLength, false);
    if (!focal)
        return false;
    const uint32_t length = mtpvalue_as_u32(focal->current_value);
    // The lens position is written before the list is read, since the camera's answer depends on
    // it. While the focal length stays the same, the write is skipped and just the list is
    // fetched.
    if (length != fuji.focal_length) {
        // Kept even when the write fails, so a refusing camera is not asked again until the lens moves.
        fuji.focal_length = length;
        if (!write_number(device, PROP_LensZoomPos, length))
            return false;
    }
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    uint64_t pos = 0;
    string_t text;
    string_init(&text);
    // The string is parsed only after a successful read. A failure does not return here, because
    // the text still has to be freed below.
    const bool read = mtpdevice_read(device, buffer, OP_GetDevicePropValue, mtpparams_make({PROP_LensFNumberList})) &&
                      mtpbuffer_read_string(buffer, pos, text);
    // Typed and emptied whatever the read gave, so the caller finds no stale entries after a
    // failure.
    mtpvalue_set_type(list, MTPDATATYPE_AUINT16);
    mtpvalue_clear(list);
    // Walks a comma-separated list of decimal numbers: "280,320,400" gives 280, 320 and 400. An
    // item without digits is skipped, so "280,,400" gives 280 and 400, and a trailing comma simply
    // ends the loop.
    for (const char* p = string_cstr(&text); read && *p;) {
        char* end = nullptr;
        const unsigned long number = strtoul(p, &end, 10);
        if (end != p)
            mtpvalue_array_push_u64(list, uint16_t(number));
        // The search starts at the item and not behind its digits, so other characters after a
        // number are passed over up to the next comma.
        const char* comma = strchr(p, ',');
        if (!comma)
            break;
        p = comma + 1;
    }
    string_free(&text);
    // An answer without a single number counts as a failure, which keeps the caller from replacing
    // a usable enumeration with an empty one.
    return read && mtpvalue_array_size(list) > 0;
}

// The list takes the place of the descriptor's enumeration, in the property's own array type.
void apply_apertures(mtpdevice_t& device, mtppropertyinfo_t& property)
{
    qx::MtpValue list;
    // Without a lens list the enumeration from the camera's descriptor stays as it is.
    if (!mtpfujifilm_update_lens_apertures(device, list))
        return;
    // The lens list is held as 16-bit numbers, but the property may use another width; its
    // enumeration has to match its own type, so the numbers are pushed again one by one.
    mtpvalue_set_type(property.dataset.values, MtpDataType_to_array(property.datatype));
    mtpvalue_clear(property.dataset.values);
    for (uint64_t i = 0; i < mtpvalue_array_size(list); ++i)
        mtpvalue_array_push_u64(property.dataset.values, mtpvalue_array_u32_at(list, i));
    mtpfujifilmstate_t& fuji = device.fujifilm;
    // The last list is kept for comparison, and the descriptor version moves only when the lens
    // offers something different. Bindings compare that version with their stamp, so a zoom that
    // changes the apertures rebuilds the choices, while a poll with the same list does not.
    if (!mtpvalue_equal(list, fuji.apertures)) {
        mtpvalue_copy(fuji.apertures, list);
        property.desc_version.increment();
    }
}

// A property whose enumeration is empty offers its current value, so its binding shows something.
// A camera may declare a property as a list (an array type): a list is no single choice, so such a
// property is taken with no choices at all. fresh: the camera's descriptor was parsed in this read
// (an unchanged one is not), so the line comes once per descriptor and not on every poll.
void mtpfujifilm_fill_enumeration(mtpdevice_t& device, mtppropertyinfo_t& obj, bool fresh)
{
    mtpvalue_t& values = obj.dataset.values;
    // Choices that came from the camera or the lens are left alone; the current value is just a
    // stand-by for an empty list.
    if (mtpvalue_array_size(values) > 0)
        return;
    const mtpvalue_t& current = obj.current_value;
    if (current.type != MTPDATATYPE_STR && !MtpDataType_is_number(current.type)) {
        if (fresh) {
            mtpcodetext_t scratch;
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "%s] PTP property %s is a list (%s) without values to choose from: no choice offered",
                       device_name(device),
                       mtpspec_code_text(mtpspec_property_name(device.protocol, obj.property_code), obj.property_code,
                                         &scratch),
                       string_cstr(MtpDataType_to_string(MtpDataType(current.type))));
        }
        return;
    }
    // A type of 0 means the descriptor gave the enumeration no type, so it is derived from the
    // current value. A current number of 5 then ends up as a list holding just 5.
    if (values.type == 0)
        mtpvalue_set_type(values, MtpDataType_to_array(current.type));
    qx_ASSERT(obj.dataset.values.type == MtpDataType_to_array(obj.current_value.type));
    // An enumeration already typed for other elements stays empty, as a push would put a value of
    // the wrong kind into it.
    if (values.type != MtpDataType_to_array(current.type))
        return;
    if (current.type == MTPDATATYPE_STR)
        mtpvalue_array_push_string(values, current.str);
    else
        mtpvalue_array_push_u64(values, mtpvalue_as_u64(current));
}

// Gives 0 when the mode is missing, not yet valid or not a number. As 0 is none of the modes the
// hook tests for, an unknown mode makes both aperture and exposure time read-only.
int32_t program_mode(mtpdevice_t& device)
{
    const mtppropertyinfo_t* mode = mtpdevice_find_property(device, PROP_ExposureProgramMode);
    return mode && mode->is_valid && MtpDataType_is_number(mode->datatype) ? mtpvalue_as_s32(mode->current_value) : 0;
}

}  // namespace

// Runs the generic read and then adjusts the result in a fixed order: lens apertures, the stand-by
// enumeration, the write flag. A failed generic read returns before these adjustments.
bool mtpfujifilm_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& property)
{
    // Copied before the read, because a difference afterwards is the sign that a new descriptor
    // was parsed.
    const qx::Version parsed = property.desc_version;
    if (!mtpgeneric_read_devicepropdesc(device, property))
        return false;
    const uint16_t code = property.property_code;
    // Has to come before the enumeration is filled; otherwise an empty list would first receive
    // the current aperture as its one choice.
    if (code == PROP_FNumber && MtpDataType_is_number(property.datatype))
        apply_apertures(device, property);
    // For the aperture the version may also have moved through the lens list, but then the
    // enumeration has entries and this call returns without logging.
    mtpfujifilm_fill_enumeration(device, property, property.desc_version != parsed);
    // These two keep the write flag the camera gave them. Under the rule below, priority would be
    // locked while the camera holds it, and the computer could not take control through this
    // setting.
    if (code == PROP_Priority || code == PROP_MediaRecord)
        return true;
    // The camera accepts writes only while the computer holds priority and live view is off; in the
    // semi-automatic modes it sets the other exposure value itself.
    bool writeable = !device.camera.liveview.is_enabled && device.fujifilm.priority != PRIORITY_Camera;
    const int32_t mode = program_mode(device);
    // Manual mode leaves both exposure values open. Mode 3 allows the aperture but not the time,
    // mode 4 the reverse, and mode 6 neither; other properties do not depend on the mode.
    if (mode != 1) {
        if (code == PROP_FNumber)
            writeable = writeable && mode == 3;
        else if (code == PROP_ExposureTime)
            writeable = writeable && mode == 4;
    }
    // The computed flag replaces the one from the descriptor. A change moves the value version and
    // not the descriptor version, because the refresh functions here pass the flag on together
    // with the value; the list of choices is unaffected.
    if (uint8_t(writeable) != property.getset) {
        property.getset = writeable ? 1 : 0;
        property.value_version.increment();
    }
    return true;
}

// --- Bindings --------------------------------------------------------------------------------------

namespace {

// Reports and nothing more: the callers go on with a default slot or skip the entry.
void log_invalid(mtpdevice_t& device, const char* what, int64_t value)
{
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Fujilfilm %s invalid: %d", device_name(device), what,
               int(value));
}

// Range texts with the enumeration position of each one's value (-1 until found).
void set_range(mtpdevice_t& device, mtpcameraproperty_t& binding, std::initializer_list<const string_t*> names,
               const array_t<int32_t>& raw)
{
    // The names and the raw positions run in parallel, so entry 0 of one belongs to entry 0 of the
    // other. An empty raw list is passed where there is no camera property behind the setting.
    stringarray_t range;
    stringarray_init(range);
    for (const string_t* name : names)
        stringarray_append(range, string_make_n(string_cstr(name), string_length(name)));
    mtpcameraproperty_set_range(binding, device, range, raw);
    stringarray_free(range);
}

// Translates a choice in the range into a position in the camera's enumeration. With positions
// {-1, 0}, choice 0 is refused because the camera does not list it, and choice 1 gives 0. The
// output may hold -1 after a refusal, so callers must go by the return value.
bool raw_index(const mtpcameraproperty_t& binding, uint64_t index, int32_t& raw)
{
    if (index >= array_size(binding.raw_values) || index >= stringarray_size(binding.base->range))
        return false;
    raw = *array_get(binding.raw_values, index);
    return raw >= 0;
}

// Derives the target from the text just put in the setting, so the two agree. Text that names no
// valid target leaves the previous one in force.
void store_storage_target(mtpdevice_t& device, const cameraproperty_t& slot)
{
    const StorageTarget target = StorageTarget_from_string(&slot.value);
    if (StorageTarget_is_valid(target))
        device.storage_target = target;
}

// Supplies the vendor's text function along with the pair, so a new binding cannot be left without
// it. A setting driven by a single property passes PROP_NONE as the second code.
void bind(mtpdevice_t& device, CameraPropertyType type, uint16_t code, uint16_t code2, mtpbinding_refresh_t refresh,
          mtpbinding_apply_index_t apply)
{
    mtpgeneric_bind_vendor(device.camera_properties[type], code, code2, refresh, apply, mtpfujifilm_compute_str);
}

}  // namespace

void mtpfujifilm_bind_properties(mtpdevice_t& device)
{
    // Covers the settings that keep their standard binding as well, so their values get the
    // vendor's names too.
    for (mtpcameraproperty_t& binding : device.camera_properties)
        binding.compute_str = mtpfujifilm_compute_str;
    // Control mode and storage are bound without asking whether the camera has the property; their
    // refresh and apply functions make that check themselves.
    bind(device, CAMERAPROPERTYTYPE_ControlMode, PROP_Priority, PROP_NONE, mtpfujifilm_refresh_priority,
         mtpfujifilm_apply_priority);
    bind(device, CAMERAPROPERTYTYPE_Storage, PROP_MediaRecord, PROP_NONE, mtpfujifilm_refresh_media_record,
         mtpfujifilm_apply_media_record);
    bind(device, CAMERAPROPERTYTYPE_Quality, PROP_ImageQuality, PROP_ImageSize, mtpfujifilm_refresh_quality,
         mtpfujifilm_apply_quality);
    // Without the property the setting keeps the binding it already had; the same holds for the
    // colour tuning below.
    if (has_prop(device, PROP_FunctionMode))
        bind(device, CAMERAPROPERTYTYPE_DriveMode, PROP_FunctionMode, PROP_NONE, mtpgeneric_refresh_property,
             mtpgeneric_apply_property);
    if (has_prop(device, PROP_WBColorTuning))
        bind(device, CAMERAPROPERTYTYPE_ColourTemperature, PROP_WBColorTuning, PROP_NONE, mtpgeneric_refresh_property,
             mtpgeneric_apply_property);
}

bool mtpfujifilm_refresh_priority(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    mtppropertyinfo_t* property = has_prop(device, PROP_Priority)
                                      ? read_number(device, PROP_Priority, false)
                                      : nullptr;
    if (!property)
        return false;
    // The choices are rebuilt only when the descriptor version differs from the binding's stamp.
    // The value has a stamp of its own below, so a changed value does not rebuild the list.
    if (mtpversion_sync(binding.desc_stamp, property->desc_version)) {
        array_t<int32_t> raw;
        array_init(raw);
        // Slot 0 is for the camera and slot 1 for the computer, both unavailable until found. An
        // enumeration of {2, 1} gives positions {1, 0}: choosing the computer then writes position
        // 0.
        array_push(raw, int32_t(-1));
        array_push(raw, int32_t(-1));
        const uint64_t n = mtpvalue_array_size(property->dataset.values);
        for (uint64_t i = 0; i < n; ++i) {
            const int64_t v = mtpvalue_array_s64_at(property->dataset.values, i);
            if (v == PRIORITY_Camera || v == PRIORITY_PC)
                *array_at(raw, uint64_t(v - 1)) = int32_t(i);
            else
                log_invalid(device, "priority", v);
        }
        // The names must stand in the same order as the slots filled above.
        set_range(device, binding, {ControlMode_to_string(CONTROLMODE_Camera), ControlMode_to_string(CONTROLMODE_App)},
                  raw);
        array_free(raw);
    }
    if (mtpversion_sync(binding.value_stamp, property->value_version)) {
        const int32_t v = mtpvalue_as_s32(property->current_value);
        if (v != PRIORITY_Camera && v != PRIORITY_PC)
            log_invalid(device, "priority", v);
        // A value that is neither of the two is shown as camera control after being logged.
        mtpcameraproperty_set_value_index(binding, device, v == PRIORITY_PC ? 1 : 0, property->getset != 0);
        // The descriptor hook reads this when it works out whether other properties can be
        // written.
        device.fujifilm.priority = int16_t(v);
    }
    return true;
}

bool mtpfujifilm_apply_priority(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    const mtppropertyinfo_t* property = has_prop(device, PROP_Priority)
                                            ? read_number(device, PROP_Priority, false)
                                            : nullptr;
    int32_t raw = -1;
    // Refuses a choice the camera does not list before anything is sent.
    if (!property || !raw_index(binding, index, raw))
        return false;
    if (!mtpdevice_write_property_index(device, PROP_Priority, uint64_t(raw)))
        return false;
    // Looked up again and checked against its size again, since the earlier pointer and list were
    // obtained before the write.
    property = mtpdevice_find_property(device, PROP_Priority);
    if (property && uint64_t(raw) < mtpvalue_array_size(property->dataset.values)) {
        const int16_t v = int16_t(mtpvalue_array_s64_at(property->dataset.values, uint64_t(raw)));
        // Stored at once and not at the next refresh, so that the work queued below already sees
        // the new owner when write flags are computed.
        device.fujifilm.wanted_priority = v;
        device.fujifilm.priority = v;
    }
    // A change of priority affects whether other properties can be written, so the bindings are
    // queued for another look and availability is brought up to date.
    mtpfujifilm_queue_bindings(device, true);
    mtpfujifilm_update_availability(device);
    return true;
}

bool mtpfujifilm_refresh_media_record(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    const string_t* disk = StorageTarget_to_string(STORAGETARGET_Disk);
    const string_t* both = StorageTarget_to_string(STORAGETARGET_Both);
    if (!has_prop(device, PROP_MediaRecord)) {
        // A camera without this property gets one fixed, read-only choice, saving to disk. The
        // empty range marks the first call; later calls find it filled and change nothing.
        if (stringarray_is_empty(binding.base->range)) {
            array_t<int32_t> none;
            array_init(none);
            set_range(device, binding, {disk}, none);
            array_free(none);
            mtpcameraproperty_set_value_index(binding, device, 0, false);
            device.storage_target = STORAGETARGET_Disk;
        }
        return true;
    }
    mtppropertyinfo_t* property = read_number(device, PROP_MediaRecord, false);
    if (!property)
        return false;
    if (mtpversion_sync(binding.desc_stamp, property->desc_version)) {
        array_t<int32_t> raw;
        array_init(raw);
        // Slot 0 is disk alone and slot 1 is both. An enumeration of {1, 2, 3, 4} gives positions
        // {3, 0}, as value 4 sits at position 3 and value 1 at position 0.
        array_push(raw, int32_t(-1));
        array_push(raw, int32_t(-1));
        const uint64_t n = mtpvalue_array_size(property->dataset.values);
        for (uint64_t i = 0; i < n; ++i) {
            const int64_t v = mtpvalue_array_s64_at(property->dataset.values, i);
            if (v == 4)
                *array_at(raw, 0) = int32_t(i);
            else if (v == 1)
                *array_at(raw, 1) = int32_t(i);
            else if (v != 2 && v != 3)
                log_invalid(device, "media record", v);
        }
        set_range(device, binding, {disk, both}, raw);
        array_free(raw);
    }
    if (mtpversion_sync(binding.value_stamp, property->value_version)) {
        const int32_t v = mtpvalue_as_s32(property->current_value);
        // Here 2 and 3 are logged, unlike in the list above, because a current value has to be
        // shown in one of the two slots; anything but 1 is shown as disk.
        if (v != 1 && v != 4)
            log_invalid(device, "media record", v);
        mtpcameraproperty_set_value_index(binding, device, v == 1 ? 1 : 0, property->getset != 0);
        // Must follow the line that sets the index, as the target is read from the setting's new
        // text.
        store_storage_target(device, *binding.base);
    }
    return true;
}

bool mtpfujifilm_apply_media_record(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    // With no property to write, the choice is kept on the computer: the setting and the storage
    // target change, and nothing is sent to the camera.
    if (!has_prop(device, PROP_MediaRecord)) {
        if (!mtpcameraproperty_set_value_index(binding, device, index, true))
            return false;
        store_storage_target(device, *binding.base);
        return true;
    }
    int32_t raw = -1;
    if (!read_number(device, PROP_MediaRecord, false) || !raw_index(binding, index, raw))
        return false;
    // Without a card, a choice other than disk is turned into disk instead of being refused. With
    // positions {3, 0} a request for both writes position 3, and the caller gets the result of
    // that write. The warning names the choice that was asked for.
    if (device.camera.num_cards == 0 && index != 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] no memory card present so unable to set storage mode: %s",
                   device_name(device), string_cstr(&stringarray_get(binding.base->range, index)));
        // Fails when the camera does not list the disk choice either, so there is nothing to fall
        // back on.
        if (!raw_index(binding, 0, raw))
            return false;
    }
    // The setting's text and the storage target are not touched here; the refresh sets them from
    // the value the camera reports.
    return mtpdevice_write_property_index(device, PROP_MediaRecord, uint64_t(raw));
}

// What is particular to this camera lies in the bind step, which supplies the quality and size
// codes and the text function; the generic refresh does the rest.
bool mtpfujifilm_refresh_quality(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    return mtpgeneric_refresh_quality(device, binding);
}

// The index is handed on unchecked, so its range and its meaning are left to the generic apply.
bool mtpfujifilm_apply_quality(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    return mtpgeneric_apply_quality(device, binding, index);
}
