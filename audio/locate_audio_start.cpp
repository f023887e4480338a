// Where the audio begins: the data chunk in the first 8 KiB of the file (after
// the ID3v2 tags in front of it), found by its chunk list or, where that cannot
// be walked, by its marker.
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

namespace {

// A chunk's name is four printable ASCII characters.
bool is_chunk_name(const unsigned char *name)
{
    for (int i = 0; i < 4; i++)
        if (name[i] < 0x20 || name[i] > 0x7e)
            return false;
    return true;
}

std::uint64_t chunk_size(const unsigned char *field, bool big_endian)
{
    if (big_endian)
        return std::uint64_t{field[0]} << 24 | std::uint64_t{field[1]} << 16 | std::uint64_t{field[2]} << 8 | field[3];
    return std::uint64_t{field[3]} << 24 | std::uint64_t{field[2]} << 16 | std::uint64_t{field[1]} << 8 | field[0];
}

} // namespace

// Chunks are padded to an even size, but some writers leave out the pad byte
// after an odd-sized chunk: then the name is found right at the chunk's end.
std::int64_t walk_chunks(const unsigned char *buffer, std::size_t n, const char *marker, bool file_continues)
{
    bool big_endian;
    if (n >= 12 && std::memcmp(buffer, "RIFF", 4) == 0)
        big_endian = false;
    else if (n >= 12 && (std::memcmp(buffer, "RIFX", 4) == 0 || std::memcmp(buffer, "FORM", 4) == 0))
        big_endian = true;
    else
        return chunk_list_broken;
    const std::int64_t past_view = file_continues ? chunk_absent : chunk_list_broken;
    std::uint64_t at = 12;
    for (;;) {
        if (at + 4 >= n)
            return past_view;
        if (std::memcmp(buffer + at, marker, 4) == 0)
            return static_cast<std::int64_t>(at);
        if (!is_chunk_name(buffer + at))
            return chunk_list_broken;
        if (at + 8 > n)
            return past_view;
        const std::uint64_t size = chunk_size(buffer + at + 4, big_endian);
        std::uint64_t next = at + 8 + size;
        if (size % 2 == 1) {
            const bool pad_is_missing = next + 5 <= n && !is_chunk_name(buffer + next + 1) && is_chunk_name(buffer + next);
            if (!pad_is_missing)
                next++;
        }
        at = next;
    }
}

std::uint64_t id3_tag_bytes(const unsigned char *buffer, std::size_t n)
{
    constexpr std::uint64_t header_bytes = 10, footer_bytes = 10;
    constexpr unsigned char has_footer = 0x10;
    if (n < header_bytes || std::memcmp(buffer, "ID3", 3) != 0)
        return 0;
    std::uint64_t size = 0;
    for (int i = 6; i < 10; i++)
        size = size << 7 | (buffer[i] & 0x7f);
    return header_bytes + size + ((buffer[5] & has_footer) != 0 ? footer_bytes : 0);
}

// Each tag ends where the next may begin; a tag whose size runs past the end
// of the file leaves nothing after it to search.
std::int64_t id3_chain_bytes(int fd)
{
    std::uint64_t at = 0;
    for (;;) {
        unsigned char header[10];
        if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0)
            return -1;
        const ssize_t n = read_full(fd, header, sizeof header);
        if (n < 0)
            return -1;
        const std::uint64_t tag = id3_tag_bytes(header, static_cast<std::size_t>(n));
        if (tag == 0)
            return static_cast<std::int64_t>(at);
        at += tag;
    }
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

    // The file itself begins after the tags in front of it: the window is
    // read from the last one's end, so nothing inside a tag (its word
    // "metadata", say) is searched and a large tag (cover art) does not hide
    // the header.
    std::array<unsigned char, header_search_bytes> buffer{};
    const std::int64_t tag = id3_chain_bytes(fd);
    ssize_t n = -1;
    if (tag >= 0 && ::lseek(fd, static_cast<off_t>(tag), SEEK_SET) >= 0)
        n = read_full(fd, buffer.data(), buffer.size());
    if (n < 0) {
        std::printf("Error : failed read : %s\n", std::strerror(errno));
        return -1;
    }
    const bool file_continues = static_cast<std::size_t>(n) == buffer.size();
    const std::size_t rest = static_cast<std::size_t>(n);
    std::int64_t at = walk_chunks(buffer.data(), rest, m->text, file_continues);
    if (at == chunk_list_broken)
        at = find_marker(buffer.data(), rest, m->text);
    if (at >= 0)
        at += tag;
    if (at < 0) {
        std::puts("Error : Could not find data offset.");
        return -1;
    }
    return at + m->to_data;
}
