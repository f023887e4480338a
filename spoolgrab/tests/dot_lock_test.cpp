// The dot-lock's name and the process id written in it, as other lockers
// write and read them.
#include <string>

#include <gtest/gtest.h>

#include "dot_lock.h"

namespace {

// Passes the bytes and their count rather than a terminated string, so the parser sees exactly
// what a lock file holds, including the empty case.
pid_t owner_of(const std::string &text) { return dot_lock_owner(text.data(), text.size()); }

TEST(DotLock, NamesTheLockAfterTheInboxEntry)
{
    char out[16];
    ASSERT_TRUE(dot_lock_name("alice", out, sizeof out));
    EXPECT_STREQ(out, "alice.lock");
    // Ten characters plus ".lock" are 15 bytes, and the end makes 16, the whole buffer; the eleven
    // characters at the next line need 17.
    EXPECT_TRUE(dot_lock_name("0123456789", out, sizeof out)); // 15 bytes and the end
    EXPECT_FALSE(dot_lock_name("0123456789a", out, sizeof out));
}

TEST(DotLock, WritesTheProcessIdAsOtherLockersDo)
{
    char out[16];
    ASSERT_EQ(dot_lock_text(20645, out, sizeof out), 6u);
    EXPECT_EQ(std::string(out, 6), "20645\n");
    // Six bytes fit "20645\n" itself but not the end, so the size must exceed the text's length.
    EXPECT_EQ(dot_lock_text(20645, out, 6), 0u) << "no room for the end";
}

TEST(DotLock, ReadsTheProcessIdOrNone)
{
    EXPECT_EQ(owner_of("20645\n"), 20645);
    EXPECT_EQ(owner_of("  20645  \n"), 20645);
    EXPECT_EQ(owner_of("20645"), 20645);
    EXPECT_EQ(owner_of(""), 0) << "empty, as some deliverers leave it";
    EXPECT_EQ(owner_of("\n"), 0);
    EXPECT_EQ(owner_of("0\n"), 0) << "names no process";
    EXPECT_EQ(owner_of("-5\n"), 0);
    EXPECT_EQ(owner_of("12ab\n"), 0);
    EXPECT_EQ(owner_of("12 34\n"), 0);
    EXPECT_EQ(owner_of("2147483647\n"), 2147483647);
    // One past the largest 32-bit signed value reads as no owner instead of wrapping.
    EXPECT_EQ(owner_of("2147483648\n"), 0) << "beyond any process id";
    EXPECT_EQ(owner_of("99999999999999999999\n"), 0);
}

} // namespace
