// The test support itself: a run captures exactly what a program did.
#include "toolbelt_test.h"

namespace {

TEST(RunProgram, CapturesOutputErrorStatusAndInput)
{
    tb::RunSpec spec;
    spec.argv = {"sh", "-c", "cat; printf 'e\\0rr' >&2; exit 3"};
    spec.input = std::string("in\0put", 6);
    tb::Run r = tb::run("/bin/sh", spec);
    EXPECT_EQ(r.out, std::string("in\0put", 6));
    EXPECT_EQ(r.err, std::string("e\0rr", 4));
    EXPECT_EQ(r.status, 3);
}

TEST(RunProgram, PassesArgvZeroWorkingDirectoryAndEnvironment)
{
    tb::RunSpec spec;
    spec.argv = {"lt-odd-name", "-c", "echo \"$0 $(pwd) $TB_X\""};
    spec.cwd = "/";
    spec.env = {"TB_X=42"};
    tb::Run r = tb::run("/bin/sh", spec);
    EXPECT_EQ(r.out, "lt-odd-name / 42\n");
}

TEST(RunProgram, ReportsSignalsAndTimeouts)
{
    tb::RunSpec spec;
    spec.argv = {"sh", "-c", "sleep 10"};
    spec.timeout_seconds = 1;
    tb::Run r = tb::run("/bin/sh", spec);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.status, -1);
}

} // namespace
