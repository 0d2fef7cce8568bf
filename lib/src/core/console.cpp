// The console output: standard output, flushed after every write so that lines of a crashing process
// are not lost in the stream buffer.
#include "core/core_internal.h"

#include <cstdio>

void console_write_text(const char* text, uint64_t length)
{
    if (length)
        fwrite(text, 1, length, stdout);
    fflush(stdout);
}

void console_write(const string_t* text)
{
    if (text && text->cstr)
        console_write_text(text->cstr, text->length);
}
