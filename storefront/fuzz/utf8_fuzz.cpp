// Fuzz the UTF-8 routines: the validator against an independent strict check,
// the encoder and decoder against each other, and the finders' bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utf8.h"

namespace {

// Strict UTF-8 by decoding each sequence and checking its value's range: a
// different method from the validator's table of byte ranges.
int strict_check(const unsigned char *p, int len)
{
    int pos = 0;
    while (pos < len) {
        unsigned char c = p[pos];
        int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || pos + n > len)
            return pos + 1;
        std::uint32_t v = n == 1 ? c : c & (0x7F >> n);
        for (int i = 1; i < n; i++) {
            if ((p[pos + i] & 0xC0) != 0x80)
                return pos + 1;
            v = (v << 6) | (p[pos + i] & 0x3F);
        }
        static const std::uint32_t min_for_length[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (v < min_for_length[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
            return pos + 1;
        pos += n;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    int len = size > 4096 ? 4096 : static_cast<int>(size);
    const char *p = reinterpret_cast<const char *>(data);

    if (check_utf8(p, len) != strict_check(data, len))
        std::abort();

    int ctl = check_for_control_characters(p, len);
    if (ctl < 0 || ctl > len || (ctl > 0 && !is_control_character(data[ctl - 1])))
        std::abort();

    // Any prefix of up to 8 bytes decodes to a value the encoder writes back in
    // no more bytes (the decoder also takes overlong forms).
    for (int n = 0; n <= len && n <= 8; n++) {
        int v = decode_utf8(p, n);
        if (v < 0)
            continue;
        char out[6];
        int m = encode_utf8(static_cast<std::uint64_t>(v), out);
        if (m < 1 || m > n || decode_utf8(out, m) != v)
            std::abort();
    }

    // The first eight bytes as a value: what the encoder writes decodes back.
    if (size >= 8) {
        std::uint64_t u;
        std::memcpy(&u, data, 8);
        u >>= (data[0] & 63);
        char out[6];
        int m = encode_utf8(u, out);
        bool refused = u == 0xFFFE || u == 0xFFFF || (u >= 0xD800 && u <= 0xDFFF);
        if (u > 0x7FFFFFFF ? m != -1 : decode_utf8(out, m) != (refused ? -1 : static_cast<int>(u)))
            std::abort();
    }
    return 0;
}
