// Finding where the audio data of a WAV or AIFF file begins: by walking its
// chunk list, whose sizes before the data chunk are still true, or by the data
// chunk's marker where the list cannot be walked.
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

// The bytes of an ID3v2 tag at the start of buffer (its 10-byte header, the
// size that header gives, 7 bits in each of 4 bytes, and the 10-byte footer
// when its flags announce one), which libsndfile skips to open the file after
// it; 0 when buffer does not begin with one.
std::uint64_t id3_tag_bytes(const unsigned char *buffer, std::size_t n);

// The bytes of the ID3v2 tags at the start of the file on fd, one after
// another, as libsndfile skips them; -1 with errno set when a read fails.
std::int64_t id3_chain_bytes(int fd);

// What walk_chunks returns when the list holds no chunk named by the marker
// in the first n - 4 bytes, and when buffer holds no chunk list to walk.
constexpr std::int64_t chunk_absent = -1;
constexpr std::int64_t chunk_list_broken = -2;

// The position of the chunk named by the 4-byte marker in the chunk list of a
// RIFF (little-endian sizes), RIFX or FORM (big-endian) file whose first n
// bytes are in buffer, walked from byte 12; like the marker search, only a
// chunk that begins within the first n - 4 bytes is found. file_continues
// tells that the file goes on past those n bytes: a list that leads past them
// then has its chunk further on (chunk_absent); in a whole file it is broken.
std::int64_t walk_chunks(const unsigned char *buffer, std::size_t n, const char *marker, bool file_continues);

// The offset in bytes from the start of the file to the audio data, found from
// the data chunk in the first header_search_bytes of the file (by the chunk
// list, or by the marker where the list is broken); where the file begins
// with ID3v2 tags, those bytes are the ones after the last. major is the file's
// libsndfile major type. Prints "Searching for ..." on standard
// output. On failure prints why and returns -1.
std::int64_t locate_audio_start(int fd, int major);

#endif
