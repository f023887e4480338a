// The audio programs that read samples, in both builds, on the shapes real
// files have: FLAC files with a tag or padding after their last frame, loud
// MP3 and Opus streams that overshoot full scale, a raw input whose type came
// from its name, and a WAV file whose title holds the word "data".
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include <sndfile.h>

#include "audio_reads.h"
#include "sound_fixture.h"
#include "toolbelt_test.h"

namespace {

constexpr int flac16 = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
constexpr int wav32 = SF_FORMAT_WAV | SF_FORMAT_PCM_32;

// An ID3v1 tag as taggers append it, and the zero padding some leave instead.
const std::string id3v1_tag = "TAG" + std::string("A title with data in it") + std::string(102, ' ');
const std::string zero_padding(4096, '\0');

std::vector<int> ints_of(const std::string &path) { return tb::read_sound_int(path).samples; }

// One channel of interleaved samples.
std::vector<int> channel_of(const std::vector<int> &samples, int channels, int k)
{
    std::vector<int> out;
    for (std::size_t i = k; i < samples.size(); i += channels)
        out.push_back(samples[i]);
    return out;
}

bool can_write(int format, int samplerate)
{
    SF_INFO info{};
    info.format = format;
    info.channels = 1;
    info.samplerate = samplerate;
    return sf_format_check(&info) == SF_TRUE;
}

// Half a second of a 440 Hz wave of the given peak, its flanks steep enough
// that a lossy coder rings past the peak: at 1.0 the decoded samples overshoot
// full scale on every half-wave.
std::vector<double> loud_wave(std::size_t frames, int channels, int samplerate, double peak)
{
    std::vector<double> v;
    for (std::size_t i = 0; i < frames; i++) {
        const double s = std::sin(static_cast<double>(i) * 2 * M_PI * 440 / samplerate);
        const double sample = peak * (s > 0 ? 1 : -1) * std::fmin(1.0, std::fabs(s) * 4);
        for (int c = 0; c < channels; c++)
            v.push_back(c % 2 ? -sample : sample);
    }
    return v;
}

class RealFiles : public tb::AudioTest {
protected:
    tb::Run run_in_dir(const std::string &program, const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {})
    {
        tb::RunSpec cmd;
        cmd.argv = {program};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.cwd = dir;
        cmd.env = env;
        cmd.timeout_seconds = 30;
        return tb::run(prog(program), cmd);
    }
    // A FLAC file of frames frames, with tail appended after its last frame.
    void write_flac(const std::string &name, int channels, std::size_t frames, const std::string &tail, unsigned seed)
    {
        tb::write_sound(path(name), flac16, channels, 44100, tb::test_signal(frames, channels, seed));
        tb::write_file(path(name), tb::read_file(path(name)) + tail);
    }
};

// 10000 frames end in a block that fills no read, so that the frames that
// come with the decoder's complaint are the ones that would be lost.
TEST_P(RealFiles, TagOrPaddingAfterTheLastFlacFrameEndsTheAudioWithEveryFrameKept)
{
    for (const std::string &tail : {id3v1_tag, zero_padding}) {
        SCOPED_TRACE(tail.size());
        write_flac("clean.flac", 1, 10000, "", 1);
        write_flac("a.flac", 1, 10000, tail, 1);
        write_flac("b.flac", 1, 7000, tail, 2);
        write_flac("st.flac", 2, 10000, tail, 3);
        const std::vector<int> a = ints_of(path("clean.flac")), b = ints_of(path("b.flac"));

        for (const auto &args : {std::vector<std::string>{"a.flac", "clean.flac"}, {"clean.flac", "a.flac"}}) {
            tb::Run r = run_in_dir("pcmdiff", args);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 0);
        }

        tb::Run r = run_in_dir("chanmerge", {"a.flac", "b.flac", "-o", "merged.flac"});
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(r.status, 0);
        const std::vector<int> merged = ints_of(path("merged.flac"));
        ASSERT_EQ(merged.size(), 2 * a.size());
        EXPECT_EQ(channel_of(merged, 2, 0), a);
        std::vector<int> padded_b = b;
        padded_b.resize(a.size(), 0);
        EXPECT_EQ(channel_of(merged, 2, 1), padded_b);

        r = run_in_dir("chansplit", {"st.flac"});
        EXPECT_EQ(r.out, "Input file : st\nOutput files :\n    st_00.flac\n    st_01.flac\n");
        ASSERT_EQ(r.status, 0);
        const std::vector<int> st = tb::read_sound_int(path("st.flac")).samples;
        EXPECT_EQ(ints_of(path("st_00.flac")), channel_of(st, 2, 0));
        EXPECT_EQ(ints_of(path("st_01.flac")), channel_of(st, 2, 1));

        r = run_in_dir("audjoin", {"a.flac", "b.flac", "joined.flac"});
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(r.status, 0);
        std::vector<int> both = a;
        both.insert(both.end(), b.begin(), b.end());
        EXPECT_EQ(ints_of(path("joined.flac")), both);
    }
}

