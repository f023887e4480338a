// bytegrid end to end: switches, file lists, both directions, failures, and a
// file past 4 GiB.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolbelt_test.h"

namespace {

// 25 bytes over two dump lines: text, a newline, 0x7C to 0x83 across the 0x7F edge of printable
// ASCII, then 0xA0, 0xE9 and 0xFF, which only -iso shows as themselves.
const std::string sample = "Hello, world!\n\x7c\x7d\x7e\x7f\x80\x81\x82\x83\xa0\xe9\xff";
// The default output has 16-bit groups of four digits. The short second line keeps its text column
// where the first has it, and every byte from 0x7F up shows as '.'.
const std::string sample_dump = "00000000: 4865 6c6c 6f2c 2077 6f72 6c64 210a 7c7d  Hello, world!.|}\n"
                                "00000010: 7e7f 8081 8283 a0e9 ff                   ~........\n";

// In the order of masks 0, 1, 3 and 7; each round trip below runs once per entry.
const std::vector<std::string> groupings = {"-group-by-8-bits", "-group-by-16-bits", "-group-by-32-bits",
                                            "-group-by-64-bits"};

// The first count lines a pipe brings; all it brought when it ends, or brings
// nothing for a minute (a program stuck before it prints), short of them.
std::string first_lines(int fd, std::size_t count)
{
    std::string got;
    // end only moves past newlines already counted, so each find resumes there and no newline is
    // counted twice.
    std::size_t end = 0; // just past the last whole line found
    for (std::size_t lines = 0; lines < count;) {
        if (std::size_t newline = got.find('\n', end); newline != std::string::npos) {
            end = newline + 1;
            lines++;
            continue;
        }
        pollfd ready{fd, POLLIN, 0};
        char buf[4096];
        // poll gives 0 after 60000 ms, or -1 on error, and either leaves n at 0 as an end of input
        // does. A silent or stuck program thus ends the wait with what came so far, partial line
        // included.
        ssize_t n = ::poll(&ready, 1, 60 * 1000) > 0 ? ::read(fd, buf, sizeof buf) : 0;
        if (n <= 0)
            return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
    // Drops any part of a line that arrived after the count-th newline.
    return got.substr(0, end);
}

// Each test runs the program in the fixture's dir, and path() names files inside it.
class Bytegrid : public tb::TempDirTest {
protected:
    const std::string prog = tb::bin("bytegrid");

    // argv[0] is bytegrid, which is why the expected messages below begin with "bytegrid:"; the
    // test at RefusesAnUnknownSwitch shows the program prints argv[0] as given.
    tb::Run run(const std::vector<std::string> &args, const std::string &input = "")
    {
        tb::RunSpec cmd;
        cmd.argv = {"bytegrid"};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.input = input;
        cmd.cwd = dir;
        return tb::run(prog, cmd);
    }

    // The whole program in both directions, through files.
    void expect_round_trip(const std::string &data, const std::string &grouping)
    {
        // Dumps the file named on the command line into the file dump, then feeds that file to -de
        // on standard input with the same grouping. cmd is shared, so argv and stdout_path are set
        // again for the second run.
        tb::write_file(path("data"), data);
        tb::RunSpec cmd;
        cmd.argv = {"bytegrid", grouping, "data"};
        cmd.cwd = dir;
        cmd.stdout_path = path("dump");
        tb::Run dumped = tb::run(prog, cmd);
        // ASSERT returns from this helper only; the calling loop goes on with the next case.
        ASSERT_EQ(dumped.status, 0) << dumped.err;
        cmd.argv = {"bytegrid", "-de", grouping};
        cmd.stdin_path = path("dump"); // through standard input this time
        cmd.stdout_path = path("back");
        tb::Run decoded = tb::run(prog, cmd);
        ASSERT_EQ(decoded.status, 0) << decoded.err;
        // EXPECT_TRUE on == prints only the grouping and the length on failure, not the bytes,
        // which run to nearly 200 kB.
        EXPECT_TRUE(tb::read_file(path("back")) == data) << grouping << ", " << data.size() << " bytes";
    }
};

TEST_F(Bytegrid, DumpsTheSampleInEachGrouping)
{
    // No arguments: standard input, 16-bit groups, nothing on standard error.
    tb::Run r = run({}, sample);
    EXPECT_EQ(r.out, sample_dump);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // -iso changes only the text column: 0x7F to 0x83 stay '.', while 0xA0, 0xE9 and 0xFF appear
    // as themselves.
    EXPECT_EQ(run({"-iso"}, sample).out,
              "00000000: 4865 6c6c 6f2c 2077 6f72 6c64 210a 7c7d  Hello, world!.|}\n"
              "00000010: 7e7f 8081 8283 a0e9 ff                   ~.....\xa0\xe9\xff\n");
    // In each grouping the short last line is padded with blanks to a full line's hex width, so
    // its text column lines up.
    EXPECT_EQ(run({"-group-by-8-bits"}, sample).out,
              "00000000: 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 0a 7c 7d  Hello, world!.|}\n"
              "00000010: 7e 7f 80 81 82 83 a0 e9 ff                       ~........\n");
    EXPECT_EQ(run({"-group-by-32-bits"}, sample).out,
              "00000000: 48656c6c 6f2c2077 6f726c64 210a7c7d  Hello, world!.|}\n"
              "00000010: 7e7f8081 8283a0e9 ff                 ~........\n");
    EXPECT_EQ(run({"-group-by-64-bits"}, sample).out,
              "00000000: 48656c6c6f2c2077 6f726c64210a7c7d  Hello, world!.|}\n"
              "00000010: 7e7f80818283a0e9 ff                ~........\n");
    // A later grouping replaces an earlier one; "-hex" changes nothing.
    EXPECT_EQ(run({"-group-by-8-bits", "-hex", "-group-by-16-bits"}, sample).out, sample_dump);
}

TEST_F(Bytegrid, PrintsNothingForEmptyInputAndOneLinePerSixteenBytes)
{
    // Empty input gives no line at all, not even an address.
    tb::Run r = run({}, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run({}, "0123456789abcdef").out,
              "00000000: 3031 3233 3435 3637 3839 6162 6364 6566  0123456789abcdef\n");
    // The 17th byte starts a second line at offset 0x10.
    EXPECT_EQ(run({}, "0123456789abcdefg").out,
              "00000000: 3031 3233 3435 3637 3839 6162 6364 6566  0123456789abcdef\n"
              "00000010: 67                                       g\n");
}

TEST_F(Bytegrid, NumbersEachFileFromZero)
{
    tb::write_file(path("a"), "first file, seventeen");
    tb::write_file(path("b"), "second");
    // Files and '-' (standard input) are dumped in argument order, each from offset 0. The 21-byte
    // file takes two lines, and the next input starts again at 00000000.
    tb::Run r = run({"a", "-", "b"}, "stdin");
    EXPECT_EQ(r.out, "00000000: 6669 7273 7420 6669 6c65 2c20 7365 7665  first file, seve\n"
                     "00000010: 6e74 6565 6e                             nteen\n"
                     "00000000: 7374 6469 6e                             stdin\n"
                     "00000000: 7365 636f 6e64                           second\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Bytegrid, TakesEverythingFromTheFirstFileNameOnAsFileNames)
{
    tb::write_file(path("file"), "F");
    // A file named like a switch; it is read as a file once a name has come before it.
    tb::write_file(path("-iso"), "\xe9");
    tb::Run r = run({"file", "-iso"});
    EXPECT_EQ(r.out, "00000000: 46                                       F\n"
                     "00000000: e9                                       .\n");
    // '--' ends the switches, and on its own leaves standard input as the input.
    r = run({"--", "-iso"});
    EXPECT_EQ(r.out, "00000000: e9                                       .\n");
    EXPECT_EQ(r.status, 0);
    r = run({"--"}, "in");
    EXPECT_EQ(r.out, "00000000: 696e                                     in\n");
    // Here -x fails as a file name. F is still dumped, the error carries the name and the system's
    // text, and the status is 1.
    r = run({"file", "-x"}); // not a switch here: a missing file
    EXPECT_EQ(r.out, "00000000: 46                                       F\n");
    EXPECT_EQ(r.err, "-x: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Bytegrid, RefusesAnUnknownSwitchBeforeReadingAnything)
{
    tb::write_file(path("file"), "F");
    tb::RunSpec cmd;
    // Switches are checked before any input: nothing reaches standard output although file exists,
    // and both messages name argv[0] as given.
    cmd.argv = {"./tools/bytegrid", "-iso", "-x", "file"};
    cmd.cwd = dir;
    tb::Run r = tb::run(prog, cmd);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "./tools/bytegrid: invalid switch: \"-x\".\nusage: ./tools/bytegrid [-de] [-iso]\n");
    EXPECT_EQ(r.status, 1);
    // Near misses are not switches either.
    EXPECT_EQ(run({"-group-by-12-bits"}).err, "bytegrid: invalid switch: \"-group-by-12-bits\".\n"
                                               "usage: bytegrid [-de] [-iso]\n");
}

TEST_F(Bytegrid, ReportsAMissingFileOnceAndGoesOn)
{
    tb::write_file(path("b"), "B");
    // A missing file gets one line on standard error. The next file is still dumped, and the
    // status is 1 at the end.
    tb::Run r = run({"missing", "b"});
    EXPECT_EQ(r.out, "00000000: 42                                       B\n");
    EXPECT_EQ(r.err, "missing: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Bytegrid, ReportsAnInputThatCannotBeRead)
{
    ::mkdir(path("folder").c_str(), 0755);
    tb::write_file(path("b"), "B");
    // A directory as input gives one generic read error in both the dump (-hex) and the decode
    // (-de) mode, not a message naming the file.
    for (const char *decode : {"-hex", "-de"}) {
        tb::Run r = run({decode, "folder", "b"});
        EXPECT_EQ(r.err, "bytegrid: read error\n") << decode;
        EXPECT_EQ(r.status, 1) << decode;
    }
}

TEST_F(Bytegrid, RoundTripsEveryGroupingAndLength)
{
    // seed rises with each case, so all 36 round trips (four groupings times nine lengths) use
    // different data. The lengths cover empty input, short and full lines, one byte past a full
    // line, and sizes around 65536.
    unsigned seed = 1;
    for (const std::string &grouping : groupings)
        for (std::size_t length : {0, 1, 15, 16, 17, 4095, 65536, 65537, 3 * 65536 + 9})
            expect_round_trip(tb::random_bytes(length, seed++), grouping);
    // "-un" is the same as "-de", and "-iso" does not touch the digits.
    tb::Run dumped = run({"-iso"}, sample);
    // The dump was made with -iso, so its text column holds 0xA0 to 0xFF unchanged. Decoding skips
    // that column, and -un gives back the sample exactly.
    EXPECT_EQ(run({"-un"}, dumped.out).out, sample);
}

TEST_F(Bytegrid, DecodesOnlyWithTheGroupingThatMadeTheDump)
{
    const std::string data = "sixteen bytes.., and then some";
    // 30 bytes: one full line and a 14-byte one, in 32-bit groups.
    tb::Run dumped = run({"-group-by-32-bits"}, data);
    EXPECT_EQ(run({"-de", "-group-by-32-bits"}, dumped.out).out, data);
    // With 16-bit groups the decoder takes the wrong characters as group spaces, yet it reports no
    // error and exits 0.
    tb::Run wrong = run({"-de"}, dumped.out);
    EXPECT_NE(wrong.out, data);
    EXPECT_EQ(wrong.err, "");
    EXPECT_EQ(wrong.status, 0);
}

TEST_F(Bytegrid, DecodesALastLineWithoutItsNewlineAndDropsAHalfPair)
{
    // After 6f come blanks, which end the line's pairs, so the trailing text Hello is skipped
    // unread.
    EXPECT_EQ(run({"-de"}, "00000000: 4865 6c6c 6f  Hello").out, "Hello");
    EXPECT_EQ(run({"-de"}, "00000000: 4865 6c6c 6f").out, "Hello");
    // The lone 6 is a first digit with no second before the input ends, so it is dropped.
    EXPECT_EQ(run({"-de"}, "00000000: 4865 6c6c 6").out, "Hell");
    // A short line ends at its first blank position, whatever the text column holds.
    EXPECT_EQ(run({"-de"}, "00000010: 7e7f 8081 8283 a0e9 ff                   ~...41 42..\n").out,
              "\x7e\x7f\x80\x81\x82\x83\xa0\xe9\xff");
}

TEST_F(Bytegrid, EndsWithAWriteErrorOnAFullDevice)
{
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"-de"}}) {
        tb::RunSpec cmd;
        cmd.argv = {"bytegrid"};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        // Dump mode gets 100000 random bytes; decode mode gets the two-line sample dump, which
        // decodes to 25 bytes.
        cmd.input = args.empty() ? tb::random_bytes(100000, 7) : sample_dump;
        // /dev/full refuses every write, so the output fails with the generic message and status
        // 1.
        cmd.stdout_path = "/dev/full";
        tb::Run r = tb::run(prog, cmd);
        EXPECT_EQ(r.err, "bytegrid: write error\n");
        EXPECT_EQ(r.status, 1);
    }
    // Nothing to write is not a failure.
    tb::RunSpec cmd;
    cmd.argv = {"bytegrid"};
    cmd.stdout_path = "/dev/full";
    // cmd.input is left as constructed; with nothing to write the run exits 0 even on the full
    // device.
    EXPECT_EQ(tb::run(prog, cmd).status, 0);
}

TEST_F(Bytegrid, StopsAtAWriteErrorPartWayThrough)
{
    // The tmpfs mount below needs root.
    TB_REQUIRE_ROOT();
    // A 64 KiB file system, far smaller than the dump.
    ASSERT_TRUE(tb::mount_tmpfs(path("small"), 64 * 1024));
    tb::RunSpec cmd;
    cmd.argv = {"bytegrid"};
    cmd.stdin_path = path("data");
    // stdin_path was set above but is opened only when the run starts, after this write. 200000
    // bytes make 12500 lines of 68 characters (8 + 2 + 40 + 1 + 16 + 1), 850000 in all.
    tb::write_file(path("data"), tb::random_bytes(200000, 3)); // some 850 kB of dump
    cmd.stdout_path = path("small/dump");
    tb::Run r = tb::run(prog, cmd);
    // The early writes fit and later ones fail; the program ends with the same message as on
    // /dev/full.
    EXPECT_EQ(r.err, "bytegrid: write error\n");
    EXPECT_EQ(r.status, 1);
}

// Started with standard descriptors closed, an input file must not stand in
// for a standard stream: a closed standard input or output fails as closed.
TEST_F(Bytegrid, ClosedStandardDescriptorsStayClosedStreams)
{
    tb::write_file(path("b"), "B");
    const std::string b_dump = "00000000: 42                                       B\n";
    // closing holds shell-style redirections that close descriptors 0, 1 or 2 before the program
    // starts; out and status are what the case expects.
    struct Case {
        const char *closing;
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // Closed stderr still dumps b and fails for missing. Closed stdin fails only where '-' asks
    // for it, so b alone exits 0. With -de, b's text "B" has no space to end an address, so
    // nothing is written. Closed stdout fails with no output.
    for (const Case &c : {Case{"2>&-", {"missing", "b"}, b_dump, 1}, Case{"0<&-", {"b", "-"}, b_dump, 1},
                          Case{"0<&-", {"b"}, b_dump, 0}, Case{"0<&-", {"-de", "b", "-"}, "", 1},
                          Case{"1>&-", {"b"}, "", 1}, Case{"0<&- 1>&- 2>&-", {"b"}, "", 1}}) {
        std::vector<std::string> args;
        for (const std::string &a : c.args)
            args.push_back(a == "-" || a == "-de" ? a : path(a));
        tb::Run r = tb::run_closed(prog, c.closing, args);
        EXPECT_EQ(r.out, c.out) << c.closing;
        EXPECT_EQ(r.status, c.status) << c.closing;
    }
}

// A file past 4 GiB, sparse but for its first bytes, opens and dumps from
// offset 0. Its whole dump would be some 18 GiB: the test reads three lines,
// then closes the pipe, which ends the program by SIGPIPE mid-dump.
TEST_F(Bytegrid, DumpsAFilePast4GiB)
{
    const std::string big = path("big");
    tb::write_file(big, "Large file, first line\n");
    // 2^32 + 100 bytes: offsets past 2^32, out of reach of a 32-bit file offset.
    const std::uint64_t size = (std::uint64_t{1} << 32) + 100;
    // truncate extends the file without writing, leaving the rest as a hole where the file system
    // supports one.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(size)), 0) << std::strerror(errno);
    struct stat sb{};
    ASSERT_EQ(::stat(big.c_str(), &sb), 0);
    ASSERT_EQ(static_cast<std::uint64_t>(sb.st_size), size);
    // not_sparse gives a reason when the file took real space, and the test is then skipped.
    if (const std::string why = tb::not_sparse(big); !why.empty())
        GTEST_SKIP() << why;

    tb::RunSpec cmd;
    cmd.argv = {"bytegrid", "big"};
    cmd.cwd = dir;
    tb::Started started = tb::start(prog, cmd);
    // Three lines: the 23 written bytes end in the second, and the third is all zeros from the
    // hole.
    const std::string lines = first_lines(started.out_fd, 3);
    // Standard output closed for good: /dev/null in its place reads as its end.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    // dup2 closes the pipe's read end that out_fd held. With no reader left, the program's next
    // write raises SIGPIPE.
    ASSERT_GE(::dup2(null_fd, started.out_fd), 0);
    ::close(null_fd);
    tb::Run r = tb::wait(started);
    EXPECT_EQ(lines, "00000000: 4c61 7267 6520 6669 6c65 2c20 6669 7273  Large file, firs\n"
                     "00000010: 7420 6c69 6e65 0a00 0000 0000 0000 0000  t line..........\n"
                     "00000020: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n");
    EXPECT_EQ(r.err, ""); // no "Value too large for defined data type"
    // The exit status is printed only when the program did not end by that signal.
    EXPECT_EQ(r.signal, SIGPIPE) << "status " << r.status;
}

TEST_F(Bytegrid, RunsWithoutAnyArgumentsAtAll)
{
    // argv is empty, so there is no program name, yet standard input is still dumped.
    tb::RunSpec cmd; // not even a program name
    cmd.input = "A";
    tb::Run r = tb::run(prog, cmd);
    EXPECT_EQ(r.out, "00000000: 41                                       A\n");
    EXPECT_EQ(r.status, 0);
}

} // namespace
