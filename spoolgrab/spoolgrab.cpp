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
// Every signal whose default action would end the worker (all but SIGKILL)
// is blocked in it and looked for between pieces and between steps: before
// the inbox has been emptied it undoes the move (the destination removed,
// every lock released), after it the worker finishes releasing its locks;
// then the worker ends by the signal.
//
// However a run of the worker ends, it ends in one place, end_run: the locks
// are released and an unfinished destination removed first, and only then is
// a message written, so that neither a message that cannot be written (a
// closed pipe) nor anything else can leave a lock behind.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "destination_file.h"
#include "dot_lock.h"
#include "ending_signals.h"
#include "group_switch.h"
#include "inbox_locks.h"
#include "lock_freshness.h"
#include "parent_dir.h"
#include "run_stage.h"
#include "standard_descriptors.h"

namespace {

constexpr std::size_t piece_size = 1024;
constexpr unsigned pieces_between_looks = 64; // at pending signals: 64 KiB, a millisecond or so
constexpr mode_t owner_read = 0400;
constexpr std::size_t name_size = 4096;

constexpr char drop_failed[] = "Failed to drop privileges";
constexpr char regain_failed[] = "Failed to regain privileges";
constexpr char inbox_changed[] = "Inbox changed while it was copied, not emptied";
constexpr char lock_broken[] = "Dot-lock broken while the inbox was copied, not emptied";
constexpr char not_regular[] = "Not a regular file";

// A message, written after the clean-up as "spoolgrab: " text [joiner detail],
// each part as it stands, never read as a format: file names may hold "%".
struct Message {
    const char *text = nullptr; // nullptr: no message (a signal ends the run)
    const char *joiner = "";
    const char *detail = "";
};

struct MoveState {
    bool preserve = false;
    const char *inbox = nullptr;
    const char *destination = nullptr;
    sigset_t ending{};
    RunIds ids;
    // The inbox's folder and file, and the locks on them.
    InboxLocks locks;
    Stage stage = Stage::nothing;
    DestinationFile dest;
    off_t copied = 0;
    unsigned char buffer[piece_size] = {};
    char folder[name_size] = {};      // the inbox's folder, as named
    char entry[name_size] = {};       // the inbox's entry in it
    char link_target[name_size] = {}; // where a link given as the inbox leads
    char dot_lock_shown[2 * name_size + sizeof "/.lock"] = {}; // the dot-lock's name in messages
};

// ---------------------------------------------------------------------------
// The one end of a run

// Every ending of a run comes here, failure (a message, status 1) or signal
// (sig, no message). The locks go first: a dot-lock left behind would hold up
// every delivery to the inbox. Then a destination that must not stay, then
// the message; a signal then ends the worker as a killed run ends.
[[noreturn]] void end_run(MoveState &st, int sig, const Message &message)
{
    release_inbox_locks_quietly(st.locks, st.ids);
    if (destination_goes(st.stage, sig != 0))
        remove_destination(st.dest); // as the invoking user, whose file it is
    if (sig) {
        raise(sig);
        sigprocmask(SIG_UNBLOCK, &st.ending, nullptr);
        std::_Exit(1);
    }
    if (message.text) { // a standard error that cannot take it (closed, a closed pipe) changes nothing now
        std::fputs("spoolgrab: ", stderr);
        std::fputs(message.text, stderr);
        std::fputs(message.joiner, stderr);
        std::fputs(message.detail, stderr);
        std::fputc('\n', stderr);
    }
    std::exit(1);
}

[[noreturn]] void fail(MoveState &st, const char *text) { end_run(st, 0, {text}); }

// "%s for %s": what went wrong, and with which file.
[[noreturn]] void fail_for(MoveState &st, const char *text, const char *name)
{
    end_run(st, 0, {text, " for ", name});
}

[[noreturn]] void fail_for(MoveState &st, int error, const char *name) { fail_for(st, std::strerror(error), name); }

void end_if_signalled(MoveState &st)
{
    if (int sig = pending_ending_signal(st.ending))
        end_run(st, sig, {});
}

// A call on the locks that did not do its work ends the run, with the error
// named for name.
void end_unless_done(MoveState &st, const LockOutcome &outcome, const char *name)
{
    switch (outcome.result) {
    case LockResult::done:
        return;
    case LockResult::failed:
        fail_for(st, outcome.error, name);
    case LockResult::group_not_taken:
        fail(st, regain_failed);
    case LockResult::group_not_given_up:
        fail(st, drop_failed);
    case LockResult::signalled:
        end_run(st, outcome.sig, {});
    }
}

int usage()
{
    std::fprintf(stderr, "Usage: spoolgrab [-p] inbox destfile%s\n", "");
    return 1;
}

// ---------------------------------------------------------------------------
// Start: ids and arguments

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
        fail(st, "Destination file name is empty");
    return 0;
}

