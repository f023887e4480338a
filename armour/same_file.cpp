// Whether an output would be the very file being read. Only regular files
// count: a terminal or /dev/null may well be both input and output.
#include "same_file.h"

#include <sys/stat.h>

namespace {

bool same_regular(const struct stat &a, const struct stat &b)
{
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

bool names_open_file(const char *path, std::FILE *stream)
{
    struct stat named, open;
    return ::stat(path, &named) == 0 && ::fstat(fileno(stream), &open) == 0 && same_regular(named, open);
}

bool same_open_file(std::FILE *a, std::FILE *b)
{
    struct stat sa, sb;
    return ::fstat(fileno(a), &sa) == 0 && ::fstat(fileno(b), &sb) == 0 && same_regular(sa, sb);
}
