/* Test-only preload library: makes chosen calls of C library functions fail.
 *
 *   LD_PRELOAD=build/lib/libfaultinject.so FAULT_CALL=write FAULT_NTH=3 FAULT_ERRNO=EIO prog ...
 *
 * FAULT_CALL        the functions whose calls are counted, one name or several separated by
 *                   commas (they then share one count): read, write, fsync, close, ftruncate,
 *                   flock, fclose, fopen, malloc, openat, getdents64, fstatat, linkat, unlinkat
 *                   or PL_CreateOptState (openat, getdents64, fstatat, linkat and unlinkat are
 *                   counted on their directory descriptor; linkat on the one of its source).
 * FAULT_NTH         the first call that fails, counting from 1 in each process (a forked child
 *                   goes on from its parent's count). 0 or unset: nothing fails, calls are only
 *                   counted.
 * FAULT_TIMES       how many calls fail from the Nth on (default 1; 0: all of them).
 * FAULT_ERRNO       the error of a failed call, by name: one of errno_names below (default
 *                   EIO; malloc always fails with ENOMEM). Numbers are refused: they differ
 *                   between processors, names do not.
 * FAULT_SHORT       read and write only: instead of failing, the chosen calls move at most this
 *                   many bytes (a short read or write).
 * FAULT_DELAY_MS    instead of failing, the chosen calls wait this long and then run.
 * FAULT_HOLD        instead of failing, the chosen calls are held at their start: each writes a
 *                   byte to the FIFO "<FAULT_HOLD>.reached", then waits for a byte on the FIFO
 *                   "<FAULT_HOLD>.go" and runs. A test that made both FIFOs (and opened
 *                   .reached for reading before the program started) knows the call was
 *                   reached when the byte arrives, does what it must meanwhile, and lets the
 *                   call go by writing a byte. Signals the program blocks stay pending
 *                   throughout. fopen, which can only be held, is held right after it has
 *                   opened. Several programs held at one point each need FIFOs of their own.
 * FAULT_CLOCK       gettimeofday reports this many seconds since the epoch, and no
 *                   microseconds, in every call (two programs given one clock then
 *                   draw the same time-seeded names).
 * FAULT_CLOCK_SHIFT each chosen call moves every clock that clock_gettime reports this many
 *                   seconds on, from when it returns, as if it had taken that long: a held
 *                   call then stands for a long wait without one (a test ages files itself).
 * FAULT_HOLD_AT_BYTE write only: the write that would carry the bytes written to the chosen file
 *                   past this count writes up to it (a short write) and the next write is held
 *                   as FAULT_HOLD says, whatever FAULT_NTH says (a pipe's reader can then take
 *                   exactly that much).
 * FAULT_SUFFIX      fopen only: only paths that end so are counted.
 * FAULT_COUNT_FILE  when a process ends normally it appends "<pid> <calls>\n" to this file, so
 *                   that a test can sweep FAULT_NTH over every call of a run.
 *
 * Which calls are counted at all can be narrowed (a call that is not counted always runs):
 * FAULT_PATH        only calls on a descriptor or stream open on this file, named by its
 *                   absolute path without symbolic links (as /proc/self/fd shows it).
 * FAULT_FD          only calls on this descriptor number (0 for standard input, say).
 * FAULT_OFFSET      read and write only: only calls made at this file offset or past it.
 * FAULT_SIZE        malloc only: only allocations of exactly this many bytes.
 *
 * FAULT_STDIO=1     standard input, standard output and every stream that fopen opens do their
 *                   reading, writing, seeking and closing through the read, write, lseek and
 *                   close of this library (faultinject_streams.c).
 *
 * A setting that cannot be meant is refused before the program starts: an environment
 * variable named FAULT_ that is none of the above, an unknown call or error name, a value
 * that is not a whole number where one is asked for, an empty value, or a setting that the
 * others make do nothing (FAULT_SIZE without malloc among the calls, say). The program is
 * then ended by SIGABRT after a line on standard error that says which setting and why, so
 * that no test of a fault passes without the fault.
 *
 * close and fclose really close before they report the failure, as the system does: the
 * descriptor is gone either way. The others fail without doing anything. PL_CreateOptState
 * (NSPR's option parser) fails by returning no state, as when memory runs out.
 *
 * Each call is wrapped once, under every name the C library exports for it (ftruncate and
 * ftruncate64, the fortified __read_chk, the 64-bit-time __fstatat64_time64 of 32-bit
 * machines, ...): a program built with large-file or 64-bit-time support calls the other
 * names. So that each name here means itself, this file is compiled without those
 * redirections and without the fortified inline versions, whatever the build asks for.
 *
 * Built without sanitizers. Under AddressSanitizer the program needs
 * ASAN_OPTIONS=verify_asan_link_order=0; the calls then pass through the sanitizer's own
 * wrappers, found as the next definition.
 */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "faultinject.h"

