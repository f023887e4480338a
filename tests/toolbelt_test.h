// Test support: run a built program as a user would and capture what it does,
// scratch folders, small filesystems, and file helpers.
#ifndef TOOLBELT_TEST_H
#define TOOLBELT_TEST_H

#include <cstdint>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tb {

// What a run printed and how it ended. status is the exit status, or -1 when
// the program was killed by a signal (then signal says which).
struct Run {
    std::string out;
    std::string err;
    int status = -1;
    int signal = 0;
    bool timed_out = false;
};

struct RunSpec {
    std::vector<std::string> argv;   // argv[0] included; may be empty
    std::string input;               // written to standard input
    std::string stdin_path;          // when set, standard input comes from this file instead
    std::string stdout_path;         // when set, standard output goes to this file (say /dev/full)
    std::string stderr_path;         // when set, standard error goes to this file
    std::string closing;             // shell redirections that close standard descriptors first ("0<&- 2>&-")
    std::string cwd;                 // when set, the working directory
    std::vector<std::string> env;    // NAME=VALUE entries added to (or replacing) the environment
    bool clean_env = false;          // start from an empty environment
    uid_t uid = static_cast<uid_t>(-1); // when set, run as this user (needs root)
    gid_t gid = static_cast<gid_t>(-1); // and group
    bool own_group = false;          // in a process group of its own, as a shell starts a job
    std::vector<int> ignored;        // signals the program starts with ignored (nohup: SIGHUP;
                                     // SIGPIPE, as many callers do)
    int timeout_seconds = 120;       // killed after this long
    std::vector<std::pair<int, rlim_t>> limits; // RLIMIT_* set (soft and hard) just before the start,
                                     // after the user change, as a shell's ulimit sets them
};

Run run(const std::string &program, const RunSpec &cmd);

// A run of program with some standard descriptors closed, as the shell's
// redirections in closing leave them ("2>&-", "0<&- 1>&- 2>&-"); argv[0] is
// the program's path. Standard input, unless closed, is stdin_path (or empty).
Run run_closed(const std::string &program, const std::string &closing,
               const std::vector<std::string> &args, const std::string &stdin_path = "");

// A run in the background, for tests that act on a program while it works:
// start returns at once; wait feeds the input, collects what was printed and
// the ending, killing the program at the timeout (counted from start). Output
// is collected only in wait: a program that prints more than a pipe holds
// before then waits for it (or use stdout_path and stderr_path).
struct Started {
    pid_t pid = -1;
    int in_fd = -1, out_fd = -1, err_fd = -1;
    std::string input;
    double deadline = 0;
};
Started start(const std::string &program, const RunSpec &cmd);
Run wait(Started &started);

// A copy of program in folder, both opened to all users, for a run as another
// user who may not reach the build folder. Returns the copy's path.
std::string copy_for_others(const std::string &program, const std::string &folder);
// Shorthand: argv[0] is the program's path, then args; input on standard input.
Run run(const std::string &program, const std::vector<std::string> &args, const std::string &input = "");

// Paths of what the build made.
std::string bin(const std::string &name);                 // build/bin/<name>
std::string lib_dir();                                    // build/lib
std::string audio_bin(const std::string &build, const std::string &name); // "baseline" or "x86-64-v3"
extern const std::vector<std::string> audio_builds;

// Scratch space. make_temp_dir makes a fresh folder under $TMPDIR (or /tmp).
std::string make_temp_dir();
void remove_tree(const std::string &path);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);
std::string random_bytes(std::size_t n, unsigned seed);

