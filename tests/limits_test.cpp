// Every program under every limit a shell, service or cron job sets: the
// file-size limit (SIGXFSZ ignored, at sizes across the output, and at its
// default action), the descriptor limit from the smallest count that loads the
// program to the first that succeeds, the address-space limit likewise in
// steps, and for spoolgrab a process limit of 1. For every row: status 0 only
// with the whole output; otherwise the program's own message and status, with
// nothing lost and nothing left that its manual page says is not left; never a
// crash or abort of its own.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <pwd.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "audio_builds_check.h"
#include "format_for_extension.h"
#include "sound_fixture.h"
#include "toolbelt_test.h"

namespace {

struct LimitCase {
    std::string label{};
    std::string program{};               // for audio programs, the name; the build picks the path
    bool audio = false;
    bool needs_root = false;
    std::function<void(const std::string &d)> setup{};
    std::vector<std::string> args{};     // "{d}" stands for the run's folder, "{r}" for the test's
    std::string stdin_file{};            // in the folder, when set
    std::string stdout_file{};           // standard output goes to this file of the folder, when set
    std::vector<std::string> outputs{};  // files of the folder the run writes (stdout_file included)
    int failure_status = 1;              // the documented status of a refusal; -1: any but 0
    std::string too_large{};             // what a message under the file-size limit holds ("" any)
    std::string no_memory{};             // what a message under the address-space limit holds ("" any)
    // For a failed run: why it broke a promise of the manual page ("" when it
    // did not): data lost, or something left that the page says is not left.
    std::function<std::string(const std::string &d, int resource)> broken{};
    // A crash inside a library as the program starts, before any outcome of
    // its own: which library and why. Tolerated only there.
    std::string library_start_crash{};
};

const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

const std::string mail = [] {
    std::string m;
    for (int i = 0; i < 300; i++)
        m += "From a@example.org Tue Dec  8 07:00:00 2026\nSubject: " + std::to_string(i) + "\n\nHello.\n\n";
    return m;
}();

// Entries of folder whose names begin with prefix.
std::vector<std::string> entries_named(const std::string &folder, const std::string &prefix)
{
    std::vector<std::string> found;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (dirent *e = ::readdir(dir))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                found.push_back(folder + "/" + e->d_name);
        ::closedir(dir);
    }
    return found;
}

// The ALAC packet file's folders are removed as soon as the file is open,
// whatever ends the run afterwards.
std::string alac_folders_left(const std::string &d, int)
{
    for (const std::string &folder : {d, d + "/tmp"})
        for (const std::string &left : entries_named(folder, "toolbelt-alac-"))
            return left + " left behind";
    return "";
}

// Not the program's own code: under a tiny address space, NSPR's first call
// (PL_CreateOptState, the programs' second step) initialises NSPR, whose
// PR_Calloc then uses an allocation that failed.
const char nspr_start_crash[] = "NSPR's implicit initialisation dereferences a failed allocation";

