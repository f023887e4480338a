/* The fault-injection library's counting core as its stream part sees it:
 * the settings, read and checked once, and the judgement of each counted call.
 * Nothing else passes between the two files, so that a change to the streams
 * cannot reach the counting, nor the other way round. */
#ifndef FAULTINJECT_H
#define FAULTINJECT_H

#define FAULT_INTERNAL __attribute__((visibility("hidden")))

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

enum verdict { run_it, fail_it, shorten_it };

/* Counts a call of `id` on fd (-1: no descriptor) and says what to do with
 * it; a held or delayed call has been held or delayed when this returns. */
FAULT_INTERNAL enum verdict fault_judge(unsigned id, int fd);
/* The error a failed call reports (FAULT_ERRNO). */
FAULT_INTERNAL int fault_error(void);
/* Whether FAULT_STDIO asks for streams that go through the counted calls. */
FAULT_INTERNAL int fault_stdio(void);
/* Whether fopen of path is counted (FAULT_SUFFIX). */
FAULT_INTERNAL int fault_suffix_matches(const char *path);
/* The definition of name that this library's own hides; the program is ended
 * with a message when there is none. */
FAULT_INTERNAL void *fault_next(const char *name);

#endif
