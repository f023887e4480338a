// Fuzz the size-argument reader against a computation of its own: the number
// as strtoll reads it, then the suffix found by looking at what is left over,
// scaled by multiplying in unsigned arithmetic instead of shifting.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "size_arg.h"

namespace {

std::uint64_t expected(const char *text)
{
    char *end;
    errno = 0;
    long long number = std::strtoll(text, &end, 0);
    if (end == text)
        return 0;
    std::size_t rest = std::strlen(end);
    if (rest == 0)
        return static_cast<std::uint64_t>(number);
    if (rest > 1)
        return 0;
    const char *suffixes = "kmg";
    const char *s = std::strchr(suffixes, end[0]);
    if (s == nullptr)
        return 0;
    std::uint64_t scale = 1;
    for (long i = 0; i <= s - suffixes; i++)
        scale *= 1024;
    return static_cast<std::uint64_t>(number) * scale;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size > 64 ? 64 : size);
    text = text.c_str(); // an argument ends at its first NUL
    if (parse_size(text.c_str()) != expected(text.c_str()))
        std::abort();
    return 0;
}
