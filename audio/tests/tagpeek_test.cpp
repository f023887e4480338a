// tagpeek end to end, in both builds: usage, argument rules, listings, widths.
#include <cstring>

#include <sndfile.h>

#include "sound_fixture.h"
#include "toolbelt_test.h"

namespace {

// Built once at static initialisation from the linked libsndfile's version string, so the expected
// usage text always matches the library the test runs against.
const std::string banner = std::string("Using ") + sf_version_string() + ".\n\n";

// Builds the exact usage text expected for a given program name; the tests below pass in names
// derived from argv[0].
std::string usage_for(const std::string &name)
{
    return "\nUsage :\n  " + name + " [options] <file>\n\nOptions:\n"
           "    --bext-description    Print the 'bext' description.\n"
           "    --bext-originator     Print the 'bext' originator info.\n"
           "    --bext-orig-ref       Print the 'bext' origination reference.\n"
           "    --bext-umid           Print the 'bext' UMID.\n"
           "    --bext-orig-date      Print the 'bext' origination date.\n"
           "    --bext-orig-time      Print the 'bext' origination time.\n"
           "    --bext-coding-hist    Print the 'bext' coding history.\n"
           "\n"
           "    --str-title           Print the title metadata.\n"
           "    --str-copyright       Print the copyright metadata.\n"
           "    --str-artist          Print the artist metadata.\n"
           "    --str-comment         Print the comment metadata.\n"
           "    --str-date            Print the creation date metadata.\n"
           "    --str-album           Print the album metadata.\n"
           "    --str-license         Print the license metadata.\n"
           "\n" +
           banner;
}

// Expected output of a file with no 'bext' chunk and no string metadata. Every label is padded to
// the same width before ": ", and nothing follows the colon.
const std::string empty_listing =
    "Description          : \n"
    "Originator           : \n"
    "Origination ref      : \n"
    "UMID                 : \n"
    "Origination date     : \n"
    "Origination time     : \n"
    "Coding history       : \n"
    "Name                 : \n"
    "Copyright            : \n"
    "Artist               : \n"
    "Comment              : \n"
    "Create date          : \n"
    "Album                : \n"
    "License              : \n";

const std::string either_error =
    "Error : Either the first or the last command line parameter should be a filename.\n\n";

// N is deduced from the array type, so the copy is bounded by the field's own size. No NUL is
// appended: "Interview, take 3" fills 17 bytes of the 256-byte description, while "07:30:00" fills
// all 8 bytes of the time field.
template <std::size_t N> void fill(char (&field)[N], const char *text)
{
    // Bytes past the copied text keep whatever the field already held.
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

// Each test gets a BWF WAV carrying 'bext' and string metadata, plus a plain AIFF with none.
class Tagpeek : public tb::AudioTest {
protected:
    std::string bwf, plain;
    void SetUp() override
    {
        tb::AudioTest::SetUp();
        // A skipped test must not write its files, so setup stops here.
        if (IsSkipped())
            return;
        bwf = path("take.wav");
        plain = path("plain.aiff");
        tb::SoundMeta meta;
        meta.has_bext = true;
        fill(meta.bext.description, "Interview, take 3");
        fill(meta.bext.originator, "Field recorder");
        fill(meta.bext.originator_reference, "REF-0042");
        fill(meta.bext.origination_date, "2026-12-08"); // all 10 bytes, no NUL
        fill(meta.bext.origination_time, "07:30:00");   // all 8 bytes, no NUL
        fill(meta.bext.umid, "UMID-1234");
        // The array's size includes its terminating NUL. Subtracting one copies and declares only
        // the visible text.
        const char history[] = "A=PCM,F=44100,W=16,M=mono\r\nT=toolbelt\r\n";
        std::memcpy(meta.bext.coding_history, history, sizeof history - 1);
        meta.bext.coding_history_size = sizeof history - 1;
        meta.strings = {{SF_STR_TITLE, "The Title"}, {SF_STR_ARTIST, "Someone"},
                        {SF_STR_COMMENT, "a comment"}, {SF_STR_DATE, "2026"}};
        // Only the WAV gets the metadata. The AIFF on the next line is the source of
        // empty_listing.
        tb::write_sound(bwf, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, tb::test_signal(100, 1), &meta);
        tb::write_sound(plain, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, tb::test_signal(10, 1));
    }
    // Runs the built program with the given arguments, letting the harness supply argv[0].
    tb::Run peek(const std::vector<std::string> &args) { return tb::run(prog("tagpeek"), args); }
};

// libsndfile adds a line of its own to the coding history it writes.
const std::string history = std::string("A=PCM,F=44100,W=16,M=mono\r\nT=toolbelt\r\n") +
                            "A=PCM,F=44100,W=16,M=mono,T=" + sf_version_string() + "\r\n";

// The history already ends in "\r\n", yet the program adds its own newline. Unset strings still
// get a line, with an empty value.
const std::string full_listing =
    "Description          : Interview, take 3\n"
    "Originator           : Field recorder\n"
    "Origination ref      : REF-0042\n"
    "UMID                 : UMID-1234\n"
    "Origination date     : 2026-12-08\n"
    "Origination time     : 07:30:00\n"
    "Coding history       : " + history + "\n"
    "Name                 : The Title\n"
    "Copyright            : \n"
    "Artist               : Someone\n"
    "Comment              : a comment\n"
    "Create date          : 2026\n"
    "Album                : \n"
    "License              : \n";

// Any run whose first argument is -h prints usage, whatever follows. Usage goes to stdout, stderr
// stays empty, and the status is 0.
TEST_P(Tagpeek, UsageWithNoArgumentsHelpOrDashHIsStatusZero)
{
    std::string expected = usage_for("tagpeek");
    for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}, {"-h", "more", "words"}}) {
        tb::Run r = peek(args);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// argv[0] is set directly. The directory part is dropped, and "lt-" is removed only as a prefix,
// so "xlt-name" stays whole.
TEST_P(Tagpeek, UsageNamesTheProgramWithoutDirectoryOrLtPrefix)
{
    tb::RunSpec cmd;
    cmd.argv = {"/some/where/lt-tagpeek"};
    EXPECT_EQ(tb::run(prog("tagpeek"), cmd).out, usage_for("tagpeek"));
    cmd.argv = {"peeker"};
    EXPECT_EQ(tb::run(prog("tagpeek"), cmd).out, usage_for("peeker"));
    cmd.argv = {"dir/xlt-name"};
    EXPECT_EQ(tb::run(prog("tagpeek"), cmd).out, usage_for("xlt-name"));
    // An empty argv[0] is an empty name, not the built-in one. (Linux gives a
    // program started with no argv at all an empty argv[0] too.)
    cmd.argv = {""};
    EXPECT_EQ(tb::run(prog("tagpeek"), cmd).out, usage_for(""));
}

TEST_P(Tagpeek, FileAloneGivesTheFullListing)
{
    // With no options, every field is listed in a fixed order.
    tb::Run r = peek({bwf});
    EXPECT_EQ(r.out, full_listing);
    EXPECT_EQ(r.status, 0);
}

TEST_P(Tagpeek, FileWithoutBroadcastDataPrintsEmptyFields)
{
    // A file without broadcast data still opens; each field then prints empty rather than failing.
    tb::Run r = peek({plain});
    EXPECT_EQ(r.out, empty_listing);
    EXPECT_EQ(r.status, 0);
}

TEST_P(Tagpeek, OptionsPrintTheirLinesInOrderWithFieldWidths)
{
    // Lines come out in option order, not listing order, and a repeated option prints again. An
    // unset string such as album still prints its label.
    tb::Run r = peek({"--bext-orig-date", "--str-title", "--bext-orig-time", "--bext-orig-date",
                      "--str-album", "--bext-umid", "--bext-orig-ref", "--bext-originator",
                      "--bext-description", "--str-copyright", "--str-artist", "--str-comment",
                      "--str-date", "--str-license", bwf});
    EXPECT_EQ(r.out, "Origination date     : 2026-12-08\n"
                     "Name                 : The Title\n"
                     "Origination time     : 07:30:00\n"
                     "Origination date     : 2026-12-08\n"
                     "Album                : \n"
                     "UMID                 : UMID-1234\n"
                     "Origination ref      : REF-0042\n"
                     "Originator           : Field recorder\n"
                     "Description          : Interview, take 3\n"
                     "Copyright            : \n"
                     "Artist               : Someone\n"
                     "Comment              : a comment\n"
                     "Create date          : 2026\n"
                     "License              : \n");
    EXPECT_EQ(r.status, 0);
}

TEST_P(Tagpeek, FileNameMayStandFirst)
{
    // The file name may come first; the options after it are then read in order.
    tb::Run r = peek({bwf, "--bext-coding-hist", "--str-title"});
    EXPECT_EQ(r.out, "Coding history       : " + history + "\n"
                     "Name                 : The Title\n");
    EXPECT_EQ(r.status, 0);
}

// Every field is filled to its full size with no NUL. The output must stop at each field's width
// (256, 32, 10, 8, 64 and 2048) and not run into the next field.
TEST_P(Tagpeek, FullWidthFieldsPrintExactlyTheirWidth)
{
    std::string file = path("wide.wav");
    tb::SoundMeta meta;
    meta.has_bext = true;
    std::memset(meta.bext.description, 'd', sizeof meta.bext.description);
    std::memset(meta.bext.originator, 'o', sizeof meta.bext.originator);
    std::memset(meta.bext.origination_date, '9', sizeof meta.bext.origination_date);
    std::memset(meta.bext.origination_time, '8', sizeof meta.bext.origination_time);
    std::memset(meta.bext.umid, 'u', sizeof meta.bext.umid);
    std::memset(meta.bext.coding_history, 'h', sizeof meta.bext.coding_history);
    // The history size is the whole array, so the full 2048 bytes are declared.
    meta.bext.coding_history_size = sizeof meta.bext.coding_history;
    tb::write_sound(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, tb::test_signal(10, 1), &meta);

    tb::Run r = peek({"--bext-description", "--bext-originator", "--bext-orig-date",
                      "--bext-orig-time", "--bext-umid", "--bext-coding-hist", file});
    EXPECT_EQ(r.out, "Description          : " + std::string(256, 'd') + "\n" +
                         "Originator           : " + std::string(32, 'o') + "\n" +
                         "Origination date     : " + std::string(10, '9') + "\n" +
                         "Origination time     : " + std::string(8, '8') + "\n" +
                         "UMID                 : " + std::string(64, 'u') + "\n" +
                         "Coding history       : " + std::string(2048, 'h') + "\n");
}

// --all prints the full listing and ends the run. The unknown option after it is never looked at,
// and the status stays 0.
TEST_P(Tagpeek, AllListsEverythingAndEndsTheRun)
{
    tb::Run r = peek({"--str-title", "--all", "--no-such-option", bwf});
    EXPECT_EQ(r.out, "Name                 : The Title\n" + full_listing);
    EXPECT_EQ(r.status, 0);
}

// Arguments are handled one at a time. Lines already printed stay on stdout, the error follows on
// stdout too, and the status is 1.
TEST_P(Tagpeek, UnknownArgumentsAreRejectedAfterEarlierLines)
{
    tb::Run r = peek({bwf, "--str-title", "--bogus", "--str-artist"});
    EXPECT_EQ(r.out, "Name                 : The Title\n"
                     "Error : Don't know what to do with command line arg '--bogus'.\n\n");
    EXPECT_EQ(r.status, 1);

    // A file name followed by -h opens the file, then rejects -h.
    r = peek({bwf, "-h"});
    // Only the first argument is tried as a help request, so a trailing -h is an unknown option.
    EXPECT_EQ(r.out, "Error : Don't know what to do with command line arg '-h'.\n\n");
    EXPECT_EQ(r.status, 1);

    // Two plain names: the last is the file, the first an unknown option.
    r = peek({plain, bwf});
    // When both ends are plain names, the last is taken as the file, so the first is checked as an
    // option and rejected.
    EXPECT_EQ(r.out, "Error : Don't know what to do with command line arg '" + plain + "'.\n\n");
    EXPECT_EQ(r.status, 1);

    // Options are case-sensitive and take no attached values.
    r = peek({"--STR-TITLE", bwf});
    EXPECT_EQ(r.out, "Error : Don't know what to do with command line arg '--STR-TITLE'.\n\n");
    r = peek({"--str-title=x", bwf});
    EXPECT_EQ(r.out, "Error : Don't know what to do with command line arg '--str-title=x'.\n\n");
}

// Neither a lone --all nor a list starting and ending with options names a file, so both give the
// same error and status 1.
TEST_P(Tagpeek, NeitherFirstNorLastIsAFileName)
{
    for (auto args : std::vector<std::vector<std::string>>{{"--all"}, {"--all", "--str-title"}}) {
        tb::Run r = peek(args);
        EXPECT_EQ(r.out, either_error);
        EXPECT_EQ(r.status, 1);
    }
}

TEST_P(Tagpeek, OpenFailureComesBeforeAnyOptionIsLookedAt)
{
    std::string missing = path("missing.wav");
    tb::Run r = peek({"--bogus", missing});
    // The file is opened before any option is checked, so --bogus never gets reported. Only the
    // prefix is checked, because the reason after it comes from libsndfile.
    EXPECT_EQ(r.out.rfind("Error : Open of file '" + missing + "' failed : ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
    EXPECT_EQ(r.status, 1);

    // The .wav extension does not help; the contents decide whether the file opens.
    std::string not_sound = path("text.wav");
    tb::write_file(not_sound, "this is not a sound file at all\n");
    r = peek({not_sound});
    EXPECT_EQ(r.out.rfind("Error : Open of file '" + not_sound + "' failed : ", 0), 0u) << r.out;
    EXPECT_EQ(r.status, 1);
}

// /dev/full makes every write to stdout fail with ENOSPC. The failure must show up as status 1
// with a message on stderr.
TEST_P(Tagpeek, WriteErrorOnStandardOutputIsAFailure)
{
    tb::RunSpec cmd;
    cmd.argv = {"tagpeek", bwf};
    cmd.stdout_path = "/dev/full";
    tb::Run r = tb::run(prog("tagpeek"), cmd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tagpeek: write error on standard output: No space left on device\n");
}

// Instantiates the parameterised Tagpeek tests; TEST_P tests run only once instantiated.
TB_AUDIO_BUILDS(Tagpeek);

} // namespace
