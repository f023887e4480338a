// spoolgrab: move the mail in an inbox into a new file under a lock, then empty the inbox.
//
// The work is done by a child process; the parent only waits and hands on the
// child's exit status. At every moment either the inbox still holds all of its
// mail, or the destination holds all of it, synced and closed: the inbox is
// emptied only after that, and while its locks are still held. The locks are
// the ones every mail program on the system takes: a flock, a whole-file fcntl
// write lock and a dot-lock "INBOX.lock" beside the inbox.
//
// The dot-lock lives in the folder that holds the inbox that was opened, held
// by a descriptor from the moment the inbox is opened: no later change to a
// folder or link named in the path can move the lock elsewhere. The program's
// group, when it is installed set-group-ID, is used only for the calls that
// make and remove that lock.
//
// SIGINT, SIGTERM and SIGHUP are blocked in the worker and looked for between
// pieces and between steps: before the inbox has been emptied they undo the
// move (the destination removed, every lock released), after it they let it
// finish releasing its locks; then the worker ends by the signal.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dot_lock.h"
#include "parent_dir.h"
#include "standard_descriptors.h"

namespace {

constexpr std::size_t piece_size = 1024;
constexpr unsigned pieces_between_looks = 64; // at pending signals: 64 KiB, a millisecond or so
constexpr int lock_attempts = 6;
constexpr mode_t destination_mode = 0600; // mail is private
constexpr mode_t dot_lock_mode = 0644;    // every locker can read whose it is
constexpr mode_t owner_read = 0400;
constexpr std::size_t name_size = 4096;
constexpr time_t dot_lock_stale_after = 5 * 60; // seconds, for a lock that names no process

// The signals that end a run cleanly; SIGTERM is also what the worker gets
// when its parent dies.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

constexpr char drop_failed[] = "Failed to drop privileges";
constexpr char regain_failed[] = "Failed to regain privileges";
constexpr char inbox_changed[] = "Inbox changed while it was copied, not emptied";
constexpr char not_regular[] = "Not a regular file";

struct MoveState {
    pid_t parent_pid = 0;
    gid_t real_gid = 0;
    gid_t privileged_gid = 0;
    bool preserve = false;
    const char *inbox = nullptr;
    const char *destination = nullptr;
    sigset_t ending{};
    int folder_fd = -1; // the folder that holds the opened inbox, as an O_PATH descriptor
    int inbox_fd = -1;
    int destination_fd = -1;
    bool destination_made = false;
    bool committed = false; // the inbox emptied (or, with -p, past the last chance to undo)
    bool flock_held = false;
    bool fcntl_held = false;
    // The dot-lock this run made, held open so that its inode number cannot
    // pass to another file while it is held: that number and the device tell
    // it from a lock another process put in its place.
    int dot_lock_fd = -1;
    dev_t dot_lock_dev = 0;
    ino_t dot_lock_ino = 0;
    off_t copied = 0;
    unsigned char buffer[piece_size] = {};
    char destination_dir[name_size] = {};
    char folder[name_size] = {};      // the inbox's folder, as named
    char entry[name_size] = {};       // the inbox's entry in it
    char link_target[name_size] = {}; // where a link given as the inbox leads
    char dot_lock[name_size] = {};    // the dot-lock's entry in the folder
    char temp_lock[name_size] = {};   // the entry it is made under first
    char dot_lock_shown[2 * name_size + sizeof "/.lock"] = {}; // its name in messages
};

// ---------------------------------------------------------------------------
// Messages and the ends of a run

void release_locks_quietly(MoveState &st);

// Every failure ends here. A dot-lock left behind would hold up the delivery
// of mail, so it goes first.
[[noreturn]] void end_in_failure(MoveState &st)
{
    release_locks_quietly(st);
    std::exit(1);
}

// The one way a run reports a failure. A message alone is written as it
// stands, never read as a format: file names may hold "%".
[[noreturn]] void fatal(MoveState &st, const char *message)
{
    std::fputs("spoolgrab: ", stderr);
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    end_in_failure(st);
}

[[noreturn]] __attribute__((format(printf, 2, 3))) void fatal_format(MoveState &st, const char *format, ...)
{
    std::fputs("spoolgrab: ", stderr);
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    end_in_failure(st);
}

[[noreturn]] void fail_for(MoveState &st, int error, const char *name)
{
    fatal_format(st, "%s for %s", std::strerror(error), name);
}

// A signal ends the run as a killed run ends, but never leaves a lock behind:
// before the inbox was emptied the destination goes too (the mail is whole in
// the inbox), after it the mail is whole in the destination. The worker then
// dies by the signal itself.
[[noreturn]] void end_by_signal(MoveState &st, int sig)
{
    if (st.destination_made && !st.committed && setregid(static_cast<gid_t>(-1), st.real_gid) == 0)
        unlink(st.destination);
    release_locks_quietly(st);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &st.ending, nullptr);
    std::_Exit(1);
}

