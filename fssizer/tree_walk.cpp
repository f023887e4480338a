// The walk of one directory tree. Every directory is opened relative to its
// parent's descriptor and listed whole before any of its subdirectories is
// entered, so no path is ever handed to the system (a tree may be deeper than
// PATH_MAX) and the depth of the tree costs heap, never stack. At most the
// given number of directories are held open: the deepest ones. A shallower one
// whose subdirectories are still to be entered is found again from below
// through "..", checked to be the same directory. When descriptors run out,
// the walk makes do with fewer.
#include "tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t listing_bytes = 64 * 1024; // directory entries read per system call

// A subdirectory listed but not yet entered.
struct Subdir {
    std::size_t name;        // offset of its zero-terminated name in WalkState::names
    std::size_t name_length;
    dev_t dev;
    ino64_t ino;
};

// A directory on the way down from the start path.
struct Level {
    int fd;                  // -1 while released
    dev_t dev;
    ino64_t ino;
    std::size_t path_length; // its path is WalkState::path cut to this length
    std::size_t next;        // its next subdirectory to enter, in WalkState::subdirs
    std::size_t end;         // past its last subdirectory
    std::size_t names_end;   // past its subdirectories' names
};

struct WalkState {
    WalkVisitor visit = nullptr;
    void *context = nullptr;
    std::string path; // of the directory being listed or entered, for lengths and messages
    std::vector<Level> levels;
    std::vector<Subdir> subdirs;
    std::string names;
    std::vector<char> listing; // one buffer for every directory's entries
    dev_t start_dev = 0;
    std::size_t held = 0;      // descriptors of levels held open
    std::size_t most_held = 0;
    std::size_t waiting = 0;   // released levels with subdirectories still to enter
    WalkResult result;         // changed only when the walk fails
};

// Note that the walk failed at w.path, and why; false, for the caller to pass on.
bool fail(WalkState &w, int error)
{
    w.result = {WalkOutcome::failed, w.path, error};
    return false;
}

void visit(const WalkState &w, const char *name, std::size_t path_length, const struct stat64 *sb)
{
    w.visit(w.context, WalkEntry{name, path_length, sb});
}

bool is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool has_subdirs_waiting(const Level &level) { return level.next < level.end; }

// Close the shallowest held directory but the deepest; false when only the
// deepest is held. The held ones are always the deepest levels.
bool release_shallowest(WalkState &w)
{
    if (w.held < 2)
        return false;
    Level &level = w.levels[w.levels.size() - w.held];
    ::close(level.fd);
    level.fd = -1;
    w.held--;
    if (has_subdirs_waiting(level))
        w.waiting++;
    return true;
}

// openat that, when descriptors run out, gives back held directories and
// holds fewer from then on.
int open_directory(WalkState &w, int at, const char *name)
{
    for (;;) {
        const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
            return fd;
        const int error = errno;
        if (!release_shallowest(w)) {
            errno = error;
            return -1;
        }
        w.most_held = std::max<std::size_t>(w.held, 1);
    }
}

void set_path(WalkState &w, std::size_t length, const char *name, std::size_t name_length)
{
    w.path.resize(length);
    if (w.path.back() != '/') // the root's children are "/name"
        w.path += '/';
    w.path.append(name, name_length);
}

