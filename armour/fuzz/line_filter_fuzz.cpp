// Fuzz the line filter against a character-at-a-time reading of its rule: the
// text before the first CR, LF or NUL counts when every character of it is a
// Base64 character, else nothing counts.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "line_filter.h"

namespace {

bool is_base64(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

std::size_t expected(const unsigned char *p, std::size_t size)
{
    for (std::size_t i = 0; i < size; i++) {
        if (p[i] == '\r' || p[i] == '\n' || p[i] == '\0')
            return i;
        if (!is_base64(p[i]))
            return 0;
    }
    return size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // A heap block of exactly the piece's size, so that reads past it are seen.
    char *piece = static_cast<char *>(std::malloc(size ? size : 1));
    std::memcpy(piece, data, size);
    const std::size_t got = usable_length(piece, size);
    std::free(piece);
    if (got != expected(data, size))
        std::abort();
    return 0;
}
