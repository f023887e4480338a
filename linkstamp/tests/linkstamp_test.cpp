// End-to-end tests of linkstamp on fake bricks: directories given a
// "trusted.gfid" in a scratch folder.
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "toolbelt_test.h"

namespace {

// Built with an explicit length so that zero bytes inside the identifier, as in other_gfid below,
// stay part of its 16 bytes instead of ending the string.
const std::string brick_gfid("\x0a\x1b\x2c\x3d\x4e\x5f\x60\x71\x82\x93\xa4\xb5\xc6\xd7\xe8\xf9", 16);
// The text linkstamp is expected to write for brick_gfid at the front of each record's value,
// before the slash and the base name.
const std::string brick_gfid_text = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
const std::string other_gfid("\x10\x00\x00\x00\x00\x00\x40\x00\x80\x00\x00\x00\x00\x00\x00\x02", 16);
const std::string other_gfid_text = "10000000-0000-4000-8000-000000000002";

const std::string usage_text = "Usage: linkstamp <file-path>\n";

// Recomputes the key the program builds: the prefix, then the seed-0 XXH64 of the exact stored
// value as 16 hexadecimal digits, zero-padded by %016llx; 18 + 16 + 1 = 35 bytes fit in the
// 64-byte buffer.
std::string key_for(const std::string &value)
{
    char key[64];
    std::snprintf(key, sizeof key, "trusted.gfid2path.%016llx",
                  static_cast<unsigned long long>(XXH64(value.data(), value.size(), 0)));
    return key;
}

// The file part is the argument exactly as given, so relative paths appear relative in the
// expected line.
std::string success_line(const std::string &file, const std::string &value)
{
    return "Success. file=" + file + " key=" + key_for(value) + " value=" + value + "\n";
}

// Each test gets a scratch folder of its own; the root check comes before the base SetUp so a
// skipped test does no setup.
class Linkstamp : public tb::TempDirTest {
protected:
    void SetUp() override
    {
        if (!tb::is_root()) {
            GTEST_SKIP() << "needs root (trusted attributes, bind mounts)";
        }
        tb::TempDirTest::SetUp();
    }

    // An empty gfid leaves the folder without trusted.gfid, the parent the refusal tests need.
    // EXPECT rather than ASSERT is used because gtest's ASSERT macros only work in functions
    // returning void.
    std::string make_dir(const std::string &name, const std::string &gfid = "")
    {
        std::string p = path(name);
        EXPECT_EQ(::mkdir(p.c_str(), 0755), 0) << p;
        if (!gfid.empty()) {
            EXPECT_EQ(::lsetxattr(p.c_str(), "trusted.gfid", gfid.data(), gfid.size(), 0), 0) << p;
        }
        return p;
    }

    std::string make_file(const std::string &name)
    {
        tb::write_file(path(name), "data\n");
        return path(name);
    }

    // argv[0] is set to the program name by hand, since the runner takes the binary path
    // separately from the argument list.
    static tb::Run stamp(const std::vector<std::string> &args, const std::string &cwd = "")
    {
        tb::RunSpec cmd;
        cmd.argv.push_back("linkstamp");
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.cwd = cwd;
        return tb::run(tb::bin("linkstamp"), cmd);
    }

