// The marker search: where a marker counts as found, and how the search
// reports a file it cannot read.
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

} // namespace
