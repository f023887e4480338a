// A program for the walker's tests: walks each path given, holding at most
// the given number of directories open, and prints a line for every entry it
// is handed ("<path length> <name> <d, f, or ? without status>"), then how
// the walk ended, and how many descriptors it held at most and left open.
//   tree_walk_probe most_descriptors path...
// Run under the fault-injection library, it shows what the walk does when the
// system fails it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>

#include "tree_walk.h"

namespace {

struct ProbeState {
    int before = 0;    // descriptors open when the walk began
    int most_held = 0; // the most it held while an entry was visited
};

// Descriptors open in this process, the one that lists them included.
int open_descriptors()
{
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        std::exit(2);
    int n = 0;
    while (readdir(fds) != nullptr)
        n++;
    closedir(fds);
    return n - 2; // "." and ".."
}

void print_entry(void *context, const WalkEntry &entry)
{
    auto &st = *static_cast<ProbeState *>(context);
    st.most_held = std::max(st.most_held, open_descriptors() - st.before);
    const char type = entry.status == nullptr ? '?' : S_ISDIR(entry.status->st_mode) ? 'd' : 'f';
    std::printf("%zu %s %c\n", entry.path_length, entry.name, type);
}

void print_outcome(const WalkResult &walk)
{
    if (walk.outcome == WalkOutcome::failed)
        std::printf("failed at %s: %s\n", walk.path.c_str(), std::strerror(walk.error));
    else
        std::printf(walk.outcome == WalkOutcome::whole ? "whole\n" : "start unreachable\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const std::size_t most_descriptors = std::strtoul(argv[1], nullptr, 10);
    for (int i = 2; i < argc; i++) {
        ProbeState st;
        st.before = open_descriptors();
        const WalkResult walk = walk_tree(argv[i], most_descriptors, print_entry, &st);
        print_outcome(walk);
        std::printf("held at most %d, left %d open\n", st.most_held, open_descriptors() - st.before);
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
