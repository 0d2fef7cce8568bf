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

}  // namespace qxtest
