// fssizer: estimate, for each directory tree named, how large a filesystem
// would have to be to hold it, in blocks and megabytes.
#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "size_arg.h"
#include "standard_descriptors.h"

// Marks a text kept in a table for the message catalogue template; it is
// looked up with tr() where it is printed.
#define N_(text) text

namespace {

constexpr const char text_domain[] = "volkit";
constexpr const char locale_dir[] = "/usr/share/locale";
constexpr const char version[] = "5.18.0";
constexpr const char option_string[] = "b:hdve:i:V";

constexpr std::uint64_t inode_bytes = 256;       // inode space per entry
constexpr std::uint64_t dirent_bytes = 24;       // directory space per entry, besides its path
constexpr std::uint64_t stat_block_bytes = 512;  // unit of st_blocks
constexpr off_t longest_inline_symlink = 75;     // longer link targets take data blocks
constexpr std::uint64_t overhead_blocks = 137;   // fixed cost of every filesystem
constexpr std::uint64_t default_log_blocks = 1000;
constexpr std::uint64_t largest_blocksize = 65536;
constexpr double bytes_per_megabyte = 1048576.0;
constexpr std::size_t walk_descriptors = 40;     // directories the walk may hold open at once
constexpr std::size_t listing_bytes = 64 * 1024; // directory entries read per system call
constexpr std::size_t shown_name_bytes = 39;     // width of the directory column

constexpr const char usage_text[] = N_(
    "Usage: %s [opts] directory [directory ...]\n"
    "\t-b blocksize (fundamental filesystem blocksize)\n"
    "\t-i logsize (internal log size)\n"
    "\t-e logsize (external log size)\n"
    "\t-v prints more verbose messages\n"
    "\t-V prints version and exits\n"
    "\t-h prints this usage message\n"
    "\n"
    "Note:\tblocksize may have 'k' appended to indicate x1024\n"
    "\tlogsize may also have 'm' appended to indicate (1024 x 1024)\n");

constexpr const char verbose_header[] =
    N_("directory                               bsize   blocks    megabytes    logsize\n");

struct Settings {
    std::uint64_t blocksize = 4096;
    std::uint64_t logsize = 0;
    int external_log = 0; // how many "-e" were given
    int internal_log = 0; // how many "-i" were given, or 1 by default
    bool verbose = false;
    int debug = 0;
};

// What the walk of one tree adds up.
struct Counters {
    std::uint64_t dirsize = 0;    // bytes of directory space
    std::uint64_t fullblocks = 0; // data blocks of files and long symbolic links
    std::uint64_t isize = 0;      // bytes of inode space
    std::uint64_t regular = 0;
    std::uint64_t symlinks = 0;
    std::uint64_t directories = 0;
    std::uint64_t special = 0;
};

struct SizerState {
    const char *progname = nullptr;
    Settings settings{};
    Counters counters{};
};

struct DebugLine {
    const char *format;
    std::uint64_t Counters::*counter;
};

// The raw counters that "-d" prints after each walk, in this order.
constexpr std::array<DebugLine, 7> debug_lines{{
    {N_("dirsize=%llu\n"), &Counters::dirsize},
    {N_("fullblocks=%llu\n"), &Counters::fullblocks},
    {N_("isize=%llu\n"), &Counters::isize},
    {N_("%llu regular files\n"), &Counters::regular},
    {N_("%llu symbolic links\n"), &Counters::symlinks},
    {N_("%llu directories\n"), &Counters::directories},
    {N_("%llu special files\n"), &Counters::special},
}};

// Every text is looked up in the message catalogue before it is printed.
__attribute__((format_arg(1))) const char *tr(const char *msgid)
{
    return dcgettext(nullptr, msgid, LC_MESSAGES);
}

unsigned long long ull(std::uint64_t n) { return static_cast<unsigned long long>(n); }

[[noreturn]] void usage(const SizerState &st)
{
    std::fprintf(stderr, tr(usage_text), st.progname);
    std::exit(1);
}

// Flush and close standard output; a run that lost output ends with 1.
int finish_output(const SizerState &st, int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::fclose(stdout) != 0) {
        std::fprintf(stderr, tr("%s: write error on standard output: %s\n"), st.progname,
                     std::strerror(errno));
        return 1;
    }
    return status;
}

void set_up_messages()
{
    std::setlocale(LC_ALL, "");
    bindtextdomain(text_domain, locale_dir);
    textdomain(text_domain);
}