std::vector<LimitCase> tool_cases()
{
    std::vector<LimitCase> c;
    c.push_back({.label = "fssizer", .program = "fssizer",
                 .setup = [](const std::string &d) {
                     // Enough subfolders that the walk's own memory runs out;
                     // only read, so made once for every run of the test.
                     const std::string tree = d.substr(0, d.rfind('/')) + "/tree";
                     if (::mkdir(tree.c_str(), 0755) != 0)
                         return;
                     for (int i = 0; i < 5000; i++)
                         ::mkdir((tree + "/" + std::to_string(i)).c_str(), 0755);
                     tb::write_file(tree + "/0/f", std::string(5000, 'f'));
                 },
                 .args = {"-v", "-d", "{r}/tree", "{r}/tree/0"}, .stdout_file = "out", .outputs = {"out"},
                 .too_large = "fssizer: write error on standard output: File too large\n",
                 .no_memory = "fssizer: {r}/tree: Cannot allocate memory\n"});
    c.push_back({.label = "bytegrid", .program = "bytegrid",
                 .setup = [](const std::string &d) { tb::write_file(d + "/in", tb::random_bytes(20000, 8)); },
                 .args = {"{d}/in"}, .stdout_file = "out", .outputs = {"out"}, .too_large = "write error\n"});
    c.push_back({.label = "spoolgrab", .program = "spoolgrab",
                 .setup = [](const std::string &d) { tb::write_file(d + "/inbox", mail); },
                 .args = {"{d}/inbox", "{d}/saved"}, .outputs = {"saved", "inbox"},
                 .too_large = "spoolgrab: ",
                 .broken = [](const std::string &d, int resource) -> std::string {
                     if (tb::file_exists(d + "/inbox.lock"))
                         return "dot-lock left behind";
                     const bool in_inbox = tb::read_file(d + "/inbox") == mail;
                     if (!in_inbox && !(tb::file_exists(d + "/saved") && tb::read_file(d + "/saved") == mail))
                         return "mail lost";
                     // A failed write (a file-size limit) removes the destination.
                     if (resource == RLIMIT_FSIZE && in_inbox && tb::file_exists(d + "/saved"))
                         return "destination left behind";
                     return "";
                 }});
    for (const bool files : {false, true}) {
        const std::string io = files ? "_files" : "_stdio";
        c.push_back({.label = "armorize" + io, .program = "armorize",
                     .setup = [](const std::string &d) { tb::write_file(d + "/in", tb::random_bytes(150000, 9)); },
                     .args = files ? std::vector<std::string>{"-i", "{d}/in", "-o", "{d}/out"}
                                   : std::vector<std::string>{"-w", "c"},
                     .stdin_file = files ? "" : "in", .stdout_file = files ? "" : "out", .outputs = {"out"},
                     .failure_status = 255, .too_large = "armorize: ", .library_start_crash = nspr_start_crash});
        c.push_back({.label = "dearmor" + io, .program = "dearmor",
                     .setup = [](const std::string &d) {
                         tb::write_file(d + "/raw", tb::random_bytes(150000, 10));
                         tb::write_file(d + "/in", tb::run(tb::bin("armorize"), {"-i", d + "/raw"}).out);
                     },
                     .args = files ? std::vector<std::string>{"-i", "{d}/in", "-o", "{d}/out"}
                                   : std::vector<std::string>{},
                     .stdin_file = files ? "" : "in", .stdout_file = files ? "" : "out", .outputs = {"out"},
                     .failure_status = 255, .too_large = "dearmor: ", .library_start_crash = nspr_start_crash});
    }
    c.push_back({.label = "linkstamp", .program = "linkstamp", .needs_root = true,
                 .setup = [](const std::string &d) {
                     ::mkdir((d + "/brick").c_str(), 0755);
                     const std::string gfid("\x0a\x1b\x2c\x3d\x4e\x5f\x60\x71\x82\x93\xa4\xb5\xc6\xd7\xe8\xf9", 16);
                     ::lsetxattr((d + "/brick").c_str(), "trusted.gfid", gfid.data(), gfid.size(), 0);
                     tb::write_file(d + "/brick/file", "data\n");
                 },
                 .args = {"{d}/brick/file"}, .stdout_file = "out", .outputs = {"out"}, .failure_status = 255});
    // The launcher's status is the gateway library's own.
    c.push_back({.label = "storefront", .program = "storefront", .setup = [](const std::string &) {},
                 .args = {"--region", "caf\xc3\xa9", "--exit", "0"}, .stdout_file = "out", .outputs = {"out"},
                 .failure_status = -1});
    return c;
}