extern char **environ;

struct errno_name {
    const char *name;
    int value;
};

static const struct errno_name errno_names[] = {
    {"EIO", EIO},           {"ENOSPC", ENOSPC},       {"EDQUOT", EDQUOT},   {"EAGAIN", EAGAIN},
    {"EWOULDBLOCK", EWOULDBLOCK}, {"EBUSY", EBUSY},   {"EINTR", EINTR},     {"EINVAL", EINVAL},
    {"EBADF", EBADF},       {"EPERM", EPERM},         {"EACCES", EACCES},   {"EFBIG", EFBIG},
    {"EROFS", EROFS},       {"EMFILE", EMFILE},       {"ENFILE", ENFILE},   {"ENOLCK", ENOLCK},
    {"ENOMEM", ENOMEM},     {"ENOENT", ENOENT},       {"EEXIST", EEXIST},   {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},     {"ELOOP", ELOOP},         {"ENAMETOOLONG", ENAMETOOLONG},
    {"EPIPE", EPIPE},       {"ENXIO", ENXIO},         {"ENODEV", ENODEV},   {"ESPIPE", ESPIPE},
    {"EXDEV", EXDEV},       {"ENOTEMPTY", ENOTEMPTY}, {"ETXTBSY", ETXTBSY}, {"EOVERFLOW", EOVERFLOW},
    {"ESTALE", ESTALE},     {"ENOTSUP", ENOTSUP},     {"EOPNOTSUPP", EOPNOTSUPP},
    {"ENOSYS", ENOSYS},     {"EDEADLK", EDEADLK},     {"ETIMEDOUT", ETIMEDOUT},
};

static const struct {
    const char *name;
    unsigned id;
} call_names[] = {
    {"read", call_read},   {"write", call_write},         {"fsync", call_fsync},
    {"close", call_close}, {"ftruncate", call_ftruncate}, {"flock", call_flock},
    {"fclose", call_fclose}, {"malloc", call_malloc},     {"PL_CreateOptState", call_optstate},
    {"getdents64", call_getdents}, {"fstatat", call_fstatat}, {"openat", call_openat},
    {"linkat", call_linkat}, {"unlinkat", call_unlinkat},
    {"fopen", call_fopen},
};

/* Every setting this library reads; any other FAULT_ variable is refused. */
static const char *const setting_names[] = {
    "FAULT_CALL",  "FAULT_NTH",   "FAULT_TIMES",        "FAULT_ERRNO",  "FAULT_SHORT",
    "FAULT_DELAY_MS", "FAULT_HOLD", "FAULT_CLOCK",      "FAULT_HOLD_AT_BYTE", "FAULT_SUFFIX",
    "FAULT_COUNT_FILE", "FAULT_PATH", "FAULT_FD",       "FAULT_OFFSET", "FAULT_SIZE",
    "FAULT_STDIO",
    "FAULT_CLOCK_SHIFT",
};

#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

static struct {
    volatile int ready;
    unsigned calls_chosen; /* call_id bits */
    unsigned long nth;
    unsigned long times;
    int error;
    long long short_count; /* -1: not set */
    long long delay_ms;    /* -1: not set */
    char hold[4000];       /* empty: no hold */
    long long clock;       /* -1: not set */
    long long clock_shift; /* -1: not set */
    long long clock_ahead; /* seconds clock_gettime adds, the sum of the shifts so far */
    char path[4096];       /* empty: any file */
    long long fd;          /* -1: any descriptor */
    long long offset;      /* -1: any offset */
    long long size;        /* -1: any size */
    int stdio;
    char count_file[4096];
    unsigned long calls;
    long long hold_at_byte; /* -1: not set */
    long long bytes_written;
    int hold_next_write;
    char suffix[256];
} fault;

