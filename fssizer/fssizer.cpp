// fssizer: estimate, for each directory tree named, how large a filesystem
// would have to be to hold it, in blocks and megabytes.
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <libgen.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "size_arg.h"
#include "standard_descriptors.h"
#include "tree_walk.h"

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

// The visitor of the walk: adds one entry of the tree, the start path
// included, to the counters. An entry whose status could not be read counts
// under no type.
void account_entry(void *context, const WalkEntry &entry)
{
    SizerState &st = *static_cast<SizerState *>(context);
    Counters &c = st.counters;
    const std::uint64_t bs = st.settings.blocksize;
    c.isize += inode_bytes;
    c.dirsize += entry.path_length + dirent_bytes;
    const struct stat64 *sb = entry.status;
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

void report_walk_failure(const SizerState &st, const char *path, int error)
{
    std::fflush(stdout); // the estimates before it come first
    std::fprintf(stderr, tr("%s: %s: %s\n"), st.progname, path, std::strerror(error));
}

// The run and the tree being walked, for the allocator's handler below.
const SizerState *running = nullptr;
const char *walked = nullptr;

// Memory running out ends the run: told as a walk that failed at the tree
// being walked (only walks allocate), no later tree estimated. A handler of the
// allocator rather than a catch, so that it holds even where no exception could
// be thrown: the runtime's reserve for them is itself allocated at start.
[[noreturn]] void out_of_memory()
{
    report_walk_failure(*running, walked ? walked : "", ENOMEM);
    std::exit(finish_output(*running, 1));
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
// which would be too small; the other trees are still estimated, one whose
// start cannot be reached as an empty tree. Returns the exit status.
int estimate_trees(SizerState &st, int first, int argc, char **argv)
{
    int status = 0;
    if (st.settings.verbose)
        std::printf("%s", tr(verbose_header));
    for (int i = first; i < argc; i++) {
        if (std::ferror(stdout))
            break; // nobody will read the rest: spare the walks
        st.counters = Counters{};
        walked = argv[i];
        const WalkResult walk = walk_tree(argv[i], walk_descriptors, account_entry, &st);
        if (walk.outcome == WalkOutcome::failed) {
            report_walk_failure(st, walk.path.c_str(), walk.error);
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
    running = &st;
    std::set_new_handler(out_of_memory);
    return finish_output(st, estimate_trees(st, optind, argc, argv));
}
