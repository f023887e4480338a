// The dot-lock beside an inbox: its name and the process id written in it.
#include "dot_lock.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr char suffix[] = ".lock";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

bool dot_lock_name(const char *entry, char *out, std::size_t size)
{
    std::size_t length = std::strlen(entry);
    // sizeof suffix counts its terminator: entry "INBOX" needs 5 + 6 = 11 bytes.
    if (length + sizeof suffix > size)
        return false;
    std::memcpy(out, entry, length);
    std::memcpy(out + length, suffix, sizeof suffix);
    return true;
}

std::size_t dot_lock_text(pid_t pid, char *out, std::size_t size)
{
    // snprintf returns the full length even when it truncates. Pid 1234 gives "1234\n", which is
    // 5, and needs a size of at least 6, or 0 is returned.
    int n = std::snprintf(out, size, "%ld\n", static_cast<long>(pid));
    return n > 0 && static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : 0;
}

pid_t dot_lock_owner(const char *text, std::size_t n)
{
    std::size_t i = 0;
    while (i < n && is_space(text[i]))
        i++;
    long long pid = 0;
    std::size_t digits = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
        pid = pid * 10 + (text[i] - '0');
        // A value past INT_MAX returns 0 at once, before the sum can overflow.
        if (pid > INT_MAX)
            return 0;
    }
    while (i < n && is_space(text[i]))
        i++;
    // No digits, or anything left after the trailing white space, gives 0. So " 42\n" gives 42,
    // and "12 x" gives 0. "0" also yields 0, which means no owner.
    if (digits == 0 || i != n)
        return 0;
    return static_cast<pid_t>(pid);
}