// Visit every entry of the directory open on fd, whose path is w.path, and
// note its subdirectories on the start's filesystem for entering later.
bool list_directory(WalkState &w, int fd)
{
    const std::size_t dir_length = w.path.size();
    const std::size_t child_base = dir_length + (w.path.back() == '/' ? 0 : 1);
    for (;;) {
        const ssize_t got = getdents64(fd, w.listing.data(), w.listing.size());
        if (got == 0)
            return true;
        if (got < 0)
            return fail(w, errno);
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(w.listing.data() + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            if (is_dot_or_dotdot(name))
                continue;
            const std::size_t name_length = std::strlen(name);
            struct stat64 sb;
            if (fstatat64(fd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
                const int error = errno;
                if (error != EACCES && error != ENOENT) {
                    set_path(w, dir_length, name, name_length);
                    return fail(w, error);
                }
                visit(w, name, child_base + name_length, nullptr); // status unreadable, or gone
                continue;
            }
            if (sb.st_dev != w.start_dev)
                continue; // another filesystem, mounted here: not visited
            visit(w, name, child_base + name_length, &sb);
            if (S_ISDIR(sb.st_mode)) {
                w.subdirs.push_back({w.names.size(), name_length, sb.st_dev, sb.st_ino});
                w.names.append(name, name_length + 1); // with its terminating zero
            }
        }
    }
}

// Make the directory open on fd (already visited) the deepest level and list it.
bool enter_directory(WalkState &w, int fd, dev_t dev, ino64_t ino)
{
    const std::size_t first = w.subdirs.size();
    w.levels.push_back({fd, dev, ino, w.path.size(), first, first, 0});
    w.held++;
    if (!list_directory(w, fd))
        return false;
    Level &level = w.levels.back();
    level.end = w.subdirs.size();
    level.names_end = w.names.size();
    return true;
}

// Enter the next subdirectory of the deepest level. One that cannot be read,
// or is gone, was visited by its own status: its contents are not visited.
bool enter_next_subdir(WalkState &w)
{
    Level &level = w.levels.back();
    const Subdir sub = w.subdirs[level.next++];
    set_path(w, level.path_length, w.names.data() + sub.name, sub.name_length);
    if (w.held >= w.most_held)
        release_shallowest(w); // so that entering it holds no more than allowed
    const int fd = open_directory(w, level.fd, w.names.c_str() + sub.name);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == ENOENT)
            return true;
        return fail(w, error);
    }
    return enter_directory(w, fd, sub.dev, sub.ino);
}

// Leave the deepest level, whose subdirectories are all walked. Its parent,
// if released, is found again through ".." while some released level still
// has subdirectories to enter; otherwise the rest of the way up needs no
// descriptor at all.
bool leave_directory(WalkState &w)
{
    const std::size_t depth = w.levels.size();
    const int done_fd = w.levels.back().fd;
    Level *parent = depth > 1 ? &w.levels[depth - 2] : nullptr;
    if (parent && parent->fd < 0 && done_fd >= 0 && w.waiting > 0) {
        w.path.resize(parent->path_length);
        const int fd = open_directory(w, done_fd, "..");
        if (fd < 0)
            return fail(w, errno);
        struct stat64 sb;
        if (fstat64(fd, &sb) != 0 || sb.st_dev != parent->dev || sb.st_ino != parent->ino) {
            ::close(fd);
            return fail(w, ENOENT); // no longer where the walk came from
        }
        parent->fd = fd;
        w.held++;
        if (has_subdirs_waiting(*parent))
            w.waiting--;
    }
    if (done_fd >= 0) {
        ::close(done_fd);
        w.held--;
    }
    w.levels.pop_back();
    w.subdirs.resize(parent ? parent->end : 0);
    w.names.resize(parent ? parent->names_end : 0);
    return true;
}

// Close whatever a failed walk still holds.
void release_all(WalkState &w)
{
    for (const Level &level : w.levels)
        if (level.fd >= 0)
            ::close(level.fd);
    w.levels.clear();
    w.held = 0;
}

// The start path is walked without its trailing slashes ("/" stays "/").
std::string start_path(const char *arg)
{
    std::string path = arg;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A start path that names nothing the walk can reach; any other error is one
// of the system itself.
bool start_is_missing(int error)
{
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP ||
           error == ENAMETOOLONG;
}

} // namespace

WalkResult walk_tree(const char *start, std::size_t most_descriptors, WalkVisitor visitor, void *context)
{
    WalkState w;
    w.visit = visitor;
    w.context = context;
    w.path = start_path(start);
    w.most_held = most_descriptors;
    struct stat64 sb;
    if (lstat64(w.path.c_str(), &sb) != 0) {
        const int error = errno;
        if (start_is_missing(error))
            return {WalkOutcome::start_unreachable, {}, 0};
        fail(w, error);
        return w.result;
    }
    visit(w, w.path.c_str(), w.path.size(), &sb);
    if (!S_ISDIR(sb.st_mode))
        return w.result;
    w.start_dev = sb.st_dev;
    const int fd = open_directory(w, AT_FDCWD, w.path.c_str());
    if (fd < 0) {
        const int error = errno;
        if (error != EACCES && error != ENOENT) // else visited by its own status
            fail(w, error);
        return w.result;
    }
    w.listing.resize(listing_bytes);
    bool going = enter_directory(w, fd, sb.st_dev, sb.st_ino);
    while (going && !w.levels.empty()) {
        if (has_subdirs_waiting(w.levels.back()))
            going = enter_next_subdir(w);
        else
            going = leave_directory(w);
    }
    release_all(w);
    return w.result;
}
