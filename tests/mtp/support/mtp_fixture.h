// Shared by the PTP engine tests: containers built from literal bytes, their bytes as hex text, and a
// fixture holding the core context with the log's lines captured.
#pragma once

#include "../../core/support/core_fixture.h"

#include "qx/mtp/mtp_buffer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace qxtest {

// A container buffer that frees itself.
struct MtpBuffer : mtpbuffer_t {
    MtpBuffer() { mtpbuffer_init(*this); }
    ~MtpBuffer() { mtpbuffer_free(*this); }
    MtpBuffer(const MtpBuffer&) = delete;
    MtpBuffer& operator=(const MtpBuffer&) = delete;

    // Starts a new container whose payload is the given bytes.
    void set_payload(const std::vector<uint8_t>& payload)
    {
        mtpbuffer_reset(*this);
        mtpbuffer_write_bytes(*this, payload.data(), payload.size());
    }
    std::vector<uint8_t> payload() const
    {
        const uint8_t* p = mtpbuffer_ptr(*this);
        return p ? std::vector<uint8_t>(p, p + mtpbuffer_num_bytes(*this)) : std::vector<uint8_t>();
    }
};

// "0C 00 ..." for a byte run, to compare against the literal bytes a case lists.
inline std::string hex(const uint8_t* p, uint64_t n)
{
    std::string s;
    char b[4];
    for (uint64_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}
inline std::string hex(const std::vector<uint8_t>& v)
{
    return hex(v.data(), v.size());
}
// Every byte of the container, header included.
inline std::string hex(const mtpbuffer_t& b)
{
    return hex(buffer_ptr(b.buffer), buffer_num_bytes(b.buffer));
}

// The core context and the log's lines for each test.
using MtpTest = LogContextTest;

}  // namespace qxtest