// The extensions of the audio programs' own table, read from its source, so
// that a container added there is tried here too.
std::vector<std::string> table_extensions()
{
    std::ifstream in(TOOLBELT_SOURCE_DIR "/audio/format_for_extension.cpp");
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    std::vector<std::string> found;
    const std::regex row(R"re(\{"([a-z0-9]+)", [0-9]+, SF_FORMAT_|ext == "([a-z0-9]+)")re");
    for (auto m = std::sregex_iterator(source.begin(), source.end(), row); m != std::sregex_iterator(); ++m)
        found.push_back((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
    return found;
}

bool format_takes(int format, int channels)
{
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = 8000;
    return sf_format_check(&info) != 0;
}

// An input of the given encoding: in the output's container when libsndfile
// reads that back, else in the first self-describing one that takes it.
std::string make_input(const std::string &d, const std::string &name, int container, int subtype, int channels,
                       const std::string &ext, unsigned seed)
{
    const std::vector<std::pair<int, std::string>> tries = {
        {container, ext}, {SF_FORMAT_WAV, "wav"}, {SF_FORMAT_CAF, "caf"}, {SF_FORMAT_AIFF, "aiff"},
        {SF_FORMAT_W64, "w64"}, {SF_FORMAT_AU, "au"}, {SF_FORMAT_FLAC, "flac"}, {SF_FORMAT_OGG, "ogg"}};
    for (const auto &[type, e] : tries) {
        const std::string path = d + "/" + name + "." + e;
        if (!format_takes(type | subtype, channels))
            continue;
        try {
            tb::write_sound(path, type | subtype, channels, 8000, tb::test_signal(12000, channels, seed));
            if (tb::read_sound(path).info.frames > 0)
                return name + "." + e;
        } catch (const std::exception &) {
        }
        ::unlink(path.c_str());
    }
    return "";
}

// Every (container, encoding) pair the audio programs write: each container of
// the extension table, with each encoding libsndfile takes in it, written by
// audjoin, chanmerge and chansplit in turn where the channels allow.
std::vector<LimitCase> audio_cases()
{
    // The audio programs that write no sound of a chosen format: a report on
    // standard output, and the salvager's own.
    const auto stereo_pair = [](const std::string &d) {
        ::mkdir((d + "/tmp").c_str(), 0755);
        for (const char *name : {"a", "b"}) {
            tb::write_sound(d + "/" + name + ".wav", wav16, 2, 8000, tb::test_signal(12000, 2, 3));
            tb::write_file(d + "/" + name + ".name", std::string(name) + ".wav");
        }
    };
    std::vector<LimitCase> c{
        {.label = "tagpeek", .program = "tagpeek", .audio = true, .setup = stereo_pair, .args = {"{d}/@a"},
         .stdout_file = "out", .outputs = {"out"}},
        {.label = "pcmdiff", .program = "pcmdiff", .audio = true, .setup = stereo_pair,
         .args = {"{d}/@a", "{d}/@b"}, .stdout_file = "out", .outputs = {"out"}},
        {.label = "wavrescue", .program = "wavrescue", .audio = true, .setup = stereo_pair,
         .args = {"{d}/@a", "{d}/out.w64"}, .outputs = {"out.w64"}, .too_large = "File too large"},
    };
    std::set<int> seen;
    int subtypes = 0;
    sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE_COUNT, &subtypes, sizeof subtypes);
    for (const std::string &ext : table_extensions()) {
        for (int k = 0; k < subtypes; k++) {
            SF_FORMAT_INFO sub{};
            sub.format = k;
            sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &sub, sizeof sub);
            const int format = format_for_extension(("out." + ext).c_str(), sub.format);
            if (!format_takes(format, 1) || !seen.insert(format).second)
                continue;
            const int container = format & (SF_FORMAT_TYPEMASK | SF_FORMAT_ENDMASK);
            const int subtype = format & SF_FORMAT_SUBMASK;
            static const char *const programs[] = {"audjoin", "chanmerge", "chansplit"};
            std::string program = programs[seen.size() % 3];
            if (program != "audjoin" && !format_takes(format, 2))
                program = "audjoin";
            std::string encoding;
            for (const char *ch = sub.name; ch && *ch; ch++)
                if (std::isalnum(static_cast<unsigned char>(*ch)))
                    encoding += *ch;
            LimitCase lc{.label = program + "_" + ext + "_" + encoding, .program = program,
                         .audio = true, .too_large = "File too large", .broken = alac_folders_left};
            const int in_channels = program == "chansplit" ? 2 : 1;
            lc.setup = [=](const std::string &d) {
                ::mkdir((d + "/tmp").c_str(), 0755);
                for (const char *name : {"a", "b"})
                    tb::write_file(d + "/" + name + ".name",
                                   make_input(d, name, container, subtype, in_channels, ext, name[0]));
            };
            if (program == "chansplit")
                lc.args = {"{d}/@a"};
            else if (program == "chanmerge")
                lc.args = {"{d}/@a", "{d}/@b", "-o", "{d}/out." + ext};
            else
                lc.args = {"{d}/@a", "{d}/@b", "{d}/out." + ext};
            lc.outputs = {program == "chansplit" ? "@split" : "out." + ext};
            c.push_back(lc);
        }
    }
    return c;
}