// The first ending signal waiting to be looked at, or 0.
int pending_ending_signal(const MoveState &st)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return 0;
    for (int sig : ending_signals)
        if (sigismember(&st.ending, sig) == 1 && sigismember(&pending, sig) == 1)
            return sig;
    return 0;
}

void end_if_signalled(MoveState &st)
{
    if (int sig = pending_ending_signal(st))
        end_by_signal(st, sig);
}

int usage()
{
    std::fprintf(stderr, "Usage: spoolgrab [-p] inbox destfile%s\n", "");
    return 1;
}

// ---------------------------------------------------------------------------
// Start: ids, arguments, signals

void record_groups(MoveState &st)
{
    st.real_gid = getgid();
    st.privileged_gid = getegid();
}

// Returns 0 when the arguments are good, otherwise the exit status.
int parse_arguments(MoveState &st, int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "p")) != -1) {
        if (c != 'p')
            return 1; // getopt has said what was wrong
        st.preserve = true;
    }
    if (argc - optind != 2)
        return usage();
    st.inbox = argv[optind];
    st.destination = argv[optind + 1];
    if (st.destination[0] == '\0')
        fatal(st, "Destination file name is empty");
    return 0;
}

// The signals the worker looks for. One that the caller ignores (nohup
// ignores SIGHUP) stays ignored, in the worker as in the parent; SIGTERM is
// always among them, since it tells the worker that its parent is gone.
void choose_ending_signals(MoveState &st)
{
    sigemptyset(&st.ending);
    for (int sig : ending_signals) {
        struct sigaction now {};
        if (sig == SIGTERM || (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN))
            sigaddset(&st.ending, sig);
    }
}

// ---------------------------------------------------------------------------
// Ids: the user's own, and the group only for the dot-lock

// The worker must not outlive the process that started it: a caller told that
// the run ended must find nothing moving later. When the parent dies the
// worker gets SIGTERM, which it looks for like any ending signal. The kernel
// forgets this setting whenever the process's ids change, so it is made again
// after each change; a parent already gone counts as that signal.
void stay_tied_to_parent(MoveState &st)
{
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != st.parent_pid)
        raise(SIGTERM);
}

bool switch_group(MoveState &st, gid_t gid)
{
    if (st.real_gid == st.privileged_gid)
        return true; // nothing to switch, and no tie lost
    if (setregid(static_cast<gid_t>(-1), gid) != 0)
        return false;
    stay_tied_to_parent(st);
    return true;
}

void drop_privileges(MoveState &st)
{
    if (setuid(getuid()) != 0 || setregid(static_cast<gid_t>(-1), st.real_gid) != 0)
        fatal(st, drop_failed);
    stay_tied_to_parent(st);
}

// Makes one call with the program's group, the one that may write the spool
// folder; the group is given up again at once. Returns what the call returned,
// with its errno.
template <typename Call>
int with_group(MoveState &st, Call call)
{
    if (!switch_group(st, st.privileged_gid))
        fatal(st, regain_failed);
    int result = call();
    int error = errno;
    if (!switch_group(st, st.real_gid))
        fatal(st, drop_failed);
    errno = error;
    return result;
}

// ---------------------------------------------------------------------------
// The inbox, held by its folder

