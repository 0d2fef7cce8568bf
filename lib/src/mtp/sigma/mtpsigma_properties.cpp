// Sigma fp camera properties: the fifteen bindings built on the settings cache (no PTP property is
// bound), the exposure code bytes and the display names of every value.
#include "mtpsigma_internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace mtpsigma;

// --- Exposure code bytes and value names -----------------------------------------------------------

uint8_t mtpsigma_encode_apex(double value, int32_t offset)
{
    // Counts in whole thirds, so a half step is rounded to a third: 0.5 gives t = 2 and is encoded
    // as 2/3.
    const int64_t t = int64_t(std::round(value * 3.0));
    // Floor division, where plain / would truncate toward zero. The remainder r then stays within
    // 0..2 for negative values too and can index FRACTION. For -1/3, t is -1, q is -1 and r is 2,
    // meaning -1 plus 2/3.
    const int64_t q = t >= 0 ? t / 3 : -((-t + 2) / 3);
    const int64_t r = t - 3 * q;
    static const uint8_t FRACTION[3] = {0, 3, 5};
    // The whole stops plus the offset go into the upper five bits and the fraction code into the
    // lower three. Aperture value 5 with offset 1 gives 6 << 3 = 0x30; -1/3 with offset 0 gives
    // 0xF8 | 5 = 0xFD. The unsigned cast keeps the shift of a negative sum well defined.
    return uint8_t((uint64_t(offset + q) << 3) & 0xFF) | FRACTION[r];
}

// The inverse of mtpsigma_encode_apex, except that it also reads low bits 4 as a half, which the
// encoder does not write. Other low bits without a fraction of their own count as zero.
double mtpsigma_decode_apex(uint8_t code, int32_t offset)
{
    // The code is read as signed, so the upper half of the byte range gives stops below zero
    // before the offset is taken off. 0xFD is -3, its low bits are 5, and (-3 - 5) / 8 + 2/3 is
    // -1/3.
    const int32_t s = int8_t(code);
    const int32_t low = s & 7;
    const double fraction = low == 3 ? 1.0 / 3.0 : low == 4 ? 0.5 : low == 5 ? 2.0 / 3.0 : 0.0;
    return double(s - low) / 8.0 - offset + fraction;
}

