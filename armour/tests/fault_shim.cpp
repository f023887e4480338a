// Preloaded into armorize and dearmor by their tests to make rare failures
// happen on demand:
//   ARMOUR_SHIM_NO_OPTSTATE=1      the option parser cannot create its state
//   ARMOUR_SHIM_READ_FAILS_AFTER=N reading standard input fails with EIO once
//                                  N bytes have been delivered (the stream's
//                                  error flag is set, as a failed read sets it)
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include <plgetopt.h>

namespace {

std::size_t delivered = 0;

template <typename F> F next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

// How many more bytes standard input may deliver, or SIZE_MAX when no limit is set.
std::size_t allowance(std::FILE *stream)
{
    const char *limit = std::getenv("ARMOUR_SHIM_READ_FAILS_AFTER");
    if (stream != stdin || !limit)
        return SIZE_MAX;
    const std::size_t cap = std::strtoul(limit, nullptr, 10);
    return cap > delivered ? cap - delivered : 0;
}

void fail_read(std::FILE *stream)
{
    stream->_flags |= _IO_ERR_SEEN;
    errno = EIO;
}

} // namespace

extern "C" PLOptState *PL_CreateOptState(PRIntn argc, char **argv, const char *options)
{
    if (std::getenv("ARMOUR_SHIM_NO_OPTSTATE"))
        return nullptr;
    static auto real = next<PLOptState *(*)(PRIntn, char **, const char *)>("PL_CreateOptState");
    return real(argc, argv, options);
}

extern "C" size_t fread(void *buf, size_t size, size_t count, FILE *stream)
{
    static auto real = next<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
    const std::size_t left = allowance(stream);
    if (left == SIZE_MAX)
        return real(buf, size, count, stream);
    if (left == 0 || size == 0) {
        fail_read(stream);
        return 0;
    }
    const size_t n = real(buf, size, std::min(count, left / size), stream);
    delivered += n * size;
    return n;
}

extern "C" char *fgets(char *buf, int size, FILE *stream)
{
    static auto real = next<char *(*)(char *, int, FILE *)>("fgets");
    const std::size_t left = allowance(stream);
    if (left == SIZE_MAX)
        return real(buf, size, stream);
    if (left == 0) {
        fail_read(stream);
        return nullptr;
    }
    char *line = real(buf, size, stream);
    if (line)
        delivered += std::strlen(line);
    return line;
}
