// spoolgrab: move the mail in an inbox into a new file under a lock, then empty the inbox.
//
// The work is done by a child process; the parent only waits and hands on the
// child's exit status. At every moment either the inbox still holds all of its
// mail, or the destination holds all of it, synced and closed: the inbox is
// emptied only after that, and while its lock is still held.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "parent_dir.h"

namespace {

constexpr std::size_t piece_size = 1024;
constexpr int lock_attempts = 6;
constexpr mode_t destination_mode = 0666;
constexpr mode_t owner_read = 0400;
constexpr std::size_t dir_name_size = 4096;

constexpr char drop_failed[] = "Failed to drop privileges";
constexpr char regain_failed[] = "Failed to regain privileges";
constexpr char inbox_changed[] = "Inbox changed while it was copied, not emptied";

struct MoveState {
    gid_t real_gid = 0;
    gid_t privileged_gid = 0;
    bool preserve = false;
    const char *inbox = nullptr;
    const char *destination = nullptr;
    int inbox_fd = -1;
    int destination_fd = -1;
    off_t copied = 0;
    unsigned char buffer[piece_size] = {};
    char destination_dir[dir_name_size] = {};
};

// The one way a run ends in failure. A message alone is written as it stands,
// never read as a format: file names may hold "%".
[[noreturn]] void fatal(const char *message)
{
    std::fputs("spoolgrab: ", stderr);
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::exit(1);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal_format(const char *format, ...)
{
    std::fputs("spoolgrab: ", stderr);
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

[[noreturn]] void fail_for(int error, const char *name)
{
    fatal_format("%s for %s", std::strerror(error), name);
}

int usage()
{
    std::fprintf(stderr, "Usage: spoolgrab [-p] inbox destfile%s\n", "");
    return 1;
}

// A standard descriptor that was closed at start would be taken by the inbox
// or the destination, and the messages meant for standard error would then be
// written into the mail. Each closed one is held open on /dev/null instead;
// when even that fails, nothing can be done safely.
void keep_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd)
            std::_Exit(1);
    }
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
        fatal("Destination file name is empty");
    return 0;
}

void drop_privileges(const MoveState &st)
{
    if (setuid(getuid()) != 0 || setregid(static_cast<gid_t>(-1), st.real_gid) != 0)
        fatal(drop_failed);
}

void drop_group(const MoveState &st)
{
    if (setregid(static_cast<gid_t>(-1), st.real_gid) != 0)
        fatal(drop_failed);
}

void regain_group(const MoveState &st)
{
    if (setregid(static_cast<gid_t>(-1), st.privileged_gid) != 0)
        fatal(regain_failed);
}

void open_inbox(MoveState &st)
{
    st.inbox_fd = open(st.inbox, O_RDWR);
    if (st.inbox_fd < 0)
        fail_for(errno, st.inbox);
}

// Whatever the caller's mask, the owner can read the destination.
void allow_owner_read()
{
    mode_t mask = umask(0);
    umask(mask & ~owner_read);
}

void create_destination(MoveState &st)
{
    st.destination_fd = open(st.destination, O_WRONLY | O_CREAT | O_EXCL, destination_mode);
    if (st.destination_fd < 0)
        fail_for(errno, st.destination);
}

// A destination that could not be written, synced or closed is removed, as the
// invoking user (no extra group may unlink on their behalf); the message
// carries the error that made it fail.
[[noreturn]] void remove_destination_and_fail(const MoveState &st, int error)
{
    if (setregid(static_cast<gid_t>(-1), st.real_gid) == 0)
        unlink(st.destination);
    fail_for(error, st.destination);
}

// Mail delivered by someone who holds the lock now waits for us: the lock is
// asked for without giving up, and only a busy answer earns a retry.
void lock_inbox(const MoveState &st)
{
    for (int attempt = 1;; attempt++) {
        if (flock(st.inbox_fd, LOCK_EX) == 0)
            return;
        if ((errno != EAGAIN && errno != EBUSY) || attempt == lock_attempts)
            fail_for(errno, st.inbox);
        sleep(1);
    }
}

// Writes all n bytes, going on after a short write, so that the error that
// stops it (say a full disk) is the one reported.
void write_piece(MoveState &st, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t k = write(st.destination_fd, st.buffer + done, n - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            remove_destination_and_fail(st, k < 0 ? errno : EIO);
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
            fail_for(errno, st.inbox);
        if (n == 0)
            return;
        write_piece(st, static_cast<std::size_t>(n));
        st.copied += n;
    }
}

// The copy must survive a crash before the inbox is emptied: its data, and
// the folder entry that names it. A file system that cannot sync (EINVAL) is
// taken as it is; a folder that cannot be opened is left to the system.
void sync_destination(MoveState &st)
{
    if (fsync(st.destination_fd) != 0 && errno != EINVAL)
        remove_destination_and_fail(st, errno);
    if (!parent_directory(st.destination, st.destination_dir, sizeof st.destination_dir))
        return;
    int dir_fd = open(st.destination_dir, O_RDONLY | O_DIRECTORY);
    if (dir_fd < 0)
        return;
    if (fsync(dir_fd) != 0 && errno != EINVAL)
        remove_destination_and_fail(st, errno);
    close(dir_fd); // nothing was written through it
}

void close_destination(MoveState &st)
{
    if (close(st.destination_fd) != 0)
        remove_destination_and_fail(st, errno);
    st.destination_fd = -1;
}

// A deliverer that does not take the lock may have appended after the last
// read; emptying the inbox then would lose that mail, so it is left whole.
void check_inbox_unchanged(const MoveState &st)
{
    struct stat now;
    if (fstat(st.inbox_fd, &now) != 0)
        fail_for(errno, st.inbox);
    if (now.st_size != st.copied)
        fatal_format("%s for %s", inbox_changed, st.inbox);
}

void empty_inbox(const MoveState &st)
{
    if (st.preserve)
        return;
    check_inbox_unchanged(st);
    if (ftruncate(st.inbox_fd, 0) != 0)
        fail_for(errno, st.inbox);
}

void close_inbox(MoveState &st)
{
    close(st.inbox_fd); // the inbox is already empty, or kept; this also unlocks it
    st.inbox_fd = -1;
}

[[noreturn]] void move_mail(MoveState &st)
{
    drop_privileges(st);
    open_inbox(st);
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
    std::exit(0);
}

// The parent's whole part: start the child, wait for it, hand on its status.
int run_child(MoveState &st)
{
    std::signal(SIGCHLD, SIG_DFL);
    pid_t pid = fork();
    if (pid < 0)
        fatal_format("Error in fork; %s", std::strerror(errno));
    if (pid == 0)
        move_mail(st);
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        fatal_format("Error in waitpid; %s", std::strerror(errno));
    if (!WIFEXITED(status))
        return 1;
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char **argv)
{
    MoveState st;
    keep_standard_descriptors();
    record_groups(st);
    if (int status = parse_arguments(st, argc, argv))
        return status;
    return run_child(st);
}
