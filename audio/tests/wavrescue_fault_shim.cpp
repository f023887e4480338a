// Preloaded into wavrescue by its tests, to make the failures that a healthy
// disk seldom gives on demand:
//   WAVRESCUE_FAIL_MALLOC=N    malloc of exactly N bytes returns no memory;
//   WAVRESCUE_SHORT_READS=N    a read of a regular file returns at most N bytes;
//   WAVRESCUE_FAIL_READ_AT=N   a read of a regular file at offset N or beyond fails with EIO;
//   WAVRESCUE_FAIL_CLOSE=1     closing a regular file open for writing fails with EIO
//                              (after the file is closed, as a failed close leaves it).
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" void *__libc_malloc(std::size_t);

namespace {

using malloc_fn = void *(*)(std::size_t);
using read_fn = ssize_t (*)(int, void *, std::size_t);
using close_fn = int (*)(int);

malloc_fn real_malloc = nullptr;
read_fn real_read = nullptr;
close_fn real_close = nullptr;
bool resolving = false;

long long setting(const char *name)
{
    const char *text = std::getenv(name);
    return text ? std::atoll(text) : -1;
}

bool is_regular(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

extern "C" void *malloc(std::size_t n)
{
    if (real_malloc == nullptr) {
        if (resolving) // dlsym itself asking for memory
            return __libc_malloc(n);
        resolving = true;
        real_malloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
        resolving = false;
    }
    long long fail = setting("WAVRESCUE_FAIL_MALLOC");
    if (fail >= 0 && static_cast<std::size_t>(fail) == n) {
        errno = ENOMEM;
        return nullptr;
    }
    return real_malloc(n);
}

extern "C" ssize_t read(int fd, void *buffer, std::size_t count)
{
    if (real_read == nullptr)
        real_read = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    if (is_regular(fd)) {
        long long fail_at = setting("WAVRESCUE_FAIL_READ_AT");
        if (fail_at >= 0 && ::lseek(fd, 0, SEEK_CUR) >= fail_at) {
            errno = EIO;
            return -1;
        }
        long long most = setting("WAVRESCUE_SHORT_READS");
        if (most > 0 && count > static_cast<std::size_t>(most))
            count = static_cast<std::size_t>(most);
    }
    return real_read(fd, buffer, count);
}

extern "C" int close(int fd)
{
    if (real_close == nullptr)
        real_close = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
    const bool writing = is_regular(fd) && (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
    int rc = real_close(fd);
    if (rc == 0 && writing && setting("WAVRESCUE_FAIL_CLOSE") == 1) {
        errno = EIO;
        return -1;
    }
    return rc;
}