struct LimitParam {
    std::size_t index;
    bool audio;
    std::string build; // "baseline" or "x86-64-v3" for audio programs, else empty
};

void PrintTo(const LimitParam &p, std::ostream *os) { *os << p.index << " " << p.build; }

const std::vector<LimitCase> &cases(bool audio)
{
    static const std::vector<LimitCase> tools = tool_cases(), sounds = audio_cases();
    return audio ? sounds : tools;
}

std::vector<LimitParam> params(bool audio)
{
    std::vector<LimitParam> p;
    for (std::size_t i = 0; i < cases(audio).size(); i++)
        if (audio)
            for (const std::string &b : tb::audio_builds)
                p.push_back({i, true, b});
        else
            p.push_back({i, false, ""});
    return p;
}

std::string param_name(const ::testing::TestParamInfo<LimitParam> &info)
{
    std::string name = cases(info.param.audio)[info.param.index].label;
    if (info.param.audio)
        name += info.param.build == "baseline" ? "_baseline" : "_x86_64_v3";
    return name;
}

// Text with the run's folder written as "{d}" and the test's as "{r}", so
// that runs compare.
std::string in_folder(std::string text, const std::string &d)
{
    const std::string r = d.substr(0, d.rfind('/'));
    for (std::size_t at; (at = text.find(d)) != std::string::npos;)
        text.replace(at, d.size(), "{d}");
    for (std::size_t at; (at = text.find(r)) != std::string::npos;)
        text.replace(at, r.size(), "{r}");
    return text;
}

const char *resource_name(int resource)
{
    return resource == RLIMIT_FSIZE ? "RLIMIT_FSIZE" : resource == RLIMIT_NOFILE ? "RLIMIT_NOFILE"
         : resource == RLIMIT_AS ? "RLIMIT_AS" : "RLIMIT_NPROC";
}

// The dynamic loader, or the C library's start before main, refused to start
// the program: a library missing its room, or the first thread's.
bool start_refused(const tb::Run &r)
{
    return (r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos) ||
           r.err.find("cannot allocate TLS data structures for initial thread") != std::string::npos;
}

// What a run ended as, for the scans of the descriptor and address-space limits.
enum class Outcome { not_loaded, library_start_crash, refused, whole };

