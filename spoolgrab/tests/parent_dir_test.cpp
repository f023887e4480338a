// The folder whose entry for the destination is synced, and the folder and
// entry through which the inbox is opened.
#include <string>

#include <gtest/gtest.h>

#include "parent_dir.h"

namespace {

std::string parent_of(const char *name)
{
    char out[64];
    return parent_directory(name, out, sizeof out) ? std::string(out) : std::string("(too long)");
}

TEST(ParentDirectory, IsThePartBeforeTheLastSlash)
{
    EXPECT_EQ(parent_of("/var/mail/saved"), "/var/mail");
    EXPECT_EQ(parent_of("mail/saved"), "mail");
    EXPECT_EQ(parent_of("a//b"), "a");
    EXPECT_EQ(parent_of("a/b/"), "a"); // the trailing slash belongs to the file
}

TEST(ParentDirectory, IsTheRootOrTheWorkingFolderAtTheEdges)
{
    EXPECT_EQ(parent_of("/saved"), "/");
    EXPECT_EQ(parent_of("//saved"), "/");
    EXPECT_EQ(parent_of("saved"), ".");
    EXPECT_EQ(parent_of("/"), "/");
}

TEST(ParentDirectory, RefusesAFolderNameThatDoesNotFit)
{
    char out[4];
    EXPECT_TRUE(parent_directory("abc/x", out, sizeof out));
    EXPECT_STREQ(out, "abc");
    EXPECT_FALSE(parent_directory("abcd/x", out, sizeof out));
    EXPECT_FALSE(parent_directory("x", out, 1));
}

std::string entry_of(const char *name)
{
    char out[64];
    return entry_name(name, out, sizeof out) ? std::string(out) : std::string("(too long)");
}

// Opened relative to its folder, the entry finds what the whole name finds.
TEST(EntryName, IsTheLastComponentWithItsTrailingSlashes)
{
    EXPECT_EQ(entry_of("/var/mail/bob"), "bob");
    EXPECT_EQ(entry_of("bob"), "bob");
    EXPECT_EQ(entry_of("a//bob"), "bob");
    EXPECT_EQ(entry_of("a/bob/"), "bob/"); // still refused as a folder would be
    EXPECT_EQ(entry_of("a/bob//"), "bob//");
    EXPECT_EQ(entry_of("a/."), ".");
    EXPECT_EQ(entry_of("/"), "/");
    EXPECT_EQ(entry_of("//"), "//");
    EXPECT_EQ(entry_of(""), "");
    char out[4];
    EXPECT_TRUE(entry_name("x/abc", out, sizeof out));
    EXPECT_FALSE(entry_name("x/abcd", out, sizeof out));
}

} // namespace
