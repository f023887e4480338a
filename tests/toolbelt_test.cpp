// Test support: running programs, scratch folders, small filesystems.
#include "toolbelt_test.h"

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
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace tb {

const std::vector<std::string> audio_builds = {"baseline", "x86-64-v3"};

std::string bin(const std::string &name) { return std::string(TOOLBELT_BIN_DIR) + "/" + name; }
std::string lib_dir() { return TOOLBELT_LIB_DIR; }

std::string audio_bin(const std::string &build, const std::string &name)
{
    if (build == "baseline")
        return bin(name);
    return std::string(TOOLBELT_BIN_DIR) + "/" + build + "/" + name;
}

std::string build_label(const ::testing::TestParamInfo<std::string> &info)
{
    return info.param == "baseline" ? "baseline" : "x86_64_v3";
}

void AudioTest::SetUp()
{
    if (GetParam() != "baseline" && !__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "this processor has no 256-bit vector instructions";
    dir = make_temp_dir();
    // libsndfile names the file that holds ALAC packets after the time its
    // process started, to the microsecond, and empties any file of that name.
    // The tests of both builds start together and run alike, so each writes
    // such files (its own and its programs') in a folder of its own.
    const char *outer = std::getenv("TMPDIR");
    outer_tmp = outer ? outer : "";
    own_tmp = make_temp_dir();
    ::setenv("TMPDIR", own_tmp.c_str(), 1);
}

void AudioTest::TearDown()
{
    remove_tree(dir);
    if (own_tmp.empty())
        return;
    remove_tree(own_tmp);
    if (outer_tmp.empty())
        ::unsetenv("TMPDIR");
    else
        ::setenv("TMPDIR", outer_tmp.c_str(), 1);
}

namespace {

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
    int f = ::open(path.c_str(), flags, 0666);
    if (f < 0)
        child_fail(path.c_str());
    if (::dup2(f, fd) < 0)
        child_fail("dup2");
    ::close(f);
}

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

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

Run run(const std::string &program, const RunSpec &cmd)
{
    // A program that stops reading its input early must not kill the test
    // with SIGPIPE; the write then fails with EPIPE and input ends there.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    std::vector<std::string> env = environment(cmd);
    std::vector<char *> argv, envp;
    for (const std::string &a : cmd.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::signal(SIGPIPE, cmd.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        if (cmd.stdin_path.empty())
            ::dup2(in[0], 0);
        else
            redirect(cmd.stdin_path, O_RDONLY, 0);
        if (cmd.stdout_path.empty())
            ::dup2(out[1], 1);
        else
            redirect(cmd.stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 1);
        ::dup2(err[1], 2);
        if (!cmd.cwd.empty() && ::chdir(cmd.cwd.c_str()) != 0)
            child_fail("chdir");
        if (cmd.gid != static_cast<gid_t>(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(cmd.gid) != 0))
            child_fail("setgid");
        if (cmd.uid != static_cast<uid_t>(-1) && ::setuid(cmd.uid) != 0)
            child_fail("setuid");
        ::execve(program.c_str(), argv.data(), envp.data());
        child_fail(program.c_str());
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    Run r;
    std::size_t written = 0;
    int infd = in[1];
    if (!cmd.stdin_path.empty() || cmd.input.empty()) {
        ::close(infd);
        infd = -1;
    }
    bool out_open = true, err_open = true;
    double deadline = now() + cmd.timeout_seconds;
    char buf[65536];
    while (out_open || err_open || infd >= 0) {
        pollfd fds[3];
        int n = 0;
        int iout = -1, ierr = -1, iin = -1;
        if (out_open) { iout = n; fds[n++] = {out[0], POLLIN, 0}; }
        if (err_open) { ierr = n; fds[n++] = {err[0], POLLIN, 0}; }
        if (infd >= 0) { iin = n; fds[n++] = {infd, POLLOUT, 0}; }
        double left = deadline - now();
        if (left <= 0) {
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        int rc = ::poll(fds, n, static_cast<int>(left * 1000) + 1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (iout >= 0 && fds[iout].revents) {
            ssize_t k = ::read(out[0], buf, sizeof buf);
            if (k > 0) r.out.append(buf, k); else out_open = false;
        }
        if (ierr >= 0 && fds[ierr].revents) {
            ssize_t k = ::read(err[0], buf, sizeof buf);
            if (k > 0) r.err.append(buf, k); else err_open = false;
        }
        if (iin >= 0 && fds[iin].revents) {
            ssize_t k = (fds[iin].revents & POLLOUT)
                            ? ::write(infd, cmd.input.data() + written, cmd.input.size() - written)
                            : -1;
            if (k > 0)
                written += k;
            if (k <= 0 || written == cmd.input.size()) {
                ::close(infd);
                infd = -1;
            }
        }
    }
    if (infd >= 0)
        ::close(infd);
    ::close(out[0]);
    ::close(err[0]);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws))
        r.status = WEXITSTATUS(ws);
    else if (WIFSIGNALED(ws))
        r.signal = WTERMSIG(ws);
    return r;
}

Run run(const std::string &program, const std::vector<std::string> &args, const std::string &input)
{
    RunSpec cmd;
    cmd.argv.push_back(program);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.input = input;
    return run(program, cmd);
}

std::string make_temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/toolbelt-test-XXXXXX";
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    return templ;
}

namespace {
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
        if (target.compare(0, dir.size() + 1, dir + "/") == 0 || target == dir)
            found.push_back(target);
    }
    std::sort(found.begin(), found.end(), [](auto &a, auto &b) { return a.size() > b.size(); });
    return found;
}
} // namespace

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

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    f.close();
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

std::vector<std::string> fault_env(std::vector<std::string> settings)
{
    settings.push_back("LD_PRELOAD=" + lib_dir() + "/libfaultinject.so");
    const char *asan = std::getenv("ASAN_OPTIONS");
    settings.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
    return settings;
}

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? resolved : path;
}

unsigned long writes_to(const std::string &program, RunSpec cmd, const std::string &file,
                        const std::string &counts)
{
    cmd.env = fault_env({"FAULT_CALL=write", "FAULT_PATH=" + file, "FAULT_COUNT_FILE=" + counts});
    if (run(program, cmd).status != 0)
        return 0;
    unsigned long pid = 0, writes = 0;
    std::istringstream(read_file(counts)) >> pid >> writes;
    return writes;
}

bool is_root() { return ::geteuid() == 0; }

bool mount_tmpfs(const std::string &dir, std::size_t bytes)
{
    ::mkdir(dir.c_str(), 0755);
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0777";
    return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

void unmount(const std::string &dir) { ::umount2(dir.c_str(), MNT_DETACH); }

} // namespace tb
