// The fault-injection library itself: what it counts, what it narrows the
// count to, and that streams reach the counted calls. The fault sweep relies on
// all of it; a count that silently stayed at zero would test nothing.
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "toolbelt_test.h"

namespace {

class FaultInject : public tb::TempDirTest {
protected:
    tb::Run probe(std::vector<std::string> env)
    {
        env.push_back("LD_PRELOAD=" + tb::lib_dir() + "/libfaultinject.so");
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        tb::RunSpec cmd;
        cmd.argv = {"faultinject_probe", path("file")};
        cmd.env = env;
        return tb::run(TOOLBELT_PROBE, cmd);
    }
    unsigned long count(std::vector<std::string> env)
    {
        const std::string counts = path("counts");
        tb::write_file(counts, "");
        env.push_back("FAULT_COUNT_FILE=" + counts);
        EXPECT_EQ(probe(env).status, 0);
        unsigned long pid = 0, n = 0;
        std::istringstream(tb::read_file(counts)) >> pid >> n;
        return n;
    }
    std::string real_file()
    {
        char resolved[PATH_MAX];
        return std::string(::realpath(dir.c_str(), resolved) ? resolved : dir.c_str()) + "/file";
    }
};

TEST_F(FaultInject, StreamsReachTheCountedCallsOnlyWhenAsked)
{
    // The C library's streams write internally, out of reach ...
    EXPECT_EQ(count({"FAULT_CALL=write"}), 0u);
    // ... unless routed: the file's write at fclose, and standard output's at exit.
    EXPECT_EQ(count({"FAULT_CALL=write", "FAULT_STDIO=1"}), 2u);
    const tb::Run r = probe({"FAULT_STDIO=1", "FAULT_CALL=write"});
    EXPECT_EQ(r.out, "line one\nline two\n");
    EXPECT_EQ(r.err, "fileno 1\nfclose 0 \nmalloc ok\n");
    EXPECT_EQ(tb::read_file(path("file")), "file text\n");
}

TEST_F(FaultInject, CallsInAListShareOneCount)
{
    // write (the file), fclose, close (the file), write (standard output).
    EXPECT_EQ(count({"FAULT_CALL=write,close,fclose", "FAULT_STDIO=1"}), 4u);
    tb::Run r = probe({"FAULT_CALL=write,close,fclose", "FAULT_STDIO=1", "FAULT_NTH=2", "FAULT_ERRNO=ENOSPC"});
    EXPECT_EQ(r.err, "fileno 1\nfclose -1 No space left on device\nmalloc ok\n");
    r = probe({"FAULT_CALL=write,close,fclose", "FAULT_STDIO=1", "FAULT_NTH=4"});
    EXPECT_EQ(r.out, ""); // the last write, at exit, is lost
    EXPECT_EQ(r.status, 0);
}

TEST_F(FaultInject, APathNarrowsTheCountToOneFile)
{
    EXPECT_EQ(count({"FAULT_CALL=write", "FAULT_STDIO=1", "FAULT_PATH=" + real_file()}), 1u);
    const tb::Run r = probe({"FAULT_CALL=write", "FAULT_STDIO=1", "FAULT_PATH=" + real_file(), "FAULT_NTH=1"});
    EXPECT_EQ(r.err, "fileno 1\nfclose -1 Input/output error\nmalloc ok\n");
    EXPECT_EQ(r.out, "line one\nline two\n");
    EXPECT_EQ(tb::read_file(path("file")), "");
}

TEST_F(FaultInject, MallocFailsOnlyForTheChosenSize)
{
    tb::Run r = probe({"FAULT_CALL=malloc", "FAULT_SIZE=12345", "FAULT_NTH=1"});
    EXPECT_EQ(r.err, "fileno 1\nfclose 0 \nmalloc null\n");
    r = probe({"FAULT_CALL=malloc", "FAULT_SIZE=12346", "FAULT_NTH=1"});
    EXPECT_EQ(r.err, "fileno 1\nfclose 0 \nmalloc ok\n");
}

// A held call waits, before it runs, until the test lets it go: the file's
// text is written at fclose, so it is still empty meanwhile.
TEST_F(FaultInject, HoldsTheChosenCallUntilLetGo)
{
    tb::HeldCall hold = tb::make_held_call(path("hold"));
    tb::Run r;
    std::thread run([&] { r = probe({"FAULT_CALL=fclose", "FAULT_NTH=1", tb::hold_setting(hold)}); });
    bool reached = tb::wait_until_reached(hold);
    std::string meanwhile = tb::read_file(path("file"));
    tb::let_go(hold);
    run.join();
    tb::remove_held_call(hold);
    ASSERT_TRUE(reached);
    EXPECT_EQ(meanwhile, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "fileno 1\nfclose 0 \nmalloc ok\n");
    EXPECT_EQ(tb::read_file(path("file")), "file text\n");
}

} // namespace
