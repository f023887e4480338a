// The fault-injection library itself: every setting injects what it says, on
// a probe that makes one call of each kind it counts, and every setting that
// cannot be meant is refused before the program runs. The tests of the
// programs rely on all of it: a fault that silently injected nothing would let
// a test of "status 1, nothing lost" pass for the wrong reason.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "toolbelt_test.h"

namespace {

// What the probe reports when nothing fails.
const std::string untouched = "fileno 1\n"
                              "fclose 0\n"
                              "malloc ok\n"
                              "openat dir 0\n"
                              "openat written 0\n"
                              "write 10\n"
                              "fsync 0\n"
                              "ftruncate 0\n"
                              "flock 0\n"
                              "close written 0\n"
                              "openat read 0\n"
                              "read 2 01\n"
                              "read 6 234567\n"
                              "close read 0\n"
                              "getdents64 0\n"
                              "fstatat 8\n"
                              "linkat 0\n"
                              "unlinkat 0\n"
                              "gettimeofday now\n"
                              "close dir 0\n";

// The report with each line that starts with a label (and a space) replaced.
std::string with_lines(const std::vector<std::pair<std::string, std::string>> &lines)
{
    std::string report = untouched;
    for (const auto &[label, line] : lines) {
        const std::size_t at = report.find(label + " ");
        if (at == std::string::npos)
            return "(no line " + label + ")";
        report.replace(at, report.find('\n', at) - at, line);
    }
    return report;
}

std::string with_line(const std::string &label, const std::string &line) { return with_lines({{label, line}}); }

class FaultInject : public tb::TempDirTest {
protected:
    tb::RunSpec probe_spec(std::vector<std::string> env, const std::vector<std::string> &more = {})
    {
        tb::RunSpec cmd;
        cmd.argv = {"faultinject_probe", dir};
        cmd.argv.insert(cmd.argv.end(), more.begin(), more.end());
        cmd.env = std::move(env);
        return cmd;
    }
    tb::Run probe(const tb::Fault &fault, const std::vector<std::string> &more = {})
    {
        return tb::run(TOOLBELT_PROBE, probe_spec(tb::fault_env(fault), more));
    }
    // A run whose settings are written as the environment itself: the
    // misspellings a typed fault cannot make.
    tb::Run probe_raw(std::vector<std::string> env)
    {
        env.push_back("LD_PRELOAD=" + tb::lib_dir() + "/libfaultinject.so");
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        return tb::run(TOOLBELT_PROBE, probe_spec(env));
    }
    // How many calls the fault's calls made in one run that fails none.
    unsigned long count(tb::Fault fault)
    {
        const std::string counts = path("counts");
        tb::write_file(counts, "");
        fault.count_file = counts;
        const tb::Run r = probe(fault);
        EXPECT_EQ(r.status, 0) << r.err;
        unsigned long pid = 0, n = 0;
        std::istringstream(tb::read_file(counts)) >> pid >> n;
        return n;
    }
    std::string real_file() { return tb::real_path(dir) + "/file"; }
};

// Each call the library counts fails when chosen, with the error named, and
// nothing else fails.
TEST_F(FaultInject, EachCallFailsWithTheErrorNamed)
{
    struct Case {
        const char *call;
        unsigned long nth;
        const char *error;
        int value;
        const char *line;   // the line of the call that fails
        const char *failed; // how that line then starts
        std::vector<std::pair<std::string, std::string>> after; // what the failure changes later
    };
    const Case cases[] = {
        {"read", 2, "EIO", EIO, "read 6", "read", {}},
        // The file is then a hole of 8 bytes.
        {"write", 1, "ENOSPC", ENOSPC, "write", "write", {{"read 2", "read 2 .."}, {"read 6", "read 6 ......"}}},
        {"fsync", 1, "EDQUOT", EDQUOT, "fsync", "fsync", {}},
        {"close", 2, "EINTR", EINTR, "close read", "close read", {}},
        // The file keeps its 10 bytes.
        {"ftruncate", 1, "EFBIG", EFBIG, "ftruncate", "ftruncate", {{"read 6", "read 8 23456789"}, {"fstatat", "fstatat 10"}}},
        {"flock", 1, "EWOULDBLOCK", EWOULDBLOCK, "flock", "flock", {}},
        {"fclose", 1, "ENOSPC", ENOSPC, "fclose", "fclose", {}},
        {"getdents64", 1, "ENOENT", ENOENT, "getdents64", "getdents64", {}},
        {"fstatat", 1, "EACCES", EACCES, "fstatat", "fstatat", {}},
        // No link was made to be removed.
        {"linkat", 1, "EEXIST", EEXIST, "linkat", "linkat", {{"unlinkat", "unlinkat -1 No such file or directory"}}},
        {"unlinkat", 1, "EBUSY", EBUSY, "unlinkat", "unlinkat", {}},
    };
    for (const Case &c : cases) {
        const tb::Run r = probe(tb::Fault{.call = c.call, .nth = c.nth, .error = c.error});
        std::vector<std::pair<std::string, std::string>> lines = {
            {c.line, std::string(c.failed) + " -1 " + std::strerror(c.value)}};
        lines.insert(lines.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(r.err, with_lines(lines)) << c.call;
        EXPECT_EQ(r.status, 0) << c.call;
    }
    // openat: the third (the file opened to be read), whose reads then find no file.
    tb::Run r = probe(tb::Fault{.call = "openat", .nth = 3, .error = "EMFILE"});
    EXPECT_NE(r.err.find("openat read -1 Too many open files\nread -1 Bad file descriptor\n"), std::string::npos)
        << r.err;
    // malloc always fails with ENOMEM; NSPR's option parser gives no state.
    r = probe(tb::Fault{.call = "malloc", .nth = 1, .size = 12345});
    EXPECT_EQ(r.err, with_line("malloc", "malloc null"));
    r = probe(tb::Fault{.call = "PL_CreateOptState", .nth = 1}, {"optstate"});
    EXPECT_EQ(r.err, untouched + "PL_CreateOptState null\n");
}

// FAULT_NTH is the first call that fails, FAULT_TIMES how many from there
// (default one, 0 all); calls named together share one count.
TEST_F(FaultInject, FailsTheNthCallAndAsManyAsAsked)
{
    EXPECT_EQ(count(tb::Fault{.call = "close"}), 3u);
    EXPECT_EQ(count(tb::Fault{.call = "write,close,fclose"}), 5u);
    EXPECT_EQ(probe(tb::Fault{.call = "close", .nth = 3}).err, with_line("close dir", "close dir -1 Input/output error"));
    const std::string both =
        with_lines({{"close read", "close read -1 Input/output error"}, {"close dir", "close dir -1 Input/output error"}});
    EXPECT_EQ(probe(tb::Fault{.call = "close", .nth = 2, .times = 2}).err, both);
    EXPECT_EQ(probe(tb::Fault{.call = "close", .nth = 2, .times = 0}).err, both);
    EXPECT_EQ(probe(tb::Fault{.call = "close", .nth = 2}).err, with_line("close read", "close read -1 Input/output error"));
    // The file's fclose is the first of the two, the write of the raw bytes the second.
    EXPECT_EQ(probe(tb::Fault{.call = "fclose,write", .nth = 2}).err,
              with_lines({{"write", "write -1 Input/output error"}, {"read 2", "read 2 .."}, {"read 6", "read 6 ......"}}));
}

// Without FAULT_STDIO the C library's streams write internally, out of reach;
// with it, the file's bytes at fclose and standard output's at exit are
// counted writes too, and the streams still work and name their descriptors.
TEST_F(FaultInject, StreamsReachTheCountedCallsOnlyWhenAsked)
{
    EXPECT_EQ(count(tb::Fault{.call = "write"}), 1u);
    EXPECT_EQ(count(tb::Fault{.call = "write", .stdio = true}), 3u);
    tb::Run r = probe(tb::Fault{.call = "write", .stdio = true});
    EXPECT_EQ(r.out, "line one\nline two\n");
    EXPECT_EQ(r.err, untouched);
    EXPECT_EQ(tb::read_file(path("file")), "file text\n");
    // The last write, at exit, fails: standard output is lost, and the
    // count is written after it.
    r = probe(tb::Fault{.call = "write", .nth = 3, .stdio = true});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, untouched);
}

// FAULT_PATH, FAULT_FD and FAULT_OFFSET narrow what is counted.
TEST_F(FaultInject, NarrowsTheCountToAFileADescriptorOrAnOffset)
{
    EXPECT_EQ(count(tb::Fault{.call = "write", .path = real_file(), .stdio = true}), 1u);
    tb::Run r = probe(tb::Fault{.call = "write", .nth = 1, .path = real_file(), .stdio = true});
    EXPECT_EQ(r.err, with_line("fclose", "fclose -1 Input/output error"));
    EXPECT_EQ(r.out, "line one\nline two\n");
    EXPECT_EQ(tb::read_file(path("file")), "");

    EXPECT_EQ(count(tb::Fault{.call = "write", .fd = 1, .stdio = true}), 1u);
    r = probe(tb::Fault{.call = "write", .nth = 1, .fd = 1, .stdio = true});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, untouched);

