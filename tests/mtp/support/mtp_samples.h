// Sample datasets as a camera would send them, for the dataset, fuzz and context tests.
#pragma once

#include "mtp_fixture.h"

#include "qx/mtp/mtp_dataset.h"

#include <initializer_list>
#include <vector>

namespace qxtest {

inline void set_codes(array_t<uint16_t>& list, std::initializer_list<uint16_t> codes)
{
    // Cleared first, so filling a record that already holds codes replaces them instead of adding
    // to them.
    array_clear(list);
    for (uint16_t c : codes)
        array_push(list, c);
}

// The payload a writer lays down in a fresh container.
template <class Write>
std::vector<uint8_t> payload_of(Write&& write)
{
    MtpBuffer b;
    // The reset lays down the 12-byte header that the writers need: without one a write is
    // refused. The buffer frees itself on return, so the payload leaves as a copy.
    mtpbuffer_reset(b);
    write(b);
    return b.payload();
}

// A DeviceInfo record of a made-up camera, with its strings padded as cameras pad them.
inline void sample_device_info(mtpdeviceinfo_t& info, const char* serial = "  000123 ")
{
    info.standard_version = 100;
    info.extension_id = 11;
    info.mtp_version = 200;
    string_set_cstr(&info.extensions, "microsoft.com: 1.0; vendor.example: 2.0");
    info.functional_mode = 0;
    // Each of the five lists holds codes of the standard range and at least one of the vendor
    // range, such as operation 0x9116, event 0xC181, property 0xD101 and format 0xB108.
    set_codes(info.supported_operations, {0x1001, 0x1002, 0x1003, 0x1014, 0x1015, 0x1016, 0x9116});
    set_codes(info.supported_events, {0x4002, 0x4006, 0xC181});
    set_codes(info.supported_properties, {0x5001, 0x5005, 0x5007, 0xD101});
    set_codes(info.capture_formats, {0x3801, 0xB108});
    set_codes(info.playback_formats, {0x3801, 0x3000, 0xB108, 0xB104});
    string_set_cstr(&info.manufacturer, " Example Imaging Inc. ");
    string_set_cstr(&info.model, "Example Body 5 ");
    string_set_cstr(&info.device_version, "\t1.1.0");
    string_set_cstr(&info.serial_number, serial);
}

// The payload of sample_device_info's dataset.
inline std::vector<uint8_t> sample_device_info_bytes(const char* serial = "  000123 ")
{
    mtpdeviceinfo_t info;
    mtpdeviceinfo_init(info);
    sample_device_info(info, serial);
    std::vector<uint8_t> bytes = payload_of([&](mtpbuffer_t& b) { mtpdeviceinfo_write(info, b); });
    mtpdeviceinfo_free(info);
    return bytes;
}

// Fills a record that the caller has initialised and will free. The two dates differ in month, day
// and time of day, so code that swaps them gives a visibly different record.
inline void sample_object_info(mtpobjectinfo_t& info)
{
    info.storage_id = 0x00010001;
    info.format = 0x3801;
    info.protection = 0;
    info.num_bytes = 123456;
    info.thumb_format = 0x3808;
    info.thumb_num_bytes = 4096;
    info.thumb_width = 160;
    info.thumb_height = 120;
    info.width = 6000;
    info.height = 4000;
    info.depth = 24;
    info.parent_object = 0x30000000;
    info.association_type = 0;
    info.association_desc = 0;
    info.seq_num = 7;
    string_set_cstr(&info.filename, "IMG_0001.JPG");
    datetime_set(info.date_created, 2024, 1, 31, 23, 59, 59, 0);
    datetime_set(info.date_modified, 2024, 2, 1, 8, 0, 0, 0);
}

// The record lives only inside this call. Its bytes are copied out before the free, and they start
// at the dataset itself, without the container header.
inline std::vector<uint8_t> sample_object_info_bytes()
{
    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    sample_object_info(info);
    std::vector<uint8_t> bytes = payload_of([&](mtpbuffer_t& b) { mtpobjectinfo_write(info, b); });
    mtpobjectinfo_free(info);
    return bytes;
}

inline void sample_storage_info(mtpstorageinfo_t& info)
{
    info.storage_type = 4;
    info.filesystem_type = 2;
    info.access_capability = 0;
    // The ull suffix is needed: 64 << 30 is 68719476736, which does not fit a 32-bit int. This
    // value and the free space below both exceed 32 bits, so a field cut to that width would
    // change them.
    info.max_capacity = 64ull << 30;
    info.free_space = 12345678901ull;
    info.free_space_images = 999;
    string_set_cstr(&info.description, "SD1");
    string_set_cstr(&info.volume_label, "EOS_DIGITAL");
}

inline std::vector<uint8_t> sample_storage_info_bytes()
{
    mtpstorageinfo_t info;
    mtpstorageinfo_init(info);
    sample_storage_info(info);
    std::vector<uint8_t> bytes = payload_of([&](mtpbuffer_t& b) { mtpstorageinfo_write(info, b); });
    mtpstorageinfo_free(info);
    return bytes;
}

// DevicePropDesc payloads: ExposureBiasCompensation (0x5010, INT16 range), WhiteBalance (0x5005,
// UINT16 enumeration), a STR property (0x5011, DateTime) and a UINT32 without a form.
inline std::vector<uint8_t> desc_int16_range()
{
    return {0x10, 0x50, 0x03, 0x00, 1, 0x00, 0x00, 0x2C, 0x01, 0x01, 0x18, 0xFC, 0xE8, 0x03, 0x4D, 0x01};
}
// Values lie low byte first and unpadded, so the code 0x5005 opens the payload as 0x05, 0x50.
inline std::vector<uint8_t> desc_uint16_enum()
{
    return {0x05, 0x50, 0x04, 0x00, 1, 0x02, 0x00, 0x04, 0x00, 0x02, 0x03, 0x00, 0x02, 0x00, 0x04, 0x00, 0x06, 0x80};
}
inline std::vector<uint8_t> desc_str()
{
    std::vector<uint8_t> v = {0x11, 0x50, 0xFF, 0xFF, 1, 1, 0, 0};  // default: empty text
    const char* now = "20240131T235959";
    // The count is in 16-bit units and includes the terminator: 15 characters and one zero unit
    // make 16.
    v.push_back(16);
    for (const char* p = now; *p; ++p) {
        v.push_back(uint8_t(*p));
        v.push_back(0);
    }
    v.push_back(0);
    v.push_back(0);
    v.push_back(0);  // form None
    return v;
}
// Ends right after its second four-byte value, 2 + 2 + 1 + 4 + 4 = 13 bytes, with no form byte at
// all, unlike desc_str, which writes an explicit None.
inline std::vector<uint8_t> desc_uint32_no_form()
{
    return {0x01, 0x50, 0x06, 0x00, 0, 0x64, 0, 0, 0, 0x32, 0, 0, 0};
}

}  // namespace qxtest