const char *program_name(int argc, char **argv)
{
    if (argc < 1 || argv[0] == nullptr)
        return "fssizer";
    return basename(argv[0]); // the POSIX one: the last path component
}

void set_blocksize(SizerState &st, const char *arg)
{
    const std::uint64_t size = parse_size(arg);
    if (size == 0) {
        std::fprintf(stderr, tr("blocksize %llu too small\n"), ull(size));
        usage(st);
    }
    if (size > largest_blocksize) {
        std::fprintf(stderr, tr("blocksize %llu too large\n"), ull(size));
        usage(st);
    }
    st.settings.blocksize = size;
}

void set_external_log(SizerState &st, const char *arg)
{
    if (st.settings.internal_log) {
        std::fprintf(stderr, "%s", tr("already have internal log noted, can't have both\n"));
        usage(st);
    }
    st.settings.logsize = parse_size(arg);
    st.settings.external_log++;
}

void set_internal_log(SizerState &st, const char *arg)
{
    if (st.settings.external_log) {
        std::fprintf(stderr, "%s", tr("already have external log noted, can't have both\n"));
        usage(st);
    }
    st.settings.logsize = parse_size(arg);
    st.settings.internal_log++;
}

[[noreturn]] void print_version(const SizerState &st)
{
    std::printf(tr("%s version %s\n"), st.progname, version);
    std::exit(finish_output(st, 0));
}

void parse_options(SizerState &st, int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, option_string)) != -1) {
        switch (c) {
        case 'b':
            set_blocksize(st, optarg);
            break;
        case 'e':
            set_external_log(st, optarg);
            break;
        case 'i':
            set_internal_log(st, optarg);
            break;
        case 'v':
            st.settings.verbose = true;
            break;
        case 'd':
            st.settings.debug++;
            break;
        case 'V':
            print_version(st);
        default: // "-h", and an unknown option or missing value that getopt has told of
            usage(st);
        }
    }
}

// Without a log option the log is internal, of 1000 blocks of the final size.
void choose_log(Settings &s)
{
    if (s.external_log == 0 && s.internal_log == 0) {
        s.internal_log = 1;
        s.logsize = s.blocksize * default_log_blocks;
    }
}

void account_regular(Counters &c, const struct stat64 &sb, std::uint64_t bs)
{
    const std::uint64_t allocated = static_cast<std::uint64_t>(sb.st_blocks) * stat_block_bytes;
    c.fullblocks += (allocated + bs - 1) / bs;
    if (sb.st_blocks * static_cast<blkcnt64_t>(stat_block_bytes) < sb.st_size)
        c.fullblocks++; // a sparse file still takes a block for its holes' map
    c.regular++;
}

void account_directory(Counters &c, const struct stat64 &sb, std::uint64_t bs)
{
    c.dirsize += bs;
    if (static_cast<std::uint64_t>(sb.st_size) >= bs)
        c.dirsize += bs;
    c.directories++;
}

void account_symlink(Counters &c, const struct stat64 &sb, std::uint64_t bs)
{
    if (sb.st_size > longest_inline_symlink)
        c.fullblocks += (static_cast<std::uint64_t>(sb.st_size) + bs - 1) / bs;
    c.symlinks++;
}

// One entry of the tree, the start path included: path_length is the length
// of its whole path, which begins with the start argument. sb is null when
// its status could not be read; it then counts under no type.
void account_entry(SizerState &st, std::size_t path_length, const struct stat64 *sb)
{
    Counters &c = st.counters;
    const std::uint64_t bs = st.settings.blocksize;
    c.isize += inode_bytes;
    c.dirsize += path_length + dirent_bytes;
    if (sb == nullptr)
        return;
    switch (sb->st_mode & S_IFMT) {
    case S_IFREG:
        account_regular(c, *sb, bs);
        break;
    case S_IFDIR:
        account_directory(c, *sb, bs);
        break;
    case S_IFLNK:
        account_symlink(c, *sb, bs);
        break;
    case S_IFSOCK:
    case S_IFIFO:
    case S_IFCHR:
    case S_IFBLK:
        c.special++;
        break;
    default:
        break;
    }
}

