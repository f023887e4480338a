// The installed tree: cmake --install into a scratch prefix puts every program,
// the vector builds, the gateway library and the manual pages in place, and the
// installed programs behave exactly like the ones in the build tree.
#include <sys/stat.h>

#include "audio_builds_check.h"
#include "toolbelt_test.h"

namespace {

const std::vector<std::string> programs = {
    "tagpeek", "chanmerge", "chansplit", "wavrescue", "pcmdiff", "audjoin", "fssizer",
    "bytegrid", "spoolgrab", "armorize", "dearmor", "linkstamp", "storefront"};
const std::vector<std::string> audio_programs = {"tagpeek", "chanmerge", "chansplit",
                                                 "wavrescue", "pcmdiff", "audjoin"};

// A run with no arguments and empty standard input (every program's usage or
// no-op path), argv[0] being the bare name, as from PATH.
tb::Run usage_run(const std::string &path, const std::string &name)
{
    tb::RunSpec cmd;
    cmd.argv = {name};
    if (name == "storefront")
        cmd.argv.push_back("--exit"), cmd.argv.push_back("5");
    cmd.stdin_path = "/dev/null";
    return tb::run(path, cmd);
}

void expect_same_run(const std::string &installed, const std::string &built, const std::string &name)
{
    if (!tb::file_exists(built))
        return; // not part of this build (yet)
    tb::Run want = usage_run(built, name);
    tb::Run got = usage_run(installed, name);
    EXPECT_NE(got.status, 127) << installed << ": " << got.err;
    EXPECT_EQ(got.out, want.out) << installed;
    EXPECT_EQ(got.err, want.err) << installed;
    EXPECT_EQ(got.status, want.status) << installed;
}

class InstalledTree : public tb::TempDirTest {
protected:
    std::string prefix;
    void SetUp() override
    {
        tb::TempDirTest::SetUp();
        prefix = path("prefix");
        tb::Run r = tb::run("/usr/bin/cmake", {"--install", TOOLBELT_BUILD_DIR, "--prefix", prefix});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
};

TEST_F(InstalledTree, EveryProgramRunsFromThePrefixLikeTheBuiltOne)
{
    for (const std::string &name : programs)
        if (!tb::left_out(name))
            expect_same_run(prefix + "/bin/" + name, tb::bin(name), name);
    // The second build of each audio program, where it is made and this processor runs it.
    for (const std::string &build : tb::audio_builds)
        if (build != "baseline" && tb::processor_runs_build(build))
            for (const std::string &name : audio_programs)
                expect_same_run(prefix + "/libexec/toolbelt/" + build + "/" + name, tb::audio_bin(build, name), name);
}

TEST_F(InstalledTree, HoldsTheGatewayLibraryAManualPageAndACompletionForEachProgram)
{
    EXPECT_TRUE(tb::file_exists(prefix + "/lib/libstorefront.so.2"));
    EXPECT_FALSE(tb::file_exists(prefix + "/lib/libstorefront.so")); // no development link
    for (const std::string &name : programs) {
        if (tb::left_out(name))
            continue;
        EXPECT_TRUE(tb::file_exists(prefix + "/share/man/man1/" + name + ".1")) << name;
        // bash-completion loads the file named after the command; it must register that command.
        const std::string file = prefix + "/share/bash-completion/completions/" + name;
        const tb::Run r = tb::run("/bin/bash", {"--norc", "-c", "source \"$0\" && complete -p " + name, file});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
}

} // namespace
