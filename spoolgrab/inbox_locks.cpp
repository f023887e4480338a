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
#include "lock_freshness.h"

namespace {

constexpr int lock_attempts = 6;
constexpr mode_t dot_lock_mode = 0644;          // every locker can read whose it is
constexpr time_t dot_lock_stale_after = 5 * 60; // seconds, for a lock that names no process

// Removes an entry of the inbox's folder with the group. Returns 0, or -1 with
// errno.
int remove_with_group(InboxLocks &locks, RunIds &ids, const char *entry)
{
    return with_group(ids, [&] { return unlinkat(locks.folder_fd, entry, 0); });
}

// ---------------------------------------------------------------------------
// The two locks on the inbox itself. Each attempt returns 0 when the lock is
// held, EAGAIN when another process holds it, otherwise the error that
// stopped it.

int take_flock(InboxLocks &locks, RunIds &)
{
    if (flock(locks.inbox_fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK || errno == EBUSY || errno == EINTR ? EAGAIN : errno;
    locks.flock_held = true;
    return 0;
}

void release_flock(InboxLocks &locks, RunIds &)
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

int take_fcntl_lock(InboxLocks &locks, RunIds &)
{
    if (set_fcntl_lock(locks, F_WRLCK) != 0)
        return errno == EAGAIN || errno == EACCES || errno == EINTR ? EAGAIN : errno;
    locks.fcntl_held = true;
    return 0;
}

void release_fcntl_lock(InboxLocks &locks, RunIds &)
{
    if (locks.fcntl_held)
        set_fcntl_lock(locks, F_UNLCK);
    locks.fcntl_held = false;
}

// ---------------------------------------------------------------------------
// The dot-lock, through the folder's descriptor

// Whether the folder's entry for the dot-lock still leads to the file whose
// device and inode number are given. The caller holds that file open, so
// that its inode number cannot pass to another file: the same number is the
// same file.
bool dot_lock_still_is(InboxLocks &locks, dev_t dev, ino_t ino)
{
    struct stat now;
    return fstatat(locks.folder_fd, locks.dot_lock, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == dev &&
           now.st_ino == ino;
}

// The one removal of a dot-lock, ours or a stale one: its entry goes while it
// still leads to the file held open (another locker's lock in its place is
// not ours to remove). Returns 0 when it was removed (or was gone already),
// ESRCH when the name leads elsewhere now, or the error.
int remove_dot_lock_entry(InboxLocks &locks, RunIds &ids, dev_t dev, ino_t ino)
{
    if (!dot_lock_still_is(locks, dev, ino))
        return ESRCH;
    if (remove_with_group(locks, ids, locks.dot_lock) != 0 && errno != ENOENT)
        return errno;
    return 0;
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

// Whether the dot-lock that fd holds open is stale, as every locker judges
// it: the process it names is not running (or is this one, which did not make
// it), or, when it names none (some deliverers leave it empty), it has not
// been touched for five minutes. A lock that cannot be read is judged by its
// age alone. seen is set to the file's status.
bool is_stale(int fd, bool readable, struct stat &seen)
{
    pid_t owner = 0;
    if (readable) {
        char text[32];
        ssize_t n = read(fd, text, sizeof text);
        owner = n > 0 ? dot_lock_owner(text, static_cast<std::size_t>(n)) : 0;
    }
    if (fstatat(fd, "", &seen, AT_EMPTY_PATH) != 0)
        return false;
    if (owner > 0)
        return owner == getpid() || (kill(owner, 0) != 0 && errno == ESRCH);
    return std::time(nullptr) - seen.st_mtime > dot_lock_stale_after;
}

// A dot-lock whose maker is gone may be cleared. The file judged is held open
// from before it is read until after it is removed, and removed only while
// the name still leads to it: a lock that another locker made meanwhile (it
// cleared the stale one first) is never removed, but waited for as any busy
// lock. Returns true when the stale lock was cleared.
bool clear_stale_dot_lock(InboxLocks &locks, RunIds &ids)
{
    bool readable = true;
    int fd = openat(locks.folder_fd, locks.dot_lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
        readable = false; // not ours to read, or a link: held as it stands
        fd = openat(locks.folder_fd, locks.dot_lock, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return errno == ENOENT; // gone meanwhile: free to try again
    struct stat seen;
    bool cleared = is_stale(fd, readable, seen) && remove_dot_lock_entry(locks, ids, seen.st_dev, seen.st_ino) == 0;
    close(fd); // only read, and now unnamed or not ours
    return cleared;
}

// Creates the file the dot-lock is written in, under a name of its own; a
// file left at that name by an earlier process of our id (gone, since the id
// is ours now) is cleared first. Returns the descriptor, or -1 with errno.
int create_temp_lock(InboxLocks &locks, RunIds &ids)
{
    auto create = [&] {
        return openat(locks.folder_fd, locks.temp_lock, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      dot_lock_mode);
    };
    int fd = with_group(ids, create);
    if (fd < 0 && errno == EEXIST) {
        remove_with_group(locks, ids, locks.temp_lock);
        fd = with_group(ids, create);
    }
    return fd;
}

// A file-size limit refuses a write with SIGXFSZ as well as EFBIG. The
// worker holds it blocked, as every signal that would end it: the one this
// write raised is taken back, so that it is not mistaken for an interruption.
void take_back_file_size_signal()
{
    sigset_t xfsz;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    const timespec no_wait{};
    sigtimedwait(&xfsz, nullptr, &no_wait);
}

// Our process id, readable by every locker whatever the mask. Without room
// for it (a full spool is when mail most needs moving out; a quota, a
// file-size limit) the lock stays empty, as some deliverers make it: every
// locker honours an empty lock, and clears it only when it is five minutes
// old, which the worker never lets it become. Returns 0 or the error.
int write_lock_text(int fd)
{
    char text[32];
    std::size_t length = dot_lock_text(getpid(), text, sizeof text), done = 0;
    while (done < length) {
        ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
            if (errno == EFBIG)
                take_back_file_size_signal();
            if (ftruncate(fd, 0) != 0) // a part of a number would name another process
                return errno;
            break;
        }
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return fchmod(fd, dot_lock_mode) != 0 ? errno : 0;
}

// The file, with our process id in it, is written under a name of its own and
// then linked to the dot-lock's name, so that no locker ever sees it half
// written; the link count tells whether the link was made even where the file
// system reports it wrongly. Returns 0, EAGAIN when the name is taken, or the
// error that stopped it.
int link_dot_lock(InboxLocks &locks, RunIds &ids)
{
    int fd = create_temp_lock(locks, ids);
    if (fd < 0)
        return errno;
    struct stat made {};
    int error = write_lock_text(fd);
    if (error == 0 && fstat(fd, &made) != 0)
        error = errno;
    if (error == 0) {
        int link_error = with_group(ids, [&] {
                             return linkat(locks.folder_fd, locks.temp_lock, locks.folder_fd, locks.dot_lock, 0);
                         }) == 0
                             ? 0
                             : errno;
        struct stat after;
        if (link_error != 0 && !(fstat(fd, &after) == 0 && after.st_nlink == 2))
            error = link_error == EEXIST ? EAGAIN : link_error;
    }
    remove_with_group(locks, ids, locks.temp_lock);
    if (error != 0) {
        close(fd); // nothing of it is left to keep
        return error;
    }
    locks.dot_lock_fd = fd;
    locks.dot_lock_dev = made.st_dev;
    locks.dot_lock_ino = made.st_ino;
    renew_dot_lock(locks);
    return 0;
}

// A folder that does not let us create the dot-lock, even with the group,
// gets none, as with other mail movers.
int take_dot_lock(InboxLocks &locks, RunIds &ids)
{
    if (!locks.temp_lock[0])
        name_temp_lock(locks);
    int error = link_dot_lock(locks, ids);
    if (error == EAGAIN && clear_stale_dot_lock(locks, ids))
        error = link_dot_lock(locks, ids);
    return error == EACCES || error == EPERM ? 0 : error;
}

// Removes the dot-lock this run made, and never one it did not make (one
// broken as stale by another process and taken again, say). Returns 0, or
// the error.
int remove_dot_lock(InboxLocks &locks, RunIds &ids)
{
    if (locks.dot_lock_fd < 0)
        return 0;
    int error = remove_dot_lock_entry(locks, ids, locks.dot_lock_dev, locks.dot_lock_ino);
    close(locks.dot_lock_fd); // only written through, before it took its name
    locks.dot_lock_fd = -1;
    return error == ESRCH ? 0 : error;
}

void release_dot_lock(InboxLocks &locks, RunIds &ids) { remove_dot_lock(locks, ids); } // backing off: made again

// ---------------------------------------------------------------------------
// All three, in order

struct InboxLock {
    int (*take)(InboxLocks &, RunIds &);
    void (*release)(InboxLocks &, RunIds &);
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
int take_locks_in_order(InboxLocks &locks, RunIds &ids)
{
    for (std::size_t n = 0; n < std::size(inbox_locks); n++) {
        if (int error = inbox_locks[n].take(locks, ids)) {
            while (n-- > 0)
                inbox_locks[n].release(locks, ids);
            return error;
        }
    }
    return 0;
}

// How a trouble with the group ends a call on the locks.
LockOutcome group_outcome(const RunIds &ids)
{
    return {ids.trouble == GroupTrouble::not_taken ? LockResult::group_not_taken : LockResult::group_not_given_up, 0, 0};
}

} // namespace

LockOutcome take_inbox_locks(InboxLocks &locks, RunIds &ids, const sigset_t &ending)
{
    for (int round = 1;; round++) {
        int error = take_locks_in_order(locks, ids);
        if (ids.trouble != GroupTrouble::none)
            return group_outcome(ids);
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

LockOutcome remove_own_dot_lock(InboxLocks &locks, RunIds &ids)
{
    int error = remove_dot_lock(locks, ids);
    if (ids.trouble != GroupTrouble::none)
        return group_outcome(ids);
    if (error != 0)
        return {LockResult::failed, error, 0};
    return {};
}

void release_inbox_locks_quietly(InboxLocks &locks, RunIds &ids)
{
    remove_dot_lock(locks, ids);
    release_fcntl_lock(locks, ids);
    release_flock(locks, ids);
}
