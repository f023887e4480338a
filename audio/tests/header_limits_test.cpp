// The header limit check at every entry's boundary: the last output that fits
// and the first that does not, counted on every byte the closed file holds.
#include <gtest/gtest.h>

#include <sndfile.h>

#include "header_limits.h"

namespace {

struct Boundary {
    int format;
    int channels;
    sf_count_t header_bytes;
    sf_count_t last_fitting; // frames
};

// Byte limits: header + data + what the close adds (a pad byte after odd
// data, VOC's terminator) at most the limit. Frame limits: the count itself.
const Boundary boundaries[] = {
    {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44, (0xFFFFFFFFLL - 44) / 4},
    // 4294967251 bytes of 8-bit data would need a pad byte past the limit.
    {SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 44, 0xFFFFFFFFLL - 44 - 1},
    {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 44, (0xFFFFFFFFLL - 44 - 1) / 3},
    {SF_FORMAT_WAVEX | SF_FORMAT_PCM_U8, 1, 80, 0xFFFFFFFFLL - 80 - 1},
    {SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 2, 104, (0xFFFFFFFFLL - 104) / 8},
    {SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 1, 54, 0xFFFFFFFFLL - 54 - 1},
    {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 54, (0xFFFFFFFFLL - 54) / 2},
    {SF_FORMAT_SVX | SF_FORMAT_PCM_S8, 1, 106, 0xFFFFFFFFLL - 106},
    {SF_FORMAT_MAT5 | SF_FORMAT_DOUBLE, 1, 264, (0x7FFFFFFFLL - 264) / 8},
    // VOC: the terminator byte libsndfile writes at close.
    {SF_FORMAT_VOC | SF_FORMAT_PCM_16, 1, 42, (0xFFFFFFLL - 42 - 1) / 2},
    {SF_FORMAT_VOC | SF_FORMAT_PCM_U8, 2, 32, (0xFFFFFFLL - 32 - 1) / 2},
    {SF_FORMAT_WVE | SF_FORMAT_ALAW, 1, 16, 0xFFFFFFFFLL},
    {SF_FORMAT_MPC2K | SF_FORMAT_PCM_16, 2, 10, 0xFFFFFFFFLL},
    {SF_FORMAT_XI | SF_FORMAT_DPCM_16, 1, 338, 0xFFFFFFFFLL},
    {SF_FORMAT_HTK | SF_FORMAT_PCM_16, 1, 12, 0x7FFFFFFFLL},
    {SF_FORMAT_MAT4 | SF_FORMAT_PCM_32, 2, 68, 0x7FFFFFFFLL},
    {SF_FORMAT_AVR | SF_FORMAT_PCM_16, 2, 128, 0x7FFFFFFFLL},
    {SF_FORMAT_SDS | SF_FORMAT_PCM_24, 1, 21, 0x1FFFFFLL},
};

TEST(HeaderLimits, EveryEntryFitsAtItsLimitAndNotOneFramePast)
{
    for (const Boundary &b : boundaries) {
        const HeaderLimitCheck at = check_header_limit(b.format, b.channels, b.last_fitting, b.header_bytes);
        ASSERT_NE(at.limit, nullptr) << std::hex << b.format;
        EXPECT_TRUE(at.fits) << std::hex << b.format;
        EXPECT_EQ(at.max_frames, b.last_fitting) << std::hex << b.format;
        EXPECT_FALSE(check_header_limit(b.format, b.channels, b.last_fitting + 1, b.header_bytes).fits)
            << std::hex << b.format;
        EXPECT_TRUE(check_header_limit(b.format, b.channels, 0, b.header_bytes).fits) << std::hex << b.format;
    }
    // Every entry of the table is among the boundaries above.
    for (const int container : {SF_FORMAT_WAV, SF_FORMAT_WAVEX, SF_FORMAT_AIFF, SF_FORMAT_SVX, SF_FORMAT_MAT5,
                                SF_FORMAT_VOC, SF_FORMAT_WVE, SF_FORMAT_MPC2K, SF_FORMAT_XI, SF_FORMAT_HTK,
                                SF_FORMAT_MAT4, SF_FORMAT_AVR, SF_FORMAT_SDS}) {
        bool covered = false;
        for (const Boundary &b : boundaries)
            covered = covered || (b.format & SF_FORMAT_TYPEMASK) == container;
        EXPECT_TRUE(covered) << std::hex << container;
        EXPECT_NE(size_limit_of(container), nullptr) << std::hex << container;
    }
}

TEST(HeaderLimits, ContainersWithWideSizesHaveNoLimit)
{
    for (const int container : {SF_FORMAT_W64, SF_FORMAT_RF64, SF_FORMAT_CAF, SF_FORMAT_FLAC, SF_FORMAT_AU,
                                SF_FORMAT_OGG, SF_FORMAT_RAW}) {
        const HeaderLimitCheck check = check_header_limit(container | SF_FORMAT_PCM_16, 2, SF_COUNT_MAX, 100);
        EXPECT_EQ(check.limit, nullptr) << std::hex << container;
        EXPECT_TRUE(check.fits);
        EXPECT_EQ(check.max_frames, 0);
    }
}

// An encoding whose size depends on the audio is counted at the least it
// takes: 4 bits a sample for IMA ADPCM; one whose size is unknown leaves only
// the header to check.
TEST(HeaderLimits, EncodingsOfUnknownSizeAreCountedAtTheLeast)
{
    const sf_count_t ima = check_header_limit(SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 0, 60).max_frames;
    EXPECT_EQ(ima, (0xFFFFFFFFLL - 60) * 2 - 2); // odd bytes would take a pad byte past the limit
    EXPECT_FALSE(check_header_limit(SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, ima + 1, 60).fits);
    EXPECT_TRUE(check_header_limit(SF_FORMAT_WAV | SF_FORMAT_MPEG_LAYER_III, 1, SF_COUNT_MAX, 100).fits);
    EXPECT_FALSE(check_header_limit(SF_FORMAT_VOC | SF_FORMAT_PCM_16, 1, 0, 0xFFFFFF).fits);
    EXPECT_TRUE(check_header_limit(SF_FORMAT_VOC | SF_FORMAT_PCM_16, 1, 0, 0xFFFFFE).fits);
}

} // namespace