    // The first read is made at offset 0, the second at 2.
    EXPECT_EQ(count(tb::Fault{.call = "read", .offset = 2}), 1u);
    r = probe(tb::Fault{.call = "read", .nth = 1, .offset = 2});
    EXPECT_EQ(r.err, with_line("read 6", "read -1 Input/output error"));
}

TEST_F(FaultInject, ShortensReadsAndWrites)
{
    tb::Run r = probe(tb::Fault{.call = "read", .nth = 1, .times = 0, .short_bytes = 1});
    EXPECT_EQ(r.err, with_lines({{"read 2", "read 1 0"}, {"read 6", "read 1 1"}}));
    r = probe(tb::Fault{.call = "write", .nth = 1, .short_bytes = 4});
    EXPECT_EQ(r.err, with_lines({{"write", "write 4"}, {"read 6", "read 6 23...."}}));
}

TEST_F(FaultInject, MallocFailsOnlyForTheChosenSize)
{
    EXPECT_EQ(probe(tb::Fault{.call = "malloc", .nth = 1, .size = 12345}).err, with_line("malloc", "malloc null"));
    EXPECT_EQ(probe(tb::Fault{.call = "malloc", .nth = 1, .size = 12346}).err, untouched);
}

TEST_F(FaultInject, SetsTheClock)
{
    const tb::Run r = probe(tb::Fault{.clock = 1234567890});
    EXPECT_EQ(r.err, with_line("gettimeofday", "gettimeofday 1234567890.000000"));
}