/* Ends the program before it does anything under a setting that cannot be
 * meant. Written through the system call: nothing here may be counted. */
__attribute__((noreturn)) static void refuse(const char *name, const char *value, const char *why)
{
    char line[512];
    int n = value ? snprintf(line, sizeof line, "faultinject: %s=\"%.200s\": %s\n", name, value, why)
                  : snprintf(line, sizeof line, "faultinject: %s: %s\n", name, why);
    if (n > 0 && syscall(SYS_write, 2, line, (size_t)(n < (int)sizeof line ? n : (int)sizeof line - 1)) < 0) {
        /* nothing more can be said */
    }
    abort();
}

/* The setting's value; NULL when it is not set. An empty value is refused. */
static const char *setting(const char *name)
{
    const char *v = getenv(name);
    if (v && !*v)
        refuse(name, v, "empty");
    return v;
}

/* A whole number of 0 to most, in decimal digits alone; fallback when unset. */
static long long setting_number(const char *name, long long most, long long fallback)
{
    const char *v = setting(name);
    if (!v)
        return fallback;
    long long n = 0;
    for (const char *p = v; *p; p++) {
        if (*p < '0' || *p > '9')
            refuse(name, v, "not a whole number of 0 or more");
        int digit = *p - '0';
        if (n > (most - digit) / 10)
            refuse(name, v, "too large");
        n = n * 10 + digit;
    }
    return n;
}

static void setting_text(const char *name, char *to, size_t room)
{
    const char *v = setting(name);
    if (v && strlen(v) >= room)
        refuse(name, v, "too long");
    snprintf(to, room, "%s", v ? v : "");
}

static int setting_errno(void)
{
    const char *v = setting("FAULT_ERRNO");
    if (!v)
        return EIO;
    for (size_t i = 0; i < COUNT_OF(errno_names); i++)
        if (strcmp(v, errno_names[i].name) == 0)
            return errno_names[i].value;
    refuse("FAULT_ERRNO", v, "no error of that name (names, not numbers, as \"ENOSPC\")");
}

/* "write,close" to the bits of both; every name must be known. */
static unsigned setting_calls(void)
{
    const char *list = setting("FAULT_CALL");
    unsigned bits = 0;
    for (const char *at = list; at && *at;) {
        size_t len = strcspn(at, ",");
        unsigned found = 0;
        for (size_t i = 0; i < COUNT_OF(call_names); i++)
            if (strlen(call_names[i].name) == len && strncmp(at, call_names[i].name, len) == 0)
                found = call_names[i].id;
        if (!found)
            refuse("FAULT_CALL", list, "names a call this library does not count");
        bits |= found;
        at += len;
        if (*at == ',' && !*++at)
            refuse("FAULT_CALL", list, "names a call this library does not count");
    }
    return bits;
}

static void refuse_unknown_settings(void)
{
    for (char **e = environ; e && *e; e++) {
        if (strncmp(*e, "FAULT_", 6) != 0)
            continue;
        size_t len = strcspn(*e, "=");
        int known = 0;
        for (size_t i = 0; i < COUNT_OF(setting_names); i++)
            if (strlen(setting_names[i]) == len && strncmp(*e, setting_names[i], len) == 0)
                known = 1;
        if (!known) {
            char name[128];
            snprintf(name, sizeof name, "%.*s", (int)(len < 100 ? len : 100), *e);
            refuse(name, NULL, "no such setting (see tests/faultinject.c)");
        }
    }
}

