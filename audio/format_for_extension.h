// The libsndfile format with which the merger opens its output: the container
// follows the output name's extension, the encoding follows the input.
#ifndef TOOLBELT_FORMAT_FOR_EXTENSION_H
#define TOOLBELT_FORMAT_FOR_EXTENSION_H

#include <cstddef>

// name is the output file name (any path); input_format is a libsndfile format
// value whose subtype is carried over. Returns 0 when the name has no '.' at all.
int format_for_extension(const char *name, int input_format);

// The extension of row number row of the table, in lower case; nullptr past
// the last row.
const char *output_extension(std::size_t row);

#endif
