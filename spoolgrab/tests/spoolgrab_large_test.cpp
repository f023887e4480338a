// spoolgrab on an inbox past 4 GiB: sparse but for a message at its start and
// one across the 4 GiB mark at its end. The destination takes every byte, holes
// written out as zeros: about 4 GiB of free disk.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolbelt_test.h"

namespace {

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

const std::string first_message = "From alice@example.org Tue Dec  8 07:00:00 2026\n"
                                  "Subject: first\n"
                                  "\n"
                                  "At the start of the inbox.\n";
const std::string last_message = "\n\nFrom bob@example.org Tue Dec  8 08:00:00 2026\n"
                                 "Subject: last\n"
                                 "\n"
                                 "Across the 4 GiB mark, at the end of the inbox.\n";
// The last message begins 32 bytes short of 4 GiB.
const std::uint64_t last_at = (std::uint64_t{1} << 32) - 32;

// n bytes of the file open on fd from offset at; fewer where it ends.
std::string read_at(int fd, std::uint64_t at, std::size_t n)
{
    std::string got(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        ssize_t k = ::pread(fd, got.data() + done, n - done, static_cast<off_t>(at + done));
        if (k <= 0)
            break;
        done += static_cast<std::size_t>(k);
    }
    got.resize(done);
    return got;
}

// The offset of the first byte that is not zero in [from, to), or to.
std::uint64_t first_nonzero(int fd, std::uint64_t from, std::uint64_t to)
{
    constexpr std::size_t chunk = 1 << 20;
    for (std::uint64_t at = from; at < to; at += chunk) {
        const std::string got = read_at(fd, at, static_cast<std::size_t>(std::min<std::uint64_t>(chunk, to - at)));
        auto it = std::find_if(got.begin(), got.end(), [](char c) { return c != '\0'; });
        if (it != got.end() || got.empty())
            return at + static_cast<std::uint64_t>(it - got.begin());
    }
    return to;
}

class SpoolgrabLarge : public tb::TempDirTest {};

TEST_F(SpoolgrabLarge, MovesAnInboxPast4GiBWhole)
{
    // The moved inbox is written whole, beside the sparse one.
    if (const std::string why = tb::short_of_space(dir, 9 * gib); !why.empty())
        GTEST_SKIP() << why;

    const std::string inbox = path("inbox"), dest = path("saved");
    tb::write_file(inbox, first_message);
    {
        const int fd = ::open(inbox.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const ssize_t n = ::pwrite(fd, last_message.data(), last_message.size(), static_cast<off_t>(last_at));
        const int error = errno;
        ::close(fd);
        ASSERT_EQ(n, static_cast<ssize_t>(last_message.size())) << std::strerror(error);
    }
    const std::uint64_t size = last_at + last_message.size();
    struct stat sb {};
    ASSERT_EQ(::stat(inbox.c_str(), &sb), 0);
    ASSERT_EQ(static_cast<std::uint64_t>(sb.st_size), size);
    if (const std::string why = tb::not_sparse(inbox); !why.empty())
        GTEST_SKIP() << why;

    tb::RunSpec cmd;
    cmd.argv = {"spoolgrab", inbox, dest};
    cmd.timeout_seconds = 840; // under the test's own time limit, so that a hang is reported here
    const tb::Run r = tb::run(tb::bin("spoolgrab"), cmd);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0) << (r.timed_out ? "timed out" : "");

    ASSERT_EQ(::stat(inbox.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0) << "the inbox is emptied";
    EXPECT_FALSE(tb::file_exists(inbox + ".lock"));
    ASSERT_EQ(::stat(dest.c_str(), &sb), 0);
    ASSERT_EQ(static_cast<std::uint64_t>(sb.st_size), size);
    const int fd = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_at(fd, 0, first_message.size()), first_message);
    EXPECT_EQ(read_at(fd, last_at, last_message.size() + 1), last_message);
    EXPECT_EQ(first_nonzero(fd, first_message.size(), last_at), last_at) << "only zeros between the messages";
    ::close(fd);
}

} // namespace
