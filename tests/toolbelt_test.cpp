// Test support: running programs, scratch folders, small filesystems.
#include "toolbelt_test.h"

#include "audio_builds_check.h"
#include "audio_builds_check.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <grp.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// environment() copies this process's variables from here unless clean_env is set.
extern char **environ;

namespace tb {

// The builds of the audio programs made for this target: the second, for
// processors with 256-bit vector instructions, on x86-64 alone.
#ifdef TOOLBELT_X86_64_V3
const std::vector<std::string> audio_builds = {"baseline", "x86-64-v3"};
#else
// Each entry becomes one parameter of every AudioTest suite through TB_AUDIO_BUILDS.
const std::vector<std::string> audio_builds = {"baseline"};
#endif

std::string bin(const std::string &name) { return std::string(TOOLBELT_BIN_DIR) + "/" + name; }
std::string lib_dir() { return TOOLBELT_LIB_DIR; }

// The baseline build lies directly in the bin folder. Any other build lies in a subfolder named
// after it, as bin/x86-64-v3/NAME.
std::string audio_bin(const std::string &build, const std::string &name)
{
    if (build == "baseline")
        return bin(name);
    return std::string(TOOLBELT_BIN_DIR) + "/" + build + "/" + name;
}

// gtest parameter names may hold only letters, digits and underscores, so "x86-64-v3" cannot be
// used as it is. Every build other than the baseline is labelled x86_64_v3.
std::string build_label(const ::testing::TestParamInfo<std::string> &info)
{
    return info.param == "baseline" ? "baseline" : "x86_64_v3";
}

// GTEST_SKIP returns from SetUp before any folder is made. gtest still calls TearDown, which then
// finds dir and own_tmp empty and does nothing to TMPDIR.
void AudioTest::SetUp()
{
    if (!processor_runs_build(GetParam()))
        GTEST_SKIP() << no_vector_instructions;
    dir = make_temp_dir();
    // libsndfile names the file that holds ALAC packets after the time its
    // process started, to the microsecond, and empties any file of that name.
    // The tests of both builds start together and run alike, so each writes
    // such files (its own and its programs') in a folder of its own.
    const char *outer = std::getenv("TMPDIR");
    // An unset TMPDIR and an empty one are both recorded as empty, and TearDown then unsets the
    // variable.
    outer_tmp = outer ? outer : "";
    // Made before TMPDIR is changed, so own_tmp sits beside dir under the outer TMPDIR.
    own_tmp = make_temp_dir();
    ::setenv("TMPDIR", own_tmp.c_str(), 1);
}

void AudioTest::TearDown()
{
    remove_tree(dir);
    // Empty only when SetUp skipped before making it. In that case TMPDIR was never changed, so
    // there is nothing to restore.
    if (own_tmp.empty())
        return;
    remove_tree(own_tmp);
    if (outer_tmp.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", outer_tmp.c_str(), 1);
}

namespace {

// Runs in the forked child before or after a failed exec. It formats into a stack buffer and uses
// write and _exit, not stdio or exit, so none of the parent's buffers or exit handlers run in the
// child. The message reads errno, so it must be called right after the failing call. Status 127 is
// also what shells report when a program cannot be started.
[[noreturn]] void child_fail(const char *what)
{
    char msg[256];
    int n = std::snprintf(msg, sizeof msg, "tb::run: %s: %s\n", what, std::strerror(errno));
    if (n > 0)
        (void)!::write(2, msg, static_cast<std::size_t>(n));
    _exit(127);
}

void redirect(const std::string &path, int flags, int fd)
{
    // The 0666 mode matters only with O_CREAT and is reduced by the umask.
    int f = ::open(path.c_str(), flags, 0666);
    if (f < 0)
        child_fail(path.c_str());
    // After dup2, the original descriptor is closed so that only fd refers to the file.
    if (::dup2(f, fd) < 0)
        child_fail("dup2");
    ::close(f);
}

// Each cmd.env entry first removes any entry with the same name, then is added. The key keeps the
// '=', so "TB_X=42" removes "TB_X=1" but not "TB_XY=1". An entry without '=' gives an empty key,
// which matches and removes every entry before it.
std::vector<std::string> environment(const RunSpec &cmd)
{
    std::vector<std::string> env;
    if (!cmd.clean_env)
        for (char **e = environ; *e; e++)
            env.emplace_back(*e);
    for (const std::string &add : cmd.env) {
        std::string key = add.substr(0, add.find('=') + 1);
        std::erase_if(env, [&](const std::string &e) { return e.compare(0, key.size(), key) == 0; });
        env.push_back(add);
    }
    return env;
}

// The monotonic clock is unaffected by changes to the wall clock, so deadlines computed from it
// hold.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

Started start(const std::string &program, const RunSpec &cmd)
{
    // A program that stops reading its input early must not kill the test
    // with SIGPIPE; the write then fails with EPIPE and input ends there.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // All six ends are close-on-exec. dup2 clears that flag on the copies made at 0, 1 and 2, so
    // only those copies reach the program.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    // argv and envp point into env and cmd.argv, which the child's copy of memory keeps valid
    // until execve.
    std::vector<std::string> env = environment(cmd);
    std::vector<char *> argv, envp;
    for (const std::string &a : cmd.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    // Each of "0<&-", "1>&-" and "2>&-" that appears in closing marks that descriptor. For "0<&-
    // 2>&-", descriptors 0 and 2 are closed and 1 is kept. Any other text is ignored.
    bool close_fd[3] = {};
    for (int fd = 0; fd <= 2; fd++)
        close_fd[fd] = cmd.closing.find(std::to_string(fd) + (fd == 0 ? "<&-" : ">&-")) != std::string::npos;

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // SIG_IGN survives execve, so the parent's ignored SIGPIPE must be undone here. Only the
        // signals listed in cmd.ignored start ignored.
        std::signal(SIGPIPE, SIG_DFL);
        for (int sig : cmd.ignored)
            std::signal(sig, SIG_IGN);
        // The group is made in both child and parent, whichever runs first.
        if (cmd.own_group && ::setpgid(0, 0) != 0)
            child_fail("setpgid");
        if (cmd.stdin_path.empty())
            ::dup2(in[0], 0);
        else
            redirect(cmd.stdin_path, O_RDONLY, 0);
        if (cmd.stdout_path.empty())
            ::dup2(out[1], 1);
        else
            redirect(cmd.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 1);
        if (cmd.stderr_path.empty())
            ::dup2(err[1], 2);
        else
            redirect(cmd.stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 2);
        if (!cmd.cwd.empty() && ::chdir(cmd.cwd.c_str()) != 0)
            child_fail("chdir");
        // Supplementary groups are cleared and the group is set before setuid: once the user
        // changes from root, the group can no longer be changed.
        if (cmd.gid != static_cast<gid_t>(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(cmd.gid) != 0))
            child_fail("setgid");
        if (cmd.uid != static_cast<uid_t>(-1) && ::setuid(cmd.uid) != 0)
            child_fail("setuid");
        // Each limit sets its soft and hard value together, after the user change.
        for (const auto &[resource, value] : cmd.limits) {
            const rlimit limit{value, value};
            if (::setrlimit(resource, &limit) != 0)
                child_fail("setrlimit");
        }
        // Closed last and just before exec, so every earlier failure can still be reported on
        // standard error.
        for (int fd = 0; fd <= 2; fd++)
            if (close_fd[fd])
                ::close(fd);
        ::execve(program.c_str(), argv.data(), envp.data());
        // Exec failed with standard error closed, so the child exits with 127 and no message.
        if (close_fd[2]) // nowhere to say why
            _exit(127);
        child_fail(program.c_str());
    }
    if (cmd.own_group) // made on both sides, so that the group exists once start returns
        ::setpgid(pid, pid);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    Started s;
    s.pid = pid;
    s.out_fd = out[0];
    s.err_fd = err[0];
    s.in_fd = in[1];
    s.input = cmd.input;
    s.deadline = now() + cmd.timeout_seconds;
    // With input from a file or with no input, the pipe is closed at once, so the program sees end
    // of input immediately.
    if (!cmd.stdin_path.empty() || cmd.input.empty()) {
        ::close(s.in_fd);
        s.in_fd = -1;
    }
    return s;
}

// Polls standard output, standard error and the input pipe together. Input is fed as the pipe
// accepts it while output is drained, so a program that writes a lot before reading cannot block
// the test. The loop ends when both outputs reach end of file and input is done, or at the
// deadline, when the program is killed. Then the child is reaped.
Run wait(Started &s)
{
    Run r;
    std::size_t written = 0;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open || s.in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        int iout = -1, ierr = -1, iin = -1;
        // Only open descriptors are put in fds, so each one's index is recorded for checking its
        // revents below.
        if (out_open) { iout = n; fds[n++] = {s.out_fd, POLLIN, 0}; }
        if (err_open) { ierr = n; fds[n++] = {s.err_fd, POLLIN, 0}; }
        if (s.in_fd >= 0) { iin = n; fds[n++] = {s.in_fd, POLLOUT, 0}; }
        double left = s.deadline - now();
        if (left <= 0) {
            r.timed_out = true;
            ::kill(s.pid, SIGKILL);
            break;
        }
        // The extra millisecond keeps the rounded-down timeout from waking just before the
        // deadline and polling again with zero.
        int rc = ::poll(fds, n, static_cast<int>(left * 1000) + 1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (iout >= 0 && fds[iout].revents) {
            ssize_t k = ::read(s.out_fd, buf, sizeof buf);
            // End of file or a read error both stop polling that pipe.
            if (k > 0) r.out.append(buf, k); else out_open = false;
        }
        if (ierr >= 0 && fds[ierr].revents) {
            ssize_t k = ::read(s.err_fd, buf, sizeof buf);
            if (k > 0) r.err.append(buf, k); else err_open = false;
        }
        if (iin >= 0 && fds[iin].revents) {
            // An event without POLLOUT (hang-up or error) means the reader is gone, which is
            // treated as a failed write. A write to a closed pipe fails with EPIPE because SIGPIPE
            // is ignored.
            ssize_t k = (fds[iin].revents & POLLOUT)
                            ? ::write(s.in_fd, s.input.data() + written, s.input.size() - written)
                            : -1;
            if (k > 0)
                written += k;
            // Closing once everything is written gives the program its end of input.
            if (k <= 0 || written == s.input.size()) {
                ::close(s.in_fd);
                s.in_fd = -1;
            }
        }
    }
    // Still open only when the loop stopped at the deadline.
    if (s.in_fd >= 0)
        ::close(s.in_fd);
    ::close(s.out_fd);
    ::close(s.err_fd);
    s.in_fd = s.out_fd = s.err_fd = -1;
    int ws = 0;
    // After SIGKILL this returns once the child is dead. A timed-out run therefore has signal
    // SIGKILL and status -1.
    while (::waitpid(s.pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws))
        r.status = WEXITSTATUS(ws);
    else if (WIFSIGNALED(ws))
        r.signal = WTERMSIG(ws);
    return r;
}

Run run(const std::string &program, const RunSpec &cmd)
{
    Started s = start(program, cmd);
    return wait(s);
}

Run run_closed(const std::string &program, const std::string &closing,
               const std::vector<std::string> &args, const std::string &stdin_path)
{
    RunSpec cmd;
    cmd.argv = {program};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.stdin_path = stdin_path;
    cmd.closing = closing;
    return run(program, cmd);
}

// Both the folder and the copy get mode 0755. The copy takes the program's last path component.
// When there is no '/', rfind gives npos, and npos+1 wraps to 0, so the whole name is used.
std::string copy_for_others(const std::string &program, const std::string &folder)
{
    // The build folder may lie where another user cannot reach it (a checkout
    // under /root); the scratch folder is opened to all for the copy.
    const std::string copy = folder + "/" + program.substr(program.rfind('/') + 1);
    if (::chmod(folder.c_str(), 0755) != 0)
        throw std::runtime_error("chmod " + folder + ": " + std::strerror(errno));
    write_file(copy, read_file(program));
    if (::chmod(copy.c_str(), 0755) != 0)
        throw std::runtime_error("chmod " + copy + ": " + std::strerror(errno));
    return copy;
}

Run run(const std::string &program, const std::vector<std::string> &args, const std::string &input)
{
    RunSpec cmd;
    cmd.argv.push_back(program);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.input = input;
    return run(program, cmd);
}

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's and makes the folder with
// mode 0700.
std::string make_temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/toolbelt-test-XXXXXX";
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    return templ;
}

namespace {
// Errors are ignored, and returning 0 lets nftw go on with the rest of the tree.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    ::remove(path);
    return 0;
}

// Mount points under dir, deepest first.
std::vector<std::string> mounts_under(const std::string &dir)
{
    std::vector<std::string> found;
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        // Matches dir itself, or paths that continue past it with '/', so a mount at /tmp/ab does
        // not match dir /tmp/a.
        if (target.compare(0, dir.size() + 1, dir + "/") == 0 || target == dir)
            found.push_back(target);
    }
    // A nested mount's path is longer than its parent's, so sorting by length puts children first
    // and they are detached before the mounts above them.
    std::sort(found.begin(), found.end(), [](auto &a, auto &b) { return a.size() > b.size(); });
    return found;
}
} // namespace

