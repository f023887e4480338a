// chanmerge end to end, in both builds: argument checks, channel order and
// padding, data modes, output formats, and the failures that must not pass.
#include <climits>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include "sound_fixture.h"
#include "toolbelt_test.h"

namespace {

// The library's version string ends every usage text, so the expected text is built from
// sf_version_string() at run time and follows whichever libsndfile is linked.
const std::string banner = std::string("Using ") + sf_version_string() + ".\n\n";
// Output is compared byte for byte, so every blank line and space in this usage text has to match
// the program's.
const std::string usage = "\nUsage : chanmerge <input 1> <input 2> ... -o <output file>\n\n"
                          "Merge two or more mono files into a single multi-channel file.\n\n" +
                          banner;

constexpr int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int wav_float = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// Distinct 16-bit samples (as libsndfile's 32-bit ints) for input number seed.
std::vector<int> pcm16_ramp(std::size_t frames, int seed)
{
    std::vector<int> v(frames);
    // The value depends on the frame index and the seed, lies in -32767..32767, and is shifted
    // into the top 16 bits of the int. For example, i = 0 and seed = 1 gives 104729 % 65535 =
    // 39194, then 39194 - 32767 = 6427, which is stored as 6427 * 65536.
    for (std::size_t i = 0; i < frames; i++)
        v[i] = static_cast<int>(((i * 7919 + static_cast<std::size_t>(seed) * 104729) % 65535) - 32767) * 65536;
    return v;
}

// make_input writes a mono 16-bit WAV filled with pcm16_ramp(frames, seed), so each case can
// rebuild the expected samples from the same frames and seed instead of reading its inputs back.
class Chanmerge : public tb::AudioTest {
protected:
    std::string make_input(const std::string &name, std::size_t frames, int seed, int rate = 44100)
    {
        std::string p = path(name);
        tb::write_sound_int(p, wav16, 1, rate, pcm16_ramp(frames, seed));
        return p;
    }
    // The returned Run carries standard output, standard error and exit status, and the cases
    // compare all three.
    tb::Run merge(std::vector<std::string> args) { return tb::run(prog("chanmerge"), args); }
};

TEST_P(Chanmerge, ArgumentChecksInTheirOrder)
{
    // With no arguments, only the usage text is printed, and the exit status is 1.
    tb::Run r = tb::run(prog("chanmerge"), std::vector<std::string>{});
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.status, 1);

    // The lone "a.wav" fails on the input count rather than on the missing "-o", so the count is
    // checked first. "a.wav -o out.wav" passes the "-o" position check but still names only one
    // input.
    for (auto args : {std::vector<std::string>{"a.wav"}, {"a.wav", "-o", "out.wav"}}) {
        r = merge(args);
        EXPECT_EQ(r.out, "\nError : need at least 2 input files.\n" + usage);
        EXPECT_EQ(r.status, 1);
    }

    // Four arguments with "-o" last rather than second last.
    r = merge({"a.wav", "b.wav", "out.wav", "-o"});
    EXPECT_EQ(r.out, "\nError : second last command line parameter should be '-o'.\n\n" + usage);
    EXPECT_EQ(r.status, 1);

    // Too many inputs, but the "-o" check comes first.
    std::vector<std::string> many(19, "a.wav");
    r = merge(many);
    EXPECT_EQ(r.out, "\nError : second last command line parameter should be '-o'.\n\n" + usage);

    // Seventeen inputs that do not exist give the channel limit error, not an open error, so the
    // count is checked before any input is opened. This message carries no usage text, and no
    // output file is created.
    std::vector<std::string> seventeen(17, path("none.wav"));
    seventeen.insert(seventeen.end(), {"-o", path("out.wav")});
    r = merge(seventeen);
    EXPECT_EQ(r.out, "\nError : Cannot handle more than 16 input channels.\n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(tb::file_exists(path("out.wav")));
    EXPECT_EQ(r.err, "");
}

TEST_P(Chanmerge, ChannelKIsInputKAndShorterInputsArePaddedWithZeros)
{
    // The three inputs differ in length and sample rate, and the one in the middle is the longest.
    std::string a = make_input("a.wav", 10, 1, 22050);
    std::string b = make_input("b.wav", 5000, 2, 48000);
    std::string c = make_input("c.wav", 4097, 3, 44100);
    tb::Run r = merge({a, b, c, "-o", path("out.wav")});
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.status, 0);

