// pcmdiff end to end, in both builds: usage and names, the order of the
// comparisons, frame offsets across blocks, lengths, NaN, open failures.
#include <cmath>
#include <limits>
#include <sys/stat.h>

#include <sndfile.h>

#include "sound_fixture.h"
#include "toolbelt_test.h"

namespace {

// Every usage text ends with the library's version line and a blank line, built from
// sf_version_string() so that the expectation follows whichever libsndfile is linked.
const std::string banner = std::string("Using ") + sf_version_string() + ".\n\n";

// The name argument is what pcmdiff should print for itself once it has reduced argv[0]; an empty
// string stands for an empty reduced name.
std::string usage_for(const std::string &name)
{
    return "Usage : " + name + " <filename> <filename>\n"
           "\tCompare the PCM data of two sound files.\n"
           "\n" +
           banner;
}

constexpr int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int wav_float = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

class Pcmdiff : public tb::AudioTest {
protected:
    // Runs with the default argv, so the program reduces its own path and names itself pcmdiff.
    tb::Run diff(const std::string &a, const std::string &b) { return tb::run(prog("pcmdiff"), {a, b}); }

    // Writes a 16-bit file of the test signal, and a copy of it with one
    // sample changed (frame, channel), or no sample when frame is negative.
    void write_pair(const std::string &a, const std::string &b, std::size_t frames, int channels,
                    long frame = -1, int channel = 0, std::size_t b_frames = 0)
    {
        // Both files start from the same test_signal, so with no change the samples match;
        // b_frames of 0 means b is as long as a.
        std::vector<double> s = tb::test_signal(frames, channels);
        tb::write_sound(a, wav16, channels, 44100, s);
        std::vector<double> t = tb::test_signal(b_frames ? b_frames : frames, channels);
        // Samples are interleaved, so frame 10 of channel 2 in three channels is index 32; adding
        // 0.25 is far above one 16-bit step, so the change survives quantisation. The frame must
        // lie inside b's length.
        if (frame >= 0)
            t[frame * channels + channel] += 0.25;
        tb::write_sound(b, wav16, channels, 44100, t);
    }