/* A setting that the others make do nothing is a test that tests nothing. */
static void refuse_idle_settings(void)
{
    static const struct {
        const char *name;
        unsigned calls; /* one of these must be chosen; 0: any call at all */
    } needs_call[] = {
        {"FAULT_NTH", 0},
        {"FAULT_TIMES", 0},
        {"FAULT_ERRNO", 0},
        {"FAULT_DELAY_MS", 0},
        {"FAULT_CLOCK_SHIFT", 0},
        {"FAULT_COUNT_FILE", 0},
        {"FAULT_SHORT", call_read | call_write},
        {"FAULT_OFFSET", call_read | call_write},
        {"FAULT_SIZE", call_malloc},
        {"FAULT_SUFFIX", call_fopen},
    };
    for (size_t i = 0; i < COUNT_OF(needs_call); i++) {
        if (!getenv(needs_call[i].name))
            continue;
        unsigned wanted = needs_call[i].calls ? needs_call[i].calls : ~0u;
        if (!(fault.calls_chosen & wanted))
            refuse(needs_call[i].name, NULL,
                   needs_call[i].calls ? "does nothing unless FAULT_CALL names a call it applies to"
                                       : "does nothing without FAULT_CALL");
    }
    int narrows = fault.calls_chosen || fault.hold_at_byte >= 0;
    if (fault.path[0] && !narrows)
        refuse("FAULT_PATH", NULL, "does nothing without FAULT_CALL or FAULT_HOLD_AT_BYTE");
    if (fault.fd >= 0 && !narrows)
        refuse("FAULT_FD", NULL, "does nothing without FAULT_CALL or FAULT_HOLD_AT_BYTE");
    if (fault.hold[0] && !narrows)
        refuse("FAULT_HOLD", NULL, "does nothing without FAULT_CALL or FAULT_HOLD_AT_BYTE");
    if ((fault.calls_chosen & call_fopen) && fault.nth && !fault.hold[0] && fault.delay_ms < 0)
        refuse("FAULT_CALL", getenv("FAULT_CALL"), "fopen can only be held (FAULT_HOLD) or delayed, not failed");
    if (fault.hold_at_byte >= 0 && !fault.hold[0])
        refuse("FAULT_HOLD_AT_BYTE", NULL, "needs FAULT_HOLD to say where the write is held");
}

static void configure(void)
{
    if (fault.ready)
        return;
    int saved = errno;
    refuse_unknown_settings();
    fault.calls_chosen = setting_calls();
    fault.nth = (unsigned long)setting_number("FAULT_NTH", LONG_MAX, 0);
    fault.times = (unsigned long)setting_number("FAULT_TIMES", LONG_MAX, 1);
    fault.error = setting_errno();
    fault.short_count = setting_number("FAULT_SHORT", LLONG_MAX, -1);
    fault.delay_ms = setting_number("FAULT_DELAY_MS", 24LL * 3600 * 1000, -1);
    setting_text("FAULT_HOLD", fault.hold, sizeof fault.hold);
    fault.clock = setting_number("FAULT_CLOCK", INT32_MAX, -1);
    fault.clock_shift = setting_number("FAULT_CLOCK_SHIFT", INT32_MAX, -1);
    setting_text("FAULT_PATH", fault.path, sizeof fault.path);
    fault.fd = setting_number("FAULT_FD", INT32_MAX, -1);
    fault.offset = setting_number("FAULT_OFFSET", INT64_MAX, -1);
    fault.size = setting_number("FAULT_SIZE", (long long)(SIZE_MAX >> 1), -1);
    const char *stdio = setting("FAULT_STDIO");
    if (stdio && strcmp(stdio, "1") != 0)
        refuse("FAULT_STDIO", stdio, "only 1 (on) is a setting; leave it unset for off");
    fault.stdio = stdio != NULL;
    setting_text("FAULT_SUFFIX", fault.suffix, sizeof fault.suffix);
    fault.hold_at_byte = setting_number("FAULT_HOLD_AT_BYTE", INT64_MAX, -1);
    setting_text("FAULT_COUNT_FILE", fault.count_file, sizeof fault.count_file);
    refuse_idle_settings();
    fault.ready = 1;
    errno = saved;
}

__attribute__((constructor(101))) static void fault_start(void) { configure(); }

/* The count goes out through the system calls themselves, so that it is not a
 * counted write of its own. This runs after the stream part has flushed. */
__attribute__((destructor(101))) static void fault_end(void)
{
    if (!fault.count_file[0] || !fault.calls_chosen)
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "%ld %lu\n", (long)getpid(), fault.calls);
    long fd = syscall(SYS_openat, AT_FDCWD, fault.count_file,
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_LARGEFILE, 0644);
    if (fd < 0)
        return;
    if (syscall(SYS_write, fd, line, (size_t)n) < 0) {
        /* nothing to be done about it here */
    }
    syscall(SYS_close, fd);
}

