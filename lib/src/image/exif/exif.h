// The shooting data and star rating of one photo: size, orientation, date captured, aperture, shutter
// speed, ISO, focal length and user comment as texts ready for the photo record; and the four metadata
// fields and the rating written back into a photo.
//
// Format: an encoded photo held in memory (JPEG, TIFF-based RAW, DNG ...), read through exempi, whose
// format handlers reconcile the native EXIF and TIFF data into XMP. Writes change the fields asked for
// in the photo's own XMP packet, edited in its text (xmpedit.h; exempi checks the result, and serialises
// a packet only for a photo that had none), and the same fields in its EXIF (xmppacket.h), nothing else. Where it comes from:
// downloaded or stored photo files, untrusted. Where it is checked: exempi parses the file; this module
// only reads the XMP tree it delivers, and every value text goes through the value rules below, which
// never fail on odd text. exempi opens files by path only, so the bytes it reads pass through a private
// temporary file (exclusive create, in a 0700 folder of its own) that is always removed; a write works
// in memory and replaces the caller's bytes only when the whole update succeeded. Raw files without XMP
// get their record from the RAW back end through exif_set_capture.
#pragma once

#include "qx/core/array.h"
#include "qx/core/buffer.h"
#include "qx/core/enums.h"
#include "qx/core/string.h"
#include "qx/core/stringarray.h"

// What a recognised XMP property fills in.
enum ExifPropertyKind : uint8_t {
    EXIFPROPERTY_Width = 0,
    EXIFPROPERTY_Height = 1,
    EXIFPROPERTY_Orientation = 2,
    EXIFPROPERTY_DateCaptured = 3,
    EXIFPROPERTY_Aperture = 4,
    EXIFPROPERTY_ShutterSpeed = 5,
    EXIFPROPERTY_ISO = 6,
    EXIFPROPERTY_FocalLength = 7,
    EXIFPROPERTY_UserComment = 8,
    EXIFPROPERTY_Rating = 9,
    EXIFPROPERTY_None = 10,
};

// One recognised property, in the order the XMP tree delivered it. The value is the formatted text for
// aperture, shutter speed, ISO and focal length, otherwise the text as delivered.
struct exifproperty_t {
    uint8_t kind;  // ExifPropertyKind
    string_t path;
    string_t value;
};

struct exif_t {
    bool is_valid;
    array_t<exifproperty_t> properties;
    uint32_t width;   // 0 when not known
    uint32_t height;  // 0 when not known
    uint8_t orientation;  // Orientation; ORIENTATION_Invalid (8) when not known
    string_t date_captured;
    string_t aperture;
    string_t shutter_speed;
    string_t iso;
    string_t focal_length;
    string_t user_comment;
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
inline const string_t* exif_user_comment(const exif_t* exif) { return &exif->user_comment; }
inline uint32_t exif_rating(const exif_t* exif) { return exif->rating; }
inline uint64_t exif_num_properties(const exif_t* exif) { return array_size(exif->properties); }
const exifproperty_t* exif_property(const exif_t* exif, uint64_t index);

// Initialises the XMP toolkit once per process (its state is process-wide, not per thread); the image
// context calls it when it opens, every read and write makes sure of it. False (logged once) when the
// toolkit cannot start: reads and writes then fail on their own.
bool exif_init_toolkit();

// Clears the record, then reads the photo's metadata; true (and valid) when the photo opened and an XMP
// packet (its own or reconciled from EXIF) was delivered. Empty bytes and files exempi cannot open give
// false and an empty record.
bool exif_read(exif_t* exif, const buffer_t& bytes);

// The writable metadata fields, in table order: "UserComment", "ImageDescription", "Copyright", "Artist".
uint32_t exif_num_metadata_fields();
// The field name of a row; the empty text (and an assertion) for an index of 4 or more.
const char* exif_metadata_field(uint32_t index);
// values: exactly four texts in field order; an empty text leaves its field alone. True when all four are
// empty (nothing done) or the bytes were replaced by the updated photo; false leaves the bytes as they were.
// Only the fields written change, in the photo's XMP packet and in its EXIF: every other value, and
// every byte outside the two, stays. A field the EXIF cannot take is logged ("photo metadata written
// to XMP only, the photo's EXIF cannot take <field>: <photo>"). A packet the toolkit cannot read, or a
// format that cannot take one (see xmppacket.h), leaves the photo as it was with a Warning naming it
// (photo: its name or path, for that line).
bool exif_write_metadata(buffer_t& bytes, const stringarray_t& values, const char* photo = "");
// Writes "xmp:Rating" (and a MicrosoftPhoto:Rating the packet holds) and the EXIF Rating and
// RatingPercent into the bytes in the same way; false leaves them as they were.
bool exif_write_rating(buffer_t& bytes, uint32_t rating, const char* photo = "");
// Loads the photo, writes the rating and saves it back through a temporary file; true when the file now
// carries the rating.
bool photo_write_rating(const char* path, uint32_t rating);

// Field-to-source lists: "name=value" items joined by ";" (UserComment=Barcode;Artist=CameraName).
// get: out takes the value of the first two-part item whose name matches without regard to case; empty
// when there is none. set: rebuilds the list from the other two-part items (items of other shapes are
// dropped) and appends name=value unless the value is empty or "None", which removes the field.
void keyvaluelist_get(const string_t* list, const char* name, string_t* out);
void keyvaluelist_set(string_t* list, const char* name, const char* value);

// The value rules for a property text of kind EXIFPROPERTY_Aperture, _ShutterSpeed or _FocalLength.
void exif_format_value(string_t* out, ExifPropertyKind kind, const char* text);

// Clears the record and fills it from numbers (capture time in seconds since 1970); it becomes valid.
void exif_set_capture(exif_t* exif, uint32_t width, uint32_t height, Orientation orientation, int64_t capture_time,
                      float aperture, float shutter_speed, float iso, float focal_length);

// "%.1f" when the value is more than 0.09 from an integer, else the integer (2.8, 4, 35), of any size;
// an empty text for infinity and NaN.
void exif_format_number(string_t* text, double value);
// Exposure times: from 1 second up as numbers, below as a fraction 1/n (1/250, 1/3.3). False (and the
// text empty) for a time not above 0, infinite, or below 10^-8 s, which has no fraction.
bool exif_format_shutter(string_t* text, double value);

// The EXIF orientation value (1..8) of an orientation; 1 for not known and every other value.
uint16_t exif_orientation_value(Orientation orientation);
// The orientation of an EXIF value 1..8; ORIENTATION_Invalid (not known) for any other value.
Orientation exif_orientation_from_value(uint32_t value);
