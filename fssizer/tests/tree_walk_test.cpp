// The tree walker: trees deeper than PATH_MAX walked with few descriptors,
// descriptors running out part-way, folders moved while the walk is at them,
// and what the result says about the start.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolbelt_test.h"
#include "tree_walk.h"

namespace {

std::string entry_line(std::size_t path_length, const std::string &name, char type)
{
    return std::to_string(path_length) + " " + name + " " + type;
}

class TreeWalk : public tb::TempDirTest {
protected:
    // A chain of depth directories named name below the directory top, each
    // holding the file f0 beside the next; the lines the probe prints for
    // them go to seen. Made with *at calls only: the bottom's path may be
    // longer than the system takes.
    void make_chain(const std::string &top, int depth, const std::string &name, std::vector<std::string> &seen)
    {
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0) << top;
        std::size_t length = top.size();
        for (int level = 0; level < depth; level++) {
            const int f = ::openat(fd, "f0", O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(f, 0);
            ::close(f);
            ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
            seen.push_back(entry_line(length + 3, "f0", 'f'));
            length += 1 + name.size();
            seen.push_back(entry_line(length, name, 'd'));
            const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(next, 0) << "level " << level;
            ::close(fd);
            fd = next;
        }
        ::close(fd);
    }

    // top/a and top/b, chains of the given depth: whichever the walk enters
    // first, the other waits in top, so every level it let go of on the way
    // down must be found again through "..". The probe's lines for the tree
    // go to seen.
    void make_twin_chains(const std::string &top, int depth, const std::string &name,
                          std::vector<std::string> &seen)
    {
        ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
        seen.push_back(entry_line(top.size(), top, 'd'));
        for (const char *chain : {"a", "b"}) {
            ASSERT_EQ(::mkdir((top + "/" + chain).c_str(), 0755), 0);
            seen.push_back(entry_line(top.size() + 2, chain, 'd'));
            make_chain(top + "/" + chain, depth, name, seen);
        }
    }

    tb::Run probe_in(const std::vector<std::string> &args, std::vector<std::string> env)
    {
        tb::RunSpec cmd;
        cmd.argv = {"tree_walk_probe"};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.env = std::move(env);
        return tb::run(TREE_WALK_PROBE, cmd);
    }
    tb::Run probe(const std::vector<std::string> &args) { return probe_in(args, {"LC_ALL=C"}); }
    tb::Run probe(const std::vector<std::string> &args, const tb::Fault &fault)
    {
        return probe_in(args, tb::fault_env(fault, {"LC_ALL=C"}));
    }
};

// The probe's entry lines in order of their text (the order of a listing is
// the filesystem's), and its last two lines: the outcome and the descriptors.
struct ProbeReport {
    std::vector<std::string> entries;
    std::string outcome;
    std::string descriptors;
};

ProbeReport report_of(const std::string &out)
{
    ProbeReport r;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        r.entries.push_back(line);
    if (r.entries.size() < 2)
        return r;
    r.descriptors = r.entries.back();
    r.outcome = r.entries[r.entries.size() - 2];
    r.entries.resize(r.entries.size() - 2);
    std::sort(r.entries.begin(), r.entries.end());
    return r;
}

// 45 levels of 100-byte names: the bottoms' paths are about 4,600 bytes long.
// The walk sees every entry once with the length of its whole path, holding
// as many directories as it may and never more, and leaves none open.
TEST_F(TreeWalk, VisitsEveryEntryOfATreeDeeperThanPathMax)
{
    std::vector<std::string> seen;
    const std::string top = path("t");
    make_twin_chains(top, 45, std::string(100, 'n'), seen);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 1u + 2 * (1 + 45 * 2));
    for (const char *most : {"40", "2"}) {
        const tb::Run r = probe({most, top});
        const ProbeReport report = report_of(r.out);
        EXPECT_EQ(report.entries, seen) << most;
        EXPECT_EQ(report.outcome, "whole") << most;
        EXPECT_EQ(report.descriptors, std::string("held at most ") + most + ", left 0 open");
        EXPECT_EQ(r.status, 0);
    }
}

// Every openat of the walk in turn fails once with EMFILE or ENFILE. The
// walk gives back a directory it holds and goes on with fewer, seeing the
// same entries. Only when it holds a single directory has it nothing to give,
// and then it says where it stopped: opening the start (call 1), the first
// chain (2) and, back in top with all else closed, the second chain (9).
// Descriptors that never come back fail it. No run leaves one open.
TEST_F(TreeWalk, MakesDoWithFewerDescriptorsWhenTheyRunOut)
{
    std::vector<std::string> seen;
    const std::string top = path("t");
    make_twin_chains(top, 6, "d", seen);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(report_of(probe({"40", top}).out).entries, seen);
    std::vector<int> stopped;
    for (int nth = 1; nth <= 20; nth++) {
        for (const auto &[error, name] : {std::pair{EMFILE, "EMFILE"}, std::pair{ENFILE, "ENFILE"}}) {
            const tb::Run r = probe({"40", top}, tb::Fault{.call = "openat", .nth = static_cast<unsigned long>(nth),
                                                           .error = name});
            const ProbeReport report = report_of(r.out);
            EXPECT_EQ(report.descriptors.substr(report.descriptors.find(',')), ", left 0 open") << nth;
            if (report.outcome == "whole") {
                EXPECT_EQ(report.entries, seen) << nth;
                continue;
            }
            EXPECT_EQ(report.outcome.substr(0, 10 + top.size()), "failed at " + top) << nth;
            EXPECT_EQ(report.outcome.substr(report.outcome.find(": ")), std::string(": ") + std::strerror(error));
            if (error == EMFILE)
                stopped.push_back(nth);
        }
    }
    EXPECT_EQ(stopped, (std::vector<int>{1, 2, 9}));

    const tb::Run r = probe({"40", top}, tb::Fault{.call = "openat", .nth = 4, .times = 0, .error = "EMFILE"});
    const ProbeReport report = report_of(r.out);
    EXPECT_EQ(report.outcome.substr(0, 10), "failed at ");
    EXPECT_EQ(report.outcome.substr(report.outcome.find(": ")), ": Too many open files");
    EXPECT_EQ(report.descriptors.substr(report.descriptors.find(',')), ", left 0 open");
}

