// fssizer end to end: estimates of trees built on a fresh tmpfs (whose sizes are
// known exactly), options and their errors, verbose and debug output, the
// message catalogue, and output that cannot be written.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolbelt_test.h"

namespace {

const std::string usage_text =
    "Usage: fssizer [opts] directory [directory ...]\n"
    "\t-b blocksize (fundamental filesystem blocksize)\n"
    "\t-i logsize (internal log size)\n"
    "\t-e logsize (external log size)\n"
    "\t-v prints more verbose messages\n"
    "\t-V prints version and exits\n"
    "\t-h prints this usage message\n"
    "\n"
    "Note:\tblocksize may have 'k' appended to indicate x1024\n"
    "\tlogsize may also have 'm' appended to indicate (1024 x 1024)\n";

const std::string header =
    "directory                               bsize   blocks    megabytes    logsize\n";

class Fssizer : public tb::TempDirTest {
protected:
    std::string fs; // a tmpfs: directories are 40 bytes plus 20 per entry, data takes 4 KiB pages

    void SetUp() override
    {
        tb::TempDirTest::SetUp();
        ::chmod(dir.c_str(), 0755);
        fs = path("fs");
    }

    void mount_fs()
    {
        ASSERT_TRUE(tb::mount_tmpfs(fs, 16 << 20));
    }

    std::string at(const std::string &name) const { return fs + "/" + name; }

    tb::Run fssizer(const std::vector<std::string> &args, const std::string &cwd = "")
    {
        tb::RunSpec cmd;
        cmd.argv = {"fssizer"};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.cwd = cwd.empty() ? fs : cwd;
        cmd.env = {"LC_ALL=C"};
        return tb::run(tb::bin("fssizer"), cmd);
    }

    void make_dir(const std::string &name) { ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0) << name; }

    // The user nobody may not reach the build folder: a copy in the scratch folder.
    std::string copy_for_nobody() { return tb::copy_for_others(tb::bin("fssizer"), dir); }
    void make_link(const std::string &name, std::size_t target_length)
    {
        ASSERT_EQ(::symlink(std::string(target_length, 'a').c_str(), at(name).c_str()), 0) << name;
    }
    void make_sparse(const std::string &name, off_t size)
    {
        tb::write_file(at(name), "");
        ASSERT_EQ(::truncate(at(name).c_str(), size), 0);
    }

    static struct stat status(const std::string &p)
    {
        struct stat sb{};
        EXPECT_EQ(::lstat(p.c_str(), &sb), 0) << p;
        return sb;
    }

    // t/ with 8 entries (own size 200), a file of 5000 bytes (16 units of 512),
    // a sparse file of 1 MiB (no blocks), an empty file, links with targets of 3
    // and 100 bytes, a FIFO, t/a/b/deep of one byte (8 units), and t/big with
    // 203 empty files (own size 4100). 214 entries, 2093 bytes of paths.
    void build_tree()
    {
        mount_fs();
        make_dir("t");
        tb::write_file(at("t/reg"), std::string(5000, 'x'));
        make_sparse("t/sparse", 1 << 20);
        tb::write_file(at("t/empty"), "");
        ASSERT_EQ(::symlink("reg", at("t/short").c_str()), 0);
        make_link("t/long", 100);
        ASSERT_EQ(::mkfifo(at("t/fifo").c_str(), 0644), 0);
        make_dir("t/a");
        make_dir("t/a/b");
        tb::write_file(at("t/a/b/deep"), "x");
        make_dir("t/big");
        for (int i = 0; i < 203; i++) {
            char name[16];
            std::snprintf(name, sizeof name, "t/big/f%03d", i);
            tb::write_file(at(name), "");
        }
        // The premises of the numbers below.
        ASSERT_EQ(status(at("t")).st_size, 200);
        ASSERT_EQ(status(at("t/a")).st_size, 60);
        ASSERT_EQ(status(at("t/big")).st_size, 4100);
        ASSERT_EQ(status(at("t/reg")).st_blocks, 16);
        ASSERT_EQ(status(at("t/a/b/deep")).st_blocks, 8);
        ASSERT_EQ(status(at("t/sparse")).st_blocks, 0);
        ASSERT_EQ(status(at("t/long")).st_size, 100);
    }
};

