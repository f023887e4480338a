// Reading of the size arguments that "-b", "-e" and "-i" take.
#ifndef FSSIZER_SIZE_ARG_H
#define FSSIZER_SIZE_ARG_H

#include <cstdint>

// A number in C notation (decimal, 0x hexadecimal, 0 octal, with optional
// leading blanks and sign), optionally followed by exactly one of 'k', 'm' or
// 'g' for 2^10, 2^20 or 2^30. Anything malformed reads as 0; a negative number
// reads as its 64-bit two's-complement value.
std::uint64_t parse_size(const char *text);

#endif
