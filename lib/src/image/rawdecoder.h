// The RAW back end over LibRaw: the embedded JPEG thumbnail of a camera raw file (NEF, CR2, RAF, DNG,
// ...), and the raw file's size, orientation and shooting data, all read from memory.
//
// The file is untrusted; LibRaw checks the container and limits its own allocations, and the thumbnail
// it finds is decoded by the back end's own JPEG codec under that codec's checks. The decoded image is
// the thumbnail at its own size, never the sensor data; its orientation always comes from the raw file.
#pragma once

#include "image/exif/exif.h"
#include "image/jpeg/jpegcodec.h"

#include <libraw/libraw_types.h>

struct rawdecoder_t {
    jpegcodec_t jpeg;
    libraw_data_t* raw;  // null when LibRaw could not create its handle: every operation then fails
};

void rawdecoder_open(rawdecoder_t* dec);
void rawdecoder_close(rawdecoder_t* dec);

bool rawdecoder_decode(rawdecoder_t* dec, const buffer_t& bytes, ImageFormat* format, image_t* img);
// The raw image's size (the first inset crop when it has one), its orientation and shooting data.
bool rawdecoder_info(rawdecoder_t* dec, const buffer_t& bytes, ImageFormat* format, imageinfo_t* info, exif_t* exif);
