// The Sony value texts: what users see for every property value of both Sony protocols (ranges, values,
// the "PTP property value" log lines and the quality texts). Texts are the system's own and are kept as
// presets and the External API know them, misspellings included. Anything not listed here falls to the
// generic formatter.
#include "qx/mtp/mtpsony.h"

#include "mtpsony_internal.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpgeneric.h"

using namespace sony;

namespace {

// One row of a value table. A value may appear once per table, while several values may share the
// same text.
struct valuetext_t {
    uint32_t value;
    const char* text;
};

// Scans the table from the top and stops at the first row whose value is equal, so a duplicate
// value further down would have no effect. N is deduced from the array itself, so a table can grow
// without a length to maintain. On a miss text is left as it was and false is returned, which lets
// the callers go on to the generic formatter.
template <size_t N>
bool lookup(string_t& text, const valuetext_t (&table)[N], uint32_t value)
{
    for (const valuetext_t& row : table)
        if (row.value == value) {
            string_set_cstr(&text, row.text);
            return true;
        }
    return false;
}

// The combined rows are the RAW code plus a JPEG code: 16 + 2 = 18 is "RAW + JPEG Basic" and 16 +
// 4 = 20 is "RAW + JPEG Fine".
const valuetext_t COMPRESSION[] = {{2, "JPEG Basic"},        {3, "JPEG Normal"},       {4, "JPEG Fine"},
                                   {16, "RAW"},              {18, "RAW + JPEG Basic"}, {19, "RAW + JPEG Normal"},
                                   {20, "RAW + JPEG Fine"}};
const valuetext_t FOCUS_MODE[] = {{0x8004, "AF Continuous"}, {0x8005, "AF Auto"}, {0x8006, "AF DMF"}};
const valuetext_t METERING[] = {{0x8001, "Matrix"}, {0x8002, "Center Weighted"},    {0x8003, "Average"},
                                {0x8004, "Spot"},   {0x8005, "Spot Large"},         {0x8006, "Highlight Weighted"}};
// Several codes lead to the same text, for example 0x10002, 0x78050 and 0x98059 all read
// "Program". The text therefore cannot be turned back into one code.
const valuetext_t PROGRAM[] = {{0x10002, "Program"},          {0x78050, "Program"},
                               {0x98059, "Program"},          {0x20003, "Aperture Priority"},
                               {0x78501, "Aperture Priority"}, {0x9850A, "Aperture Priority"},
                               {0x30004, "Shutter Priority"}, {0x78052, "Shutter Priority"},
                               {0x9805B, "Shutter Priority"}, {0x78053, "Manual"},
                               {0x9805C, "Manual"},           {0x48000, "AUTO"},
                               {0x68041, "Panorama"}};
// Most modes have two rows, one with and one without high bits, such as 0x8010 and 0x18010. The
// caller compares all 32 bits and masks nothing, so each form needs its own row.
const valuetext_t DRIVE[] = {{1, "Single Frame"},
                             {2, "Continuous High Speed"},
                             {0x10002, "Continuous High Speed"},
                             {0x8010, "Continuous High Speed +"},
                             {0x18010, "Continuous High Speed +"},
                             {0x8015, "Continuous Medium Speed"},
                             {0x18015, "Continuous Medium Speed"},
                             {0x8012, "Continuous Low Speed"},
                             {0x18012, "Continuous Low Speed"},
                             {0x8003, "Self Timer 5s"},
                             {0x38003, "Self Timer 5s"},
                             {0x8004, "Self Timer 10s"},
                             {0x38004, "Self Timer 10s"},
                             {0x8005, "Self Timer 2s"},
                             {0x38005, "Self Timer 2s"},
                             {0x8018, "WB Bracket Low Speed"},
                             {0x68018, "WB Bracket Low Speed"},
                             {0x8028, "WB Bracket High Speed"},
                             {0x68028, "WB Bracket High Speed"},
                             {0x8019, "DRO Bracket Low Speed"},
                             {0x78019, "DRO Bracket Low Speed"},
                             {0x8029, "DRO Bracket High Speed"},
                             {0x68029, "DRO Bracket High Speed"}};
// Shared by both protocols: alpha_text uses it for PROP_ImageSize and mtpumc_compute_str for
// PROP_UMC_ImageSize. A change here shows in both.
const valuetext_t SIZE[] = {{1, "Large"}, {2, "Medium"}, {3, "Small"}};
// 17 is 1 and 16 together, hence "Both".
const valuetext_t STORAGE[] = {{1, "Disk"}, {16, "Card"}, {17, "Both"}};
const valuetext_t PX_STATUS[] = {{0, "Off"}, {1, "On"}};
const valuetext_t JPEG_QUALITY[] = {{1, "Extra Fine"}, {2, "Fine"}, {3, "Standard"}};
const valuetext_t FILE_FORMAT[] = {{1, "RAW"}, {2, "RAW + JPEG"}, {3, "JPEG"}};

// The two timers have the same codes as in DRIVE but other wording, so the tables cannot be merged
// without changing what users see.
const valuetext_t UMC_DRIVE[] = {{1, "Single Frame"},
                                 {0x8004, "10s Timer"},
                                 {0x8005, "2s Timer"},
                                 {0x8013, "Continuous"},
                                 {0x8014, "Speed Priority Continuous"}};
const valuetext_t UMC_ASPECT[] = {{1, "3:2"}, {2, "16:9"}};
const valuetext_t UMC_WHITE_BALANCE[] = {{2, "AUTO"},
                                         {4, "Daylight"},
                                         {6, "Tungsten"},
                                         {0x8002, "Fluorescent Cool White"},
                                         {0x8003, "Fluorsecent Day White"},
                                         {0x8004, "Fluorsecent Daylight"},
                                         {0x8010, "Cloudy"},
                                         {0x8012, "Custom Colour Temp"}};
// The codes do not mean the same as in COMPRESSION: 3 is "JPEG Fine" here and "JPEG Normal" there.
const valuetext_t UMC_COMPRESSION[] = {{2, "JPEG Normal"}, {3, "JPEG Fine"}, {19, "RAW + JPEG Normal"}};
// Keys are thousandths of a stop in 16 bits, with negative values in two's complement: 0xFED4 is
// 65236, and 65236 - 65536 = -300, so "-0.3". Look these up with the value cut to 16 bits,
// otherwise a sign-extended negative finds no row.
const valuetext_t UMC_EXPOSURE_COMPENSATION[] = {
    {0, "0.0"},      {300, "0.3"},    {700, "0.7"},    {1000, "1.0"},   {1300, "1.3"},   {1700, "1.7"},
    {2000, "2.0"},   {2300, "2.3"},   {2700, "2.7"},   {3000, "3.0"},   {0xF448, "-3.0"}, {0xF574, "-2.7"},
    {0xF704, "-2.3"}, {0xF830, "-2.0"}, {0xF95C, "-1.7"}, {0xFAEC, "-1.3"}, {0xFC18, "-1.0"}, {0xFD44, "-0.7"},
    {0xFED4, "-0.3"}};
// The value 1 for "MF" is also what mtpumc_is_manual_focus tests for; keep the two in step.
const valuetext_t UMC_FOCUS_MODE[] = {{1, "MF"}, {2, "AF Single"}, {0x8004, "AF Continuous"}};
const valuetext_t UMC_EXPOSURE_MODE[] = {{1, "Manual"},
                                         {2, "Program"},
                                         {3, "Aperture Priority"},
                                         {4, "Shutter Priority"},
                                         {0x8000, "Intelligent AUTO"},
                                         {0x8001, "Superior AUTO"},
                                         {0x8050, "Movie Program"},
                                         {0x8051, "Movie Aperture Priority"},
                                         {0x8052, "Movie Shutter Priority"},
                                         {0x8053, "Movie Manual"},
                                         {0x8054, "Movie Intelligent AUTO"}};
const valuetext_t UMC_SAVE_MEDIA[] = {{1, "Disk"}, {2, "Card"}};
const valuetext_t UMC_BATTERY[] = {{1, "USB"}, {14, "Battery & USB"}};

// High 16 bits n, low 16 bits d: 1/d when n is 1, else n tenths of a second.
void shutter_speed(string_t& text, uint32_t v)
{
    // 0x000100FA splits into n = 1 and d = 250 and gives "1/250"; 0x012C000A has n = 300 and gives
    // "30"; 0x0019000A has n = 25 and gives "2.5". The low half d is used only in the fraction
    // form.
    const uint32_t n = v >> 16, d = v & 0xFFFF;
    // The fraction has to be tested first, since n = 1 would otherwise reach the last branch and
    // print "0.1" whatever d holds.
    if (n == 1)
        string_format(&text, "%u/%u", 1u, d);
    else if (n % 10 == 0)
        string_format(&text, "%u", n / 10);
    else
        string_format(&text, "%.1f", double(float(n) / 10.0f));
}

// The Sony Alpha codes of the 0xD2xx block; false when the code or value has no text here.
bool alpha_text(string_t& text, const mtpvalue_t& value, uint16_t code)
{
    // The value is taken both signed and unsigned: the colour temperature and zoom scale keep
    // their sign, while the ISO mask and the hexadecimal zoom info work on the plain bits.
    const int32_t v = mtpvalue_as_s32(value);
    const uint32_t u = mtpvalue_as_u32(value);
    switch (code) {
    case PROP_ImageSize:
        return lookup(text, SIZE, uint32_t(v));
    case PROP_ShutterSpeed:
        shutter_speed(text, u);
        return true;
    case PROP_ColourTemperature:
        string_format(&text, "%dK", v);
        return true;
    case PROP_ISO:
        // Only the low 24 bits count, and all of them set means automatic. 0x01000064 prints
        // "100", because the top byte is dropped before the comparison and the output alike.
        if ((u & 0xFFFFFF) == 0xFFFFFF)
            string_set_cstr(&text, "AUTO");
        else
            string_format(&text, "%u", u & 0xFFFFFF);
        return true;
    case PROP_StorageMode:
        return lookup(text, STORAGE, uint32_t(v));
    case PROP_PXShootStatus:
        return lookup(text, PX_STATUS, u);
    case PROP_PXPhotos:
        string_format(&text, "%u photos", u);
        return true;
    case PROP_PXShootingInterval:
        // Both ends of the range are special and must be caught before the plain seconds: 0 is
        // "0.5s" and 0xFFFF is "Shortest", while 5 gives "5s".
        if (u == 0)
            string_set_cstr(&text, "0.5s");
        else if (u == 0xFFFF)
            string_set_cstr(&text, "Shortest");
        else
            string_format(&text, "%us", u);
        return true;
    case PROP_JPEGQuality:
        return lookup(text, JPEG_QUALITY, uint32_t(v));
    case PROP_FileFormat:
        return lookup(text, FILE_FORMAT, uint32_t(v));
    case PROP_ZoomScale:
        // The scale comes in thousandths, so 1500 gives "1.5".
        string_format(&text, "%.1f", double(float(v) / 1000.0f));
        return true;
    case PROP_ZoomInfo:
        // Shown undivided as eight hexadecimal digits with leading zeros, so 0x1A prints
        // "0000001A".
        string_format(&text, "%08X", u);
        return true;
    default:
        return false;
    }
}

}  // namespace

