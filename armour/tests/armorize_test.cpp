// armorize end to end: the armour text, options in order, messages, and every
// way the output or the input can fail.
#include <csignal>
#include <unistd.h>

#include "armour_test_support.h"
#include "toolbelt_test.h"

namespace {

using armour_test::armour;

// The exact text usage() prints, each option name padded to 20 columns by "%-20s" and followed by
// a space.
const std::string usage_text =
    "Usage: armorize [-i input] [-o output]\n"
    "-i input             Define an input file to use (default is stdin)\n"
    "-o output            Define an output file to use (default is stdout)\n"
    "-w suffix            Wrap output in BEGIN/END lines and the given suffix\n"
    "                     (use \"c\" as a shortcut for suffix CERTIFICATE)\n";

class Armorize : public armour_test::ArmourTest {
protected:
    std::string prog = tb::bin("armorize");
    // Runs armorize with args and with input as its standard input; the returned Run carries
    // standard output, standard error and the exit status.
    tb::Run encode(const std::vector<std::string> &args, const std::string &input = "")
    {
        return tb::run(prog, args, input);
    }
};

TEST_F(Armorize, EncodesTheStandardTestVectors)
{
    const std::pair<const char *, const char *> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    // Each output ends in CR LF, which encode_stream writes after the encoder is destroyed, so the
    // empty input gives just "\r\n".
    for (const auto &[plain, text] : vectors) {
        tb::Run r = encode({}, plain);
        EXPECT_EQ(r.out, std::string(text) + "\r\n") << plain;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Armorize, EmptyInputGivesALineEndAndTheCertificateShortcutItsLines)
{
    EXPECT_EQ(encode({}).out, "\r\n");
    // "-w c" becomes the label CERTIFICATE, and empty input still puts encode_stream's CR LF
    // between the BEGIN and END lines.
    tb::Run r = encode({"-w", "c"});
    EXPECT_EQ(r.out, "-----BEGIN CERTIFICATE-----\n\r\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Armorize, BreaksLinesEvery64CharactersWithCrLf)
{
    // 48 bytes make exactly 64 characters, one full line; a 49th byte starts a second line,
    // "AA==", after the encoder's CR LF.
    EXPECT_EQ(encode({}, std::string(48, '\0')).out, std::string(64, 'A') + "\r\n");
    EXPECT_EQ(encode({}, std::string(49, '\0')).out, std::string(64, 'A') + "\r\nAA==\r\n");
    // Sizes just below, at and above one, two and three full lines of 48 bytes each.
    for (std::size_t n : {1, 47, 95, 96, 97, 143, 144, 145}) {
        const std::string data = tb::random_bytes(n, static_cast<unsigned>(n));
        EXPECT_EQ(encode({}, data).out, armour(data)) << n << " bytes";
    }
}

TEST_F(Armorize, LineBreaksDoNotFollowTheReadingBlocks)
{
    // 4096 is not a multiple of 3, so the encoder must carry one or two bytes from each read block
    // into the next; the lines must still run on unbroken across blocks.
    for (std::size_t n : {4095, 4096, 4097, 8191, 8192, 8193, 3 * 4096 + 47, 100000}) {
        const std::string data = tb::random_bytes(n, static_cast<unsigned>(n));
        tb::write_file(path("in"), data);
        tb::Run r = encode({"-i", path("in"), "-w", "DATA"});
        EXPECT_EQ(r.out, armour(data, "DATA")) << n << " bytes";
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Armorize, UsesAnyLabelButExactlyCAsGiven)
{
    // set_label compares with strcmp against "c" alone, so "C", "cc" and the others are taken as
    // given.
    for (const char *label : {"c2", "cc", "cert", "C", "PRIVATE KEY"})
        EXPECT_EQ(encode({"-w", label}, "foo").out, armour("foo", label)) << label;
    // A later "-w" frees the earlier label and replaces it.
    EXPECT_EQ(encode({"-w", "first", "-w", "second"}, "foo").out, armour("foo", "second"));
}

TEST_F(Armorize, WritesToTheFileOfTheLastOutputOption)
{
    // Opening the second output gives up the first, which settle_output empties because it is not
    // the input.
    tb::Run r = encode({"-o", path("first"), "-o", path("out"), "-w", "c"}, "foobar");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tb::read_file(path("out")), armour("foobar", "CERTIFICATE"));
    EXPECT_EQ(tb::read_file(path("first")), "");
}

TEST_F(Armorize, InputThatCannotBeOpenedFailsAfterAnEarlierOutputWasCreated)
{
    const std::string missing = path("missing");
    tb::Run r = encode({"-i", missing}, "foo");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "armorize: unable to open \"" + missing + "\" for reading\n");
    // main returns -1, which the exit status shows as 255.
    EXPECT_EQ(r.status, 255);

    // The output is created by open_output; the failed run then empties it in close_streams, since
    // standard input here is not the same regular file.
    r = encode({"-o", path("out"), "-i", missing}, "foo");
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(tb::file_exists(path("out")));
    EXPECT_EQ(tb::read_file(path("out")), "");
}

TEST_F(Armorize, OutputThatCannotBeOpenedFails)
{
    // open fails because the directory does not exist, even with O_CREAT.
    const std::string bad = path("no/such/dir");
    tb::Run r = encode({"-o", bad}, "foo");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "armorize: unable to open \"" + bad + "\" for writing\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(Armorize, ArgumentThatIsNotAnOptionShowsUsageAndFails)
{
    // PL_GetNextOpt hands the stray argument over as an option with no letter, so take_options
    // takes the default case, shows usage and returns false.
    tb::Run r = encode({"-o", path("out"), "stray"}, "foo");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_text);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(tb::read_file(path("out")), "");
}

TEST_F(Armorize, UnknownLetterOrMissingValueShowsUsageButStillEncodes)
{
    // An unknown letter ends the option loop with PL_OPT_BAD: usage is printed but take_options
    // still returns true and encoding goes on.
    tb::Run r = encode({"-z"}, "foo");
    EXPECT_EQ(r.out, "Zm9v\r\n");
    EXPECT_EQ(r.err, usage_text);
    EXPECT_EQ(r.status, 0);

    tb::write_file(path("in"), "foobar");
    r = encode({"-i", path("in"), "-z", "-w", "c"}, "foo");
    EXPECT_EQ(r.out, "Zm9vYmFy\r\n"); // the file, and no label: "-w" came after the stop
    EXPECT_EQ(r.status, 0);

    // A "-w" without its value also ends the options as a bad one, so no label is set.
    r = encode({"-w"}, "foo");
    EXPECT_EQ(r.out, "Zm9v\r\n");
    EXPECT_EQ(r.err, usage_text);
    EXPECT_EQ(r.status, 0);
}

TEST_F(Armorize, NamesItselfAfterTheLastSlashOrElseTheLastBackslash)
{
    // program_name looks for '/' first, so "odd\\dir/armorize" loses both parts, and a trailing
    // slash leaves an empty name.
    const std::pair<const char *, const char *> names[] = {
        {"/usr/local/bin/armorize", "armorize"},
        {"C:\\tools\\armor.exe", "armor.exe"},
        {"odd\\dir/armorize", "armorize"},
        {"plain", "plain"},
        {"", ""},
        {"dir/", ""},
    };
    for (const auto &[argv0, name] : names) {
        tb::RunSpec cmd;
        // The first argv element becomes argv[0]; a missing input produces a message that starts
        // with the name.
        cmd.argv = {argv0, "-i", path("missing")};
        tb::Run r = tb::run(prog, cmd);
        EXPECT_EQ(r.err, std::string(name) + ": unable to open \"" + path("missing") + "\" for reading\n");
    }
}

TEST_F(Armorize, ReadErrorEndsWithLossageAndNoEndLine)
{
    // A directory opens for reading but fread on it fails: the BEGIN line is already buffered,
    // encode_stream sets the NSS I/O error, and write_armour never writes the END line.
    tb::Run r = encode({"-i", dir, "-w", "c"});
    EXPECT_EQ(r.out, "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(r.err, "armorize: lossage: error=-8192 errno=21\n");
    EXPECT_EQ(r.status, 255);

    // After four whole blocks the next read fails: their text stays behind.
    const std::string data = tb::random_bytes(6 * 4096, 7);
    tb::write_file(path("in"), data);
    // The injected failure comes after 16384 bytes, four reading blocks; the text already produced
    // must be a prefix of the text for those bytes.
    r = armour_test::run_with_faults(prog, {}, armour_test::stdin_fails_at(16384), path("in"));
    EXPECT_EQ(r.err, "armorize: lossage: error=-8192 errno=5\n");
    EXPECT_EQ(r.status, 255);
    const std::string whole = armour(data.substr(0, 16384));
    EXPECT_GT(r.out.size(), 16000u);
    EXPECT_EQ(r.out, whole.substr(0, r.out.size()));
}

TEST_F(Armorize, OutputThatCannotBeWrittenNeverEndsWithSuccess)
{
    tb::RunSpec cmd;
    cmd.argv = {prog, "-w", "c"};
    // Every write to /dev/full fails.
    cmd.stdout_path = "/dev/full";
    // Three bytes of text stay in the 64 KiB output buffer, so the failure shows only at the flush
    // in close_streams, as a write error.
    cmd.input = "foo"; // all of it is still buffered when the run ends
    tb::Run r = tb::run(prog, cmd);
    EXPECT_EQ(r.err, "armorize: write error\n");
    EXPECT_EQ(r.status, 255);

    // This much text overflows the buffer during encoding, so armour_output's fwrite fails and the
    // run ends with a lossage line.
    cmd.input = tb::random_bytes(100000, 3);
    r = tb::run(prog, cmd);
    EXPECT_EQ(r.err, "armorize: lossage: error=-8192 errno=28\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(Armorize, FullFilesystemNeverEndsWithSuccess)
{
    // Mounting a filesystem needs root.
    TB_REQUIRE_ROOT();
    const std::string mnt = armour_test::full_tmpfs(dir);
    ASSERT_NE(mnt, "");
    tb::Run r = encode({"-o", mnt + "/small", "-w", "c"}, "foo");
    EXPECT_EQ(r.err, "armorize: write error\n");
    EXPECT_EQ(r.status, 255);

    r = encode({"-o", mnt + "/large"}, tb::random_bytes(100000, 4));
    EXPECT_EQ(r.err, "armorize: lossage: error=-8192 errno=28\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(Armorize, FailsWithAMessageWhenTheOptionStateCannotBeMade)
{
    // With no option state, main reports out of memory and opens no stream.
    tb::Run r = armour_test::run_with_faults(prog, {}, armour_test::no_option_state());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "armorize: out of memory\n");
    EXPECT_EQ(r.status, 255);
}

} // namespace

namespace {

// Coding a file onto itself would empty it before it is read.
TEST_F(Armorize, RefusesAnOutputThatIsItsInput)
{
    const std::string f = path("data");
    tb::write_file(f, "precious bytes");
    // A hard link gives the same inode under another name, which names_open_file still matches.
    ASSERT_EQ(::link(f.c_str(), path("alias").c_str()), 0);
    for (auto args : std::vector<std::vector<std::string>>{{"-i", f, "-o", f},
                                                           {"-i", f, "-o", path("./alias")}}) {
        tb::Run r = encode(args);
        EXPECT_EQ(r.err, "armorize: input and output are the same file\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(tb::read_file(f), "precious bytes"); // refused before it was emptied
    }
    // Named the other way round, or as a redirected standard input (under
    // either of its names), it is refused just the same, before it is emptied.
    for (const std::string &out : {f, path("alias")}) {
        // Here the output is opened before the input is known; open_output does not truncate, and
        // choose_streams refuses the pair before empty_output runs.
        tb::Run r = encode({"-o", out, "-i", f});
        EXPECT_EQ(r.err, "armorize: input and output are the same file\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(tb::read_file(f), "precious bytes");
        tb::RunSpec cmd;
        cmd.argv = {"armorize", "-w", "c", "-o", out};
        // Without "-i", choose_streams compares standard input with the output.
        cmd.stdin_path = f;
        r = tb::run(prog, cmd);
        EXPECT_EQ(r.err, "armorize: input and output are the same file\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(tb::read_file(f), "precious bytes");
        // A run that fails before coding leaves it as it is too.
        cmd.argv = {"armorize", "-o", out, "-i", path("missing")};
        EXPECT_EQ(tb::run(prog, cmd).status, 255);
        EXPECT_EQ(tb::read_file(f), "precious bytes");
    }
}

// Standard input's file is only the input while no "-i" names another, and an
// output given up for a later one is emptied as before.
TEST_F(Armorize, OutputIsEmptiedOnceTheInputIsKnownToBeAnother)
{
    const std::string f = path("f"), g = path("g"), h = path("h");
    tb::write_file(f, "stdin's bytes");
    tb::write_file(g, "foobar");
    tb::write_file(h, "an earlier text that is longer");
    tb::RunSpec cmd;
    // "h" is given up while standard input is still the input, and since it is not f it is
    // emptied; f is emptied in choose_streams once "-i" names g.
    cmd.argv = {"armorize", "-o", h, "-o", f, "-i", g};
    cmd.stdin_path = f;
    tb::Run r = tb::run(prog, cmd);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tb::read_file(f), "Zm9vYmFy\r\n");
    EXPECT_EQ(tb::read_file(h), "");

    // A failed run empties an output that is not the input, as opening it did.
    tb::write_file(h, "an earlier text");
    EXPECT_EQ(encode({"-o", h, "-i", path("missing")}).status, 255);
    EXPECT_EQ(tb::read_file(h), "");
}

// Started with standard descriptors closed, no message or data may land in a
// file that took their number; a closed stream fails as it would have.
TEST_F(Armorize, WritesNothingIntoFilesWhenStandardDescriptorsAreClosed)
{
    using tb::run_closed;
    const std::string data = path("data"), out = path("out");
    tb::write_file(data, "foobar");
    // With standard error closed, the usage text for "-x" must not land in the output file, and
    // encoding still succeeds.
    tb::Run r = run_closed(prog, "2>&-", {"-o", out, "-x"}, data);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tb::read_file(out), "Zm9vYmFy\r\n"); // and no usage text

    // Reading the closed standard input fails with a descriptor error, so the run ends with a
    // lossage line; the output, already emptied by choose_streams, stays empty.
    r = run_closed(prog, "0<&-", {"-o", out});
    EXPECT_EQ(r.err, "armorize: lossage: error=-8192 errno=9\n"); // not "same file"
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(tb::read_file(out), "");

    for (const char *closing : {"0<&-", "1>&-", "2>&-", "0<&- 1>&- 2>&-"}) {
        r = run_closed(prog, closing, {"-w", "c", "-i", data, "-o", out});
        EXPECT_EQ(r.status, 0) << closing;
        EXPECT_EQ(tb::read_file(out), armour("foobar", "CERTIFICATE")) << closing;
    }
    // A failed run with standard input and standard error closed still leaves the named output
    // emptied.
    r = run_closed(prog, "0<&- 2>&-", {"-o", out, "-i", path("missing")});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(tb::read_file(out), "");

    // With standard output closed, the buffered text fails at the flush in close_streams.
    r = run_closed(prog, "1>&-", {"-i", data});
    EXPECT_EQ(r.err, "armorize: write error\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(Armorize, StandardStreamsOnOneDeviceAreNotTheSameFile)
{
    tb::RunSpec cmd;
    // same_regular counts only regular files, so the device /dev/null may be both input and
    // output.
    cmd.argv = {"armorize", "-i", "/dev/null", "-o", "/dev/null"};
    EXPECT_EQ(tb::run(prog, cmd).status, 0);
}

} // namespace
