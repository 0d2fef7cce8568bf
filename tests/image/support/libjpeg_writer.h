// libjpeg's own encoder writing a JPEG file into memory, for the tests and benchmarks that need files
// made by another writer than the program's (other colour spaces, samplings, restart markers): the
// compress record with its error manager and its memory target, ready for the picture's parameters.
// The caller sets those, writes the rows and finishes the compression; bytes() is then the file.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace qxtest {

struct LibjpegWriter {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    unsigned char* mem = nullptr;
    unsigned long size = 0;

    LibjpegWriter()
    {
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        jpeg_mem_dest(&c, &mem, &size);
    }
    ~LibjpegWriter()
    {
        jpeg_destroy_compress(&c);
        free(mem);
    }
    LibjpegWriter(const LibjpegWriter&) = delete;
    LibjpegWriter& operator=(const LibjpegWriter&) = delete;

    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(mem, mem + size); }
};

struct JpegEncoding {
    int components = 3;           // 1: grey
    int h = 2, v = 2;             // the first component's sampling (the others 1 x 1)
    int restart_rows = 0;         // restart marker every n MCU rows
    unsigned restart_mcus = 0;    // or every n MCUs
    bool progressive = false;
};

// A picture with detail in every block (gradients under a checker of 8-pixel squares) written by
// libjpeg itself with the restart markers and sampling asked for.
inline std::vector<uint8_t> encode_libjpeg(uint32_t w, uint32_t h, const JpegEncoding& e)
{
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(x * 255 / w);
            p[1] = uint8_t(y * 255 / h);
            p[2] = uint8_t((x / 8 + y / 8) % 2 ? 200 : 60);  // detail in every block
        }
    LibjpegWriter writer;
    jpeg_compress_struct& c = writer.c;
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    if (e.components == 1)
        jpeg_set_colorspace(&c, JCS_GRAYSCALE);
    c.comp_info[0].h_samp_factor = e.h;
    c.comp_info[0].v_samp_factor = e.v;
    jpeg_set_quality(&c, 90, TRUE);
    c.restart_in_rows = e.restart_rows;
    c.restart_interval = e.restart_mcus;
    if (e.progressive)
        jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < h) {
        JSAMPROW row = &rgb[size_t(c.next_scanline) * w * 3];
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    return writer.bytes();
}

}  // namespace qxtest
