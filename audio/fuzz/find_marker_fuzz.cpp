// Fuzz the search for the audio's start on arbitrary headers of up to 16 KiB,
// so that the end of the 8 KiB it looks at is reached: the marker search on a
// heap block of exactly the input's length, and the whole search from a file
// descriptor, each against what the oracle says.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include <sndfile.h>

#include "chunk_oracle.h"
#include "locate_audio_start.h"

namespace {

int memory_file = -1;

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
    const std::string_view bytes(reinterpret_cast<const char *>(data + 1), n);

    auto *buffer = static_cast<unsigned char *>(std::malloc(n ? n : 1));
    std::memcpy(buffer, data + 1, n);
    const std::int64_t at = find_marker(buffer, n, marker);
    std::free(buffer);
    if (at != oracle::marker_search(bytes, marker))
        std::abort();

    if (ftruncate(memory_file, 0) != 0 || pwrite(memory_file, data + 1, n, 0) != static_cast<ssize_t>(n))
        std::abort();
    const std::int64_t start = locate_audio_start(memory_file, major);
    const std::int64_t want = major == SF_FORMAT_FLAC ? -1
                                                      : oracle::audio_start(bytes, marker, major == SF_FORMAT_AIFF ? 16 : 8);
    if (start != want)
        std::abort();
    return 0;
}