    tb::SoundInt out = tb::read_sound_int(path("out.wav"));
    EXPECT_EQ(out.info.channels, 3);
    EXPECT_EQ(out.info.frames, 5000);
    EXPECT_EQ(out.info.samplerate, 44100); // the last input's, without complaint
    EXPECT_EQ(out.info.format, wav16);
    // The expected samples are regenerated from the same frames and seeds that make_input used.
    std::vector<int> ins[3] = {pcm16_ramp(10, 1), pcm16_ramp(5000, 2), pcm16_ramp(4097, 3)};
    for (int k = 0; k < 3; k++)
        for (std::size_t m = 0; m < 5000; m++) {
            // Past an input's end its channel must read 0. For example, channel 0 at frame 10
            // expects 0 because a.wav has frames 0 to 9 only.
            int want = m < ins[k].size() ? ins[k][m] : 0;
            // Samples are interleaved, so channel k of frame m sits at m * 3 + k. Channel 1 of
            // frame 2, for example, is at index 7.
            ASSERT_EQ(out.samples[m * 3 + k], want) << "channel " << k << " frame " << m;
        }
}

TEST_P(Chanmerge, LengthsOnBlockBoundariesAndEmptyInputs)
{
    std::string a = make_input("a.wav", 4096, 1);
    std::string b = make_input("b.wav", 4096, 2);
    // A length that is a whole number of 4096-frame blocks must come out with no frame lost or
    // added.
    ASSERT_EQ(merge({a, b, "-o", path("block.wav")}).status, 0);
    EXPECT_EQ(tb::read_sound_int(path("block.wav")).info.frames, 4096);

    // Two inputs with no frames still give a valid two-channel file of zero frames. The ".aiff"
    // name makes it AIFF although the inputs are WAV.
    std::string e1 = make_input("e1.wav", 0, 1);
    std::string e2 = make_input("e2.wav", 0, 2);
    ASSERT_EQ(merge({e1, e2, "-o", path("empty.aiff")}).status, 0);
    tb::SoundInt out = tb::read_sound_int(path("empty.aiff"));
    EXPECT_EQ(out.info.frames, 0);
    EXPECT_EQ(out.info.channels, 2);
    EXPECT_EQ(out.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_AIFF);
}

TEST_P(Chanmerge, SixteenInputsAreAccepted)
{
    std::vector<std::string> args;
    // Input k has 100 + k frames and seed k, so the longest input (k = 15) sets the output length
    // of 115.
    for (int k = 0; k < 16; k++)
        args.push_back(make_input("in" + std::to_string(k) + ".wav", 100 + k, k));
    args.insert(args.end(), {"-o", path("out.w64")});
    ASSERT_EQ(merge(args).status, 0);
    tb::SoundInt out = tb::read_sound_int(path("out.w64"));
    EXPECT_EQ(out.info.channels, 16);
    EXPECT_EQ(out.info.frames, 115);
    // The container comes from the ".w64" name, and the 16-bit encoding comes from the inputs.
    EXPECT_EQ(out.info.format, SF_FORMAT_W64 | SF_FORMAT_PCM_16);
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(out.samples[k], pcm16_ramp(1, k)[0]) << k;
}

TEST_P(Chanmerge, InputThatCannotBeOpenedOrIsNotMonoStopsBeforeTheOutput)
{
    std::string a = make_input("a.wav", 10, 1);
    // The error names the input as it was given and adds the system's text for the failed open.
    tb::Run r = merge({a, path("missing.wav"), "-o", path("out.wav")});
    EXPECT_EQ(r.out, "\nError : Not able to open input file '" + path("missing.wav") +
                         "'\nSystem error : No such file or directory.\n");
    EXPECT_EQ(r.status, 1);

    tb::write_sound(path("stereo.wav"), wav16, 2, 44100, tb::test_signal(10, 2));
    r = merge({a, path("stereo.wav"), "-o", path("out.wav")});
    EXPECT_EQ(r.out, "\bError : Input file '" + path("stereo.wav") + "' should be mono (has 2 channels).\n");
    EXPECT_EQ(r.status, 1);
    // No output file exists after either refusal, so every input is opened and checked before the
    // output is created.
    EXPECT_FALSE(tb::file_exists(path("out.wav")));
}