    std::string differ(const std::string &aspect, const std::string &a, const std::string &b,
                       const std::string &suffix = "")
    {
        // The suffix carries the frame offset for a PCM data difference; the other differences
        // have none.
        return "pcmdiff: " + aspect + " of files " + a + " and " + b + " differ" + suffix + ".\n";
    }
};

TEST_P(Pcmdiff, WrongArgumentCountPrintsUsageWithStatusOne)
{
    // Zero, one and three file arguments all count as a wrong count.
    for (auto args : std::vector<std::vector<std::string>>{{}, {"a.wav"}, {"a.wav", "b.wav", "c.wav"}}) {
        tb::Run r = tb::run(prog("pcmdiff"), args);
        EXPECT_EQ(r.out, usage_for("pcmdiff"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST_P(Pcmdiff, NameDropsDirectoryAndLtPrefix)
{
    tb::RunSpec cmd;
    // The directory is dropped, then a leading "lt-": this name becomes "pcmdiff", "./lt-" becomes
    // empty, and "xlt-cmp" keeps its letters because "lt-" is not at its start.
    cmd.argv = {"/opt/tools/lt-pcmdiff"};
    EXPECT_EQ(tb::run(prog("pcmdiff"), cmd).out, usage_for("pcmdiff"));
    cmd.argv = {"./lt-"};
    EXPECT_EQ(tb::run(prog("pcmdiff"), cmd).out, usage_for(""));
    cmd.argv = {"bin/xlt-cmp"};
    EXPECT_EQ(tb::run(prog("pcmdiff"), cmd).out, usage_for("xlt-cmp"));
    // An empty argv[0] is an empty name, not the built-in one. (Linux gives a
    // program started with no argv at all an empty argv[0] too.)
    cmd.argv = {""};
    EXPECT_EQ(tb::run(prog("pcmdiff"), cmd).out, usage_for(""));

    std::string a = path("a.wav"), b = path("b.wav");
    write_pair(a, b, 100, 1, 3);
    // The reduced name does not change which arguments are compared: the two files after argv[0]
    // are still diffed, and the change at frame 3 is found.
    cmd.argv = {"lt-pcmdiff", a, b};
    EXPECT_EQ(tb::run(prog("pcmdiff"), cmd).out, differ("PCM data", a, b, " (at frame offset 3)"));
}

TEST_P(Pcmdiff, SameStringTwiceIsRefusedButTwoNamesOfOneFileCompare)
{
    std::string a = path("a.wav");
    tb::write_sound(a, wav16, 1, 8000, tb::test_signal(50, 1));
    // Identical argument strings are refused before any file is opened, and the error comes ahead
    // of the usage text.
    tb::Run r = diff(a, a);
    EXPECT_EQ(r.out, "Error : Input filenames are the same.\n\n" + usage_for("pcmdiff"));
    EXPECT_EQ(r.status, 1);

    tb::RunSpec cmd;
    // Run from the test folder, "a.wav" and "./a.wav" differ as strings but name one file, so they
    // are compared and match.
    cmd.argv = {prog("pcmdiff"), "a.wav", "./a.wav"};
    cmd.cwd = dir;
    r = tb::run(prog("pcmdiff"), cmd);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

TEST_P(Pcmdiff, IdenticalAndEmptyFilesMatchSilently)
{
    std::string a = path("a.wav"), b = path("b.wav");
    // At 32768 frames a stereo block, 100000 frames spans four blocks.
    write_pair(a, b, 100000, 2);
    tb::Run r = diff(a, b);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);

    std::string e = path("e.wav"), f = path("f.aiff");
    // Two empty files match even across containers: zero frames leave nothing to compare.
    tb::write_sound(e, wav16, 2, 44100, {});
    tb::write_sound(f, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100, {});
    r = diff(e, f);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

TEST_P(Pcmdiff, ContainersAndEncodingsDoNotMatterOnlySampleValues)
{
    std::vector<double> s = tb::test_signal(70000, 2);
    std::string wav = path("a.wav"), aiff = path("a.aiff"), flac = path("a.flac"), f32 = path("a.f32.wav");
    tb::write_sound(wav, wav16, 2, 48000, s);
    tb::write_sound(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 48000, s);
    tb::write_sound(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, s);
    // Float samples that are exactly the 16-bit values read back as doubles.
    tb::write_sound(f32, wav_float, 2, 48000, tb::read_sound(wav).samples);
    // Each file is checked against the 16-bit WAV.
    for (const std::string &other : {aiff, flac, f32}) {
        tb::Run r = diff(wav, other);
        EXPECT_EQ(r.out, "") << other;
        EXPECT_EQ(r.status, 0) << other;
    }
}

TEST_P(Pcmdiff, SampleRateIsComparedFirstThenChannels)
{
    std::string a = path("a.wav"), b = path("b.wav"), c = path("c.wav");
    // a and b differ in rate and in channels, yet only the rate is reported; a and c share a rate
    // and differ only in channels.
    tb::write_sound(a, wav16, 1, 44100, tb::test_signal(10, 1));
    tb::write_sound(b, wav16, 2, 22050, tb::test_signal(20, 2));
    tb::write_sound(c, wav16, 2, 44100, tb::test_signal(10, 2));
    tb::Run r = diff(a, b);
    EXPECT_EQ(r.out, differ("Samplerates", a, b));
    EXPECT_EQ(r.status, 1);
    r = diff(a, c);
    EXPECT_EQ(r.out, differ("Number of channels", a, c));
    EXPECT_EQ(r.status, 1);
}

TEST_P(Pcmdiff, OffsetIsTheFrameOfTheFirstDifferingSample)
{
    std::string a = path("a.wav"), b = path("b.wav");
    struct Case {
        std::size_t frames;
        int channels;
        long frame;
        int channel;
    };
    // Three channels read 21845 frames a block, two channels 32768.
    for (Case c : {Case{100, 3, 10, 2}, Case{100, 3, 0, 0}, Case{100, 2, 99, 1},
                   Case{70000, 3, 21845 * 2 + 7, 2}, Case{70000, 3, 21844, 2}, Case{70000, 2, 32768, 0},
                   Case{70000, 1, 69999, 0}}) {
        write_pair(a, b, c.frames, c.channels, c.frame, c.channel);
        tb::Run r = diff(a, b);
        EXPECT_EQ(r.out, differ("PCM data", a, b, " (at frame offset " + std::to_string(c.frame) + ")"))
            << c.channels << " channels, frame " << c.frame;
        EXPECT_EQ(r.status, 1);
    }
}

TEST_P(Pcmdiff, ShorterSecondFileIsALengthDifferenceInTheBlockWhereItEnds)
{
    std::string a = path("a.wav"), b = path("b.wav");
    // Ends in the first block, where a sample also differs: the length is reported.
    write_pair(a, b, 1000, 2, 10, 0, 999);
    EXPECT_EQ(diff(a, b).out, differ("PCM data lengths", a, b));
    // Ends in the second block; the first block compares equal.
    write_pair(a, b, 70000, 2, -1, 0, 40000);
    tb::Run r = diff(a, b);
    EXPECT_EQ(r.out, differ("PCM data lengths", a, b));
    EXPECT_EQ(r.status, 1);
    // A difference in an earlier block comes first.
    write_pair(a, b, 70000, 2, 5, 1, 40000);
    EXPECT_EQ(diff(a, b).out, differ("PCM data", a, b, " (at frame offset 5)"));
    // Ends exactly at a block boundary.
    write_pair(a, b, 70000, 2, -1, 0, 32768);
    EXPECT_EQ(diff(a, b).out, differ("PCM data lengths", a, b));
}

TEST_P(Pcmdiff, LongerSecondFileIsComparedToTheEndOfTheFirst)
{
    std::string a = path("a.wav"), b = path("b.wav");
    // b carries one extra frame, yet the change at a's last frame, 39999, is reported before the
    // length.
    write_pair(a, b, 40000, 2, 39999, 1, 40001);
    EXPECT_EQ(diff(a, b).out, differ("PCM data", a, b, " (at frame offset 39999)"));
    write_pair(a, b, 40000, 2, -1, 0, 40001);
    tb::Run r = diff(a, b);
    EXPECT_EQ(r.out, differ("PCM data lengths", a, b));
    EXPECT_EQ(r.status, 1);
    // The first file ends on a block boundary; the extra frames come after it.
    write_pair(a, b, 32768, 2, -1, 0, 32769);
    EXPECT_EQ(diff(a, b).out, differ("PCM data lengths", a, b));
    // An empty first file against one that has frames.
    tb::write_sound(a, wav16, 2, 44100, {});
    EXPECT_EQ(diff(a, b).out, differ("PCM data lengths", a, b));
}

TEST_P(Pcmdiff, NaNDiffersEvenFromItselfAndMinusZeroEqualsZero)
{
    std::string a = path("a.wav"), b = path("b.wav");
    std::vector<double> s = tb::test_signal(300, 2);
    // Float WAV keeps the sign of zero; -0.0 and 0.0 compare equal as numbers, so the files match.
    s[2 * 200 + 1] = -0.0;
    std::vector<double> t = s;
    t[2 * 200 + 1] = 0.0;
    tb::write_sound(a, wav_float, 2, 44100, s);
    tb::write_sound(b, wav_float, 2, 44100, t);
    tb::Run r = diff(a, b);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);

    // The same NaN in both files is reported at frame 150, which comes before the zeros at frame
    // 200.
    s[2 * 150 + 1] = t[2 * 150 + 1] = std::numeric_limits<double>::quiet_NaN();
    tb::write_sound(a, wav_float, 2, 44100, s);
    tb::write_sound(b, wav_float, 2, 44100, t);
    r = diff(a, b);
    EXPECT_EQ(r.out, differ("PCM data", a, b, " (at frame offset 150)"));
    EXPECT_EQ(r.status, 1);
}

TEST_P(Pcmdiff, FileThatCannotBeOpenedIsNamedAndTheSecondIsNotOpenedAfterTheFirstFails)
{
    std::string good = path("good.wav"), text = path("notes.txt"), missing = path("missing.wav");
    tb::write_sound(good, wav16, 1, 8000, tb::test_signal(10, 1));
    tb::write_file(text, "not a sound file at all, just some words\n");
    // A missing file and a text file that libsndfile cannot read are both reported by name.
    tb::Run r = diff(good, missing);
    EXPECT_EQ(r.out, "Error opening " + missing + ".\n");
    EXPECT_EQ(r.status, 1);
    r = diff(good, text);
    EXPECT_EQ(r.out, "Error opening " + text + ".\n");
    EXPECT_EQ(r.status, 1);

    // Opening a FIFO with no writer would block: it must not be touched.
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    tb::RunSpec cmd;
    // The first file is missing and the second is a FIFO with no writer; opening the FIFO would
    // block until the 10-second timeout.
    cmd.argv = {prog("pcmdiff"), missing, fifo};
    cmd.timeout_seconds = 10;
    r = tb::run(prog("pcmdiff"), cmd);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "Error opening " + missing + ".\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Pcmdiff, LostOutputIsAFailure)
{
    std::string a = path("a.wav"), b = path("b.wav");
    write_pair(a, b, 100, 1, 3);
    tb::RunSpec cmd;
    cmd.argv = {prog("pcmdiff"), a, b};
    // Writes to /dev/full fail with ENOSPC. These files differ at frame 3, which gives status 1
    // anyway, so the standard-error line is what shows that the lost write was noticed.
    cmd.stdout_path = "/dev/full";
    tb::Run r = tb::run(prog("pcmdiff"), cmd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pcmdiff: write error on standard output: No space left on device\n");
}

TB_AUDIO_BUILDS(Pcmdiff);

} // namespace
