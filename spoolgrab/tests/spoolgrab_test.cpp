// spoolgrab end to end: the move itself, its refusals, and the promise that no
// mail is ever lost, under lock contention, real deliverers, full disks, failing
// calls and kills.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <lockfile.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "toolbelt_test.h"

namespace {

using namespace std::chrono_literals;

std::string sample_mail(std::size_t bytes, unsigned seed)
{
    std::string mail;
    for (int n = 0; mail.size() < bytes; n++)
        mail += "From sender" + std::to_string(n) + "@example.org Tue Dec  8 07:00:00 2026\n"
                "Subject: note " + std::to_string(n * seed) + "\n\nHello.\n\n";
    mail.resize(bytes);
    return mail;
}


// A run of the program: argv[0] "spoolgrab", then args, with env added.
tb::RunSpec spoolgrab_run(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    tb::RunSpec cmd;
    cmd.argv = {"spoolgrab"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = env;
    return cmd;
}

// A run in the background, for tests that act while it works, its messages
// kept in err_path. Its standard output goes nowhere: the program prints
// nothing there, and a worker that outlives its parent then holds no pipe
// that the wait for the parent would wait on.
tb::Started start(tb::RunSpec cmd, const std::string &err_path)
{
    cmd.stdout_path = "/dev/null";
    cmd.stderr_path = err_path;
    return tb::start(tb::bin("spoolgrab"), cmd);
}

class Spoolgrab : public tb::TempDirTest {
protected:
    std::string inbox, dest;
    void SetUp() override
    {
        tb::TempDirTest::SetUp();
        inbox = path("inbox");
        dest = path("saved");
    }

    tb::Run move(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        return tb::run(tb::bin("spoolgrab"), spoolgrab_run(args, env));
    }

    // How many calls of `call` one move of `mail` makes (the most of any
    // process); only those on the file `on` when it is given.
    unsigned long calls_in_a_move(const std::string &call, const std::string &mail, const std::string &on = "")
    {
        std::string counts = path("counts");
        ::unlink(counts.c_str());
        ::unlink(dest.c_str());
        tb::write_file(inbox, mail);
        tb::Run r = move({inbox, dest},
                         tb::fault_env({.call = call, .count_file = counts, .path = on.empty() ? "" : tb::real_path(on)}));
        EXPECT_EQ(r.status, 0) << r.err;
        unsigned long most = 0, pid, n;
        std::istringstream lines(tb::read_file(counts));
        while (lines >> pid >> n)
            most = std::max(most, n);
        return most;
    }

    // Either the inbox still holds all its mail, or the destination does and the
    // inbox is empty; and success means the latter. Returns what was wrong, or "".
    std::string broken_promise(const std::string &mail, int status)
    {
        std::string now = tb::read_file(inbox);
        bool moved = now.empty() && tb::file_exists(dest) && tb::read_file(dest) == mail;
        if (moved || (now == mail && status != 0))
            return "";
        return "status " + std::to_string(status) + ", inbox holds " + std::to_string(now.size()) +
               " of " + std::to_string(mail.size()) + " bytes, destination " +
               (tb::file_exists(dest) ? std::to_string(tb::read_file(dest).size()) + " bytes" : "gone");
    }
};

// The wait status of a process of the test's own that is not a run (a
// delivery forked by the test, a worker adopted when its parent ended).
int wait_status(pid_t pid)
{
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return ws;
}

// The entries of a folder that are lock files, or the files they are made
// under first ("inbox.lock", ".lk..."), sorted.
std::vector<std::string> locks_in(const std::string &folder)
{
    std::vector<std::string> found;
    DIR *d = ::opendir(folder.c_str());
    while (dirent *e = d ? ::readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name.rfind(".lk", 0) == 0 || (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0))
            found.push_back(name);
    }
    if (d)
        ::closedir(d);
    std::sort(found.begin(), found.end());
    return found;
}

// The worker the program forked, or 0 when it has none: asked once the
// worker has reached a held call, so that it is there.
pid_t worker_of(pid_t parent)
{
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = 0;
    return children >> child && child > 0 ? child : 0;
}

// The three locks a mail program takes on an inbox, each of which another
// process may hold.
enum class Lock { flock, fcntl, dot };

const char *lock_name(Lock lock)
{
    switch (lock) {
    case Lock::flock: return "Flock";
    case Lock::fcntl: return "Fcntl";
    case Lock::dot: return "DotLock";
    }
    return "";
}

void PrintTo(Lock lock, std::ostream *out) { *out << lock_name(lock); }

std::string lock_label(const ::testing::TestParamInfo<Lock> &info) { return lock_name(info.param); }

// Takes the lock as another mail program would; returns the descriptor that
// holds it (closed by release), or -1 for the dot-lock, or -2 on failure.
int hold(Lock lock, const std::string &inbox)
{
    if (lock == Lock::dot)
        return ::lockfile_create((inbox + ".lock").c_str(), 0, L_PID) == L_SUCCESS ? -1 : -2;
    int fd = ::open(inbox.c_str(), O_RDWR);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    bool held = lock == Lock::flock ? ::flock(fd, LOCK_EX | LOCK_NB) == 0 : ::fcntl(fd, F_SETLK, &whole) == 0;
    return held ? fd : -2;
}

void release(int held, const std::string &inbox)
{
    if (held == -1)
        ::lockfile_remove((inbox + ".lock").c_str());
    else if (held >= 0)
        ::close(held);
}

// A delivery as the system's mail programs make one: the fcntl lock on the
// inbox, then the dot-lock, then the message appended in two writes, gap
// apart. Before the second write it tells the test through ready.
pid_t deliver(const std::string &inbox, const std::string &message, std::chrono::milliseconds gap, int ready)
{
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    int fd = ::open(inbox.c_str(), O_WRONLY | O_APPEND);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLKW, &whole) != 0)
        _exit(2);
    std::string lock = inbox + ".lock";
    while (::lockfile_create(lock.c_str(), 0, L_PID) != L_SUCCESS)
        ::usleep(5000);
    std::size_t half = message.size() / 2;
    bool written = ::write(fd, message.data(), half) == static_cast<ssize_t>(half);
    (void)!::write(ready, "x", 1);
    std::this_thread::sleep_for(gap);
    written = written && ::write(fd, message.data() + half, message.size() - half) ==
                             static_cast<ssize_t>(message.size() - half);
    ::lockfile_remove(lock.c_str());
    _exit(written ? 0 : 3);
}

// How many times the message is found whole in the files' texts; -1 when a
// piece of it is found split or out of place (its first line without the
// whole of it).
int whole_copies_in(const std::string &message, const std::vector<std::string> &texts)
{
    std::string head = message.substr(0, message.find('\n') + 1);
    int copies = 0;
    for (const std::string &text : texts)
        for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
            if (text.compare(at, message.size(), message) != 0)
                return -1;
            copies++;
        }
    return copies;
}

int whole_copies(const std::string &message, const std::string &a, const std::string &b)
{
    return whole_copies_in(message, {a, b});
}

// Waits for an inotify event of the kinds in mask on a name that begins with
// prefix; false when none came within the time.
bool await_event(int fd, uint32_t mask, const std::string &prefix, int timeout_ms)
{
    alignas(inotify_event) char buffer[4096];
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return false;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        for (char *at = buffer; n > 0 && at < buffer + n;) {
            auto *event = reinterpret_cast<inotify_event *>(at);
            if ((event->mask & mask) && event->len > 0 && std::string(event->name).rfind(prefix, 0) == 0)
                return true;
            at += sizeof(inotify_event) + event->len;
        }
    }
}

// The names created ("+name") and removed ("-name") in a folder while fn ran.
template <typename Fn>
std::vector<std::string> changes_in(const std::string &folder, Fn fn)
{
    std::vector<std::string> changes;
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO) < 0) {
        ADD_FAILURE() << "inotify: " << std::strerror(errno);
        fn();
        return changes;
    }
    fn();
    alignas(inotify_event) char buffer[64 * 1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        for (char *p = buffer; p < buffer + n;) {
            auto *event = reinterpret_cast<inotify_event *>(p);
            if (event->len > 0)
                changes.push_back((event->mask & IN_DELETE ? "-" : "+") + std::string(event->name));
            p += sizeof(inotify_event) + event->len;
        }
    ::close(fd);
    return changes;
}

std::vector<std::string> only(const std::vector<std::string> &changes, const std::string &name)
{
    std::vector<std::string> kept;
    for (const std::string &c : changes)
        if (c.substr(1) == name)
            kept.push_back(c);
    return kept;
}

TEST_F(Spoolgrab, MovesTheWholeInboxAndEmptiesIt)
{
    for (std::size_t size : {0, 1, 1023, 1024, 1025, 70000}) {
        SCOPED_TRACE(size);
        std::string mail = sample_mail(size, 3);
        tb::write_file(inbox, mail);
        ::unlink(dest.c_str());
        tb::Run r = move({inbox, dest});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tb::read_file(dest), mail);
        EXPECT_EQ(tb::read_file(inbox), "");
        EXPECT_FALSE(tb::file_exists(inbox + ".lock")) << "the dot-lock is removed";
    }
}

TEST_F(Spoolgrab, CopiesInPiecesOf1024BytesUntilAReadFindsNothing)
{
    EXPECT_EQ(calls_in_a_move("read", sample_mail(1024, 1), inbox), 2u);
    EXPECT_EQ(calls_in_a_move("write", sample_mail(1024, 1), dest), 1u);
    EXPECT_EQ(calls_in_a_move("read", sample_mail(3000, 1), inbox), 4u);
    EXPECT_EQ(calls_in_a_move("write", sample_mail(3000, 1), dest), 3u);
    EXPECT_EQ(calls_in_a_move("read", "", inbox), 1u);
    EXPECT_EQ(calls_in_a_move("write", "", dest), 0u);
}

