// wavrescue end to end, in both builds: arguments, the marker search, the raw
// copy into W64, refused inputs and outputs, and failures during the copy.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include "sound_fixture.h"
#include "toolbelt_test.h"

namespace {

const std::string banner = std::string("Using ") + sf_version_string() + ".\n\n";

std::string usage_for(const std::string &name)
{
    return "Usage :\n\n  " + name + " <broken wav file> <fixed w64 file>\n\n"
           "Salvages the audio data from WAV files which are more than 4G in length.\n\n" +
           banner;
}

const std::string small_warning = "File is not greater than 4Gig but salvaging anyway.\n";
const std::string searching_data = "Searching for 'data' maker.\n";

std::string le16(unsigned v) { return {char(v & 0xff), char((v >> 8) & 0xff)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

// A PCM WAV header written by hand, so that its size fields can be wrong the
// way those of an overgrown file are; extra chunks go between "fmt " and "data".
std::string wav_header(int channels, int rate, int bits, std::uint32_t data_size,
                       const std::string &extra = "")
{
    const unsigned block = channels * bits / 8;
    std::string fmt = le16(1) + le16(channels) + le32(rate) + le32(rate * block) + le16(block) + le16(bits);
    std::string body = "WAVEfmt " + le32(16) + fmt + extra + "data" + le32(data_size);
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size() + data_size)) + body;
}

struct RawAudio {
    SF_INFO info{};
    std::string bytes;
};

// The audio data of a file exactly as stored.
RawAudio read_raw(const std::string &path)
{
    RawAudio r;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &r.info);
    if (f == nullptr)
        throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    char block[65536];
    sf_count_t n;
    while ((n = sf_read_raw(f, block, sizeof block)) > 0)
        r.bytes.append(block, static_cast<std::size_t>(n));
    sf_close(f);
    return r;
}

std::string salvaged(std::int64_t offset)
{
    return small_warning + searching_data + "Offset to audio data : " + std::to_string(offset) + "\nDone!\n";
}

class Wavrescue : public tb::AudioTest {
protected:
    std::string in, out;
    void SetUp() override
    {
        tb::AudioTest::SetUp();
        in = path("broken.wav");
        out = path("fixed.w64");
    }
    tb::Run rescue(const std::vector<std::string> &env = {})
    {
        tb::RunSpec cmd;
        cmd.argv = {prog("wavrescue"), in, out};
        cmd.env = env;
        return tb::run(prog("wavrescue"), cmd);
    }
    // Salvage a hand-made file and check that the output holds every whole
    // frame after the header, byte for byte.
    void expect_whole_frames_copied(const std::string &header, const std::string &audio, int frame_bytes)
    {
        tb::write_file(in, header + audio);
        tb::Run r = rescue();
        EXPECT_EQ(r.out, salvaged(static_cast<std::int64_t>(header.size())));
        EXPECT_EQ(r.status, 0);
        RawAudio w = read_raw(out);
        EXPECT_EQ(w.info.format, SF_FORMAT_W64 | SF_FORMAT_PCM_16);
        EXPECT_EQ(w.info.frames, static_cast<sf_count_t>(audio.size() / frame_bytes));
        EXPECT_EQ(w.bytes, audio.substr(0, audio.size() - audio.size() % frame_bytes));
    }
};

TEST_P(Wavrescue, PrintsUsageUnlessGivenExactlyTwoNames)
{
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"a.wav"}, {"a.wav", "b.w64", "c"}}) {
        tb::Run r = tb::run(prog("wavrescue"), args);
        EXPECT_EQ(r.out, usage_for("wavrescue"));
        EXPECT_EQ(r.status, 1);
    }
    tb::RunSpec cmd;
    cmd.argv = {"/opt/x/lt-wavrescue"};
    EXPECT_EQ(tb::run(prog("wavrescue"), cmd).out, usage_for("wavrescue"));
    // An empty argv[0] is an empty name, not the built-in one. (Linux gives a
    // program started with no argv at all an empty argv[0] too.)
    cmd.argv = {""};
    EXPECT_EQ(tb::run(prog("wavrescue"), cmd).out, usage_for(""));
}

