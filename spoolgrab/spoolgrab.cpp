// spoolgrab: move the mail in an inbox into a new file under a lock, then empty the inbox.
//
// The work is done by a child process; the parent only waits and hands on the
// child's exit status. At every moment either the inbox still holds all of its
// mail, or the destination holds all of it, synced and closed: the inbox is
// emptied only after that, and while its locks are still held. The locks are
// the ones every mail program on the system takes: a flock, a whole-file fcntl
// write lock and a dot-lock "INBOX.lock" beside the inbox.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <lockfile.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "parent_dir.h"
#include "standard_descriptors.h"

namespace {

constexpr std::size_t piece_size = 1024;
constexpr int lock_attempts = 6;
constexpr mode_t destination_mode = 0600; // mail is private
constexpr mode_t owner_read = 0400;
constexpr std::size_t dir_name_size = 4096;
constexpr char dot_lock_suffix[] = ".lock";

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
    int inbox_fd = -1;
    int destination_fd = -1;
    off_t copied = 0;
    bool dot_lock_held = false;
    unsigned char buffer[piece_size] = {};
    char destination_dir[dir_name_size] = {};
    char dot_lock[dir_name_size + sizeof dot_lock_suffix] = {};
};

// Called with the group that created the dot-lock held again, since the spool
// folder may let only that group write. Returns 0, or the error.
int remove_dot_lock(MoveState &st)
{
    if (!st.dot_lock_held)
        return 0;
    errno = 0;
    if (lockfile_remove(st.dot_lock) != 0)
        return errno != 0 ? errno : EIO;
    st.dot_lock_held = false;
    return 0;
}

// Every failure ends here. A dot-lock left behind would hold up the delivery
// of mail, so it goes first, with the group taken back for it.
[[noreturn]] void end_in_failure(MoveState &st)
{
    if (st.dot_lock_held) {
        (void)!setregid(static_cast<gid_t>(-1), st.privileged_gid);
        remove_dot_lock(st);
    }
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

int usage()
{
    std::fprintf(stderr, "Usage: spoolgrab [-p] inbox destfile%s\n", "");
    return 1;
}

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

// The worker must not outlive the process that started it: a caller told that
// the run ended (killed by a time limit, say) must find nothing moving later.
// The kernel forgets this setting whenever the process's ids change, so it is
// made again after each change; a parent already gone ends the worker at once,
// with nobody left to tell.
void stay_tied_to_parent(MoveState &st)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != st.parent_pid)
        end_in_failure(st);
}

void drop_privileges(MoveState &st)
{
    if (setuid(getuid()) != 0 || setregid(static_cast<gid_t>(-1), st.real_gid) != 0)
        fatal(st, drop_failed);
    stay_tied_to_parent(st);
}

void drop_group(MoveState &st)
{
    if (setregid(static_cast<gid_t>(-1), st.real_gid) != 0)
        fatal(st, drop_failed);
    stay_tied_to_parent(st);
}

void regain_group(MoveState &st)
{
    if (setregid(static_cast<gid_t>(-1), st.privileged_gid) != 0)
        fatal(st, regain_failed);
    stay_tied_to_parent(st);
}