// A held call waits, before it runs, until the test lets it go: the file's
// text is written at fclose, so it is still empty meanwhile.
TEST_F(FaultInject, HoldsTheChosenCallUntilLetGo)
{
    tb::HeldCall hold = tb::make_held_call(path("hold"));
    tb::Run r;
    std::thread run([&] { r = probe(tb::Fault{.call = "fclose", .nth = 1, .hold = hold.prefix}); });
    bool reached = tb::wait_until_reached(hold);
    std::string meanwhile = tb::read_file(path("file"));
    tb::let_go(hold);
    run.join();
    tb::remove_held_call(hold);
    ASSERT_TRUE(reached);
    EXPECT_EQ(meanwhile, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, untouched);
    EXPECT_EQ(tb::read_file(path("file")), "file text\n");
}

// fopen is counted only on paths with the suffix, and held right after it
// has opened (the old contents are gone meanwhile).
TEST_F(FaultInject, HoldsFopenOfPathsWithTheSuffix)
{
    EXPECT_EQ(count(tb::Fault{.call = "fopen", .suffix = "/file"}), 1u);
    EXPECT_EQ(count(tb::Fault{.call = "fopen", .suffix = "/other"}), 0u);
    tb::write_file(path("file"), "old contents");
    tb::HeldCall hold = tb::make_held_call(path("hold"));
    tb::Run r;
    std::thread run([&] { r = probe(tb::Fault{.call = "fopen", .nth = 1, .hold = hold.prefix, .suffix = "/file"}); });
    bool reached = tb::wait_until_reached(hold);
    std::string meanwhile = tb::read_file(path("file"));
    tb::let_go(hold);
    run.join();
    tb::remove_held_call(hold);
    ASSERT_TRUE(reached);
    EXPECT_EQ(meanwhile, "");
    EXPECT_EQ(r.err, untouched);
}

