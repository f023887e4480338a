// Preloaded into chanmerge and chansplit by their tests: close() of a file
// whose path ends in $CLOSE_FAULT_SUFFIX really closes it and then reports EIO,
// as a file server that loses the last writes at close does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

extern "C" int close(int fd)
{
    using close_fn = int (*)(int);
    static close_fn real_close = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));

    bool fail = false;
    const char *suffix = std::getenv("CLOSE_FAULT_SUFFIX");
    if (suffix != nullptr && suffix[0] != '\0') {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            const std::size_t len = std::strlen(suffix);
            fail = static_cast<std::size_t>(n) >= len && std::strcmp(target + n - len, suffix) == 0;
        }
    }
    const int result = real_close(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}
