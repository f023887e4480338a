// The test support itself: a run captures exactly what a program did.
#include "toolbelt_test.h"

#include <csignal>
#include <string>

namespace {

TEST(RunProgram, CapturesOutputErrorStatusAndInput)
{
    tb::RunSpec cmd;
    cmd.argv = {"sh", "-c", "cat; printf 'e\\0rr' >&2; exit 3"};
    cmd.input = std::string("in\0put", 6);
    tb::Run r = tb::run("/bin/sh", cmd);
    EXPECT_EQ(r.out, std::string("in\0put", 6));
    EXPECT_EQ(r.err, std::string("e\0rr", 4));
    EXPECT_EQ(r.status, 3);
}

TEST(RunProgram, PassesArgvZeroWorkingDirectoryAndEnvironment)
{
    tb::RunSpec cmd;
    cmd.argv = {"lt-odd-name", "-c", "echo \"$0 $(pwd) $TB_X\""};
    cmd.cwd = "/";
    cmd.env = {"TB_X=42"};
    tb::Run r = tb::run("/bin/sh", cmd);
    EXPECT_EQ(r.out, "lt-odd-name / 42\n");
}

TEST(RunProgram, ReportsSignalsAndTimeouts)
{
    tb::RunSpec cmd;
    cmd.argv = {"sh", "-c", "sleep 10"};
    cmd.timeout_seconds = 1;
    tb::Run r = tb::run("/bin/sh", cmd);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.status, -1);
}

// A job of its own, started with SIGHUP ignored as nohup starts one: a
// hang-up leaves it running, and its process group is its own.
TEST(RunProgram, StartsInAGroupOfItsOwnWithSignalsIgnored)
{
    tb::RunSpec cmd;
    cmd.argv = {"sh", "-c", "kill -HUP $$ && echo $(ps -o pgid= $$)"};
    cmd.own_group = true;
    cmd.ignored = {SIGHUP};
    tb::Started started = tb::start("/bin/sh", cmd);
    tb::Run r = tb::wait(started);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(started.pid) + "\n");
}

} // namespace
