// wavrescue on a real overgrown file: a WAV header whose sizes have wrapped,
// followed by more than 4 GiB of audio (sparse, apart from real audio at the
// start). Needs about 5 GiB of free disk for the output.
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include <sndfile.h>

#include "toolbelt_test.h"

namespace {

constexpr std::uint64_t gib = 1ull << 30;

std::string le16(unsigned v) { return {char(v & 0xff), char((v >> 8) & 0xff)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

class WavrescueLarge : public tb::AudioTest {};

TEST_P(WavrescueLarge, SalvagesAFileOver4GiBWhoseSizesHaveWrapped)
{
    // The salvaged copy is written whole.
    if (const std::string why = tb::short_of_space(dir, 5 * gib); !why.empty())
        GTEST_SKIP() << why;

    // 16-bit stereo; the file ends with 3 bytes of a partial frame.
    const std::uint64_t size = 4 * gib + (1 << 20) + 44 + 3;
    const std::string input = path("grown.wav"), output = path("fixed.w64");
    const std::string fmt = le16(1) + le16(2) + le32(44100) + le32(44100 * 4) + le16(4) + le16(16);
    const std::string header = "RIFF" + le32(static_cast<std::uint32_t>(size - 8)) + "WAVEfmt " + le32(16) +
                               fmt + "data" + le32(static_cast<std::uint32_t>(size - 44));
    ASSERT_EQ(header.size(), 44u);
    const std::string audio = tb::random_bytes(4 * 100000, 21);
    tb::write_file(input, header + audio);
    ASSERT_EQ(::truncate(input.c_str(), static_cast<off_t>(size)), 0);

    tb::Run r = tb::run(prog("wavrescue"), {input, output});
    EXPECT_EQ(r.out, "Searching for 'data' maker.\nOffset to audio data : 44\nDone!\n");
    EXPECT_EQ(r.status, 0);

    SF_INFO info{};
    SNDFILE *f = sf_open(output.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_W64 | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(static_cast<std::uint64_t>(info.frames), (size - 44) / 4);
    std::string start(audio.size(), '\0');
    EXPECT_EQ(sf_read_raw(f, start.data(), static_cast<sf_count_t>(start.size())),
              static_cast<sf_count_t>(start.size()));
    EXPECT_EQ(start, audio);
    sf_close(f);
}

TB_AUDIO_BUILDS(WavrescueLarge);

} // namespace
