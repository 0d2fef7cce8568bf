/*
 * Checks the 32-bit hash_bytes against published values, then on empty input, as printed text and
 * over a megabyte of data at a shifted address. The tests share no state.
 */
#include "qx/core/hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Published FarmHash Fingerprint32 values (one per length class of the function: 0-4, 5-12, 13-24 and
// the 20-byte loop above 24 bytes).
TEST(Hash, PublishedFingerprint32Vectors)
{
    struct Vector {
        uint32_t hash;
        const char* text;
    } vectors[] = {
        {0xdc56d17a, ""},
        {0x3c973d4d, "a"},
        {0x417330fd, "ab"},
        {0x2f635ec7, "abc"},
        {0x98b51e95, "abcd"},
        {0xa3f366ac, "abcde"},
        {0x6f98dc86, "abcdefghi"},
        {0xf8cc7928, "0123456789-0"},
        {0x0d92cafb, "0123456789~01"},
        {0xfa88d020, "0123456789$0123456789!0"},
        {0xc6246b8d, "size:  a.out:  bad magic"},
        {0x322984d9, "Nepal premier won't resign."},
        {0x221694e4, "C is as portable as Stonehedge!!"},
        {0xe273108f, "Discard medicine more than two years old."},
        {0x363394d1, "I wouldn't marry him with a ten foot pole."},
        {0x19a7581a, "hello world"},
    };
    for (const Vector& v : vectors)
        EXPECT_EQ(hash_bytes(v.text, strlen(v.text)), v.hash) << '"' << v.text << '"';
}

TEST(Hash, EmptyInputDoesNotReadThePointer)
{
    // The expected value is the one the table above gives for the empty text.
    EXPECT_EQ(hash_bytes(nullptr, 0), 0xdc56d17au);
}

TEST(Hash, PhotoHashTextIsEightUpperCaseDigits)
{
    // Room for eight digits and the terminator.
    char text[9];
    snprintf(text, sizeof(text), "%08X", hash_bytes("abc", 3));
    EXPECT_STREQ(text, "2F635EC7");
}

TEST(Hash, LongInputIndependentOfAlignment)
{
    // A photo-sized input read from differently aligned copies hashes the same.
    std::vector<char> data(1 << 20);
    // A fixed seed gives the same bytes on each run. The top byte of x is used because the low
    // bits of such a generator repeat after a short period.
    uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    // Three spare bytes in front move the copy to an odd address.
    std::vector<char> shifted(data.size() + 3);
    memcpy(shifted.data() + 3, data.data(), data.size());
    uint32_t h = hash_bytes(data.data(), data.size());
    EXPECT_EQ(hash_bytes(shifted.data() + 3, data.size()), h);
    // One flipped bit in the middle must change the hash, which shows that the interior is read
    // and not just the ends.
    data[data.size() / 2] ^= 1;
    EXPECT_NE(hash_bytes(data.data(), data.size()), h);
}
