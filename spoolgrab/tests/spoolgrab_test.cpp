// spoolgrab end to end: the move itself, its refusals, and the promise that no
// mail is ever lost, under lock contention, full disks, failing calls and kills.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/file.h>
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

// With the preload library in front: the calls named in env fail as it says.
std::vector<std::string> faults(std::vector<std::string> env) { return tb::fault_env(std::move(env)); }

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
        tb::RunSpec cmd;
        cmd.argv = {"spoolgrab"};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.env = env;
        return tb::run(tb::bin("spoolgrab"), cmd);
    }

    // How many calls of `call` one move of `mail` makes (the most of any process).
    unsigned long calls_in_a_move(const std::string &call, const std::string &mail)
    {
        std::string counts = path("counts");
        ::unlink(counts.c_str());
        ::unlink(dest.c_str());
        tb::write_file(inbox, mail);
        tb::Run r = move({inbox, dest}, faults({"FAULT_CALL=" + call, "FAULT_COUNT_FILE=" + counts}));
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

// A run in the background, for tests that act while it works.
pid_t start(const std::vector<std::string> &args, const std::string &err_path,
            const std::vector<std::string> &env = {})
{
    std::vector<std::string> all = {"spoolgrab"};
    all.insert(all.end(), args.begin(), args.end());
    std::string program = tb::bin("spoolgrab");
    pid_t pid = fork();
    if (pid == 0) {
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        for (const std::string &e : env)
            ::putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Exit status, or -1 when ended by a signal.
int finish(pid_t pid)
{
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

// The worker the program forks, or 0 when none appeared in time.
pid_t worker_of(pid_t parent)
{
    std::string children = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    for (int i = 0; i < 5000; i++) {
        std::ifstream f(children);
        pid_t child = 0;
        if (f >> child && child > 0)
            return child;
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

bool somebody_waits_for_lock_on(ino_t inode)
{
    std::ifstream locks("/proc/locks");
    std::string line, tail = ":" + std::to_string(inode) + " ";
    while (std::getline(locks, line))
        if (line.find("-> FLOCK") != std::string::npos && line.find(tail) != std::string::npos)
            return true;
    return false;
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
    }
}

TEST_F(Spoolgrab, CopiesInPiecesOf1024BytesUntilAReadFindsNothing)
{
    EXPECT_EQ(calls_in_a_move("read", sample_mail(1024, 1)), 2u);
    EXPECT_EQ(calls_in_a_move("write", sample_mail(1024, 1)), 1u);
    EXPECT_EQ(calls_in_a_move("read", sample_mail(3000, 1)), 4u);
    EXPECT_EQ(calls_in_a_move("write", sample_mail(3000, 1)), 3u);
    EXPECT_EQ(calls_in_a_move("read", ""), 1u);
    EXPECT_EQ(calls_in_a_move("write", ""), 0u);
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
        auto run_closed = [&](const std::string &to) {
            return tb::run("/bin/sh", {"-c", std::string("exec \"$0\" \"$@\" ") + closed,
                                       tb::bin("spoolgrab"), inbox, to});
        };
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

TEST_F(Spoolgrab, TheOwnerCanAlwaysReadTheDestination)
{
    struct Case { mode_t mask, mode; };
    for (Case c : {Case{0777, 0400}, Case{0022, 0644}, Case{0477, 0600}}) {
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

TEST_F(Spoolgrab, WaitsForTheLockAndTakesMailAppendedMeanwhile)
{
    std::string mail = sample_mail(10000, 6), late = "From late@example.org\n\nArrived under the lock.\n";
    tb::write_file(inbox, mail);
    int held = ::open(inbox.c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    struct stat st {};
    ::fstat(held, &st);

    pid_t pid = start({inbox, dest}, path("err"));
    bool waiting = false;
    for (int i = 0; i < 5000 && !(waiting = somebody_waits_for_lock_on(st.st_ino)); i++)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(waiting) << "spoolgrab never asked for the lock";
    EXPECT_EQ(::write(held, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    ::flock(held, LOCK_UN);
    ::close(held);

    EXPECT_EQ(finish(pid), 0) << tb::read_file(path("err"));
    EXPECT_EQ(tb::read_file(dest), mail + late);
    EXPECT_EQ(tb::read_file(inbox), "");
}

TEST_F(Spoolgrab, RetriesABusyLockFiveTimesThenGivesUp)
{
    std::string mail = sample_mail(3000, 7);
    tb::write_file(inbox, mail);
    std::string counts = path("counts");
    auto began = std::chrono::steady_clock::now();
    tb::Run r = move({inbox, dest}, faults({"FAULT_CALL=flock", "FAULT_NTH=1", "FAULT_TIMES=0",
                                            "FAULT_ERRNO=EAGAIN", "FAULT_COUNT_FILE=" + counts}));
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: Resource temporarily unavailable for " + inbox + "\n");
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 9s);
    EXPECT_NE(tb::read_file(counts).find(" 6\n"), std::string::npos) << "six attempts";
    EXPECT_EQ(tb::read_file(inbox), mail);
    EXPECT_EQ(tb::read_file(dest), ""); // created before the lock, left behind empty

    ::unlink(dest.c_str());
    r = move({inbox, dest}, faults({"FAULT_CALL=flock", "FAULT_NTH=1", "FAULT_TIMES=1", "FAULT_ERRNO=EBUSY"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tb::read_file(dest), mail);

    tb::write_file(inbox, mail);
    ::unlink(dest.c_str());
    r = move({inbox, dest}, faults({"FAULT_CALL=flock", "FAULT_NTH=1", "FAULT_ERRNO=ENOLCK"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "spoolgrab: No locks available for " + inbox + "\n");
    EXPECT_EQ(tb::read_file(inbox), mail);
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
// such failure ends the move, except for closing what was only read.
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
            tb::Run r = move({inbox, dest}, faults({std::string("FAULT_CALL=") + call, "FAULT_NTH=" + std::to_string(n)}));
            EXPECT_EQ(broken_promise(mail, r.status), "") << r.err;
            if (r.status == 0)
                continue;
            failed++;
            bool names_dest = r.err == "spoolgrab: Input/output error for " + dest + "\n";
            EXPECT_TRUE(names_dest || r.err == "spoolgrab: Input/output error for " + inbox + "\n") << r.err;
            if (names_dest) {
                EXPECT_FALSE(tb::file_exists(dest)) << "a destination that failed is removed";
            }
        }
        // Of the closes only the destination's counts: the others were read from.
        EXPECT_EQ(failed, std::string(call) == "close" ? 1 : total) << call;
    }
}

TEST_F(Spoolgrab, TakesADestinationThatCannotBeSyncedAsItIs)
{
    std::string mail = sample_mail(3000, 14);
    tb::write_file(inbox, mail);
    tb::Run r = move({inbox, dest}, faults({"FAULT_CALL=fsync", "FAULT_NTH=1", "FAULT_TIMES=0", "FAULT_ERRNO=EINVAL"}));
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
        tb::Run r = move({inbox, dest}, faults({std::string("FAULT_CALL=") + call, "FAULT_NTH=2",
                                                "FAULT_TIMES=2", "FAULT_SHORT=100"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tb::read_file(dest), mail);
        EXPECT_EQ(tb::read_file(inbox), "");
    }
}

TEST_F(Spoolgrab, KeepsAnInboxThatGrewWithoutTheLock)
{
    std::string mail = sample_mail(20000, 11), late = "From careless@example.org\n\nNo lock taken.\n";
    tb::write_file(inbox, mail);
    // The sync of the copy is slowed down, and mail arrives meanwhile.
    pid_t pid = start({inbox, dest}, path("err"), faults({"FAULT_CALL=fsync", "FAULT_NTH=1", "FAULT_DELAY_MS=1500"}));
    struct stat st {};
    for (int i = 0; i < 5000 && !(::stat(dest.c_str(), &st) == 0 && st.st_size == 20000); i++)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    int fd = ::open(inbox.c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(::write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    ::close(fd);

    EXPECT_EQ(finish(pid), 1);
    EXPECT_EQ(tb::read_file(path("err")),
              "spoolgrab: Inbox changed while it was copied, not emptied for " + inbox + "\n");
    EXPECT_EQ(tb::read_file(inbox), mail + late);
    EXPECT_EQ(tb::read_file(dest), mail);
}

TEST_F(Spoolgrab, AKilledMoveLeavesTheInboxWhole)
{
    std::string mail = sample_mail(16 << 20, 12);
    int killed = 0;
    for (int delay_ms : {0, 2, 10, 30, 60, 120}) {
        SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
        tb::write_file(inbox, mail);
        ::unlink(dest.c_str());
        pid_t pid = start({inbox, dest}, path("err"));
        pid_t worker = worker_of(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        if (worker > 0 && ::kill(worker, SIGKILL) == 0)
            killed++;
        int status = finish(pid);
        EXPECT_TRUE(status == 0 || status == 1) << status;
        EXPECT_EQ(broken_promise(mail, status), "");
    }
    EXPECT_GT(killed, 0);

    // Killed with the whole copy written but not yet synced.
    tb::write_file(inbox, mail);
    ::unlink(dest.c_str());
    pid_t pid = start({inbox, dest}, path("err"), faults({"FAULT_CALL=fsync", "FAULT_NTH=1", "FAULT_DELAY_MS=2000"}));
    pid_t worker = worker_of(pid);
    struct stat st {};
    for (int i = 0; i < 10000 && !(::stat(dest.c_str(), &st) == 0 && st.st_size == off_t(mail.size())); i++)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    ASSERT_GT(worker, 0);
    ::kill(worker, SIGKILL);
    EXPECT_EQ(finish(pid), 1);
    EXPECT_EQ(tb::read_file(inbox), mail);
}

// A deployment installs the program set-group-ID "mail"; the user's files
// must still be theirs.
class SpoolgrabInstalled : public Spoolgrab {
protected:
    std::string user;
    bool made_group = false;
    void TearDown() override
    {
        if (!user.empty() && std::system(("userdel " + user + " 2>/dev/null").c_str()) != 0)
            ADD_FAILURE() << "could not remove user " << user;
        if (made_group)
            (void)!std::system("groupdel mail 2>/dev/null");
        Spoolgrab::TearDown();
    }
};

TEST_F(SpoolgrabInstalled, MakesTheDestinationTheUsersOwnNotTheMailGroups)
{
    TB_REQUIRE_ROOT();
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(dir.c_str(), &fs), 0);
    if (fs.f_flag & ST_NOSUID)
        GTEST_SKIP() << "the scratch folder's filesystem ignores set-group-ID";
    if (!::getgrnam("mail")) {
        made_group = std::system("groupadd mail") == 0;
        ASSERT_TRUE(made_group);
    }
    gid_t mail_gid = ::getgrnam("mail")->gr_gid;
    std::string name = "sgtest" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("useradd -M -U -s /usr/sbin/nologin " + name).c_str()), 0);
    user = name;
    passwd *pw = ::getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_NE(pw->pw_gid, mail_gid);

    std::string installed = path("spoolgrab"), home = path("home");
    tb::write_file(installed, tb::read_file(tb::bin("spoolgrab")));
    ASSERT_EQ(::chown(installed.c_str(), 0, mail_gid), 0);
    ASSERT_EQ(::chmod(installed.c_str(), 02755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), pw->pw_uid, pw->pw_gid), 0);
    inbox = home + "/inbox";
    dest = home + "/saved";
    std::string mail = sample_mail(3000, 13);
    tb::write_file(inbox, mail);
    ASSERT_EQ(::chown(inbox.c_str(), pw->pw_uid, pw->pw_gid), 0);

    tb::RunSpec cmd;
    cmd.argv = {"spoolgrab", inbox, dest};
    cmd.uid = pw->pw_uid;
    cmd.gid = pw->pw_gid;
    tb::Run r = tb::run(installed, cmd);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_EQ(r.status, 0) << r.err;
#else
    // The leak checker cannot look into a set-group-ID process and fails its
    // exit; what the move did is still checked below.
#endif
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_gid, pw->pw_gid) << "not the mail group " << mail_gid;
    EXPECT_EQ(tb::read_file(dest), mail);
    EXPECT_EQ(tb::read_file(inbox), "");
}

} // namespace