TEST_P(Wavrescue, SalvagesCanonicalStereoWavAfterTheSizeWarning)
{
    std::vector<int> samples;
    for (int i = 0; i < 2 * 3000; i++)
        samples.push_back((i * 7919 % 65536 - 32768) * 65536);
    tb::write_sound_int(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, samples);
    tb::Run r = rescue();
    EXPECT_EQ(r.out, salvaged(44));
    EXPECT_EQ(r.status, 0);
    tb::SoundInt w = tb::read_sound_int(out);
    EXPECT_EQ(w.info.format, SF_FORMAT_W64 | SF_FORMAT_PCM_16);
    EXPECT_EQ(w.info.channels, 2);
    EXPECT_EQ(w.info.samplerate, 48000);
    EXPECT_EQ(w.samples, samples);
}

TEST_P(Wavrescue, CopiesToTheEndOfTheFileWhateverTheHeaderSizesSay)
{
    const std::string audio = tb::random_bytes(4 * 5000, 3);
    // Sizes that have wrapped: far smaller than the data.
    expect_whole_frames_copied(wav_header(2, 44100, 16, 16), audio, 4);
}

TEST_P(Wavrescue, DropsOnlyTheTrailingPartialFrame)
{
    const std::string audio = tb::random_bytes(4 * 4096 + 3, 4);
    expect_whole_frames_copied(wav_header(2, 44100, 16, 4 * 4096), audio, 4);
}

TEST_P(Wavrescue, EndsNormallyWhenTheDataFillsWholeBuffers)
{
    const std::string audio = tb::random_bytes(4 * 1024 * 3, 5);
    expect_whole_frames_copied(wav_header(2, 44100, 16, 4 * 1024 * 3), audio, 4);
}

TEST_P(Wavrescue, LooksPastLettersThatDoNotBeginTheMarker)
{
    // A rate of 100 Hz puts a 'd' in the format chunk, and a "disp" chunk
    // stands before the data chunk.
    std::string disp = "disp" + le32(8) + "dddddat!";
    expect_whole_frames_copied(wav_header(2, 100, 16, 400, disp), tb::random_bytes(400, 6), 4);
}

TEST_P(Wavrescue, FindsTheMarkerOnlyWithinTheFirst8188Bytes)
{
    // A JUNK chunk moves the marker: at byte 8186 it is found, at 8188 not
    // (chunks keep it at even positions).
    auto header_with_marker_at = [](std::size_t at) {
        std::size_t junk = at - 36 - 8;
        return wav_header(2, 44100, 16, 4000, "JUNK" + le32(junk) + std::string(junk, '\0'));
    };
    const std::string audio = tb::random_bytes(4000, 7);

    tb::write_file(in, header_with_marker_at(8188) + audio);
    tb::Run r = rescue();
    EXPECT_EQ(r.out, small_warning + searching_data + "Error : Could not find data offset.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(tb::file_exists(out));

    expect_whole_frames_copied(header_with_marker_at(8186), audio, 4);
}

// An ID3v2 tag in front of the file (libsndfile skips it): the chunks are
// walked from the RIFF after it, and the offset counts from the file's first
// byte. "data" inside the tag (its word "metadata") is never the data chunk,
// and a tag larger than the 8 KiB looked at (cover art) does not hide the
// header after it.
TEST_P(Wavrescue, SkipsAnId3TagInFrontOfTheFile)
{
    auto id3 = [](std::size_t body_bytes) {
        std::string size;
        for (int shift : {21, 14, 7, 0})
            size += char((body_bytes >> shift) & 0x7f);
        std::string body = "TXXX" + std::string(6, '\0') + "metadata about the recording";
        body.resize(body_bytes, '\0');
        return std::string("ID3\4\0\0", 6) + size + body;
    };
    const std::string audio = tb::random_bytes(4 * 3000, 8);
    const std::string header = wav_header(2, 44100, 16, 4 * 3000);
    for (std::size_t body : {std::size_t{38}, std::size_t{8000}, std::size_t{8300}, std::size_t{300000}}) {
        ::unlink(out.c_str());
        tb::write_file(in, id3(body) + header + audio);
        tb::Run r = rescue();
        EXPECT_EQ(r.out, salvaged(static_cast<std::int64_t>(10 + body + header.size()))) << body;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_raw(out).bytes, audio) << body;
    }
    // A tag whose size runs past the file's end leaves nothing to search.
    ::unlink(out.c_str());
    tb::write_file(in, id3(38).substr(0, 6) + std::string("\x7f\x7f\x7f\x7f", 4) + header + audio);
    tb::Run r = rescue();
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(tb::file_exists(out));
}