    // The gfid2path attributes of a path (not followed), as key=value lines.
    static std::string stamps(const std::string &p)
    {
        // A failed llistxattr returns -1, which makes the loop below run zero times and yields an
        // empty string. The names come back zero-terminated and packed, so each step moves past
        // one name and its zero.
        char names[4096];
        ssize_t n = ::llistxattr(p.c_str(), names, sizeof names);
        std::string out;
        for (ssize_t i = 0; i < n; i += std::string(names + i).size() + 1) {
            std::string key = names + i;
            // rfind at position 0 is a prefix test, so attributes other than the records, such as
            // trusted.gfid on the parent folders, are left out.
            if (key.rfind("trusted.gfid2path.", 0) != 0)
                continue;
            char value[512];
            ssize_t len = ::lgetxattr(p.c_str(), key.c_str(), value, sizeof value);
            // A failed read gives -1, which would be an invalid length, so it is turned into an
            // empty value instead.
            out += key + "=" + std::string(value, len > 0 ? len : 0) + "\n";
        }
        return out;
    }
};

TEST_F(Linkstamp, PrintsUsageUnlessGivenExactlyOnePath)
{
    for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
        tb::Run r = stamp(args);
        EXPECT_EQ(r.err, usage_text);
        EXPECT_EQ(r.out, "");
        // main's -1 reaches the caller as the low eight bits of the exit status, 255.
        EXPECT_EQ(r.status, 255);
    }
}

TEST_F(Linkstamp, RefusesAPathThatDoesNotExist)
{
    make_dir("brick", brick_gfid);
    tb::Run r = stamp({path("brick/missing")});
    EXPECT_EQ(r.err, "Invalid File Path\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
}

// "." and ".." name a directory by its own or its parent's name: a record of
// them would claim a link that does not exist.
TEST_F(Linkstamp, RefusesDotAndDotDotAsTheName)
{
    const std::string brick = make_dir("brick", brick_gfid);
    const std::string sub = make_dir("brick/sub", other_gfid);
    make_dir("brick/sub/inner");
    struct Case {
        std::string arg, cwd;
    };
    // The trailing-slash forms "../" and "..//" are refused like bare ".." because trailing
    // slashes are dropped before the last component is checked.
    for (const Case &c : {Case{".", brick}, Case{"..", sub}, Case{"brick/.", dir}, Case{"brick/sub/..", dir},
                          Case{"brick/sub/../", dir}, Case{"sub/inner/..//", brick}}) {
        tb::Run r = stamp({c.arg}, c.cwd);
        EXPECT_EQ(r.err, "Invalid File Path\n") << c.arg;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 255);
    }
    // The scratch folder is checked as well, since ".." from brick points at it.
    for (const std::string &p : {dir, brick, sub, path("brick/sub/inner")})
        EXPECT_EQ(stamps(p), "") << p;
    // The directory under a name of its own is tagged as before.
    EXPECT_EQ(stamp({"sub/inner/"}, brick).out,
              success_line("sub/inner/", other_gfid_text + "/inner"));
}

// Started with standard descriptors closed, the record is stored just the
// same; a report that cannot be printed fails the run.
TEST_F(Linkstamp, StoresTheRecordWhenStandardDescriptorsAreClosed)
{
    make_dir("brick", brick_gfid);
    const std::string file = make_file("brick/f");
    const std::string value = brick_gfid_text + "/f";
    struct Case {
        const char *closing;
        int status;
    };
    for (const Case &c : {Case{"0<&-", 0}, Case{"2>&-", 0}, Case{"1>&-", 255}, Case{"0<&- 1>&- 2>&-", 255}}) {
        // The record is removed first so that every case stores it afresh; on the first round
        // ENODATA only means that it was not there.
        ASSERT_TRUE(::lremovexattr(file.c_str(), key_for(value).c_str()) == 0 || errno == ENODATA);
        tb::Run r = tb::run_closed(tb::bin("linkstamp"), c.closing, {file});
        EXPECT_EQ(r.status, c.status) << c.closing;
        EXPECT_EQ(stamps(file), key_for(value) + "=" + value + "\n") << c.closing;
        if (c.status == 0) {
            EXPECT_EQ(r.out, success_line(file, value)) << c.closing;
        }
    }
}

