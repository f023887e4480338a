// The six audio programs, in both builds, on files made to hurt them: empty,
// truncated and corrupted sound files, headers that claim absurd sizes, and
// files that are no sound at all. Each run ends on its own, in time, with
// either a result or a failure status and a message; never a crash or a hang.
// Then inputs whose reads fail part-way, which must not pass for shorter files.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <sndfile.h>

#include "sound_fixture.h"
#include "toolbelt_test.h"

namespace {

std::string le16(unsigned v) { return {char(v & 0xff), char((v >> 8) & 0xff)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
std::string be16(unsigned v) { return {char((v >> 8) & 0xff), char(v & 0xff)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }

// A PCM WAV written by hand so that every field can lie.
std::string wav(unsigned channels, std::uint32_t rate, unsigned bits, std::uint32_t data_size,
                const std::string &data, std::uint32_t fmt_size = 16, std::uint32_t riff_size = 0)
{
    const std::uint32_t block = channels * bits / 8;
    std::string fmt = le16(1) + le16(channels) + le32(rate) + le32(rate * block) + le16(block) + le16(bits);
    std::string body = "WAVEfmt " + le32(fmt_size) + fmt + "data" + le32(data_size) + data;
    return "RIFF" + le32(riff_size ? riff_size : static_cast<std::uint32_t>(body.size())) + body;
}

// An AIFF with a COMM chunk that says what it is told; 44100 Hz as an 80-bit float.
std::string aiff(unsigned channels, std::uint32_t frames, unsigned bits, std::uint32_t ssnd_size, const std::string &data)
{
    const std::string rate("\x40\x0e\xac\x44\x00\x00\x00\x00\x00\x00", 10);
    std::string comm = "COMM" + be32(18) + be16(channels) + be32(frames) + be16(bits) + rate;
    std::string ssnd = "SSND" + be32(ssnd_size) + be32(0) + be32(0) + data;
    std::string body = "AIFF" + comm + ssnd;
    return "FORM" + be32(static_cast<std::uint32_t>(body.size())) + body;
}

struct Hostile {
    std::string name;
    std::string bytes;
    bool must_fail; // nothing in it can be read as sound
};

std::vector<Hostile> hostile_files(const std::string &good_wav)
{
    const std::string samples = tb::random_bytes(4000, 1);
    std::string flipped = good_wav;
    for (std::size_t i = 0; i < 44 && i < flipped.size(); i += 3)
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    return {
        {"empty.wav", "", true},
        {"text.wav", "This is not a sound file at all.\nJust two lines of text.\n", true},
        {"noise.wav", tb::random_bytes(10000, 2), true},
        {"riff-only.wav", "RIFF", true},
        {"cut-in-header.wav", good_wav.substr(0, 30), true},
        {"cut-in-data.wav", good_wav.substr(0, good_wav.size() / 2 + 1), false},
        {"flipped-header.wav", flipped, false},
        {"huge-data-size.wav", wav(2, 44100, 16, 0xFFFFFFF0u, samples), false},
        {"huge-riff-size.wav", wav(2, 44100, 16, 4000, samples, 16, 0xFFFFFFFFu), false},
        {"huge-fmt-size.wav", wav(2, 44100, 16, 4000, samples, 0xFFFFFFF0u), false},
        {"many-channels.wav", wav(65535, 44100, 16, 4000, samples), false},
        {"odd-channels.wav", wav(1000, 44100, 16, 4000, samples), false},
        {"no-channels.wav", wav(0, 44100, 16, 4000, samples), false},
        {"no-rate.wav", wav(2, 0, 16, 4000, samples), false},
        {"no-bits.wav", wav(2, 44100, 0, 4000, samples), false},
        {"huge-bits.wav", wav(2, 44100, 65535, 4000, samples), false},
        {"huge-frames.aiff", aiff(2, 0xFFFFFFFFu, 16, 0xFFFFFFF0u, samples), false},
        {"many-channels.aiff", aiff(65535, 1000, 16, 4008, samples), false},
        {"no-ssnd.aiff", aiff(2, 1000, 16, 8, "").substr(0, 12 + 26), false},
    };
}

class HostileInput : public tb::AudioTest {
protected:
    std::string good;
    std::vector<Hostile> files;

    void SetUp() override
    {
        tb::AudioTest::SetUp();
        if (IsSkipped())
            return;
        good = path("good.wav");
        tb::write_sound(good, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, tb::test_signal(1000, 2));
        files = hostile_files(tb::read_file(good));
        for (const Hostile &h : files)
            tb::write_file(path(h.name), h.bytes);
        // A folder where a sound file is expected.
        ::mkdir(path("folder.wav").c_str(), 0755);
        files.push_back({"folder.wav", "", true});
    }

    // One run on one hostile file: in time, without a signal, and a failure
    // always says something.
    void expect_clean(const std::string &program, const std::vector<std::string> &args, const Hostile &h,
                      bool differs_is_failure = false)
    {
        tb::RunSpec cmd;
        cmd.argv = {program};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.cwd = dir;
        cmd.timeout_seconds = 20;
        const tb::Run r = tb::run(prog(program), cmd);
        const std::string what = program + " on " + h.name;
        ASSERT_FALSE(r.timed_out) << what << " hung";
        ASSERT_EQ(r.signal, 0) << what << " crashed\n" << r.out << r.err;
        EXPECT_TRUE(r.status == 0 || r.status == 1) << what << ": status " << r.status;
        if (r.status != 0) {
            EXPECT_FALSE(r.out.empty() && r.err.empty()) << what << " failed without a message";
        }
        if (h.must_fail && !differs_is_failure) {
            EXPECT_EQ(r.status, 1) << what << " accepted it\n" << r.out;
        }
    }
};

TEST_P(HostileInput, TagpeekReadsOrRefuses)
{
    for (const Hostile &h : files)
        expect_clean("tagpeek", {path(h.name)}, h);
}

TEST_P(HostileInput, ChanmergeReadsOrRefusesEitherInput)
{
    for (const Hostile &h : files) {
        expect_clean("chanmerge", {path(h.name), good, "-o", path("out.wav")}, h);
        expect_clean("chanmerge", {good, path(h.name), "-o", path("out.wav")}, h);
    }
}

TEST_P(HostileInput, ChansplitReadsOrRefuses)
{
    for (const Hostile &h : files)
        expect_clean("chansplit", {h.name}, h);
}

TEST_P(HostileInput, WavrescueSalvagesOrRefuses)
{
    for (const Hostile &h : files)
        expect_clean("wavrescue", {path(h.name), path("out.w64")}, h);
}

TEST_P(HostileInput, PcmdiffComparesOrRefusesEitherFile)
{
    // Status 1 is also the answer "they differ", so that is all it can say.
    for (const Hostile &h : files) {
        expect_clean("pcmdiff", {path(h.name), good}, h, true);
        expect_clean("pcmdiff", {good, path(h.name)}, h, true);
    }
}

TEST_P(HostileInput, AudjoinJoinsOrRefusesEitherInput)
{
    for (const Hostile &h : files) {
        expect_clean("audjoin", {path(h.name), good, path("out.wav")}, h);
        expect_clean("audjoin", {good, path(h.name), path("out.wav")}, h);
    }
}

// A disk that fails part-way through an input: every read of it from the
// middle of its audio on fails with EIO. A short read is no end of the file.
class FailingReads : public tb::AudioTest {
protected:
    tb::Run run_failing(const std::string &program, const std::vector<std::string> &args, const std::string &file)
    {
        char resolved[PATH_MAX];
        tb::RunSpec cmd;
        cmd.argv = {program};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.cwd = dir;
        cmd.timeout_seconds = 20;
        tb::Fault failing_reads; // every read of the file past its first 20,000 bytes
        failing_reads.call = "read";
        failing_reads.nth = 1;
        failing_reads.times = 0;
        failing_reads.offset = 20000;
        failing_reads.path = ::realpath(path(file).c_str(), resolved) ? resolved : "";
        cmd.env = tb::fault_env(failing_reads);
        return tb::run(prog(program), cmd);
    }
    void write_inputs(int channels)
    {
        for (const char *name : {"a.wav", "b.wav"})
            tb::write_sound(path(name), SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, 8000,
                            tb::test_signal(20000, channels));
    }
};

TEST_P(FailingReads, ChanmergeFailsInsteadOfPaddingWithSilence)
{
    write_inputs(1);
    tb::Run r = run_failing("chanmerge", {"a.wav", "b.wav", "-o", "out.wav"}, "a.wav");
    EXPECT_EQ(r.out, "\nError : Not able to read input file 'a.wav'\nSystem error : Input/output error.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(FailingReads, ChansplitFailsInsteadOfEndingTheFilesEarly)
{
    write_inputs(2);
    tb::Run r = run_failing("chansplit", {"a.wav"}, "a.wav");
    EXPECT_EQ(r.out, "Input file : a\nOutput files :\n    a_00.wav\n    a_01.wav\n"
                     "\nError : Not able to read input file 'a.wav'\nSystem error : Input/output error.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(FailingReads, PcmdiffNamesTheFileThatFailedInsteadOfADifference)
{
    write_inputs(1);
    for (const char *failing : {"a.wav", "b.wav"}) {
        tb::Run r = run_failing("pcmdiff", {"a.wav", "b.wav"}, failing);
        EXPECT_EQ(r.out, std::string("Error reading ") + failing + ".\n");
        EXPECT_EQ(r.status, 1);
    }
}

TB_AUDIO_BUILDS(HostileInput);
TB_AUDIO_BUILDS(FailingReads);

} // namespace