// Mounts are detached first so that their contents are not walked. FTW_DEPTH removes a folder's
// contents before the folder. FTW_PHYS removes symbolic links themselves rather than what they
// point to. The walk keeps at most 32 descriptors open.
void remove_tree(const std::string &path)
{
    if (path.empty())
        return;
    for (const std::string &m : mounts_under(path))
        ::umount2(m.c_str(), MNT_DETACH);
    ::nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The check comes after close, so an error while flushing at close is also caught.
void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    f.close();
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool file_exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// std::mt19937 is fully specified by the standard, so a given seed yields the same bytes
// everywhere. Each byte is the low 8 bits of one output.
std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// Text settings are passed only when non-empty and numbers only when at least 0, so a times of 0
// ("all") is passed. nth is passed only above 0. The order is: the fault's settings, then the
// other entries, then LD_PRELOAD, then ASAN_OPTIONS.
std::vector<std::string> fault_env(const Fault &fault, std::vector<std::string> other)
{
    std::vector<std::string> env;
    auto text = [&env](const char *name, const std::string &value) {
        if (!value.empty())
            env.push_back(std::string(name) + "=" + value);
    };
    auto number = [&env](const char *name, long long value) {
        if (value >= 0)
            env.push_back(std::string(name) + "=" + std::to_string(value));
    };
    text("FAULT_CALL", fault.call);
    if (fault.nth > 0)
        env.push_back("FAULT_NTH=" + std::to_string(fault.nth));
    number("FAULT_TIMES", fault.times);
    text("FAULT_ERRNO", fault.error);
    number("FAULT_SHORT", fault.short_bytes);
    number("FAULT_DELAY_MS", fault.delay_ms);
    text("FAULT_HOLD", fault.hold);
    number("FAULT_CLOCK", fault.clock);
    number("FAULT_CLOCK_SHIFT", fault.clock_shift);
    number("FAULT_HOLD_AT_BYTE", fault.hold_at_byte);
    text("FAULT_SUFFIX", fault.suffix);
    text("FAULT_COUNT_FILE", fault.count_file);
    text("FAULT_PATH", fault.path);
    number("FAULT_FD", fault.fd);
    number("FAULT_OFFSET", fault.offset);
    number("FAULT_SIZE", fault.size);
    if (fault.stdio)
        env.push_back("FAULT_STDIO=1");
    for (std::string &entry : other)
        env.push_back(std::move(entry));
    env.push_back("LD_PRELOAD=" + lib_dir() + "/libfaultinject.so");
    const char *asan = std::getenv("ASAN_OPTIONS");
    // Appended to any existing ASAN_OPTIONS, so the caller's options are kept. With none set, the
    // value starts with the ':' separator.
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
    return env;
}

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    // A path that cannot be resolved, such as a file not made yet, is returned as given.
    return ::realpath(path.c_str(), resolved) ? resolved : path;
}

