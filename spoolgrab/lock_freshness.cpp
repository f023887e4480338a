// The dot-lock kept fresh, and checked to be ours, while it is held.
#include "lock_freshness.h"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Well within the five minutes other lockers allow, so that even a piece that
// takes a while (a slow disk, a network file system) leaves the lock fresh.
constexpr time_t renew_after = 30; // seconds

// The boot-time clock goes on while the machine is suspended, as the lock's
// age in the other lockers' eyes does; it never steps back.
void note_time(timespec &at)
{
    clock_gettime(CLOCK_BOOTTIME, &at);
}

} // namespace

void renew_dot_lock(InboxLocks &locks)
{
    if (locks.dot_lock_fd < 0)
        return;
    // A lock that cannot be touched may be judged stale: the check before the
    // inbox is emptied tells.
    futimens(locks.dot_lock_fd, nullptr);
    note_time(locks.dot_lock_renewed);
}

void keep_dot_lock_fresh(InboxLocks &locks)
{
    if (locks.dot_lock_fd < 0)
        return;
    timespec now;
    note_time(now);
    if (now.tv_sec - locks.dot_lock_renewed.tv_sec >= renew_after)
        renew_dot_lock(locks);
}

bool dot_lock_still_ours(const InboxLocks &locks)
{
    if (locks.dot_lock_fd < 0)
        return true;
    struct stat held, named;
    return fstat(locks.dot_lock_fd, &held) == 0 &&
           fstatat(locks.folder_fd, locks.dot_lock, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}
