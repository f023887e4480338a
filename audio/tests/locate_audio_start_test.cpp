// The marker search: where a marker counts as found, and how the search
// reports a file it cannot read.
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "locate_audio_start.h"
#include "toolbelt_test.h"

namespace {

std::int64_t find(const std::string &text, const char *marker = "data")
{
    return find_marker(reinterpret_cast<const unsigned char *>(text.data()), text.size(), marker);
}

TEST(FindMarker, FindsOnlyAMarkerThatBeginsBeforeTheLastFourBytes)
{
    EXPECT_EQ(find(""), -1);
    EXPECT_EQ(find("data"), -1);
    EXPECT_EQ(find("data."), 0);
    EXPECT_EQ(find("....data."), 4);
    EXPECT_EQ(find("....data"), -1);
    EXPECT_EQ(find("dat"), -1);
}

TEST(FindMarker, GoesOnPastBytesThatOnlyStartLikeTheMarker)
{
    EXPECT_EQ(find("d.dadatdata...."), 7);
    EXPECT_EQ(find("dddddata...."), 4);
    EXPECT_EQ(find("SSSN SSND....", "SSND"), 5);
    EXPECT_EQ(find("DATA data", "data"), -1); // the marker's case matters
}

std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A WAV header: RIFF, the given chunks, then the data chunk's marker and size.
std::string riff(const std::string &chunks) { return "RIFF" + le32(0xFFFFFFFF) + "WAVE" + chunks + "data" + le32(0xFFFFFFFF); }
std::string chunk(const std::string &name, const std::string &body) { return name + le32(body.size()) + body; }
const std::string fmt_chunk = chunk("fmt ", std::string("\1\0\2\0\x40\x1f\0\0\0\x7d\0\0\4\0\x10\0", 16));

std::int64_t walk(const std::string &text, bool file_continues = false, const char *marker = "data")
{
    return walk_chunks(reinterpret_cast<const unsigned char *>(text.data()), text.size(), marker, file_continues);
}

TEST(WalkChunks, StepsOverChunksThatHoldTheMarkersWord)
{
    const std::string title = chunk("LIST", "INFO" + chunk("INAM", std::string("A title with data in it\0", 24)));
    EXPECT_EQ(walk(riff(fmt_chunk + title) + "...."), 12 + 24 + 44);
    EXPECT_EQ(walk(riff(chunk("JUNK", "data data data")) + "...."), 12 + 22);

    // Big-endian sizes: RIFX, and an AIFF's FORM with its SSND chunk.
    EXPECT_EQ(walk("RIFX" + be32(99) + "WAVEfmt " + be32(4) + "datadata" + be32(8) + "...."), 24);
    const std::string comm = "COMM" + be32(18) + std::string(18, '\0');
    EXPECT_EQ(walk("FORM" + be32(99) + "AIFF" + comm + "SSND" + be32(8) + "........", false, "SSND"), 38);
}

TEST(WalkChunks, TakesAnOddSizedChunksPadByteUnlessAWriterLeftItOut)
{
    EXPECT_EQ(walk(riff(chunk("odd ", "dat") + std::string(1, '\0')) + "...."), 24);
    EXPECT_EQ(walk(riff(chunk("odd ", "dat")) + "...."), 23);
    EXPECT_EQ(walk(riff(chunk("odd ", "dat") + " ") + "...."), 24); // a printable pad byte
}

TEST(WalkChunks, ABrokenListIsToldApartFromAChunkBeyondWhatWasRead)
{
    EXPECT_EQ(walk(std::string(36, 'x') + "data...."), chunk_list_broken);          // no chunk list
    EXPECT_EQ(walk(riff(chunk("fm\001 ", "x")) + "...."), chunk_list_broken);     // a name that is none
    const std::string big_list = "RIFF" + le32(0) + "WAVE" + chunk("LIST", std::string(20000, 'd')) + "data....";
    EXPECT_EQ(walk(big_list.substr(0, 8192), true), chunk_absent);        // the data chunk lies past what was read
    EXPECT_EQ(walk(big_list.substr(0, 8192), false), chunk_list_broken);  // the file ends inside a chunk

    // The same window as the marker search: a chunk that begins at byte 8187
    // of 8192 is found, at 8188 it is not.
    for (std::size_t at : {8187u, 8188u}) {
        const std::string padded = riff(chunk("JUNK", std::string(at - 20, 'd'))).substr(0, at) + "data" + std::string(100, '\0');
        EXPECT_EQ(walk(padded.substr(0, 8192), true), at == 8187 ? 8187 : chunk_absent) << at;
    }
}

class LocateAudioStart : public tb::TempDirTest {
protected:
    int open_with(const std::string &bytes)
    {
        tb::write_file(path("f"), bytes);
        return ::open(path("f").c_str(), O_RDONLY);
    }
    std::int64_t locate(int fd, int major, std::string &printed)
    {
        testing::internal::CaptureStdout();
        std::int64_t at = locate_audio_start(fd, major);
        std::fflush(stdout);
        printed = testing::internal::GetCapturedStdout();
        return at;
    }
};

TEST_F(LocateAudioStart, AddsTheDistanceFromTheMarkerToTheAudio)
{
    std::string printed;
    int fd = open_with(std::string(36, 'x') + "data" + std::string(100, '\0'));
    ::lseek(fd, 50, SEEK_SET); // the search starts from the beginning wherever the file stands
    EXPECT_EQ(locate(fd, SF_FORMAT_WAV, printed), 44);
    EXPECT_EQ(printed, "Searching for 'data' maker.\n");
    EXPECT_EQ(locate(fd, SF_FORMAT_WAVEX, printed), 44);
    ::close(fd);

    fd = open_with(std::string(40, 'x') + "SSND" + std::string(100, '\0'));
    EXPECT_EQ(locate(fd, SF_FORMAT_AIFF, printed), 56);
    EXPECT_EQ(printed, "Searching for 'SSND' maker.\n");
    ::close(fd);
}

TEST_F(LocateAudioStart, FindsAMarkerThatBeginsWithinTheFirst8188Bytes)
{
    std::string printed;
    int fd = open_with(std::string(8187, 'x') + "data" + std::string(100, '\0'));
    EXPECT_EQ(locate(fd, SF_FORMAT_WAV, printed), 8195);
    ::close(fd);
    fd = open_with(std::string(8188, 'x') + "data" + std::string(100, '\0'));
    EXPECT_EQ(locate(fd, SF_FORMAT_WAV, printed), -1);
    EXPECT_EQ(printed, "Searching for 'data' maker.\nError : Could not find data offset.\n");
    ::close(fd);
}

TEST_F(LocateAudioStart, WalksTheChunkListAndSearchesOnlyWhereItIsBroken)
{
    std::string printed;
    const std::string title = chunk("LIST", "INFO" + chunk("INAM", std::string("A title with data in it\0", 24)));
    int fd = open_with(riff(fmt_chunk + title) + std::string(100, '\0'));
    EXPECT_EQ(locate(fd, SF_FORMAT_WAV, printed), 88);
    ::close(fd);

    // A chunk that is no chunk: the marker is searched for.
    fd = open_with(riff(fmt_chunk + chunk("\x01\x02\x03\x04", "data")) + std::string(100, '\0'));
    EXPECT_EQ(locate(fd, SF_FORMAT_WAV, printed), 12 + 24 + 8 + 8);
    ::close(fd);

    // The data chunk past the first 8 KiB, behind a chunk full of the word:
    // not found, rather than found in the wrong place.
    std::string words;
    while (words.size() < 10000)
        words += "data ";
    fd = open_with(riff(fmt_chunk + chunk("LIST", words)) + std::string(100, '\0'));
    EXPECT_EQ(locate(fd, SF_FORMAT_WAV, printed), -1);
    EXPECT_EQ(printed, "Searching for 'data' maker.\nError : Could not find data offset.\n");
    ::close(fd);
}

TEST_F(LocateAudioStart, ReportsWhatItCannotDo)
{
    std::string printed;
    int fd = open_with("data....");
    EXPECT_EQ(locate(fd, SF_FORMAT_FLAC, printed), -1);
    EXPECT_EQ(printed, "Error : Sorry, don't handle this input file format.\n\n");
    ::close(fd);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_EQ(locate(pipe_fds[0], SF_FORMAT_WAV, printed), -1);
    EXPECT_EQ(printed, "lseek failed : Illegal seek\n");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    fd = ::open(dir.c_str(), O_RDONLY); // a directory opens and seeks, but cannot be read
    EXPECT_EQ(locate(fd, SF_FORMAT_WAV, printed), -1);
    EXPECT_EQ(printed, "Searching for 'data' maker.\nError : failed read : Is a directory\n");
    ::close(fd);
}

TEST(Id3Tag, SizeIsSevenBitsOfEachOfFourBytesAfterTheTenByteHeader)
{
    auto tag = [](const std::string &text) {
        return id3_tag_bytes(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    };
    EXPECT_EQ(tag(std::string("ID3\4\0\0\0\0\0\0", 10)), 10u);
    EXPECT_EQ(tag(std::string("ID3\3\0\0\0\0\2\1", 10)), 10u + 257u);
    EXPECT_EQ(tag(std::string("ID3\4\0\0\x7f\x7f\x7f\x7f", 10)), 10u + 0x0fffffffu);
    EXPECT_EQ(tag(std::string("ID3\4\0\0\0\0\0\x81", 10)), 11u); // the top bit of each byte is not counted
    EXPECT_EQ(tag(std::string("ID3\4\0\0\0\0\0", 9)), 0u);      // too short to be a tag
    EXPECT_EQ(tag("RIFF\0\0\0\0WAVE"), 0u);
    EXPECT_EQ(tag(std::string("ID3\4\0\x10\0\0\2\1", 10)), 10u + 257u + 10u); // with its footer
    EXPECT_EQ(tag(std::string("ID3\3\0\x80\0\0\2\1", 10)), 10u + 257u);       // unsynchronised: the same size
}

} // namespace