// One fault-injection setting, written as the fields it sets: the only way a
// test asks the fault-injection library for a fault, so that a misspelt name
// fails to compile instead of injecting nothing. Fields left at their defaults
// are not passed; see tests/faultinject.c for what each one means. Every field
// has a default, so that designated initializers may leave any out.
struct Fault {
    std::string call{};               // FAULT_CALL: one call name, or several joined by commas
    unsigned long nth = 0;            // FAULT_NTH: the first call that fails (0: only counted)
    long times = -1;                  // FAULT_TIMES: how many fail from the Nth on (0: all)
    std::string error{};              // FAULT_ERRNO: an errno name, as "ENOSPC"
    long short_bytes = -1;            // FAULT_SHORT: read/write move at most this many bytes
    long delay_ms = -1;               // FAULT_DELAY_MS: the chosen calls wait, then run
    std::string hold{};               // FAULT_HOLD: FIFO prefix (see HeldCall)
    long long clock = -1;             // FAULT_CLOCK: seconds gettimeofday reports
    long long clock_shift = -1;       // FAULT_CLOCK_SHIFT: seconds each chosen call moves clock_gettime on
    long long hold_at_byte = -1;      // FAULT_HOLD_AT_BYTE: hold the write past this byte
    std::string suffix{};             // FAULT_SUFFIX: fopen of paths ending so
    std::string count_file{};         // FAULT_COUNT_FILE: "<pid> <calls>" appended at exit
    std::string path{};               // FAULT_PATH: only calls on this file (see real_path)
    int fd = -1;                      // FAULT_FD: only calls on this descriptor
    long long offset = -1;            // FAULT_OFFSET: read/write at or past this offset
    long long size = -1;              // FAULT_SIZE: malloc of exactly this many bytes
    bool stdio = false;               // FAULT_STDIO: streams go through the library's calls
};

// The environment for a run under fault: the fault's settings, then the other
// NAME=VALUE entries given, with the fault-injection library preloaded in front
// of the program (and ASan told to accept that order).
std::vector<std::string> fault_env(const Fault &fault, std::vector<std::string> other = {});
// A path as the fault-injection library sees files, through /proc/self/fd.
std::string real_path(const std::string &path);
// How many writes to file one run of program makes, counted through the
// fault-injection library into the file counts; 0 when the run fails.
unsigned long writes_to(const std::string &program, RunSpec cmd, const std::string &file,
                        const std::string &counts);

// A call held at its start through the fault-injection library's FAULT_HOLD,
// so that a test acts at that very point of a run: make it before the program
// starts, give the program a Fault with .hold = hold.prefix, wait until the
// call is reached, act, then let it go.
struct HeldCall {
    std::string prefix;  // the two FIFOs are prefix + ".reached" and prefix + ".go"
    int reached_fd = -1;
};
HeldCall make_held_call(const std::string &prefix);
// False when the call was not reached within the time (the program ended first, say).
bool wait_until_reached(const HeldCall &hold, int timeout_seconds = 60);
void let_go(const HeldCall &hold);
void remove_held_call(HeldCall &hold);

bool is_root();
// Whether this build leaves the program out (TOOLBELT_LEAVE_OUT: an
// architecture that lacks a library it needs); its cases skip.
bool left_out(const std::string &program);
// Why a case of program is skipped here, or "" when it runs: the program left
// out of this build, root needed (trusted attributes) and lacking, or an audio
// build this processor cannot run.
std::string why_case_skips(const std::string &program, bool needs_root, bool audio, const std::string &build);
// Why a large-file case cannot run here, or "" when it can: fewer than bytes
// free in the filesystem of dir; a file past its first bytes a hole, which
// that filesystem does not keep sparse (over 1 MiB allocated).
std::string short_of_space(const std::string &dir, std::uint64_t bytes);
std::string not_sparse(const std::string &path);
// Mount a tmpfs of the given size on dir (made if missing). Root only.
bool mount_tmpfs(const std::string &dir, std::size_t bytes);
void unmount(const std::string &dir);

// A fixture with a scratch folder, removed afterwards (unmounting what the test
// mounted under it).
class TempDirTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { remove_tree(dir); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

// Audio end-to-end tests are parameterised over both builds of each program.
class AudioTest : public ::testing::TestWithParam<std::string> {
protected:
    std::string dir;
    std::string own_tmp;   // this test's TMPDIR, for it and the programs it runs
    std::string outer_tmp; // the TMPDIR before it; empty when there was none
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string prog(const std::string &name) const { return audio_bin(GetParam(), name); }
};

std::string build_label(const ::testing::TestParamInfo<std::string> &info);

} // namespace tb

#define TB_REQUIRE_ROOT()                                                        \
    do {                                                                         \
        if (!tb::is_root())                                                      \
            GTEST_SKIP() << "needs root (mounts, trusted attributes, ownership)"; \
    } while (0)

#define TB_AUDIO_BUILDS(suite) \
    INSTANTIATE_TEST_SUITE_P(Builds, suite, ::testing::ValuesIn(tb::audio_builds), tb::build_label)

#endif
