// chansplit end to end, in both builds: argument checks, output names and
// listing, exact contents, and the failures that must not pass.
#include <climits>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include "sound_fixture.h"
#include "toolbelt_test.h"

namespace {

// The version string is read from the linked library, so the expected usage text matches the
// libsndfile in use.
const std::string banner = std::string("Using ") + sf_version_string() + ".\n\n";
// This usage text is compared byte for byte with the program's output, spelling included.
const std::string usage = "\nUsage : chansplit <filename>\n\n"
                          "Split a mutli-channel file into a set of mono files.\n\n"
                          "If the input file is named 'a.wav', the output files will be named\n"
                          "a_00.wav, a_01.wav and so on.\n\n" +
                          banner;

constexpr int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// Distinct 16-bit samples (as libsndfile's 32-bit ints), frames x channels.
std::vector<int> pcm16_frames(std::size_t frames, int channels)
{
    std::vector<int> v(frames * static_cast<std::size_t>(channels));
    // Each value depends only on the interleaved index i, so channel k of frame j is the value at
    // j * channels + k. For example, i = 1 gives 7919 - 32767 = -24848, stored as -24848 * 65536.
    for (std::size_t i = 0; i < v.size(); i++)
        v[i] = static_cast<int>((i * 7919 % 65535) - 32767) * 65536;
    return v;
}

class Chansplit : public tb::AudioTest {
protected:
    // The cwd is given when a case passes a relative name, so the program resolves it and prints
    // it relative to the test directory.
    tb::Run split(const std::string &input, const std::string &cwd = "")
    {
        tb::RunSpec setup;
        setup.argv = {"chansplit", input};
        setup.cwd = cwd;
        return tb::run(prog("chansplit"), setup);
    }
    // Each output holds exactly its channel of the interleaved input.
    void expect_channels(const std::string &base, const std::string &ext, const std::vector<int> &in, int channels,
                         int format)
    {
        // The frame count is taken from the interleaved sample count. For example, 30000 samples
        // over 3 channels gives 10000 frames.
        const std::size_t frames = in.size() / static_cast<std::size_t>(channels);
        for (int k = 0; k < channels; k++) {
            // Four bytes hold two digits and the terminator, which covers the numbers 00 to 15
            // formatted with "%02d".
            char num[4];
            std::snprintf(num, sizeof num, "%02d", k);
            // Output k is named base, then "_", then its two-digit number, then the input's
            // extension.
            tb::SoundInt out = tb::read_sound_int(base + "_" + num + ext);
            EXPECT_EQ(out.info.channels, 1);
            EXPECT_EQ(out.info.format, format);
            ASSERT_EQ(out.samples.size(), frames) << k;
            for (std::size_t j = 0; j < frames; j++)
                ASSERT_EQ(out.samples[j], in[j * static_cast<std::size_t>(channels) + k]) << k << " " << j;
        }
    }
};

TEST_P(Chansplit, UsageAndArgumentCount)
{
    tb::Run r = tb::run(prog("chansplit"), std::vector<std::string>{});
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.status, 1);
    // Two file names are refused with the same usage text, preceded by an error line.
    r = tb::run(prog("chansplit"), {"a.wav", "b.wav"});
    EXPECT_EQ(r.out, "\nError : need a single input file.\n\n" + usage);
    EXPECT_EQ(r.status, 1);
}

TEST_P(Chansplit, ThreeChannelsGiveNumberedOutputsAndAListing)
{
    std::vector<int> in = pcm16_frames(10000, 3); // passes of 4096, 4096 and 1808 frames
    tb::write_sound_int(path("a.wav"), wav16, 3, 22050, in);
    // Run inside dir with a relative name, the listing shows the input name without its extension
    // and the bare output names.
    tb::Run r = split("a.wav", dir);
    EXPECT_EQ(r.out, "Input file : a\nOutput files :\n    a_00.wav\n    a_01.wav\n    a_02.wav\n");
    ASSERT_EQ(r.status, 0);
    expect_channels(path("a"), ".wav", in, 3, wav16);
    // The sample rate of 22050 is copied from the input.
    EXPECT_EQ(tb::read_sound_int(path("a_02.wav")).info.samplerate, 22050);
    EXPECT_FALSE(tb::file_exists(path("a_03.wav")));
}

