// audjoin end to end, in both builds: usage, what is joined and how it is
// converted, the checks that leave nothing behind, and failures while copying.
#include <climits>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include "sound_fixture.h"
#include "toolbelt_test.h"

namespace {

// The exact text audjoin prints for too few arguments, with name being the program name it takes
// from argv[0]; it is compared whole, so any change to the wording must be made here too.
std::string usage_for(const std::string &name)
{
    return "\nUsage : " + name + " <infile1> <infile2>  ... <outfile>\n\n"
           "    Create a new output file <outfile> containing the concatenated\n"
           "    audio data from froms <infile1> <infile2> ....\n"
           "\n"
           "    The joined file will be encoded in the same format as the data\n"
           "    in infile1, with all the data in subsequent files automatically\n"
           "    converted to the correct encoding.\n"
           "\n"
           "    The only restriction is that the two files must have the same\n"
           "    number of channels.\n"
           "\n";
}

constexpr int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int flac16 = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;

// Resolves symbolic links and dots so that a fault's path is absolute and free of links; a path
// that cannot be resolved, such as a file not yet created, comes back as given.
std::string real_path(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// a is taken by value and returned with b appended, so the caller's vectors are left as they were.
std::vector<int> concat(std::vector<int> a, const std::vector<int> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Audjoin : public tb::AudioTest {
protected:
    tb::Run join(const std::vector<std::string> &args) { return tb::run(prog("audjoin"), args); }

    // cmd.argv must start with the program name as well as naming the program to run, since other
    // tests set argv[0] to another name; env carries the fault to inject.
    tb::Run join_with_fault(const std::vector<std::string> &args, const tb::Fault &fault)
    {
        tb::RunSpec cmd;
        cmd.argv = {prog("audjoin")};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.env = tb::fault_env(fault);
        return tb::run(prog("audjoin"), cmd);
    }

    // A stereo 16-bit WAV of the test signal.
    std::string stereo(const std::string &name, std::size_t frames, unsigned seed = 1)
    {
        tb::write_sound(path(name), wav16, 2, 44100, tb::test_signal(frames, 2, seed));
        return path(name);
    }
};

TEST_P(Audjoin, FewerThanTwoInputsPrintUsageAndCreateNothing)
{
    std::string a = stereo("a.wav", 10), out = path("out.wav");
    // The three sets hold no input, one input, and one input with an output: none has the two
    // inputs audjoin needs, so each prints usage with status 1 and nothing is created.
    for (auto args : std::vector<std::vector<std::string>>{{}, {a}, {a, out}}) {
        tb::Run r = join(args);
        EXPECT_EQ(r.out, usage_for("audjoin"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_FALSE(tb::file_exists(out));

    // The name in usage comes from argv[0]: '/usr/local/bin/lt-audjoin' loses its directory and
    // its leading 'lt-' to give 'audjoin', while a plain 'joiner' is used as it stands.
    tb::RunSpec cmd;
    cmd.argv = {"/usr/local/bin/lt-audjoin"};
    EXPECT_EQ(tb::run(prog("audjoin"), cmd).out, usage_for("audjoin"));
    cmd.argv = {"joiner"};
    EXPECT_EQ(tb::run(prog("audjoin"), cmd).out, usage_for("joiner"));
    // An empty argv[0] is an empty name, not the built-in one. (Linux gives a
    // program started with no argv at all an empty argv[0] too.)
    cmd.argv = {""};
    EXPECT_EQ(tb::run(prog("audjoin"), cmd).out, usage_for(""));
}

TEST_P(Audjoin, OutputHoldsTheInputsInOrderInTheFirstInputsFormat)
{
    // Lengths that end mid-block, so that each input's last short block counts.
    std::string a = stereo("a.wav", 40000, 1), b = path("b.flac"), c = stereo("c.wav", 7, 3);
    // The joined file holds 40000 + 33000 + 7 = 73007 frames; the FLAC input is decoded and
    // written again as 16-bit WAV, the first input's format.
    tb::write_sound(b, flac16, 2, 44100, tb::test_signal(33000, 2, 2));
    std::string out = path("out.wav");
    tb::Run r = join({a, b, c, out});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);

    tb::SoundInt joined = tb::read_sound_int(out);
    EXPECT_EQ(joined.info.format, wav16);
    EXPECT_EQ(joined.info.channels, 2);
    EXPECT_EQ(joined.info.samplerate, 44100);
    EXPECT_EQ(joined.info.frames, 40000 + 33000 + 7);
    EXPECT_EQ(joined.samples, concat(concat(tb::read_sound_int(a).samples, tb::read_sound_int(b).samples),
                                     tb::read_sound_int(c).samples));
}

TEST_P(Audjoin, OggVorbisOutputCanBeReadBack)
{
    constexpr int vorbis = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    std::string a = path("a.ogg"), b = stereo("b.wav", 300), out = path("out.ogg");
    tb::write_sound(a, vorbis, 2, 44100, tb::test_signal(5000, 2, 4));
    // Vorbis is lossy, so only the format and the 5000 + 300 = 5300 frames are checked, not the
    // samples.
    tb::Run r = join({a, b, out});
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.status, 0);
    tb::Sound joined = tb::read_sound(out);
    EXPECT_EQ(joined.info.format, vorbis);
    EXPECT_EQ(joined.info.frames, 5300);
}

TEST_P(Audjoin, SampleRatesAreNeitherComparedNorConverted)
{
    std::string a = path("a.aiff"), b = path("b.wav"), out = path("out.aiff");
    tb::write_sound(a, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1, 22050, tb::test_signal(500, 1));
    tb::write_sound(b, wav16, 1, 96000, tb::test_signal(300, 1, 5));
    // The output takes the first input's rate, 22050, and the 300 frames recorded at 96000 are
    // appended as they are, giving 800 frames.
    ASSERT_EQ(join({a, b, out}).status, 0);
    tb::SoundInt joined = tb::read_sound_int(out);
    EXPECT_EQ(joined.info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
    EXPECT_EQ(joined.info.samplerate, 22050);
    EXPECT_EQ(joined.info.frames, 800);
    // 16-bit samples move as ints into the 24-bit output, unchanged in value.
    EXPECT_EQ(joined.samples, concat(tb::read_sound_int(a).samples, tb::read_sound_int(b).samples));
}

TEST_P(Audjoin, WiderIntegerInputKeepsItsTopBitsInANarrowerOutput)
{
    std::string a = path("a.wav"), b = path("b.aiff"), out = path("out.wav");
    tb::write_sound_int(a, wav16, 1, 8000, {7 << 16});
    // 0x12345600 keeps its top 16 bits as 0x1234, its low bits dropped; -0x12345600 becomes
    // -0x1235 << 16, because dropping the low bits of a negative value rounds toward minus
    // infinity, not toward zero.
    tb::write_sound_int(b, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1, 8000, {0x123456 << 8, -(0x123456 << 8)});
    ASSERT_EQ(join({a, b, out}).status, 0);
    EXPECT_EQ(tb::read_sound_int(out).samples, (std::vector<int>{7 << 16, 0x1234 << 16, -0x1235 << 16}));
}

TEST_P(Audjoin, FloatFirstInputTakesEveryInputAsDoubles)
{
    std::string a = path("a.wav"), b = path("b.wav"), out = path("out.wav");
    tb::write_sound(a, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 8000, {0.25, 1.5, -2.0});
    // Read as doubles, 16384 << 16 is 16384 / 32768 = 0.5 of full scale and -(8192 << 16) is
    // -0.25.
    tb::write_sound_int(b, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, {16384 << 16, -(8192 << 16)});
    ASSERT_EQ(join({a, b, out}).status, 0);
    tb::Sound joined = tb::read_sound(out);
    EXPECT_EQ(joined.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    // Float values beyond full scale are kept as they are.
    EXPECT_EQ(joined.samples, (std::vector<double>{0.25, 1.5, -2.0, 0.5, -0.25}));
}

TEST_P(Audjoin, FloatInputsJoinAnIntegerOutputAtTheirOwnLevel)
{
    std::string a = path("a.flac"), b = path("b.wav"), c = path("c.caf"), out = path("out.flac");
    tb::write_sound_int(a, flac16, 1, 44100, {1 << 16, 2 << 16});
    tb::write_sound(b, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, {0.5, -0.25, 0.001});
    tb::write_sound(c, SF_FORMAT_CAF | SF_FORMAT_DOUBLE, 1, 44100, {0.75, 1.5, -2.0});
    tb::Run r = join({a, b, c, out});
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.status, 0);
    tb::SoundInt joined = tb::read_sound_int(out);
    EXPECT_EQ(joined.info.format, flac16);
    std::vector<int> as16;
    // Each 16-bit sample is read back as an int with its value in the top 16 bits, and shifting
    // right by 16 recovers the stored value, so 0.001 × 32768 = 32.768 shows up as 33.
    for (int v : joined.samples)
        as16.push_back(v >> 16);
    // 0.5 of full scale is 16384 (not truncated to 0); beyond full scale clips
    // to the extremes instead of wrapping round.
    EXPECT_EQ(as16, (std::vector<int>{1, 2, 16384, -8192, 33, 24576, 32767, -32768}));
}

TEST_P(Audjoin, ChannelMismatchNamesTheInputAndOpensNothingAfterIt)
{
    std::string a = stereo("a.wav", 100), b = path("mono.wav"), fifo = path("fifo"), out = path("out.wav");
    tb::write_sound(b, wav16, 1, 44100, tb::test_signal(100, 1));
    // Opening a FIFO with no writer would block.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    tb::RunSpec cmd;
    cmd.argv = {prog("audjoin"), a, b, fifo, out};
    // If audjoin opened the FIFO after the mono input, it would block until the 10-second timeout,
    // so timed_out being false shows that it stopped at b.
    cmd.timeout_seconds = 10;
    tb::Run r = tb::run(prog("audjoin"), cmd);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "\nError : File '" + b + "' has 1 channels (should have 2).\n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(tb::file_exists(out));
}

TEST_P(Audjoin, InputThatCannotBeOpenedIsNamedAndNothingIsCreated)
{
    std::string a = stereo("a.wav", 100), text = path("notes.txt"), missing = path("missing.wav"),
                out = path("out.wav");
    tb::write_file(text, "RIFF? no, just a few words\n");
    // The cases are a missing first input, a text file that is not sound as the second, and a
    // missing third after two good ones; bad picks the name each one should be reported by.
    for (auto args : std::vector<std::vector<std::string>>{{missing, a, out}, {a, text, out}, {a, a, missing, out}}) {
        const std::string &bad = args[0] == missing ? missing : (args[1] == text ? text : missing);
        tb::Run r = join(args);
        EXPECT_EQ(r.out, "\nError : failed to open file '" + bad + "'.\n\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(tb::file_exists(out));
    }
}

TEST_P(Audjoin, RefusesOutputThatNamesAnInput)
{
    std::string a = stereo("a.wav", 1000), b = stereo("b.wav", 500, 2);
    std::string before = tb::read_file(a);
    ASSERT_EQ(link(a.c_str(), path("hard.wav").c_str()), 0);
    ASSERT_EQ(symlink("b.wav", path("soft.wav").c_str()), 0);

    struct Case {
        std::vector<std::string> args;
        std::string output, input;
    };
    // Run in dir so the names stay relative: the same name, a ./ spelling of it, a hard link to a,
    // a symbolic link to b, and an absolute path to a with its hard link as the input. Each
    // message quotes the output and input as written on the command line.
    for (const Case &c : {Case{{"a.wav", "b.wav", "a.wav"}, "a.wav", "a.wav"},
                          Case{{"a.wav", "b.wav", "./a.wav"}, "./a.wav", "a.wav"},
                          Case{{"a.wav", "b.wav", "hard.wav"}, "hard.wav", "a.wav"},
                          Case{{"a.wav", "b.wav", "soft.wav"}, "soft.wav", "b.wav"},
                          Case{{"hard.wav", "b.wav", dir + "/a.wav"}, dir + "/a.wav", "hard.wav"}}) {
        tb::RunSpec cmd;
        cmd.argv = {prog("audjoin")};
        cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
        cmd.cwd = dir;
        tb::Run r = tb::run(prog("audjoin"), cmd);
        EXPECT_EQ(r.out, "\nError : Output file '" + c.output + "' would overwrite input file '" + c.input + "'.\n\n");
        EXPECT_EQ(r.status, 1);
    }
    // Neither input was touched: a's bytes are unchanged and b still holds its 500 frames.
    EXPECT_EQ(tb::read_file(a), before);
    EXPECT_EQ(tb::read_sound_int(path("b.wav")).info.frames, 500);
}

TEST_P(Audjoin, OutputThatCannotBeOpenedGivesTheLibraryText)
{
    // The directory does not exist, so the open fails and the system's text for it follows
    // audjoin's own line.
    std::string a = stereo("a.wav", 10), out = path("no/such/dir/out.wav");
    tb::Run r = join({a, a, out});
    EXPECT_EQ(r.out, "\nError : Not able to open input file " + out + ".\nSystem error : No such file or directory.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Audjoin, WriteFailureOnAFullFilesystemIsAnError)
{
    // Root is needed to mount the 256 KiB tmpfs; each input holds 60000 stereo 16-bit frames,
    // 240000 bytes, so the joined audio cannot fit.
    TB_REQUIRE_ROOT();
    std::string small = path("small");
    ASSERT_TRUE(tb::mount_tmpfs(small, 256 * 1024));
    std::string a = stereo("a.wav", 60000), b = stereo("b.wav", 60000, 2);
    for (const std::string &name : {small + "/out.wav", small + "/out.flac"}) {
        std::string first = a;
        if (name.ends_with(".flac")) {
            // Noise, which does not compress to fit.
            first = path("a.flac");
            // 60000 × 2 random bytes give one sample each, scaled into [-1, 127/128), which makes
            // 60000 stereo frames of noise.
            std::string bytes = tb::random_bytes(60000 * 2, 7);
            std::vector<double> noise;
            for (unsigned char byte : bytes)
                noise.push_back((byte - 128) / 128.0);
            tb::write_sound(first, flac16, 2, 44100, noise);
        }
        tb::Run r = join({first, b, name});
        EXPECT_EQ(r.out, "\nError : Not able to write output file " + name + ".\nSystem error : No space left on device.\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(tb::file_exists(name)); // what was written stays behind
        ::unlink(name.c_str());
    }
}

TEST_P(Audjoin, ReadErrorOfAnInputIsAnError)
{
    std::string a = stereo("a.wav", 1000), b = stereo("b.wav", 100000, 2), out = path("out.wav");
    // b holds 100000 stereo 16-bit frames, 400000 bytes of audio; with the fault's offset at
    // 200000, its read fails partway through, after a has been copied.
    tb::Fault failing_read = tb::Fault{.call = "read", .nth = 1, .times = 0, .path = real_path(b)};
    failing_read.offset = 200000;
    tb::Run r = join_with_fault({a, b, out}, failing_read);
    EXPECT_EQ(r.out, "\nError : Not able to read input file " + b + ".\nSystem error : Input/output error.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Audjoin, FailingCloseOfTheOutputIsAnError)
{
    std::string a = stereo("a.wav", 1000), out = path("out.wav");
    // out.wav does not exist before the run, so realpath of it would fail; only the directory is
    // resolved and the name appended to it.
    tb::Run r = join_with_fault({a, a, out}, tb::Fault{.call = "close", .nth = 1, .path = real_path(dir) + "/out.wav"});
    EXPECT_EQ(r.out, "\nError : Not able to close output file " + out + ".\nSystem error : Input/output error.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Audjoin, FailingWriteOfTheFinalHeaderIsAnError)
{
    // The header with the true length is the last write to the output, made
    // inside libsndfile's close; when it fails, the join failed.
    std::string a = stereo("a.wav", 1000), out = path("out.wav");
    const std::string output = real_path(dir) + "/out.wav", counts = path("counts");
    tb::Fault counted = tb::Fault{.call = "write", .path = output};
    // The first run fails nothing: count_file records the process id and how many writes reached
    // the output, and both are read back below.
    counted.count_file = counts;
    tb::Run r = join_with_fault({a, a, out}, counted);
    ASSERT_EQ(r.status, 0);
    unsigned long pid = 0, writes = 0;
    std::istringstream(tb::read_file(counts)) >> pid >> writes;
    ASSERT_GE(writes, 3u);
    // The second run fails the last of those writes, the final header written while libsndfile
    // closes the output, and must report a close failure.
    r = join_with_fault({a, a, out}, tb::Fault{.call = "write", .nth = writes, .path = output});
    EXPECT_EQ(r.out, "\nError : Not able to close output file " + out + ".\nSystem error : Input/output error.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Audjoin, EachInputFollowsThePreviousOneInEveryEncoding)
{
    // Encodings whose writers go wrong when the output is moved to its end
    // between inputs; an empty last input is the hardest case for Ogg.
    struct Case {
        int format;
        bool exact; // lossless: the samples come back as they went in
    };
    // Only DWVW_16 is lossless here, so the other encodings are checked by their frame count
    // alone.
    for (const Case c : {Case{SF_FORMAT_AIFF | SF_FORMAT_IMA_ADPCM, false}, Case{SF_FORMAT_AIFF | SF_FORMAT_DWVW_16, true},
                         Case{SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, false}, Case{SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
                         Case{SF_FORMAT_OGG | SF_FORMAT_OPUS, false}}) {
        std::string a = path("a"), b = path("b"), empty = path("empty"), out = path("out");
        tb::write_sound(a, c.format, 1, 48000, tb::test_signal(5000, 1, 1));
        tb::write_sound(b, c.format, 1, 48000, tb::test_signal(3000, 1, 2));
        tb::write_sound(empty, wav16, 1, 48000, {});
        // Each encoding is joined twice, the second time with an empty WAV last; the empty input
        // adds 0 frames, so both runs expect the frames of a and b summed.
        for (auto args : {std::vector<std::string>{a, b, out}, {a, b, empty, out}}) {
            tb::Run r = join(args);
            EXPECT_EQ(r.out, "") << c.format;
            ASSERT_EQ(r.status, 0) << c.format;
            tb::SoundInt joined = tb::read_sound_int(out);
            tb::SoundInt first = tb::read_sound_int(a), second = tb::read_sound_int(b);
            EXPECT_EQ(joined.info.frames, first.info.frames + second.info.frames) << c.format;
            if (c.exact) {
                EXPECT_EQ(joined.samples, concat(first.samples, second.samples)) << c.format;
            }
        }
    }
}

// Runs each TEST_P above once for each build of the audio programs.
TB_AUDIO_BUILDS(Audjoin);

} // namespace
