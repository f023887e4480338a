// The flock, the fcntl lock and the dot-lock on an inbox: taken in order with
// back-off, and let go of again.
#include "inbox_locks.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "dot_lock.h"
#include "ending_signals.h"

namespace {

constexpr int lock_attempts = 6;
constexpr mode_t dot_lock_mode = 0644;          // every locker can read whose it is
constexpr time_t dot_lock_stale_after = 5 * 60; // seconds, for a lock that names no process

// ---------------------------------------------------------------------------
// The group, only for the dot-lock

bool switch_group(InboxLocks &locks, gid_t gid)
{
    if (locks.real_gid == locks.privileged_gid)
        return true; // nothing to switch, and no tie lost
    if (setregid(static_cast<gid_t>(-1), gid) != 0)
        return false;
    stay_tied_to_parent(locks.parent_pid);
    return true;
}

// Makes one call with the program's group, the one that may write the spool
// folder; the group is given up again at once. Returns what the call returned,
// with its errno. When the group cannot be switched, that is recorded and
// every later call is refused (EPERM) without being made.
template <typename Call>
int with_group(InboxLocks &locks, Call call)
{
    if (locks.group_trouble == LockResult::done && !switch_group(locks, locks.privileged_gid))
        locks.group_trouble = LockResult::group_not_taken;
    if (locks.group_trouble != LockResult::done) {
        errno = EPERM;
        return -1;
    }
    int result = call();
    int error = errno;
    if (!switch_group(locks, locks.real_gid))
        locks.group_trouble = LockResult::group_not_given_up;
    errno = error;
    return result;
}

// Removes an entry of the inbox's folder with the group. Returns 0, or -1 with
// errno.
int remove_with_group(InboxLocks &locks, const char *entry)
{
    return with_group(locks, [&] { return unlinkat(locks.folder_fd, entry, 0); });
}

// ---------------------------------------------------------------------------
// The two locks on the inbox itself. Each attempt returns 0 when the lock is
// held, EAGAIN when another process holds it, otherwise the error that
// stopped it.

int take_flock(InboxLocks &locks)
{
    if (flock(locks.inbox_fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK || errno == EBUSY || errno == EINTR ? EAGAIN : errno;
    locks.flock_held = true;
    return 0;
}

void release_flock(InboxLocks &locks)
{
    if (locks.flock_held)
        flock(locks.inbox_fd, LOCK_UN);
    locks.flock_held = false;
}

// A zero length locks the whole file, however far it grows.
int set_fcntl_lock(InboxLocks &locks, short type)
{
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return fcntl(locks.inbox_fd, F_SETLK, &whole);
}

int take_fcntl_lock(InboxLocks &locks)
{
    if (set_fcntl_lock(locks, F_WRLCK) != 0)
        return errno == EAGAIN || errno == EACCES || errno == EINTR ? EAGAIN : errno;
    locks.fcntl_held = true;
    return 0;
}

void release_fcntl_lock(InboxLocks &locks)
{
    if (locks.fcntl_held)
        set_fcntl_lock(locks, F_UNLCK);
    locks.fcntl_held = false;
}

// ---------------------------------------------------------------------------
// The dot-lock, through the folder's descriptor

// Whether the folder's entry for the dot-lock is the file this run made.
bool dot_lock_is_ours(InboxLocks &locks)
{
    struct stat now;
    return fstatat(locks.folder_fd, locks.dot_lock, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == locks.dot_lock_dev && now.st_ino == locks.dot_lock_ino;
}

// The entry the dot-lock is written under before it takes its name, unique to
// this process on this machine (the spool may be shared over the network).
void name_temp_lock(InboxLocks &locks)
{
    struct utsname host {};
    uname(&host);
    for (char *c = host.nodename; *c; c++)
        if (*c == '/') // a name the administrator chose may hold anything
            *c = '_';
    std::snprintf(locks.temp_lock, sizeof locks.temp_lock, ".lk%ld.%s", static_cast<long>(getpid()), host.nodename);
}

// A dot-lock whose maker is gone may be cleared, as every locker clears it:
// the process it names is not running (or is this one, which did not make
// it), or, when it names none (some deliverers leave it empty), it has not
// been touched for five minutes. It is removed only while the name still
// leads to the file that was judged. Returns true when it was cleared.
bool clear_stale_dot_lock(InboxLocks &locks)
{
    struct stat seen;
    pid_t owner = 0;
    int fd = openat(locks.folder_fd, locks.dot_lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        char text[32];
        ssize_t n = read(fd, text, sizeof text);
        owner = n > 0 ? dot_lock_owner(text, static_cast<std::size_t>(n)) : 0;
        int got = fstat(fd, &seen);
        close(fd); // only read
        if (got != 0)
            return false;
    } else if (fstatat(locks.folder_fd, locks.dot_lock, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT; // gone meanwhile: free to try again
    }
    bool stale = owner > 0 ? owner == getpid() || (kill(owner, 0) != 0 && errno == ESRCH)
                           : std::time(nullptr) - seen.st_mtime > dot_lock_stale_after;
    if (!stale)
        return false;
    struct stat now;
    if (fstatat(locks.folder_fd, locks.dot_lock, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != seen.st_dev ||
        now.st_ino != seen.st_ino)
        return false;
    return remove_with_group(locks, locks.dot_lock) == 0 || errno == ENOENT;
}

// Creates the file the dot-lock is written in, under a name of its own; a
// file left at that name by an earlier process of our id (gone, since the id
// is ours now) is cleared first. Returns the descriptor, or -1 with errno.
int create_temp_lock(InboxLocks &locks)
{
    auto create = [&] {
        return openat(locks.folder_fd, locks.temp_lock, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      dot_lock_mode);
    };
    int fd = with_group(locks, create);
    if (fd < 0 && errno == EEXIST) {
        remove_with_group(locks, locks.temp_lock);
        fd = with_group(locks, create);
    }
    return fd;
}

// Our process id, readable by every locker whatever the mask. Returns 0 or
// the error.
int write_lock_text(int fd)
{
    char text[32];
    std::size_t length = dot_lock_text(getpid(), text, sizeof text);
    ssize_t n = write(fd, text, length);
    if (n != static_cast<ssize_t>(length))
        return n < 0 ? errno : EIO;
    return fchmod(fd, dot_lock_mode) != 0 ? errno : 0;
}

// The file, with our process id in it, is written under a name of its own and
// then linked to the dot-lock's name, so that no locker ever sees it empty;
// the link count tells whether the link was made even where the file system
// reports it wrongly. Returns 0, EAGAIN when the name is taken, or the error
// that stopped it.
int link_dot_lock(InboxLocks &locks)
{
    int fd = create_temp_lock(locks);
    if (fd < 0)
        return errno;
    struct stat made {};
    int error = write_lock_text(fd);
    if (error == 0 && fstat(fd, &made) != 0)
        error = errno;
    if (error == 0) {
        int link_error = with_group(locks, [&] {
                             return linkat(locks.folder_fd, locks.temp_lock, locks.folder_fd, locks.dot_lock, 0);
                         }) == 0
                             ? 0
                             : errno;
        struct stat after;
        if (link_error != 0 && !(fstat(fd, &after) == 0 && after.st_nlink == 2))
            error = link_error == EEXIST ? EAGAIN : link_error;
    }
    remove_with_group(locks, locks.temp_lock);
    if (error != 0) {
        close(fd); // nothing of it is left to keep
        return error;
    }
    locks.dot_lock_fd = fd;
    locks.dot_lock_dev = made.st_dev;
    locks.dot_lock_ino = made.st_ino;
    return 0;
}

// A folder that does not let us create the dot-lock, even with the group,
// gets none, as with other mail movers.
int take_dot_lock(InboxLocks &locks)
{
    if (!locks.temp_lock[0])
        name_temp_lock(locks);
    int error = link_dot_lock(locks);
    if (error == EAGAIN && clear_stale_dot_lock(locks))
        error = link_dot_lock(locks);
    return error == EACCES || error == EPERM ? 0 : error;
}

// Returns 0, or the error.
int remove_dot_lock(InboxLocks &locks)
{
    if (locks.dot_lock_fd < 0)
        return 0;
    int error = 0;
    if (dot_lock_is_ours(locks) && remove_with_group(locks, locks.dot_lock) != 0 && errno != ENOENT)
        error = errno;
    close(locks.dot_lock_fd); // only written through, before it took its name
    locks.dot_lock_fd = -1;
    return error;
}

void release_dot_lock(InboxLocks &locks) { remove_dot_lock(locks); } // backing off: it is made again

// ---------------------------------------------------------------------------
// All three, in order

struct InboxLock {
    int (*take)(InboxLocks &);
    void (*release)(InboxLocks &);
};

// In the order the system's mail programs take them: fcntl before the dot-lock.
constexpr InboxLock inbox_locks[] = {
    {take_flock, release_flock},
    {take_fcntl_lock, release_fcntl_lock},
    {take_dot_lock, release_dot_lock},
};

// Takes every lock in order; when one is busy, those already taken are let
// go. Returns 0 when all are held, otherwise the error of the one that
// stopped it.
int take_locks_in_order(InboxLocks &locks)
{
    for (std::size_t n = 0; n < std::size(inbox_locks); n++) {
        if (int error = inbox_locks[n].take(locks)) {
            while (n-- > 0)
                inbox_locks[n].release(locks);
            return error;
        }
    }
    return 0;
}

} // namespace

LockOutcome take_inbox_locks(InboxLocks &locks, const sigset_t &ending)
{
    for (int round = 1;; round++) {
        int error = take_locks_in_order(locks);
        if (locks.group_trouble != LockResult::done)
            return {locks.group_trouble, 0, 0};
        if (error == 0)
            return {};
        if (error != EAGAIN || round == lock_attempts)
            return {LockResult::failed, error, 0};
        if (int sig = wait_a_second_for_ending_signal(ending))
            return {LockResult::signalled, 0, sig};
    }
}

void close_locked_inbox(InboxLocks &locks)
{
    close(locks.inbox_fd); // the inbox is already empty, or kept; this also drops its two locks
    locks.inbox_fd = -1;
    locks.flock_held = false;
    locks.fcntl_held = false;
}

LockOutcome remove_own_dot_lock(InboxLocks &locks)
{
    int error = remove_dot_lock(locks);
    if (locks.group_trouble != LockResult::done)
        return {locks.group_trouble, 0, 0};
    if (error != 0)
        return {LockResult::failed, error, 0};
    return {};
}

void release_inbox_locks_quietly(InboxLocks &locks)
{
    if (locks.dot_lock_fd >= 0 && dot_lock_is_ours(locks) && switch_group(locks, locks.privileged_gid)) {
        unlinkat(locks.folder_fd, locks.dot_lock, 0);
        switch_group(locks, locks.real_gid);
    }
    if (locks.dot_lock_fd >= 0)
        close(locks.dot_lock_fd);
    locks.dot_lock_fd = -1;
    release_fcntl_lock(locks);
    release_flock(locks);
}
