// dearmor end to end: round trips with armorize, the line filter as a user
// meets it, options in order, messages, and failing inputs and outputs.
#include <unistd.h>

#include "armour_test_support.h"
#include "toolbelt_test.h"

namespace {

using armour_test::armour;

const std::string usage_text =
    "Usage: dearmor [-i input] [-o output]\n"
    "-i input             Define an input file to use (default is stdin)\n"
    "-o output            Define an output file to use (default is stdout)\n";

// decode feeds input on standard input. expect_decodes gives no arguments, so both ends are the
// standard streams, and demands the exact bytes, an empty standard error and status 0.
class Dearmor : public armour_test::ArmourTest {
protected:
    std::string prog = tb::bin("dearmor");
    tb::Run decode(const std::vector<std::string> &args, const std::string &input = "")
    {
        return tb::run(prog, args, input);
    }
    void expect_decodes(const std::string &text, const std::string &bytes)
    {
        tb::Run r = decode({}, text);
        EXPECT_EQ(r.out, bytes) << text;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
};

std::string lf_only(std::string text)
{
    std::string out;
    for (char c : text)
        if (c != '\r')
            out += c;
    return out;
}

// The sizes sit on either side of 48 and 96 bytes, which fill one and two 64-character Base64
// lines, and of 4096. An empty label means no -w, so there are no BEGIN or END lines.
TEST_F(Dearmor, DecodesWhatArmorizeWroteWhateverTheLabel)
{
    for (std::size_t n : {0, 1, 47, 48, 49, 95, 96, 97, 4095, 4096, 4097, 12335, 100000}) {
        const std::string data = tb::random_bytes(n, static_cast<unsigned>(n) + 11);
        for (const char *label : {"", "c", "PRIVATE KEY"}) {
            tb::write_file(path("in"), data);
            std::vector<std::string> args = {"-i", path("in"), "-o", path("text")};
            if (*label)
                args.insert(args.end(), {"-w", label});
            // ASSERT ends the test here, so a failed armorize is never followed by decoding the
            // text file left from the previous round.
            ASSERT_EQ(tb::run(tb::bin("armorize"), args).status, 0);
            tb::Run r = decode({"-i", path("text"), "-o", path("out")});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(tb::read_file(path("out")), data) << n << " bytes, label " << label;
        }
    }
}

// Each vector is tried with CR LF, with LF and with no line end. The last case wraps 1000 bytes in
// LF-only lines between BEGIN and END lines.
TEST_F(Dearmor, DecodesTheStandardTestVectorsWithEitherLineEnd)
{
    const std::pair<const char *, const char *> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, text] : vectors) {
        expect_decodes(std::string(text) + "\r\n", plain);
        expect_decodes(std::string(text) + "\n", plain);
        expect_decodes(text, plain); // no line end at all
    }
    const std::string data = tb::random_bytes(1000, 5);
    expect_decodes(lf_only(armour(data, "X")), data);
}

// Each input holds only line ends or lines with characters outside Base64, so nothing is written
// and the run still succeeds.
TEST_F(Dearmor, InputWithoutBase64LinesWritesNothing)
{
    expect_decodes("", "");
    expect_decodes("\n\r\n\n", "");
    expect_decodes("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", "");
    expect_decodes("Dear reader, nothing here.\n", "");
}

// Only the two Base64 lines are decoded. The END label need not match the BEGIN one.
TEST_F(Dearmor, PassesOverTextAroundTheBody)
{
    expect_decodes("Subject: a key\n"
                   "\n"
                   "-----BEGIN SOMETHING-----\n"
                   "Zm9v\r\n"
                   "YmFy\r\n"
                   "-----END SOMETHING ELSE-----\n"
                   "Regards, the sender.\n",
                   "foobar");
}

