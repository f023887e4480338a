// Finding where the audio data of a WAV or AIFF file begins, by its chunk
// marker, without trusting the sizes in the header.
#ifndef TOOLBELT_LOCATE_AUDIO_START_H
#define TOOLBELT_LOCATE_AUDIO_START_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// How many bytes at the start of a file the marker search looks at.
constexpr std::size_t header_search_bytes = 8192;

// Read from fd until count bytes have arrived or the file ends, going on past
// short reads. Returns the number of bytes read, or -1 with errno set.
ssize_t read_full(int fd, unsigned char *buffer, std::size_t count);

// The position of the first whole occurrence of the 4-byte marker that begins
// within the first n - 4 bytes of buffer, or -1 when there is none.
std::int64_t find_marker(const unsigned char *buffer, std::size_t n, const char *marker);

// The offset in bytes from the start of the file to the audio data, found from
// the data chunk's marker in the first header_search_bytes of the file; major
// is the file's libsndfile major type. Prints "Searching for ..." on standard
// output. On failure prints why and returns -1.
std::int64_t locate_audio_start(int fd, int major);

#endif
