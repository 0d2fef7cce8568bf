// Base64 (the standard alphabet of RFC 4648, "=" fill, no line breaks) between byte buffers and text.
#pragma once

#include "qx/core/base.h"
#include "qx/core/buffer.h"
#include "qx/core/string.h"

// Replaces out with the base64 text of the buffer's bytes. An empty buffer gives false and an empty
// string; so does a failed allocation.
bool base64_encode(string_t* out, const buffer_t& in);

// Replaces out with the bytes of the base64 text. The text must be a non-empty multiple of four
// characters, else false and an empty buffer. Characters outside the alphabet decode as 0 rather than
// being rejected; one or two "=" at the end shorten the result by as many bytes.
bool base64_decode(buffer_t& out, const string_t* in);