// A chain of depth directories, each called name, under the directory top;
// every level but the last holds the files f0, f1, ... and, with side, a
// directory "side" holding the file "x". Made with *at calls only: the path of
// the bottom may be far longer than the system takes.
void make_chain(const std::string &top, int depth, const std::string &name, int files, bool side)
{
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0) << top;
    auto touch = [](int at, const std::string &file) {
        const int f = ::openat(at, file.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(f, 0) << file;
        ::close(f);
    };
    for (int level = 0; level < depth; level++) {
        for (int i = 0; i < files; i++)
            touch(fd, "f" + std::to_string(i));
        if (side) {
            ASSERT_EQ(::mkdirat(fd, "side", 0755), 0);
            touch(fd, "side/x");
        }
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0) << "level " << level;
        ::close(fd);
        fd = next;
    }
    ::close(fd);
}

// Counters common to every block size: 214 entries of 256 bytes, and in
// directory space 2093 bytes of paths + 214 * 24.
constexpr const char tree_counts[] =
    "207 regular files\n"
    "2 symbolic links\n"
    "4 directories\n"
    "1 special files\n";

TEST_F(Fssizer, EstimatesTreeAtDefaultBlockSize)
{
    TB_REQUIRE_ROOT();
    build_tree();
    const tb::Run r = fssizer({"-d", "t"});
    // dirsize: 7229 + 4 directories * 4096 + 4096 more for t/big (4100 >= 4096).
    // fullblocks: reg 2 + sparse 0+1 + deep 1 + long link 1.
    // blocks: 54784/4096 = 13, + 5, + 27709/4096 = 6, + 137, + 214/4096 = 0, + log 1000.
    EXPECT_EQ(r.out, std::string("dirsize=27709\n"
                                 "fullblocks=5\n"
                                 "isize=54784\n") +
                         tree_counts + "t will take about 4.5 megabytes\n"); // 1161 * 4096 bytes
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Fssizer, EstimatesTreeAtSmallerBlockSizesWithInternalLog)
{
    TB_REQUIRE_ROOT();
    build_tree();
    // 1 KiB: dirsize 7229 + 5 * 1024; fullblocks 8 + 1 + 4 + 1;
    // blocks 53 + 14 + 12 + 137 + 0 + 1000 = 1216, 1.1875 MB.
    EXPECT_EQ(fssizer({"-d", "-b", "1k", "t"}).out,
              std::string("dirsize=12349\nfullblocks=14\nisize=54784\n") + tree_counts +
                  "t will take about 1.2 megabytes\n");
    // 512 with a 1 MiB internal log: dirsize 7229 + 5 * 512; fullblocks 16 + 1 + 8 + 1;
    // blocks 107 + 26 + 19 + 137 + 0 + 2048 = 2337.
    EXPECT_EQ(fssizer({"-b", "512", "-i", "1m", "-d", "t"}).out,
              std::string("dirsize=9789\nfullblocks=26\nisize=54784\n") + tree_counts +
                  "t will take about 1.1 megabytes\n");
}