// The write that would pass the byte count writes up to it, and the next one
// is held: the file then holds exactly that much.
TEST_F(FaultInject, HoldsTheWritePastTheByte)
{
    tb::HeldCall hold = tb::make_held_call(path("hold"));
    tb::Run r;
    std::thread run([&] {
        r = probe(tb::Fault{.hold = hold.prefix, .hold_at_byte = 4, .path = real_file(), .stdio = true});
    });
    bool reached = tb::wait_until_reached(hold);
    std::string meanwhile = tb::read_file(path("file"));
    tb::let_go(hold);
    run.join();
    tb::remove_held_call(hold);
    ASSERT_TRUE(reached);
    EXPECT_EQ(meanwhile, "file");
    EXPECT_EQ(r.err, untouched);
    EXPECT_EQ(tb::read_file(path("file")), "file text\n");
}

// Whether the process sleeps in the system call, as the kernel says.
bool sleeping(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    f >> nr;
    const long sleeps[] = {
#ifdef SYS_nanosleep
        SYS_nanosleep,
#endif
#ifdef SYS_clock_nanosleep
        SYS_clock_nanosleep,
#endif
#ifdef SYS_clock_nanosleep_time64
        SYS_clock_nanosleep_time64,
#endif
    };
    for (long s : sleeps)
        if (nr == s)
            return true;
    return false;
}

// A delayed call sleeps before it runs (the probe itself never sleeps), and
// then runs: it does not fail.
TEST_F(FaultInject, DelaysTheChosenCallThenRunsIt)
{
    tb::RunSpec cmd = probe_spec(tb::fault_env(tb::Fault{.call = "fsync", .nth = 1, .delay_ms = 600000}));
    tb::Started s = tb::start(TOOLBELT_PROBE, cmd);
    bool slept = false;
    for (int i = 0; i < 6000 && !(slept = sleeping(s.pid)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Written, not yet truncated: the sleep is at the fsync between.
    const std::string meanwhile = tb::read_file(path("raw"));
    ::kill(s.pid, SIGKILL);
    const tb::Run r = tb::wait(s);
    ASSERT_TRUE(slept);
    EXPECT_EQ(meanwhile, "0123456789");
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(probe(tb::Fault{.call = "fsync", .nth = 1, .delay_ms = 1}).err, untouched);
}

// Every field of the typed fault is a setting the library knows, and it
// accepts them all together.
TEST_F(FaultInject, TakesEveryFieldOfTheTypedFault)
{
    tb::HeldCall hold = tb::make_held_call(path("hold"));
    const tb::Fault all{.call = "read,write,malloc,fopen", .nth = 1000000, .times = 2, .error = "EIO",
                        .short_bytes = 1, .delay_ms = 1, .hold = hold.prefix, .clock = 1234567890,
                        .clock_shift = 60, .hold_at_byte = 1000000, .suffix = "/other", .count_file = path("counts"),
                        .path = real_file(), .fd = 1, .offset = 0, .size = 1, .stdio = true};
    const std::vector<std::string> env = tb::fault_env(all);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string &e) { return e.rfind("FAULT_", 0) == 0; }),
              17);
    const tb::Run r = probe(all);
    tb::remove_held_call(hold);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "line one\nline two\n");
    EXPECT_EQ(r.err, with_line("gettimeofday", "gettimeofday 1234567890.000000"));
}

