// Dump lines built from lookup tables, and the positional decoder that turns
// such lines back into bytes.
#include "hex_lines.h"

#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace hexlines {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The two lowercase digits of every byte value.
constexpr std::array<std::array<char, 2>, 256> make_pairs()
{
    std::array<std::array<char, 2>, 256> t{};
    for (unsigned c = 0; c < 256; c++)
        t[c] = {hex_digits[c >> 4], hex_digits[c & 15]};
    return t;
}
constexpr auto pairs = make_pairs();

// What the text column shows for each byte: printable ASCII as itself, with
// wide also 0xA0 to 0xFF; everything else as '.'.
constexpr std::array<char, 256> make_text(bool wide)
{
    std::array<char, 256> t{};
    for (unsigned c = 0; c < 256; c++)
        t[c] = (c >= 0x20 && c <= 0x7e) || (wide && c >= 0xa0) ? static_cast<char>(c) : '.';
    return t;
}
constexpr auto narrow_text = make_text(false);
constexpr auto wide_text = make_text(true);

// The value of a digit character: code minus '0' for '0' to '9', code minus
// 0x57 for anything else, so that 'a' to 'f' give 10 to 15. Other characters
// give other values, which go into the byte unchanged (modulo 256).
constexpr std::array<unsigned char, 256> make_values()
{
    std::array<unsigned char, 256> t{};
    for (unsigned c = 0; c < 256; c++)
        t[c] = static_cast<unsigned char>(c >= '0' && c <= '9' ? c - 0x30 : c - 0x57);
    return t;
}
constexpr auto digit_values = make_values();

inline unsigned char pair_value(unsigned char high, unsigned char low)
{
    return static_cast<unsigned char>(16 * digit_values[high] + digit_values[low]);
}

constexpr bool group_ends(unsigned mask, unsigned j) { return (j & mask) == mask; }

// Columns of the hex area for a mask: where each pair starts, and the width of
// the whole area (pairs and group spaces).
constexpr unsigned pair_column(unsigned mask, unsigned j) { return 2 * j + j / (mask + 1); }
constexpr unsigned hex_area_width(unsigned mask) { return pair_column(mask, bytes_per_line); }

// At least eight digits, more once the offset needs them.
inline std::size_t put_address(char *out, std::uint64_t address)
{
    if ((address >> 32) == 0) {
        std::memcpy(out, pairs[(address >> 24) & 0xff].data(), 2);
        std::memcpy(out + 2, pairs[(address >> 16) & 0xff].data(), 2);
        std::memcpy(out + 4, pairs[(address >> 8) & 0xff].data(), 2);
        std::memcpy(out + 6, pairs[address & 0xff].data(), 2);
        return 8;
    }
    std::size_t digits = (64 - static_cast<unsigned>(__builtin_clzll(address)) + 3) / 4;
    for (std::size_t k = digits; k > 0; k--, address >>= 4)
        out[k - 1] = hex_digits[address & 15];
    return digits;
}

// Copy the 32 digits of a full line into the hex area, a group at a time.
template <unsigned Mask> inline void place_groups(char *area, const char *digits)
{
    constexpr unsigned group = 2 * (Mask + 1);
    for (unsigned g = 0; g < 32 / group; g++)
        std::memcpy(area + g * (group + 1), digits + g * group, group);
}

#ifdef __SSE2__
// A full line's 32 digits and 16 text characters, sixteen bytes at a time.
inline void convert_full(const unsigned char *bytes, bool wide, char *digits, char *text)
{
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    const __m128i low_nibbles = _mm_set1_epi8(0x0f);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(b, 4), low_nibbles);
    const __m128i low = _mm_and_si128(b, low_nibbles);
    // Nibble to digit: '0' + n, and 39 more for 10 to 15 to land on 'a' to 'f'.
    auto to_digits = [](__m128i n) {
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8(39));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letters);
    };
    _mm_storeu_si128(reinterpret_cast<__m128i *>(digits), to_digits(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(digits + 16), to_digits(_mm_unpackhi_epi8(high, low)));

    // Signed compares: 0x20 to 0x7E are the bytes above 0x1F and below 0x7F;
    // 0xA0 to 0xFF are -96 to -1.
    __m128i shown = _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8(0x1f)), _mm_cmplt_epi8(b, _mm_set1_epi8(0x7f)));
    if (wide)
        shown = _mm_or_si128(shown, _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8(-97)),
                                                  _mm_cmplt_epi8(b, _mm_setzero_si128())));
    const __m128i t = _mm_or_si128(_mm_and_si128(shown, b), _mm_andnot_si128(shown, _mm_set1_epi8('.')));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(text), t);
}
#else
inline void convert_full(const unsigned char *bytes, bool wide, char *digits, char *text)
{
    const auto &shown = wide ? wide_text : narrow_text;
    for (std::size_t j = 0; j < bytes_per_line; j++) {
        std::memcpy(digits + 2 * j, pairs[bytes[j]].data(), 2);
        text[j] = shown[bytes[j]];
    }
}
#endif