int fault_error(void)
{
    configure();
    return fault.error;
}

int fault_stdio(void)
{
    configure();
    return fault.stdio;
}

int fault_suffix_matches(const char *path)
{
    configure();
    size_t n = strlen(path), k = strlen(fault.suffix);
    return n >= k && strcmp(path + n - k, fault.suffix) == 0;
}

/* Whether a call on fd is one of those counted at all. */
static int file_chosen(int fd, int offset_matters)
{
    if (fault.fd >= 0 && fd != fault.fd)
        return 0;
    if (fault.path[0]) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n < 0)
            return 0;
        target[n] = '\0';
        if (strcmp(target, fault.path) != 0)
            return 0;
    }
    if (offset_matters && fault.offset >= 0) {
        off64_t at = lseek64(fd, 0, SEEK_CUR);
        if (at < 0 || (long long)at < fault.offset)
            return 0;
    }
    return 1;
}

/* The FIFO "<FAULT_HOLD><suffix>", opened for reading and writing: that never
 * waits for the other end, and a read then waits for data instead of ending. */
static long open_hold_fifo(const char *suffix)
{
    char name[sizeof fault.hold + 16];
    snprintf(name, sizeof name, "%s%s", fault.hold, suffix);
    return syscall(SYS_openat, AT_FDCWD, name, O_RDWR | O_CLOEXEC);
}

/* Says the call was reached, then waits to be let go. Everything goes
 * through the system calls themselves, so that nothing here is counted. */
static void hold_call(void)
{
    int saved = errno;
    long go = open_hold_fifo(".go");
    long reached = open_hold_fifo(".reached");
    char c = 'r';
    if (go >= 0 && reached >= 0 && syscall(SYS_write, reached, &c, (size_t)1) == 1) {
        while (syscall(SYS_read, go, &c, (size_t)1) < 0 && errno == EINTR) {
        }
    }
    if (reached >= 0)
        syscall(SYS_close, reached);
    if (go >= 0)
        syscall(SYS_close, go);
    errno = saved;
}