// One stray character drops its whole line: with "  Zm9v" lost, only "YmFy" gives "bar". A '-' or
// a two-byte UTF-8 character in the second line leaves "foo".
TEST_F(Dearmor, DropsLinesWithBlanksOrOtherCharactersWhole)
{
    expect_decodes("  Zm9v\nYmFy\n", "bar");
    expect_decodes("\tZm9v\nYmFy\n", "bar");
    expect_decodes("Zm9v \nYmFy\n", "bar");
    expect_decodes("Zm9v\nYm-Fy\n", "foo");
    expect_decodes("Zm9v\nYm" "\xc3\xa9" "Fy\n", "foo"); // bytes from 0x80 up are never Base64
}

// "Test" passes the filter like any Base64. T, e, s and t are 19, 30, 44 and 45, whose bits 010011
// 011110 101100 101101 regroup as 0x4d 0xeb 0x2d.
TEST_F(Dearmor, DecodesAWordMadeOnlyOfBase64Characters)
{
    expect_decodes("Zm9v\nTest\n", "foo\x4d\xeb\x2d");
}

// The CR ends the first line's usable part, so the "YmFy" after it is lost: "Zm9v" and "YmF6" give
// "foo" and "baz".
TEST_F(Dearmor, CarriageReturnInsideALineEndsItsUsablePart)
{
    expect_decodes("Zm9v\rYmFy\nYmF6\n", "foobaz");
}

TEST_F(Dearmor, FiltersEachPieceOfALongLineOnItsOwn)
{
    // One line of 8192 Base64 characters arrives in three pieces, all usable.
    const std::string data = tb::random_bytes(6144, 9);
    std::string text = lf_only(armour(data));
    std::string joined;
    for (char c : text)
        if (c != '\n')
            joined += c;
    ASSERT_EQ(joined.size(), 8192u);
    // In the next case, the blank plus 4094 'A's fill exactly 4095 characters, so the following
    // piece starts at "Zm9v". Had the 'A's been decoded, zero bytes would come before "foo".
    expect_decodes(joined + "\n", data);

    // The first 4095 characters hold a blank and are dropped; the rest of the
    // line is a piece of its own and is decoded.
    expect_decodes(" " + std::string(4094, 'A') + "Zm9v\n", "foo");
}

