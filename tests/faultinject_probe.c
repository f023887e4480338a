/* A program for the fault-injection library's own tests: one call of each
 * kind the library counts, in a fixed order, each reported on standard error
 * as "<call> <result>" (or "<call> -1 <error>"); standard output goes through
 * stdio. A failed call is reported and the run goes on where it can.
 *
 *   faultinject_probe DIR [optstate]
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static void report(const char *call, long long rc)
{
    if (rc < 0)
        fprintf(stderr, "%s -1 %s\n", call, strerror(errno));
    else
        fprintf(stderr, "%s %lld\n", call, rc);
}

static void report_read(int fd, size_t count)
{
    char buf[64];
    ssize_t n = read(fd, buf, count);
    if (n < 0) {
        report("read", -1);
        return;
    }
    for (ssize_t i = 0; i < n; i++) /* the zeros of a hole as dots */
        if (buf[i] == '\0')
            buf[i] = '.';
    fprintf(stderr, "read %lld %.*s\n", (long long)n, (int)n, buf);
}

/* The time is reported only when it is not now: then the library set it. */
static void report_time(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, NULL) != 0)
        report("gettimeofday", -1);
    else if (llabs((long long)tv.tv_sec - (long long)time(NULL)) <= 5)
        fprintf(stderr, "gettimeofday now\n");
    else
        fprintf(stderr, "gettimeofday %lld.%06ld\n", (long long)tv.tv_sec, (long)tv.tv_usec);
}

/* NSPR's option parser as the library gives it: the probe links no NSPR. */
static void report_option_state(void)
{
    void *(*create)(int, char **, const char *) =
        (void *(*)(int, char **, const char *))dlsym(RTLD_DEFAULT, "PL_CreateOptState");
    fprintf(stderr, "PL_CreateOptState %s\n", !create ? "missing" : create(0, NULL, "") ? "state" : "null");
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    char name[4096];
    printf("line one\n");
    report("fileno", fileno(stdout));
    snprintf(name, sizeof name, "%s/file", argv[1]);
    FILE *f = fopen(name, "w");
    if (!f) {
        report("fopen", -1);
        return 1;
    }
    fputs("file text\n", f);
    report("fclose", fclose(f));
    void *p = malloc(12345);
    fprintf(stderr, "malloc %s\n", p ? "ok" : "null");
    free(p);

    int dir = openat(AT_FDCWD, argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    report("openat dir", dir < 0 ? -1 : 0);
    int w = openat(dir, "raw", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    report("openat written", w < 0 ? -1 : 0);
    report("write", write(w, "0123456789", 10));
    report("fsync", fsync(w));
    report("ftruncate", ftruncate(w, 8));
    report("flock", flock(w, LOCK_EX));
    report("close written", close(w));
    int r = openat(dir, "raw", O_RDONLY | O_CLOEXEC);
    report("openat read", r < 0 ? -1 : 0);
    report_read(r, 2);
    report_read(r, 8);
    report("close read", close(r));

    char entries[4096];
    ssize_t n = getdents64(dir, entries, sizeof entries);
    report("getdents64", n < 0 ? -1 : 0);
    struct stat st;
    report("fstatat", fstatat(dir, "raw", &st, 0) != 0 ? -1 : (long long)st.st_size);
    report("linkat", linkat(dir, "raw", dir, "link", 0));
    report("unlinkat", unlinkat(dir, "link", 0));
    report_time();
    report("close dir", close(dir));
    if (argc > 2 && strcmp(argv[2], "optstate") == 0)
        report_option_state();
    printf("line two\n");
    return 0;
}
