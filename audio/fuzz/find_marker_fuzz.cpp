// Fuzz the marker search on arbitrary headers: the buffer is a heap block of
// exactly its length, the answer is checked against memmem, and the whole
// search from a file descriptor agrees with it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sndfile.h>

#include "locate_audio_start.h"

namespace {

int memory_file = -1;

// The first occurrence that ends before the buffer's last byte, as the search
// promises, or -1.
std::int64_t expected(const unsigned char *buffer, std::size_t n, const char *marker)
{
    if (n < 5)
        return -1;
    const void *hit = memmem(buffer, n - 1, marker, 4);
    return hit ? static_cast<const unsigned char *>(hit) - buffer : -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The search reports what it looks for on standard output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    memory_file = memfd_create("header", 0);
    return memory_file < 0 ? -1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    static const int majors[] = {SF_FORMAT_WAV, SF_FORMAT_WAVEX, SF_FORMAT_AIFF, SF_FORMAT_FLAC};
    const int major = majors[data[0] & 3];
    const char *marker = major == SF_FORMAT_AIFF ? "SSND" : "data";
    const std::size_t n = size - 1;

    auto *buffer = static_cast<unsigned char *>(std::malloc(n ? n : 1));
    std::memcpy(buffer, data + 1, n);
    const std::int64_t at = find_marker(buffer, n, marker);
    std::free(buffer);
    const std::int64_t want = expected(data + 1, n, marker);
    if (at != want)
        std::abort();

    // The same bytes as a file: only the first 8 KiB are searched.
    if (ftruncate(memory_file, 0) != 0 || pwrite(memory_file, data + 1, n, 0) != static_cast<ssize_t>(n))
        std::abort();
    const std::int64_t start = locate_audio_start(memory_file, major);
    const std::size_t searched = n < header_search_bytes ? n : header_search_bytes;
    const std::int64_t in_header = expected(data + 1, searched, marker);
    if (major == SF_FORMAT_FLAC ? start != -1
                                : start != (in_header < 0 ? -1 : in_header + (major == SF_FORMAT_AIFF ? 16 : 8)))
        std::abort();
    return 0;
}