// Tags one after another (libsndfile skips each in turn): every tag of the
// chain is skipped, version 2.3 or 2.4, with a footer or unsynchronised, so
// that "data" inside any of them is never the data chunk. Whatever libsndfile
// opens is salvaged whole from the true audio on; a chain that it cannot
// open, or whose last tag runs past the file, salvages nothing.
TEST_P(Wavrescue, SkipsEveryTagOfAChainInFrontOfTheFile)
{
    struct Tag {
        char version;
        unsigned char flags; // 0x80 unsynchronised, 0x10 footer
        std::size_t body;
    };
    auto tag_bytes = [](const Tag &t) {
        std::string size;
        for (int shift : {21, 14, 7, 0})
            size += char((t.body >> shift) & 0x7f);
        std::string body = "TXXX" + std::string(6, '\0') + "metadata: the data of the recording";
        body.resize(t.body, '\0');
        const std::string head = std::string("ID3") + t.version + '\0' + char(t.flags);
        return head + size + body + ((t.flags & 0x10) != 0 ? std::string("3DI") + t.version + '\0' + char(t.flags) + size : "");
    };
    const std::vector<std::vector<Tag>> chains = {
        {{3, 0, 40}},
        {{4, 0x80, 60}},
        {{3, 0, 40}, {4, 0, 9000}},
        {{4, 0, 50}, {3, 0x80, 70}, {4, 0, 30}},
        {{4, 0x10, 50}},
        {{3, 0, 40}, {4, 0x10, 60}, {3, 0, 20}},
    };
    const std::string audio = tb::random_bytes(4 * 3000, 8);
    const std::string header = wav_header(2, 44100, 16, 4 * 3000);
    int salvaged_runs = 0;
    for (const auto &chain : chains) {
        std::string front, label;
        for (const Tag &t : chain) {
            front += tag_bytes(t);
            label += "2." + std::to_string(int(t.version)) + "/" + std::to_string(t.flags) + " ";
        }
        ::unlink(out.c_str());
        tb::write_file(in, front + header + audio);
        SF_INFO info{};
        SNDFILE *f = sf_open(in.c_str(), SFM_READ, &info);
        if (f != nullptr)
            sf_close(f);
        const tb::Run r = rescue();
        if (f != nullptr) {
            salvaged_runs++;
            EXPECT_EQ(r.out, salvaged(static_cast<std::int64_t>(front.size() + header.size()))) << label;
            EXPECT_EQ(r.status, 0) << label;
            EXPECT_EQ(read_raw(out).bytes, audio) << label;
        } else {
            EXPECT_EQ(r.status, 1) << label << "\n" << r.out;
            EXPECT_FALSE(tb::file_exists(out)) << label;
        }
        // The same chain, its last tag running past the end of the file.
        ::unlink(out.c_str());
        std::string past = front + header + audio;
        const std::size_t last = front.size() - tag_bytes(chain.back()).size();
        past.replace(last + 6, 4, "\x7f\x7f\x7f\x7f");
        tb::write_file(in, past);
        const tb::Run overlong = rescue();
        EXPECT_EQ(overlong.status, 1) << label << "past the end\n" << overlong.out;
        EXPECT_FALSE(tb::file_exists(out)) << label << "past the end";
    }
    EXPECT_GE(salvaged_runs, 4) << "libsndfile opened fewer tag chains than expected";
}