// What the visitor of the moving tests sees, and where it moves a folder.
struct Mover {
    std::string move_from; // the folder moved the first time the visitor sees ...
    std::string trigger;   // ... an entry whose name ends with this (its first letter put in move_from's "%")
    std::string move_to;
    std::vector<std::string> names;
    char moved = 0;        // the first letter of that entry's name
};

void move_once(void *context, const WalkEntry &entry)
{
    auto &m = *static_cast<Mover *>(context);
    const std::string name = entry.name;
    m.names.push_back(name);
    if (m.trigger.empty() || name.size() < m.trigger.size() ||
        name.compare(name.size() - m.trigger.size(), std::string::npos, m.trigger) != 0)
        return;
    std::string from = m.move_from;
    from.replace(from.find('%'), 1, 1, name[0]);
    ASSERT_EQ(std::rename(from.c_str(), m.move_to.c_str()), 0) << from;
    m.trigger.clear();
    m.moved = name[0];
}

// top/a/c/d/a-mark and top/b/c/d/b-mark, walked with two descriptors. When
// the walk lists d in the first chain it enters, it holds c and d and has let
// go of top and of a or b; the visitor then moves that chain's c out. Going
// back up, the walk finds through ".." a folder that is not the one it came
// from, and fails there rather than walk a tree that is not the one asked for.
TEST_F(TreeWalk, FailsWhereAFolderWasMovedAboveIt)
{
    const std::string top = path("t");
    for (const char *made : {"", "/a", "/a/c", "/a/c/d", "/b", "/b/c", "/b/c/d"})
        ASSERT_EQ(::mkdir((top + made).c_str(), 0755), 0);
    tb::write_file(top + "/a/c/d/a-mark", "");
    tb::write_file(top + "/b/c/d/b-mark", "");
    Mover m{top + "/%/c", "-mark", path("moved"), {}};
    const WalkResult walk = walk_tree(top.c_str(), 2, move_once, &m);
    ASSERT_NE(m.moved, 0);
    EXPECT_EQ(walk.outcome, WalkOutcome::failed);
    EXPECT_EQ(walk.path, top + "/" + m.moved);
    EXPECT_EQ(walk.error, ENOENT);
}

// A folder listed in its parent and moved away before the walk enters it is
// visited by what the listing saw, its contents not at all; the walk is still
// whole, and its result holds no error.
TEST_F(TreeWalk, FolderGoneBeforeItIsEnteredIsVisitedByItsListingOnly)
{
    const std::string top = path("t");
    for (const char *made : {"", "/a", "/b"})
        ASSERT_EQ(::mkdir((top + made).c_str(), 0755), 0);
    tb::write_file(top + "/a/in-a", "");
    tb::write_file(top + "/b/in-b", "");
    Mover m{top + "/%", "a", path("moved"), {}};
    const WalkResult walk = walk_tree(top.c_str(), 40, move_once, &m);
    std::sort(m.names.begin(), m.names.end());
    EXPECT_EQ(m.names, (std::vector<std::string>{top, "a", "b", "in-b"}) /* "/" sorts first */);
    EXPECT_EQ(walk.outcome, WalkOutcome::whole);
    EXPECT_EQ(walk.path, "");
    EXPECT_EQ(walk.error, 0);
}

// The start: one that names nothing is unreachable and nothing is visited; a
// file is a tree of one entry; trailing slashes are not part of the path.
TEST_F(TreeWalk, SaysWhetherTheStartWasReached)
{
    tb::write_file(path("file"), "data");
    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
    struct Case {
        std::string start;
        std::string out;
    };
    const std::string held = "held at most 0, left 0 open\n";
    for (const Case &c : {Case{path("missing"), "start unreachable\n" + held},
                          Case{path("file/x"), "start unreachable\n" + held},
                          Case{path("file"), entry_line(path("file").size(), path("file"), 'f') + "\nwhole\n" + held},
                          Case{path("d") + "///", entry_line(path("d").size(), path("d"), 'd') + "\nwhole\n" + held}}) {
        EXPECT_EQ(probe({"40", c.start}).out, c.out) << c.start;
    }
}

} // namespace
