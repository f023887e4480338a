// The walk of one directory tree: every entry, the start included, is handed
// to a visitor with the length of its whole path and its status. The walk is
// physical (symbolic links are entries, never followed) and stays on the start
// path's filesystem.
#ifndef FSSIZER_TREE_WALK_H
#define FSSIZER_TREE_WALK_H

#include <cstddef>
#include <string>

#include <sys/stat.h>

// One entry of the tree, as the visitor sees it.
struct WalkEntry {
    const char *name;            // its name; for the start, the start path as walked
    std::size_t path_length;     // length of its whole path, which begins with the start path
    const struct stat64 *status; // null when its status could not be read, or it is gone
};

// Called once for every entry; context is what the caller gave walk_tree.
using WalkVisitor = void (*)(void *context, const WalkEntry &entry);

enum class WalkOutcome {
    whole,             // every entry within reach was visited
    start_unreachable, // the start path names nothing the walk can reach: nothing was visited
    failed,            // the system failed part-way: the visits are incomplete
};

// How a walk ended; path and error are set only when it failed.
struct WalkResult {
    WalkOutcome outcome = WalkOutcome::whole;
    std::string path; // where the walk failed
    int error = 0;    // the system's reason
};

// Walk the tree at start (trailing slashes dropped, "/" kept), holding at most
// most_descriptors directories open at once (two or more: a directory is
// entered from its parent), fewer when the system has no more to give. A directory that cannot be read, or is gone before it is
// entered, is visited by its own status only; its contents are not.
WalkResult walk_tree(const char *start, std::size_t most_descriptors, WalkVisitor visit, void *context);

#endif
