// The shooting data of one photo: size, orientation, date captured, aperture, shutter speed, ISO and
// focal length, as texts ready for the photo record.
//
// exif_read takes the EXIF block of an encoded photo held in memory (the APP1 segment of a JPEG, or a
// bare "Exif" block) through libexif, which checks every offset and count of the block against the bytes
// it was given; the photo is untrusted and a damaged block only gives an invalid record. Raw files get
// their record from the RAW back end through exif_set_capture.
#pragma once

#include "qx/core/buffer.h"
#include "qx/core/enums.h"
#include "qx/core/string.h"

struct exif_t {
    bool is_valid;
    uint32_t width;   // 0 when not known
    uint32_t height;  // 0 when not known
    uint8_t orientation;  // Orientation; ORIENTATION_Invalid (8) when not known
    string_t date_captured;
    string_t aperture;
    string_t shutter_speed;
    string_t iso;
    string_t focal_length;
    uint32_t rating;
};

void exif_init(exif_t* exif);
void exif_clear(exif_t* exif);
void exif_free(exif_t* exif);

inline bool exif_is_valid(const exif_t* exif) { return exif->is_valid; }
inline uint32_t exif_width(const exif_t* exif) { return exif->width; }
inline uint32_t exif_height(const exif_t* exif) { return exif->height; }
inline Orientation exif_orientation(const exif_t* exif) { return Orientation(exif->orientation); }
inline const string_t* exif_date_captured(const exif_t* exif) { return &exif->date_captured; }
inline const string_t* exif_aperture(const exif_t* exif) { return &exif->aperture; }
inline const string_t* exif_shutter_speed(const exif_t* exif) { return &exif->shutter_speed; }
inline const string_t* exif_iso(const exif_t* exif) { return &exif->iso; }
inline const string_t* exif_focal_length(const exif_t* exif) { return &exif->focal_length; }
inline uint32_t exif_rating(const exif_t* exif) { return exif->rating; }

// Clears the record, then reads the photo's EXIF block; true (and valid) when one was found.
bool exif_read(exif_t* exif, const buffer_t& bytes);

// Clears the record and fills it from numbers (capture time in seconds since 1970); it becomes valid.
void exif_set_capture(exif_t* exif, uint32_t width, uint32_t height, Orientation orientation, int64_t capture_time,
                      float aperture, float shutter_speed, float iso, float focal_length);

// "%.1f" when the value is more than 0.09 from an integer, else the integer (2.8, 4, 35).
void exif_format_number(string_t* text, double value);
// Exposure times: from 1 second up as numbers, below as a fraction 1/n (1/250, 1/3.3).
void exif_format_shutter(string_t* text, double value);

// The EXIF orientation value (1..8) of an orientation; 1 for not known and every other value.
uint16_t exif_orientation_value(Orientation orientation);
// The orientation of an EXIF value 1..8; ORIENTATION_Invalid (not known) for any other value.
Orientation exif_orientation_from_value(uint32_t value);