// ---------------------------------------------------------------------------
// The fork

[[noreturn]] void move_mail(MoveState &st);

// "Error in fork; %s" and "Error in waitpid; %s".
[[noreturn]] void fail_in(MoveState &st, const char *call) { end_run(st, 0, {call, "; ", std::strerror(errno)}); }

// The parent's whole part: start the child, wait for it, hand on its status.
// The ending signals are blocked across the fork, so that the worker holds
// them blocked from its first instruction; the parent takes them as before.
int run_child(MoveState &st)
{
    std::signal(SIGCHLD, SIG_DFL);
    st.ids.parent_pid = getpid();
    choose_ending_signals(st.ending);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &st.ending, &before);
    pid_t pid = fork();
    if (pid < 0)
        fail_in(st, "Error in fork");
    if (pid == 0)
        move_mail(st);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) // a signal that stopped the wait, not the worker
            fail_in(st, "Error in waitpid");
    if (!WIFEXITED(status))
        return 1;
    return WEXITSTATUS(status);
}

// ---------------------------------------------------------------------------
// The worker's steps: the user's own ids

void give_up_privileges(MoveState &st)
{
    if (!drop_privileges(st.ids))
        fail(st, drop_failed);
}

// ---------------------------------------------------------------------------
// The inbox, held by its folder