TEST_F(Linkstamp, TagsOnceAndThenLeavesTheAttributeAsItIs)
{
    make_dir("brick", brick_gfid);
    std::string file = make_file("brick/take one.wav");
    std::string value = brick_gfid_text + "/take one.wav";

    tb::Run first = stamp({file});
    EXPECT_EQ(first.out, success_line(file, value));
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);
    // The value's exact bytes: no terminating zero is stored.
    EXPECT_EQ(stamps(file), key_for(value) + "=" + value + "\n");

    // Whatever is stored under the key stays, and counts as done.
    ASSERT_EQ(::lsetxattr(file.c_str(), key_for(value).c_str(), "changed", 7, XATTR_REPLACE), 0);
    // With XATTR_CREATE the existing key gives EEXIST. The expected newline comes from puts,
    // because the message text has none of its own.
    tb::Run second = stamp({file});
    EXPECT_EQ(second.out, "Xattr already exists, ignoring..\n");
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(stamps(file), key_for(value) + "=changed\n");
}

TEST_F(Linkstamp, TagsEachHardLinkUnderItsOwnParentAndName)
{
    make_dir("brick", brick_gfid);
    make_dir("brick/music", other_gfid);
    std::string first = make_file("brick/a.flac");
    std::string second = path("brick/music/b.flac");
    ASSERT_EQ(::link(first.c_str(), second.c_str()), 0);

    EXPECT_EQ(stamp({first}).status, 0);
    EXPECT_EQ(stamp({second}).status, 0);
    std::string v1 = brick_gfid_text + "/a.flac", v2 = other_gfid_text + "/b.flac";
    std::string got = stamps(first); // in the filesystem's order
    // Two lines, each made of key, "=", value and "\n", add 4 bytes to the keys and values.
    // Checking the total length proves nothing else was stored.
    EXPECT_EQ(got.size(), (key_for(v1) + v1 + key_for(v2) + v2).size() + 4) << got;
    EXPECT_NE(got.find(key_for(v1) + "=" + v1 + "\n"), std::string::npos) << got;
    EXPECT_NE(got.find(key_for(v2) + "=" + v2 + "\n"), std::string::npos) << got;
}