TEST_P(Wavrescue, RefusesTheSameFileUnderAnyName)
{
    tb::write_sound(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, tb::test_signal(100, 1));
    const std::string before = tb::read_file(in);
    const std::string error = "Error : Input and output files must be different.\n\n";

    EXPECT_EQ(tb::run(prog("wavrescue"), {in, in}).out, error);
    tb::RunSpec dot;
    dot.argv = {"wavrescue", "broken.wav", "./broken.wav"};
    dot.cwd = dir;
    ASSERT_EQ(::link(in.c_str(), path("hard.wav").c_str()), 0);
    ASSERT_EQ(::symlink(in.c_str(), path("soft.w64").c_str()), 0);
    for (tb::Run r : {tb::run(prog("wavrescue"), dot), tb::run(prog("wavrescue"), {in, path("hard.wav")}),
                      tb::run(prog("wavrescue"), {in, path("soft.w64")})}) {
        EXPECT_EQ(r.out, error);
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(tb::read_file(in), before);
}

TEST_P(Wavrescue, StopsAiffAfterTheOffsetLine)
{
    tb::write_sound(in, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100, tb::test_signal(100, 2));
    const std::size_t ssnd = tb::read_file(in).find("SSND");
    ASSERT_NE(ssnd, std::string::npos);
    tb::Run r = rescue();
    EXPECT_EQ(r.out, small_warning + "Searching for 'SSND' maker.\nOffset to audio data : " +
                         std::to_string(ssnd + 16) + "\nDon't currently support this file type.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(tb::file_exists(out));
}

TEST_P(Wavrescue, RefusesFileTypesWithoutAKnownMarker)
{
    tb::write_sound(in, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 44100, tb::test_signal(100, 1));
    tb::Run r = rescue();
    EXPECT_EQ(r.out, small_warning + "Error : Sorry, don't handle this input file format.\n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(tb::file_exists(out));
}

TEST_P(Wavrescue, RefusesEncodingsThatCannotBeCopiedRaw)
{
    // A-law and ADPCM are outside the table; a big-endian WAV would come out
    // byte-swapped in the little-endian W64 file.
    for (int format : {SF_FORMAT_WAV | SF_FORMAT_ALAW, SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM,
                       SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG}) {
        tb::write_sound(in, format, 1, 8000, tb::test_signal(2000, 1));
        const std::int64_t data = static_cast<std::int64_t>(tb::read_file(in).find("data")) + 8;
        tb::Run r = rescue();
        EXPECT_EQ(r.out, small_warning + searching_data + "Offset to audio data : " + std::to_string(data) +
                             "\nSorry, don't currently support this file encoding type.\n")
            << std::hex << format;
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(tb::file_exists(out));
    }
}

TEST_P(Wavrescue, KeepsEveryTableEncodingAndChannelCount)
{
    const int formats[] = {SF_FORMAT_WAV | SF_FORMAT_PCM_U8, SF_FORMAT_WAV | SF_FORMAT_PCM_24,
                           SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                           SF_FORMAT_WAVEX | SF_FORMAT_DOUBLE};
    for (int format : formats) {
        tb::write_sound(in, format, 3, 22050, tb::test_signal(1500, 3, 9));
        RawAudio before = read_raw(in);
        ASSERT_EQ(rescue().status, 0) << std::hex << format;
        RawAudio after = read_raw(out);
        EXPECT_EQ(after.info.format, SF_FORMAT_W64 | (format & SF_FORMAT_SUBMASK));
        EXPECT_EQ(after.info.channels, 3);
        EXPECT_EQ(after.info.samplerate, 22050);
        EXPECT_EQ(after.bytes, before.bytes) << std::hex << format;
    }
}

TEST_P(Wavrescue, ReportsInputsThatCannotBeOpened)
{
    tb::Run r = tb::run(prog("wavrescue"), {path("missing.wav"), out});
    EXPECT_EQ(r.out, "Error : Not able to open file '" + path("missing.wav") +
                         "' : No such file or directory\n");
    EXPECT_EQ(r.status, 1);

    tb::write_file(in, "not a sound file at all\n");
    r = rescue();
    EXPECT_EQ(r.out, small_warning + "sf_open ('" + in + "') failed : Format not recognised.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(tb::file_exists(out));
}

TEST_P(Wavrescue, ReportsOutputsThatCannotBeCreated)
{
    tb::write_sound(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, tb::test_signal(100, 1));
    const std::string before = small_warning + searching_data + "Offset to audio data : 44\n";
    tb::Run r = tb::run(prog("wavrescue"), {in, path("no/such/dir.w64")});
    EXPECT_EQ(r.out, before + "sf_open ('" + path("no/such/dir.w64") +
                         "') failed : System error : No such file or directory.\n");
    EXPECT_EQ(r.status, 1);
    r = tb::run(prog("wavrescue"), {in, "/dev/full"});
    EXPECT_EQ(r.out, before + "sf_open ('/dev/full') failed : System error : No space left on device.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Wavrescue, FailsWhenTheOutputFilesystemFills)
{
    TB_REQUIRE_ROOT();
    ASSERT_TRUE(tb::mount_tmpfs(path("small"), 64 * 1024));
    out = path("small/fixed.w64");
    tb::write_file(in, wav_header(2, 44100, 16, 200000) + tb::random_bytes(200000, 8));
    tb::Run r = rescue();
    const std::regex expected(small_warning + searching_data + "Offset to audio data : 44\n"
                              "Error : sf_write_raw returned [0-9]+ : System error : No space left on device\\.\n");
    EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
    EXPECT_EQ(r.status, 1);
}

TEST_P(Wavrescue, ReportsLostStandardOutput)
{
    tb::write_sound(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, tb::test_signal(100, 1));
    tb::RunSpec cmd;
    cmd.argv = {"wavrescue", in, out};
    cmd.stdout_path = "/dev/full";
    tb::Run r = tb::run(prog("wavrescue"), cmd);
    EXPECT_EQ(r.err, "wavrescue: write error on standard output: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

// Failures a healthy disk seldom gives, made by the fault-injection library:
// from the first chosen call on, every one.
class WavrescueFaults : public Wavrescue {
protected:
    static std::vector<std::string> inject(const std::string &call, const std::string &path,
                                           void (*more)(tb::Fault &) = nullptr)
    {
        tb::Fault fault;
        fault.call = call;
        fault.path = path;
        fault.nth = 1;
        fault.times = 0;
        if (more != nullptr)
            more(fault);
        return tb::fault_env(fault);
    }
    // The file as the library sees it through /proc/self/fd.
    static std::string real(const std::string &path)
    {
        char resolved[PATH_MAX];
        return ::realpath(path.c_str(), resolved) ? resolved : path;
    }
};

TEST_P(WavrescueFaults, GoesOnPastShortReads)
{
    const std::string audio = tb::random_bytes(4 * 3000 + 1, 10);
    tb::write_file(in, wav_header(2, 44100, 16, 8) + audio);
    tb::Run r = rescue(inject("read", real(in), [](tb::Fault &f) { f.short_bytes = 7; }));
    EXPECT_EQ(r.out, salvaged(44));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_raw(out).bytes, audio.substr(0, 4 * 3000));
}

TEST_P(WavrescueFaults, FailsOnAReadErrorDuringTheCopy)
{
    tb::write_file(in, wav_header(2, 44100, 16, 4 * 3000) + tb::random_bytes(4 * 3000, 11));
    tb::Run r = rescue(inject("read", real(in), [](tb::Fault &f) { f.offset = 44 + 4096; }));
    EXPECT_EQ(r.out, small_warning + searching_data + "Offset to audio data : 44\n"
                                                      "Error : failed read : Input/output error\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_raw(out).info.frames, 1024); // what came before the error, closed properly
}

TEST_P(WavrescueFaults, FailsWhenTheCopyBufferCannotBeAllocated)
{
    // 24-bit, 7 channels: a buffer of 21 * 1024 bytes.
    tb::write_file(in, wav_header(7, 44100, 24, 2100) + tb::random_bytes(2100, 12));
    tb::Run r = rescue(inject("malloc", "", [](tb::Fault &f) { f.size = 21504; }));
    EXPECT_EQ(r.out, small_warning + searching_data + "Offset to audio data : 44\nError : Malloc failed.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(WavrescueFaults, FailsWhenTheOutputCannotBeClosed)
{
    tb::write_file(in, wav_header(2, 44100, 16, 4000) + tb::random_bytes(4000, 13));
    tb::Run r = rescue(inject("close", real(dir) + "/fixed.w64"));
    EXPECT_EQ(r.out, small_warning + searching_data + "Offset to audio data : 44\n"
                                                      "Error : sf_close ('" + out + "') failed : Input/output error\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(WavrescueFaults, FailsWhenTheFinalHeaderCannotBeWritten)
{
    // The header with the true length is the next to last write to the output
    // (closing writes the same bytes once more); when it fails, the file is not done.
    tb::write_file(in, wav_header(2, 44100, 16, 4000) + tb::random_bytes(4000, 14));
    const std::string counts = path("counts");
    tb::Fault counted;
    counted.call = "write";
    counted.path = real(dir) + "/fixed.w64";
    counted.count_file = counts;
    tb::Run r = rescue(tb::fault_env(counted));
    ASSERT_EQ(r.status, 0);
    unsigned long pid = 0, writes = 0;
    std::istringstream(tb::read_file(counts)) >> pid >> writes;
    ASSERT_GE(writes, 3u);
    ::unlink(out.c_str());
    tb::Fault header_write;
    header_write.call = "write";
    header_write.path = counted.path;
    header_write.nth = writes - 1;
    r = rescue(tb::fault_env(header_write));
    EXPECT_EQ(r.out, small_warning + searching_data + "Offset to audio data : 44\n"
                                                      "Error : sf_close ('" + out + "') failed : Input/output error\n");
    EXPECT_EQ(r.status, 1);
}

TB_AUDIO_BUILDS(Wavrescue);
TB_AUDIO_BUILDS(WavrescueFaults);

} // namespace