class Limits : public ::testing::TestWithParam<LimitParam> {
protected:
    LimitCase lc;
    std::string program, root;
    int round = 0;
    std::string good_out;
    std::vector<std::string> complete;
    bool past_start = false; // an outcome of the program's own was seen: no library crash from here on
    uid_t user = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);

    void SetUp() override
    {
        lc = cases(GetParam().audio)[GetParam().index];
        if (const std::string why = tb::why_case_skips(lc.program, lc.needs_root, lc.audio, GetParam().build);
            !why.empty())
            GTEST_SKIP() << why;
        program = lc.audio ? tb::audio_bin(GetParam().build, lc.program) : tb::bin(lc.program);
        root = tb::make_temp_dir();
    }
    void TearDown() override
    {
        if (!root.empty())
            tb::remove_tree(root);
    }

    std::string fresh_dir()
    {
        std::string d = root + "/" + std::to_string(round++);
        ::mkdir(d.c_str(), 0755);
        lc.setup(d);
        if (user != static_cast<uid_t>(-1))
            (void)!::chown(d.c_str(), user, group), (void)!::chown((d + "/inbox").c_str(), user, group);
        return d;
    }

    // "{d}/@a" is the input made for a, "@split" the split's first output.
    std::string expand(std::string a, const std::string &d)
    {
        if (a.rfind("{d}", 0) == 0)
            a = d + a.substr(3);
        if (a.rfind("{r}", 0) == 0)
            a = root + a.substr(3);
        if (std::size_t at = a.find('@'); at != std::string::npos && a.substr(at) != "@split")
            a = a.substr(0, at) + tb::read_file(d + "/" + a.substr(at + 1) + ".name");
        if (a == "@split") {
            const std::string in = tb::read_file(d + "/a.name");
            a = in.substr(0, in.rfind('.')) + "_00" + in.substr(in.rfind('.'));
        }
        return a;
    }

    tb::Run run_in(const std::string &d, std::vector<std::pair<int, rlim_t>> limits, bool ignore_xfsz)
    {
        // The descriptor limit counts from what the program starts with: the
        // standard three, not what the test's libraries happen to hold open.
        for (const std::string &fd : entries_named("/proc/self/fd", ""))
            if (const int n = std::atoi(fd.substr(fd.rfind('/') + 1).c_str()); n > 2)
                ::fcntl(n, F_SETFD, ::fcntl(n, F_GETFD) | FD_CLOEXEC);
        tb::RunSpec cmd;
        cmd.argv = {program};
        for (const std::string &a : lc.args)
            cmd.argv.push_back(expand(a, d));
        if (!lc.stdin_file.empty())
            cmd.stdin_path = d + "/" + lc.stdin_file;
        if (!lc.stdout_file.empty())
            cmd.stdout_path = d + "/" + lc.stdout_file;
        if (lc.audio)
            cmd.env = {"TMPDIR=" + d + "/tmp"};
        if (ignore_xfsz)
            cmd.ignored = {SIGXFSZ};
        cmd.uid = user;
        cmd.gid = group;
        cmd.limits = std::move(limits);
        cmd.timeout_seconds = 30;
        return tb::run(program, cmd);
    }

    // The run with nothing limited: what the whole output is.
    void take_whole_output()
    {
        const std::string d0 = fresh_dir();
        if (lc.audio && tb::read_file(d0 + "/a.name").empty())
            GTEST_SKIP() << "libsndfile reads back no file of this encoding: no program is given one to write";
        const tb::Run good = run_in(d0, {}, false);
        ASSERT_EQ(good.status, 0) << good.out << good.err;
        good_out = printed(good, d0);
        complete.clear();
        for (const std::string &f : lc.outputs)
            complete.push_back(in_folder(tb::read_file(output_path(f, d0)), d0));
        tb::remove_tree(d0);
    }

    std::string output_path(const std::string &f, const std::string &d)
    {
        const std::string e = expand(f, d);
        return e.rfind('/', 0) == 0 ? e : d + "/" + e;
    }

    // What a run printed on standard output, wherever that went. The audio
    // programs print their messages there.
    std::string printed(const tb::Run &r, const std::string &d)
    {
        return in_folder(lc.stdout_file.empty() ? r.out : tb::read_file(d + "/" + lc.stdout_file), d);
    }

    // Whether the file at path is the whole output: the same bytes; for sound
    // files whose header holds a time or a random stream number (MAT5, a float
    // WAV's PEAK chunk, Ogg), the same length and the same samples.
    bool whole(const std::string &path, const std::string &expected, const std::string &d)
    {
        if (!tb::file_exists(path))
            return false;
        const std::string got = in_folder(tb::read_file(path), d);
        if (got == expected || !lc.audio || got.size() != expected.size())
            return got == expected;
        const std::string copy = d + "/whole-copy";
        tb::write_file(copy, expected);
        try {
            const tb::SoundInt a = tb::read_sound_int(path), b = tb::read_sound_int(copy);
            return a.info.frames == b.info.frames && a.info.channels == b.info.channels && a.samples == b.samples;
        } catch (const std::exception &) {
            return false;
        }
    }

    std::size_t largest_output() const
    {
        std::size_t n = good_out.size();
        for (const std::string &f : complete)
            n = std::max(n, f.size());
        return n;
    }

    // One row: a run under the limit given, held to every promise.
    Outcome row(int resource, rlim_t value, bool ignore_xfsz = true)
    {
        const std::string d = fresh_dir();
        const tb::Run r = run_in(d, {{resource, value}}, ignore_xfsz);
        const std::string at = std::string(resource_name(resource)) + " " + std::to_string(value) +
                               (ignore_xfsz ? "" : " (SIGXFSZ at its default action)");
        const std::string said = in_folder(r.err, d) + (lc.audio ? printed(r, d) : "");
        Outcome outcome = Outcome::refused;
        EXPECT_FALSE(r.timed_out) << at;
        if (start_refused(r)) {
            EXPECT_FALSE(past_start) << at << ": the loader refused a limit above one the program ran under";
            outcome = Outcome::not_loaded;
        } else if (r.signal != 0) {
            const bool start_crash = resource == RLIMIT_AS && !past_start && !lc.library_start_crash.empty() &&
                                     r.out.empty() && r.err.empty();
            if (start_crash) {
                outcome = Outcome::library_start_crash;
                std::printf("%s: killed by signal %d inside a library: %s\n", at.c_str(), r.signal,
                            lc.library_start_crash.c_str());
            } else
                EXPECT_TRUE(r.signal == SIGXFSZ && !ignore_xfsz)
                    << at << ": killed by signal " << r.signal << " (" << strsignal(r.signal) << ")\n" << said;
        } else if (r.status == 0) {
            outcome = Outcome::whole;
            EXPECT_EQ(printed(r, d), good_out) << at << ": status 0 with standard output incomplete";
            for (std::size_t f = 0; f < lc.outputs.size(); f++)
                EXPECT_TRUE(whole(output_path(lc.outputs[f], d), complete[f], d))
                    << at << ": status 0 with " << lc.outputs[f] << " incomplete";
        } else {
            if (lc.failure_status >= 0) {
                EXPECT_EQ(r.status, lc.failure_status) << at << "\n" << said;
            }
            EXPECT_TRUE(!r.err.empty() || (lc.audio && printed(r, d) != good_out))
                << at << ": status " << r.status << " without a message";
            const std::string expected = resource == RLIMIT_FSIZE ? lc.too_large
                                        : resource == RLIMIT_AS ? lc.no_memory : std::string();
            if (!expected.empty() && (resource != RLIMIT_FSIZE || ignore_xfsz)) {
                EXPECT_NE(said.find(expected), std::string::npos) << at << ": expected \"" << expected << "\" in\n"
                                                                  << said;
            }
        }
        if (outcome != Outcome::not_loaded && outcome != Outcome::library_start_crash)
            past_start = true;
        if (lc.broken && outcome != Outcome::whole && outcome != Outcome::not_loaded) {
            const std::string why = lc.broken(d, resource);
            EXPECT_EQ(why, "") << at << ": " << why;
        }
        tb::remove_tree(d);
        return outcome;
    }

    // A limit raised one step at a time from below the smallest value that
    // loads the program (found by halving, once for each program and limit) to
    // the first that succeeds.
    void scan(int resource, rlim_t low, rlim_t high, rlim_t step)
    {
        past_start = false;
        const rlim_t most = high;
        static std::map<std::pair<std::string, int>, rlim_t> loads_from;
        if (auto known = loads_from.find({program, resource}); known != loads_from.end()) {
            low = known->second > step ? known->second - step : 0;
            high = known->second;
        }
        while (high - low > step) { // low does not load; high does
            const rlim_t mid = low + (high - low) / 2;
            const std::string d = fresh_dir();
            const tb::Run r = run_in(d, {{resource, mid}}, true);
            tb::remove_tree(d);
            (start_refused(r) ? low : high) = mid;
        }
        loads_from[{program, resource}] = high;
        const ::testing::TestResult &result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
        for (rlim_t value = low;; value += step) {
            const int failures = result.total_part_count();
            if (row(resource, value) == Outcome::whole)
                return;
            if (result.total_part_count() > failures) // one broken row tells the fault; spare the rest
                return;
            if (value >= most) {
                ADD_FAILURE() << resource_name(resource) << ": no success up to " << value;
                return;
            }
        }
    }

    void all_rows()
    {
        take_whole_output();
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped())
            return;
        // The file-size limit at sizes across the largest output, and once at
        // SIGXFSZ's default action (the run killed, or its own message).
        const std::size_t n = largest_output();
        std::set<rlim_t> sizes{0, 1, n / 4, n / 3, n / 2, n > 0 ? n - 1 : 0};
        for (rlim_t size : sizes)
            row(RLIMIT_FSIZE, size);
        row(RLIMIT_FSIZE, n / 2, false);
        scan(RLIMIT_NOFILE, 0, 64, 1);