enum verdict fault_judge(unsigned id, int fd)
{
    configure();
    if (!(fault.calls_chosen & id))
        return run_it;
    if (fd >= 0 ? !file_chosen(fd, id == call_read || id == call_write) : fault.fd >= 0 || fault.path[0] != 0)
        return run_it;
    unsigned long n = __atomic_add_fetch(&fault.calls, 1, __ATOMIC_SEQ_CST);
    if (fault.nth == 0 || n < fault.nth || (fault.times != 0 && n >= fault.nth + fault.times))
        return run_it;
    if (fault.clock_shift > 0)
        __atomic_add_fetch(&fault.clock_ahead, fault.clock_shift, __ATOMIC_SEQ_CST);
    if (fault.hold[0]) {
        hold_call();
        return run_it;
    }
    if (fault.delay_ms >= 0) {
        struct timespec ts = {(time_t)(fault.delay_ms / 1000), (long)(fault.delay_ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        return run_it;
    }
    if (fault.short_count >= 0)
        return shorten_it;
    return fail_it;
}

void *fault_next(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) {
        char line[160];
        int n = snprintf(line, sizeof line, "faultinject: the C library has no %.100s\n", name);
        if (n > 0 && syscall(SYS_write, 2, line, (size_t)n) < 0) {
            /* nothing more can be said */
        }
        abort();
    }
    return f;
}

/* The next definition of the function `fn`, resolved on its first call. */
#define REAL(type, fn) \
    static __typeof__(type) real_fn; \
    if (!real_fn) \
        real_fn = (type)fault_next(#fn)

/* Whether a call of id on fd fails; errno is then set to the failure. */
static int fails(unsigned id, int fd)
{
    if (fault_judge(id, fd) != fail_it)
        return 0;
    errno = fault.error;
    return 1;
}

static size_t shortened(size_t count)
{
    return (unsigned long long)count < (unsigned long long)fault.short_count ? count : (size_t)fault.short_count;
}

/* read, and its fortified name (checked against the buffer's size first). */
static ssize_t read_through(int fd, size_t *count)
{
    switch (fault_judge(call_read, fd)) {
    case fail_it: errno = fault.error; return -1;
    case shorten_it: *count = shortened(*count); return 0;
    default: return 0;
    }
}

ssize_t read(int fd, void *buf, size_t count)
{
    REAL(ssize_t (*)(int, void *, size_t), read);
    return read_through(fd, &count) < 0 ? -1 : real_fn(fd, buf, count);
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t room)
{
    REAL(ssize_t (*)(int, void *, size_t, size_t), __read_chk);
    if (count > room) /* the C library's own check, which ends the program */
        return real_fn(fd, buf, count, room);
    return read_through(fd, &count) < 0 ? -1 : real_fn(fd, buf, count, room);
}

/* The stream's bytes up to FAULT_HOLD_AT_BYTE, then a hold before the rest. */
static int held_at_byte(ssize_t (*real_write)(int, const void *, size_t), int fd, const void *buf, size_t count,
                        ssize_t *result)
{
    configure();
    if (fault.hold_at_byte < 0 || !file_chosen(fd, 0))
        return 0;
    if (fault.hold_next_write) {
        fault.hold_next_write = 0;
        fault.hold_at_byte = -1;
        hold_call();
        *result = real_write(fd, buf, count);
        return 1;
    }
    if (fault.bytes_written + (long long)count > fault.hold_at_byte) {
        fault.hold_next_write = 1;
        if (fault.bytes_written == fault.hold_at_byte)
            return held_at_byte(real_write, fd, buf, count, result);
        count = (size_t)(fault.hold_at_byte - fault.bytes_written);
    }
    *result = real_write(fd, buf, count);
    if (*result > 0)
        fault.bytes_written += *result;
    return 1;
}

ssize_t write(int fd, const void *buf, size_t count)
{
    REAL(ssize_t (*)(int, const void *, size_t), write);
    ssize_t held;
    if (held_at_byte(real_fn, fd, buf, count, &held))
        return held;
    switch (fault_judge(call_write, fd)) {
    case fail_it: errno = fault.error; return -1;
    case shorten_it: return real_fn(fd, buf, shortened(count));
    default: return real_fn(fd, buf, count);
    }
}

int fsync(int fd)
{
    REAL(int (*)(int), fsync);
    return fails(call_fsync, fd) ? -1 : real_fn(fd);
}

int close(int fd)
{
    REAL(int (*)(int), close);
    if (fails(call_close, fd)) {
        int error = errno;
        real_fn(fd);
        errno = error;
        return -1;
    }
    return real_fn(fd);
}

int ftruncate(int fd, off_t length)
{
    REAL(int (*)(int, off_t), ftruncate);
    return fails(call_ftruncate, fd) ? -1 : real_fn(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    REAL(int (*)(int, off64_t), ftruncate64);
    return fails(call_ftruncate, fd) ? -1 : real_fn(fd, length);
}

int flock(int fd, int operation)
{
    REAL(int (*)(int, int), flock);
    return fails(call_flock, fd) ? -1 : real_fn(fd, operation);
}

/* Opening relative to a directory (the C library's own opens do not come
 * through here): openat, its large-file name, and the fortified names a
 * program calls when it passes no mode. */
static mode_t open_mode(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    REAL(int (*)(int, const char *, int, ...), openat);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return fails(call_openat, dirfd) ? -1 : real_fn(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    REAL(int (*)(int, const char *, int, ...), openat64);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return fails(call_openat, dirfd) ? -1 : real_fn(dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    REAL(int (*)(int, const char *, int), __openat_2);
    return fails(call_openat, dirfd) ? -1 : real_fn(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    REAL(int (*)(int, const char *, int), __openat64_2);
    return fails(call_openat, dirfd) ? -1 : real_fn(dirfd, path, flags);
}

ssize_t getdents64(int fd, void *buffer, size_t length)
{
    REAL(ssize_t (*)(int, void *, size_t), getdents64);
    return fails(call_getdents, fd) ? -1 : real_fn(fd, buffer, length);
}

/* The status of an entry: the status is passed through as it is, whichever
 * layout the name stands for. */
static int fstatat_through(int (*real)(int, const char *, void *, int), int dirfd, const char *path, void *sb,
                           int flags)
{
    return fails(call_fstatat, dirfd) ? -1 : real(dirfd, path, sb, flags);
}

int fstatat(int dirfd, const char *path, struct stat *sb, int flags)
{
    REAL(int (*)(int, const char *, void *, int), fstatat);
    return fstatat_through(real_fn, dirfd, path, sb, flags);
}

int fstatat64(int dirfd, const char *path, struct stat64 *sb, int flags)
{
    REAL(int (*)(int, const char *, void *, int), fstatat64);
    return fstatat_through(real_fn, dirfd, path, sb, flags);
}

/* Links and removals relative to a directory, which make and clear lock files. */
int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    REAL(int (*)(int, const char *, int, const char *, int), linkat);
    return fails(call_linkat, olddirfd) ? -1 : real_fn(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlinkat(int dirfd, const char *path, int flags)
{
    REAL(int (*)(int, const char *, int), unlinkat);
    return fails(call_unlinkat, dirfd) ? -1 : real_fn(dirfd, path, flags);
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz)
{
    configure();
    if (fault.clock >= 0) {
        tv->tv_sec = (time_t)fault.clock;
        tv->tv_usec = 0;
        return 0;
    }
    REAL(int (*)(struct timeval *, void *), gettimeofday);
    return real_fn(tv, tz);
}

/* Every clock, moved on by the chosen calls' shifts (FAULT_CLOCK_SHIFT). */
int clock_gettime(clockid_t id, struct timespec *ts)
{
    REAL(int (*)(clockid_t, struct timespec *), clock_gettime);
    int r = real_fn(id, ts);
    configure();
    if (r == 0)
        ts->tv_sec += (time_t)__atomic_load_n(&fault.clock_ahead, __ATOMIC_SEQ_CST);
    return r;
}

#if defined __TIMESIZE && __TIMESIZE == 32
/* 32-bit machines whose C library also has 64-bit time: what a program built
 * with it calls instead. */
struct timeval_time64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

int __gettimeofday64(struct timeval_time64 *restrict tv, void *restrict tz);
int __gettimeofday64(struct timeval_time64 *restrict tv, void *restrict tz)
{
    configure();
    if (fault.clock >= 0) {
        tv->tv_sec = fault.clock;
        tv->tv_usec = 0;
        return 0;
    }
    REAL(int (*)(struct timeval_time64 *, void *), __gettimeofday64);
    return real_fn(tv, tz);
}

struct timespec_time64 {
    int64_t tv_sec;
    int64_t tv_nsec;
};

int __clock_gettime64(clockid_t id, struct timespec_time64 *ts);
int __clock_gettime64(clockid_t id, struct timespec_time64 *ts)
{
    REAL(int (*)(clockid_t, struct timespec_time64 *), __clock_gettime64);
    int r = real_fn(id, ts);
    configure();
    if (r == 0)
        ts->tv_sec += __atomic_load_n(&fault.clock_ahead, __ATOMIC_SEQ_CST);
    return r;
}

int __fstatat64_time64(int dirfd, const char *path, void *sb, int flags);
int __fstatat64_time64(int dirfd, const char *path, void *sb, int flags)
{
    REAL(int (*)(int, const char *, void *, int), __fstatat64_time64);
    return fstatat_through(real_fn, dirfd, path, sb, flags);
}
#endif

/* malloc is resolved on its first call; dlsym may itself ask for memory then,
 * which the C library's own allocator gives. Nothing fails before the library
 * has read its settings. */
extern void *__libc_malloc(size_t size);

void *malloc(size_t size)
{
    static void *(*real_malloc)(size_t);
    static int resolving;
    if (!real_malloc) {
        if (resolving)
            return __libc_malloc(size);
        resolving = 1;
        real_malloc = (void *(*)(size_t))fault_next("malloc");
        resolving = 0;
    }
    if (fault.ready && (fault.calls_chosen & call_malloc) && (fault.size < 0 || (size_t)fault.size == size) &&
        fault_judge(call_malloc, -1) == fail_it) {
        errno = ENOMEM;
        return NULL;
    }
    return real_malloc(size);
}

/* NSPR's option parser, for the programs that link it. */
void *PL_CreateOptState(int argc, char **argv, const char *options)
{
    if (fault_judge(call_optstate, -1) == fail_it)
        return NULL;
    REAL(void *(*)(int, char **, const char *), PL_CreateOptState);
    return real_fn(argc, argv, options);
}