TEST_F(Linkstamp, AcceptsFourHundredNinetyNineLinksAndRefusesFiveHundred)
{
    make_dir("brick", brick_gfid);
    make_dir("brick/links");
    std::string file = make_file("brick/many");
    // This loop adds links 1 to 498, so together with the original name the file has 499 links,
    // one under the limit.
    for (int i = 1; i < 499; i++)
        ASSERT_EQ(::link(file.c_str(), path("brick/links/" + std::to_string(i)).c_str()), 0);

    tb::Run ok = stamp({file});
    EXPECT_EQ(ok.out, success_line(file, brick_gfid_text + "/many"));
    EXPECT_EQ(ok.status, 0);

    // The 500th link reaches the limit. The refused run goes through links/1 to show that the
    // count belongs to the inode, not to the name given.
    ASSERT_EQ(::link(file.c_str(), path("brick/links/499").c_str()), 0);
    std::string fresh = path("brick/links/1");
    tb::Run refused = stamp({fresh});
    EXPECT_EQ(refused.err, "Number of Hardlink support exceeded. max=500\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.status, 255);
}

TEST_F(Linkstamp, TagsADirectoryAndRefusesOneWithFiveHundredLinks)
{
    make_dir("brick", brick_gfid);
    std::string sub = make_dir("brick/album");
    tb::Run ok = stamp({sub});
    EXPECT_EQ(ok.out, success_line(sub, brick_gfid_text + "/album"));
    EXPECT_EQ(stamps(sub), key_for(brick_gfid_text + "/album") + "=" + brick_gfid_text + "/album\n");

    // 498 subdirectories bring the directory's count to 2 + 498 = 500, the first value refused.
    std::string crowded = make_dir("brick/crowded"); // 2 links, and one per subdirectory
    for (int i = 0; i < 498; i++)
        ASSERT_EQ(::mkdir((crowded + "/" + std::to_string(i)).c_str(), 0755), 0);
    tb::Run refused = stamp({crowded});
    EXPECT_EQ(refused.err, "Number of Hardlink support exceeded. max=500\n");
    EXPECT_EQ(refused.status, 255);
}

TEST_F(Linkstamp, RefusesAParentWithoutASixteenByteIdentifier)
{
    make_dir("plain");
    // With a 16-byte buffer, lgetxattr returns 15 for the short value and fails with ERANGE for
    // the 17-byte one. Both differ from 16, so both are refused.
    make_dir("short", brick_gfid.substr(0, 15));
    make_dir("long", brick_gfid + "x");
    for (const char *parent : {"plain", "short", "long"}) {
        std::string file = make_file(std::string(parent) + "/f");
        tb::Run r = stamp({file});
        EXPECT_EQ(r.err, "Failed to get GFID of parent directory. dir=" + path(parent) + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(stamps(file), "") << "nothing is written before the record is whole";
    }
}

TEST_F(Linkstamp, TakesTheParentOfARelativePathFromTheWorkingDirectory)
{
    make_dir("a", brick_gfid);
    make_dir("a/b", other_gfid);
    make_file("a/b/c");
    make_file("a/top");

    // The parent "a/b" that dirname gives is read relative to the run's working directory.
    tb::Run nested = stamp({"a/b/c"}, dir);
    EXPECT_EQ(nested.out, success_line("a/b/c", other_gfid_text + "/c"));

    tb::Run bare = stamp({"top"}, path("a"));
    EXPECT_EQ(bare.out, success_line("top", brick_gfid_text + "/top"));

    make_file("loose");
    tb::Run outside = stamp({"loose"}, dir);
    // The parent of a bare name is ".", here the scratch folder, which has no trusted.gfid; the
    // message shows "." as dirname gave it.
    EXPECT_EQ(outside.err, "Failed to get GFID of parent directory. dir=.\n");
    EXPECT_EQ(outside.status, 255);
}

TEST_F(Linkstamp, TagsASymbolicLinkItselfNotItsTarget)
{
    make_dir("brick", brick_gfid);
    std::string target = make_file("brick/target");
    std::string link = path("brick/shortcut");
    // The link's target is relative, so it resolves next to the link inside brick.
    ASSERT_EQ(::symlink("target", link.c_str()), 0);

    tb::Run r = stamp({link});
    EXPECT_EQ(r.out, success_line(link, brick_gfid_text + "/shortcut"));
    EXPECT_EQ(stamps(link), key_for(brick_gfid_text + "/shortcut") + "=" + brick_gfid_text + "/shortcut\n");
    EXPECT_EQ(stamps(target), "");
}

// The record names the folder that holds the entry and the entry itself:
// a symbolic link as the parent's last component is read through, a link
// named with trailing slashes is tagged itself, and a path that names no
// entry of any folder is refused.
TEST_F(Linkstamp, RecordsTheFolderThatHoldsTheEntryWhateverThePathShape)
{
    const std::string brick = make_dir("brick", brick_gfid);
    const std::string sub = make_dir("brick/sub", other_gfid);
    const std::string inner_gfid("\x20\x00\x00\x00\x00\x00\x40\x00\x80\x00\x00\x00\x00\x00\x00\x03", 16);
    const std::string inner_gfid_text = "20000000-0000-4000-8000-000000000003";
    make_dir("brick/sub/inner", inner_gfid);
    make_dir("brick/album");
    for (const char *name : {"brick/sub/f", "brick/sub/inner/g", "brick/plain"})
        make_file(name);
    const std::string lnk = path("brick/lnk"), alias = path("brick/alias");
    ASSERT_EQ(::symlink("sub", lnk.c_str()), 0);
    ASSERT_EQ(::symlink("sub", alias.c_str()), 0);
    // On a brick links carry identifiers of their own, which must not be
    // taken for the folder's.
    const std::string link_gfid(16, '\x77');
    // Because each link carries an identifier of its own, reading a link instead of the folder it
    // names would put the wrong identifier in the record and fail the value checks.
    for (const std::string &l : {lnk, alias})
        ASSERT_EQ(::lsetxattr(l.c_str(), "trusted.gfid", link_gfid.data(), link_gfid.size(), 0), 0);

    struct Case {
        std::string arg, cwd;
        std::string value;   // the record; empty when refused
        std::string landing; // where the record lands
        std::string err;
    };
    const std::string invalid = "Invalid File Path\n";
    // The parent brick/lnk is read through "/." and yields sub's identifier. For "alias//" the
    // slashes are dropped, so brick's identifier is used and the record lands on the link itself.
    // "brick/plain/" fails lstat because a file cannot take trailing slashes. The "/" forms have
    // no last component.
    const Case cases[] = {
        {"brick/lnk/f", dir, other_gfid_text + "/f", path("brick/sub/f"), ""},
        {"lnk/inner/g", brick, inner_gfid_text + "/g", path("brick/sub/inner/g"), ""},
        {"alias//", brick, brick_gfid_text + "/alias", alias, ""},
        {path("brick/plain"), "", brick_gfid_text + "/plain", path("brick/plain"), ""},
        {"brick/album/", dir, brick_gfid_text + "/album", path("brick/album"), ""},
        {"brick/plain/", dir, "", "", invalid},
        {"/", "", "", "", invalid},
        {"//", brick, "", "", invalid},
        {"///", "", "", "", invalid},
    };
    for (const Case &c : cases) {
        tb::Run r = stamp({c.arg}, c.cwd);
        EXPECT_EQ(r.err, c.err) << c.arg;
        // An empty expected value marks a case that must be refused without touching stdout.
        if (c.value.empty()) {
            EXPECT_EQ(r.out, "") << c.arg;
            EXPECT_EQ(r.status, 255) << c.arg;
            continue;
        }
        EXPECT_EQ(r.out, success_line(c.arg, c.value)) << c.arg;
        EXPECT_EQ(r.status, 0) << c.arg;
        EXPECT_EQ(stamps(c.landing), key_for(c.value) + "=" + c.value + "\n") << c.arg;
    }
    // Nothing landed on a link read through, nor on what a link named with
    // trailing slashes points to, nor on the root.
    for (const std::string &p : {lnk, sub, brick, std::string("/")})
        EXPECT_EQ(stamps(p), "") << p;
}

TEST_F(Linkstamp, ReportsARefusedAttributeOnTwoLinesWithoutAFinalNewline)
{
    make_dir("brick", brick_gfid);
    make_file("brick/song");
    std::string view = make_dir("readonly");
    // A bind mount becomes read-only only through a second, remount call. Writes through the view
    // then fail with EROFS, while the brick underneath stays writable.
    ASSERT_EQ(::mount(path("brick").c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    tb::Run r = stamp({view + "/song"});
    // The message contains a newline in the middle and none at the end, exactly as the program's
    // format string does.
    EXPECT_EQ(r.err, "Failed to set gfid2path xattr. errno=30\n error=Read-only file system");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 255);
    // Reading through the brick's own path confirms that nothing was stored by the failed run.
    EXPECT_EQ(stamps(path("brick/song")), "");
}

TEST_F(Linkstamp, FailsWhenItsReportCannotBeWritten)
{
    make_dir("brick", brick_gfid);
    std::string file = make_file("brick/song");
    tb::RunSpec cmd;
    cmd.argv = {"linkstamp", file};
    // Every write to /dev/full fails with ENOSPC, so the program's final flush of stdout fails and
    // the run ends with status 255.
    cmd.stdout_path = "/dev/full";
    tb::Run r = tb::run(tb::bin("linkstamp"), cmd);
    EXPECT_EQ(r.err, "linkstamp: write error on standard output: No space left on device\n");
    EXPECT_EQ(r.status, 255);
}

} // namespace
