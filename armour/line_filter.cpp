// The line filter of dearmor: a line is Base64 text up to its line end, or nothing.
#include "line_filter.h"

#include <array>

namespace {

// Values chosen so that the AND of four kinds is base64 only when all four are.
enum class Kind : unsigned char { other = 0, base64 = 1, end = 2 };

constexpr std::array<Kind, 256> make_kinds()
{
    std::array<Kind, 256> kinds{};
    for (char c = 'A'; c <= 'Z'; c++)
        kinds[static_cast<unsigned char>(c)] = Kind::base64;
    for (char c = 'a'; c <= 'z'; c++)
        kinds[static_cast<unsigned char>(c)] = Kind::base64;
    for (char c = '0'; c <= '9'; c++)
        kinds[static_cast<unsigned char>(c)] = Kind::base64;
    kinds['+'] = kinds['/'] = kinds['='] = Kind::base64;
    kinds['\r'] = kinds['\n'] = kinds['\0'] = Kind::end;
    return kinds;
}

constexpr std::array<Kind, 256> kinds = make_kinds();

static_assert(kinds['Q'] == Kind::base64 && kinds['-'] == Kind::other && kinds[0xC3] == Kind::other);

} // namespace

std::size_t usable_length(const char *piece, std::size_t size)
{
    const auto *p = reinterpret_cast<const unsigned char *>(piece);
    auto kind = [p](std::size_t i) { return static_cast<unsigned>(kinds[p[i]]); };
    std::size_t i = 0;
    // Most lines are Base64 up to their end: test four characters per step.
    while (i + 4 <= size && (kind(i) & kind(i + 1) & kind(i + 2) & kind(i + 3)) == 1)
        i += 4;
    for (; i < size; i++) {
        switch (kinds[p[i]]) {
        case Kind::base64:
            break;
        case Kind::end:
            return i;
        case Kind::other:
            return 0;
        }
    }
    return size;
}
