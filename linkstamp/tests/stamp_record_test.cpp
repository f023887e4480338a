// Unit tests of cutting a path and building the record.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "stamp_record.h"

namespace {

// The parent as POSIX cuts it, the folder read through it, and the entry
// the attribute goes on, which never ends in a slash.
TEST(SplitPath, CutsParentBaseNameAndEntry)
{
    // Each row gives a path and the four strings split_path must produce from it.
    struct Case {
        const char *path, *parent, *base, *holder, *entry;
    };
    // Trailing slashes go before the cut, so "a/b//" gives parent "a", base "b" and entry "a/b",
    // while an inner "//" stays in the entry. The holder is the parent with "/." added: "/"
    // becomes "//.". A path of slashes alone keeps "/" as its base.
    const Case cases[] = {
        {"a/b/c", "a/b", "c", "a/b/.", "a/b/c"}, {"file", ".", "file", "./.", "file"},
        {"/file", "/", "file", "//.", "/file"},  {"a/b//", "a", "b", "a/.", "a/b"},
        {"lnk/", ".", "lnk", "./.", "lnk"},      {"./x", ".", "x", "./.", "./x"},
        {"a//b", "a", "b", "a/.", "a//b"},       {"/", "/", "/", "//.", "/"},
    };
    for (const Case &c : cases) {
        PathParts parts;
        // ASSERT_TRUE ends the whole test at the first path split_path refuses, so the rows after
        // it go unchecked.
        ASSERT_TRUE(split_path(c.path, parts));
        EXPECT_STREQ(parts.parent, c.parent) << c.path;
        EXPECT_STREQ(parts.base, c.base) << c.path;
        EXPECT_STREQ(parts.holder, c.holder) << c.path;
        EXPECT_STREQ(parts.entry, c.entry) << c.path;
        // The four strings are released for each row before the next row is cut.
        free_path_parts(parts);
    }
}

TEST(NamesALink, RefusesDotDotDotAndTheRootAsTheLastComponent)
{
    // Refused: a last component, once trailing slashes are dropped, of "." or "..", a path of
    // slashes only, and the empty path.
    for (const char *path : {".", "..", "./", "../", "dir/.", "dir/..", "dir/../", "dir/.//", "/..", "a/../..",
                             "/", "//", "///", ""})
        EXPECT_FALSE(names_a_link(path)) << path;
    // Accepted: names that only begin or end with dots, such as "..." or "..x", and names with
    // trailing slashes.
    for (const char *path : {"file", "dir/file", "./file", "../file", "dir/", "dir//", "...", ".x", "..x", "x.",
                             "/x"})
        EXPECT_TRUE(names_a_link(path)) << path;
}

// The bytes run from 00 to ff in order, so each one can be found in the text form as 8-4-4-4-12
// hex groups.
StampRecord record_with_gfid()
{
    StampRecord r;
    const unsigned char gfid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    std::memcpy(r.parent_gfid, gfid, sizeof gfid);
    return r;
}

TEST(BuildRecord, HashesTheStoredValueIntoTheKey)
{
    StampRecord r = record_with_gfid();
    ASSERT_EQ(build_record(r, "song.wav"), RecordResult::ok);
    const std::string value = "00112233-4455-6677-8899-aabbccddeeff/song.wav";
    EXPECT_EQ(std::string(r.value), value);
    EXPECT_EQ(std::string(r.hash_input), value);
    // The key is the prefix followed by the XXH64 of the value with seed 0, as 16 zero-padded
    // lowercase hex digits. That is 35 bytes with the terminator, so 64 is enough.
    char expected_key[64];
    std::snprintf(expected_key, sizeof expected_key, "trusted.gfid2path.%016llx",
                  static_cast<unsigned long long>(XXH64(value.data(), value.size(), 0)));
    EXPECT_STREQ(r.key, expected_key);
}

TEST(BuildRecord, StoresA255ByteNameWholeAndRefusesALongerOne)
{
    StampRecord r = record_with_gfid();
    const std::string longest(255, 'n');
    ASSERT_EQ(build_record(r, longest.c_str()), RecordResult::ok);
    // 36 characters of gfid text, one slash and the 255-byte name make 292.
    EXPECT_EQ(std::strlen(r.value), 36 + 1 + 255u);
    EXPECT_EQ(std::string(r.value).substr(37), longest);

    // A fresh record, so the refusal of 256 bytes is judged on a record that has not been filled
    // before.
    StampRecord s = record_with_gfid();
    EXPECT_EQ(build_record(s, std::string(256, 'n').c_str()), RecordResult::name_too_long);
}

} // namespace