void open_folder(MoveState &st)
{
    if (!parent_directory(st.inbox, st.folder, sizeof st.folder) || !entry_name(st.inbox, st.entry, sizeof st.entry))
        fail_for(st, ENAMETOOLONG, st.inbox);
    st.folder_fd = open(st.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (st.folder_fd < 0)
        fail_for(st, errno, st.inbox);
}

// Opened without following a link, without waiting and without becoming a
// controlling terminal, so that a device named as the inbox cannot hold the
// run up before it is refused.
int open_entry(int folder_fd, const char *entry)
{
    return openat(folder_fd, entry, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
}

// A link given as the inbox is followed once: the file it leads to is the
// inbox, and the folder that holds that file is the one whose dot-lock counts.
// The link is read once, and what it names is opened relative to the folder
// that holds the link; a link that leads to another link is refused.
// Returns false, with errno, when the inbox cannot be opened so.
bool follow_link_once(MoveState &st)
{
    ssize_t n = readlinkat(st.folder_fd, st.entry, st.link_target, sizeof st.link_target);
    if (n < 0) {
        errno = errno == EINVAL ? ELOOP : errno; // not a link after all: the first error stands
        return false;
    }
    if (static_cast<std::size_t>(n) >= sizeof st.link_target) {
        errno = ENAMETOOLONG;
        return false;
    }
    st.link_target[n] = '\0';
    char target_folder[name_size];
    if (!parent_directory(st.link_target, target_folder, sizeof target_folder) ||
        !entry_name(st.link_target, st.entry, sizeof st.entry)) {
        errno = ENAMETOOLONG;
        return false;
    }
    int target_fd = openat(st.folder_fd, target_folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (target_fd < 0)
        return false;
    close(st.folder_fd); // only looked up through
    st.folder_fd = target_fd;
    st.inbox_fd = open_entry(st.folder_fd, st.entry);
    return st.inbox_fd >= 0;
}

// The dot-lock's name in messages: the inbox's path, or the path the link
// given as the inbox leads to, with ".lock".
void name_dot_lock(MoveState &st)
{
    if (!st.link_target[0])
        std::snprintf(st.dot_lock_shown, sizeof st.dot_lock_shown, "%s.lock", st.inbox);
    else if (st.link_target[0] == '/' || std::strchr(st.inbox, '/') == nullptr)
        std::snprintf(st.dot_lock_shown, sizeof st.dot_lock_shown, "%s.lock", st.link_target);
    else
        std::snprintf(st.dot_lock_shown, sizeof st.dot_lock_shown, "%s/%s.lock", st.folder, st.link_target);
}

void open_inbox(MoveState &st)
{
    open_folder(st);
    st.inbox_fd = open_entry(st.folder_fd, st.entry);
    if (st.inbox_fd < 0 && errno == ELOOP && !follow_link_once(st))
        fail_for(st, errno, st.inbox);
    if (st.inbox_fd < 0)
        fail_for(st, errno, st.inbox);
    if (!dot_lock_name(st.entry, st.dot_lock, sizeof st.dot_lock))
        fail_for(st, ENAMETOOLONG, st.inbox);
    name_dot_lock(st);
}

// Only a regular file is an inbox: a FIFO would never end and a device such as
// /dev/zero would fill the disk. Refused before the destination exists.
void check_inbox_is_a_file(MoveState &st)
{
    struct stat info;
    if (fstat(st.inbox_fd, &info) != 0)
        fail_for(st, errno, st.inbox);
    if (!S_ISREG(info.st_mode))
        fatal_format(st, "%s for %s", not_regular, st.inbox);
    int flags = fcntl(st.inbox_fd, F_GETFL);
    if (flags < 0 || fcntl(st.inbox_fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail_for(st, errno, st.inbox);
}

// ---------------------------------------------------------------------------
// The destination

// Whatever the caller's mask, the owner can read the destination.
void allow_owner_read()
{
    mode_t mask = umask(0);
    umask(mask & ~owner_read);
}

void create_destination(MoveState &st)
{
    st.destination_fd = open(st.destination, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                             destination_mode);
    if (st.destination_fd < 0)
        fail_for(st, errno, st.destination);
    st.destination_made = true;
}

// A destination that could not be filled, synced or closed is never left
// behind partial: it is removed, as the invoking user, and the message carries
// the error that stopped it.
[[noreturn]] void remove_destination_and_fail(MoveState &st, int error, const char *name)
{
    if (setregid(static_cast<gid_t>(-1), st.real_gid) == 0)
        unlink(st.destination);
    fail_for(st, error, name);
}

// ---------------------------------------------------------------------------
// The three locks. Each attempt returns 0 when the lock is held, EAGAIN when
// another process holds it, otherwise the error that stopped it.

int take_flock(MoveState &st)
{
    if (flock(st.inbox_fd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK || errno == EBUSY || errno == EINTR ? EAGAIN : errno;
    st.flock_held = true;
    return 0;
}

void release_flock(MoveState &st)
{
    if (st.flock_held)
        flock(st.inbox_fd, LOCK_UN);
    st.flock_held = false;
}

// A zero length locks the whole file, however far it grows.
int set_fcntl_lock(MoveState &st, short type)
{
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return fcntl(st.inbox_fd, F_SETLK, &whole);
}

int take_fcntl_lock(MoveState &st)
{
    if (set_fcntl_lock(st, F_WRLCK) != 0)
        return errno == EAGAIN || errno == EACCES || errno == EINTR ? EAGAIN : errno;
    st.fcntl_held = true;
    return 0;
}

void release_fcntl_lock(MoveState &st)
{
    if (st.fcntl_held)
        set_fcntl_lock(st, F_UNLCK);
    st.fcntl_held = false;
}

int remove_dot_lock(MoveState &st);

// Whether the folder's entry for the dot-lock is the file this run made.
bool dot_lock_is_ours(MoveState &st)
{
    struct stat now;
    return fstatat(st.folder_fd, st.dot_lock, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.dot_lock_dev &&
           now.st_ino == st.dot_lock_ino;
}

// The entry the dot-lock is written under before it takes its name, unique to
// this process on this machine (the spool may be shared over the network).
void name_temp_lock(MoveState &st)
{
    struct utsname host {};
    uname(&host);
    for (char *c = host.nodename; *c; c++)
        if (*c == '/') // a name the administrator chose may hold anything
            *c = '_';
    std::snprintf(st.temp_lock, sizeof st.temp_lock, ".lk%ld.%s", static_cast<long>(getpid()), host.nodename);
}

// A dot-lock whose maker is gone may be cleared, as every locker clears it:
// the process it names is not running (or is this one, which did not make
// it), or, when it names none (some deliverers leave it empty), it has not
// been touched for five minutes. It is removed only while the name still
// leads to the file that was judged. Returns true when it was cleared.
bool clear_stale_dot_lock(MoveState &st)
{
    struct stat seen;
    pid_t owner = 0;
    int fd = openat(st.folder_fd, st.dot_lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        char text[32];
        ssize_t n = read(fd, text, sizeof text);
        owner = n > 0 ? dot_lock_owner(text, static_cast<std::size_t>(n)) : 0;
        int got = fstat(fd, &seen);
        close(fd); // only read
        if (got != 0)
            return false;
    } else if (fstatat(st.folder_fd, st.dot_lock, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT; // gone meanwhile: free to try again
    }
    bool stale = owner > 0 ? owner == getpid() || (kill(owner, 0) != 0 && errno == ESRCH)
                           : std::time(nullptr) - seen.st_mtime > dot_lock_stale_after;
    if (!stale)
        return false;
    struct stat now;
    if (fstatat(st.folder_fd, st.dot_lock, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != seen.st_dev ||
        now.st_ino != seen.st_ino)
        return false;
    return with_group(st, [&] { return unlinkat(st.folder_fd, st.dot_lock, 0); }) == 0 || errno == ENOENT;
}

// Creates the file the dot-lock is written in, under a name of its own; a
// file left at that name by an earlier process of our id (gone, since the id
// is ours now) is cleared first. Returns the descriptor, or -1 with errno.
int create_temp_lock(MoveState &st)
{
    auto create = [&] {
        return openat(st.folder_fd, st.temp_lock, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      dot_lock_mode);
    };
    int fd = with_group(st, create);
    if (fd < 0 && errno == EEXIST) {
        with_group(st, [&] { return unlinkat(st.folder_fd, st.temp_lock, 0); });
        fd = with_group(st, create);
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
int link_dot_lock(MoveState &st)
{
    int fd = create_temp_lock(st);
    if (fd < 0)
        return errno;
    struct stat made {};
    int error = write_lock_text(fd);
    if (error == 0 && fstat(fd, &made) != 0)
        error = errno;
    if (error == 0) {
        int link_error =
            with_group(st, [&] { return linkat(st.folder_fd, st.temp_lock, st.folder_fd, st.dot_lock, 0); }) == 0
                ? 0
                : errno;
        struct stat after;
        if (link_error != 0 && !(fstat(fd, &after) == 0 && after.st_nlink == 2))
            error = link_error == EEXIST ? EAGAIN : link_error;
    }
    with_group(st, [&] { return unlinkat(st.folder_fd, st.temp_lock, 0); });
    if (error != 0) {
        close(fd); // nothing of it is left to keep
        return error;
    }
    st.dot_lock_fd = fd;
    st.dot_lock_dev = made.st_dev;
    st.dot_lock_ino = made.st_ino;
    return 0;
}

// A folder that does not let us create the dot-lock, even with the group,
// gets none, as with other mail movers: the two locks on the inbox itself
// still hold.
int take_dot_lock(MoveState &st)
{
    if (!st.temp_lock[0])
        name_temp_lock(st);
    int error = link_dot_lock(st);
    if (error == EAGAIN && clear_stale_dot_lock(st))
        error = link_dot_lock(st);
    return error == EACCES || error == EPERM ? 0 : error;
}

// Never removes a dot-lock this run did not make (one broken as stale by
// another and taken again, say). Returns 0, or the error.
int remove_dot_lock(MoveState &st)
{
    if (st.dot_lock_fd < 0)
        return 0;
    int error = 0;
    if (dot_lock_is_ours(st) &&
        with_group(st, [&] { return unlinkat(st.folder_fd, st.dot_lock, 0); }) != 0 && errno != ENOENT)
        error = errno;
    close(st.dot_lock_fd); // only written through, before it took its name
    st.dot_lock_fd = -1;
    return error;
}

void release_dot_lock(MoveState &st) { remove_dot_lock(st); } // backing off: it is made again

// On the way out after a failure or a signal: every lock goes, without a word.
void release_locks_quietly(MoveState &st)
{
    if (st.dot_lock_fd >= 0 && dot_lock_is_ours(st) && switch_group(st, st.privileged_gid)) {
        unlinkat(st.folder_fd, st.dot_lock, 0);
        switch_group(st, st.real_gid);
    }
    if (st.dot_lock_fd >= 0)
        close(st.dot_lock_fd);
    st.dot_lock_fd = -1;
    release_fcntl_lock(st);
    release_flock(st);
}

struct InboxLock {
    int (*take)(MoveState &);
    void (*release)(MoveState &);
};

// In the order the system's mail programs take them: fcntl before the dot-lock.
constexpr InboxLock inbox_locks[] = {
    {take_flock, release_flock},
    {take_fcntl_lock, release_fcntl_lock},
    {take_dot_lock, release_dot_lock},
};

// Takes every lock in order. When one is busy, those already taken are let go
// before waiting: a deliverer that holds the busy one may be waiting for them.
// Returns 0 when all are held, otherwise the error of the one that stopped it.
int take_locks_in_order(MoveState &st)
{
    for (std::size_t n = 0; n < std::size(inbox_locks); n++) {
        if (int error = inbox_locks[n].take(st)) {
            while (n-- > 0)
                inbox_locks[n].release(st);
            return error;
        }
    }
    return 0;
}

// A second between rounds, cut short by an ending signal.
void wait_before_next_round(MoveState &st)
{
    timespec now, until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 1;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left = {until.tv_sec - now.tv_sec, until.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec--;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0)
            return;
        int sig = sigtimedwait(&st.ending, nullptr, &left);
        if (sig > 0)
            end_by_signal(st, sig);
        if (errno != EINTR)
            return;
    }
}

// Every wait is bounded, so that a stuck deliverer cannot hang the run: six
// rounds, a second apart, and the busy lock's reason at the end.
void lock_inbox(MoveState &st)
{
    for (int round = 1;; round++) {
        int error = take_locks_in_order(st);
        if (error == 0)
            return;
        if (error != EAGAIN || round == lock_attempts)
            fail_for(st, error, st.inbox);
        wait_before_next_round(st);
    }
}

// ---------------------------------------------------------------------------
// The move

// Writes all n bytes, going on after a short write, so that the error that
// stops it (say a full disk or a file-size limit) is the one reported.
void write_piece(MoveState &st, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t k = write(st.destination_fd, st.buffer + done, n - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            remove_destination_and_fail(st, k < 0 ? errno : EIO, st.destination);
        done += static_cast<std::size_t>(k);
    }
}

// Piece by piece until a read finds nothing more: a short read is not the end
// of the inbox, and whatever was not copied would be lost when it is emptied.
// An ending signal is looked for every few pieces: often enough to stop at
// once, seldom enough to cost nothing beside the copy.
void copy_pieces(MoveState &st)
{
    for (unsigned piece = 0;; piece++) {
        if (piece % pieces_between_looks == 0)
            end_if_signalled(st);
        ssize_t n = read(st.inbox_fd, st.buffer, piece_size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            remove_destination_and_fail(st, errno, st.inbox);
        if (n == 0)
            return;
        write_piece(st, static_cast<std::size_t>(n));
        st.copied += n;
    }
}

// The copy must survive a crash before the inbox is emptied: its data, and
// the folder entry that names it. A file system that cannot sync (EINVAL) is
// taken as it is. When the folder cannot be synced the copy is whole, but its
// name might not survive a crash: the inbox keeps its mail too.
void sync_destination(MoveState &st)
{
    if (fsync(st.destination_fd) != 0 && errno != EINVAL)
        remove_destination_and_fail(st, errno, st.destination);
    if (!parent_directory(st.destination, st.destination_dir, sizeof st.destination_dir))
        fail_for(st, ENAMETOOLONG, st.destination);
    int dir_fd = open(st.destination_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        fail_for(st, errno, st.destination_dir);
    if (fsync(dir_fd) != 0 && errno != EINVAL)
        fail_for(st, errno, st.destination_dir);
    close(dir_fd); // nothing was written through it
}

void close_destination(MoveState &st)
{
    if (close(st.destination_fd) != 0)
        remove_destination_and_fail(st, errno, st.destination);
    st.destination_fd = -1;
}

// A deliverer that takes none of the locks may have appended after the last
// read; emptying the inbox then would lose that mail, so it is left whole.
void check_inbox_unchanged(MoveState &st)
{
    struct stat now;
    if (fstat(st.inbox_fd, &now) != 0)
        fail_for(st, errno, st.inbox);
    if (now.st_size != st.copied)
        fatal_format(st, "%s for %s", inbox_changed, st.inbox);
}

// The last moment a signal undoes the move is just before this; from here on
// the mail belongs to the destination.
void empty_inbox(MoveState &st)
{
    end_if_signalled(st);
    if (!st.preserve) {
        check_inbox_unchanged(st);
        if (ftruncate(st.inbox_fd, 0) != 0)
            fail_for(st, errno, st.inbox);
    }
    st.committed = true;
}

void close_inbox(MoveState &st)
{
    close(st.inbox_fd); // the inbox is already empty, or kept; this also drops its two locks
    st.inbox_fd = -1;
    st.flock_held = false;
    st.fcntl_held = false;
}

// Last of all: a dot-lock left in place would hold up every delivery to this
// inbox.
void remove_dot_lock_at_end(MoveState &st)
{
    if (int error = remove_dot_lock(st))
        fail_for(st, error, st.dot_lock_shown);
}

[[noreturn]] void move_mail(MoveState &st)
{
    std::signal(SIGTERM, SIG_DFL); // blocked: it only waits to be looked at
    std::signal(SIGXFSZ, SIG_IGN); // a file-size limit is then a write error like any other
    drop_privileges(st);
    end_if_signalled(st);
    open_inbox(st);
    check_inbox_is_a_file(st);
    allow_owner_read();
    create_destination(st);
    end_if_signalled(st);
    lock_inbox(st);
    copy_pieces(st);
    sync_destination(st);
    end_if_signalled(st);
    close_destination(st);
    empty_inbox(st);
    close_inbox(st);
    remove_dot_lock_at_end(st);
    end_if_signalled(st); // the move is done, but the caller may already have been told it was killed
    std::exit(0);
}

// The parent's whole part: start the child, wait for it, hand on its status.
// The ending signals are blocked across the fork, so that the worker holds
// them blocked from its first instruction; the parent takes them as before.
int run_child(MoveState &st)
{
    std::signal(SIGCHLD, SIG_DFL);
    st.parent_pid = getpid();
    choose_ending_signals(st);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &st.ending, &before);
    pid_t pid = fork();
    if (pid < 0)
        fatal_format(st, "Error in fork; %s", std::strerror(errno));
    if (pid == 0)
        move_mail(st);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        fatal_format(st, "Error in waitpid; %s", std::strerror(errno));
    if (!WIFEXITED(status))
        return 1;
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char **argv)
{
    MoveState st;
    if (!hold_standard_descriptors())
        return 1;
    record_groups(st);
    if (int status = parse_arguments(st, argc, argv))
        return status;
    return run_child(st);
}