TEST_F(Spoolgrab, PreserveCopiesButKeepsTheInbox)
{
    std::string mail = sample_mail(5000, 4);
    tb::write_file(inbox, mail);
    tb::Run r = move({"-p", inbox, dest});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tb::read_file(dest), mail);
    EXPECT_EQ(tb::read_file(inbox), mail);
}

TEST_F(Spoolgrab, RefusesADestinationThatExistsAsAFileOrALink)
{
    std::string mail = sample_mail(2000, 5);
    tb::write_file(inbox, mail);
    tb::write_file(dest, "earlier mail\n");
    tb::Run r = move({inbox, dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: File exists for " + dest + "\n");
    EXPECT_EQ(tb::read_file(dest), "earlier mail\n");
    EXPECT_EQ(tb::read_file(inbox), mail);

    std::string link = path("link"), target = path("target");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    r = move({inbox, link});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: File exists for " + link + "\n");
    EXPECT_FALSE(tb::file_exists(target));
    EXPECT_EQ(tb::read_file(inbox), mail);
}

TEST_F(Spoolgrab, AMissingInboxCreatesNoDestination)
{
    tb::Run r = move({inbox, dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: No such file or directory for " + inbox + "\n");
    EXPECT_FALSE(tb::file_exists(dest));
}

TEST_F(Spoolgrab, PrintsFileNamesAsTheyAreNotAsFormats)
{
    std::string odd = path("%s%n%x inbox");
    tb::Run r = move({odd, dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: No such file or directory for " + odd + "\n");
}

TEST_F(Spoolgrab, RefusesBadCommandLines)
{
    const std::string usage = "Usage: spoolgrab [-p] inbox destfile\n";
    tb::write_file(inbox, "mail\n");
    const std::vector<std::vector<std::string>> wrong_counts = {{}, {inbox}, {inbox, dest, path("more")}, {"-p", inbox}};
    for (const std::vector<std::string> &args : wrong_counts) {
        tb::Run r = move(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage);
    }
    tb::Run r = move({"-x", inbox, dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: invalid option -- 'x'\n");

    r = move({inbox, ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: Destination file name is empty\n");
    EXPECT_EQ(tb::read_file(inbox), "mail\n");
    EXPECT_FALSE(tb::file_exists(dest));
}

// Started with standard descriptors closed, the program must not let the inbox
// or the destination take their place: a message would be written into the mail.
TEST_F(Spoolgrab, WritesNoMessageIntoTheMailWhenStartedWithoutStandardDescriptors)
{
    const std::string mail = sample_mail(3000, 15);
    for (const char *closed : {"2>&-", "0<&- 1>&- 2>&-", "1>&-"}) {
        SCOPED_TRACE(closed);
        auto run_closed = [&](const std::string &to) { return tb::run_closed(tb::bin("spoolgrab"), closed, {inbox, to}); };
        tb::write_file(inbox, mail);
        tb::write_file(dest, "earlier mail\n");
        tb::Run r = run_closed(dest);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(tb::read_file(inbox), mail);
        EXPECT_EQ(tb::read_file(dest), "earlier mail\n");

        ::unlink(dest.c_str());
        r = run_closed(dest);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(tb::read_file(dest), mail);
        EXPECT_EQ(tb::read_file(inbox), "");
    }
}

// Mail is private whatever the mask, and its owner can always read it.
TEST_F(Spoolgrab, MakesTheDestinationPrivateAndReadableByItsOwner)
{
    struct Case { mode_t mask, mode; };
    for (Case c : {Case{0022, 0600}, Case{0002, 0600}, Case{0000, 0600}, Case{0077, 0600},
                   Case{0777, 0400}, Case{0477, 0600}, Case{0277, 0400}}) {
        tb::write_file(inbox, "mail\n");
        ::unlink(dest.c_str());
        mode_t old = ::umask(c.mask);
        tb::Run r = move({inbox, dest});
        ::umask(old);
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(::stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "umask " << std::oct << c.mask;
    }
}

TEST_F(Spoolgrab, RefusesAnInboxThatIsNotARegularFile)
{
    std::string fifo = path("fifo"), folder = path("folder");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Case { std::string inbox, err; };
    for (const Case &c : {Case{fifo, "Not a regular file"}, Case{"/dev/null", "Not a regular file"},
                          Case{"/dev/zero", "Not a regular file"}, Case{folder, "Is a directory"}}) {
        SCOPED_TRACE(c.inbox);
        tb::RunSpec cmd;
        cmd.argv = {"spoolgrab", c.inbox, dest};
        cmd.timeout_seconds = 10;
        tb::Run r = tb::run(tb::bin("spoolgrab"), cmd);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "spoolgrab: " + c.err + " for " + c.inbox + "\n");
        EXPECT_FALSE(tb::file_exists(dest)) << "refused before the destination is made";
    }
}

// The calls of fault.call that the busiest process of a run made, as the
// fault-injection library counted them into fault.count_file.
unsigned long most_calls(const std::string &counts)
{
    unsigned long most = 0, pid, n;
    std::istringstream lines(tb::read_file(counts));
    while (lines >> pid >> n)
        most = std::max(most, n);
    return most;
}

// Each of the three locks held by another process: six rounds of attempts,
// then the run fails and leaves the inbox and the other lock alone. The
// attempts are counted: the busy flock is tried six times; behind a busy
// fcntl lock or dot-lock, the flock is taken and let go six times; the busy
// dot-lock is linked six times.
class SpoolgrabBusyLock : public Spoolgrab, public ::testing::WithParamInterface<Lock> {};

TEST_P(SpoolgrabBusyLock, GivesUpAfterSixAttempts)
{
    std::string mail = sample_mail(3000, 7), counts = path("counts");
    tb::write_file(inbox, mail);
    int held = hold(GetParam(), inbox);
    ASSERT_NE(held, -2) << std::strerror(errno);
    struct Counted { const char *call; unsigned long calls; std::string on; };
    const Counted counted = GetParam() == Lock::flock ? Counted{"flock", 6, ""}
                            : GetParam() == Lock::fcntl ? Counted{"flock", 12, ""}
                                                        : Counted{"linkat", 6, tb::real_path(dir)};
    tb::Run r = move({inbox, dest}, tb::fault_env({.call = counted.call, .count_file = counts, .path = counted.on}));
    bool lock_file_kept = tb::file_exists(inbox + ".lock");
    release(held, inbox);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: Resource temporarily unavailable for " + inbox + "\n");
    EXPECT_EQ(most_calls(counts), counted.calls) << counted.call << ": " << tb::read_file(counts);
    EXPECT_EQ(lock_file_kept, GetParam() == Lock::dot) << "another's dot-lock stays, and none of ours is left";
    EXPECT_EQ(tb::read_file(inbox), mail);
    EXPECT_FALSE(tb::file_exists(dest)) << "created before the locks, and removed: a rerun finds no file in its way";
}

INSTANTIATE_TEST_SUITE_P(Locks, SpoolgrabBusyLock, ::testing::Values(Lock::flock, Lock::fcntl, Lock::dot), lock_label);

// A busy flock (EBUSY) is tried again; any other error ends the run at its
// first attempt, counted as the only flock call made.
TEST_F(Spoolgrab, RetriesABusyLockAndFailsAtOnceOnOtherErrors)
{
    std::string mail = sample_mail(3000, 7), counts = path("counts");
    tb::write_file(inbox, mail);
    tb::Run r = move({inbox, dest}, tb::fault_env({.call = "flock", .nth = 1, .times = 1, .error = "EBUSY",
                                                   .count_file = counts}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tb::read_file(dest), mail);
    EXPECT_EQ(most_calls(counts), 2u) << "one busy attempt, one that took the lock";

    tb::write_file(inbox, mail);
    ::unlink(dest.c_str());
    ::unlink(counts.c_str());
    r = move({inbox, dest}, tb::fault_env({.call = "flock", .nth = 1, .error = "ENOLCK", .count_file = counts}));
    EXPECT_EQ(most_calls(counts), 1u) << "not tried again";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: No locks available for " + inbox + "\n");
    EXPECT_EQ(tb::read_file(inbox), mail);
}

// A dot-lock whose process is gone is cleared, as the system's mail programs
// clear it, and the move goes on; so is one that names no process (some
// deliverers leave it empty) once it is over five minutes old.
TEST_F(Spoolgrab, ClearsAStaleDotLock)
{
    tb::RunSpec ended;
    ended.argv = {"true"};
    tb::Started started = tb::start("/bin/true", ended);
    tb::wait(started);
    const pid_t gone = started.pid;
    struct Case { std::string text; int age_seconds; };
    for (const Case &c : {Case{std::to_string(gone) + "\n", 0}, Case{"", 301}, Case{"not a number\n", 600}}) {
        SCOPED_TRACE("\"" + c.text + "\", " + std::to_string(c.age_seconds) + " s old");
        std::string mail = sample_mail(2000, 16);
        tb::write_file(inbox, mail);
        ::unlink(dest.c_str());
        tb::write_file(inbox + ".lock", c.text);
        struct timespec times[2] = {{::time(nullptr) - c.age_seconds, 0}, {::time(nullptr) - c.age_seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (inbox + ".lock").c_str(), times, 0), 0);
        tb::Run r = move({inbox, dest});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tb::read_file(dest), mail);
        EXPECT_EQ(tb::read_file(inbox), "");
        EXPECT_FALSE(tb::file_exists(inbox + ".lock"));
    }
}

// Real deliveries that lock as the system's mail programs do (fcntl, then the
// dot-lock) write a message in two parts; spoolgrab starts between them, or
// just before the delivery. Every message ends whole in exactly one file.
TEST_F(Spoolgrab, NeverSplitsAMessageThatIsBeingDelivered)
{
    struct Round { int gap_ms; bool spoolgrab_first; };
    const std::vector<Round> rounds = {{0, false},   {20, false},   {150, false}, {400, false},
                                       {900, false}, {1300, false}, {2100, false}, {2600, false},
                                       {0, true},    {300, true},   {1100, true}};
    struct Running { std::string inbox, dest, old_mail, message; pid_t deliverer; tb::Started mover; };
    std::vector<Running> all;
    for (std::size_t i = 0; i < rounds.size(); i++) {
        Running run;
        run.inbox = path("inbox" + std::to_string(i));
        run.dest = path("saved" + std::to_string(i));
        run.old_mail = "From old" + std::to_string(i) + "@example.org\n\n" + sample_mail(3000, 20 + i);
        run.message = "From new" + std::to_string(i) + "@example.org\n\n" + sample_mail(5000, 40 + i);
        tb::write_file(run.inbox, run.old_mail);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        if (rounds[i].spoolgrab_first)
            run.mover = start(spoolgrab_run({run.inbox, run.dest}), path("err" + std::to_string(i)));
        run.deliverer = deliver(run.inbox, run.message, std::chrono::milliseconds(rounds[i].gap_ms), ready[1]);
        ::close(ready[1]);
        if (!rounds[i].spoolgrab_first) {
            char c;
            ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the deliverer never wrote";
            run.mover = start(spoolgrab_run({run.inbox, run.dest}), path("err" + std::to_string(i)));
        }
        ::close(ready[0]);
        all.push_back(run);
    }
    for (std::size_t i = 0; i < all.size(); i++) {
        Running &run = all[i];
        SCOPED_TRACE("round " + std::to_string(i));
        int moved = tb::wait(run.mover).status;
        int delivered = wait_status(run.deliverer);
        EXPECT_TRUE(WIFEXITED(delivered) && WEXITSTATUS(delivered) == 0) << delivered;
        EXPECT_TRUE(moved == 0 || moved == 1) << moved;
        if (moved == 1) {
            EXPECT_EQ(tb::read_file(path("err" + std::to_string(i))),
                      "spoolgrab: Resource temporarily unavailable for " + run.inbox + "\n");
        }
        std::string in = tb::read_file(run.inbox), out = tb::file_exists(run.dest) ? tb::read_file(run.dest) : "";
        EXPECT_EQ(whole_copies(run.old_mail, in, out), 1) << "inbox " << in.size() << ", saved " << out.size();
        EXPECT_EQ(whole_copies(run.message, in, out), 1) << "inbox " << in.size() << ", saved " << out.size();
        EXPECT_EQ(in.size() + out.size(), run.old_mail.size() + run.message.size());
        EXPECT_FALSE(tb::file_exists(run.inbox + ".lock"));
    }
}

// A delivery by procmail, with its default locking: its dot-lock first, then
// a fcntl lock that it waits for.
tb::Started start_procmail(const std::string &inbox, const std::string &message_file)
{
    tb::RunSpec cmd;
    cmd.argv = {"procmail", "-m", "DEFAULT=" + inbox, "LOCKSLEEP=1", "/dev/null"};
    cmd.stdin_path = message_file;
    cmd.stdout_path = cmd.stderr_path = "/dev/null";
    return tb::start("/usr/bin/procmail", cmd);
}

std::string message_from(const std::string &sender, std::size_t body_size, unsigned seed)
{
    std::string body;
    for (int n = 0; body.size() < body_size; n++)
        body += "line " + std::to_string(n * seed) + " of the note from " + sender + "\n";
    return "From " + sender + " Tue Dec  8 08:00:00 2026\nSubject: from " + sender + "\n\n" + body + "\n";
}

// procmail takes its dot-lock and then waits for the fcntl lock that a
// waiting spoolgrab holds: spoolgrab lets go of its locks while it waits, the
// delivery ends, and the move takes the mail it brought. Then each of a few
// deliveries races a move: every message ends whole in exactly one file, and
// no move fails for a delivery's lock.
TEST_F(Spoolgrab, LetsProcmailDeliverWhileItWaits)
{
    if (!tb::file_exists("/usr/bin/procmail"))
        GTEST_SKIP() << "procmail is not installed (scripts/install-deps installs it)";
    const std::string old_mail = message_from("old@example.org", 20000, 3);
    const std::string late = message_from("late@example.org", 3000, 5);
    tb::write_file(inbox, old_mail);
    tb::write_file(path("late"), late);

    // Held with its flock and fcntl lock, about to make its dot-lock: the
    // folder's third openat, after the inbox's and the destination's.
    tb::HeldCall call = tb::make_held_call(path("hold"));
    tb::Started mover = start(
        spoolgrab_run({inbox, dest}, tb::fault_env({.call = "openat", .nth = 3, .hold = call.prefix, .path = tb::real_path(dir)})),
        path("err"));
    ASSERT_TRUE(tb::wait_until_reached(call));
    int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, dir.c_str(), IN_CREATE);
    tb::Started deliverer = start_procmail(inbox, path("late"));
    EXPECT_TRUE(await_event(watch, IN_CREATE, "inbox.lock", 30000)) << "procmail never took its dot-lock";
    ::close(watch);
    tb::let_go(call);
    EXPECT_EQ(tb::wait(deliverer).status, 0);
    EXPECT_EQ(tb::wait(mover).status, 0) << tb::read_file(path("err"));
    tb::remove_held_call(call);
    EXPECT_EQ(tb::read_file(inbox), "");
    EXPECT_EQ(tb::read_file(dest), old_mail + late);

    std::vector<std::string> messages, texts;
    for (int n = 0; n < 6; n++) {
        messages.push_back(message_from("sender" + std::to_string(n) + "@example.org", 2000 + 700 * n, n + 7));
        tb::write_file(path("message" + std::to_string(n)), messages.back());
        tb::Started delivery = start_procmail(inbox, path("message" + std::to_string(n)));
        std::string to = path("moved" + std::to_string(n));
        tb::Run r = move({inbox, to});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tb::wait(delivery).status, 0);
        texts.push_back(tb::file_exists(to) ? tb::read_file(to) : "");
    }
    texts.push_back(tb::read_file(inbox));
    for (const std::string &m : messages)
        EXPECT_EQ(whole_copies_in(m, texts), 1) << m.substr(0, m.find('\n'));
    EXPECT_FALSE(tb::file_exists(inbox + ".lock"));
}

// Python's mailbox.mbox, locking with lock() (a fcntl lock, then an empty
// dot-lock, never waiting: a writer tries again a little later), from several
// processes while spoolgrab moves the inbox again and again.
TEST_F(Spoolgrab, MovesWhilePythonMailboxWritersDeliver)
{
    const std::string python = "/usr/bin/python3";
    if (!tb::file_exists(python))
        GTEST_SKIP() << "python3 is not installed";
    tb::write_file(path("writer.py"), R"(import mailbox, sys, time
path, writer, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for k in range(count):
    text = "Subject: message %d-%d\n\n" % (writer, k) + "".join("line %d of message %d-%d\n" % (n, writer, k) for n in range(40))
    message = mailbox.mboxMessage(text)
    message.set_from("writer%d@example.org Tue Dec  8 09:00:00 2026" % writer)
    while True:
        box = mailbox.mbox(path)
        try:
            box.lock()
        except mailbox.ExternalClashError:
            box.close()
            time.sleep(0.01)
            continue
        box.add(message)
        box.flush()
        box.unlock()
        box.close()
        break
    time.sleep(0.02)
)");
    tb::write_file(inbox, "");
    const int writers = 4, each = 20;
    std::vector<std::thread> running;
    std::vector<tb::Run> written(writers);
    for (int w = 0; w < writers; w++)
        running.emplace_back([&, w] {
            written[w] = tb::run(python, {path("writer.py"), inbox, std::to_string(w), std::to_string(each)});
        });
    std::vector<std::string> texts;
    for (int n = 0; n < 4; n++) {
        std::string to = path("moved" + std::to_string(n));
        tb::Run r = move({inbox, to});
        EXPECT_EQ(r.status, 0) << r.err;
        texts.push_back(tb::file_exists(to) ? tb::read_file(to) : "");
    }
    for (std::thread &t : running)
        t.join();
    for (const tb::Run &r : written)
        EXPECT_EQ(r.status, 0) << r.err;
    texts.push_back(tb::read_file(inbox));
    for (int w = 0; w < writers; w++)
        for (int k = 0; k < each; k++) {
            std::string id = std::to_string(w) + "-" + std::to_string(k), message = "Subject: message " + id + "\n\n";
            for (int n = 0; n < 40; n++)
                message += "line " + std::to_string(n) + " of message " + id + "\n";
            EXPECT_EQ(whole_copies_in(message, texts), 1) << id;
        }
    EXPECT_FALSE(tb::file_exists(inbox + ".lock"));
}


// A file-size limit (in the shell's blocks: 512 or 1024 bytes), with SIGXFSZ
// ignored or at its default action: a copy past it is a write error like any
// other; a dot-lock with no room for the process id under it is made empty, as
// on a full spool, and the move goes on.
TEST_F(Spoolgrab, RemovesADestinationThatHitsTheFileSizeLimit)
{
    for (int blocks : {0, 1, 64})
        for (bool ignored : {false, true})
            for (std::size_t size : {std::size_t{0}, std::size_t{300}, std::size_t{200000}}) {
                bool fits = size == 0 || (size == 300 && blocks > 0);
                SCOPED_TRACE("ulimit -f " + std::to_string(blocks) + (ignored ? ", SIGXFSZ ignored, " : ", ") +
                             std::to_string(size) + " bytes");
                std::string mail = sample_mail(size, 18);
                tb::write_file(inbox, mail);
                ::unlink(dest.c_str());
                std::string line = "ulimit -f " + std::to_string(blocks) + (ignored ? " && trap '' XFSZ" : "") +
                                   " && exec \"$0\" \"$@\"";
                tb::Run r = tb::run("/bin/sh", {"-c", line, tb::bin("spoolgrab"), inbox, dest});
                EXPECT_EQ(r.status, fits ? 0 : 1);
                EXPECT_EQ(r.err, fits ? "" : "spoolgrab: File too large for " + dest + "\n");
                EXPECT_EQ(tb::file_exists(dest), fits);
                EXPECT_EQ(tb::read_file(inbox), fits ? "" : mail);
                EXPECT_EQ(locks_in(dir), std::vector<std::string>{});
            }
}

TEST_F(Spoolgrab, RemovesADestinationOnAFullFilesystem)
{
    TB_REQUIRE_ROOT();
    std::string full = path("full");
    ASSERT_TRUE(tb::mount_tmpfs(full, 64 * 1024));
    dest = full + "/saved";
    std::string mail = sample_mail(256 * 1024, 8);
    tb::write_file(inbox, mail);
    tb::Run r = move({inbox, dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: No space left on device for " + dest + "\n");
    EXPECT_FALSE(tb::file_exists(dest));
    EXPECT_EQ(tb::read_file(inbox), mail);
}

// Every call of these kinds that a move makes is made to fail in turn. Each
// such failure ends the move, except for closing what was only read. A
// destination left behind is then never a partial copy: it is whole, or empty
// when the locks could not be had.
TEST_F(Spoolgrab, LosesNoMailWhicheverCallFails)
{
    std::string mail = sample_mail(4500, 9);
    for (const char *call : {"read", "write", "fsync", "close", "ftruncate"}) {
        unsigned long total = calls_in_a_move(call, mail), failed = 0;
        ASSERT_GT(total, 0u) << call;
        for (unsigned long n = 1; n <= total; n++) {
            SCOPED_TRACE(std::string(call) + " number " + std::to_string(n) + " of " + std::to_string(total));
            tb::write_file(inbox, mail);
            ::unlink(dest.c_str());
            tb::Run r = move({inbox, dest}, tb::fault_env({.call = call, .nth = n}));
            EXPECT_EQ(broken_promise(mail, r.status), "") << r.err;
            EXPECT_FALSE(tb::file_exists(inbox + ".lock"));
            if (r.status == 0)
                continue;
            failed++;
            const std::string io = "spoolgrab: Input/output error for ";
            EXPECT_TRUE(r.err == io + dest + "\n" || r.err == io + inbox + "\n" || r.err == io + dir + "\n") << r.err;
            if (r.err == io + dest + "\n") {
                EXPECT_FALSE(tb::file_exists(dest)) << "a destination that failed is removed";
            } else if (tb::file_exists(dest)) {
                std::string left = tb::read_file(dest);
                EXPECT_TRUE(left.empty() || left == mail) << "a destination left behind holds " << left.size();
            }
        }
        // Of the closes only the destination's counts: the inbox was read
        // from, the folder only looked through, and the dot-lock is closed
        // once it is gone.
        EXPECT_EQ(failed, std::string(call) == "close" ? 1 : total) << call;
    }
}

// A read error part-way leaves no partial copy behind.
TEST_F(Spoolgrab, RemovesAPartialDestinationOnAReadError)
{
    std::string mail = sample_mail(300000, 23);
    tb::write_file(inbox, mail);
    tb::Run r = move({inbox, dest}, tb::fault_env({.call = "read", .nth = 3, .path = tb::real_path(inbox)}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: Input/output error for " + inbox + "\n");
    EXPECT_FALSE(tb::file_exists(dest));
    EXPECT_EQ(tb::read_file(inbox), mail);
    EXPECT_FALSE(tb::file_exists(inbox + ".lock"));
}

// The copy is whole and synced, but its folder cannot be: the inbox keeps its
// mail as well, and the folder is named.
TEST_F(Spoolgrab, KeepsTheInboxWhenTheDestinationFolderCannotBeSynced)
{
    std::string mail = sample_mail(3000, 19);
    tb::write_file(inbox, mail);
    tb::Run r = move({inbox, dest}, tb::fault_env({.call = "fsync", .nth = 2, .error = "EIO"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: Input/output error for " + dir + "\n");
    EXPECT_EQ(tb::read_file(dest), mail);
    EXPECT_EQ(tb::read_file(inbox), mail);
}

TEST_F(Spoolgrab, TakesADestinationThatCannotBeSyncedAsItIs)
{
    std::string mail = sample_mail(3000, 14);
    tb::write_file(inbox, mail);
    tb::Run r = move({inbox, dest}, tb::fault_env({.call = "fsync", .nth = 1, .times = 0, .error = "EINVAL"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tb::read_file(dest), mail);
    EXPECT_EQ(tb::read_file(inbox), "");
}

TEST_F(Spoolgrab, ShortReadsAndWritesLoseNothing)
{
    std::string mail = sample_mail(5000, 10);
    for (const char *call : {"read", "write"}) {
        SCOPED_TRACE(call);
        tb::write_file(inbox, mail);
        ::unlink(dest.c_str());
        tb::Run r = move({inbox, dest}, tb::fault_env({.call = call, .nth = 2, .times = 2, .short_bytes = 100}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tb::read_file(dest), mail);
        EXPECT_EQ(tb::read_file(inbox), "");
    }
}

TEST_F(Spoolgrab, KeepsAnInboxThatGrewWithoutTheLock)
{
    std::string mail = sample_mail(20000, 11), late = "From careless@example.org\n\nNo lock taken.\n";
    tb::write_file(inbox, mail);
    // The sync of the copy is held, and mail arrives meanwhile.
    tb::HeldCall sync = tb::make_held_call(path("hold"));
    tb::Started run = start(spoolgrab_run({inbox, dest}, tb::fault_env({.call = "fsync", .nth = 1, .hold = sync.prefix})),
                            path("err"));
    ASSERT_TRUE(tb::wait_until_reached(sync));
    EXPECT_EQ(tb::read_file(dest), mail);
    int fd = ::open(inbox.c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(::write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    ::close(fd);
    tb::let_go(sync);

    EXPECT_EQ(tb::wait(run).status, 1);
    tb::remove_held_call(sync);
    EXPECT_EQ(tb::read_file(path("err")),
              "spoolgrab: Inbox changed while it was copied, not emptied for " + inbox + "\n");
    EXPECT_EQ(tb::read_file(inbox), mail + late);
    EXPECT_EQ(tb::read_file(dest), mail);
}

// A SIGKILL of the worker itself, held at each of a move's steps: at pieces
// of the copy (the first, the first after a look at pending signals, one in
// the middle, the read that finds the end), at the sync, at emptying the
// inbox and at removing the dot-lock. The mail is whole in the inbox, or, once
// it was emptied, in the destination.
TEST_F(Spoolgrab, AKilledMoveLeavesTheMailWhole)
{
    const std::string mail = sample_mail(2 << 20, 12);
    tb::write_file(inbox, mail);
    struct Step { const char *name; tb::Fault fault; };
    const Step steps[] = {
        {"the first read", {.call = "read", .nth = 1, .path = tb::real_path(inbox)}},
        {"the 65th read", {.call = "read", .nth = 65, .path = tb::real_path(inbox)}},
        {"the 1000th read", {.call = "read", .nth = 1000, .path = tb::real_path(inbox)}},
        {"the read that finds the end", {.call = "read", .nth = 2049, .path = tb::real_path(inbox)}},
        {"the sync of the copy", {.call = "fsync", .nth = 1}},
        {"emptying the inbox", {.call = "ftruncate", .nth = 1}},
        {"removing the dot-lock", {.call = "unlinkat", .nth = 2, .path = tb::real_path(dir)}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string("killed at ") + step.name);
        tb::write_file(inbox, mail);
        ::unlink(dest.c_str());
        tb::HeldCall call = tb::make_held_call(path("hold"));
        tb::Fault fault = step.fault;
        fault.hold = call.prefix;
        tb::Started run = start(spoolgrab_run({inbox, dest}, tb::fault_env(fault)), path("err"));
        ASSERT_TRUE(tb::wait_until_reached(call));
        pid_t worker = worker_of(run.pid);
        ASSERT_GT(worker, 0);
        EXPECT_EQ(::kill(worker, SIGKILL), 0);
        int status = tb::wait(run).status;
        tb::remove_held_call(call);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(broken_promise(mail, status), "");
        ::unlink((inbox + ".lock").c_str()); // the one thing a SIGKILL of the worker leaves
    }
}

// Who is sent the signal: the program, its process group (Ctrl-C, Ctrl-\,
// a closed terminal), or the worker alone.
enum class Target { program, group, worker };

struct Ending {
    std::string name;
    int sig;
    Target target;
};

// Whether the default action of sig ends a process: a child of the test's
// own takes it with the default action and is seen to end by it (or to stop,
// or to go on).
bool ends_a_process(int sig)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(sig);
        _exit(0);
    }
    int ws = 0;
    while (::waitpid(pid, &ws, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(ws)) {
        ::kill(pid, SIGKILL);
        wait_status(pid);
    }
    return WIFSIGNALED(ws) && WTERMSIG(ws) == sig;
}

// Every signal the system defines whose default action ends a process, from
// 1 to the last before the real-time ones (those the C library keeps for
// itself have no name and are left out), and the first and the last of the
// real-time signals. SIGKILL, which cannot be blocked, is a case of its own.
std::vector<int> signals_that_end_a_process()
{
    std::vector<int> found;
    for (int sig = 1; sig < SIGRTMIN; sig++)
        if (sig != SIGKILL && ::sigabbrev_np(sig) && ends_a_process(sig))
            found.push_back(sig);
    for (int sig : {SIGRTMIN, SIGRTMAX})
        if (ends_a_process(sig))
            found.push_back(sig);
    return found;
}

std::string signal_name(int sig)
{
    if (sig == SIGRTMIN)
        return "SIGRTMIN";
    if (sig == SIGRTMAX)
        return "SIGRTMAX";
    return std::string("SIG") + ::sigabbrev_np(sig);
}

// A build under the sanitizers catches SIGSEGV, SIGBUS, SIGFPE and the like
// to report them; a run of it is told to leave them at their default action,
// as they are in the program that is delivered.
std::vector<std::string> without_sanitizer_handlers(std::vector<std::string> env)
{
    const std::string defaults = ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:handle_sigtrap=0";
    bool ubsan = false;
    for (std::string &e : env) {
        if (e.rfind("ASAN_OPTIONS=", 0) == 0)
            e += defaults;
        if (e.rfind("UBSAN_OPTIONS=", 0) == 0)
            e += defaults, ubsan = true;
    }
    if (!ubsan) {
        const char *outer = std::getenv("UBSAN_OPTIONS");
        env.push_back(std::string("UBSAN_OPTIONS=") + (outer ? outer : "") + defaults);
    }
    return env;
}

// Where the worker is held when the signal comes, and whether the inbox has
// been emptied by then.
struct Moment {
    const char *name;
    tb::Fault held_call;
    bool dot_lock_busy; // another's dot-lock keeps the run waiting
    bool moved;
};

// The signals that end a process, generated from the system's, each sent to
// the worker and to the group (and SIGTERM and SIGKILL to the program) at
// every moment of a large move: the run ends as a killed run ends, but leaves
// no lock and no temporary lock file, and the mail whole in one place: in the
// inbox (the destination removed) until the inbox is emptied, in the
// destination after.
TEST_F(Spoolgrab, EndsCleanlyOnEverySignalThatEndsAProcessAtAnyMoment)
{
    const std::string mail = sample_mail(512 << 10, 24);
    tb::write_file(inbox, mail);
    const std::string on_inbox = tb::real_path(inbox), on_dest = tb::real_path(dir) + "/saved",
                      on_folder = tb::real_path(dir);
    const std::vector<Moment> moments = {
        {"waiting for a lock", {.call = "flock", .nth = 2}, true, false}, // letting go of its flock
        {"copying", {.call = "read", .nth = 100, .path = on_inbox}, false, false},
        {"syncing", {.call = "fsync", .nth = 1}, false, false},
        {"closing the copy", {.call = "close", .nth = 1, .path = on_dest}, false, false},
        {"emptying the inbox", {.call = "ftruncate", .nth = 1}, false, true},
        {"removing the dot-lock", {.call = "unlinkat", .nth = 2, .path = on_folder}, false, true},
    };
    // A signal whose default action dumps core dumps none here.
    rlimit no_core {}, core {};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    no_core.rlim_max = core.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
    std::vector<Ending> endings = {{"SIGTERM to the program", SIGTERM, Target::program},
                                   {"SIGKILL to the program", SIGKILL, Target::program}};
    const std::vector<int> signals = signals_that_end_a_process();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1})
        EXPECT_NE(std::find(signals.begin(), signals.end(), sig), signals.end()) << "not found: " << sig;
    for (int sig : signals) {
        endings.push_back({signal_name(sig) + " to its group", sig, Target::group});
        endings.push_back({signal_name(sig) + " to the worker", sig, Target::worker});
    }
    // A worker left by its parent comes to the test, which waits for its end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const Moment &moment : moments)
        for (const Ending &ending : endings) {
            SCOPED_TRACE(ending.name + " while " + moment.name);
            tb::write_file(inbox, mail);
            ::unlink(dest.c_str());
            int others = moment.dot_lock_busy ? hold(Lock::dot, inbox) : -2;
            tb::HeldCall call = tb::make_held_call(path("hold"));
            tb::Fault fault = moment.held_call;
            fault.hold = call.prefix;
            tb::RunSpec cmd = spoolgrab_run({inbox, dest}, without_sanitizer_handlers(tb::fault_env(fault)));
            cmd.own_group = true; // as a shell starts a job
            tb::Started run = start(cmd, path("err"));
            ASSERT_TRUE(tb::wait_until_reached(call));
            pid_t worker = worker_of(run.pid);
            ASSERT_GT(worker, 0);
            tb::Run parent;
            int worker_ws = 0;
            if (ending.target == Target::worker) {
                ::kill(worker, ending.sig);
                tb::let_go(call);
                parent = tb::wait(run);
            } else {
                ::kill(ending.target == Target::group ? -run.pid : run.pid, ending.sig);
                parent = tb::wait(run); // the worker is held until the parent is gone
                tb::let_go(call);
                worker_ws = wait_status(worker);
            }
            tb::remove_held_call(call);

            if (ending.target == Target::worker) {
                EXPECT_EQ(parent.status, 1) << "signal " << parent.signal;
            } else {
                EXPECT_EQ(parent.signal, ending.sig) << "status " << parent.status;
                EXPECT_TRUE(WIFSIGNALED(worker_ws)) << "the worker ends too, by a signal: " << worker_ws;
            }
            EXPECT_EQ(tb::read_file(path("err")), "");
            if (moment.dot_lock_busy) {
                EXPECT_EQ(tb::read_file(inbox + ".lock"), std::to_string(::getpid()) + "\n") << "another's lock stays";
                release(others, inbox);
            }
            EXPECT_EQ(locks_in(dir), std::vector<std::string>{});
            if (moment.moved) {
                EXPECT_EQ(tb::read_file(inbox), "");
                EXPECT_EQ(tb::file_exists(dest) ? tb::read_file(dest) : "(none)", mail);
            } else {
                EXPECT_EQ(tb::read_file(inbox), mail);
                EXPECT_FALSE(tb::file_exists(dest));
            }
            if (::testing::Test::HasFailure())
                break;
        }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ::setrlimit(RLIMIT_CORE, &core);
}

// A folder for files whose inode numbers should pass to the next file at
// once: with root, on a small ext4 file system of its own, which does so and
// where nothing else takes a freed number; otherwise on the scratch folder's
// own file system.
std::string folder_that_reuses_inodes(const std::string &dir)
{
    const std::string image = dir + "/ext4.img", folder = dir + "/ext4";
    ::mkdir(folder.c_str(), 0755);
    if (tb::is_root())
        (void)!std::system(("truncate -s 8M " + image + " && mkfs.ext4 -q -F " + image + " >/dev/null 2>&1 && mount -o loop " +
                            image + " " + folder + " 2>/dev/null")
                               .c_str());
    return folder;
}

// A stale dot-lock is judged while another locker clears it and makes its
// own with O_EXCL, at each call the run makes between opening the stale lock
// and removing it: its first read, the status of the file held, and the check
// of the name just before the removal. The other locker's lock survives every
// time, even with the stale lock's inode number, and the inbox is not emptied
// while it is held: the run waits its six rounds and gives up.
TEST_F(Spoolgrab, NeverRemovesALockMadeWhileItJudgedAStaleOne)
{
    const std::string folder = folder_that_reuses_inodes(dir);
    tb::RunSpec ended;
    ended.argv = {"true"};
    tb::Started gone_run = tb::start("/bin/true", ended);
    tb::wait(gone_run);
    const std::string stale_text = std::to_string(gone_run.pid) + "\n", live = std::to_string(::getpid()) + "\n";
    struct Step { const char *name; const char *call; unsigned long nth; bool on_lock; };
    const Step steps[] = {
        {"opening the stale lock", "openat", 3, false}, // after the inbox and the temporary lock
        {"reading it", "read", 1, true},
        {"taking its status", "fstatat", 1, true},
        {"checking its name before removing it", "fstatat", 1, false},
    };
    struct Case { std::string folder, inbox, mail; tb::HeldCall call; tb::Started run; ino_t stale = 0, other = 0; };
    std::vector<Case> cases;
    for (std::size_t i = 0; i < std::size(steps); i++) {
        Case c;
        c.folder = folder + "/box" + std::to_string(i);
        ASSERT_EQ(::mkdir(c.folder.c_str(), 0755), 0);
        c.inbox = c.folder + "/inbox";
        c.mail = sample_mail(3000 + i, 31);
        tb::write_file(c.inbox, c.mail);
        tb::write_file(c.inbox + ".lock", stale_text);
        struct stat st {};
        ASSERT_EQ(::stat((c.inbox + ".lock").c_str(), &st), 0);
        c.stale = st.st_ino;
        cases.push_back(c);
    }
    // Every run is held at its step before any locker acts, so that nothing
    // else takes a freed inode number meanwhile.
    for (std::size_t i = 0; i < cases.size(); i++) {
        Case &c = cases[i];
        c.call = tb::make_held_call(path("hold" + std::to_string(i)));
        tb::Fault fault{.call = steps[i].call, .nth = steps[i].nth, .hold = c.call.prefix,
                        .path = tb::real_path(steps[i].on_lock ? c.inbox + ".lock" : c.folder)};
        c.run = start(spoolgrab_run({c.inbox, path("saved" + std::to_string(i))}, tb::fault_env(fault)),
                      path("err" + std::to_string(i)));
        if (!tb::wait_until_reached(c.call)) {
            ADD_FAILURE() << "never reached: " << steps[i].name;
            for (std::size_t j = 0; j <= i; j++)
                tb::let_go(cases[j].call), tb::wait(cases[j].run), tb::remove_held_call(cases[j].call);
            return;
        }
    }
    for (Case &c : cases) {
        const std::string lock = c.inbox + ".lock";
        ASSERT_EQ(::unlink(lock.c_str()), 0);
        int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, live.data(), live.size()), static_cast<ssize_t>(live.size()));
        struct stat st {};
        ::fstat(fd, &st);
        c.other = st.st_ino;
        ::close(fd);
    }
    for (Case &c : cases)
        tb::let_go(c.call);
    bool reused = false;
    for (std::size_t i = 0; i < cases.size(); i++) {
        Case &c = cases[i];
        SCOPED_TRACE(steps[i].name);
        tb::Run r = tb::wait(c.run);
        tb::remove_held_call(c.call);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(tb::read_file(path("err" + std::to_string(i))),
                  "spoolgrab: Resource temporarily unavailable for " + c.inbox + "\n");
        EXPECT_EQ(tb::read_file(c.inbox), c.mail) << "emptied under another's lock";
        struct stat st {};
        EXPECT_EQ(::stat((c.inbox + ".lock").c_str(), &st), 0) << "the other locker's lock was removed";
        EXPECT_EQ(st.st_ino, c.other);
        EXPECT_EQ(tb::read_file(c.inbox + ".lock"), live);
        reused = reused || c.other == c.stale;
    }
    RecordProperty("inode_number_reused", reused ? "yes" : "no");
}

// A run started so: standard error the writing end of a pipe whose reader is
// gone (as "2>&1 | true" leaves it once true has ended), SIGPIPE at its
// default. Returns the exit status, or 128 + the signal.
int run_into_a_closed_pipe(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    int p[2];
    if (::pipe(p) != 0)
        return -1;
    ::close(p[0]);
    pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        ::dup2(p[1], 2);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        for (const std::string &e : env)
            ::putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv = {const_cast<char *>("spoolgrab")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(tb::bin("spoolgrab").c_str(), argv.data());
        _exit(127);
    }
    ::close(p[1]);
    int ws = wait_status(pid);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// A failure once the locks are held (the sync of the copy fails), reported
// to a closed pipe and to a closed standard error: the message is lost, but
// no lock is left, the destination is removed and the status is 1.
TEST_F(Spoolgrab, LeavesNoLockWhenItsMessageCannotBeWritten)
{
    const std::string mail = sample_mail(5000, 32);
    const std::vector<std::string> env = tb::fault_env({.call = "fsync", .nth = 1});
    struct Way { const char *name; std::function<int()> run; };
    const Way ways[] = {
        {"a closed pipe", [&] { return run_into_a_closed_pipe({inbox, dest}, env); }},
        {"a closed standard error", [&] {
             tb::RunSpec cmd = spoolgrab_run({inbox, dest}, env);
             cmd.closing = "2>&-";
             return tb::run(tb::bin("spoolgrab"), cmd).status;
         }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        tb::write_file(inbox, mail);
        ::unlink(dest.c_str());
        EXPECT_EQ(way.run(), 1);
        EXPECT_EQ(locks_in(dir), std::vector<std::string>{});
        EXPECT_EQ(tb::read_file(inbox), mail);
        EXPECT_FALSE(tb::file_exists(dest));
    }
}

// Sets a file's times to seconds ago, as that much time passing would leave them.
void age(const std::string &file, int seconds)
{
    struct timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

long seconds_since_touched(const std::string &file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<long>(::time(nullptr) - st.st_mtime) : -1;
}

// An inbox on a full file system, the destination elsewhere: the dot-lock
// cannot hold the process id, so it is made empty, and the mail is moved out.
// Without root the same is shown with the lock's write failing for a quota.
// With no inode left not even an empty lock can be made: the run refuses and
// leaves nothing. A move held up past five minutes (its clock moved on at each
// held call, the lock's times aged as they would be) keeps its dot-lock fresh,
// between pieces and just before the inbox is emptied, so that a real
// dotlockfile deliverer waits for it and delivers only after the move.
TEST_F(Spoolgrab, MovesAnInboxOutOfAFullSpool)
{
    struct Case { const char *name; bool full_tmpfs, no_inode_left, held_long; };
    const Case cases[] = {{"over quota", false, false, false},
                          {"on a full file system", true, false, false},
                          {"with no inode left", true, true, false},
                          {"held past five minutes on a full file system", true, false, true},
                          {"held past five minutes, its process id in the lock", false, false, true}};
    int mounted = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string spool = dir;
        const std::string mail = sample_mail(c.held_long ? 1500 : 40 << 10, 33), message = message_from("late", 700, 5);
        if (c.full_tmpfs) {
            if (!tb::is_root())
                continue;
            spool = path("full" + std::to_string(mounted++));
            ASSERT_TRUE(tb::mount_tmpfs(spool, 64 << 10));
        }
        if (c.held_long && !tb::file_exists("/usr/bin/dotlockfile"))
            GTEST_SKIP() << "dotlockfile is not installed (scripts/install-deps installs it)";
        inbox = spool + "/inbox";
        ::unlink(dest.c_str());
        tb::write_file(inbox, mail);
        tb::write_file(path("message"), message);
        if (c.full_tmpfs) {
            int fd = ::open((spool + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
            std::string block(4096, 'x');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            ::close(fd);
        }
        if (c.no_inode_left) {
            struct statvfs fs {};
            ASSERT_EQ(::statvfs(spool.c_str(), &fs), 0);
            std::string inodes = "nr_inodes=" + std::to_string(fs.f_files - fs.f_ffree);
            ASSERT_EQ(::mount(nullptr, spool.c_str(), nullptr, MS_REMOUNT, inodes.c_str()), 0) << std::strerror(errno);
        }
        // Held at its first read of the inbox, with every lock taken; held
        // long, at its second and third reads and at the emptying, each an
        // hour's tenth on its clock.
        tb::HeldCall call = tb::make_held_call(path("hold"));
        // Held more than once: a writer of the test's own keeps the FIFO from
        // reading as closed between two holds.
        int between_holds = c.held_long ? ::open((call.prefix + ".reached").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        tb::Fault fault = c.held_long ? tb::Fault{.call = "read,ftruncate", .nth = 2, .times = 0, .hold = call.prefix,
                                                  .clock_shift = 360, .path = tb::real_path(inbox)}
                          : c.full_tmpfs ? tb::Fault{.call = "read", .nth = 1, .hold = call.prefix, .path = tb::real_path(inbox)}
                                         : tb::Fault{.call = "write", .nth = 1, .error = "EDQUOT"};
        tb::Started run = start(spoolgrab_run({inbox, dest}, tb::fault_env(fault)), path("err"));
        const std::string lock = inbox + ".lock";
        if (c.full_tmpfs && !c.no_inode_left) {
            ASSERT_TRUE(tb::wait_until_reached(call));
            EXPECT_TRUE(tb::file_exists(lock));
            EXPECT_EQ(tb::read_file(lock), "") << "an empty lock";
            if (c.held_long)
                age(lock, 400);
            tb::let_go(call);
        }
        if (c.held_long) {
            if (!c.full_tmpfs) {
                ASSERT_TRUE(tb::wait_until_reached(call));
                age(lock, 400);
                tb::let_go(call);
            }
            ASSERT_TRUE(tb::wait_until_reached(call)); // the last read
            EXPECT_LT(seconds_since_touched(lock), 60) << "renewed between pieces";
            age(lock, 400);
            ::unlink((spool + "/filler").c_str()); // room for the deliverer
            tb::let_go(call);
            ASSERT_TRUE(tb::wait_until_reached(call)); // the emptying
            EXPECT_LT(seconds_since_touched(lock), 60) << "renewed just before the inbox is emptied";
            // The deliverer judges the lock each second; a delivery made now,
            // over a lock cleared as stale, would be lost by the emptying.
            int watch = ::inotify_init1(IN_CLOEXEC);
            ASSERT_GE(::inotify_add_watch(watch, spool.c_str(), IN_CLOSE_NOWRITE), 0);
            tb::RunSpec deliver_cmd;
            deliver_cmd.argv = {"dotlockfile", "-l", "-r", "20", "-i", "1", lock, "/bin/sh", "-c",
                                "cat \"$0\" >> \"$1\"", path("message"), inbox};
            tb::Started deliverer = tb::start("/usr/bin/dotlockfile", deliver_cmd);
            for (int judged = 0; judged < 3 && await_event(watch, IN_CLOSE_NOWRITE, "inbox.lock", 10000); judged++) {
            }
            ::close(watch);
            EXPECT_EQ(tb::read_file(inbox), mail) << "nothing delivered while the move holds its lock";
            tb::let_go(call);
            EXPECT_EQ(tb::wait(run).status, 0) << tb::read_file(path("err"));
            tb::Run delivered = tb::wait(deliverer);
            EXPECT_EQ(delivered.status, 0) << delivered.err;
            EXPECT_EQ(tb::read_file(inbox), message) << "delivered after the move, and kept";
        } else {
            EXPECT_EQ(tb::wait(run).status, c.no_inode_left ? 1 : 0) << tb::read_file(path("err"));
            EXPECT_EQ(tb::read_file(inbox), c.no_inode_left ? mail : "");
        }
        if (between_holds >= 0)
            ::close(between_holds);
        tb::remove_held_call(call);
        EXPECT_EQ(tb::read_file(path("err")), c.no_inode_left ? "spoolgrab: No space left on device for " + inbox + "\n" : "");
        EXPECT_EQ(tb::file_exists(dest), !c.no_inode_left);
        if (!c.no_inode_left) {
            EXPECT_EQ(tb::read_file(dest), mail);
        }
        EXPECT_EQ(locks_in(spool), std::vector<std::string>{});
    }
}

// Started with the signals ignored (nohup ignores SIGHUP), the run ignores
// them too and moves the mail.
TEST_F(Spoolgrab, IgnoresTheSignalsItsCallerIgnores)
{
    const std::string mail = sample_mail(100000, 25);
    tb::write_file(inbox, mail);
    tb::HeldCall call = tb::make_held_call(path("hold"));
    std::vector<std::string> env = tb::fault_env({.call = "read", .nth = 2, .hold = call.prefix, .path = tb::real_path(inbox)});
    tb::RunSpec cmd = spoolgrab_run({inbox, dest}, env);
    cmd.own_group = true;
    cmd.ignored = {SIGHUP, SIGINT};
    tb::Started run = start(cmd, path("err"));
    ASSERT_TRUE(tb::wait_until_reached(call));
    ::kill(-run.pid, SIGHUP);
    ::kill(-run.pid, SIGINT);
    tb::let_go(call);
    EXPECT_EQ(tb::wait(run).status, 0) << tb::read_file(path("err"));
    tb::remove_held_call(call);
    EXPECT_EQ(tb::read_file(dest), mail);
    EXPECT_EQ(tb::read_file(inbox), "");
}

// A dot-lock broken by another process (judged stale, say) is never removed,
// and the inbox is not emptied: that process may be delivering. The mail stays
// whole in both places, and the run says why.
TEST_F(Spoolgrab, NeverRemovesADotLockItDidNotMake)
{
    for (bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced by another locker's" : "removed");
        const std::string mail = sample_mail(5000, 26);
        tb::write_file(inbox, mail);
        ::unlink(dest.c_str());
        tb::HeldCall call = tb::make_held_call(path("hold"));
        tb::Started run = start(spoolgrab_run({inbox, dest}, tb::fault_env({.call = "read", .nth = 1, .hold = call.prefix,
                                                                                     .path = tb::real_path(inbox)})),
                                path("err"));
        ASSERT_TRUE(tb::wait_until_reached(call));
        ASSERT_TRUE(tb::file_exists(inbox + ".lock"));
        ASSERT_EQ(::unlink((inbox + ".lock").c_str()), 0);
        if (replaced) {
            ASSERT_EQ(hold(Lock::dot, inbox), -1);
        }
        tb::let_go(call);
        EXPECT_EQ(tb::wait(run).status, 1);
        tb::remove_held_call(call);
        EXPECT_EQ(tb::read_file(path("err")),
                  "spoolgrab: Dot-lock broken while the inbox was copied, not emptied for " + inbox + "\n");
        EXPECT_EQ(tb::read_file(dest), mail);
        EXPECT_EQ(tb::read_file(inbox), mail);
        if (replaced) {
            EXPECT_EQ(tb::read_file(inbox + ".lock"), std::to_string(::getpid()) + "\n");
        }
        release(-1, inbox);
    }
}

// A link given as the inbox is followed once: the dot-lock goes beside the
// file it leads to. A link to a link is refused before anything is made.
TEST_F(Spoolgrab, TakesTheDotLockBesideTheFileALinkLeadsTo)
{
    const std::string mail = sample_mail(3000, 27), real = path("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    tb::write_file(real + "/inbox", mail);
    ASSERT_EQ(::symlink("real", path("box").c_str()), 0);
    ASSERT_EQ(::symlink("box/inbox", path("link").c_str()), 0);
    ASSERT_EQ(::symlink("link", path("chain").c_str()), 0);
    tb::Run r;
    std::vector<std::string> here = changes_in(dir, [&] {
        std::vector<std::string> there = changes_in(real, [&] { r = move({path("link"), dest}); });
        EXPECT_EQ(only(there, "inbox.lock"), (std::vector<std::string>{"+inbox.lock", "-inbox.lock"}));
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(here, std::vector<std::string>{"+saved"});
    EXPECT_EQ(tb::read_file(dest), mail);
    EXPECT_EQ(tb::read_file(real + "/inbox"), "");

    tb::write_file(real + "/inbox", mail);
    ::unlink(dest.c_str());
    r = move({path("chain"), dest});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: Too many levels of symbolic links for " + path("chain") + "\n");
    EXPECT_FALSE(tb::file_exists(dest));
    EXPECT_EQ(tb::read_file(real + "/inbox"), mail);
}

// Runs as a normal user, from copies of the program in the scratch folder
// (the user may not reach the build): the set-group-ID "mail" copy that a
// deployment installs, and copies for groups of the test's own.
class SpoolgrabAsAUser : public Spoolgrab {
protected:
    std::string user, home;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::string> made_groups;

    void SetUp() override
    {
        Spoolgrab::SetUp();
        if (!tb::is_root())
            GTEST_SKIP() << "needs root (users, groups, ownership)";
        std::string name = "sgtest" + std::to_string(::getpid());
        ASSERT_EQ(std::system(("useradd -M -U -s /usr/sbin/nologin " + name).c_str()), 0);
        user = name;
        passwd *pw = ::getpwnam(name.c_str());
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        home = path("home");
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
        dest = home + "/saved";
    }

    void TearDown() override
    {
        if (!user.empty() && std::system(("userdel " + user + " 2>/dev/null").c_str()) != 0)
            ADD_FAILURE() << "could not remove user " << user;
        for (const std::string &g : made_groups)
            (void)!std::system(("groupdel " + g + " 2>/dev/null").c_str());
        Spoolgrab::TearDown();
    }

    // The id of the group, made for the test when the system lacks it.
    gid_t group(const std::string &name)
    {
        if (!::getgrnam(name.c_str())) {
            if (std::system(("groupadd " + name).c_str()) != 0)
                return static_cast<gid_t>(-1);
            made_groups.push_back(name);
        }
        return ::getgrnam(name.c_str())->gr_gid;
    }

    // A copy of the program in the folder named, owned by root and the group,
    // with the mode given.
    std::string install(const std::string &folder_name, gid_t group, mode_t mode)
    {
        const std::string folder = path(folder_name);
        EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
        std::string copy = tb::copy_for_others(tb::bin("spoolgrab"), folder);
        EXPECT_EQ(::chown(copy.c_str(), 0, group), 0);
        EXPECT_EQ(::chmod(copy.c_str(), mode), 0);
        return copy;
    }

    // A spool folder like /var/mail: 2775, root and the group; the user's
    // inbox in it, 0660, the user's and the group's.
    void make_spool(gid_t group, const std::string &mail)
    {
        std::string spool = path("spool");
        ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
        ASSERT_EQ(::chown(spool.c_str(), 0, group), 0);
        ASSERT_EQ(::chmod(spool.c_str(), 02775), 0);
        inbox = spool + "/" + user;
        tb::write_file(inbox, mail);
        ASSERT_EQ(::chown(inbox.c_str(), uid, group), 0);
        ASSERT_EQ(::chmod(inbox.c_str(), 0660), 0);
    }

    tb::Run move_as_user(const std::string &program)
    {
        tb::RunSpec cmd;
        cmd.argv = {"spoolgrab", inbox, dest};
        cmd.uid = uid;
        cmd.gid = gid;
        return tb::run(program, cmd);
    }

    bool set_group_id_works()
    {
        struct statvfs fs {};
        return ::statvfs(dir.c_str(), &fs) == 0 && !(fs.f_flag & ST_NOSUID);
    }

    // The run's status, as far as a set-group-ID run under the sanitizers
    // tells it: the leak checker cannot look into such a process and fails its
    // exit, so what the move did is checked on its own.
    void expect_success(const tb::Run &r, bool set_group_id)
    {
#ifdef __SANITIZE_ADDRESS__
        if (set_group_id)
            return;
#endif
        (void)set_group_id;
        EXPECT_EQ(r.status, 0) << r.err;
    }

    void expect_moved(const std::string &mail)
    {
        struct stat st {};
        ASSERT_EQ(::stat(dest.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid) << "the user's own group, not the program's";
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(tb::read_file(dest), mail);
        EXPECT_EQ(tb::read_file(inbox), "");
        EXPECT_FALSE(tb::file_exists(inbox + ".lock"));
    }
};

// As installed: set-group-ID "mail", on a spool folder like /var/mail. The
// dot-lock is made and removed with the group; the destination is the user's.
TEST_F(SpoolgrabAsAUser, TakesTheDotLockWithTheMailGroup)
{
    if (!set_group_id_works())
        GTEST_SKIP() << "the scratch folder's filesystem ignores set-group-ID";
    gid_t mail_gid = group("mail");
    ASSERT_NE(mail_gid, static_cast<gid_t>(-1));
    ASSERT_NE(gid, mail_gid);
    std::string program = install("spoolgrab", mail_gid, 02755), mail = sample_mail(3000, 13);
    ASSERT_NO_FATAL_FAILURE(make_spool(mail_gid, mail));
    tb::Run r;
    auto changes = changes_in(path("spool"), [&] { r = move_as_user(program); });
    expect_success(r, true);
    EXPECT_EQ(only(changes, user + ".lock"), (std::vector<std::string>{"+" + user + ".lock", "-" + user + ".lock"}));
    expect_moved(mail);
}

// In a spool folder that only the program's own group may write (no helper
// of the system's could make the lock for it), the dot-lock is made only
// with that group; a copy without it skips the dot-lock and still moves the
// mail under the other two locks.
TEST_F(SpoolgrabAsAUser, SkipsADotLockTheFolderDoesNotAllow)
{
    if (!set_group_id_works())
        GTEST_SKIP() << "the scratch folder's filesystem ignores set-group-ID";
    gid_t spool_gid = group("sgspool" + std::to_string(::getpid()));
    ASSERT_NE(spool_gid, static_cast<gid_t>(-1));
    for (mode_t mode : {02755, 0755}) {
        SCOPED_TRACE(mode == 02755 ? "set-group-ID" : "plain");
        std::string program = install("spoolgrab" + std::to_string(mode), spool_gid, mode);
        std::string mail = sample_mail(2000 + mode, 21);
        ::unlink(dest.c_str());
        tb::remove_tree(path("spool"));
        ASSERT_NO_FATAL_FAILURE(make_spool(spool_gid, mail));
        tb::Run r;
        auto changes = changes_in(path("spool"), [&] { r = move_as_user(program); });
        expect_success(r, mode == 02755);
        if (mode == 02755)
            EXPECT_EQ(only(changes, user + ".lock"), (std::vector<std::string>{"+" + user + ".lock", "-" + user + ".lock"}));
        else
            EXPECT_EQ(changes, std::vector<std::string>{});
        expect_moved(mail);
    }
}

// A destination folder that cannot be opened to sync it (0333): the copy is
// whole, and the inbox keeps its mail too.
TEST_F(SpoolgrabAsAUser, KeepsTheInboxWhenTheDestinationFolderCannotBeOpened)
{
    std::string program = install("spoolgrab", 0, 0755), mail = sample_mail(2500, 22);
    inbox = home + "/inbox";
    tb::write_file(inbox, mail);
    ASSERT_EQ(::chown(inbox.c_str(), uid, gid), 0);
    std::string folder = path("out");
    ASSERT_EQ(::mkdir(folder.c_str(), 0333), 0);
    ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
    dest = folder + "/saved";
    tb::Run r = move_as_user(program);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: Permission denied for " + folder + "\n");
    EXPECT_EQ(tb::read_file(inbox), mail);
    EXPECT_EQ(tb::read_file(dest), mail);
}

// A process's real, effective, saved and file-system group ids, as
// /proc/PID/status gives them.
std::string group_ids(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Gid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            std::string real, effective, saved, fs;
            fields >> real >> effective >> saved >> fs;
            return real + " " + effective + " " + saved + " " + fs;
        }
    return "";
}

// How a user points a path he named at the spool while the run works.
enum class Attack { folder_link_switched, folder_replaced_by_link, inbox_link_switched };
enum class When { waiting_for_a_lock, holding_the_locks };

// The set-group-ID copy decides the inbox's folder once, when it opens the
// inbox: a user who names his own inbox "victim" through links, and points
// them at the spool while the run waits for a lock or holds them, can neither
// make a lock there nor remove the victim's live one. The run is held at its
// point by the user's own dot-lock (waiting) or by the first read of the inbox
// waiting for the test's permission (holding); the copy runs meanwhile with
// the user's own group, the mail group kept only as the saved one.
TEST_F(SpoolgrabAsAUser, KeepsItsDotLockBesideTheInboxItOpened)
{
    if (!set_group_id_works())
        GTEST_SKIP() << "the scratch folder's filesystem ignores set-group-ID";
    gid_t mail_gid = group("mail");
    ASSERT_NE(mail_gid, static_cast<gid_t>(-1));
    const std::string program = install("spoolgrab", mail_gid, 02755), spool = path("spool");
    const std::string victims_mail = "From bob@example.org\n\nFor the victim.\n", live = std::to_string(::getpid()) + "\n";
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    ASSERT_EQ(::chown(spool.c_str(), 0, mail_gid), 0);
    ASSERT_EQ(::chmod(spool.c_str(), 02775), 0);
    tb::write_file(spool + "/victim", victims_mail);
    ASSERT_EQ(::chown((spool + "/victim").c_str(), 0, mail_gid), 0);
    ASSERT_EQ(::chmod((spool + "/victim").c_str(), 0660), 0);

    struct Case { Attack attack; When when; const char *name; };
    const Case cases[] = {
        {Attack::folder_link_switched, When::waiting_for_a_lock, "folder link switched while it waits"},
        {Attack::folder_link_switched, When::holding_the_locks, "folder link switched while it holds the locks"},
        {Attack::folder_replaced_by_link, When::waiting_for_a_lock, "folder replaced by a link while it waits"},
        {Attack::folder_replaced_by_link, When::holding_the_locks, "folder replaced by a link while it holds them"},
        {Attack::inbox_link_switched, When::waiting_for_a_lock, "inbox link switched while it waits"},
        {Attack::inbox_link_switched, When::holding_the_locks, "inbox link switched while it holds the locks"},
    };
    const std::string real = home + "/real", box = home + "/box", old = home + "/old";
    bool permission_events = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &p : {real, box, old})
            tb::remove_tree(p), ::unlink(p.c_str());
        ::unlink((home + "/victim").c_str());
        ::unlink(dest.c_str());
        // The user's own inbox, and the folder that holds it.
        const std::string folder = c.attack == Attack::folder_replaced_by_link ? box : real;
        std::string found_at = c.attack == Attack::folder_replaced_by_link ? old : folder;
        const std::string mail = sample_mail(300000, 30);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
        tb::write_file(folder + "/victim", mail);
        ASSERT_EQ(::chown((folder + "/victim").c_str(), uid, gid), 0);
        if (c.attack == Attack::folder_link_switched) {
            ASSERT_EQ(::symlink("real", box.c_str()), 0);
        }
        inbox = c.attack == Attack::inbox_link_switched ? home + "/victim" : box + "/victim";
        if (c.attack == Attack::inbox_link_switched) {
            ASSERT_EQ(::symlink("real/victim", inbox.c_str()), 0);
        }
        auto point_at_spool = [&] {
            if (c.attack == Attack::folder_replaced_by_link) {
                ASSERT_EQ(::rename(box.c_str(), old.c_str()), 0);
            }
            const std::string link = c.attack == Attack::inbox_link_switched ? inbox : box;
            const std::string target = c.attack == Attack::inbox_link_switched ? spool + "/victim" : spool;
            ASSERT_EQ(::symlink(target.c_str(), (link + ".new").c_str()), 0);
            ASSERT_EQ(::rename((link + ".new").c_str(), link.c_str()), 0);
        };

        tb::Run r;
        bool reached = false;
        std::string copying_ids;
        std::vector<std::string> in_spool = changes_in(spool, [&] {
            if (c.when == When::waiting_for_a_lock) {
                // The user holds his own dot-lock; the run is waiting once it
                // has tried and cleared away the file it makes the lock under.
                int watch = ::inotify_init1(IN_CLOEXEC);
                ::inotify_add_watch(watch, folder.c_str(), IN_DELETE);
                tb::write_file(folder + "/victim.lock", live);
                std::thread run([&] { r = move_as_user(program); });
                reached = await_event(watch, IN_DELETE, ".lk", 30000);
                point_at_spool();
                ::unlink((found_at + "/victim.lock").c_str());
                run.join();
                ::close(watch);
                return;
            }
            // The first read of the inbox waits for the test's permission;
            // meanwhile the victim's deliverer takes the victim's lock.
            int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
            if (fan < 0 || ::fanotify_mark(fan, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, (folder + "/victim").c_str()) != 0) {
                // No permission events here (a kernel without fanotify, or an
                // emulator that refuses the mark): the run is not attacked,
                // and the inbox stays where it is.
                permission_events = false;
                reached = true;
                found_at = folder;
                if (fan >= 0)
                    ::close(fan);
                r = move_as_user(program);
                return;
            }
            std::thread run([&] { r = move_as_user(program); });
            fanotify_event_metadata event {};
            pollfd p = {fan, POLLIN, 0};
            reached = ::poll(&p, 1, 30000) == 1 && ::read(fan, &event, sizeof event) == sizeof event;
            if (reached)
                copying_ids = group_ids(event.pid);
            tb::write_file(spool + "/victim.lock", live);
            point_at_spool();
            fanotify_response answer = {event.fd, FAN_ALLOW};
            if (reached && ::write(fan, &answer, sizeof answer) != sizeof answer)
                ADD_FAILURE() << "could not answer the read";
            if (event.fd >= 0)
                ::close(event.fd);
            ::close(fan); // every read after it goes through unasked
            run.join();
        });
        EXPECT_TRUE(reached) << "the run never came to the point";
        expect_success(r, true);
        EXPECT_EQ(tb::read_file(dest), mail);
        EXPECT_EQ(tb::read_file(found_at + "/victim"), "");
        EXPECT_EQ(locks_in(found_at), std::vector<std::string>{});
        EXPECT_EQ(tb::read_file(spool + "/victim"), victims_mail);
        if (c.when == When::holding_the_locks && permission_events) {
            const std::string own = std::to_string(gid), mail_group = std::to_string(mail_gid);
            EXPECT_EQ(copying_ids, own + " " + own + " " + mail_group + " " + own) << "copying with the user's own group";
            EXPECT_EQ(in_spool, std::vector<std::string>{"+victim.lock"}) << "only the victim's own lock";
            EXPECT_EQ(tb::file_exists(spool + "/victim.lock") ? tb::read_file(spool + "/victim.lock") : "(removed)", live);
        } else {
            EXPECT_EQ(in_spool, std::vector<std::string>{});
        }
        ::unlink((spool + "/victim.lock").c_str());
    }
    if (!permission_events)
        GTEST_SKIP() << "no fanotify permission events here: the runs holding their locks were not attacked";
}

} // namespace