// Opened without waiting and without becoming a controlling terminal, so that
// a device named as the inbox cannot hold the run up before it is refused.
void open_inbox(MoveState &st)
{
    st.inbox_fd = open(st.inbox, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (st.inbox_fd < 0)
        fail_for(st, errno, st.inbox);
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
}

// A destination that could not be filled, synced or closed is never left
// behind partial: it is removed, as the invoking user (no extra group may
// unlink on their behalf), and the message carries the error that stopped it.
[[noreturn]] void remove_destination_and_fail(MoveState &st, int error, const char *name)
{
    if (setregid(static_cast<gid_t>(-1), st.real_gid) == 0)
        unlink(st.destination);
    fail_for(st, error, name);
}

// One attempt at one lock: 0 when it is held, EAGAIN when another process
// holds it, otherwise the error that stopped it.
int try_flock(MoveState &st)
{
    if (flock(st.inbox_fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    return errno == EWOULDBLOCK || errno == EBUSY || errno == EINTR ? EAGAIN : errno;
}

// A zero length locks the whole file, however far it grows.
int try_fcntl_lock(MoveState &st)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(st.inbox_fd, F_SETLK, &whole) == 0)
        return 0;
    return errno == EAGAIN || errno == EACCES || errno == EINTR ? EAGAIN : errno;
}

// liblockfile makes the dot-lock the way the system's mail programs make it,
// with our process id inside, and clears a stale one (its process gone, or
// older than five minutes). A folder that does not let us create it, even
// with the group, gets none, as with other mail movers: the two locks on the
// inbox itself still hold.
int try_dot_lock(MoveState &st)
{
    errno = 0;
    switch (lockfile_create(st.dot_lock, 0, L_PID)) {
    case L_SUCCESS:
        st.dot_lock_held = true;
        return 0;
    case L_MAXTRYS:
        return EAGAIN;
    case L_NAMELEN:
        return ENAMETOOLONG;
    case L_TMPLOCK:
        if (errno == EACCES || errno == EPERM)
            return 0;
        break;
    }
    return errno != 0 ? errno : ENOLCK;
}

// In the order the system's mail programs take them: fcntl before the dot-lock.
constexpr int (*lock_order[])(MoveState &) = {try_flock, try_fcntl_lock, try_dot_lock};

// Every wait is bounded, so that a stuck deliverer cannot hang the run.
void take_lock(MoveState &st, int (*attempt)(MoveState &))
{
    for (int n = 1;; n++) {
        int error = attempt(st);
        if (error == 0)
            return;
        if (error != EAGAIN || n == lock_attempts)
            fail_for(st, error, st.inbox);
        sleep(1);
    }
}

// All three are held from before the first byte is read until the inbox has
// been emptied.
void lock_inbox(MoveState &st)
{
    std::size_t length = std::strlen(st.inbox);
    if (length + sizeof dot_lock_suffix > sizeof st.dot_lock)
        fail_for(st, ENAMETOOLONG, st.inbox);
    std::memcpy(st.dot_lock, st.inbox, length);
    std::memcpy(st.dot_lock + length, dot_lock_suffix, sizeof dot_lock_suffix);
    for (auto attempt : lock_order)
        take_lock(st, attempt);
}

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
void copy_pieces(MoveState &st)
{
    for (;;) {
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

void empty_inbox(MoveState &st)
{
    if (st.preserve)
        return;
    check_inbox_unchanged(st);
    if (ftruncate(st.inbox_fd, 0) != 0)
        fail_for(st, errno, st.inbox);
}

void close_inbox(MoveState &st)
{
    close(st.inbox_fd); // the inbox is already empty, or kept; this also drops its two locks
    st.inbox_fd = -1;
}

// Last of all, with the group back: a dot-lock left in place would hold up
// every delivery to this inbox.
void release_dot_lock(MoveState &st)
{
    if (int error = remove_dot_lock(st))
        fail_for(st, error, st.dot_lock);
}

[[noreturn]] void move_mail(MoveState &st)
{
    stay_tied_to_parent(st);
    std::signal(SIGXFSZ, SIG_IGN); // a file-size limit is then a write error like any other
    drop_privileges(st);
    open_inbox(st);
    check_inbox_is_a_file(st);
    allow_owner_read();
    create_destination(st);
    regain_group(st);
    lock_inbox(st);
    copy_pieces(st);
    sync_destination(st);
    drop_group(st);
    close_destination(st);
    empty_inbox(st);
    close_inbox(st);
    regain_group(st);
    release_dot_lock(st);
    std::exit(0);
}

// The parent's whole part: start the child, wait for it, hand on its status.
int run_child(MoveState &st)
{
    std::signal(SIGCHLD, SIG_DFL);
    st.parent_pid = getpid();
    pid_t pid = fork();
    if (pid < 0)
        fatal_format(st, "Error in fork; %s", std::strerror(errno));
    if (pid == 0)
        move_mail(st);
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
