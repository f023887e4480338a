// The output format chosen from a file name's extension and an input's format.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "format_for_extension.h"
#include "toolbelt_test.h"

namespace {

constexpr int pcm16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16; // an input's format
constexpr int wav24 = 0x10003;                          // what unknown extensions get

TEST(FormatForExtension, FoldsCaseOfTheExtension)
{
    const int wav16 = SF_FORMAT_WAV | SF_ENDIAN_LITTLE | SF_FORMAT_PCM_16;
    EXPECT_EQ(format_for_extension("out.WAV", pcm16), wav16);
    EXPECT_EQ(format_for_extension("out.Wav", pcm16), wav16);
    EXPECT_EQ(format_for_extension("out.wav", pcm16), wav16);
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
    EXPECT_EQ(format_for_extension("x.wav", input), SF_FORMAT_WAV | SF_ENDIAN_LITTLE | SF_FORMAT_PCM_24);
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
        EXPECT_EQ(format_for_extension(r.name, SF_FORMAT_PCM_16) & ~SF_FORMAT_ENDMASK, r.format | SF_FORMAT_PCM_16)
            << r.name;
}

} // namespace

// Byte order, asked of libsndfile itself: for every major format it writes and
// every encoding it takes there, a tiny file is written with the container's
// own order (SF_ENDIAN_FILE), little-endian and big-endian. A container whose
// little- and big-endian files differ honours a byte order, and libsndfile may
// give it the processor's when none is asked (IRCAM, MAT, NIST, RAW): every
// extension of it must name one, so that no output depends on the machine.
// The order named is the one libsndfile gives a little-endian machine by
// default, so that outputs there keep their bytes.
namespace {

std::string written(const std::string &path, int format)
{
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = format;
    if (!sf_format_check(&info))
        return {};
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return {};
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    const double samples[8] = {0.0, 0.25, -0.5, 0.125, -1.0, 0.75, -0.0625, 0.5};
    sf_writef_double(file, samples, 8);
    sf_close(file);
    const std::string bytes = tb::read_file(path);
    std::remove(path.c_str());
    return bytes;
}

bool little_endian_processor()
{
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

} // namespace

TEST(FormatForExtension, EveryContainerThatCouldTakeTheProcessorsOrderNamesOne)
{
    const std::string dir = tb::make_temp_dir();
    const bool little_cpu = little_endian_processor();
    const int cpu_order = little_cpu ? SF_ENDIAN_LITTLE : SF_ENDIAN_BIG;
    const int other_order = little_cpu ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE;
    int majors = 0, subtypes = 0, pairs = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &majors, sizeof majors);
    sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE_COUNT, &subtypes, sizeof subtypes);
    for (int m = 0; m < majors; m++) {
        SF_FORMAT_INFO major{};
        major.format = m;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &major, sizeof major);
        for (std::size_t row = 0; output_extension(row) != nullptr; row++) {
            const std::string name = std::string("probe.") + output_extension(row);
            if ((format_for_extension(name.c_str(), 0) & SF_FORMAT_TYPEMASK) != major.format)
                continue;
            for (int s = 0; s < subtypes; s++) {
                SF_FORMAT_INFO subtype{};
                subtype.format = s;
                sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &subtype, sizeof subtype);
                const int format = format_for_extension(name.c_str(), subtype.format);
                const int unordered = format & ~SF_FORMAT_ENDMASK;
                const std::string path = dir + "/" + name;
                const std::string by_default = written(path, unordered);
                // Left out: a pair libsndfile does not write, and one whose
                // bytes vary from run to run (an Ogg stream's random serial).
                if (by_default.empty() || written(path, unordered) != by_default)
                    continue;
                pairs++;
                const std::string as_asked = written(path, format);
                const std::string cpu = written(path, unordered | cpu_order);
                const std::string other = written(path, unordered | other_order);
                const bool could_follow_cpu = by_default == cpu && !other.empty() && other != cpu;
                const std::string pair = name + " " + subtype.name;
                EXPECT_FALSE(as_asked.empty()) << pair << ": the order asked is refused";
                if (could_follow_cpu) {
                    EXPECT_NE(format & SF_FORMAT_ENDMASK, 0) << pair << ": no byte order asked";
                }
                // ".fap" is the one extension that names an order of its own:
                // little-endian PAF, where PAF's own is big-endian.
                if (name == "probe.fap")
                    continue;
                if (little_cpu) {
                    EXPECT_TRUE(as_asked == by_default) << pair << ": not what libsndfile writes by default";
                } else if (as_asked != by_default) {
                    std::printf("%s: libsndfile's default here is the processor's order\n", pair.c_str());
                }
            }
        }
    }
    tb::remove_tree(dir);
    EXPECT_GT(pairs, 100);
}