// cmd is a copy, and its env is replaced entirely by the fault environment, so the caller's env
// entries are not used. Only the first "<pid> <calls>" pair in counts is read. If the counts file
// is missing after a successful run, read_file throws.
unsigned long writes_to(const std::string &program, RunSpec cmd, const std::string &file,
                        const std::string &counts)
{
    // With nth left at 0, the writes to file are only counted, never failed.
    cmd.env = fault_env(Fault{.call = "write", .count_file = counts, .path = file});
    if (run(program, cmd).status != 0)
        return 0;
    unsigned long pid = 0, writes = 0;
    std::istringstream(read_file(counts)) >> pid >> writes;
    return writes;
}

HeldCall make_held_call(const std::string &prefix)
{
    HeldCall hold;
    hold.prefix = prefix;
    // A pair of FIFOs, one for each direction.
    if (::mkfifo((prefix + ".reached").c_str(), 0600) != 0 || ::mkfifo((prefix + ".go").c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed for " + prefix);
    // Open before the program starts: the byte it writes is kept only while
    // a reader holds the FIFO open.
    hold.reached_fd = ::open((prefix + ".reached").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (hold.reached_fd < 0)
        throw std::runtime_error("cannot open " + prefix + ".reached");
    return hold;
}

// Returns true only when one byte is read before the deadline. The deadline is computed once, so a
// poll interrupted by a signal resumes with whatever time is left.
bool wait_until_reached(const HeldCall &hold, int timeout_seconds)
{
    double deadline = now() + timeout_seconds;
    for (;;) {
        pollfd p = {hold.reached_fd, POLLIN, 0};
        double left = deadline - now();
        if (left <= 0)
            return false;
        int rc = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (rc < 0 && errno == EINTR)
            continue;
        char c;
        if (rc > 0 && (p.revents & POLLIN))
            return ::read(hold.reached_fd, &c, 1) == 1;
        if (rc > 0) // the writer came and went without a byte
            return false;
    }
}

void let_go(const HeldCall &hold)
{
    // A non-blocking open for writing fails with ENXIO when no process has .go open for reading,
    // so this works only while the held call is waiting.
    int fd = ::open((hold.prefix + ".go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "g", 1) != 1)
        ADD_FAILURE() << "could not let the held call go: " << std::strerror(errno);
    if (fd >= 0)
        ::close(fd);
}

// Can be called more than once: the descriptor is reset to -1 and unlink failures are ignored.
void remove_held_call(HeldCall &hold)
{
    if (hold.reached_fd >= 0)
        ::close(hold.reached_fd);
    hold.reached_fd = -1;
    ::unlink((hold.prefix + ".reached").c_str());
    ::unlink((hold.prefix + ".go").c_str());
}

bool is_root() { return ::geteuid() == 0; }

bool left_out(const std::string &program)
{
    // Padding the list and the name with spaces matches whole names only. In the list "a bc", " bc
    // " is found but " b " is not.
    return std::string(" " TOOLBELT_LEFT_OUT " ").find(" " + program + " ") != std::string::npos;
}

// The checks run in order, so a left-out program is reported even when root is also missing.
std::string why_case_skips(const std::string &program, bool needs_root, bool audio, const std::string &build)
{
    if (left_out(program))
        return program + " is left out of this build";
    if (needs_root && !is_root())
        return "needs root (trusted attributes)";
    if (audio && !processor_runs_build(build))
        return no_vector_instructions;
    return "";
}

std::string short_of_space(const std::string &dir, std::uint64_t bytes)
{
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) != 0)
        throw std::runtime_error("statvfs " + dir + ": " + std::strerror(errno));
    // f_bavail counts the blocks available to unprivileged users, in units of f_frsize.
    const std::uint64_t free_bytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
    if (free_bytes >= bytes)
        return "";
    // The MiB figures are rounded down: a shortfall of 1.5 MiB needed against 1.2 MiB free prints
    // 1 and 1.
    return "needs " + std::to_string(bytes >> 20) + " MiB free in " + dir + ", only " +
           std::to_string(free_bytes >> 20) + " MiB free";
}

std::string not_sparse(const std::string &path)
{
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0)
        throw std::runtime_error("stat " + path + ": " + std::strerror(errno));
    // st_blocks counts 512-byte units, whatever the filesystem's block size.
    const std::uint64_t allocated = std::uint64_t(sb.st_blocks) * 512;
    // Up to 1 MiB allocated still counts as sparse.
    if (allocated <= (1u << 20))
        return "";
    return "the filesystem of " + path + " keeps no sparse files: " + std::to_string(allocated) +
           " bytes allocated for a file of " + std::to_string(std::uint64_t(sb.st_size));
}

// The result of mkdir is ignored, so a folder that already exists is fine. mode=0777 opens the
// mount's root to all users. Returns whether the mount succeeded.
bool mount_tmpfs(const std::string &dir, std::size_t bytes)
{
    ::mkdir(dir.c_str(), 0755);
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0777";
    return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

// A lazy detach succeeds even while files under dir are still open.
void unmount(const std::string &dir) { ::umount2(dir.c_str(), MNT_DETACH); }

} // namespace tb
