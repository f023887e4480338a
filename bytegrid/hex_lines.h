// The two directions of the dump format, as pure routines over memory: one
// dump line from up to 16 bytes, and bytes from a stretch of dump text.
#ifndef BYTEGRID_HEX_LINES_H
#define BYTEGRID_HEX_LINES_H

#include <cstddef>
#include <cstdint>

namespace hexlines {

constexpr std::size_t bytes_per_line = 16;

// The longest line, newline included: sixteen address digits (a 64-bit
// offset), ": ", 16 pairs with a space after each, one more space, 16 text
// characters and the newline.
constexpr std::size_t max_line_length = 16 + 2 + 16 * 3 + 1 + 16 + 1;

// A space follows the pair at position j exactly when (j & mask) == mask.
constexpr unsigned mask_by_8_bits = 0;
constexpr unsigned mask_by_16_bits = 1;
constexpr unsigned mask_by_32_bits = 3;
constexpr unsigned mask_by_64_bits = 7;

// Write the line for count bytes (1 to 16) at address into out, which has room
// for max_line_length characters; returns the length written, newline
// included. Positions past count are blank, and the text column holds only the
// bytes given. wide shows 0xA0 to 0xFF as themselves instead of '.'.
std::size_t dump_line(char *out, std::uint64_t address, const unsigned char *bytes, std::size_t count,
                      unsigned mask, bool wide);

// Where the decoder stands between two stretches of text. Zero is the start of
// an input.
struct DecodeState {
    unsigned step;       // one of the decode steps (hex_lines.cpp)
    unsigned position;   // pair index within the line, 0 to 15
    unsigned char first; // the first digit of a pair whose second is awaited
};

// Decode n characters of dump text, carrying the position across calls in st.
// Writes the bytes to out, which has room for n / 2 + 1 of them, and returns
// how many. The address and text column of each line are skipped unread; the
// pairs are taken by position, so the mask must be the one that made the dump.
// At the end of an input nothing more is due: a lone first digit is dropped.
std::size_t decode_block(DecodeState &st, unsigned mask, const char *in, std::size_t n, unsigned char *out);

} // namespace hexlines

#endif