TEST_P(Chansplit, SixteenChannelsAreTheLimit)
{
    std::vector<int> in = pcm16_frames(50, 16);
    // The 16-bit values sit in the top bits, so a 24-bit AIFF stores them exactly and the outputs
    // keep that encoding.
    tb::write_sound_int(path("s.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 16, 44100, in);
    tb::Run r = split(path("s.aiff"));
    ASSERT_EQ(r.status, 0);
    // Given an absolute input, the listing prints absolute output names.
    EXPECT_NE(r.out.find("    " + path("s_15.aiff") + "\n"), std::string::npos);
    expect_channels(path("s"), ".aiff", in, 16, SF_FORMAT_AIFF | SF_FORMAT_PCM_24);

    tb::write_sound_int(path("t.wav"), wav16, 17, 44100, pcm16_frames(5, 17));
    r = split(path("t.wav"));
    EXPECT_EQ(r.out, "\nError : Input file '" + path("t.wav") + "' has too many (17) channels. Limit is 16.\n");
    EXPECT_EQ(r.status, 1);
    // The 17-channel input is refused before any output is made.
    EXPECT_FALSE(tb::file_exists(path("t_00.wav")));
}

TEST_P(Chansplit, MonoOrMissingInputIsRefused)
{
    tb::write_sound_int(path("m.wav"), wav16, 1, 44100, pcm16_frames(5, 1));
    tb::Run r = split(path("m.wav"));
    EXPECT_EQ(r.out, "\nError : Input file '" + path("m.wav") + "' only has one channel.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(tb::file_exists(path("m_00.wav")));

    // A missing input gives the open error together with the system's text.
    r = split(path("none.wav"));
    EXPECT_EQ(r.out, "\nError : Not able to open input file '" + path("none.wav") +
                         "'\nSystem error : No such file or directory.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Chansplit, RefusesAnOutputNameThatLeadsToTheInput)
{
    std::vector<int> in = pcm16_frames(100, 2);
    tb::write_sound_int(path("x.wav"), wav16, 2, 8000, in);
    const std::string before = tb::read_file(path("x.wav"));
    // The symlink target is relative, so x_01.wav resolves to x.wav inside dir. Only the second
    // output name leads to the input.
    ASSERT_EQ(::symlink("x.wav", path("x_01.wav").c_str()), 0);
    tb::Run r = split("x.wav", dir);
    EXPECT_EQ(r.out, "\nError : Output file 'x_01.wav' is also input file 'x.wav'.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tb::read_file(path("x.wav")), before);
    EXPECT_FALSE(tb::file_exists(path("x_00.wav"))); // checked before any output is made

    ASSERT_EQ(::unlink(path("x_01.wav").c_str()), 0);
    // A hard link at the first output's name is refused in the same way, and x.wav stays
    // unchanged.
    ASSERT_EQ(::link(path("x.wav").c_str(), path("x_00.wav").c_str()), 0);
    r = split("x.wav", dir);
    EXPECT_EQ(r.out, "\nError : Output file 'x_00.wav' is also input file 'x.wav'.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tb::read_file(path("x.wav")), before);
}

TEST_P(Chansplit, NamesWithoutExtensionOrWithOnlyALeadingDot)
{
    std::vector<int> in = pcm16_frames(20, 2);
    // With no extension, the outputs get none either, and they keep the input's AU encoding.
    tb::write_sound_int(path("take"), SF_FORMAT_AU | SF_FORMAT_PCM_16, 2, 8000, in);
    tb::Run r = split("take", dir);
    EXPECT_EQ(r.out, "Input file : take\nOutput files :\n    take_00\n    take_01\n");
    ASSERT_EQ(r.status, 0);
    expect_channels(path("take"), "", in, 2, SF_FORMAT_AU | SF_FORMAT_PCM_16);

    // When the name is only ".wav", the part before the dot is empty. The input is then listed as
    // empty, and the outputs are "_00.wav" and "_01.wav".
    tb::write_sound_int(path(".wav"), wav16, 2, 8000, in);
    r = split(".wav", dir);
    EXPECT_EQ(r.out, "Input file : \nOutput files :\n    _00.wav\n    _01.wav\n");
    ASSERT_EQ(r.status, 0);
    expect_channels(dir + "/", ".wav", in, 2, wav16);
}

TEST_P(Chansplit, DotInADirectoryNameMakesTheRestThePath)
{
    ASSERT_EQ(::mkdir(path("takes.d").c_str(), 0755), 0);
    tb::write_sound_int(path("takes.d/mix"), wav16, 2, 8000, pcm16_frames(20, 2));
    // The name is cut at the dot inside "takes.d", so the outputs go to "takes_00.d/mix" and
    // "takes_01.d/mix". While those directories do not exist, the open fails after the listing
    // header, with status 1.
    tb::Run r = split("takes.d/mix", dir);
    EXPECT_EQ(r.out, "Input file : takes\nOutput files :\n"
                     "Not able to open output file 'takes_00.d/mix'\nSystem error : No such file or directory.\n");
    EXPECT_EQ(r.status, 1);

    ASSERT_EQ(::mkdir(path("takes_00.d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("takes_01.d").c_str(), 0755), 0);
    // Once both directories exist, the same split succeeds into them.
    r = split("takes.d/mix", dir);
    EXPECT_EQ(r.out, "Input file : takes\nOutput files :\n    takes_00.d/mix\n    takes_01.d/mix\n");
    EXPECT_EQ(r.status, 0);
}

TEST_P(Chansplit, FloatAndDoubleSamplesSurviveBitExact)
{
    for (int subtype : {SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE}) {
        std::vector<double> in = tb::test_signal(5000, 2, 9);
        in[0] = 1.0 / 3.0;
        in[1] = 7.25; // beyond full scale
        // Both channels pass through a W64 file of the same subtype, and the outputs keep that
        // subtype.
        tb::write_sound(path("f.w64"), SF_FORMAT_W64 | subtype, 2, 96000, in);
        ASSERT_EQ(split(path("f.w64")).status, 0);
        for (int k = 0; k < 2; k++) {
            tb::Sound out = tb::read_sound(path("f_0" + std::to_string(k) + ".w64"));
            EXPECT_EQ(out.info.format, SF_FORMAT_W64 | subtype);
            ASSERT_EQ(out.samples.size(), 5000u);
            for (std::size_t j = 0; j < 5000; j++) {
                double want = in[2 * j + k];
                if (subtype == SF_FORMAT_FLOAT)
                    want = static_cast<float>(want);
                ASSERT_EQ(out.samples[j], want) << k << " " << j;
            }
        }
    }
}

TEST_P(Chansplit, OggVorbisOutputsCanBeReadBack)
{
    tb::write_sound(path("v.ogg"), SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100, tb::test_signal(9000, 2, 4));
    // Vorbis is lossy, so only the format, the mono channel count and the full 9000 frames are
    // checked for each output.
    tb::Run r = split("v.ogg", dir);
    EXPECT_EQ(r.out, "Input file : v\nOutput files :\n    v_00.ogg\n    v_01.ogg\n");
    ASSERT_EQ(r.status, 0);
    for (const char *name : {"v_00.ogg", "v_01.ogg"}) {
        tb::Sound out = tb::read_sound(path(name));
        EXPECT_EQ(out.info.format, SF_FORMAT_OGG | SF_FORMAT_VORBIS) << name;
        EXPECT_EQ(out.info.channels, 1) << name;
        EXPECT_EQ(out.info.frames, 9000) << name;
    }
}

TEST_P(Chansplit, RefusesNamesThatDoNotFitInsteadOfShorteningThem)
{
    tb::write_sound_int(path("x.wav"), wav16, 2, 8000, pcm16_frames(4, 2));

    // An extension of 32 characters, the '.' included.
    const std::string long_ext = "x." + std::string(31, 'e');
    ASSERT_EQ(::rename(path("x.wav").c_str(), path(long_ext).c_str()), 0);
    tb::Run r = split(long_ext, dir);
    EXPECT_EQ(r.out, "\nError : Extension of input file '" + long_ext + "' is too long (limit is 31 characters).\n");
    EXPECT_EQ(r.status, 1);

    // 512 characters of path through a folder of a long name.
    const std::string sub(200, 'd');
    ASSERT_EQ(::mkdir(path(sub).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path(sub + "/" + sub).c_str(), 0755), 0);
    // The name is 200 + 1 + 200 + 1 + 106 + 4 = 512 characters, one over the limit of 511.
    const std::string long_name = sub + "/" + sub + "/" + std::string(106, 'n') + ".wav";
    ASSERT_EQ(long_name.size(), 512u);
    ASSERT_EQ(::rename(path(long_ext).c_str(), path(long_name).c_str()), 0);
    r = split(long_name, dir);
    EXPECT_EQ(r.out, "\nError : Input file name '" + long_name + "' is too long (limit is 511 characters).\n");
    EXPECT_EQ(r.status, 1);

    // One character shorter fits, and the outputs get their whole names.
    const std::string fits = long_name.substr(0, 507) + ".wav";
    ASSERT_EQ(::rename(path(long_name).c_str(), path(fits).c_str()), 0);
    r = split(fits, dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(tb::file_exists(path(fits.substr(0, 507) + "_01.wav")));
}

TEST_P(Chansplit, WriteFailureOnAFullFilesystemEndsWithStatusOne)
{
    TB_REQUIRE_ROOT();
    ASSERT_TRUE(tb::mount_tmpfs(path("full"), 64 * 1024));
    // The outputs together need about as much space as the input, so they cannot all fit in what
    // is left.
    tb::write_sound_int(path("full/big.wav"), wav16, 2, 44100, pcm16_frames(10000, 2)); // 40 KB of 64
    tb::Run r = split(path("full/big.wav"));
    // The whole listing is printed before the write fails on the first output, so the names are
    // printed before any data is written.
    EXPECT_EQ(r.out, "Input file : " + path("full/big") + "\nOutput files :\n    " + path("full/big_00.wav") +
                         "\n    " + path("full/big_01.wav") + "\n\nError : Not able to write output file '" +
                         path("full/big_00.wav") + "'\nSystem error : No space left on device.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Chansplit, FailedCloseOfAnOutputEndsWithStatusOne)
{
    tb::write_sound_int(path("a.wav"), wav16, 3, 8000, pcm16_frames(100, 3));
    tb::RunSpec setup;
    setup.argv = {"chansplit", "a.wav"};
    setup.cwd = dir;
    // The fault hits only the first close of the resolved path of a_01.wav. The error message
    // names the output as it was listed.
    setup.env = tb::fault_env(tb::Fault{.call = "close", .nth = 1, .path = tb::real_path(dir) + "/a_01.wav"});
    tb::Run r = tb::run(prog("chansplit"), setup);
    EXPECT_EQ(r.out, "Input file : a\nOutput files :\n    a_00.wav\n    a_01.wav\n    a_02.wav\n"
                     "\nError : Not able to close output file 'a_01.wav'\nSystem error : Input/output error.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tb::read_sound_int(path("a_02.wav")).info.frames, 100); // the others are still closed
}

TEST_P(Chansplit, FailedWriteOfAFinalHeaderEndsWithStatusOne)
{
    // The header with the true length is the last write to each output, made
    // inside libsndfile's close; when it fails, the split failed.
    tb::write_sound_int(path("a.wav"), wav16, 3, 8000, pcm16_frames(100, 3));
    tb::RunSpec setup;
    setup.argv = {"chansplit", "a.wav"};
    setup.cwd = dir;
    const std::string out = tb::real_path(dir) + "/a_01.wav";
    // A clean run first counts the writes to a_01.wav. Using that count as nth below makes its
    // last write fail.
    const unsigned long writes = tb::writes_to(prog("chansplit"), setup, out, path("counts"));
    ASSERT_GE(writes, 3u);
    setup.env = tb::fault_env(tb::Fault{.call = "write", .nth = writes, .path = out});
    tb::Run r = tb::run(prog("chansplit"), setup);
    EXPECT_EQ(r.out, "Input file : a\nOutput files :\n    a_00.wav\n    a_01.wav\n    a_02.wav\n"
                     "\nError : Not able to close output file 'a_01.wav'\nSystem error : Input/output error.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tb::read_sound_int(path("a_02.wav")).info.frames, 100); // the others are still closed
}

TEST_P(Chansplit, LostStandardOutputEndsWithStatusOne)
{
    tb::RunSpec setup;
    setup.argv = {"chansplit"};
    // Writing to /dev/full fails. Without arguments the status would be 1 anyway, so the message
    // on standard error is what shows the failure was caught.
    setup.stdout_path = "/dev/full";
    tb::Run r = tb::run(prog("chansplit"), setup);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "chansplit: write error on standard output: No space left on device\n");
}

TB_AUDIO_BUILDS(Chansplit);

} // namespace