// Picks a table by property code, then falls back to mtpgeneric_compute_str for everything that
// found no text: strings, arrays, unknown codes, and known codes with a value outside their table.
// A new camera value therefore still gets an output, only without a Sony name.
void mtpsony_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code)
{
    bool done = false;
    if (value.type != MTPDATATYPE_STR && !MtpDataType_is_array(value.type)) {
        // All 32 bits go into the comparison here, unlike in mtpumc_compute_str, which cuts the
        // value to the width of the property first.
        const uint32_t v = uint32_t(mtpvalue_as_s32(value));
        switch (code) {
        case PROP_CompressionSetting:
            done = lookup(text, COMPRESSION, v);
            break;
        case PROP_FocusMode:
            done = lookup(text, FOCUS_MODE, v);
            break;
        case PROP_ExposureMeteringMode:
            done = lookup(text, METERING, v);
            break;
        case PROP_ExposureProgramMode:
            done = lookup(text, PROGRAM, v);
            break;
        case PROP_StillCaptureMode:
            done = lookup(text, DRIVE, v);
            break;
        default:
            // The 0xD2xx codes mean other things to other protocols.
            done = device.protocol == MTPPROTOCOL_SonyAlpha && alpha_text(text, value, code);
            break;
        }
    }
    // Also reached when a table was searched in vain, because done then holds the false from
    // lookup.
    if (!done)
        mtpgeneric_compute_str(device, text, value, code);
}