// A complaint before the frames the file says it holds, or one that more
// audio follows, is damage inside the audio: still a read error.
TEST_P(RealFiles, FlacDamagedInsideItsAudioIsStillAReadError)
{
    write_flac("clean.flac", 1, 50000, "", 1);
    const std::string clean = tb::read_file(path("clean.flac"));
    std::string damaged = clean;
    for (std::size_t i = clean.size() / 2; i < clean.size() / 2 + 200; i++)
        damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    tb::write_file(path("damaged.flac"), damaged);
    tb::write_file(path("cut.flac"), clean.substr(0, clean.size() / 2));

    for (const char *bad : {"damaged.flac", "cut.flac"}) {
        SCOPED_TRACE(bad);
        tb::Run r = run_in_dir("pcmdiff", {"clean.flac", bad});
        EXPECT_EQ(r.out, std::string("Error reading ") + bad + ".\n");
        EXPECT_EQ(r.status, 1);

        r = run_in_dir("chanmerge", {bad, "clean.flac", "-o", "merged.wav"});
        EXPECT_EQ(r.out.rfind(std::string("\nError : Not able to read input file '") + bad + "'\nError : ", 0), 0u)
            << r.out;
        EXPECT_EQ(r.status, 1);

        r = run_in_dir("audjoin", {"clean.flac", bad, "joined.flac"});
        EXPECT_EQ(r.out.rfind(std::string("\nError : Not able to read input file ") + bad + ".\nError : ", 0), 0u)
            << r.out;
        EXPECT_EQ(r.status, 1);
    }
}

// A tagged FLAC file on a disk that fails part-way: the system's failure is
// no end of the audio.
TEST_P(RealFiles, FailingReadOfATaggedFlacIsStillAnError)
{
    write_flac("a.flac", 1, 50000, id3v1_tag, 1);
    write_flac("b.flac", 1, 50000, id3v1_tag, 1);
    const std::string middle = std::to_string(tb::read_file(path("b.flac")).size() / 2);
    tb::Fault failing_reads; // every read of b.flac past its middle
    failing_reads.call = "read";
    failing_reads.nth = 1;
    failing_reads.times = 0;
    failing_reads.offset = std::stoll(middle);
    failing_reads.path = tb::real_path(path("b.flac"));
    const std::vector<std::string> failing = tb::fault_env(failing_reads);
    tb::Run r = run_in_dir("pcmdiff", {"a.flac", "b.flac"}, failing);
    EXPECT_EQ(r.out, "Error reading b.flac.\n");
    EXPECT_EQ(r.status, 1);

    r = run_in_dir("chanmerge", {"a.flac", "b.flac", "-o", "merged.wav"}, failing);
    EXPECT_EQ(r.out, "\nError : Not able to read input file 'b.flac'\nSystem error : Input/output error.\n");
    EXPECT_EQ(r.status, 1);

    r = run_in_dir("audjoin", {"a.flac", "b.flac", "joined.flac"}, failing);
    EXPECT_EQ(r.out, "\nError : Not able to read input file b.flac.\nSystem error : Input/output error.\n");
    EXPECT_EQ(r.status, 1);
}

struct LossyCase {
    const char *name;
    int format;
    int samplerate;
};

