// The line filter of dearmor: a line is Base64 text up to its line end, or nothing.
#include "line_filter.h"

#include <array>

namespace {

enum class Kind : unsigned char { other, base64, end };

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
    for (std::size_t i = 0; i < size; i++) {
        switch (kinds[static_cast<unsigned char>(piece[i])]) {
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