TEST_P(Chanmerge, OutputFormatFollowsTheExtension)
{
    std::string a = make_input("a.wav", 10, 1);
    std::string b = make_input("b.wav", 10, 2);
    // The upper-case ".AIFF" still selects AIFF.
    ASSERT_EQ(merge({a, b, "-o", path("out.AIFF")}).status, 0);
    EXPECT_EQ(tb::read_sound_int(path("out.AIFF")).info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    // An ".mp3" name succeeds and reads back as WAV with 24-bit samples, not the inputs' 16-bit
    // encoding.
    ASSERT_EQ(merge({a, b, "-o", path("out.mp3")}).status, 0);
    EXPECT_EQ(tb::read_sound_int(path("out.mp3")).info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);

    // A name with no extension yields no major format, and the open of the output fails with
    // status 1.
    tb::Run r = merge({a, b, "-o", path("out")});
    EXPECT_EQ(r.out, "Not able to open output file '" + path("out") + "'\nError : major format is 0.\n");
    EXPECT_EQ(r.status, 1);
}

// Vorbis is lossy, so only the format, the channel count and the length of the longest input are
// checked, not the samples.
TEST_P(Chanmerge, OggVorbisOutputCanBeReadBack)
{
    constexpr int vorbis = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    tb::write_sound(path("x.ogg"), vorbis, 1, 44100, tb::test_signal(5000, 1, 5));
    tb::write_sound(path("y.ogg"), vorbis, 1, 44100, tb::test_signal(300, 1, 6));
    tb::Run r = merge({path("x.ogg"), path("y.ogg"), "-o", path("out.ogg")});
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.status, 0);
    tb::Sound out = tb::read_sound(path("out.ogg"));
    EXPECT_EQ(out.info.format, vorbis);
    EXPECT_EQ(out.info.channels, 2);
    EXPECT_EQ(out.info.frames, 5000);
}

TEST_P(Chanmerge, FloatAndDoubleSamplesSurviveBitExact)
{
    for (int subtype : {SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE}) {
        std::vector<double> x = tb::test_signal(3000, 1, 5), y = tb::test_signal(2000, 1, 6);
        // The value 1/3 is not exact in any binary encoding, so a pass through a narrower type or
        // an integer encoding would change its bits.
        x[0] = 1.0 / 3.0;
        y[0] = -2.5; // beyond full scale stays as it is in a float encoding
        tb::write_sound(path("x.wav"), SF_FORMAT_WAV | subtype, 1, 44100, x);
        tb::write_sound(path("y.wav"), SF_FORMAT_WAV | subtype, 1, 44100, y);
        // A ".caf" output keeps the inputs' float or double encoding, as the format check below
        // shows.
        ASSERT_EQ(merge({path("x.wav"), path("y.wav"), "-o", path("out.caf")}).status, 0);
        tb::Sound out = tb::read_sound(path("out.caf"));
        EXPECT_EQ(out.info.format, SF_FORMAT_CAF | subtype);
        ASSERT_EQ(out.info.frames, 3000);
        for (std::size_t m = 0; m < 3000; m++) {
            if (subtype == SF_FORMAT_FLOAT) {
                // A float file holds x as float, so both sides are narrowed to float before the
                // exact comparison. The double case below compares without any cast.
                ASSERT_EQ(static_cast<float>(out.samples[2 * m]), static_cast<float>(x[m]));
                // Frames 2000 to 2999 of the second channel are zero padding.
                ASSERT_EQ(static_cast<float>(out.samples[2 * m + 1]), m < 2000 ? static_cast<float>(y[m]) : 0.0f);
            } else {
                ASSERT_EQ(out.samples[2 * m], x[m]);
                ASSERT_EQ(out.samples[2 * m + 1], m < 2000 ? y[m] : 0.0);
            }
        }
    }
}

TEST_P(Chanmerge, OneFloatInputMakesDoublesThatClipInAnIntegerOutput)
{
    // A float input first, a 16-bit one last: the run goes in doubles and the
    // output takes the last input's 16-bit encoding.
    tb::write_sound(path("loud.wav"), wav_float, 1, 44100, {1.5, -1.5, 0.5, -4.0});
    std::string b = make_input("b.wav", 4, 2);
    ASSERT_EQ(merge({path("loud.wav"), b, "-o", path("out.wav")}).status, 0);
    tb::SoundInt out = tb::read_sound_int(path("out.wav"));
    EXPECT_EQ(out.info.format, wav16);
    ASSERT_EQ(out.info.frames, 4);
    // Channel 0 sits at even indices. A value of 1.5 clips to 32767, while -1.5 and -4.0 clip to
    // -32768. A value of 0.5 becomes 0.5 * 32768 = 16384, and each result sits in the top 16 bits.
    EXPECT_EQ(out.samples[0], 32767 * 65536);
    EXPECT_EQ(out.samples[2], -32768 * 65536);
    EXPECT_EQ(out.samples[4], 16384 * 65536);
    EXPECT_EQ(out.samples[6], -32768 * 65536);
    std::vector<int> want = pcm16_ramp(4, 2);
    for (int m = 0; m < 4; m++)
        EXPECT_EQ(out.samples[2 * m + 1], want[m]) << m; // 16-bit values pass through doubles unchanged
}

