// The marker search: the data chunk's marker in the first 8 KiB of the file.
#include "locate_audio_start.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <sndfile.h>

namespace {

struct Marker {
    int major;
    const char *text;
    int to_data; // bytes from the marker's first byte to the audio data
};

// WAV: "data" and its 4-byte size. AIFF: "SSND", its size, then its offset and
// block size fields.
constexpr std::array<Marker, 3> markers{{
    {SF_FORMAT_WAV, "data", 8},
    {SF_FORMAT_WAVEX, "data", 8},
    {SF_FORMAT_AIFF, "SSND", 16},
}};

const Marker *marker_for(int major)
{
    for (const Marker &m : markers)
        if (m.major == major)
            return &m;
    return nullptr;
}

} // namespace

ssize_t read_full(int fd, unsigned char *buffer, std::size_t count)
{
    std::size_t total = 0;
    while (total < count) {
        ssize_t got = ::read(fd, buffer + total, count - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(total);
}

// Every position is tried in turn: a byte that equals the marker's first
// letter but does not begin the marker (a 'd' in a numeric field, say) does
// not stop the search.
std::int64_t find_marker(const unsigned char *buffer, std::size_t n, const char *marker)
{
    for (std::size_t i = 0; i + 4 < n; i++)
        if (std::memcmp(buffer + i, marker, 4) == 0)
            return static_cast<std::int64_t>(i);
    return -1;
}

std::int64_t locate_audio_start(int fd, int major)
{
    const Marker *m = marker_for(major);
    if (m == nullptr) {
        std::puts("Error : Sorry, don't handle this input file format.\n");
        return -1;
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        std::printf("lseek failed : %s\n", std::strerror(errno));
        return -1;
    }
    std::printf("Searching for '%s' maker.\n", m->text);

    std::array<unsigned char, header_search_bytes> buffer{};
    ssize_t n = read_full(fd, buffer.data(), buffer.size());
    if (n < 0) {
        std::printf("Error : failed read : %s\n", std::strerror(errno));
        return -1;
    }
    std::int64_t at = find_marker(buffer.data(), static_cast<std::size_t>(n), m->text);
    if (at < 0) {
        std::puts("Error : Could not find data offset.");
        return -1;
    }
    return at + m->to_data;
}