// Works like mtpsony_compute_str, but with the UMC codes and with each value masked to 8 or 16
// bits before most lookups. It also handles one array property, the zoom info, ahead of the
// generic fallback.
void mtpumc_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code)
{
    bool done = false;
    const bool scalar = value.type != MTPDATATYPE_STR && !MtpDataType_is_array(value.type);
    // Strings and arrays are not read as numbers; 0 merely stands in, and the switch below does
    // not use it for them.
    const uint32_t u = scalar ? mtpvalue_as_u32(value) : 0;
    // Cutting off the upper bits lets a sign-extended value match its row: 0xFFFFFED4 becomes
    // 0xFED4, which is "-0.3" in the exposure table.
    const uint32_t u16 = u & 0xFFFF, u8 = u & 0xFF;
    // Code 0 sends strings and arrays to the default branch, so no case below has to check the
    // type again.
    switch (scalar ? code : 0) {
    case PROP_UMC_DriveMode:
        done = lookup(text, UMC_DRIVE, u16);
        break;
    case PROP_UMC_AspectRatio:
        done = lookup(text, UMC_ASPECT, u8);
        break;
    case PROP_UMC_ImageSize:
        done = lookup(text, SIZE, u8);
        break;
    case PROP_UMC_WhiteBalance:
        done = lookup(text, UMC_WHITE_BALANCE, u16);
        break;
    case PROP_UMC_CompressionSetting:
        done = lookup(text, UMC_COMPRESSION, u8);
        break;
    case PROP_UMC_ExposureCompensation:
        done = lookup(text, UMC_EXPOSURE_COMPENSATION, u16);
        break;
    case PROP_UMC_FNumber:
        // The f-number comes in hundredths: 800 divides evenly and gives "8", 280 gives "2.8".
        if (u16 % 100 == 0)
            string_format(&text, "%d", int(u16 / 100));
        else
            string_format(&text, "%.1f", double(float(u16) / 100.0f));
        done = true;
        break;
    case PROP_UMC_FocusMode:
        done = lookup(text, UMC_FOCUS_MODE, u16);
        break;
    case PROP_UMC_ExposureMode:
        done = lookup(text, UMC_EXPOSURE_MODE, u16);
        break;
    case PROP_UMC_SaveMedia:
        done = lookup(text, UMC_SAVE_MEDIA, u16);
        break;
    case PROP_UMC_ShutterSpeed:
        // This has to come before shutter_speed, which would split 0xFFFFFFFE into n = 65535 and
        // print "6553.5".
        if (u == 0xFFFFFFFE)
            string_set_cstr(&text, "Bulb");
        else
            shutter_speed(text, u);
        done = true;
        break;
    case PROP_UMC_ColourTemperature:
        string_format(&text, "%dK", int(u16));
        done = true;
        break;
    case PROP_UMC_BatteryLevelIndicator:
        done = lookup(text, UMC_BATTERY, u8);
        break;
    case PROP_UMC_ISO:
        // The whole value is compared, without the 24-bit mask that the Alpha ISO uses.
        if (u == 0xFFFFFF)
            string_set_cstr(&text, "AUTO");
        else
            string_format(&text, "%d", int32_t(u));
        done = true;
        break;
    default:
        break;
    }
    // The zoom info is a byte array, so the switch on scalar values cannot deal with it. The size
    // check protects the read of element 0; an empty array goes to the generic formatter. A first
    // byte of 42 gives "42 %".
    if (!done && code == PROP_UMC_ZoomInfo && value.type == MTPDATATYPE_AUINT8 && mtpvalue_array_size(value) >= 1) {
        string_format(&text, "%u %%", mtpvalue_array_u32_at(value, 0));
        done = true;
    }
    if (!done)
        mtpgeneric_compute_str(device, text, value, code);
}