// The walk. Every directory is opened relative to its parent's descriptor and
// listed whole before any of its subdirectories is entered, so no path is ever
// handed to the system (a tree may be deeper than PATH_MAX) and the depth of
// the tree costs heap, never stack. At most walk_descriptors directories are
// held open: the deepest ones. A shallower one whose subdirectories are still
// to be entered is found again from below through "..", checked to be the same
// directory. When descriptors run out, the walk makes do with fewer.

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
    std::string path; // of the directory being listed or entered, for lengths and messages
    std::vector<Level> levels;
    std::vector<Subdir> subdirs;
    std::string names;
    std::vector<char> listing; // one buffer for every directory's entries
    dev_t start_dev = 0;
    std::size_t held = 0;    // descriptors of levels held open
    std::size_t most_held = walk_descriptors;
    std::size_t waiting = 0; // released levels with subdirectories still to enter
};

// Why a walk failed part-way: the path and the system's reason.
struct WalkError {
    std::string path;
    int error;
};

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

// Account every entry of the directory open on fd, whose path is w.path, and
// note its subdirectories on the start's filesystem for entering later.
bool list_directory(SizerState &st, WalkState &w, int fd, WalkError &failure)
{
    const std::size_t dir_length = w.path.size();
    const std::size_t child_base = dir_length + (w.path.back() == '/' ? 0 : 1);
    for (;;) {
        const ssize_t got = getdents64(fd, w.listing.data(), w.listing.size());
        if (got == 0)
            return true;
        if (got < 0) {
            const int error = errno;
            failure = {w.path, error};
            return false;
        }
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
                    failure = {w.path, error};
                    return false;
                }
                account_entry(st, child_base + name_length, nullptr); // status unreadable, or gone
                continue;
            }
            if (sb.st_dev != w.start_dev)
                continue; // another filesystem, mounted here: not visited
            account_entry(st, child_base + name_length, &sb);
            if (S_ISDIR(sb.st_mode)) {
                w.subdirs.push_back({w.names.size(), name_length, sb.st_dev, sb.st_ino});
                w.names.append(name, name_length + 1); // with its terminating zero
            }
        }
    }
}

// Make the directory open on fd (already accounted) the deepest level and list it.
bool enter_directory(SizerState &st, WalkState &w, int fd, dev_t dev, ino64_t ino, WalkError &failure)
{
    const std::size_t first = w.subdirs.size();
    w.levels.push_back({fd, dev, ino, w.path.size(), first, first, 0});
    w.held++;
    if (!list_directory(st, w, fd, failure))
        return false;
    Level &level = w.levels.back();
    level.end = w.subdirs.size();
    level.names_end = w.names.size();
    return true;
}

// Enter the next subdirectory of the deepest level. One that cannot be read,
// or is gone, was counted by its own status: its contents are not visited.
bool enter_next_subdir(SizerState &st, WalkState &w, WalkError &failure)
{
    Level &level = w.levels.back();
    const Subdir sub = w.subdirs[level.next++];
    set_path(w, level.path_length, w.names.data() + sub.name, sub.name_length);
    if (w.held >= w.most_held)
        release_shallowest(w); // so that entering it holds no more than allowed
    const int fd = open_directory(w, level.fd, w.names.c_str() + sub.name);
    if (fd < 0) {
        const int error = errno;
        failure = {w.path, error};
        return error == EACCES || error == ENOENT;
    }
    return enter_directory(st, w, fd, sub.dev, sub.ino, failure);
}