void open_folder(MoveState &st)
{
    if (!parent_directory(st.inbox, st.folder, sizeof st.folder) || !entry_name(st.inbox, st.entry, sizeof st.entry))
        fail_for(st, ENAMETOOLONG, st.inbox);
    st.locks.folder_fd = open(st.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (st.locks.folder_fd < 0)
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
    ssize_t n = readlinkat(st.locks.folder_fd, st.entry, st.link_target, sizeof st.link_target);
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
    int target_fd = openat(st.locks.folder_fd, target_folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (target_fd < 0)
        return false;
    close(st.locks.folder_fd); // only looked up through
    st.locks.folder_fd = target_fd;
    st.locks.inbox_fd = open_entry(st.locks.folder_fd, st.entry);
    return st.locks.inbox_fd >= 0;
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
    st.locks.inbox_fd = open_entry(st.locks.folder_fd, st.entry);
    if (st.locks.inbox_fd < 0 && errno == ELOOP && !follow_link_once(st))
        fail_for(st, errno, st.inbox);
    if (st.locks.inbox_fd < 0)
        fail_for(st, errno, st.inbox);
    if (!dot_lock_name(st.entry, st.locks.dot_lock, sizeof st.locks.dot_lock))
        fail_for(st, ENAMETOOLONG, st.inbox);
    name_dot_lock(st);
}

// Only a regular file is an inbox: a FIFO would never end and a device such as
// /dev/zero would fill the disk. Refused before the destination exists.
void check_inbox_is_a_file(MoveState &st)
{
    struct stat info;
    if (fstat(st.locks.inbox_fd, &info) != 0)
        fail_for(st, errno, st.inbox);
    if (!S_ISREG(info.st_mode))
        fail_for(st, not_regular, st.inbox);
    int flags = fcntl(st.locks.inbox_fd, F_GETFL);
    if (flags < 0 || fcntl(st.locks.inbox_fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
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
    if (int error = make_destination(st.dest, st.destination))
        fail_for(st, error, st.destination);
    st.stage = Stage::destination_made;
}

// ---------------------------------------------------------------------------
// The locks

// Every wait is bounded, so that a stuck deliverer cannot hang the run; at the
// end the busy lock's reason is given.
void lock_inbox(MoveState &st)
{
    end_unless_done(st, take_inbox_locks(st.locks, st.ids, st.ending), st.inbox);
    st.stage = Stage::copying;
}

// ---------------------------------------------------------------------------
// The move

// Writes all n bytes, going on after a short write, so that the error that
// stops it (say a full disk or a file-size limit) is the one reported.
void write_piece(MoveState &st, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t k = write(st.dest.fd, st.buffer + done, n - done);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            fail_for(st, k < 0 ? errno : EIO, st.destination);
        done += static_cast<std::size_t>(k);
    }
}

// Piece by piece until a read finds nothing more: a short read is not the end
// of the inbox, and whatever was not copied would be lost when it is emptied.
// An ending signal is looked for every few pieces: often enough to stop at
// once, seldom enough to cost nothing beside the copy. The dot-lock is kept
// fresh between any two pieces, however long one takes.
void copy_pieces(MoveState &st)
{
    for (unsigned piece = 0;; piece++) {
        if (piece % pieces_between_looks == 0)
            end_if_signalled(st);
        keep_dot_lock_fresh(st.locks);
        ssize_t n = read(st.locks.inbox_fd, st.buffer, piece_size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail_for(st, errno, st.inbox);
        if (n == 0)
            return;
        write_piece(st, static_cast<std::size_t>(n));
        st.copied += n;
    }
}

// The copy must survive a crash before the inbox is emptied. A file system
// that cannot sync (EINVAL) is taken as it is.
void sync_destination(MoveState &st)
{
    if (fsync(st.dest.fd) != 0 && errno != EINVAL)
        fail_for(st, errno, st.destination);
}

void close_destination(MoveState &st)
{
    int closed = close(st.dest.fd);
    st.dest.fd = -1;
    if (closed != 0)
        fail_for(st, errno, st.destination);
    st.stage = Stage::copy_whole;
}

// The folder entry that names the copy must survive a crash too. When the
// folder cannot be synced the copy is whole, but its name might not survive:
// the inbox keeps its mail as well.
void sync_folder_of_destination(MoveState &st)
{
    if (int error = sync_destination_folder(st.dest))
        fail_for(st, error, st.dest.folder);
}

// A deliverer that takes none of the locks may have appended after the last
// read; emptying the inbox then would lose that mail, so it is left whole.
void check_inbox_unchanged(MoveState &st)
{
    struct stat now;
    if (fstat(st.locks.inbox_fd, &now) != 0)
        fail_for(st, errno, st.inbox);
    if (now.st_size != st.copied)
        fail_for(st, inbox_changed, st.inbox);
}

// A run stopped or held up past five minutes may have lost its dot-lock to a
// locker that judged it stale and may be delivering now: emptying the inbox
// then could lose that mail, so it is left whole. The lock, touched just
// before, stays fresh until the inbox has been emptied.
void check_dot_lock_still_ours(MoveState &st)
{
    renew_dot_lock(st.locks);
    if (!dot_lock_still_ours(st.locks))
        fail_for(st, lock_broken, st.inbox);
}

// The last moment a signal undoes the move is just before this; from here on
// the mail belongs to the destination.
void empty_inbox(MoveState &st)
{
    end_if_signalled(st);
    if (!st.preserve) {
        check_dot_lock_still_ours(st);
        check_inbox_unchanged(st);
        if (ftruncate(st.locks.inbox_fd, 0) != 0)
            fail_for(st, errno, st.inbox);
    }
    st.stage = Stage::inbox_emptied;
}

// Last of all: a dot-lock left in place would hold up every delivery to this
// inbox.
void remove_dot_lock_at_end(MoveState &st)
{
    end_unless_done(st, remove_own_dot_lock(st.locks, st.ids), st.dot_lock_shown);
}

// The worker's whole part, step by step.
void move_mail(MoveState &st)
{
    std::signal(SIGTERM, SIG_DFL); // blocked: it only waits to be looked at
    give_up_privileges(st);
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
    sync_folder_of_destination(st);
    empty_inbox(st);
    close_locked_inbox(st.locks);
    remove_dot_lock_at_end(st);
    end_if_signalled(st); // the move is done, but the caller may already have been told it was killed
    std::exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    MoveState st;
    if (!hold_standard_descriptors())
        return 1;
    record_ids(st.ids);
    if (int status = parse_arguments(st, argc, argv))
        return status;
    return run_child(st);
}
