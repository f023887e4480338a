// Whether an output would be the very file being read. Only regular files
// count: a terminal or /dev/null may well be both input and output.
#include "same_file.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

bool same_regular(const struct stat &a, const struct stat &b)
{
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

// Both are questions only: errno stays as it was (an output that does not
// exist yet fails its stat with ENOENT), so that a lossage line reported
// later names the errno of the real failure.
bool names_open_file(const char *path, std::FILE *stream)
{
    const int saved_errno = errno;
    struct stat named, open;
    const bool same = ::stat(path, &named) == 0 && ::fstat(fileno(stream), &open) == 0 && same_regular(named, open);
    errno = saved_errno;
    return same;
}

bool same_open_file(std::FILE *a, std::FILE *b)
{
    const int saved_errno = errno;
    struct stat sa, sb;
    const bool same = ::fstat(fileno(a), &sa) == 0 && ::fstat(fileno(b), &sb) == 0 && same_regular(sa, sb);
    errno = saved_errno;
    return same;
}
