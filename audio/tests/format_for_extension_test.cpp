// The output format chosen from a file name's extension and an input's format.
#include <gtest/gtest.h>
#include <sndfile.h>

#include "format_for_extension.h"

namespace {

constexpr int pcm16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16; // an input's format
constexpr int wav24 = 0x10003;                          // what unknown extensions get

TEST(FormatForExtension, FoldsCaseOfTheExtension)
{
    EXPECT_EQ(format_for_extension("out.WAV", pcm16), 0x10002);
    EXPECT_EQ(format_for_extension("out.Wav", pcm16), 0x10002);
    EXPECT_EQ(format_for_extension("out.wav", pcm16), 0x10002);
    EXPECT_EQ(format_for_extension("OUT.FLAC", pcm16), SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
}

TEST(FormatForExtension, AifMatchesEveryExtensionThatBeginsWithIt)
{
    const int aiff = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    EXPECT_EQ(format_for_extension("x.aif", pcm16), aiff);
    EXPECT_EQ(format_for_extension("x.aiff", pcm16), aiff);
    EXPECT_EQ(format_for_extension("x.AIFC", pcm16), aiff);
    EXPECT_EQ(format_for_extension("x.aifanything", pcm16), aiff);
    EXPECT_EQ(format_for_extension("x.ai", pcm16), wav24); // shorter than the prefix
}

TEST(FormatForExtension, GsmAndVoxGiveTheirWholeFormatWhateverTheInput)
{
    EXPECT_EQ(format_for_extension("x.GSM", pcm16), 0x40020);
    EXPECT_EQ(format_for_extension("x.gsm", SF_FORMAT_AIFF | SF_FORMAT_FLOAT), 0x40020);
    EXPECT_EQ(format_for_extension("x.vox", pcm16), 0x40021);
    EXPECT_EQ(format_for_extension("x.vox", SF_FORMAT_WAV | SF_FORMAT_DOUBLE), 0x40021);
}

TEST(FormatForExtension, NameWithoutDotGivesZero)
{
    EXPECT_EQ(format_for_extension("output", pcm16), 0);
    EXPECT_EQ(format_for_extension("", pcm16), 0);
}

TEST(FormatForExtension, EmptyOrUnknownExtensionGives24BitWav)
{
    EXPECT_EQ(format_for_extension("out.", pcm16), wav24);
    EXPECT_EQ(format_for_extension("out.mp3", pcm16), wav24);
    EXPECT_EQ(format_for_extension("out.mp3", SF_FORMAT_WAV | SF_FORMAT_FLOAT), wav24);
    EXPECT_EQ(format_for_extension("out.wavx", pcm16), wav24); // whole rows match only whole
}

TEST(FormatForExtension, DotInDirectoryNameMakesThePathTheExtension)
{
    EXPECT_EQ(format_for_extension("takes.d/out", pcm16), wav24);
    EXPECT_EQ(format_for_extension("/tmp/a.wav/out", pcm16), wav24);
}

TEST(FormatForExtension, OnlyTheFirstFifteenCharactersCount)
{
    EXPECT_EQ(format_for_extension("x.aifxxxxxxxxxxxxxxxxxxxx", pcm16), SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    EXPECT_EQ(format_for_extension("x.wavxxxxxxxxxxxxxxxxxxxx", pcm16), wav24);
    // "wav" padded to 15 characters and more: still not "wav".
    EXPECT_EQ(format_for_extension("x.wav............", pcm16), wav24);
}

TEST(FormatForExtension, PafAndFapCarryTheirEndianness)
{
    EXPECT_EQ(format_for_extension("x.paf", SF_FORMAT_WAV | SF_FORMAT_PCM_24),
              SF_FORMAT_PAF | SF_ENDIAN_BIG | SF_FORMAT_PCM_24);
    EXPECT_EQ(format_for_extension("x.fap", SF_FORMAT_WAV | SF_FORMAT_PCM_24),
              SF_FORMAT_PAF | SF_ENDIAN_LITTLE | SF_FORMAT_PCM_24);
}

TEST(FormatForExtension, DropsTheInputsContainerAndEndianness)
{
    const int input = SF_FORMAT_AIFF | SF_FORMAT_PCM_24 | SF_ENDIAN_BIG;
    EXPECT_EQ(format_for_extension("x.wav", input), SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(format_for_extension("x.fap", SF_FORMAT_RAW | SF_FORMAT_PCM_S8 | SF_ENDIAN_BIG),
              SF_FORMAT_PAF | SF_ENDIAN_LITTLE | SF_FORMAT_PCM_S8);
}

TEST(FormatForExtension, EveryRowGivesItsContainer)
{
    struct Row {
        const char *name;
        int format;
    };
    const Row rows[] = {
        {"a.wav", SF_FORMAT_WAV},     {"a.au", SF_FORMAT_AU},         {"a.snd", SF_FORMAT_AU},
        {"a.raw", SF_FORMAT_RAW},     {"a.svx", SF_FORMAT_SVX},       {"a.nist", SF_FORMAT_NIST},
        {"a.sph", SF_FORMAT_NIST},    {"a.voc", SF_FORMAT_VOC},       {"a.ircam", SF_FORMAT_IRCAM},
        {"a.sf", SF_FORMAT_IRCAM},    {"a.w64", SF_FORMAT_W64},       {"a.mat", SF_FORMAT_MAT4},
        {"a.mat4", SF_FORMAT_MAT4},   {"a.mat5", SF_FORMAT_MAT5},     {"a.pvf", SF_FORMAT_PVF},
        {"a.xi", SF_FORMAT_XI},       {"a.htk", SF_FORMAT_HTK},       {"a.sds", SF_FORMAT_SDS},
        {"a.avr", SF_FORMAT_AVR},     {"a.wavex", SF_FORMAT_WAVEX},   {"a.sd2", SF_FORMAT_SD2},
        {"a.flac", SF_FORMAT_FLAC},   {"a.caf", SF_FORMAT_CAF},       {"a.wve", SF_FORMAT_WVE},
        {"a.prc", SF_FORMAT_WVE},     {"a.ogg", SF_FORMAT_OGG},       {"a.oga", SF_FORMAT_OGG},
        {"a.mpc", SF_FORMAT_MPC2K},   {"a.rf64", SF_FORMAT_RF64},
    };
    for (const Row &r : rows)
        EXPECT_EQ(format_for_extension(r.name, SF_FORMAT_PCM_16), r.format | SF_FORMAT_PCM_16) << r.name;
}

} // namespace
