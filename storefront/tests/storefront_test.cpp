// storefront end to end: the command line and the status pass through the
// gateway library unchanged, and the program is linked as deployments need.
#include <algorithm>
#include <regex>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <vector>

#include "toolbelt_test.h"

namespace {

tb::Run launch(const std::string &program, const std::vector<std::string> &argv)
{
    tb::RunSpec cmd;
    cmd.argv = argv;
    return tb::run(program, cmd);
}

TEST(Storefront, PassesTheArgumentVectorUnchanged)
{
    tb::Run r = launch(tb::bin("storefront"),
                       {"any-name", "", "caf\xC3\xA9", "\xFF\xFE", "tab\there", "line\n", "--exit", "0"});
    EXPECT_EQ(r.out, "0 0 0 any-name\n"
                     "1 0 0 \n"
                     "2 0 0 caf\xC3\xA9\n"
                     "3 1 0 \xFF\xFE\n"
                     "4 0 4 tab\there\n"
                     "5 0 5 line\n\n"
                     "6 0 0 --exit\n"
                     "7 0 0 0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Storefront, ExitStatusIsTheLibrarysResult)
{
    for (int status : {0, 1, 3, 127, 255}) {
        tb::Run r = launch(tb::bin("storefront"), {"storefront", "--exit", std::to_string(status)});
        EXPECT_EQ(r.status, status);
    }
    EXPECT_EQ(launch(tb::bin("storefront"), {"storefront"}).status, 0);
}

// Started with standard descriptors closed, what the gateway prints must not
// land in a file it opened in their place; printing on a closed stream still
// fails.
TEST(Storefront, GatewayFilesAreNotTakenForStandardStreams)
{
    const std::string dir = tb::make_temp_dir();
    const std::string log = dir + "/log";
    struct Case {
        const char *closing;
        int status;
    };
    for (const Case &c : {Case{"0<&-", 0}, Case{"2>&-", 0}, Case{"1>&-", 1}, Case{"0<&- 1>&- 2>&-", 1}}) {
        tb::Run r = tb::run_closed(tb::bin("storefront"), c.closing, {"--log", log, "--warn", "careful"});
        EXPECT_EQ(r.status, c.status) << c.closing;
        EXPECT_EQ(tb::read_file(log), "0 0 0 " + tb::bin("storefront") + "\n1 0 0 --log\n2 0 0 " + log +
                                          "\n3 0 0 --warn\n4 0 0 careful\n")
            << c.closing;
    }
    tb::remove_tree(dir);
}

std::string readelf(const std::string &what, const std::string &file)
{
    tb::Run r = tb::run("/usr/bin/readelf", {what, "-W", file});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The words of a readelf row, whatever its column widths (they differ between
// 32- and 64-bit files and between versions of readelf).
std::vector<std::string> words_of(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Whether the dynamic symbol table lists name (with or without a version) in a
// row that also holds each of the given words: the type, binding or section.
bool has_symbol(const std::string &table, const std::string &name, const std::vector<std::string> &with)
{
    std::istringstream rows(table);
    for (std::string line; std::getline(rows, line);) {
        const std::vector<std::string> words = words_of(line);
        auto holds = [&](const std::string &word) { return std::find(words.begin(), words.end(), word) != words.end(); };
        const bool named = std::any_of(words.begin(), words.end(), [&](const std::string &w) {
            return w == name || w.rfind(name + "@", 0) == 0;
        });
        if (named && std::all_of(with.begin(), with.end(), holds))
            return true;
    }
    return false;
}

TEST(Storefront, NeedsTheGatewayLibraryBoundAtLoadThroughItsRunPath)
{
    std::string dynamic = readelf("-d", tb::bin("storefront"));
    EXPECT_TRUE(std::regex_search(dynamic, std::regex(R"(\(NEEDED\)\s+Shared library: \[libstorefront\.so\.2\])")))
        << dynamic;
    EXPECT_TRUE(std::regex_search(dynamic, std::regex(R"(\(FLAGS\)\s+BIND_NOW)")) ||
                std::regex_search(dynamic, std::regex(R"(\(FLAGS_1\)\s+Flags: NOW)")))
        << dynamic;
    EXPECT_TRUE(std::regex_search(dynamic, std::regex(R"(\((RUNPATH|RPATH)\)\s+Library (runpath|rpath): \[\$ORIGIN/\.\./lib\])")))
        << dynamic;
    EXPECT_TRUE(std::regex_search(readelf("-d", tb::lib_dir() + "/libstorefront.so.2"),
                                  std::regex(R"(\(SONAME\)\s+Library soname: \[libstorefront\.so\.2\])")));
}

TEST(Storefront, ExportsTheSevenUtf8Routines)
{
    // Each routine is a global function defined in the program's dynamic
    // table, whatever else the toolchain puts there on this architecture.
    const std::string table = readelf("--dyn-syms", tb::bin("storefront"));
    for (const char *routine : {"encode_utf8", "decode_utf8", "check_utf8", "check_utf8_cstr", "is_control_character",
                                "check_for_control_characters", "check_for_control_characters_cstr"}) {
        EXPECT_TRUE(has_symbol(table, routine, {"FUNC", "GLOBAL", "DEFAULT"})) << routine << "\n" << table;
        EXPECT_FALSE(has_symbol(table, routine, {"UND"})) << routine << "\n" << table;
    }
    // The entry point is the library's, under its C++ name.
    EXPECT_TRUE(has_symbol(table, "_Z15storefront_MainiPPKc", {"UND"})) << table;
}

class StorefrontInstalled : public tb::TempDirTest {};

TEST_F(StorefrontInstalled, RunsFromItsInstallPrefix)
{
    tb::Run inst = tb::run("/usr/bin/cmake", {"--install", TOOLBELT_BUILD_DIR, "--prefix", path("prefix"),
                                              "--component", "storefront"});
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
    tb::Run r = launch(path("prefix/bin/storefront"), {"installed", "--exit", "7"});
    EXPECT_EQ(r.out, "0 0 0 installed\n1 0 0 --exit\n2 0 0 7\n");
    EXPECT_EQ(r.status, 7);
}

TEST_F(StorefrontInstalled, LoaderRefusesToStartWithoutTheLibrary)
{
    ASSERT_EQ(::mkdir(path("bin").c_str(), 0755), 0);
    tb::write_file(path("bin/storefront"), tb::read_file(tb::bin("storefront")));
    ASSERT_EQ(::chmod(path("bin/storefront").c_str(), 0755), 0);
    tb::RunSpec cmd;
    cmd.argv = {"storefront"};
    cmd.env = {"LD_LIBRARY_PATH="};
    tb::Run r = tb::run(path("bin/storefront"), cmd);
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("libstorefront.so.2"), std::string::npos) << r.err;
}

} // namespace
