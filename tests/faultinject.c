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
 * FAULT_ERRNO       the error of a failed call: a name from the table below or a number
 *                   (default EIO; malloc always fails with ENOMEM).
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
 * FAULT_HOLD_AT_BYTE write only: the write that would carry the bytes written to the chosen file
 *                   past this count writes up to it (a short write) and the next write is held
 *                   as FAULT_HOLD says,
 *                   whatever FAULT_NTH says (a pipe's reader can then take exactly that much).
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
 *                   close of this library, so that those calls count and fail as the program's
 *                   own calls do (the C library's streams otherwise make them out of reach).
 *                   fileno still gives the stream's descriptor. What is left buffered at exit
 *                   is flushed before the count is written.
 *
 * close and fclose really close before they report the failure, as the system does: the
 * descriptor is gone either way. The others fail without doing anything. PL_CreateOptState
 * (NSPR's option parser) fails by returning no state, as when memory runs out.
 *
 * Built without sanitizers. Under AddressSanitizer the program needs
 * ASAN_OPTIONS=verify_asan_link_order=0; the calls then pass through the sanitizer's own
 * wrappers, found as the next definition.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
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
    {"EMFILE", EMFILE}, {"ENFILE", ENFILE},
    {"ENOLCK", ENOLCK}, {"EWOULDBLOCK", EWOULDBLOCK}, {"ENOMEM", ENOMEM},
};

/* The functions that can be counted, one bit each. */
enum call_id {
    call_read = 1 << 0,
    call_write = 1 << 1,
    call_fsync = 1 << 2,
    call_close = 1 << 3,
    call_ftruncate = 1 << 4,
    call_flock = 1 << 5,
    call_fclose = 1 << 6,
    call_malloc = 1 << 7,
    call_optstate = 1 << 8,
    call_getdents = 1 << 9,
    call_fstatat = 1 << 10,
    call_openat = 1 << 11,
    call_linkat = 1 << 12,
    call_unlinkat = 1 << 13,
    call_fopen = 1 << 14,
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

static struct {
    volatile int ready;
    unsigned calls_chosen; /* call_id bits */
    unsigned long nth;
    unsigned long times;
    int error;
    long short_count; /* -1: not set */
    long delay_ms;    /* -1: not set */
    char hold[4000];  /* empty: no hold */
    long long clock;  /* -1: not set */
    char path[4096];  /* empty: any file */
    long fd;          /* -1: any descriptor */
    long long offset; /* -1: any offset */
    long long size;   /* -1: any size */
    int stdio;
    char count_file[4096];
    unsigned long calls;
    long long hold_at_byte; /* -1: not set */
    long long bytes_written;
    int hold_next_write;
    char suffix[256];
} fault;

static unsigned long env_number(const char *name, unsigned long fallback)
{
    const char *v = getenv(name);
    return v && *v ? strtoul(v, NULL, 10) : fallback;
}

static long long env_signed(const char *name)
{
    const char *v = getenv(name);
    return v && *v ? strtoll(v, NULL, 10) : -1;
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

/* "write,close" to the bits of both; unknown names choose nothing. */
static unsigned parse_calls(const char *list)
{
    unsigned bits = 0;
    while (list && *list) {
        size_t len = strcspn(list, ",");
        for (size_t i = 0; i < sizeof call_names / sizeof call_names[0]; i++)
            if (strlen(call_names[i].name) == len && strncmp(list, call_names[i].name, len) == 0)
                bits |= call_names[i].id;
        list += len;
        if (*list == ',')
            list++;
    }
    return bits;
}

static void configure(void)
{
    if (fault.ready)
        return;
    int saved = errno;
    fault.calls_chosen = parse_calls(getenv("FAULT_CALL"));
    fault.nth = env_number("FAULT_NTH", 0);
    fault.times = env_number("FAULT_TIMES", 1);
    fault.error = env_errno();
    fault.short_count = getenv("FAULT_SHORT") ? (long)env_number("FAULT_SHORT", 0) : -1;
    fault.delay_ms = getenv("FAULT_DELAY_MS") ? (long)env_number("FAULT_DELAY_MS", 0) : -1;
    const char *hold = getenv("FAULT_HOLD");
    snprintf(fault.hold, sizeof fault.hold, "%s", hold ? hold : "");
    fault.clock = env_signed("FAULT_CLOCK");
    const char *path = getenv("FAULT_PATH");
    snprintf(fault.path, sizeof fault.path, "%s", path ? path : "");
    fault.fd = (long)env_signed("FAULT_FD");
    fault.offset = env_signed("FAULT_OFFSET");
    fault.size = env_signed("FAULT_SIZE");
    fault.stdio = env_number("FAULT_STDIO", 0) != 0;
    const char *suffix = getenv("FAULT_SUFFIX");
    snprintf(fault.suffix, sizeof fault.suffix, "%s", suffix ? suffix : "");
    fault.hold_at_byte = env_signed("FAULT_HOLD_AT_BYTE");
    const char *file = getenv("FAULT_COUNT_FILE");
    snprintf(fault.count_file, sizeof fault.count_file, "%s", file ? file : "");
    fault.ready = 1;
    errno = saved;
}

static void wrap_standard_streams(void);

__attribute__((constructor)) static void fault_start(void)
{
    configure();
    if (fault.stdio)
        wrap_standard_streams();
}

/* The count goes out through the system call itself, so that it is not a
 * counted write of its own. Wrapped streams are flushed first: the C library
 * would flush them only after this, and their last writes must be counted. */
__attribute__((destructor)) static void fault_end(void)
{
    if (fault.stdio)
        fflush(NULL);
    if (!fault.count_file[0] || !fault.calls_chosen)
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
        off_t at = (off_t)syscall(SYS_lseek, fd, (off_t)0, SEEK_CUR);
        if (at < 0 || (long long)at < fault.offset)
            return 0;
    }
    return 1;
}

enum verdict { run_it, fail_it, shorten_it };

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

/* Counts a call of `id` on fd (-1: no descriptor) and says what to do with it. */
static enum verdict judge(unsigned id, int fd)
{
    configure();
    if (!(fault.calls_chosen & id))
        return run_it;
    if (fd >= 0 ? !file_chosen(fd, id == call_read || id == call_write) : fault.fd >= 0 || fault.path[0] != 0)
        return run_it;
    unsigned long n = ++fault.calls;
    if (fault.nth == 0 || n < fault.nth || (fault.times != 0 && n >= fault.nth + fault.times))
        return run_it;
    if (fault.hold[0]) {
        hold_call();
        return run_it;
    }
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
    switch (judge(call_read, fd)) {
    case fail_it: errno = fault.error; return -1;
    case shorten_it: return real_read(fd, buf, shortened(count));
    default: return real_read(fd, buf, count);
    }
}

/* The stream's bytes up to FAULT_HOLD_AT_BYTE, then a hold before the rest. */
static int held_at_byte(int fd, const void *buf, size_t count, ssize_t *result)
{
    REAL(write);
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
            return held_at_byte(fd, buf, count, result);
        count = (size_t)(fault.hold_at_byte - fault.bytes_written);
    }
    *result = real_write(fd, buf, count);
    if (*result > 0)
        fault.bytes_written += *result;
    return 1;
}

ssize_t write(int fd, const void *buf, size_t count)
{
    REAL(write);
    ssize_t held;
    if (held_at_byte(fd, buf, count, &held))
        return held;
    switch (judge(call_write, fd)) {
    case fail_it: errno = fault.error; return -1;
    case shorten_it: return real_write(fd, buf, shortened(count));
    default: return real_write(fd, buf, count);
    }
}

int fsync(int fd)
{
    REAL(fsync);
    if (judge(call_fsync, fd) == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_fsync(fd);
}

int close(int fd)
{
    REAL(close);
    if (judge(call_close, fd) == fail_it) {
        real_close(fd);
        errno = fault.error;
        return -1;
    }
    return real_close(fd);
}

int ftruncate(int fd, off_t length)
{
    REAL(ftruncate);
    if (judge(call_ftruncate, fd) == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    REAL(ftruncate64);
    if (judge(call_ftruncate, fd) == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_ftruncate64(fd, length);
}

int flock(int fd, int operation)
{
    REAL(flock);
    if (judge(call_flock, fd) == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_flock(fd, operation);
}

/* fclose takes a stream, never a null pointer (the C library declares it so and
 * compilers may drop a test for one), so the stream's descriptor is read as is. */
int fclose(FILE *stream)
{
    REAL(fclose);
    if (judge(call_fclose, stream->_fileno) == fail_it) {
        real_fclose(stream);
        errno = fault.error;
        return EOF;
    }
    return real_fclose(stream);
}

/* Opening relative to a directory (the C library's own opens do not come
 * through here), directory listings and the status of their entries; each of
 * the C library's two names of a call counts. */
static int open_mode_needed(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    REAL(openat);
    mode_t mode = 0;
    if (open_mode_needed(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (judge(call_openat, dirfd) == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    REAL(openat64);
    mode_t mode = 0;
    if (open_mode_needed(flags)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (judge(call_openat, dirfd) == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_openat64(dirfd, path, flags, mode);
}

ssize_t getdents64(int fd, void *buffer, size_t length)
{
    REAL(getdents64);
    if (judge(call_getdents, fd) == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_getdents64(fd, buffer, length);
}

int fstatat(int dirfd, const char *path, struct stat *sb, int flags)
{
    REAL(fstatat);
    if (judge(call_fstatat, dirfd) == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_fstatat(dirfd, path, sb, flags);
}

int fstatat64(int dirfd, const char *path, struct stat64 *sb, int flags)
{
    REAL(fstatat64);
    if (judge(call_fstatat, dirfd) == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_fstatat64(dirfd, path, sb, flags);
}

/* Links and removals relative to a directory, which make and clear lock files. */
int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags)
{
    REAL(linkat);
    if (judge(call_linkat, olddirfd) == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_linkat(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlinkat(int dirfd, const char *path, int flags)
{
    REAL(unlinkat);
    if (judge(call_unlinkat, dirfd) == fail_it) {
        errno = fault.error;
        return -1;
    }
    return real_unlinkat(dirfd, path, flags);
}

/* malloc is resolved on its first call; dlsym may itself ask for memory then,
 * which the C library's own allocator gives. Nothing fails before the library
 * has read its settings. */
int gettimeofday(struct timeval *restrict tv, void *restrict tz)
{
    configure();
    if (fault.clock >= 0) {
        tv->tv_sec = (time_t)fault.clock;
        tv->tv_usec = 0;
        return 0;
    }
    REAL(gettimeofday);
    return real_gettimeofday(tv, tz);
}

extern void *__libc_malloc(size_t size);

void *malloc(size_t size)
{
    static void *(*real_malloc)(size_t);
    static int resolving;
    if (!real_malloc) {
        if (resolving)
            return __libc_malloc(size);
        resolving = 1;
        real_malloc = (void *(*)(size_t))next("malloc");
        resolving = 0;
    }
    if (fault.ready && (fault.calls_chosen & call_malloc) && (fault.size < 0 || (size_t)fault.size == size) &&
        judge(call_malloc, -1) == fail_it) {
        errno = ENOMEM;
        return NULL;
    }
    return real_malloc(size);
}

/* NSPR's option parser, for the programs that link it. */
void *PL_CreateOptState(int argc, char **argv, const char *options)
{
    static void *(*real_create)(int, char **, const char *);
    if (judge(call_optstate, -1) == fail_it)
        return NULL;
    if (!real_create)
        real_create = (void *(*)(int, char **, const char *))next("PL_CreateOptState");
    return real_create(argc, argv, options);
}

/* Streams whose system calls come back through this library. The cookie is
 * the descriptor. */
static ssize_t stream_read(void *cookie, char *buf, size_t size)
{
    ssize_t n;
    while ((n = read((int)(intptr_t)cookie, buf, size)) < 0 && errno == EINTR) {
    }
    return n;
}

/* All of it, or what was written before an error, as the C library's own
 * streams do: never -1, which the stream code would take as a huge count. A
 * count short of size marks the stream with its error. */
static ssize_t stream_write(void *cookie, const char *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write((int)(intptr_t)cookie, buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

static int stream_seek(void *cookie, off64_t *position, int whence)
{
    off64_t at = lseek64((int)(intptr_t)cookie, *position, whence);
    if (at < 0)
        return -1;
    *position = at;
    return 0;
}

static int stream_close(void *cookie) { return close((int)(intptr_t)cookie); }

static FILE *wrap_descriptor(int fd, const char *mode)
{
    cookie_io_functions_t io = {stream_read, stream_write, stream_seek, stream_close};
    FILE *f = fopencookie((void *)(intptr_t)fd, mode, io);
    if (f)
        f->_fileno = fd; /* fileno and isatty see the real descriptor */
    return f;
}

static void wrap_standard_streams(void)
{
    FILE *in = wrap_descriptor(0, "r");
    FILE *out = wrap_descriptor(1, "w");
    if (in)
        stdin = in;
    if (out)
        stdout = out;
}

/* fopen's modes as open's flags. */
static int open_flags(const char *mode)
{
    int flags;
    switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: return -1;
    }
    int plus = strchr(mode, '+') != NULL;
    flags |= plus ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    if (strchr(mode, 'x'))
        flags |= O_EXCL;
    if (strchr(mode, 'e'))
        flags |= O_CLOEXEC;
    return flags;
}

static FILE *open_stream(const char *path, const char *mode)
{
    int flags = open_flags(mode);
    if (flags < 0) {
        errno = EINVAL;
        return NULL;
    }
    int fd = open(path, flags, 0666);
    if (fd < 0)
        return NULL;
    FILE *f = wrap_descriptor(fd, mode);
    if (!f) {
        int saved = errno;
        syscall(SYS_close, fd);
        errno = saved;
    }
    return f;
}

/* fopen is held right after it has opened a file whose path ends in FAULT_SUFFIX. */
static FILE *opened(FILE *f, const char *path)
{
    size_t n = strlen(path), k = strlen(fault.suffix);
    if (f && n >= k && strcmp(path + n - k, fault.suffix) == 0)
        judge(call_fopen, -1);
    return f;
}

FILE *fopen(const char *path, const char *mode)
{
    configure();
    if (fault.stdio)
        return opened(open_stream(path, mode), path);
    REAL(fopen);
    return opened(real_fopen(path, mode), path);
}

FILE *fopen64(const char *path, const char *mode)
{
    configure();
    if (fault.stdio)
        return opened(open_stream(path, mode), path);
    REAL(fopen64);
    return opened(real_fopen64(path, mode), path);
}