template <unsigned Mask>
std::size_t dump_line_masked(char *out, std::uint64_t address, const unsigned char *bytes, std::size_t count,
                             bool wide)
{
    char *p = out + put_address(out, address);
    *p++ = ':';
    *p++ = ' ';
    constexpr unsigned width = hex_area_width(Mask);
    std::memset(p, ' ', width + 1); // blanks, group spaces, and the space before the text
    if (count == bytes_per_line) {
        char digits[32];
        convert_full(bytes, wide, digits, p + width + 1);
        place_groups<Mask>(p, digits);
    } else {
        const auto &shown = wide ? wide_text : narrow_text;
        for (std::size_t j = 0; j < count; j++) {
            std::memcpy(p + pair_column(Mask, static_cast<unsigned>(j)), pairs[bytes[j]].data(), 2);
            p[width + 1 + j] = shown[bytes[j]];
        }
    }
    p += width + 1;
    p[count] = '\n';
    return static_cast<std::size_t>(p + count + 1 - out);
}

enum Step : unsigned {
    skip_address = 0, // up to and including the first space
    first_digit,
    second_digit,
    group_space,      // one character after a group, taken unseen
    skip_text,        // up to and including the next newline
};

// After the pair (and group space) at the current position: the next pair, or
// past the text column when the line is full. A line whose last character read
// was its newline needs no skipping.
inline void end_pair(DecodeState &st, char last)
{
    if (++st.position < bytes_per_line) {
        st.step = first_digit;
        return;
    }
    st.step = last == '\n' ? skip_address : skip_text;
}

// The pairs of one line when all the characters they can take are at hand:
// the same steps as the character-at-a-time decoder, without the bookkeeping.
template <unsigned Mask>
const char *decode_pairs(DecodeState &st, const char *p, unsigned char *&out)
{
    char last = 0;
    for (unsigned i = 0; i < bytes_per_line; i++) {
        if (p[0] == ' ') {
            st.step = skip_text;
            return p + 1;
        }
        *out++ = pair_value(static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]));
        last = p[1];
        p += 2;
        if (group_ends(Mask, i))
            last = *p++;
    }
    st.position = bytes_per_line;
    st.step = last == '\n' ? skip_address : skip_text;
    return p;
}

const char *decode_pairs(DecodeState &st, unsigned mask, const char *p, unsigned char *&out)
{
    switch (mask) {
    case mask_by_8_bits: return decode_pairs<mask_by_8_bits>(st, p, out);
    case mask_by_16_bits: return decode_pairs<mask_by_16_bits>(st, p, out);
    case mask_by_32_bits: return decode_pairs<mask_by_32_bits>(st, p, out);
    default: return decode_pairs<mask_by_64_bits>(st, p, out);
    }
}

} // namespace

std::size_t dump_line(char *out, std::uint64_t address, const unsigned char *bytes, std::size_t count,
                      unsigned mask, bool wide)
{
    switch (mask) {
    case mask_by_8_bits: return dump_line_masked<mask_by_8_bits>(out, address, bytes, count, wide);
    case mask_by_16_bits: return dump_line_masked<mask_by_16_bits>(out, address, bytes, count, wide);
    case mask_by_32_bits: return dump_line_masked<mask_by_32_bits>(out, address, bytes, count, wide);
    default: return dump_line_masked<mask_by_64_bits>(out, address, bytes, count, wide);
    }
}

std::size_t decode_block(DecodeState &st, unsigned mask, const char *in, std::size_t n, unsigned char *out)
{
    unsigned char *const start = out;
    const char *p = in;
    const char *const end = in + n;
    const std::size_t line_window = hex_area_width(mask); // the most a line's pairs can take
    while (p < end) {
        switch (st.step) {
        case skip_address:
        case skip_text: {
            const char *hit = static_cast<const char *>(
                std::memchr(p, st.step == skip_address ? ' ' : '\n', static_cast<std::size_t>(end - p)));
            if (hit == nullptr)
                return static_cast<std::size_t>(out - start);
            p = hit + 1;
            st.step = st.step == skip_address ? first_digit : skip_address;
            st.position = 0;
            break;
        }
        case first_digit:
            if (st.position == 0 && static_cast<std::size_t>(end - p) >= line_window) {
                p = decode_pairs(st, mask, p, out);
                break;
            }
            if (*p == ' ') {
                st.step = skip_text;
            } else {
                st.first = static_cast<unsigned char>(*p);
                st.step = second_digit;
            }
            p++;
            break;
        case second_digit:
            *out++ = pair_value(st.first, static_cast<unsigned char>(*p));
            if (group_ends(mask, st.position))
                st.step = group_space;
            else
                end_pair(st, *p);
            p++;
            break;
        default: // group_space
            end_pair(st, *p);
            p++;
            break;
        }
    }
    return static_cast<std::size_t>(out - start);
}

} // namespace hexlines