// Loud MP3 and Opus inputs moved as 32-bit ints: beyond full scale each sample
// takes the end of the range on its own side, and within it the value that
// libsndfile's own int read gives. A 32-bit output keeps the ints exactly.
TEST_P(RealFiles, LoudMp3AndOpusInputsSaturateInsteadOfWrapping)
{
    const LossyCase cases[] = {{"loud.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100},
                               {"loud.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000}};
    for (const LossyCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!can_write(c.format, c.samplerate)) {
            ADD_FAILURE() << "this libsndfile cannot write " << c.name;
            continue;
        }
        tb::write_sound(path(c.name), c.format, 1, c.samplerate, loud_wave(c.samplerate / 2, 1, c.samplerate, 1.0));
        tb::write_sound(path("quiet.mp3"), SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 44100,
                        loud_wave(22050, 1, 44100, 0.5));
        tb::write_sound_int(path("silence32.wav"), wav32, 1, c.samplerate, {});

        // What the decoder gives: as doubles, and as libsndfile's own ints.
        const tb::Sound decoded = tb::read_sound(path(c.name));
        const std::vector<int> library_ints = ints_of(path(c.name));
        ASSERT_EQ(library_ints.size(), decoded.samples.size());
        std::vector<int> expected;
        std::size_t beyond = 0;
        for (std::size_t i = 0; i < decoded.samples.size(); i++) {
            const double d = decoded.samples[i];
            expected.push_back(full_scale_int(d));
            if (std::fabs(d) >= 1.0)
                beyond++;
            else
                ASSERT_EQ(expected[i], library_ints[i]) << "sample " << i << " within full scale";
        }
        ASSERT_GT(beyond, 100u) << "the fixture does not overshoot";

        tb::Run r = run_in_dir("chanmerge", {c.name, "silence32.wav", "-o", "merged.wav"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(channel_of(ints_of(path("merged.wav")), 2, 0), expected);

        r = run_in_dir("audjoin", {"silence32.wav", c.name, "quiet.mp3", "joined.wav"});
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<int> joined = expected;
        const std::vector<int> quiet = tb::read_sound_int(path("quiet.mp3")).samples;
        joined.insert(joined.end(), quiet.begin(), quiet.end()); // in range: as libsndfile reads it
        EXPECT_EQ(ints_of(path("joined.wav")), joined);
    }
}

// chansplit writes the input's own encoding, so its MP3 outputs are coded
// again: a wrapped sample would come back on the wrong side of zero.
TEST_P(RealFiles, ChansplitOfALoudMp3KeepsEverySampleOnItsSide)
{
    const int mp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    if (!can_write(mp3, 44100))
        GTEST_FAIL() << "this libsndfile cannot write MP3";
    tb::write_sound(path("st.mp3"), mp3, 2, 44100, loud_wave(44100, 2, 44100, 1.0));
    tb::Run r = run_in_dir("chansplit", {"st.mp3"});
    ASSERT_EQ(r.status, 0) << r.out;
    const tb::Sound in = tb::read_sound(path("st.mp3"));
    for (int k = 0; k < 2; k++) {
        const tb::Sound out = tb::read_sound(path(k == 0 ? "st_00.mp3" : "st_01.mp3"));
        std::size_t loud = 0, opposite = 0;
        for (std::size_t i = 0; i < out.samples.size() && 2 * i + k < in.samples.size(); i++) {
            const double before = in.samples[2 * i + k];
            if (std::fabs(before) > 0.5) {
                loud++;
                opposite += before * out.samples[i] < 0;
            }
        }
        EXPECT_GT(loud, 10000u);
        EXPECT_LT(opposite, loud / 100) << "channel " << k;
    }
}

TEST(FullScaleInt, SaturatesBeyondFullScaleAndRoundsWithin)
{
    EXPECT_EQ(full_scale_int(0.0), 0);
    EXPECT_EQ(full_scale_int(0.5), 1 << 30);
    EXPECT_EQ(full_scale_int(-1.0), INT_MIN);
    EXPECT_EQ(full_scale_int(1.0), INT_MAX);
    EXPECT_EQ(full_scale_int(1.0000001), INT_MAX);
    EXPECT_EQ(full_scale_int(-1.5), INT_MIN);
    EXPECT_EQ(full_scale_int(1e9), INT_MAX);
    EXPECT_EQ(full_scale_int(-HUGE_VAL), INT_MIN);
    EXPECT_EQ(full_scale_int(HUGE_VAL), INT_MAX);
    EXPECT_EQ(full_scale_int(NAN), 0);
    EXPECT_EQ(full_scale_int(3.0 / 2147483648.0), 3);
    EXPECT_EQ(full_scale_int(2.5 / 2147483648.0), 2); // to nearest, ties to even
    // Within full scale, every float sample gives what libsndfile's own
    // conversion of a float decoder's sample gives.
    for (float f : {0.999999940f, -0.999999940f, 0.1234567f, -0.00001f, 0.75f})
        EXPECT_EQ(full_scale_int(f), static_cast<int>(std::lrintf(f * 2147483648.0f))) << f;
}

// After a raw GSM input, whose type libsndfile can tell only from its name,
// the next input is still opened by its own header.
TEST_P(RealFiles, RawInputByNameLeavesTheNextInputToItsOwnHeader)
{
    tb::write_sound(path("a.gsm"), SF_FORMAT_RAW | SF_FORMAT_GSM610, 1, 8000, tb::test_signal(8000, 1, 1));
    tb::write_sound_int(path("b.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000,
                        std::vector<int>(8000, 1000 << 16));

    tb::Run r = run_in_dir("chanmerge", {"a.gsm", "b.wav", "-o", "merged.wav"});
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(channel_of(ints_of(path("merged.wav")), 2, 1), std::vector<int>(8000, 1000 << 16));

    r = run_in_dir("audjoin", {"a.gsm", "b.wav", "joined.gsm"});
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(tb::read_sound(path("joined.gsm")).samples.size(), 16000u);
}

// libsndfile itself writes the title into a LIST chunk ahead of the data.
TEST_P(RealFiles, WavrescueStepsOverATitleWithTheWordDataInIt)
{
    tb::SoundMeta meta;
    meta.strings = {{SF_STR_TITLE, "A title with data in it"}};
    std::vector<int> samples;
    for (int i = 0; i < 2 * 3000; i++)
        samples.push_back((i * 37 % 65536 - 32768) << 16);
    tb::write_sound_int(path("titled.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, samples, &meta);

    tb::Run r = run_in_dir("wavrescue", {"titled.wav", "fixed.w64"});
    EXPECT_EQ(r.out, "File is not greater than 4Gig but salvaging anyway.\nSearching for 'data' maker.\n"
                     "Offset to audio data : 88\nDone!\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ints_of(path("fixed.w64")), samples);
}

TB_AUDIO_BUILDS(RealFiles);

} // namespace