// A setting that cannot be meant ends the program before it starts, with a
// line that says which and why.
TEST_F(FaultInject, RefusesSettingsThatCannotBeMeant)
{
    struct Case {
        std::vector<std::string> env;
        std::string message;
    };
    const Case cases[] = {
        {{"FAULT_NTHH=1"}, "FAULT_NTHH: no such setting (see tests/faultinject.c)"},
        {{"FAULT_call=write"}, "FAULT_call: no such setting (see tests/faultinject.c)"},
        {{"FAULT_CALL=wirte"}, "FAULT_CALL=\"wirte\": names a call this library does not count"},
        {{"FAULT_CALL=Write"}, "FAULT_CALL=\"Write\": names a call this library does not count"},
        {{"FAULT_CALL=write,"}, "FAULT_CALL=\"write,\": names a call this library does not count"},
        {{"FAULT_CALL=write,,close"}, "FAULT_CALL=\"write,,close\": names a call this library does not count"},
        {{"FAULT_CALL=write close"}, "FAULT_CALL=\"write close\": names a call this library does not count"},
        {{"FAULT_CALL="}, "FAULT_CALL=\"\": empty"},
        {{"FAULT_CALL=write", "FAULT_ERRNO=ENOSPACE"},
         "FAULT_ERRNO=\"ENOSPACE\": no error of that name (names, not numbers, as \"ENOSPC\")"},
        {{"FAULT_CALL=write", "FAULT_ERRNO=28"},
         "FAULT_ERRNO=\"28\": no error of that name (names, not numbers, as \"ENOSPC\")"},
        {{"FAULT_CALL=write", "FAULT_ERRNO=enospc"},
         "FAULT_ERRNO=\"enospc\": no error of that name (names, not numbers, as \"ENOSPC\")"},
        {{"FAULT_CALL=write", "FAULT_NTH=3x"}, "FAULT_NTH=\"3x\": not a whole number of 0 or more"},
        {{"FAULT_CALL=write", "FAULT_NTH=-1"}, "FAULT_NTH=\"-1\": not a whole number of 0 or more"},
        {{"FAULT_CALL=write", "FAULT_NTH= 3"}, "FAULT_NTH=\" 3\": not a whole number of 0 or more"},
        {{"FAULT_CALL=write", "FAULT_NTH=0x10"}, "FAULT_NTH=\"0x10\": not a whole number of 0 or more"},
        {{"FAULT_CALL=write", "FAULT_TIMES=99999999999999999999"}, "FAULT_TIMES=\"99999999999999999999\": too large"},
        {{"FAULT_CALL=write", "FAULT_FD=4294967296"}, "FAULT_FD=\"4294967296\": too large"},
        {{"FAULT_CALL=write", "FAULT_SHORT="}, "FAULT_SHORT=\"\": empty"},
        {{"FAULT_STDIO=yes"}, "FAULT_STDIO=\"yes\": only 1 (on) is a setting; leave it unset for off"},
        {{"FAULT_STDIO=0"}, "FAULT_STDIO=\"0\": only 1 (on) is a setting; leave it unset for off"},
        {{"FAULT_CLOCK=1.5"}, "FAULT_CLOCK=\"1.5\": not a whole number of 0 or more"},
        // Settings the others make do nothing.
        {{"FAULT_NTH=1"}, "FAULT_NTH: does nothing without FAULT_CALL"},
        {{"FAULT_ERRNO=ENOSPC"}, "FAULT_ERRNO: does nothing without FAULT_CALL"},
        {{"FAULT_CLOCK_SHIFT=60"}, "FAULT_CLOCK_SHIFT: does nothing without FAULT_CALL"},
        {{"FAULT_CALL=write", "FAULT_SIZE=12"},
         "FAULT_SIZE: does nothing unless FAULT_CALL names a call it applies to"},
        {{"FAULT_CALL=fsync", "FAULT_SHORT=1"},
         "FAULT_SHORT: does nothing unless FAULT_CALL names a call it applies to"},
        {{"FAULT_CALL=write", "FAULT_SUFFIX=.tmp"},
         "FAULT_SUFFIX: does nothing unless FAULT_CALL names a call it applies to"},
        {{"FAULT_PATH=/tmp/x"}, "FAULT_PATH: does nothing without FAULT_CALL or FAULT_HOLD_AT_BYTE"},
        {{"FAULT_HOLD_AT_BYTE=4"}, "FAULT_HOLD_AT_BYTE: needs FAULT_HOLD to say where the write is held"},
        {{"FAULT_CALL=fopen", "FAULT_NTH=1"},
         "FAULT_CALL=\"fopen\": fopen can only be held (FAULT_HOLD) or delayed, not failed"},
    };
    for (const Case &c : cases) {
        const tb::Run r = probe_raw(c.env);
        EXPECT_EQ(r.signal, SIGABRT) << c.message;
        EXPECT_EQ(r.err, "faultinject: " + c.message + "\n");
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_FALSE(tb::file_exists(path("file"))) << c.message;
    }
    // The typed fault is refused the same way for a misspelt value.
    tb::Run r = probe(tb::Fault{.call = "wirte", .nth = 1});
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.err, "faultinject: FAULT_CALL=\"wirte\": names a call this library does not count\n");
    r = probe(tb::Fault{.call = "write", .nth = 1, .error = "ENOSPACE"});
    EXPECT_EQ(r.signal, SIGABRT);
}

} // namespace