namespace {

// Ties one exposure property to its places in the protocol: field is what apply writes,
// settings_byte is where the current code is read, range selects the record with the limits, and
// offset is the bias added to the APEX value before it becomes a code.
struct exposure_t {
    uint8_t field;  // of data group 1
    int32_t offset;
    uint8_t settings_byte;
    uint8_t range;  // index into the range records
};

// Gives nullptr for a type past the exposure values, which the refresh and apply functions turn
// into false.
const exposure_t* mtpsigma_exposure_of(uint8_t type)
{
    // Indexed by the property type, so the rows must follow the enum: aperture, shutter speed,
    // ISO, exposure compensation. Their offsets 1, 7, -1 and 0 must equal the ones
    // mtpsigma_value_name decodes with, or the names would be shifted by whole stops.
    static const exposure_t ROWS[4] = {{1, 1, 2, 0}, {0, 7, 1, 1}, {4, -1, 4, 2}, {5, 0, 5, 3}};
    return type <= CAMERAPROPERTYTYPE_Exposure ? &ROWS[type] : nullptr;
}

// Finds the closest entry by ratio rather than by difference, because the tables grow
// geometrically: a linear distance would favour the smaller neighbour. Equal distances keep the
// earlier entry, and an x of zero gives index 0 since no distance is below infinity.
template <size_t N>
size_t mtpsigma_nearest(double x, const double (&table)[N])
{
    size_t best = 0;
    double best_d = INFINITY;
    for (size_t i = 0; i < N; ++i) {
        const double d = std::fabs(std::log(x / table[i]));
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

// The nominal values that names are taken from. A decoded code is an exact power of two, such as
// 2.828, and is shown as the nearest nominal one, 2.8.
const double APERTURES[] = {1.0, 1.1, 1.2, 1.4, 1.6, 1.8, 2.0, 2.2, 2.5, 2.8, 3.2, 3.5, 4.0, 4.5, 5.0, 5.6, 6.3,
                            7.1, 8.0, 9.0, 10,  11,  13,  14,  16,  18,  20,  22,  25,  29,  32,  36,  40,  45};
const double ISOS[] = {6,    8,    10,   12,    16,    20,    25,    32,    40,    50,    64,
                       80,   100,  125,  160,   200,   250,   320,   400,   500,   640,   800,
                       1000, 1250, 1600, 2000,  2500,  3200,  4000,  5000,  6400,  8000,  10000,
                       12800, 16000, 20000, 25600, 32000, 40000, 51200, 64000, 80000, 102400};
const double LONG_TIMES[] = {30, 25, 20, 15, 13, 10, 8, 6, 5, 4, 3.2, 2.5, 2, 1.6, 1.3, 1, 0.8, 0.6};
// Denominators kept as text, so that the name shows them exactly as written here while
// mtpsigma_shutter_name parses them for the comparison.
const char* const SHORT_TIMES[] = {"2",   "2.5", "3",   "4",    "5",    "6",    "8",    "10",   "13",   "15",
                                   "20",  "25",  "30",  "40",   "50",   "60",   "80",   "100",  "125",  "160",
                                   "200", "250", "320", "400",  "500",  "640",  "800",  "1000", "1250", "1600",
                                   "2000", "2500", "3200", "4000", "5000", "6400", "8000"};

// Joins both tables into one list of seconds, so that the nearest time is found across the border
// between them. 2^-7 is 1/128 s, which is nearest to 1/125.
bool mtpsigma_shutter_name(double seconds, string_t* out)
{
    constexpr size_t NL = std::size(LONG_TIMES), NS = std::size(SHORT_TIMES);
    double times[NL + NS];
    for (size_t i = 0; i < NL; ++i)
        times[i] = LONG_TIMES[i];
    for (size_t i = 0; i < NS; ++i)
        times[NL + i] = 1.0 / strtod(SHORT_TIMES[i], nullptr);
    const size_t i = mtpsigma_nearest(seconds, times);
    // The long times come first in the joined list, so an index below NL is a time in seconds and
    // the rest, less NL, index the fractions.
    if (i < NL)
        return string_format(out, "%g\"", LONG_TIMES[i]);
    return string_format(out, "1/%s", SHORT_TIMES[i - NL]);
}

// Returns the matching text or nullptr. The pointer outlives the temporary list because the
// callers pass string literals.
const char* table_name(uint8_t code, std::initializer_list<std::pair<uint8_t, const char*>> names)
{
    for (const auto& n : names)
        if (n.first == code)
            return n.second;
    return nullptr;
}

}  // namespace

// Turns a code byte into its display text. False means the code has no name; the refresh functions
// use this to leave such a code out of a range.
bool mtpsigma_value_name(uint8_t type, uint8_t code, string_t* out)
{
    const char* text = nullptr;
    switch (type) {
    case CAMERAPROPERTYTYPE_Aperture: {
        if (code == 0)
            return false;
        // The decoded value is in stops and the f-number is 2^(value / 2). Code 0x20 decodes to 4
        // - 1 = 3, 2^1.5 is 2.83, and the name is "2.8"; whole numbers lose their decimal, so f/4
        // is "4".
        const double f = APERTURES[mtpsigma_nearest(std::pow(2.0, mtpsigma_decode_apex(code, 1) / 2.0), APERTURES)];
        return f == std::floor(f) ? string_format(out, "%.0f", f) : string_format(out, "%.1f", f);
    }
    case CAMERAPROPERTYTYPE_ShutterSpeed:
        if (code == 0)
            return false;
        // Must come before the decoding, which would take code 8 as -6 stops, an ordinary time of
        // 64 s.
        if (code == 8)
            return string_set_cstr(out, "Bulb");
        return mtpsigma_shutter_name(std::pow(2.0, -mtpsigma_decode_apex(code, 7)), out);
    case CAMERAPROPERTYTYPE_ISO:
        if (code == 0)
            return false;
        // Speed value 0 stands at ISO 3.125 and each stop doubles it. Code 0x20 decodes to 4 + 1 =
        // 5, and 3.125 * 32 is 100.
        return string_format(out, "%.0f", ISOS[mtpsigma_nearest(3.125 * std::pow(2.0, mtpsigma_decode_apex(code, -1)), ISOS)]);
    case CAMERAPROPERTYTYPE_Exposure: {
        const double v = mtpsigma_decode_apex(code, 0);
        // Code 0 is a real value here, unlike for the other exposure types. The small window
        // around zero gives "0" where the format would print "+0.0"; 0xFD gives "-0.3".
        return v > -0.05 && v < 0.05 ? string_set_cstr(out, "0") : string_format(out, "%+.1f", v);
    }
    case CAMERAPROPERTYTYPE_Quality:
        text = table_name(code, {{2, "JPEG Fine"}, {4, "JPEG Normal"}, {8, "JPEG Basic"}, {16, "DNG"},
                                 {18, "DNG + JPEG Fine"}});
        break;
    case CAMERAPROPERTYTYPE_ProgramMode:
        // The mode is looked up by its low four bits; mtpsigma_refresh_setting masks the same way
        // when it selects the current entry.
        text = table_name(code & 0x0F, {{1, "P"}, {2, "A"}, {3, "S"}, {4, "M"}});
        break;
    case CAMERAPROPERTYTYPE_MeteringMode:
        text = table_name(code, {{1, "Evaluative"}, {2, "Center-weighted"}, {4, "Spot"}});
        break;
    case CAMERAPROPERTYTYPE_FocusMode:
        text = table_name(code, {{1, "MF"}, {2, "AF"}, {3, "AF-S"}, {4, "AF-C"}});
        break;
    case CAMERAPROPERTYTYPE_DriveMode:
        text = table_name(code, {{1, "Single"}, {2, "Continuous"}, {3, "2s Timer"}, {4, "10s Timer"}, {7, "Interval"}});
        break;
    case CAMERAPROPERTYTYPE_WhiteBalance:
        text = table_name(code, {{1, "Auto"},
                                 {2, "Sunlight"},
                                 {3, "Shade"},
                                 {4, "Overcast"},
                                 {5, "Incandescent"},
                                 {6, "Fluorescent"},
                                 {7, "Flash"},
                                 {8, "Custom 1"},
                                 {10, "Custom 2"},
                                 {12, "Custom 3"},
                                 {14, "Colour Temperature"},
                                 {15, "Auto (Light Source)"}});
        break;
    default:
        break;
    }
    // A code outside its table leaves out untouched and gives false.
    return text && string_set_cstr(out, text);
}

// --- Shared binding steps --------------------------------------------------------------------------

namespace {

// A range being built: the texts and the raw value behind each.
struct range_t {
    // Both arrays grow together in add, so entry i of raw belongs to text i. The object frees them
    // when it goes out of scope, which is why copying is deleted: two copies would free the same
    // arrays.
    stringarray_t texts;
    array_t<int32_t> raw;
    range_t()
    {
        stringarray_init(texts);
        array_init(raw);
    }
    ~range_t()
    {
        stringarray_free(texts);
        array_free(raw);
    }
    range_t(const range_t&) = delete;
    range_t& operator=(const range_t&) = delete;
    void add(const string_t& text, int32_t value)
    {
        stringarray_append(texts, text);
        array_push(raw, value);
    }
    void add(const char* text, int32_t value) { add(string_make(text), value); }
    uint64_t size() const { return stringarray_size(texts); }
    // Puts the range on the binding; without raw values when none were given.
    void publish(mtpdevice_t& device, mtpcameraproperty_t& binding, bool with_raw = true)
    {
        // Used for single read-only values, and for storage, whose apply function works from the
        // index alone.
        if (!with_raw)
            array_clear(raw);
        mtpcameraproperty_set_range(binding, device, texts, raw);
    }
};

// Byte 0 of the settings record must be 1 before its other bytes mean anything. The refresh
// functions that read the record check this first and return false otherwise.
bool settings_valid(const mtpdevice_t& device)
{
    return device.sigma.settings[0] == 1;
}

// Translates a selected index to the raw value behind it. An index past the raw values fails and
// leaves out untouched, so a stale index or a range published without raw values cannot lead to a
// write.
bool raw_at(const mtpcameraproperty_t& binding, uint64_t index, int32_t* out)
{
    if (index >= array_size(binding.raw_values))
        return false;
    *out = *array_get(binding.raw_values, index);
    return true;
}

// Ends an apply step: a successful write asks for a refresh, so that the binding is rebuilt from
// what the camera reports, and a failed one asks for none. The result is passed through.
bool applied(mtpdevice_t& device, bool ok)
{
    if (ok)
        mtpdevice_request_refresh(device, 0x40 | 0x80);
    return ok;
}

uint8_t type_of(const mtpcameraproperty_t& binding)
{
    return uint8_t(binding.base->type);
}

// The raw value of an entry selected by exact match; the value is cleared when there is none.
void select_raw(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t value, bool writeable)
{
    // Without a match the index ends equal to the array size, mtpcameraproperty_set_value_index
    // reports failure for it and the value is cleared.
    uint64_t index = 0;
    while (index < array_size(binding.raw_values) && *array_get(binding.raw_values, index) != value)
        ++index;
    if (!mtpcameraproperty_set_value_index(binding, device, index, writeable))
        mtpcameraproperty_clear_value(binding, device, writeable);
}

// The settings record's byte for an exposure or table-driven setting.
uint8_t mtpsigma_record_value(const mtpdevice_t& device, uint8_t settings_byte)
{
    return device.sigma.settings[settings_byte];
}

// Little-endian and signed: the bytes 0x00 0xFF give -256, which is -1.0 in units of 1/256.
int16_t s16_of(const uint8_t* p)
{
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

}  // namespace

// --- Exposure values -------------------------------------------------------------------------------

bool mtpsigma_refresh_exposure(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    // Builds the range from the camera's limits and selects the entry nearest to the current code.
    // Record bytes 2, 4 and 6 start the minimum, maximum and step.
    const exposure_t* row = mtpsigma_exposure_of(type_of(binding));
    if (!row || !settings_valid(device))
        return false;
    const uint8_t type = type_of(binding);
    const uint8_t a = mtpsigma_record_value(device, row->settings_byte);
    const uint8_t* rec = device.sigma.ranges[row->range];
    string_t name;
    string_init(&name);
    // Without limits from the camera, the current value becomes a one-entry, read-only range. If
    // it has no name either, the binding is left as it was and false is returned.
    if (rec[0] != 1) {
        const bool named = mtpsigma_value_name(type, a, &name);
        if (named) {
            range_t range;
            range.add(name, 0);
            range.publish(device, binding, false);
            mtpcameraproperty_set_value_index(binding, device, 0, false);
        }
        string_free(&name);
        return named;
    }
    // The limits are signed APEX times 256: exposure compensation and long exposures go below zero.
    const double min = s16_of(rec + 2) / 256.0;
    const double span = s16_of(rec + 4) / 256.0 - min;
    // A step the camera did not give (below one unit of 1/256) means thirds.
    const int16_t raw_step = s16_of(rec + 6);
    const double step = raw_step < 1 ? 1.0 / 3.0 : raw_step / 256.0;
    // The number of intervals, not of entries. Limits of -768 and 768 give a span of 6; a step of
    // 85 is 0.332, and 18.07 rounds to 18, so 19 values are tried.
    int64_t n = int64_t(std::llround(span / step));
    // At least one interval keeps the division by n below valid when both limits are equal; the
    // upper bound keeps a tiny step from building a huge list.
    n = n < 1 ? 1 : (n > 200 ? 200 : n);
    range_t range;
    // 256 cannot be a code byte, so it marks Auto among the raw values. The entry must stay first
    // because index 0 is selected for it below.
    if (type == CAMERAPROPERTYTYPE_ISO)
        range.add("Auto", 256);
    std::string last;
    for (int64_t i = 0; i <= n; ++i) {
        // Each value is computed from the whole span instead of by adding the step, so rounding
        // errors do not build up and the last one lands on the maximum.
        const uint8_t code = mtpsigma_encode_apex(double(i) * span / double(n) + min, row->offset);
        // Steps finer than the nominal values give the same name several times in a row; the first
        // code of such a run is kept.
        if (!mtpsigma_value_name(type, code, &name) || last == string_cstr(&name))
            continue;
        last = string_cstr(&name);
        range.add(name, code);
    }
    string_free(&name);
    range.publish(device, binding);
    // Byte 3 of the settings is the automatic ISO flag, and while it is set the ISO code is not
    // used for the selection.
    if (type == CAMERAPROPERTYTYPE_ISO && device.sigma.settings[3] != 0) {
        mtpcameraproperty_set_value_index(binding, device, 0, true);
        return true;
    }
    // Nearest by value, not by code byte: codes of negative values sort after the positive ones.
    const double want = mtpsigma_decode_apex(a, row->offset);
    int64_t best = -1;
    double best_d = INFINITY;
    for (uint64_t i = 0; i < array_size(binding.raw_values); ++i) {
        const int32_t raw = *array_get(binding.raw_values, i);
        // Skips Auto, whose 256 would be cut to code 0 and compete as a real sensitivity.
        if (raw > 255)
            continue;
        const double d = std::fabs(mtpsigma_decode_apex(uint8_t(raw), row->offset) - want);
        if (d < best_d) {
            best_d = d;
            best = int64_t(i);
        }
    }
    // best stays -1 when no code in the range had a name; the value is then cleared.
    if (best < 0 || !mtpcameraproperty_set_value_index(binding, device, uint64_t(best), true))
        mtpcameraproperty_clear_value(binding, device, true);
    return true;
}

bool mtpsigma_apply_exposure(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    const exposure_t* row = mtpsigma_exposure_of(type_of(binding));
    int32_t raw = 0;
    if (!row || !raw_at(binding, index, &raw))
        return false;
    // ISO has two ways to be written: Auto sets field 3 of data group 1, the flag that refresh
    // reads back, while a fixed value goes through mtpsigma_write_iso.
    if (type_of(binding) == CAMERAPROPERTYTYPE_ISO)
        return applied(device, raw == 256 ? mtpsigma_write_group_u8(device, MTPSIGMA_SetCamDataGrp1, 1, 3, 1)
                                          : mtpsigma_write_iso(device, uint8_t(raw)));
    return applied(device, mtpsigma_write_group_u8(device, MTPSIGMA_SetCamDataGrp1, 1, row->field, uint8_t(raw)));
}

// --- Table-driven settings -------------------------------------------------------------------------

namespace {

// One setting that is a plain list of codes: half and bit address its field when data group 2 is
// written, settings_byte is where it is read back, and codes gives the entries in display order.
struct setting_t {
    uint8_t half, bit, settings_byte;
    std::initializer_list<uint8_t> codes;
};

const setting_t* mtpsigma_setting_of(uint8_t type)
{
    // These rows must stay aggregates initialized in place: that gives the arrays behind the
    // initializer_list members the same static lifetime as the rows.
    static const setting_t PROGRAM{1, 2, 6, {1, 2, 3, 4}};
    static const setting_t METERING{1, 3, 7, {1, 2, 4}};
    static const setting_t WHITE_BALANCE{2, 5, 9, {1, 2, 3, 4, 5, 6, 7, 15, 14, 8, 10, 12}};
    static const setting_t QUALITY{2, 7, 10, {2, 4, 8, 16, 18}};
    switch (type) {
    case CAMERAPROPERTYTYPE_ProgramMode: return &PROGRAM;
    case CAMERAPROPERTYTYPE_MeteringMode: return &METERING;
    case CAMERAPROPERTYTYPE_WhiteBalance: return &WHITE_BALANCE;
    case CAMERAPROPERTYTYPE_Quality: return &QUALITY;
    default: return nullptr;
    }
}

}  // namespace

bool mtpsigma_refresh_setting(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    // Offers the row's fixed codes, whatever the camera reports, and then selects the current one
    // by exact match.
    const setting_t* row = mtpsigma_setting_of(type_of(binding));
    if (!row || !settings_valid(device))
        return false;
    range_t range;
    string_t name;
    string_init(&name);
    for (uint8_t code : row->codes)
        if (mtpsigma_value_name(type_of(binding), code, &name))
            range.add(name, code);
    string_free(&name);
    range.publish(device, binding);
    uint8_t a = mtpsigma_record_value(device, row->settings_byte);
    // Bits above the low four would prevent a match: 0x13 has to become 3 to select "S".
    if (type_of(binding) == CAMERAPROPERTYTYPE_ProgramMode)
        a &= 0x0F;
    // The list can be changed only while the app has control; a code that is not in it clears the
    // value.
    select_raw(device, binding, a, device.sigma.app_control);
    return true;
}

bool mtpsigma_apply_setting(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    const setting_t* row = mtpsigma_setting_of(type_of(binding));
    int32_t raw = 0;
    if (!row || !raw_at(binding, index, &raw))
        return false;
    return applied(device, mtpsigma_write_group_u8(device, MTPSIGMA_SetCamDataGrp2, row->half, row->bit, uint8_t(raw)));
}

// --- Drive mode ------------------------------------------------------------------------------------

namespace {

struct drive_t {
    const char* name;
    uint8_t mode;
    uint8_t speed;  // 0: none
};
// The position in this table is the raw value of the range entry, so the order is tied to the
// indices in mtpsigma_refresh_drive_mode and to the 0..6 check in mtpsigma_apply_drive_mode.
const drive_t DRIVES[7] = {{"Single", 1, 0},   {"Continuous High", 2, 1}, {"Continuous Medium", 2, 2},
                           {"Continuous Low", 2, 3}, {"2s Timer", 3, 0}, {"10s Timer", 4, 0},
                           {"Interval", 7, 0}};

}  // namespace

bool mtpsigma_refresh_drive_mode(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    if (!settings_valid(device))
        return false;
    range_t range;
    for (int32_t i = 0; i < 7; ++i)
        range.add(DRIVES[i].name, i);
    range.publish(device, binding);
    const uint8_t mode = device.sigma.settings[8], speed = device.sigma.settings[11];
    // -1 matches no raw value, so an unknown mode ends with the value cleared.
    int32_t index = -1;
    switch (mode) {
    case 1: index = 0; break;
    // The continuous rows stand at 1 to 3 in the order of their speed codes, so the speed is the
    // index itself: speed 3 selects "Continuous Low". Any other speed is shown as "Continuous
    // High".
    case 2: index = speed >= 1 && speed <= 3 ? speed : 1; break;
    case 3: index = 4; break;
    case 4: index = 5; break;
    case 7: index = 6; break;
    default: break;
    }
    select_raw(device, binding, index, device.sigma.app_control);
    return true;
}

bool mtpsigma_apply_drive_mode(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    int32_t raw = 0;
    if (!raw_at(binding, index, &raw) || raw < 0 || raw > 6)
        return false;
    const drive_t& row = DRIVES[raw];
    bool ok = mtpsigma_write_group_u8(device, MTPSIGMA_SetCamDataGrp2, 1, 0, row.mode);
    SIGMA_LOG(Info, device, "Sigma set drive mode '%s': DriveMode=0x%02x %s", row.name, row.mode, ok ? "ok" : "failed");
    if (!ok)
        return false;
    // The speed lives in another data group and takes a second write, sent once the mode was
    // accepted and skipped for rows without a speed.
    if (row.speed != 0) {
        ok = mtpsigma_write_group_u8(device, MTPSIGMA_SetCamDataGrp4, 1, 7, row.speed);
        SIGMA_LOG(Info, device, "Sigma set drive mode '%s': ContinuousSpeed=0x%02x %s", row.name, row.speed,
                  ok ? "ok" : "failed");
        if (!ok)
            return false;
    }
    return applied(device, true);
}

// --- Colour temperature ----------------------------------------------------------------------------

bool mtpsigma_refresh_colour_temperature(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    if (!settings_valid(device))
        return false;
    const uint8_t* s = device.sigma.settings;
    // Kelvin as an unsigned little-endian pair; 0 is treated as not known.
    const int32_t k = s[14] | (s[15] << 8);
    const uint8_t* rec = device.sigma.ranges[4];
    // The limits are plain kelvin here, not APEX units. The step is read as signed, so one with
    // its top bit set is negative and fails the check below.
    const int32_t lo = rec[2] | (rec[3] << 8), hi = rec[4] | (rec[5] << 8), first = s16_of(rec + 6);
    range_t range;
    char text[16];
    if (rec[0] == 1 && first > 0 && lo > 0 && hi >= lo) {
        // The step grows by its own first value until at most 200 steps span the range.
        int32_t step = first;
        // With limits of 2500 and 10000 and a first step of 10, the step grows through 20 and 30
        // to 40, where 7500 / 40 = 187 ends the loop. Growing by the first value keeps each entry
        // on the camera's own grid.
        while ((hi - lo) / step > 200)
            step += first;
        for (int32_t t = lo; t <= hi; t += step) {
            snprintf(text, sizeof(text), "%dK", t);
            range.add(text, t);
        }
        range.publish(device, binding);
        int64_t best = -1;
        int32_t best_d = INT32_MAX;
        // A widened step can miss the current temperature, so the nearest entry is taken, the
        // lower one on a tie. With k at 0 the loop does not run and the value is cleared.
        for (uint64_t i = 0; k != 0 && i < array_size(binding.raw_values); ++i) {
            const int32_t d = std::abs(*array_get(binding.raw_values, i) - k);
            if (d < best_d) {
                best_d = d;
                best = int64_t(i);
            }
        }
        if (best < 0 || !mtpcameraproperty_set_value_index(binding, device, uint64_t(best), true))
            mtpcameraproperty_clear_value(binding, device, true);
        return true;
    }
    // Without a usable range, a known temperature is still shown as a single read-only entry.
    if (k == 0)
        return false;
    snprintf(text, sizeof(text), "%dK", k);
    range.add(text, k);
    range.publish(device, binding, false);
    mtpcameraproperty_set_value_index(binding, device, 0, false);
    return true;
}

bool mtpsigma_apply_colour_temperature(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    int32_t t = 0;
    // The value is sent as 16 bits, so anything outside 1..65535 is refused before the cast could
    // change it.
    if (!raw_at(binding, index, &t) || t <= 0 || t > 65535)
        return false;
    const bool ok = mtpsigma_write_group_u16(device, MTPSIGMA_SetCamDataGrp5, 1, 1, uint16_t(t));
    SIGMA_LOG(Info, device, "Sigma colour temperature: %dK %s", t, ok ? "set" : "FAILED");
    return applied(device, ok);
}

// --- Focus mode, storage, control mode -------------------------------------------------------------

bool mtpsigma_refresh_focus_mode(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    const mtpsigmastate_t& sigma = device.sigma;
    range_t range;
    string_t name;
    string_init(&name);
    // Bounds the search to four bytes of focus_modes even if the reported count is larger.
    const uint8_t offered = sigma.num_focus_modes < 4 ? sigma.num_focus_modes : 4;
    // Walking the codes instead of the camera's list gives a fixed order and lists a mode once
    // even if it is reported twice.
    for (uint8_t code = 1; code <= 4; ++code) {
        if (!memchr(sigma.focus_modes, code, offered))
            continue;
        if (mtpsigma_value_name(CAMERAPROPERTYTYPE_FocusMode, code, &name))
            range.add(name, code);
    }
    // When no known mode is offered, the current one is the whole range; without a name for it,
    // the refresh fails.
    if (range.size() == 0) {
        if (!mtpsigma_value_name(CAMERAPROPERTYTYPE_FocusMode, sigma.focus_mode, &name)) {
            string_free(&name);
            return false;
        }
        range.add(name, sigma.focus_mode);
    }
    string_free(&name);
    // One entry leaves nothing to choose, so the property is then read-only even under app
    // control.
    const bool writeable = range.size() > 1 && sigma.app_control;
    range.publish(device, binding);
    uint64_t index = 0;
    while (index < array_size(binding.raw_values) && *array_get(binding.raw_values, index) != sigma.focus_mode)
        ++index;
    // A current mode that is not among those offered shows the first entry, where select_raw would
    // clear the value.
    if (index >= array_size(binding.raw_values))
        index = 0;
    mtpcameraproperty_set_value_index(binding, device, index, writeable);
    return true;
}

bool mtpsigma_apply_focus_mode(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    int32_t raw = 0;
    if (!raw_at(binding, index, &raw))
        return false;
    // In camera control the permission is taken for this one write and handed back afterwards,
    // whether or not the write succeeded. app_control is not touched, so the chosen control mode
    // stays in force.
    const bool borrow = !device.sigma.app_control;
    if (borrow)
        mtpsigma_set_op_permission(device, 0);
    const bool ok = mtpsigma_write_item(device, MTPSIGMA_SetCamDataGroupFocus, 1, 1, uint32_t(raw));
    if (borrow)
        mtpsigma_set_op_permission(device, 1);
    SIGMA_LOG(Info, device, "Sigma set focus mode = %u: %s", unsigned(raw), ok ? "ok" : "FAILED");
    // The refresh selects the entry from this cached mode, so it has to follow a successful write.
    if (ok)
        device.sigma.focus_mode = uint8_t(raw);
    return applied(device, ok);
}

bool mtpsigma_refresh_storage(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    range_t range;
    range.add("Disk", 0);
    range.add("Buffer", 1);
    range.publish(device, binding, false);
    // The choice is kept in buffer_storage; the device's general storage target is set to disk for
    // both entries.
    mtpcameraproperty_set_value_index(binding, device, device.sigma.buffer_storage ? 1 : 0, true);
    device.storage_target = STORAGETARGET_Disk;
    return true;
}

bool mtpsigma_apply_storage(mtpdevice_t& device, mtpcameraproperty_t&, uint64_t index)
{
    if (index > 1)
        return false;
    const bool buffer = index == 1;
    // Choosing the current entry again succeeds without asking for a refresh.
    if (buffer != device.sigma.buffer_storage) {
        device.sigma.buffer_storage = buffer;
        SIGMA_LOG(Info, device, "Sigma storage: %s",
                  buffer ? "Buffer, images are held on the camera" : "Disk, downloading the images held on the camera");
        mtpdevice_request_refresh(device, 0x40);
    }
    return true;
}

bool mtpsigma_refresh_control_mode(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    range_t range;
    // The raw value is the app_control flag, while the index runs the other way: App is index 0
    // with raw 1, Camera is index 1 with raw 0. The property stays writeable in both modes, so
    // that control can be taken back.
    range.add("App", 1);
    range.add("Camera", 0);
    range.publish(device, binding);
    mtpcameraproperty_set_value_index(binding, device, device.sigma.app_control ? 0 : 1, true);
    return true;
}

bool mtpsigma_apply_control_mode(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    int32_t b = 0;
    // The permission value is the inverse of the flag: 0 for App, 1 for Camera. The cached flag
    // changes only after this call succeeds, so a refusal keeps the old mode.
    if (!raw_at(binding, index, &b) || !mtpsigma_set_op_permission(device, b == 0 ? 1 : 0))
        return false;
    device.sigma.app_control = b != 0;
    SIGMA_LOG(Info, device, "Sigma control mode: %s",
              string_cstr(ControlMode_to_string(b != 0 ? CONTROLMODE_App : CONTROLMODE_Camera)));
    mtpdevice_request_refresh(device, 0x40 | 0x80);
    // Called after app_control has its new value, so that the update can take it into account.
    mtpsigma_update_capture_support(device);
    return true;
}

bool mtpsigma_increment(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t steps)
{
    // Moves the selection by a number of entries through the binding's own apply function, so a
    // step follows the same path as a direct choice.
    const cameraproperty_t& slot = *binding.base;
    const uint64_t size = stringarray_size(slot.range);
    // A negative index means no current value, so there is nothing to step from.
    if (!binding.apply_index || !slot.is_writeable || slot.index < 0 || size == 0)
        return false;
    // Added in 64 bits, so a large step cannot overflow before it is clamped. In a range of 19
    // entries, index 17 plus 5 becomes 18.
    int64_t next = int64_t(slot.index) + steps;
    next = next < 0 ? 0 : (next > int64_t(size) - 1 ? int64_t(size) - 1 : next);
    // Already at the end, or zero steps: this counts as success and nothing is written to the
    // camera.
    if (next == slot.index)
        return true;
    return binding.apply_index(device, binding, uint64_t(next));
}