// Leave the deepest level, whose subdirectories are all walked. Its parent,
// if released, is found again through ".." while some released level still
// has subdirectories to enter; otherwise the rest of the way up needs no
// descriptor at all.
bool leave_directory(WalkState &w, WalkError &failure)
{
    const std::size_t depth = w.levels.size();
    const int done_fd = w.levels.back().fd;
    Level *parent = depth > 1 ? &w.levels[depth - 2] : nullptr;
    if (parent && parent->fd < 0 && done_fd >= 0 && w.waiting > 0) {
        w.path.resize(parent->path_length);
        const int fd = open_directory(w, done_fd, "..");
        if (fd < 0) {
            const int error = errno;
            failure = {w.path, error};
            return false;
        }
        struct stat64 sb;
        if (fstat64(fd, &sb) != 0 || sb.st_dev != parent->dev || sb.st_ino != parent->ino) {
            ::close(fd);
            failure = {w.path, ENOENT}; // no longer where the walk came from
            return false;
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
    w.subdirs.clear();
    w.names.clear();
    w.held = 0;
    w.waiting = 0;
}

// The start path is reported without its trailing slashes ("/" stays "/").
std::string start_path(const char *arg)
{
    std::string path = arg;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A start path that names nothing the walk can reach counts for nothing; an
// error of the system itself fails the walk.
bool start_is_missing(int error)
{
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP ||
           error == ENAMETOOLONG;
}

// Physical walk that stays on the start path's filesystem. False, with the
// path and reason, when it could not visit the whole tree.
bool walk_tree(SizerState &st, WalkState &w, const char *arg, WalkError &failure)
{
    st.counters = Counters{};
    w.path = start_path(arg);
    w.most_held = walk_descriptors;
    struct stat64 sb;
    if (lstat64(w.path.c_str(), &sb) != 0) {
        const int error = errno;
        failure = {w.path, error};
        return start_is_missing(error);
    }
    account_entry(st, w.path.size(), &sb);
    if (!S_ISDIR(sb.st_mode))
        return true;
    w.start_dev = sb.st_dev;
    const int fd = open_directory(w, AT_FDCWD, w.path.c_str());
    if (fd < 0) {
        const int error = errno;
        failure = {w.path, error};
        return error == EACCES || error == ENOENT; // counted by its own status
    }
    bool whole = enter_directory(st, w, fd, sb.st_dev, sb.st_ino, failure);
    while (whole && !w.levels.empty()) {
        if (has_subdirs_waiting(w.levels.back()))
            whole = enter_next_subdir(st, w, failure);
        else
            whole = leave_directory(w, failure);
    }
    release_all(w);
    return whole;
}

void report_walk_failure(const SizerState &st, const WalkError &failure)
{
    std::fprintf(stderr, tr("%s: %s: %s\n"), st.progname, failure.path.c_str(),
                 std::strerror(failure.error));
}

void print_debug(const Counters &c)
{
    for (const DebugLine &line : debug_lines)
        std::printf(tr(line.format), ull(c.*line.counter));
}

std::uint64_t estimate_blocks(const Settings &s, const Counters &c)
{
    const std::uint64_t bs = s.blocksize;
    std::uint64_t blocks = c.isize / bs + c.fullblocks + c.dirsize / bs + overhead_blocks +
                           (c.isize >> 8) / bs;
    if (s.internal_log)
        blocks += s.logsize / bs;
    return blocks;
}

void print_estimate(const SizerState &st, const char *dir)
{
    const Settings &s = st.settings;
    const std::uint64_t blocks = estimate_blocks(s, st.counters);
    const double megabytes = static_cast<double>(blocks) * static_cast<double>(s.blocksize) /
                             bytes_per_megabyte;
    if (s.verbose) {
        char shown[shown_name_bytes + 1] = {};
        std::memcpy(shown, dir, strnlen(dir, shown_name_bytes));
        std::printf(tr("%-39s %5llu %8llu %10.1fMB %10llu\n"), shown, ull(s.blocksize),
                    ull(blocks), megabytes, ull(s.logsize));
        return;
    }
    std::printf(tr("%s will take about %.1f megabytes\n"), dir, megabytes);
    if (s.external_log) {
        std::printf(tr("\twith the external log using %llu blocks "), ull(s.logsize / s.blocksize));
        std::printf(tr("or about %.1f megabytes\n"),
                    static_cast<double>(s.logsize) / bytes_per_megabyte);
    }
}

// A tree whose walk failed part-way gets its reason instead of an estimate,
// which would be too small; the other trees are still estimated. Returns the
// exit status.
int estimate_trees(SizerState &st, int first, int argc, char **argv)
{
    int status = 0;
    WalkState w;
    w.listing.resize(listing_bytes);
    if (st.settings.verbose)
        std::printf("%s", tr(verbose_header));
    for (int i = first; i < argc; i++) {
        if (std::ferror(stdout))
            break; // nobody will read the rest: spare the walks
        WalkError failure;
        if (!walk_tree(st, w, argv[i], failure)) {
            std::fflush(stdout); // the estimates before it come first
            report_walk_failure(st, failure);
            status = 1;
            continue;
        }
        if (st.settings.debug)
            print_debug(st.counters);
        print_estimate(st, argv[i]);
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return 1;
    SizerState st;
    set_up_messages();
    st.progname = program_name(argc, argv);
    parse_options(st, argc, argv);
    if (optind >= argc)
        usage(st);
    choose_log(st.settings);
    return finish_output(st, estimate_trees(st, optind, argc, argv));
}
