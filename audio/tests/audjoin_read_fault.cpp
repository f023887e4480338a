// Preloaded into audjoin by its tests: input and output that fail as on a
// failing disk or network filesystem.
//   AUDJOIN_FAIL_PATH   the file, as an absolute path without symbolic links
//   AUDJOIN_FAIL_AFTER  when set, reads of the file fail with EIO once this
//                       many of its bytes have been read
//   AUDJOIN_FAIL_CLOSE  when set, closing the file fails with EIO (after it
//                       is closed)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {

using ReadCall = ssize_t (*)(int, void *, size_t);
using CloseCall = int (*)(int);

bool is_failing_file(int fd)
{
    const char *target = std::getenv("AUDJOIN_FAIL_PATH");
    if (target == nullptr)
        return false;
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0)
        return false;
    path[n] = '\0';
    return std::strcmp(path, target) == 0;
}

long long bytes_read = 0; // of the failing file, over all its descriptors

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    static ReadCall real_read = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
    const char *after = std::getenv("AUDJOIN_FAIL_AFTER");
    if (after == nullptr || !is_failing_file(fd))
        return real_read(fd, buf, count);
    long long limit = std::atoll(after);
    if (bytes_read >= limit) {
        errno = EIO;
        return -1;
    }
    if (static_cast<long long>(count) > limit - bytes_read)
        count = static_cast<size_t>(limit - bytes_read);
    ssize_t n = real_read(fd, buf, count);
    if (n > 0)
        bytes_read += n;
    return n;
}

extern "C" int close(int fd)
{
    static CloseCall real_close = reinterpret_cast<CloseCall>(dlsym(RTLD_NEXT, "close"));
    bool fail = std::getenv("AUDJOIN_FAIL_CLOSE") != nullptr && is_failing_file(fd);
    int result = real_close(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}