TEST_P(Chanmerge, RefusesOutputThatNamesAnInput)
{
    std::string a = make_input("a.wav", 100, 1);
    std::string b = make_input("b.wav", 100, 2);
    const std::string before = tb::read_file(b);
    // The hard link, the symlink and the "./" path all reach the same file as b under a different
    // string, so the refusal cannot rest on comparing the names alone.
    ASSERT_EQ(::link(b.c_str(), path("hard.wav").c_str()), 0);
    ASSERT_EQ(::symlink(b.c_str(), path("soft.wav").c_str()), 0);
    const std::string same_file[] = {b, path("hard.wav"), path("soft.wav"), dir + "/./b.wav"};
    for (const std::string &out : same_file) {
        tb::Run r = merge({a, b, "-o", out});
        // The message quotes the output name as given and the input as it was passed.
        EXPECT_EQ(r.out, "\nError : Output file '" + out + "' is also input file '" + b + "'.\n");
        EXPECT_EQ(r.status, 1);
        // The bytes of b are unchanged, so the refusal comes before the output is opened for
        // writing.
        EXPECT_EQ(tb::read_file(b), before) << out;
    }
}

TEST_P(Chanmerge, WriteFailureOnAFullFilesystemEndsWithStatusOne)
{
    // Mounting a tmpfs needs root, so this case is skipped without it.
    TB_REQUIRE_ROOT();
    std::string a = make_input("a.wav", 100000, 1);
    std::string b = make_input("b.wav", 100000, 2);
    // Two channels of 100000 16-bit frames need about 400000 bytes, far more than the 64 KiB
    // mount, so a write to the output fails. The inputs stay outside the mount.
    ASSERT_TRUE(tb::mount_tmpfs(path("full"), 64 * 1024));
    tb::Run r = merge({a, b, "-o", path("full/out.wav")});
    EXPECT_EQ(r.out, "\nError : Not able to write output file '" + path("full/out.wav") +
                         "'\nSystem error : No space left on device.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Chanmerge, FailedCloseOfTheOutputEndsWithStatusOne)
{
    std::string a = make_input("a.wav", 100, 1);
    std::string b = make_input("b.wav", 100, 2);
    tb::RunSpec setup;
    setup.argv = {"chanmerge", a, b, "-o", path("out.wav")};
    // The fault is keyed on the resolved path of the output, while the expected message shows the
    // path as it was passed on the command line.
    setup.env = tb::fault_env(tb::Fault{.call = "close", .nth = 1, .path = tb::real_path(dir) + "/out.wav"});
    tb::Run r = tb::run(prog("chanmerge"), setup);
    EXPECT_EQ(r.out, "\nError : Not able to close output file '" + path("out.wav") +
                         "'\nSystem error : Input/output error.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Chanmerge, FailedWriteOfTheFinalHeaderEndsWithStatusOne)
{
    // The header with the true length is the last write to the output, made
    // inside libsndfile's close; when it fails, the merge failed.
    std::string a = make_input("a.wav", 100, 1);
    std::string b = make_input("b.wav", 100, 2);
    tb::RunSpec setup;
    setup.argv = {"chanmerge", a, b, "-o", path("out.wav")};
    const std::string out = tb::real_path(dir) + "/out.wav";
    // A clean run first counts the writes to the output. Choosing that count as nth below makes
    // the very last write fail.
    const unsigned long writes = tb::writes_to(prog("chanmerge"), setup, out, path("counts"));
    ASSERT_GE(writes, 3u);
    setup.env = tb::fault_env(tb::Fault{.call = "write", .nth = writes, .path = out});
    tb::Run r = tb::run(prog("chanmerge"), setup);
    EXPECT_EQ(r.out, "\nError : Not able to close output file '" + path("out.wav") +
                         "'\nSystem error : Input/output error.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Chanmerge, LostStandardOutputEndsWithStatusOne)
{
    tb::RunSpec setup;
    setup.argv = {"chanmerge"};
    // Writing to /dev/full fails with "No space left on device". Without arguments the status
    // would be 1 anyway, so the message on standard error is what shows the failed write was
    // noticed.
    setup.stdout_path = "/dev/full";
    tb::Run r = tb::run(prog("chanmerge"), setup);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "chanmerge: write error on standard output: No space left on device\n");
}

TB_AUDIO_BUILDS(Chanmerge);

} // namespace