#if defined(__SANITIZE_ADDRESS__)
        // The address sanitizer reserves terabytes of address space at start.
#else
        scan(RLIMIT_AS, 1 << 20, 256 << 20, 64 << 10);
#endif
        if (lc.program == "spoolgrab")
            process_limit_row();
    }

    void process_limit_row();
};

class ToolLimits : public Limits {};
class AudioLimits : public Limits {};

TEST_P(ToolLimits, EveryRefusalIsTheProgramsOwn) { all_rows(); }
TEST_P(AudioLimits, EveryRefusalIsTheProgramsOwn) { all_rows(); }

// The move's worker is a child: with one process allowed, the fork fails.
// Root is not held to the process limit, so the run is another user's.
void Limits::process_limit_row()
{
    if (!tb::is_root())
        GTEST_SKIP() << "the process-limit row needs root: only another user is held to that limit";
    const std::string name = "sglim" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("useradd -M -U -s /usr/sbin/nologin " + name).c_str()), 0);
    if (const passwd *pw = ::getpwnam(name.c_str())) {
        user = pw->pw_uid;
        group = pw->pw_gid;
        EXPECT_EQ(::chmod(root.c_str(), 0755), 0);
        program = tb::copy_for_others(program, root);
        take_whole_output();
        past_start = true;
        const std::string d = fresh_dir();
        const tb::Run r = run_in(d, {{RLIMIT_NPROC, 1}}, true);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("spoolgrab: Error in fork; ", 0), 0u) << r.err;
        EXPECT_EQ(tb::read_file(d + "/inbox"), mail);
        EXPECT_FALSE(tb::file_exists(d + "/saved"));
        EXPECT_FALSE(tb::file_exists(d + "/inbox.lock"));
    } else
        ADD_FAILURE() << "no user " << name;
    EXPECT_EQ(std::system(("userdel " + name + " 2>/dev/null").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, ToolLimits, ::testing::ValuesIn(params(false)), param_name);
INSTANTIATE_TEST_SUITE_P(Audio, AudioLimits, ::testing::ValuesIn(params(true)), param_name);

} // namespace
