// UTF-8 routines exported by storefront. Three different rules on purpose:
// the encoder writes any 31-bit value in up to six bytes, the decoder takes any
// sequence of that six-byte scheme (overlong forms too) but refuses surrogates
// and U+FFFE/U+FFFF, and the validator accepts only well-formed Unicode UTF-8.
#include "utf8.h"

#include <array>
#include <cstring>

namespace {

struct EncodeRow {
    std::uint64_t max;
    int bytes;
    unsigned char lead;
};

constexpr std::array<EncodeRow, 6> encode_rows{{
    {0x7F, 1, 0x00},
    {0x7FF, 2, 0xC0},
    {0xFFFF, 3, 0xE0},
    {0x1FFFFF, 4, 0xF0},
    {0x3FFFFFF, 5, 0xF8},
    {0x7FFFFFFF, 6, 0xFC},
}};

// One row of the well-formed sequences: the lead bytes it covers, its length,
// and the range its second byte must fall in (later bytes are continuations).
struct ValidRow {
    unsigned char lead_lo, lead_hi;
    int bytes;
    unsigned char second_lo, second_hi;
};

constexpr std::array<ValidRow, 8> valid_rows{{
    {0x00, 0x7F, 1, 0, 0},
    {0xC2, 0xDF, 2, 0x80, 0xBF},
    {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F},
    {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF},
    // F4 last: nothing above U+10FFFF
}};
constexpr ValidRow valid_f4{0xF4, 0xF4, 4, 0x80, 0x8F};

bool is_continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

const ValidRow *row_for_lead(unsigned char c)
{
    for (const ValidRow &row : valid_rows)
        if (c >= row.lead_lo && c <= row.lead_hi)
            return &row;
    return c == 0xF4 ? &valid_f4 : nullptr;
}

// Length of the well-formed sequence at p with r bytes left, or 0 if there is none.
int sequence_length(const unsigned char *p, int r)
{
    const ValidRow *row = row_for_lead(p[0]);
    if (row == nullptr || row->bytes > r)
        return 0;
    if (row->bytes == 1)
        return 1;
    if (p[1] < row->second_lo || p[1] > row->second_hi)
        return 0;
    for (int i = 2; i < row->bytes; i++)
        if (!is_continuation(p[i]))
            return 0;
    return row->bytes;
}

int leading_ones(unsigned char b)
{
    int k = 0;
    while (k < 8 && (b & (0x80 >> k)))
        k++;
    return k;
}

} // namespace

extern "C" {

int encode_utf8(std::uint64_t u, char *out)
{
    for (const EncodeRow &row : encode_rows) {
        if (u > row.max)
            continue;
        int shift = 6 * (row.bytes - 1);
        out[0] = static_cast<char>(row.lead | (u >> shift));
        for (int i = 1; i < row.bytes; i++) {
            shift -= 6;
            out[i] = static_cast<char>(0x80 | ((u >> shift) & 0x3F));
        }
        return row.bytes;
    }
    return -1;
}

int decode_utf8(const char *p, int n)
{
    if (n <= 0)
        return -1;
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    if (n == 1)
        return b[0] < 0x80 ? b[0] : -1;
    // The lead byte must announce exactly n bytes; FE and FF would announce 7
    // and 8, which the six-byte scheme does not have.
    int k = leading_ones(b[0]);
    if (k != n || n > 6)
        return -1;
    std::uint64_t value = b[0] & (0xFF >> n);
    for (int i = 1; i < n; i++) {
        if ((b[i] & 0xC0) != 0x80)
            return -1;
        value = (value << 6) | (b[i] & 0x3F);
    }
    if (value == 0xFFFE || value == 0xFFFF || (value >= 0xD800 && value <= 0xDFFF))
        return -1;
    return static_cast<int>(value);
}

int check_utf8(const char *p, int len)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    for (int pos = 0; pos < len;) {
        int n = sequence_length(b + pos, len - pos);
        if (n == 0)
            return pos + 1;
        pos += n;
    }
    return 0;
}

int check_utf8_cstr(const char *s)
{
    return check_utf8(s, static_cast<int>(std::strlen(s)));
}

int is_control_character(int c)
{
    return (c != 0 && c <= 31) || c == 127;
}

int check_for_control_characters(const char *p, int len)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    for (int i = 0; i < len; i++)
        if (is_control_character(b[i]))
            return i + 1;
    return 0;
}

int check_for_control_characters_cstr(const char *s)
{
    return check_for_control_characters(s, static_cast<int>(std::strlen(s)));
}

} // extern "C"
