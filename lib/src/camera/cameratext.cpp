// Camera key, serial number, power-source text and download rate.
#include "qx/camera/cameratext.h"

#include "qx/core/log.h"

namespace {

bool is_blank(uint32_t c) { return char_is_space(c); }
bool is_zero(uint32_t c) { return c == '0'; }

}  // namespace

// The parameters come serial first, but the key puts the serial last: serial "42", make "Acme",
// model "X1" give "Acme|X1|42". If one of the three is empty, it returns false and leaves out_key
// as it was.
bool camerakey_build(string_t* out_key, const string_t* serial_number, const string_t* make, const string_t* model)
{
    if (string_is_empty(serial_number) || string_is_empty(make) || string_is_empty(model))
        return false;
    return string_format(out_key, "%s|%s|%s", string_cstr(make), string_cstr(model), string_cstr(serial_number));
}

void serialnumber_clean(string_t* serial)
{
    // Blanks must go first, since a leading blank would stop the zero trim: " 00120 " becomes
    // "120". A serial of zeros alone trims to nothing and is set back to "0".
    string_trim(serial, is_blank);
    string_trim_left(serial, is_zero);
    if (string_is_empty(serial))
        string_set_char(serial, '0');
}

void powersource_format(string_t* out_text, PowerSource source, int32_t battery_level)
{
    switch (source) {
    case POWERSOURCE_AC:
        string_set_cstr(out_text, "A/C");
        break;
    case POWERSOURCE_Battery:
        string_format(out_text, "%d %%", battery_level);
        break;
    case POWERSOURCE_Unknown:
        string_set_cstr(out_text, "Unknown");
        break;
    // A value outside the three named sources leaves out_text unchanged.
    default:
        break;
    }
}

void mtpdevice_record_download_rate(camera_t& camera, stopwatch_t& stopwatch, uint64_t num_bytes)
{
    // 10485760 bytes in 2000 ms make 10 mbytes over 2 s, stored as 5.
    const float megabytes = float(num_bytes) / 1048576.0f;
    const float ms = stopwatch_elapsed_f(stopwatch, TIMEUNIT_Milliseconds);
    // A download faster than the clock's resolution would divide by zero; it counts as no rate.
    const float rate = ms > 0.0f ? megabytes / (ms / 1000.0f) : 0.0f;
    camera.download_rate = rate;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] USB download rate: %.2f mbytes in %.2f ms (%.2f mbytes/sec)",
               string_cstr(&camera.serial_number), double(megabytes), double(ms), double(rate));
}
