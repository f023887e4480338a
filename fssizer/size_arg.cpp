// Reading of the size arguments that "-b", "-e" and "-i" take.
#include "size_arg.h"

#include <cstdlib>

std::uint64_t parse_size(const char *text)
{
    char *end = nullptr;
    const long long number = std::strtoll(text, &end, 0);
    if (end == text)
        return 0; // no digits at all
    // The suffix shift is done on the unsigned value, so that a negative or a
    // huge number wraps instead of overflowing a signed shift.
    const std::uint64_t value = static_cast<std::uint64_t>(number);
    if (end[0] == '\0')
        return value;
    if (end[1] != '\0')
        return 0;
    switch (end[0]) {
    case 'k':
        return value << 10;
    case 'm':
        return value << 20;
    case 'g':
        return value << 30;
    default:
        return 0;
    }
}
