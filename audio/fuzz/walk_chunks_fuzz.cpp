// Fuzz the chunk-list walk on arbitrary bytes (the first byte picks the marker
// and whether the file goes on past the bytes given): the bytes lie in a heap
// block of exactly their length, and the answer must be the oracle's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "chunk_oracle.h"
#include "locate_audio_start.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const char *marker = (data[0] & 1) ? "SSND" : "data";
    const bool continues = (data[0] & 2) != 0;
    const std::size_t n = size - 1;

    auto *buffer = static_cast<unsigned char *>(std::malloc(n ? n : 1));
    std::memcpy(buffer, data + 1, n);
    const std::int64_t at = walk_chunks(buffer, n, marker, continues);
    std::free(buffer);
    const std::string_view bytes(reinterpret_cast<const char *>(data + 1), n);
    if (at != oracle::chunk_walk(bytes, marker, continues))
        std::abort();
    return 0;
}