TEST_F(Fssizer, EstimatesTreeAtOddBlockSizeWithExternalLog)
{
    TB_REQUIRE_ROOT();
    build_tree();
    // 100 bytes: t (200) and t/big reach the block size, t/a and t/a/b (60) do not:
    // dirsize 7229 + 6 * 100; fullblocks (8192+99)/100 + 1 + (4096+99)/100 + 1 = 125;
    // blocks 547 + 125 + 78 + 137 + 214/100 = 889, and no log.
    const tb::Run r = fssizer({"-e", "1m", "-b", "100", "-d", "t"});
    EXPECT_EQ(r.out, std::string("dirsize=7829\nfullblocks=125\nisize=54784\n") + tree_counts +
                         "t will take about 0.1 megabytes\n"
                         "\twith the external log using 10485 blocks or about 1.0 megabytes\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Fssizer, VerboseTableAtLargestBlockSize)
{
    TB_REQUIRE_ROOT();
    build_tree();
    // 64 KiB: fullblocks 1 + 1 + 1 + 1; dirsize 7229 + 4 * 65536;
    // blocks 0 + 4 + 4 + 137 + 0 + 1000 = 1145, 71.5625 MB; log 1000 * 65536 bytes.
    const tb::Run r = fssizer({"-v", "-b", "64k", "t", "t/a/b", "missing"});
    EXPECT_EQ(r.out, header +
                         "t                                       65536     1145       71.6MB   65536000\n"
                         // t/a/b: 2 entries, (5 + 24 + 65536) + (10 + 24) bytes: 1 + 1 + 137 + 1000.
                         "t/a/b                                   65536     1139       71.2MB   65536000\n"
                         "missing                                 65536     1137       71.1MB   65536000\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Fssizer, EachArgumentGetsItsOwnCounts)
{
    TB_REQUIRE_ROOT();
    build_tree();
    const tb::Run r = fssizer({"-d", "t/a", "does-not-exist", "t/a"});
    const std::string a = "dirsize=8282\n" // 3 + 24 + 4096, 5 + 24 + 4096, 10 + 24
                          "fullblocks=1\n"
                          "isize=768\n"
                          "1 regular files\n"
                          "0 symbolic links\n"
                          "2 directories\n"
                          "0 special files\n"
                          "t/a will take about 4.5 megabytes\n"; // 0 + 1 + 2 + 137 + 1000
    EXPECT_EQ(r.out, a +
                         "dirsize=0\nfullblocks=0\nisize=0\n0 regular files\n0 symbolic links\n"
                         "0 directories\n0 special files\n"
                         "does-not-exist will take about 4.4 megabytes\n" + // 137 + 1000
                         a);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Fssizer, EmptyDirectoryWithInternalAndExternalLog)
{
    TB_REQUIRE_ROOT();
    mount_fs();
    make_dir("d");
    // 256 bytes of inode, 1 + 24 + 4096 of directory: 0 + 0 + 1 + 137 + 0 (+ 1000).
    EXPECT_EQ(fssizer({"d"}).out, "d will take about 4.4 megabytes\n");
    EXPECT_EQ(fssizer({"-e", "10m", "d"}).out,
              "d will take about 0.5 megabytes\n"
              "\twith the external log using 2560 blocks or about 10.0 megabytes\n");
    // The later "-e" wins; verbose shows the log in bytes and no tail.
    EXPECT_EQ(fssizer({"-e", "1", "-v", "-e", "10m", "d"}).out,
              header + "d                                        4096      138        0.5MB   10485760\n");
}

TEST_F(Fssizer, SingleEntriesAsStartPath)
{
    TB_REQUIRE_ROOT();
    mount_fs();
    make_link("l75", 75);
    make_link("l76", 76);
    make_sparse("sparse", 1 << 20);
    tb::write_file(at("empty"), "");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
    auto counters = [&](const std::string &name, const std::string &bs) {
        const std::string out = fssizer({"-d", "-b", bs, name}).out;
        return out.substr(0, out.find(" will take"));
    };
    const std::string one_link = "0 regular files\n1 symbolic links\n0 directories\n0 special files\n";
    const std::string one_file = "1 regular files\n0 symbolic links\n0 directories\n0 special files\n";
    EXPECT_EQ(counters("l75", "76"), "dirsize=27\nfullblocks=0\nisize=256\n" + one_link + "l75");
    EXPECT_EQ(counters("l76", "76"), "dirsize=27\nfullblocks=1\nisize=256\n" + one_link + "l76");
    EXPECT_EQ(counters("l76", "64k"), "dirsize=27\nfullblocks=1\nisize=256\n" + one_link + "l76");
    EXPECT_EQ(counters("l76", "38"), "dirsize=27\nfullblocks=2\nisize=256\n" + one_link + "l76");
    EXPECT_EQ(counters("sparse", "4096"),
              "dirsize=30\nfullblocks=1\nisize=256\n" + one_file + "sparse");
    EXPECT_EQ(counters("empty", "4096"), "dirsize=29\nfullblocks=0\nisize=256\n" + one_file + "empty");
    EXPECT_EQ(counters("fifo", "4096"),
              "dirsize=28\nfullblocks=0\nisize=256\n"
              "0 regular files\n0 symbolic links\n0 directories\n1 special files\nfifo");
}

// A file past 4 GiB is read by its status like any other: a regular file of
// 2 allocated blocks and a hole. Its size cut to 32 bits (4 KiB) would be
// below its 8 KiB of blocks and lose the block counted for the hole.
TEST_F(Fssizer, CountsASparseFilePast4GiBByItsBlocksAndHole)
{
    TB_REQUIRE_ROOT();
    mount_fs();
    make_dir("t");
    tb::write_file(at("t/huge"), std::string(8192, 'x'));
    const std::uint64_t size = (std::uint64_t{1} << 32) + 4096;
    ASSERT_EQ(::truncate(at("t/huge").c_str(), static_cast<off_t>(size)), 0) << std::strerror(errno);
    const struct stat sb = status(at("t/huge"));
    ASSERT_EQ(static_cast<std::uint64_t>(sb.st_size), size);
    if (const std::string why = tb::not_sparse(at("t/huge")); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(sb.st_blocks, 16);
    ASSERT_EQ(status(at("t")).st_size, 60);
    const tb::Run r = fssizer({"-d", "t"});
    // dirsize: 1 + 24 + 4096 for t, 6 + 24 for t/huge; fullblocks: 2 + 1 for the hole;
    // blocks: 512/4096 = 0, + 3, + 4151/4096 = 1, + 137, + 0, + log 1000 = 1141.
    EXPECT_EQ(r.out, "dirsize=4151\nfullblocks=3\nisize=512\n"
                     "1 regular files\n0 symbolic links\n1 directories\n0 special files\n"
                     "t will take about 4.5 megabytes\n");
    EXPECT_EQ(r.err, ""); // no "Value too large for defined data type"
    EXPECT_EQ(r.status, 0);
}

TEST_F(Fssizer, DirectoryReachingBlockSizeCountsTwice)
{
    TB_REQUIRE_ROOT();
    mount_fs();
    make_dir("two");
    make_dir("three");
    for (const char *name : {"two/a", "two/b", "three/a", "three/b", "three/c"})
        tb::write_file(at(name), "");
    ASSERT_EQ(status(at("two")).st_size, 80);
    ASSERT_EQ(status(at("three")).st_size, 100);
    auto dirsize = [&](const std::string &name) {
        const std::string out = fssizer({"-d", "-b", "100", name}).out;
        return out.substr(0, out.find('\n'));
    };
    EXPECT_EQ(dirsize("two"), "dirsize=185"); // 27 + 100 + 2 * (5 + 24)
    EXPECT_EQ(dirsize("three"), "dirsize=322"); // 29 + 200 + 3 * (7 + 24)
}

TEST_F(Fssizer, StaysOnTheStartFilesystem)
{
    TB_REQUIRE_ROOT();
    mount_fs();
    make_dir("t");
    make_dir("t/other");
    ASSERT_TRUE(tb::mount_tmpfs(at("t/other"), 1 << 20));
    tb::write_file(at("t/other/x"), std::string(9000, 'x'));
    const std::string out = fssizer({"-d", "t"}).out;
    EXPECT_EQ(out, "dirsize=4121\nfullblocks=0\nisize=256\n" // t alone
                   "0 regular files\n0 symbolic links\n1 directories\n0 special files\n"
                   "t will take about 4.4 megabytes\n");
    tb::unmount(at("t/other"));
}

TEST_F(Fssizer, UnreadableStatusCountsUnderNoType)
{
    TB_REQUIRE_ROOT();
    mount_fs();
    make_dir("ns");
    tb::write_file(at("ns/x"), "data");
    tb::write_file(at("ns/y"), "data");
    ASSERT_EQ(::chmod(at("ns").c_str(), 0644), 0); // listable, but no entry's status can be read
    tb::RunSpec cmd;
    cmd.argv = {"fssizer", "-d", "ns"};
    cmd.cwd = fs;
    cmd.env = {"LC_ALL=C"};
    cmd.uid = 65534;
    cmd.gid = 65534;
    const tb::Run r = tb::run(copy_for_nobody(), cmd);
    EXPECT_EQ(r.out, "dirsize=4178\n" // 2 + 24 + 4096, and 4 + 24 for each of x and y
                     "fullblocks=0\nisize=768\n"
                     "0 regular files\n0 symbolic links\n1 directories\n0 special files\n"
                     "ns will take about 4.4 megabytes\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Fssizer, UnreadableDirectoriesCountByTheirOwnStatus)
{
    TB_REQUIRE_ROOT();
    mount_fs();
    make_dir("u");
    make_dir("u/locked");
    tb::write_file(at("u/locked/x"), "data");
    ASSERT_EQ(::chmod(at("u/locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod(at("u").c_str(), 0), 0);
    tb::RunSpec cmd;
    cmd.argv = {"fssizer", "-d", "u/locked", "u"};
    cmd.cwd = fs;
    cmd.env = {"LC_ALL=C"};
    cmd.uid = 65534;
    cmd.gid = 65534;
    tb::Run r = tb::run(copy_for_nobody(), cmd);
    // u/locked cannot be reached past u: it counts for nothing; u itself is
    // counted by its own status.
    EXPECT_EQ(r.out, "dirsize=0\nfullblocks=0\nisize=0\n0 regular files\n0 symbolic links\n"
                     "0 directories\n0 special files\n"
                     "u/locked will take about 4.4 megabytes\n"
                     "dirsize=4121\nfullblocks=0\nisize=256\n0 regular files\n0 symbolic links\n"
                     "1 directories\n0 special files\n"
                     "u will take about 4.4 megabytes\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    ASSERT_EQ(::chmod(at("u").c_str(), 0755), 0);
    cmd.argv = {"fssizer", "-d", "u"};
    r = tb::run(copy_for_nobody(), cmd);
    EXPECT_EQ(r.out, "dirsize=8249\n" // 1 + 24 + 4096, 8 + 24 + 4096: u/locked's contents are not seen
                     "fullblocks=0\nisize=512\n0 regular files\n0 symbolic links\n"
                     "2 directories\n0 special files\n"
                     "u will take about 4.4 megabytes\n");
    EXPECT_EQ(r.status, 0);
}

// 100 levels of 100-byte names: the bottom's path is about 10,000 bytes long,
// and the walk must still see each of the 300 files.
TEST_F(Fssizer, WalksTreeDeeperThanPathMax)
{
    TB_REQUIRE_ROOT();
    mount_fs();
    make_dir("c");
    const std::string name(100, 'n');
    make_chain(at("c"), 100, name, 3, false);
    const tb::Run r = fssizer({"-d", "c"});
    // 101 directories, at level L with a path of 1 + 101 L bytes, and 3 files
    // beside each but the last: 401 entries.
    EXPECT_EQ(r.out, "dirsize=2434521\nfullblocks=0\nisize=102656\n300 regular files\n0 symbolic links\n"
                     "101 directories\n0 special files\nc will take about 6.9 megabytes\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// 100,000 levels: no recursion to run out of stack, and the trees around it
// are estimated as well.
TEST_F(Fssizer, WalksTreeOfAHundredThousandLevels)
{
    TB_REQUIRE_ROOT();
    mount_fs();
    make_dir("c");
    make_dir("e");
    make_chain(at("c"), 100000, "d", 0, false);
    const std::string empty = "dirsize=4121\nfullblocks=0\nisize=256\n0 regular files\n0 symbolic links\n"
                              "1 directories\n0 special files\ne will take about 4.4 megabytes\n";
    const tb::Run r = fssizer({"-d", "e", "c", "e"});
    // 100,001 directories, at level L with a path of 1 + 2 L bytes.
    const std::string chain = "dirsize=10412204121\nfullblocks=0\nisize=25600256\n0 regular files\n"
                              "0 symbolic links\n100001 directories\n0 special files\n"
                              "c will take about 9958.8 megabytes\n";
    EXPECT_EQ(r.out, empty + chain + empty);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal, 0);
}

// With few descriptors the walk holds fewer directories open and finds the
// ones it let go through ".."; the estimate is the same. With none to spare
// for a second directory it reports the tree it could not walk, and still
// estimates the others.
TEST_F(Fssizer, WalksWholeTreeWithFewDescriptors)
{
    TB_REQUIRE_ROOT();
    mount_fs();
    make_dir("c");
    make_chain(at("c"), 60, "d", 1, true);
    make_dir("chain");
    make_chain(at("chain"), 10, "d", 0, false);
    tb::write_file(at("plain"), "");
    const std::string whole = "dirsize=516821\nfullblocks=0\nisize=61696\n120 regular files\n0 symbolic links\n"
                              "121 directories\n0 special files\nc will take about 5.0 megabytes\n";
    EXPECT_EQ(fssizer({"-d", "c"}).out, whole);

    tb::RunSpec cmd;
    cmd.argv = {"sh", "-c", "ulimit -n 10 && exec \"$0\" \"$@\"", tb::bin("fssizer"), "-d", "c"};
    cmd.cwd = fs;
    cmd.env = {"LC_ALL=C"};
    tb::Run r = tb::run("/bin/sh", cmd);
    EXPECT_EQ(r.out, whole);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // Descriptors run out when the third directory is opened: the walk gives
    // one back and goes on holding fewer.
    auto short_of_descriptors = [&](const std::vector<std::string> &args, unsigned long from, long times) {
        tb::RunSpec cmd;
        cmd.argv = {"fssizer"};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.cwd = fs;
        cmd.env = tb::fault_env(tb::Fault{.call = "openat", .nth = from, .times = times, .error = "EMFILE"},
                                {"LC_ALL=C"});
        return tb::run(tb::bin("fssizer"), cmd);
    };
    r = short_of_descriptors({"-d", "c"}, 3, 1);
    EXPECT_EQ(r.out, whole);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // From the fifth on, none is to be had even after giving back all but one.
    r = short_of_descriptors({"missing", "chain", "plain"}, 5, 0);
    EXPECT_EQ(r.out, "missing will take about 4.4 megabytes\n"
                     "plain will take about 4.4 megabytes\n");
    EXPECT_EQ(r.err, "fssizer: chain/d/d/d/d: Too many open files\n");
    EXPECT_EQ(r.status, 1);
}

// An I/O error while listing a directory or reading an entry's status gives
// the path and the reason instead of an estimate that would be too small.
TEST_F(Fssizer, ReportsWalkThatFailsPartWay)
{
    TB_REQUIRE_ROOT();
    build_tree();
    const std::string a = "t/a will take about 4.5 megabytes\n";
    const std::string t = "t will take about 4.5 megabytes\n";
    struct Case {
        const char *call;
        std::string dir;
        std::string message;
    };
    for (const Case &c : {Case{"getdents64", "t/a/b", "fssizer: t/a/b: Input/output error\n"},
                          Case{"fstatat", "t/a/b", "fssizer: t/a/b/deep: Input/output error\n"},
                          Case{"getdents64", "t", "fssizer: t: Input/output error\n"}}) {
        tb::RunSpec cmd;
        cmd.argv = {"fssizer", "t/a", "t", "t/a"};
        cmd.cwd = fs;
        cmd.env = tb::fault_env(tb::Fault{.call = c.call, .nth = 1, .path = tb::real_path(at(c.dir))}, {"LC_ALL=C"});
        const tb::Run r = tb::run(tb::bin("fssizer"), cmd);
        // The first failing call comes in the first walk that reaches the directory.
        EXPECT_EQ(r.out, c.dir == "t" ? a + a : t + a) << c.call << " " << c.dir;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(Fssizer, VerboseCutsLongNamesToColumnWidth)
{
    const std::string name = "a-path-that-is-much-longer-than-the-column/x"; // 44 bytes
    const tb::Run r = fssizer({"-v", name, "-b", "2048"}, dir);
    EXPECT_EQ(r.out, header + "a-path-that-is-much-longer-than-the-col  2048     1137        2.2MB    2048000\n");
    EXPECT_EQ(fssizer({name}, dir).out, name + " will take about 4.4 megabytes\n");
}

TEST_F(Fssizer, ReadsSizeArgumentsInEveryBase)
{
    // A missing start path costs 137 blocks and the log; the bsize column shows the value read.
    EXPECT_EQ(fssizer({"-v", "-b", "0x800", "none"}, dir).out,
              header + "none                                     2048     1137        2.2MB    2048000\n");
    EXPECT_EQ(fssizer({"-v", "-b", "010", "none"}, dir).out,
              header + "none                                        8     1137        0.0MB       8000\n");
    EXPECT_EQ(fssizer({"-v", "-b", "64k", "none"}, dir).out,
              header + "none                                    65536     1137       71.1MB   65536000\n");
    // An internal log that is no number is an empty one.
    EXPECT_EQ(fssizer({"-i", "lots", "none"}, dir).out, "none will take about 0.5 megabytes\n");
}

struct OptionError {
    std::vector<std::string> args;
    std::string message;
};

TEST_F(Fssizer, OptionErrorsPrintUsageAndNothingOnStandardOutput)
{
    const std::vector<OptionError> cases = {
        {{"-b", "65537", "d"}, "blocksize 65537 too large\n"},
        {{"-b", "1m", "d"}, "blocksize 1048576 too large\n"},
        {{"-b", "-1", "d"}, "blocksize 18446744073709551615 too large\n"},
        {{"-b", "0", "d"}, "blocksize 0 too small\n"},
        {{"-b", "x", "d"}, "blocksize 0 too small\n"},
        {{"-b", "4K", "d"}, "blocksize 0 too small\n"},
        {{"-b", "4kb", "d"}, "blocksize 0 too small\n"},
        {{"-i", "1m", "-e", "1m", "d"}, "already have internal log noted, can't have both\n"},
        {{"-e", "1m", "-i", "1m", "d"}, "already have external log noted, can't have both\n"},
        {{"d", "-e", "1", "-i", "1"}, "already have external log noted, can't have both\n"},
        {{"-h", "d"}, ""},
        {{"-v"}, ""},
        {{}, ""},
        {{"-z", "d"}, "fssizer: invalid option -- 'z'\n"},
        {{"d", "-b"}, "fssizer: option requires an argument -- 'b'\n"},
        {{"-z", "-V"}, "fssizer: invalid option -- 'z'\n"},
    };
    for (const OptionError &c : cases) {
        const tb::Run r = fssizer(c.args, dir);
        std::string shown;
        for (const std::string &a : c.args)
            shown += " " + a;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, c.message + usage_text) << shown;
        EXPECT_EQ(r.status, 1) << shown;
    }
}

TEST_F(Fssizer, VersionEndsTheRunAtOnce)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-V"}, {"-V", "-b", "0"}, {"-v", "-V", "-z", "d"}}) {
        const tb::Run r = fssizer(args, dir);
        EXPECT_EQ(r.out, "fssizer version 5.18.0\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Fssizer, NamesItselfByLastPathComponent)
{
    tb::RunSpec cmd;
    cmd.argv = {"/opt/volume-tools/mkfs-size", "-V"};
    EXPECT_EQ(tb::run(tb::bin("fssizer"), cmd).out, "mkfs-size version 5.18.0\n");
    cmd.argv = {"../mkfs-size", "-h"};
    const tb::Run r = tb::run(tb::bin("fssizer"), cmd);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Usage: mkfs-size [opts] directory [directory ...]");
}

TEST_F(Fssizer, ReportsOutputThatCannotBeWritten)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"none"}, {"-V"}, {"-v", "-d", "a", "b"}}) {
        tb::RunSpec cmd;
        cmd.argv = {"fssizer"};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.cwd = dir;
        cmd.env = {"LC_ALL=C"};
        cmd.stdout_path = "/dev/full";
        const tb::Run r = tb::run(tb::bin("fssizer"), cmd);
        EXPECT_EQ(r.err, "fssizer: write error on standard output: No space left on device\n");
        EXPECT_EQ(r.status, 1);
    }
}

// Started with standard descriptors closed, no directory may stand in for a
// standard stream: a closed standard output fails as closed.
TEST_F(Fssizer, ClosedStandardDescriptorsStayClosedStreams)
{
    struct Case {
        const char *closing;
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    for (const Case &c : {Case{"0<&-", {"none"}, "none will take about 4.4 megabytes\n", 0},
                          Case{"2>&-", {"none", "-z"}, "", 1},
                          Case{"2>&-", {"none"}, "none will take about 4.4 megabytes\n", 0},
                          Case{"1>&-", {dir}, "", 1}, Case{"0<&- 1>&- 2>&-", {dir}, "", 1}}) {
        tb::RunSpec cmd;
        cmd.argv = {tb::bin("fssizer")};
        cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
        cmd.cwd = dir;
        cmd.env = {"LC_ALL=C"};
        cmd.closing = c.closing;
        tb::Run r = tb::run(tb::bin("fssizer"), cmd);
        EXPECT_EQ(r.out, c.out) << c.closing;
        EXPECT_EQ(r.status, c.status) << c.closing;
        if (std::string(c.closing) == "1>&-") {
            EXPECT_EQ(r.err, "fssizer: write error on standard output: Bad file descriptor\n");
        }
    }
}

// A catalogue for the "volkit" domain, seen in a private mount namespace in
// place of the system's catalogue folder, so that the system stays untouched.
// A user whose locale is xx_XX.UTF-8 gets the texts of the "xx" catalogue. The
// locale is the C.UTF-8 data under that name: C and C.UTF-8 themselves are the
// POSIX locale, where newer C libraries (Debian 13's) ignore LANGUAGE and every
// program prints its untranslated texts.
TEST_F(Fssizer, TextsComeFromTheMessageCatalogue)
{
    TB_REQUIRE_ROOT();
    if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/msgfmt", X_OK) != 0)
        GTEST_SKIP() << "needs unshare and msgfmt";
    const std::string c_utf8 = "/usr/lib/locale/C.utf8";
    if (::access(c_utf8.c_str(), R_OK) != 0)
        GTEST_SKIP() << "needs the files of the C.UTF-8 locale in " << c_utf8;
    // Compiled locale files are in their machine's byte order: in a root
    // that holds another architecture's (a cross-compiling one), the C
    // library refuses them, and no catalogue can be chosen by locale.
    const locale_t usable = ::newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{});
    if (usable == locale_t{})
        GTEST_SKIP() << "the C library cannot load the C.UTF-8 locale in " << c_utf8
                     << " (another architecture's files?)";
    ::freelocale(usable);
    const std::string locales = path("locales");
    ASSERT_EQ(::mkdir(locales.c_str(), 0755), 0);
    const tb::Run copy = tb::run("/bin/cp", {"-R", c_utf8, locales + "/xx_XX.UTF-8"});
    ASSERT_EQ(copy.status, 0) << copy.err;
    const std::string locale = path("locale");
    ASSERT_EQ(::mkdir(locale.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((locale + "/xx").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((locale + "/xx/LC_MESSAGES").c_str(), 0755), 0);
    tb::write_file(path("volkit.po"),
                   "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                   "msgid \"%s will take about %.1f megabytes\\n\"\n"
                   "msgstr \"%s: about %.1f MiB\\n\"\n\n"
                   "msgid \"blocksize %llu too small\\n\"\n"
                   "msgstr \"block size %llu is too small\\n\"\n\n"
                   "msgid \"%llu special files\\n\"\n"
                   "msgstr \"special: %llu\\n\"\n");
    const tb::Run fmt = tb::run("/usr/bin/msgfmt", {"-o", locale + "/xx/LC_MESSAGES/volkit.mo",
                                                    path("volkit.po")});
    ASSERT_EQ(fmt.status, 0) << fmt.err;
    auto translated = [&](const std::vector<std::string> &args) {
        tb::RunSpec cmd;
        cmd.argv = {"unshare", "-m", "sh", "-c",
                     "mount --bind \"$1\" /usr/share/locale && shift && exec \"$@\"", "sh", locale,
                     tb::bin("fssizer")};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.cwd = dir;
        cmd.env = {"LOCPATH=" + locales, "LC_ALL=xx_XX.UTF-8", "LANGUAGE="};
        return tb::run("/usr/bin/unshare", cmd);
    };
    EXPECT_EQ(translated({"none"}).out, "none: about 4.4 MiB\n");
    EXPECT_EQ(translated({"-d", "none"}).out,
              "dirsize=0\nfullblocks=0\nisize=0\n0 regular files\n0 symbolic links\n"
              "0 directories\nspecial: 0\nnone: about 4.4 MiB\n");
    const tb::Run r = translated({"-b", "0", "none"});
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "block size 0 is too small");
    EXPECT_EQ(r.status, 1);
}

} // namespace
