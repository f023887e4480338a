/* The fault-injection library's streams (FAULT_STDIO=1): standard input,
 * standard output and every stream fopen opens do their reading, writing,
 * seeking and closing through the read, write, lseek and close that the
 * counting core wraps, so that those calls count and fail as the program's own
 * calls do (the C library's streams otherwise make them out of reach). The
 * streams are the C library's own cookie streams (fopencookie); fileno gives
 * the descriptor behind one of them. What is left buffered at exit is flushed
 * before the count is written.
 *
 * Also here, with or without FAULT_STDIO: fclose, counted on the stream's
 * descriptor, and fopen, which can be held right after it has opened.
 *
 * Compiled without large-file redirections, as the core is: fopen here is
 * fopen and fopen64 is fopen64, and files are opened and sought in 64 bits
 * whatever the build asks for.
 */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "faultinject.h"

/* The streams made here and the descriptor behind each: a cookie stream has
 * none the C library knows of. Slots are taken and given back atomically, so
 * that threads may open and close streams at once. */
enum { most_streams = 1024 };

static struct {
    FILE *stream;
    int fd;
} made[most_streams];

static void remember(FILE *stream, int fd)
{
    for (size_t i = 0; i < most_streams; i++) {
        FILE *none = NULL;
        if (__atomic_compare_exchange_n(&made[i].stream, &none, stream, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            made[i].fd = fd; /* nobody asks before fopen has returned the stream */
            return;
        }
    }
    static const char msg[] = "faultinject: more than 1024 streams open at once under FAULT_STDIO\n";
    if (syscall(SYS_write, 2, msg, sizeof msg - 1) < 0) {
        /* nothing more can be said */
    }
    abort();
}

/* The slot of a stream made here; -1 for the C library's own. */
static int slot_of(FILE *stream)
{
    for (size_t i = 0; i < most_streams; i++)
        if (__atomic_load_n(&made[i].stream, __ATOMIC_SEQ_CST) == stream)
            return (int)i;
    return -1;
}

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
        remember(f, fd);
    return f;
}

/* Runs after the core has read its settings (constructor 101). */
__attribute__((constructor(102))) static void wrap_standard_streams(void)
{
    if (!fault_stdio())
        return;
    FILE *in = wrap_descriptor(0, "r");
    FILE *out = wrap_descriptor(1, "w");
    if (in)
        stdin = in;
    if (out)
        stdout = out;
}

/* The C library flushes streams only after every library's destructors have
 * run, the core's count among them (destructor 101, which runs after this
 * one): the last writes must be counted. */
__attribute__((destructor(102))) static void flush_streams(void)
{
    if (fault_stdio())
        fflush(NULL);
}

/* fileno and its unlocked twin: the descriptor behind a stream made here. */
int fileno(FILE *stream)
{
    static int (*real_fileno)(FILE *);
    int slot = slot_of(stream);
    if (slot >= 0)
        return made[slot].fd;
    if (!real_fileno)
        real_fileno = (int (*)(FILE *))fault_next("fileno");
    return real_fileno(stream);
}

int fileno_unlocked(FILE *stream)
{
    static int (*real_fileno)(FILE *);
    int slot = slot_of(stream);
    if (slot >= 0)
        return made[slot].fd;
    if (!real_fileno)
        real_fileno = (int (*)(FILE *))fault_next("fileno_unlocked");
    return real_fileno(stream);
}

/* fclose takes a stream, never a null pointer (the C library declares it so),
 * so the stream's descriptor is asked for as is. The slot is given back
 * before the stream is gone: the C library may hand out its memory again at
 * once. */
int fclose(FILE *stream)
{
    static int (*real_fclose)(FILE *);
    if (!real_fclose)
        real_fclose = (int (*)(FILE *))fault_next("fclose");
    int slot = slot_of(stream);
    int fd = slot >= 0 ? made[slot].fd : fileno(stream);
    enum verdict v = fault_judge(call_fclose, fd);
    if (slot >= 0)
        __atomic_store_n(&made[slot].stream, NULL, __ATOMIC_SEQ_CST);
    if (v == fail_it) {
        real_fclose(stream);
        errno = fault_error();
        return EOF;
    }
    return real_fclose(stream);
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
    int fd = open64(path, flags, 0666);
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
    if (f && fault_suffix_matches(path))
        fault_judge(call_fopen, -1);
    return f;
}

FILE *fopen(const char *path, const char *mode)
{
    static FILE *(*real_fopen)(const char *, const char *);
    if (fault_stdio())
        return opened(open_stream(path, mode), path);
    if (!real_fopen)
        real_fopen = (FILE * (*)(const char *, const char *)) fault_next("fopen");
    return opened(real_fopen(path, mode), path);
}

FILE *fopen64(const char *path, const char *mode)
{
    static FILE *(*real_fopen64)(const char *, const char *);
    if (fault_stdio())
        return opened(open_stream(path, mode), path);
    if (!real_fopen64)
        real_fopen64 = (FILE * (*)(const char *, const char *)) fault_next("fopen64");
    return opened(real_fopen64(path, mode), path);
}
