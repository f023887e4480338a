// chanmerge past 4 GiB for real, where no input tells its length in advance
// (two AU streams through FIFOs): a WAV output fails at the write that would
// pass what its header can describe, and what it left is described truly; a
// W64 output of the same audio succeeds. Needs about 4.5 GiB of free disk.
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <sndfile.h>

#include "toolbelt_test.h"

namespace {

constexpr std::uint64_t gib = 1ull << 30;
constexpr std::uint64_t frames = gib + (1 << 16); // per input: 16-bit mono, so stereo output passes 4 GiB

// An AU stream of unknown length, all silence, into a FIFO; it stops when the
// reader goes away.
void feed(const std::string &fifo)
{
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const unsigned char header[24] = {'.', 's', 'n', 'd', 0, 0, 0, 24, 0xff, 0xff, 0xff, 0xff,
                                      0, 0, 0, 3,        0, 0, 0x1f, 0x40, 0, 0, 0, 1};
    static const std::string zeros(1 << 20, '\0');
    bool ok = ::write(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header);
    for (std::uint64_t left = 2 * frames; ok && left > 0;) {
        const std::size_t n = left < zeros.size() ? left : zeros.size();
        const ssize_t w = ::write(fd, zeros.data(), n);
        ok = w > 0;
        left -= ok ? static_cast<std::uint64_t>(w) : 0;
    }
    ::close(fd);
}

class OutputLarge : public tb::AudioTest {
protected:
    tb::Run merge_streams_into(const std::string &output)
    {
        for (const char *name : {"a.au", "b.au"}) {
            ::unlink(path(name).c_str());
            ::mkfifo(path(name).c_str(), 0600);
        }
        std::thread a([&] { feed(path("a.au")); }), b([&] { feed(path("b.au")); });
        const tb::Run r = tb::run(prog("chanmerge"), {path("a.au"), path("b.au"), "-o", output});
        // A run that ended early leaves a feeder waiting for its reader.
        for (const char *name : {"a.au", "b.au"}) {
            const int fd = ::open(path(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
        a.join();
        b.join();
        return r;
    }
};

TEST_P(OutputLarge, WavStopsAtItsHeadersLimitWhereW64GoesOn)
{
    if (const std::string why = tb::short_of_space(dir, 4 * gib + gib / 2); !why.empty())
        GTEST_SKIP() << why;

    const std::string wav = path("big.wav"), w64 = path("big.w64");
    tb::Run r = merge_streams_into(wav);
    EXPECT_EQ(r.out, "\nError : Not able to write output file '" + wav +
                         "'\nError : WAV files hold at most 4294967295 bytes; W64, RF64 and CAF hold more.\n");
    EXPECT_EQ(r.status, 1);
    struct stat st {};
    ASSERT_EQ(::stat(wav.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 0xFFFFFFFFll);
    SF_INFO info{};
    SNDFILE *f = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_close(f);
    EXPECT_EQ(info.frames, (st.st_size - 44) / 4) << "the header describes what the file holds";
    EXPECT_GT(info.frames, static_cast<sf_count_t>(gib - (1 << 20)));
    ::unlink(wav.c_str());

    r = merge_streams_into(w64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    info = SF_INFO{};
    f = sf_open(w64.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_close(f);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(frames));
    EXPECT_EQ(info.channels, 2);
    ::unlink(w64.c_str());
}

TB_AUDIO_BUILDS(OutputLarge);

} // namespace
