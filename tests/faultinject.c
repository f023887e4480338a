/* Test-only preload library: makes chosen calls of one C library function fail.
 *
 *   LD_PRELOAD=build/lib/libfaultinject.so FAULT_CALL=write FAULT_NTH=3 FAULT_ERRNO=EIO prog ...
 *
 * FAULT_CALL        the function whose calls are counted: read, write, fsync, close, ftruncate,
 *                   flock or fclose.
 * FAULT_NTH         the first call that fails, counting from 1 in each process (a forked child
 *                   goes on from its parent's count). 0 or unset: nothing fails, calls are only
 *                   counted.
 * FAULT_TIMES       how many calls fail from the Nth on (default 1; 0: all of them).
 * FAULT_ERRNO       the error of a failed call: a name from the table below or a number
 *                   (default EIO).
 * FAULT_SHORT       read and write only: instead of failing, the chosen calls move at most this
 *                   many bytes (a short read or write).
 * FAULT_DELAY_MS    instead of failing, the chosen calls wait this long and then run.
 * FAULT_COUNT_FILE  when a process ends normally it appends "<pid> <calls>\n" to this file, so
 *                   that a test can sweep FAULT_NTH over every call of a run.
 *
 * close and fclose really close before they report the failure, as the system does: the
 * descriptor is gone either way. The others fail without doing anything.
 *
 * Built without sanitizers. Under AddressSanitizer the program needs
 * ASAN_OPTIONS=verify_asan_link_order=0; the calls then pass through the sanitizer's own
 * wrappers, found as the next definition.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

struct errno_name {
    const char *name;
    int value;
};

static const struct errno_name errno_names[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EAGAIN", EAGAIN},
    {"EBUSY", EBUSY},   {"EINTR", EINTR},   {"EINVAL", EINVAL}, {"EBADF", EBADF},
    {"EPERM", EPERM},   {"EACCES", EACCES}, {"EFBIG", EFBIG},   {"EROFS", EROFS},
    {"ENOLCK", ENOLCK}, {"EWOULDBLOCK", EWOULDBLOCK},
};

static struct {
    int ready;
    char call[32];
    unsigned long nth;
    unsigned long times;
    int error;
    long short_count; /* -1: not set */
    long delay_ms;    /* -1: not set */
    char count_file[4096];
    unsigned long calls;
} fault;

static unsigned long env_number(const char *name, unsigned long fallback)
{
    const char *v = getenv(name);
    return v && *v ? strtoul(v, NULL, 10) : fallback;
}

static int env_errno(void)
{
    const char *v = getenv("FAULT_ERRNO");
    if (!v || !*v)
        return EIO;
    for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; i++)
        if (strcmp(v, errno_names[i].name) == 0)
            return errno_names[i].value;
    return atoi(v);
}

static void configure(void)
{
    if (fault.ready)
        return;
    int saved = errno;
    const char *call = getenv("FAULT_CALL");
    snprintf(fault.call, sizeof fault.call, "%s", call ? call : "");
    fault.nth = env_number("FAULT_NTH", 0);
    fault.times = env_number("FAULT_TIMES", 1);
    fault.error = env_errno();
    fault.short_count = getenv("FAULT_SHORT") ? (long)env_number("FAULT_SHORT", 0) : -1;
    fault.delay_ms = getenv("FAULT_DELAY_MS") ? (long)env_number("FAULT_DELAY_MS", 0) : -1;
    const char *file = getenv("FAULT_COUNT_FILE");
    snprintf(fault.count_file, sizeof fault.count_file, "%s", file ? file : "");
    fault.ready = 1;
    errno = saved;
}

__attribute__((constructor)) static void fault_start(void) { configure(); }

/* The count goes out through the system call itself, so that it is not a
 * counted write of its own. */
__attribute__((destructor)) static void fault_end(void)
{
    if (!fault.count_file[0] || !fault.call[0])
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "%ld %lu\n", (long)getpid(), fault.calls);
    long fd = syscall(SYS_open, fault.count_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (syscall(SYS_write, fd, line, (size_t)n) < 0) {
        /* nothing to be done about it here */
    }
    syscall(SYS_close, fd);
}

enum verdict { run_it, fail_it, shorten_it };

/* Counts a call of `name` and says what to do with it. */
static enum verdict judge(const char *name)
{
    configure();
    if (strcmp(fault.call, name) != 0)
        return run_it;
    unsigned long n = ++fault.calls;
    if (fault.nth == 0 || n < fault.nth || (fault.times != 0 && n >= fault.nth + fault.times))
        return run_it;
    if (fault.delay_ms >= 0) {
        struct timespec ts = {fault.delay_ms / 1000, (fault.delay_ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        return run_it;
    }
    if (fault.short_count >= 0)
        return shorten_it;
    return fail_it;
}

static void *next(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) {
        static const char msg[] = "faultinject: a function is missing\n";
        syscall(SYS_write, 2, msg, sizeof msg - 1);
        abort();
    }
    return f;
}

#define REAL(fn) \
    static __typeof__(fn) *real_##fn; \
    if (!real_##fn) \
        real_##fn = (__typeof__(fn) *)next(#fn)

static size_t shortened(size_t count)
{
    return count < (size_t)fault.short_count ? count : (size_t)fault.short_count;
}

ssize_t read(int fd, void *buf, size_t count)
{
    REAL(read);
    switch (judge("read")) {
    case fail_it: errno = fault.error; return -1;
    case shorten_it: return real_read(fd, buf, shortened(count));
    default: return real_read(fd, buf, count);
    }
}

ssize_t write(int fd, const void *buf, size_t count)
{
    REAL(write);
    switch (judge("write")) {
    case fail_it: errno = fault.error; return -1;
    case shorten_it: return real_write(fd, buf, shortened(count));
    default: return real_write(fd, buf, count);
    }
}

int fsync(int fd)
{
    REAL(fsync);
    if (judge("fsync") == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_fsync(fd);
}

int close(int fd)
{
    REAL(close);
    if (judge("close") == fail_it) {
        real_close(fd);
        errno = fault.error;
        return -1;
    }
    return real_close(fd);
}

int ftruncate(int fd, off_t length)
{
    REAL(ftruncate);
    if (judge("ftruncate") == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    REAL(ftruncate64);
    if (judge("ftruncate") == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_ftruncate64(fd, length);
}

int flock(int fd, int operation)
{
    REAL(flock);
    if (judge("flock") == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_flock(fd, operation);
}

int fclose(FILE *stream)
{
    REAL(fclose);
    if (judge("fclose") == fail_it) {
        real_fclose(stream);
        errno = fault.error;
        return EOF;
    }
    return real_fclose(stream);
}
