// The line filter of dearmor: which part of a line read from the input is
// Base64 text to hand to the decoder.
#ifndef TOOLBELT_LINE_FILTER_H
#define TOOLBELT_LINE_FILTER_H

#include <cstddef>

// The length of the usable part of piece (at most size characters): the
// characters before the first carriage return, line feed or NUL, provided
// every one of them is a Base64 character ("A"-"Z", "a"-"z", "0"-"9", "+", "/",
// "="); 0 when any other character comes first. Bytes from 0x80 up never count
// as Base64.
std::size_t usable_length(const char *piece, std::size_t size);

#endif