// The filter looks at four characters at a time, so short lines make it read
// past what fgets wrote; those bytes must be defined. Memcheck tells.
TEST_F(Dearmor, ReadsNoUndefinedBytesOfItsLineBuffer)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "memcheck cannot run a program built with AddressSanitizer";
#else
    if (::access("/usr/bin/valgrind", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/valgrind";
    tb::RunSpec cmd;
    // --error-exitcode=9 turns any memcheck report into status 9. "A", "" and "-" are the lines
    // shorter than four characters.
    cmd.argv = {"valgrind", "-q", "--error-exitcode=9", prog};
    cmd.input = "Zm9v\nA\n\nYmFy\n-\n";
    tb::Run r = tb::run("/usr/bin/valgrind", cmd);
    EXPECT_EQ(r.err.find("uninitialised"), std::string::npos) << r.err;
    EXPECT_NE(r.status, 9) << r.err;
#endif
}

// Although -o comes first and standard input holds valid text, the output file stays empty. Help
// ends the run before any decoding.
TEST_F(Dearmor, HelpOptionsShowUsageAndFail)
{
    for (const char *opt : {"-h", "-?"}) {
        tb::Run r = decode({"-o", path("out"), opt}, "Zm9v\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usage_text);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(tb::read_file(path("out")), "");
    }
}

// A non-option word is skipped and -i still applies, giving "bar". An unknown letter ends option
// parsing silently, so the -i after it is ignored and standard input gives "foo". A trailing -i
// with no value is ignored too.
TEST_F(Dearmor, SkipsStrayArgumentsAndStopsQuietlyAtAnUnknownLetter)
{
    tb::write_file(path("in"), "YmFy\n");
    tb::Run r = decode({"stray", "-i", path("in")}, "Zm9v\n");
    EXPECT_EQ(r.out, "bar");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = decode({"-z", "-i", path("in")}, "Zm9v\n");
    EXPECT_EQ(r.out, "foo");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    r = decode({"-o", path("out"), "-i"}, "Zm9v\n");
    EXPECT_EQ(tb::read_file(path("out")), "foo");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The message quotes the path. With the input missing, the output named before it stays empty.
TEST_F(Dearmor, FilesThatCannotBeOpenedFail)
{
    const std::string missing = path("missing");
    tb::Run r = decode({"-o", path("out"), "-i", missing}, "Zm9v\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dearmor: unable to open \"" + missing + "\" for reading\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(tb::read_file(path("out")), "");

    const std::string bad = path("no/such/dir");
    r = decode({"-o", bad}, "Zm9v\n");
    EXPECT_EQ(r.err, "dearmor: unable to open \"" + bad + "\" for writing\n");
    EXPECT_EQ(r.status, 255);
}

// Only '/' separates folders, so a backslash path stays whole and an empty argv[0] gives an empty
// name. Only the usage's first line, up to its newline, is compared.
TEST_F(Dearmor, NamesItselfAfterTheLastSlashOnly)
{
    const std::pair<const char *, const char *> names[] = {
        {"/usr/local/bin/dearmor", "dearmor"},
        {"C:\\tools\\dearmor.exe", "C:\\tools\\dearmor.exe"},
        {"odd\\dir/dearmor", "dearmor"},
        {"", ""},
    };
    for (const auto &[argv0, name] : names) {
        tb::RunSpec cmd;
        cmd.argv = {argv0, "-h"};
        tb::Run r = tb::run(prog, cmd);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Usage: " + std::string(name) + " [-i input] [-o output]\n");
    }
}

// NSS sets no code of its own for such text, and no system call failed: the
// line must not carry an errno left over from looking at the files.
TEST_F(Dearmor, TextTheDecoderRejectsEndsWithLossage)
{
    // "Zg==Zg==" is made only of Base64 characters, so the filter passes it and the decoder
    // rejects it. The first line's "foo" has been decoded by then.
    const std::string text = "Zm9v\nZg==Zg==\n";
    tb::Run r = decode({}, text);
    EXPECT_EQ(r.err, "dearmor: lossage: error=0 errno=0\n");
    EXPECT_EQ(r.status, 255);

    tb::write_file(path("in"), text);
    r = decode({"-i", path("in"), "-o", path("new")});
    EXPECT_EQ(r.err, "dearmor: lossage: error=0 errno=0\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(tb::read_file(path("new")), "foo"); // what was decoded before stays
}

TEST_F(Dearmor, ReadErrorEndsWithLossageKeepingWhatWasDecoded)
{
    tb::Run r = decode({"-i", dir});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dearmor: lossage: error=-8192 errno=21\n");
    EXPECT_EQ(r.status, 255);

    const std::string data = tb::random_bytes(30000, 13);
    tb::write_file(path("in"), armour(data));
    // armour lays 30000 bytes out in lines of 66 bytes, 64 characters plus CR LF. Reads fail from
    // byte 8192, after about 124 lines or 124 × 48 = 5952 decoded bytes, hence the bound of 5000
    // and the prefix check.
    r = armour_test::run_with_faults(prog, {}, armour_test::stdin_fails_at(8192), path("in"));
    EXPECT_EQ(r.err, "dearmor: lossage: error=-8192 errno=5\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_GT(r.out.size(), 5000u);
    EXPECT_EQ(r.out, data.substr(0, r.out.size()));
}

// A three-byte output fails only at the end, with "write error". 100000 bytes fail while decoding
// and end with the lossage line.
TEST_F(Dearmor, OutputThatCannotBeWrittenNeverEndsWithSuccess)
{
    tb::RunSpec cmd;
    cmd.argv = {prog};
    cmd.stdout_path = "/dev/full";
    cmd.input = "Zm9v\n";
    tb::Run r = tb::run(prog, cmd);
    EXPECT_EQ(r.err, "dearmor: write error\n");
    EXPECT_EQ(r.status, 255);

    cmd.input = armour(tb::random_bytes(100000, 3));
    r = tb::run(prog, cmd);
    EXPECT_EQ(r.err, "dearmor: lossage: error=-8192 errno=28\n");
    EXPECT_EQ(r.status, 255);
}

// Mounting the tmpfs needs root. The same two outcomes as with /dev/full are expected on a full
// filesystem.
TEST_F(Dearmor, FullFilesystemNeverEndsWithSuccess)
{
    TB_REQUIRE_ROOT();
    const std::string mnt = armour_test::full_tmpfs(dir);
    ASSERT_NE(mnt, "");
    tb::Run r = decode({"-o", mnt + "/small"}, "Zm9v\n");
    EXPECT_EQ(r.err, "dearmor: write error\n");
    EXPECT_EQ(r.status, 255);

    r = decode({"-o", mnt + "/large"}, armour(tb::random_bytes(100000, 4)));
    EXPECT_EQ(r.err, "dearmor: lossage: error=-8192 errno=28\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(Dearmor, FailsWithAMessageWhenTheOptionStateCannotBeMade)
{
    // The preloaded shim makes PL_CreateOptState return null, and nothing reaches standard output.
    tb::Run r = armour_test::run_with_faults(prog, {"-i", "x"}, armour_test::no_option_state());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dearmor: out of memory\n");
    EXPECT_EQ(r.status, 255);
}

} // namespace

namespace {

// Each time the run is refused with status 255, the file keeps its text.
TEST_F(Dearmor, RefusesAnOutputThatIsItsInput)
{
    const std::string f = path("note.b64");
    tb::write_file(f, "aGVsbG8=\r\n");
    tb::Run r = decode({"-i", f, "-o", f});
    EXPECT_EQ(r.err, "dearmor: input and output are the same file\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(tb::read_file(f), "aGVsbG8=\r\n");

    // Named first, or as a redirected standard input under either of its
    // names, it is refused before it is emptied.
    ASSERT_EQ(::link(f.c_str(), path("alias").c_str()), 0);
    for (const std::string &out : {f, path("alias")}) {
        r = decode({"-o", out, "-i", f});
        EXPECT_EQ(r.err, "dearmor: input and output are the same file\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(tb::read_file(f), "aGVsbG8=\r\n");
        tb::RunSpec cmd;
        cmd.argv = {"dearmor", "-o", out};
        cmd.stdin_path = f;
        r = tb::run(prog, cmd);
        EXPECT_EQ(r.err, "dearmor: input and output are the same file\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(tb::read_file(f), "aGVsbG8=\r\n");
    }
}

// Started with standard descriptors closed, the lossage line or the decoded
// bytes must not land in a file that took their number.
TEST_F(Dearmor, WritesNothingIntoFilesWhenStandardDescriptorsAreClosed)
{
    using tb::run_closed;
    const std::string in = path("in"), out = path("out");
    tb::write_file(in, "Zm9v\nZg==Zg==\n"); // "foo", then text the decoder rejects
    // With standard error closed, the rejected text still ends with status 255, but out holds only
    // "foo".
    tb::Run r = run_closed(prog, "2>&-", {"-o", out}, in);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(tb::read_file(out), "foo"); // and no lossage line

    // With descriptor 0 closed, the output file could be opened as number 0 and look like standard
    // input. Instead the read fails, and out stays empty.
    r = run_closed(prog, "0<&-", {"-o", out});
    EXPECT_EQ(r.err, "dearmor: lossage: error=-8192 errno=9\n"); // not "same file"
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(tb::read_file(out), "");

    tb::write_file(in, "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n");
    // With -i and -o both given, no combination of closed standard descriptors stops the run from
    // succeeding.
    for (const char *closing : {"0<&-", "1>&-", "2>&-", "0<&- 1>&- 2>&-"}) {
        r = run_closed(prog, closing, {"-i", in, "-o", out});
        EXPECT_EQ(r.status, 0) << closing;
        EXPECT_EQ(tb::read_file(out), "hello") << closing;
    }
    r = run_closed(prog, "1>&-", {"-i", in});
    EXPECT_EQ(r.err, "dearmor: write error\n");
    EXPECT_EQ(r.status, 255);
}

} // namespace
