// What chanmerge, chansplit and audjoin write, over every container and
// encoding that libsndfile writes (asked of libsndfile itself, so that a new
// encoding is covered without editing this file), in both builds: a disk that
// fills part-way, or is one or two pages short of the whole output, never ends
// with status 0; doubles far beyond full scale saturate in every encoding that
// takes only -1 to 1; a format the library refuses leaves an existing file as
// it was.
#include <climits>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <poll.h>
#include <limits>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sndfile.h>

#include "format_for_extension.h"
#include "sound_fixture.h"
#include "sample_moves.h"
#include "sound_output.h"
#include "toolbelt_test.h"

namespace {

constexpr int rate = 8000;
constexpr std::size_t page = 4096;

TEST(Saturate, FullScaleOfTheSignAndNanToZero)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v{1e9, -1e9, inf, -inf, std::nan(""), 1.5, -1.5, 1.0, -1.0, 0.25, -0.0,
                          std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest()};
    saturate(v.data(), static_cast<sf_count_t>(v.size()));
    EXPECT_EQ(v, (std::vector<double>{1, -1, 1, -1, 0, 1, -1, 1, -1, 0.25, 0, 1, -1}));
    EXPECT_TRUE(keeps_doubles_as_they_are(SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    EXPECT_TRUE(keeps_doubles_as_they_are(SF_FORMAT_CAF | SF_FORMAT_DOUBLE));
    for (int subtype : {SF_FORMAT_PCM_16, SF_FORMAT_ULAW, SF_FORMAT_VORBIS, SF_FORMAT_MPEG_LAYER_III})
        EXPECT_FALSE(keeps_doubles_as_they_are(SF_FORMAT_WAV | subtype)) << subtype;
}

std::vector<SF_FORMAT_INFO> format_list(int count_command, int item_command)
{
    int count = 0;
    sf_command(nullptr, count_command, &count, sizeof count);
    std::vector<SF_FORMAT_INFO> list;
    for (int k = 0; k < count; k++) {
        SF_FORMAT_INFO info{};
        info.format = k;
        sf_command(nullptr, item_command, &info, sizeof info);
        list.push_back(info);
    }
    return list;
}

const std::vector<SF_FORMAT_INFO> &containers()
{
    static const auto list = format_list(SFC_GET_FORMAT_MAJOR_COUNT, SFC_GET_FORMAT_MAJOR);
    return list;
}

const std::vector<SF_FORMAT_INFO> &encodings()
{
    static const auto list = format_list(SFC_GET_FORMAT_SUBTYPE_COUNT, SFC_GET_FORMAT_SUBTYPE);
    return list;
}

std::string describe(int format)
{
    std::string text;
    for (const SF_FORMAT_INFO &c : containers())
        if (c.format == (format & SF_FORMAT_TYPEMASK))
            text = c.name;
    for (const SF_FORMAT_INFO &e : encodings())
        if (e.format == (format & SF_FORMAT_SUBMASK))
            text += std::string(" / ") + e.name;
    return text;
}

// Noise, which no encoder shrinks much, in [-0.7, 0.7].
std::vector<double> noise(std::size_t samples, unsigned seed)
{
    std::vector<double> v(samples);
    unsigned x = seed * 2654435761u + 1;
    for (double &s : v) {
        x = x * 1664525u + 1013904223u;
        s = 0.7 * ((x >> 8) / double(1 << 24) * 2 - 1);
    }
    return v;
}

// Whether libsndfile writes the format with this many channels and, when
// asked, opens what it wrote without being told the format.
bool library_writes(const std::string &dir, int format, int channels, bool read_back)
{
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    if (!sf_format_check(&info))
        return false;
    // A folder of its own: some formats leave a second file beside the first
    // (a resource fork), which would change what the next probe reads.
    const std::string probe_dir = dir + "/probe", probe = probe_dir + "/probe";
    ::mkdir(probe_dir.c_str(), 0755);
    SNDFILE *f = sf_open(probe.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        tb::remove_tree(probe_dir);
        return false;
    }
    const std::vector<double> samples = noise(2000 * static_cast<std::size_t>(channels), 1);
    const bool written = sf_writef_double(f, samples.data(), 2000) == 2000;
    if (sf_close(f) != 0 || !written) {
        tb::remove_tree(probe_dir);
        return false;
    }
    bool ok = true;
    if (read_back) {
        SF_INFO back{};
        SNDFILE *reader = sf_open(probe.c_str(), SFM_READ, &back);
        constexpr int mask = SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK;
        ok = reader != nullptr && (back.format & mask) == (format & mask) && back.channels == channels;
        if (reader != nullptr)
            sf_close(reader);
    }
    tb::remove_tree(probe_dir);
    return ok;
}

// The extension that gives chanmerge's output a container: libsndfile's own
// for it, or one of the names the merger knows it by.
std::string extension_for(int container)
{
    std::vector<std::string> candidates{"svx", "nist", "mat4", "mat5", "wavex", "ogg", "mpc", "ircam"};
    for (const SF_FORMAT_INFO &c : containers())
        candidates.insert(candidates.begin(), c.extension);
    for (const std::string &ext : candidates)
        if ((format_for_extension(("x." + ext).c_str(), 0) & SF_FORMAT_TYPEMASK) == container)
            return ext;
    return "";
}

struct Job {
    int format;         // what the program writes
    int channels;       // in each output
    std::string label;  // for messages
    std::function<std::vector<std::string>(const std::string &in_dir, const std::string &out_dir)> args;
    std::vector<std::string> outputs; // in the output folder
    std::vector<std::string> inputs_in_output_folder;
    std::function<void(const std::string &dir, std::size_t frames)> make_inputs;
};

enum class Program { chanmerge, chansplit, audjoin };

// Every pair of container and encoding that the program can be made to write,
// with inputs libsndfile can write and read back.
std::vector<Job> jobs_for(Program program, const std::string &scratch)
{
    std::vector<Job> jobs;
    std::map<int, int> mono_carrier; // encoding: a readable mono format that has it
    for (const SF_FORMAT_INFO &e : encodings())
        for (const SF_FORMAT_INFO &c : containers())
            if (c.format != SF_FORMAT_RAW && !mono_carrier.count(e.format) &&
                library_writes(scratch, c.format | e.format, 1, true))
                mono_carrier[e.format] = c.format | e.format;

    for (const SF_FORMAT_INFO &c : containers())
        for (const SF_FORMAT_INFO &e : encodings()) {
            Job job;
            if (program == Program::chanmerge) {
                const std::string ext = extension_for(c.format);
                if (ext.empty() || !mono_carrier.count(e.format))
                    continue;
                job.format = format_for_extension(("x." + ext).c_str(), e.format);
                job.channels = 2;
                if (!library_writes(scratch, job.format, 2, false))
                    continue;
                const int carrier = mono_carrier[e.format];
                job.make_inputs = [carrier](const std::string &d, std::size_t frames) {
                    tb::write_sound(d + "/a", carrier, 1, rate, noise(frames, 2));
                    tb::write_sound(d + "/b", carrier, 1, rate, noise(frames, 3));
                };
                job.args = [ext](const std::string &in, const std::string &out) {
                    return std::vector<std::string>{in + "/a", in + "/b", "-o", out + "/out." + ext};
                };
                job.outputs = {"out." + ext};
            } else if (program == Program::chansplit) {
                job.format = c.format | e.format;
                job.channels = 1;
                if (!library_writes(scratch, job.format, 2, true) || !library_writes(scratch, job.format, 1, false))
                    continue;
                const int format = job.format;
                job.make_inputs = [format](const std::string &d, std::size_t frames) {
                    tb::write_sound(d + "/in.snd", format, 2, rate, noise(2 * frames, 4));
                };
                job.args = [](const std::string &, const std::string &out) {
                    return std::vector<std::string>{out + "/in.snd"};
                };
                job.outputs = {"in_00.snd", "in_01.snd"};
                // SD2 keeps part of its header in a resource fork beside the file.
                job.inputs_in_output_folder = {"in.snd", "._in.snd"};
            } else {
                job.format = c.format | e.format;
                job.channels = 1;
                if (!library_writes(scratch, job.format, 1, true))
                    continue;
                const int format = job.format;
                job.make_inputs = [format](const std::string &d, std::size_t frames) {
                    tb::write_sound(d + "/a", format, 1, rate, noise(frames / 2, 5));
                    tb::write_sound(d + "/b", format, 1, rate, noise(frames - frames / 2, 6));
                };
                job.args = [](const std::string &in, const std::string &out) {
                    return std::vector<std::string>{in + "/a", in + "/b", out + "/out"};
                };
                job.outputs = {"out"};
            }
            job.label = describe(job.format);
            jobs.push_back(job);
        }
    return jobs;
}

std::size_t pages_of(const std::string &path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return (static_cast<std::size_t>(st.st_size) + page - 1) / page;
}

bool resize_disk(const std::string &disk, std::size_t bytes)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    return ::mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
}

int entries_in(const std::string &folder)
{
    int entries = 0;
    DIR *d = ::opendir(folder.c_str());
    while (dirent *e = d ? ::readdir(d) : nullptr)
        entries += e->d_name[0] != '.' || (e->d_name[1] != '\0' && std::string(e->d_name) != "..");
    if (d)
        ::closedir(d);
    return entries;
}

void empty_disk(const std::string &disk)
{
    DIR *d = ::opendir(disk.c_str());
    while (dirent *e = d ? ::readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            ::unlink((disk + "/" + e->d_name).c_str());
    if (d)
        ::closedir(d);
}

// A FIFO's reader: all that comes, or keep bytes and then it goes away. It
// waits for the writer without blocking in open, and gives up once stop is
// readable (the run has ended without ever opening the FIFO, say).
std::string read_fifo(const std::string &fifo, std::size_t keep, int stop)
{
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string data;
    char block[65536];
    while (fd >= 0 && data.size() < keep) {
        const ssize_t n = ::read(fd, block, std::min(sizeof block, keep - data.size()));
        if (n > 0) {
            data.append(block, static_cast<std::size_t>(n));
            continue;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        ::poll(p, 2, -1);
        if ((p[0].revents & (POLLHUP | POLLIN)) == POLLHUP || (p[1].revents && !(p[0].revents & POLLIN)))
            break; // the writer came and went, or never came
    }
    if (fd >= 0)
        ::close(fd);
    return data;
}

std::vector<int> decode(const std::string &path, const Job &job);

// Whether libsndfile writes the format, on a descriptor of a pipe of its own,
// whole: opened, a block written, and closed without error.
bool library_streams_to_a_pipe(int format, int channels)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    SNDFILE *f = sf_open_fd(ends[1], SFM_WRITE, &info, SF_FALSE);
    bool ok = f != nullptr;
    if (f != nullptr) {
        const std::vector<double> samples = noise(500 * static_cast<std::size_t>(channels), 1);
        ok = sf_writef_double(f, samples.data(), 500) == 500;
        ok = sf_close(f) == 0 && ok;
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return ok;
}

class SoundOutputMatrix : public tb::AudioTest {
protected:
    // Every job, written into FIFOs: each pair that libsndfile streams to a
    // pipe of its own streams through the program too; what a reader takes
    // whole decodes like the output written to a file, and a reader that goes
    // away 1, 30, 300 or 8,000 bytes before the end (the program held just
    // past what it takes, SIGPIPE ignored) never leaves the run with status 0.
    void pipe_sweep(Program program, const std::string &name)
    {
        int streamed = 0, round = 0;
        std::set<int> containers;
        for (const Job &job : jobs_for(program, dir)) {
            const bool library_streams = library_streams_to_a_pipe(job.format, job.channels) &&
                                         (job.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_SDS;
            const std::string in = path("pipe" + std::to_string(round++)), hold = in + "/hold";
            ::mkdir(in.c_str(), 0755);
            job.make_inputs(in, 20000);
            // The held write says so on hold.reached, which no one needs to read.
            ASSERT_EQ(::mkfifo((hold + ".go").c_str(), 0600), 0);
            ASSERT_EQ(::mkfifo((hold + ".reached").c_str(), 0600), 0);
            const int go_fd = ::open((hold + ".go").c_str(), O_RDWR | O_CLOEXEC);
            std::vector<std::string> argv = job.args(in, in);
            argv.insert(argv.begin(), prog(name));
            // The first output's reader keeps keep bytes; the others read all.
            auto run_into_fifos = [&](std::size_t keep, std::vector<std::string> &taken) {
                for (const std::string &f : job.outputs) {
                    ::unlink((in + "/" + f).c_str());
                    ::mkfifo((in + "/" + f).c_str(), 0600);
                }
                taken.assign(job.outputs.size(), "");
                int stop[2];
                EXPECT_EQ(::pipe2(stop, O_CLOEXEC), 0);
                std::vector<std::thread> readers;
                for (std::size_t i = 0; i < job.outputs.size(); i++)
                    readers.emplace_back([&, i] {
                        taken[i] = read_fifo(in + "/" + job.outputs[i], i == 0 ? keep : SIZE_MAX, stop[0]);
                        if (i == 0 && keep != SIZE_MAX)
                            (void)!::write(go_fd, "g", 1);
                    });
                tb::RunSpec cmd;
                cmd.argv = argv;
                cmd.ignored = {SIGPIPE};
                if (keep != SIZE_MAX) {
                    tb::Fault held_past_what_is_kept;
                    held_past_what_is_kept.hold_at_byte = static_cast<long long>(keep);
                    held_past_what_is_kept.hold = hold;
                    held_past_what_is_kept.path = tb::real_path(in + "/" + job.outputs[0]);
                    cmd.env = tb::fault_env(held_past_what_is_kept);
                }
                const tb::Run r = tb::run(prog(name), cmd);
                EXPECT_EQ(::write(stop[1], "s", 1), 1);
                for (std::thread &t : readers)
                    t.join();
                ::close(stop[0]);
                ::close(stop[1]);
                return r;
            };
            std::vector<std::string> whole, taken;
            const tb::Run full = run_into_fifos(SIZE_MAX, whole);
            if (library_streams) {
                EXPECT_EQ(full.status, 0) << job.label << ": libsndfile streams it, the program does not\n" << full.out;
            }
            if (full.status == 0) {
                streamed++;
                containers.insert(job.format & SF_FORMAT_TYPEMASK);
                for (std::size_t i = 0; i < job.outputs.size(); i++) {
                    ::unlink((in + "/" + job.outputs[i]).c_str());
                    tb::write_file(in + "/streamed" + std::to_string(i), whole[i]);
                }
                tb::RunSpec into_files;
                into_files.argv = argv;
                ASSERT_EQ(tb::run(prog(name), into_files).status, 0) << job.label;
                for (std::size_t i = 0; i < job.outputs.size(); i++) {
                    const std::string file = tb::read_file(in + "/" + job.outputs[i]);
                    if ((job.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
                        // MP3 leaves its tag frame, completed at close, out of a stream.
                        EXPECT_TRUE(file.size() > whole[i].size() &&
                                    file.compare(file.size() - whole[i].size(), whole[i].size(), whole[i]) == 0)
                            << job.label << ": " << job.outputs[i] << " streamed";
                    else
                        EXPECT_EQ(decode(in + "/streamed" + std::to_string(i), job), decode(in + "/" + job.outputs[i], job))
                            << job.label << ": " << job.outputs[i] << " streamed";
                }
                const std::size_t total = whole[0].size();
                for (std::size_t short_by : {1, 30, 300, 8000}) {
                    if (short_by >= total)
                        continue;
                    const tb::Run r = run_into_fifos(total - short_by, taken);
                    const std::string at = job.label + ", reader gone " + std::to_string(short_by) + " bytes before the end";
                    EXPECT_EQ(r.signal, 0) << at;
                    EXPECT_EQ(r.status, 1) << at << "\n" << r.out;
                    EXPECT_NE(r.out.find("Error : Not able to "), std::string::npos) << at << "\n" << r.out;
                }
            }
            ::close(go_fd);
            tb::remove_tree(in);
        }
        EXPECT_GT(streamed, 10) << "libsndfile streams far fewer formats than expected";
        if (program != Program::chanmerge) { // whose extension table has no MP3
            EXPECT_TRUE(containers.count(SF_FORMAT_MPEG)) << "MP3 never streamed";
        }
    }

    // Each job on a disk that fills part-way through its output, and one and
    // two pages before its end: an error line and status 1, every time.
    void full_disk_sweep(Program program, const std::string &name)
    {
        TB_REQUIRE_ROOT();
        const std::vector<Job> jobs = jobs_for(program, dir);
        ASSERT_GT(jobs.size(), 40u) << "libsndfile writes far fewer formats than expected";
        // One small filesystem, emptied and resized for every run.
        const std::string disk = path("disk");
        ASSERT_TRUE(tb::mount_tmpfs(disk, 64 * page));
        int round = 0;
        for (const Job &job : jobs) {
            // Long enough for at least eight pages of output.
            std::size_t frames = 16384, out_pages = 0, in_pages = 0;
            std::string in;
            bool complete = true;
            for (int attempt = 0; complete && attempt < 4 && out_pages < 8; attempt++) {
                if (out_pages > 0)
                    frames = frames * 12 / out_pages + 4096;
                in = path("in" + std::to_string(round++));
                ::mkdir(in.c_str(), 0755);
                job.make_inputs(in, frames);
                const tb::Run r = tb::run(prog(name), job.args(in, in));
                complete = r.status == 0;
                EXPECT_TRUE(complete) << job.label << ": status " << r.status << ", signal " << r.signal << "\n" << r.out;
                out_pages = in_pages = 0;
                for (const std::string &f : job.outputs)
                    out_pages += pages_of(in + "/" + f);
                for (const std::string &f : job.inputs_in_output_folder)
                    in_pages += pages_of(in + "/" + f);
            }
            if (!complete)
                continue;
            ASSERT_GE(out_pages, 8u) << job.label;
            for (std::size_t short_by : {out_pages / 2, std::size_t{2}, std::size_t{1}}) {
                ASSERT_TRUE(resize_disk(disk, (in_pages + out_pages) * page));
                for (const std::string &f : job.inputs_in_output_folder)
                    if (tb::file_exists(in + "/" + f))
                        tb::write_file(disk + "/" + f, tb::read_file(in + "/" + f));
                ASSERT_TRUE(resize_disk(disk, (in_pages + out_pages - short_by) * page));
                const tb::Run r = tb::run(prog(name), job.args(in, disk));
                const std::string at = job.label + ", " + std::to_string(short_by) + " of " +
                                       std::to_string(out_pages) + " pages short";
                EXPECT_EQ(r.signal, 0) << at;
                if (r.status == 0 && short_by < out_pages / 2) {
                    // A run can still fit a page or two short (an encoder's
                    // output varies a little in size): success is then only
                    // right when every output is whole.
                    for (const std::string &f : job.outputs)
                        EXPECT_EQ(tb::read_file(disk + "/" + f), tb::read_file(in + "/" + f))
                            << at << ": " << f << " ended with status 0 but is not whole";
                } else {
                    EXPECT_EQ(r.status, 1) << at << "\n" << r.out;
                    EXPECT_NE(r.out.find("Error : Not able to "), std::string::npos) << at << "\n" << r.out;
                    EXPECT_NE(r.out.find(" output file "), std::string::npos) << at << "\n" << r.out;
                }
                empty_disk(disk);
            }
            tb::remove_tree(in);
        }
    }
};

// The samples of a job's output; a raw one is read in the format it was written in.
std::vector<int> decode(const std::string &path, const Job &job)
{
    SF_INFO info{};
    if ((job.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW) {
        info.format = job.format;
        info.channels = job.channels;
        info.samplerate = rate;
    }
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr)
        return {};
    // In blocks: a stream may leave its length unknown.
    std::vector<int> samples, block(4096 * static_cast<std::size_t>(info.channels));
    sf_count_t n;
    while ((n = sf_read_int(f, block.data(), static_cast<sf_count_t>(block.size()))) > 0)
        samples.insert(samples.end(), block.begin(), block.begin() + n);
    sf_close(f);
    return samples;
}

// Every job in an encoding that takes only -1 to 1, run with a float input of
// extreme values in place of one input, and again with those values at full
// scale: the two outputs decode alike. Returns the encodings covered.
std::set<int> extreme_values(const std::string &dir, const std::string &program, const std::vector<Job> &jobs,
                             std::size_t replaced_argument)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> loud{1e9, -1e9, inf, -inf, std::nan(""), 1.5, -1.5, 1e300, -3.0, 0.5};
    const std::vector<double> level{1, -1, 1, -1, 0, 1, -1, 1, -1, 0.5};
    std::vector<double> loud_samples, level_samples;
    for (std::size_t k = 0; k < loud.size(); k++)
        for (int n = 0; n < 400; n++) {
            loud_samples.push_back(loud[k]);
            level_samples.push_back(level[k]);
        }
    tb::write_sound(dir + "/loud.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, rate, loud_samples);
    tb::write_sound(dir + "/level.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, rate, level_samples);
    std::set<int> covered;
    for (const Job &job : jobs) {
        if (keeps_doubles_as_they_are(job.format))
            continue;
        std::vector<std::vector<int>> decoded;
        for (const char *input : {"loud", "level"}) {
            const std::string run_dir = dir + "/" + input;
            ::mkdir(run_dir.c_str(), 0755);
            job.make_inputs(run_dir, 4000);
            std::vector<std::string> args = job.args(run_dir, run_dir);
            args[replaced_argument] = dir + "/" + input + ".wav";
            const tb::Run r = tb::run(program, args);
            EXPECT_EQ(r.signal, 0) << job.label << ", " << input;
            EXPECT_EQ(r.status, 0) << job.label << ", " << input << "\n" << r.out;
            decoded.push_back(r.status == 0 ? decode(run_dir + "/" + job.outputs[0], job) : std::vector<int>{});
            tb::remove_tree(run_dir);
        }
        EXPECT_EQ(decoded[0], decoded[1]) << job.label;
        covered.insert(job.format & SF_FORMAT_SUBMASK);
    }
    return covered;
}

TEST_P(SoundOutputMatrix, ExtremeDoublesSaturateInEveryIntegerEncoding)
{
    std::set<int> covered = extreme_values(dir, prog("chanmerge"), jobs_for(Program::chanmerge, dir), 0);
    covered.merge(extreme_values(dir, prog("audjoin"), jobs_for(Program::audjoin, dir), 1));
    EXPECT_GT(covered.size(), 20u) << "libsndfile writes far fewer encodings than expected";
}

TEST_P(SoundOutputMatrix, ChanmergeOnAFullDiskNeverEndsWithSuccess) { full_disk_sweep(Program::chanmerge, "chanmerge"); }
TEST_P(SoundOutputMatrix, ChansplitOnAFullDiskNeverEndsWithSuccess) { full_disk_sweep(Program::chansplit, "chansplit"); }
TEST_P(SoundOutputMatrix, AudjoinOnAFullDiskNeverEndsWithSuccess) { full_disk_sweep(Program::audjoin, "audjoin"); }
TEST_P(SoundOutputMatrix, ChanmergeIntoAPipeNeverEndsWithSuccessOnceItsReaderIsGone) { pipe_sweep(Program::chanmerge, "chanmerge"); }
TEST_P(SoundOutputMatrix, ChansplitIntoAPipeNeverEndsWithSuccessOnceItsReaderIsGone) { pipe_sweep(Program::chansplit, "chansplit"); }
TEST_P(SoundOutputMatrix, AudjoinIntoAPipeNeverEndsWithSuccessOnceItsReaderIsGone) { pipe_sweep(Program::audjoin, "audjoin"); }


// MP3 data in a WAV file: libsndfile reads it, and its format check accepts
// the pair for writing, but opening such a file for writing is refused.
void write_mp3_in_wav(const std::string &dir, const std::string &name, int channels)
{
    const std::string mp3 = dir + "/" + name + ".mp3";
    tb::write_sound(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, channels, 44100, noise(44100 * channels, 7));
    const std::string data = tb::read_file(mp3);
    auto le = [](std::string &s, unsigned value, int bytes) {
        for (int k = 0; k < bytes; k++)
            s += static_cast<char>(value >> (8 * k));
    };
    std::string w = "RIFF";
    le(w, static_cast<unsigned>(4 + 8 + 30 + 8 + data.size()), 4);
    w += "WAVEfmt ";
    le(w, 30, 4);
    for (auto [value, bytes] : {std::pair{0x55u, 2}, {unsigned(channels), 2}, {44100u, 4}, {16000u, 4}, {1u, 2},
                                {0u, 2}, {12u, 2}, {1u, 2}, {2u, 4}, {1152u, 2}, {1u, 2}, {0u, 2}})
        le(w, value, bytes);
    w += "data";
    le(w, static_cast<unsigned>(data.size()), 4);
    tb::write_file(dir + "/" + name + ".wav", w + data);
    ::unlink(mp3.c_str());
}

TEST_P(SoundOutputMatrix, RefusedFormatLeavesExistingFilesAsTheyWere)
{
    const std::string precious = "precious, not a sound file\n";
    tb::write_sound(path("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, rate, noise(1000, 1));
    tb::write_sound(path("ab.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, rate, noise(2000, 2));
    tb::write_sound(path("m.mp3"), SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 44100, noise(44100, 3));
    write_mp3_in_wav(dir, "mw", 2);
    tb::write_sound(path("alac.caf"), SF_FORMAT_CAF | SF_FORMAT_ALAC_16, 1, rate, noise(1000, 4));
    tb::write_file(path("old.ogg"), precious);
    tb::write_file(path("old.wav"), precious);
    tb::write_file(path("old.caf"), precious);
    tb::write_file(path("mw_00.wav"), precious);
    // A symbolic link to a file that does not exist yet.
    ASSERT_EQ(::symlink(path("target.ogg").c_str(), path("link.ogg").c_str()), 0);
    const std::vector<std::string> nine_alac(9, path("alac.caf"));
    const std::string unsupported = "Supported file format but unsupported encoding.\n";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        // PCM in Ogg: the format check refuses it.
        {"chanmerge", {path("a.wav"), path("a.wav"), "-o", path("old.ogg")},
         "Not able to open output file '" + path("old.ogg") + "'\nFormat not recognised.\n"},
        {"chanmerge", {path("a.wav"), path("a.wav"), "-o", path("new.ogg")},
         "Not able to open output file '" + path("new.ogg") + "'\nFormat not recognised.\n"},
        {"chanmerge", {path("a.wav"), path("a.wav"), "-o", path("link.ogg")},
         "Not able to open output file '" + path("link.ogg") + "'\nFormat not recognised.\n"},
        // ALAC takes at most 8 channels, which libsndfile tells only at the first write.
        {"chanmerge", [&] { auto a = nine_alac; a.insert(a.end(), {"-o", path("old.caf")}); return a; }(),
         "Not able to open output file '" + path("old.caf") + "'\nError : ALAC holds at most 8 channels.\n"},
        // MP3 in WAV: the check accepts it, the open refuses it.
        {"chanmerge", {path("a.wav"), path("m.mp3"), "-o", path("old.wav")},
         "Not able to open output file '" + path("old.wav") + "'\n" + unsupported},
        {"chansplit", {path("mw.wav")},
         "Input file : " + path("mw") + "\nOutput files :\nNot able to open output file '" + path("mw_00.wav") +
             "'\n" + unsupported},
        {"audjoin", {path("mw.wav"), path("ab.wav"), path("old.wav")},
         "\nError : Not able to open input file " + path("old.wav") + ".\n" + unsupported},
        {"audjoin", {path("mw.wav"), path("ab.wav"), path("new.wav")},
         "\nError : Not able to open input file " + path("new.wav") + ".\n" + unsupported},
    };
    for (const Case &c : cases) {
        const tb::Run r = tb::run(prog(c.program), c.args);
        EXPECT_EQ(r.out, c.out) << c.program;
        EXPECT_EQ(r.status, 1) << c.program;
    }
    EXPECT_EQ(tb::read_file(path("old.ogg")), precious);
    EXPECT_EQ(tb::read_file(path("old.wav")), precious);
    EXPECT_EQ(tb::read_file(path("old.caf")), precious);
    EXPECT_EQ(tb::read_file(path("mw_00.wav")), precious);
    EXPECT_FALSE(tb::file_exists(path("target.ogg")));
    // A file the refused open created is not left behind.
    EXPECT_FALSE(tb::file_exists(path("new.ogg")));
    EXPECT_FALSE(tb::file_exists(path("new.wav")));
    EXPECT_FALSE(tb::file_exists(path("mw_01.wav")));
}

// An input of 16-bit mono AU whose header leaves its size unknown, so that
// libsndfile counts frames to the end of a file made that long, sparse.
void sparse_au(const std::string &path, sf_count_t frames)
{
    tb::write_sound(path, SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, rate, noise(16, 1));
    std::string bytes = tb::read_file(path);
    const off_t data_offset = static_cast<unsigned char>(bytes[7]) | static_cast<unsigned char>(bytes[6]) << 8;
    bytes.replace(8, 4, "\xff\xff\xff\xff");
    tb::write_file(path, bytes);
    ASSERT_EQ(::truncate(path.c_str(), data_offset + 2 * frames), 0);
}

// A 16-bit mono WAV whose header truly declares bytes of audio, sparse.
void sparse_wav(const std::string &path, std::uint32_t bytes)
{
    auto le = [](std::uint32_t v, int n) {
        std::string s;
        for (int k = 0; k < n; k++)
            s += char(v >> (8 * k));
        return s;
    };
    const std::string fmt = le(1, 2) + le(1, 2) + le(rate, 4) + le(2 * rate, 4) + le(2, 2) + le(16, 2);
    tb::write_file(path, "RIFF" + le(36 + bytes, 4) + "WAVEfmt " + le(16, 4) + fmt + "data" + le(bytes, 4));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(44) + bytes), 0);
}

// Inputs whose headers declare more audio than a narrow header can describe:
// refused before anything is created or emptied, and before any audio is read
// (a read past the first 4 MiB of an input would fail the run with another
// message), for every container whose header counts in narrow fields.
TEST_P(SoundOutputMatrix, OutputsPastTheirHeadersLimitAreRefusedUpFront)
{
    constexpr sf_count_t frames = sf_count_t{1} << 32;
    sparse_au(path("a.au"), frames);
    sparse_au(path("b.au"), frames);
    sparse_wav(path("a.wav"), 0xC0000000u);
    tb::write_sound(path("a.sds"), SF_FORMAT_SDS | SF_FORMAT_PCM_16, 1, rate, noise(1100000, 2));
    tb::write_sound(path("ab.voc"), SF_FORMAT_VOC | SF_FORMAT_PCM_16, 2, rate, noise(2000, 3));
    ASSERT_EQ(::truncate(path("ab.voc").c_str(), 40 << 20), 0);
    const std::string precious = "precious, not a sound file\n";
    tb::write_file(path("old.wav"), precious);
    auto limit = [](const std::string &name, const std::string &what) {
        return "Error : " + name + " files hold at most " + what + "; W64, RF64 and CAF hold more.\n";
    };
    const std::string bytes_32 = "4294967295 bytes", frames_31 = "2147483647 frames";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string out;
        std::string output; // never created, or left as it was
    };
    std::vector<Case> cases;
    for (auto [ext, text] : {std::pair{"wav", limit("WAV", bytes_32)}, {"wavex", limit("WAVEX", bytes_32)},
                             {"aiff", limit("AIFF", bytes_32)}, {"mat5", limit("MAT5", "2147483647 bytes")},
                             {"voc", limit("VOC", "16777215 bytes")}, {"mpc", limit("MPC2K", "4294967295 frames")},
                             {"mat4", limit("MAT4", frames_31)}, {"avr", limit("AVR", frames_31)}}) {
        const std::string out = path(std::string("out.") + ext);
        cases.push_back({"chanmerge", {path("a.au"), path("b.au"), "-o", out},
                         "Not able to open output file '" + out + "'\n" + text, out});
    }
    cases.push_back({"chanmerge", {path("a.au"), path("b.au"), "-o", path("old.wav")},
                     "Not able to open output file '" + path("old.wav") + "'\n" + limit("WAV", bytes_32), path("old.wav")});
    // audjoin's output holds the sum of its inputs.
    cases.push_back({"audjoin", {path("a.wav"), path("a.wav"), path("old.wav")},
                     "\nError : Not able to open input file " + path("old.wav") + ".\n" + limit("WAV", bytes_32),
                     path("old.wav")});
    cases.push_back({"audjoin", {path("a.sds"), path("a.sds"), path("out.sds")},
                     "\nError : Not able to open input file " + path("out.sds") + ".\n" +
                         limit("SDS", "2097151 frames"),
                     path("out.sds")});
    // chansplit's outputs each hold a channel of the input.
    cases.push_back({"chansplit", {path("ab.voc")},
                     "Input file : " + path("ab") + "\nOutput files :\nNot able to open output file '" +
                         path("ab_00.voc") + "'\n" + limit("VOC", "16777215 bytes"),
                     path("ab_00.voc")});
    for (const Case &c : cases) {
        tb::RunSpec cmd;
        cmd.argv = c.args;
        cmd.argv.insert(cmd.argv.begin(), prog(c.program));
        tb::Fault no_audio_read; // every read past the first 4 MiB fails
        no_audio_read.call = "read";
        no_audio_read.offset = 4194304;
        no_audio_read.nth = 1;
        no_audio_read.times = 0;
        cmd.env = tb::fault_env(no_audio_read);
        const tb::Run r = tb::run(prog(c.program), cmd);
        EXPECT_EQ(r.out, c.out) << c.program << " " << c.output;
        EXPECT_EQ(r.status, 1) << c.output;
        if (c.output == path("old.wav"))
            EXPECT_EQ(tb::read_file(c.output), precious);
        else
            EXPECT_FALSE(tb::file_exists(c.output)) << c.output;
    }
}

// At a container's limit exactly, the output is written and reads back
// whole, the file holding just the limit's bytes once closed (VOC's
// terminator counted); one frame more is refused before anything is created,
// and before any audio is read. The containers of the table that such an
// output fits a test's disk for: VOC by bytes, SDS by frames.
TEST_P(SoundOutputMatrix, OutputsAtTheLimitAreWholeAndOneFramePastIsRefused)
{
    struct Case {
        const char *label;
        std::vector<std::string> args; // @ for the output
        std::string output;
        std::vector<std::pair<std::string, sf_count_t>> inputs; // 16-bit mono WAV or SDS, frames
        sf_count_t frames;     // the output's
        sf_count_t file_bytes; // the output's size after close; 0: not a byte limit
        std::string refusal;
    };
    const std::string voc_limit = "Error : VOC files hold at most 16777215 bytes; W64, RF64 and CAF hold more.\n";
    const std::string sds_limit = "Error : SDS files hold at most 2097151 frames; W64, RF64 and CAF hold more.\n";
    // Stereo 16-bit VOC: a 42-byte header, 4 bytes a frame, 1 terminator.
    constexpr sf_count_t voc_frames = (0xFFFFFF - 42 - 1) / 4;
    // Mono 8-bit VOC: a 32-byte header and a byte a frame, so that one frame
    // past the limit the header and data alone fill it, and only the
    // terminator passes it.
    constexpr sf_count_t voc_u8_half = (0xFFFFFF - 32 - 1) / 2;
    for (const sf_count_t extra : {sf_count_t{0}, sf_count_t{1}}) {
        const std::string at = extra == 0 ? "at the limit" : "one frame past";
        const Case cases[] = {
            {"chanmerge VOC", {path("l.wav"), path("r.wav"), "-o", "@"}, path("lr.voc"),
             {{"l.wav", voc_frames + extra}, {"r.wav", voc_frames}}, voc_frames + extra, 0xFFFFFF,
             "Not able to open output file '" + path("lr.voc") + "'\n" + voc_limit},
            {"audjoin VOC", {path("a.voc"), path("b.voc"), "@"}, path("ab.voc"),
             {{"a.voc", voc_u8_half}, {"b.voc", voc_u8_half + extra}}, 2 * voc_u8_half + extra, 0xFFFFFF,
             "\nError : Not able to open input file " + path("ab.voc") + ".\n" + voc_limit},
            {"audjoin SDS", {path("a.sds"), path("b.sds"), "@"}, path("ab.sds"),
             {{"a.sds", 0x100000}, {"b.sds", 0xFFFFF + extra}}, 0x1FFFFF + extra, 0,
             "\nError : Not able to open input file " + path("ab.sds") + ".\n" + sds_limit},
        };
        for (const Case &c : cases) {
            for (const auto &[name, frames] : c.inputs) {
                std::vector<int> samples(static_cast<std::size_t>(frames));
                for (std::size_t k = 0; k < samples.size(); k++)
                    samples[k] = static_cast<int>((k * 2654435761u) >> 16) << 16;
                const int format = name.ends_with(".sds")   ? SF_FORMAT_SDS | SF_FORMAT_PCM_16
                                   : name.ends_with(".voc") ? SF_FORMAT_VOC | SF_FORMAT_PCM_U8
                                                            : SF_FORMAT_WAV | SF_FORMAT_PCM_16;
                tb::write_sound_int(path(name), format, 1, rate, samples);
            }
            tb::RunSpec cmd;
            const std::string program = c.label[0] == 'c' ? "chanmerge" : "audjoin";
            cmd.argv = {prog(program)};
            for (const std::string &a : c.args)
                cmd.argv.push_back(a == "@" ? c.output : a);
            if (extra == 1 && c.file_bytes != 0) { // WAV and VOC inputs: their audio lies past the first MiB
                tb::Fault no_audio_read;
                no_audio_read.call = "read";
                no_audio_read.nth = 1;
                no_audio_read.times = 0;
                no_audio_read.offset = 1 << 20;
                cmd.env = tb::fault_env(no_audio_read);
            }
            const tb::Run r = tb::run(prog(program), cmd);
            if (extra == 0) {
                EXPECT_EQ(r.status, 0) << c.label << " " << at << "\n" << r.out;
                const tb::SoundInt back = tb::read_sound_int(c.output);
                EXPECT_EQ(back.info.frames, c.frames) << c.label << " " << at;
                if (c.file_bytes != 0) {
                    EXPECT_EQ(tb::read_file(c.output).size(), static_cast<std::size_t>(c.file_bytes)) << c.label;
                }
            } else {
                EXPECT_EQ(r.out, c.refusal) << c.label << " " << at;
                EXPECT_EQ(r.status, 1) << c.label << " " << at;
                EXPECT_FALSE(tb::file_exists(c.output)) << c.label << " " << at;
            }
            ::unlink(c.output.c_str());
        }
    }
}

// An existing file longer than the new output is replaced whole, by just
// what libsndfile writes for those samples under that name (some containers
// carry their own name).
TEST_P(SoundOutputMatrix, AcceptedFormatReplacesAnExistingFileWhole)
{
    ::mkdir(path("ref").c_str(), 0755);
    ::mkdir(path("cwd").c_str(), 0755);
    for (auto [ext, format] : {std::pair{"wav", SF_FORMAT_WAV}, {"flac", SF_FORMAT_FLAC}, {"svx", SF_FORMAT_SVX},
                               {"mpc", SF_FORMAT_MPC2K}, {"sd2", SF_FORMAT_SD2}}) {
        const std::string in = path(std::string("in.") + ext), out = path(std::string("take.") + ext),
                          ref = path(std::string("ref/take.") + ext);
        tb::write_sound(in, format | SF_FORMAT_PCM_16, 1, rate, noise(1000, 1));
        std::vector<int> twice = tb::read_sound_int(in).samples;
        twice.insert(twice.end(), twice.begin(), twice.end());
        tb::write_sound_int(ref, format | SF_FORMAT_PCM_16, 1, rate, twice);
        tb::write_file(out, std::string(200000, 'x'));
        tb::RunSpec cmd;
        cmd.argv = {prog("audjoin"), in, in, out};
        cmd.cwd = path("cwd");
        ASSERT_EQ(tb::run(prog("audjoin"), cmd).status, 0) << ext;
        EXPECT_TRUE(tb::read_file(out) == tb::read_file(ref)) << ext;
    }
    // Nothing is written anywhere else (SD2's resource fork lies beside its file).
    EXPECT_EQ(tb::read_file(path("._take.sd2")), tb::read_file(path("ref/._take.sd2")));
    DIR *cwd = ::opendir(path("cwd").c_str());
    int entries = 0;
    while (::readdir(cwd) != nullptr)
        entries++;
    ::closedir(cwd);
    EXPECT_EQ(entries, 2);
}

// A pipe takes what libsndfile writes without seeking back, as before.
TEST_P(SoundOutputMatrix, OutputToAPipe)
{
    tb::write_sound(path("a.au"), SF_FORMAT_AU | SF_FORMAT_PCM_16, 1, rate, noise(1000, 1));
    tb::write_sound(path("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, rate, noise(1000, 1));
    tb::Run r = tb::run(prog("audjoin"), {path("a.au"), path("a.au"), "/dev/stdout"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(tb::run(prog("audjoin"), {path("a.au"), path("a.au"), path("joined.au")}).status, 0);
    // The same but for the length in the header, which a pipe leaves unknown.
    const std::string joined = tb::read_file(path("joined.au"));
    ASSERT_EQ(r.out.size(), joined.size());
    EXPECT_TRUE(r.out.substr(0, 8) == joined.substr(0, 8) && r.out.substr(8, 4) == "\xff\xff\xff\xff" &&
                r.out.substr(12) == joined.substr(12));
    r = tb::run(prog("audjoin"), {path("a.wav"), path("a.wav"), "/dev/stdout"});
    EXPECT_EQ(r.out, "\nError : Not able to open input file /dev/stdout.\nError : this file format does not support pipe write.\n");
    EXPECT_EQ(r.status, 1);
}

// libsndfile's ALAC encoder keeps its packets in a file of its own in TMPDIR.
// On a TMPDIR that fills part-way, and under a file-size limit at sizes
// across the output (SIGXFSZ ignored, and at its default action), in each
// ALAC depth, each program ends with an error line and status 1, or with
// status 0 and its output whole; never with a crash (the encoder writes past
// its buffer after a failed write to that file). At its default, the limit
// may end the run by SIGXFSZ as the output reaches it.
TEST_P(SoundOutputMatrix, AlacOnAFullTemporaryFolderNeverLosesAudio)
{
    TB_REQUIRE_ROOT();
    ::mkdir(path("ref").c_str(), 0755);
    ::mkdir(path("out").c_str(), 0755);
    struct Case {
        std::string program;
        std::vector<std::string> args; // the output folder in place of @
        std::vector<std::string> outputs;
    };
    const Case cases[] = {
        {"chansplit", {"@/in.caf"}, {"in_00.caf", "in_01.caf"}},
        {"chanmerge", {path("a.caf"), path("b.caf"), "-o", "@/ab.caf"}, {"ab.caf"}},
        {"audjoin", {path("a.caf"), path("b.caf"), "@/ab.caf"}, {"ab.caf"}},
    };
    // What refuses room: a TMPDIR of so many pages, or a file-size limit of
    // so many sixteenths of the output's bytes (plus extra bytes), or a TMPDIR
    // on ext2 of so many KiB, which makes no reservation (fallocate's
    // EOPNOTSUPP), when a loop device can be had.
    struct Limit {
        std::size_t pages;
        std::size_t sixteenths, extra;
        bool xfsz_ignored;
        std::size_t ext2_kib;
    };
    std::vector<Limit> limits;
    for (std::size_t pages : {1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 80, 96, 128})
        limits.push_back({pages, 0, 0, false, 0});
    for (const bool ignored : {true, false})
        for (const auto &[sixteenths, extra] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {0, 1024}, {0, 4096}, {1, 0}, {5, 0}, {8, 0}, {12, 0}, {16, 0}, {24, 0}, {64, 1 << 20}})
            limits.push_back({128, sixteenths, extra, ignored, 0});
    const std::string temp = path("temp"), ext2 = path("ext2");
    ASSERT_TRUE(tb::mount_tmpfs(temp, 128 * page));
    // A fresh image each time, the one before unmounted at once: a loop
    // device is let go only when its mount is gone.
    int images = 0;
    std::string ext2_error;
    auto make_ext2 = [&](std::size_t kib) {
        ::umount(ext2.c_str());
        ::mkdir(ext2.c_str(), 0755);
        const std::string image = path("ext2." + std::to_string(images++));
        tb::write_file(image, std::string(kib * 1024, '\0'));
        const tb::Run made = tb::run("/sbin/mkfs.ext2", {"-q", "-F", image});
        const tb::Run mounted = tb::run("/bin/mount", {"-o", "loop", image, ext2});
        ::unlink(image.c_str());
        ext2_error = made.out + made.err + mounted.out + mounted.err;
        return made.status == 0 && mounted.status == 0;
    };
    if (tb::file_exists("/sbin/mkfs.ext2") && make_ext2(256))
        for (std::size_t kib : {160, 192, 256, 384, 1024})
            limits.push_back({128, 0, 0, false, kib});
    for (const int depth : {SF_FORMAT_ALAC_16, SF_FORMAT_ALAC_20, SF_FORMAT_ALAC_24}) {
        const int format = SF_FORMAT_CAF | depth;
        tb::write_sound(path("in.caf"), format, 2, rate, noise(2 * 30000, 4));
        tb::write_sound(path("a.caf"), format, 1, rate, noise(30000, 2));
        tb::write_sound(path("b.caf"), format, 1, rate, noise(30000, 3));
        for (const Case &c : cases) {
            auto run_in = [&](const std::string &folder, const std::string &tmpdir) {
                tb::RunSpec cmd;
                cmd.argv.push_back(prog(c.program));
                for (const std::string &a : c.args)
                    cmd.argv.push_back(a[0] == '@' ? folder + a.substr(1) : a);
                cmd.env = {"TMPDIR=" + tmpdir};
                return cmd;
            };
            empty_disk(path("ref"));
            ASSERT_TRUE(resize_disk(temp, 128 * page));
            tb::write_file(path("ref/in.caf"), tb::read_file(path("in.caf")));
            const tb::Run ref = tb::run(prog(c.program), run_in(path("ref"), temp));
            ASSERT_EQ(ref.status, 0) << c.program << "\n" << ref.out;
            std::size_t output_bytes = 0;
            for (const std::string &f : c.outputs)
                output_bytes += tb::read_file(path("ref/" + f)).size();
            int whole = 0;
            for (const Limit &limit : limits) {
                ASSERT_TRUE(resize_disk(temp, limit.pages * page));
                tb::write_file(path("out/in.caf"), tb::read_file(path("in.caf")));
                if (limit.ext2_kib != 0) {
                    ASSERT_TRUE(make_ext2(limit.ext2_kib)) << limit.ext2_kib << " KiB: " << ext2_error;
                }
                tb::RunSpec cmd = run_in(path("out"), limit.ext2_kib != 0 ? ext2 : temp);
                std::string at = c.program + ", " + describe(format) + ", ";
                if (limit.ext2_kib != 0) {
                    at += "TMPDIR on ext2 of " + std::to_string(limit.ext2_kib) + " KiB";
                } else if (limit.sixteenths + limit.extra == 0) {
                    at += std::to_string(limit.pages) + " pages";
                } else {
                    // ulimit -f counts blocks of 1024 bytes.
                    const std::size_t blocks = (output_bytes * limit.sixteenths / 16 + limit.extra) / 1024;
                    at += "ulimit -f " + std::to_string(blocks) + (limit.xfsz_ignored ? ", SIGXFSZ ignored" : "");
                    cmd.argv.insert(cmd.argv.begin(),
                                    {"sh", "-c", "ulimit -f " + std::to_string(blocks) + " && exec \"$0\" \"$@\""});
                    if (limit.xfsz_ignored)
                        cmd.ignored = {SIGXFSZ};
                }
                const tb::Run r = tb::run(cmd.argv[0] == "sh" ? "/bin/sh" : prog(c.program), cmd);
                if (limit.xfsz_ignored || limit.sixteenths + limit.extra == 0)
                    EXPECT_EQ(r.signal, 0) << at;
                else
                    EXPECT_TRUE(r.signal == 0 || r.signal == SIGXFSZ) << at << ": signal " << r.signal;
                if (r.status == 0 && r.signal == 0) {
                    whole++;
                    for (const std::string &f : c.outputs)
                        EXPECT_EQ(tb::read_file(path("out/" + f)), tb::read_file(path("ref/" + f))) << at << ": " << f;
                } else if (r.signal == 0) {
                    EXPECT_EQ(r.status, 1) << at;
                    EXPECT_NE(r.out.find("Not able to "), std::string::npos) << at << "\n" << r.out;
                }
                empty_disk(temp);
                empty_disk(path("out"));
            }
            EXPECT_GT(whole, 1) << c.program << ", " << describe(format) << ": never ran through";
        }
    }
    ::umount(ext2.c_str());
}

// libsndfile names an ALAC packet file after the clock and empties any file of
// that name: two programs given one clock, and held together right after
// each packet file's open, must still each write their own packets whole.
TEST_P(SoundOutputMatrix, AlacWritersWhoseOpensMeetStayApart)
{
    const int format = SF_FORMAT_CAF | SF_FORMAT_ALAC_24;
    for (const char *folder : {"one", "two", "one_ref", "two_ref"})
        ::mkdir(path(folder).c_str(), 0755);
    tb::write_sound(path("one/in.caf"), format, 2, rate, noise(2 * 60000, 4));
    tb::write_sound(path("two/in.caf"), format, 2, rate, noise(2 * 20000, 5));
    for (const char *folder : {"one", "two"}) {
        tb::write_file(path(folder) + "_ref/in.caf", tb::read_file(path(folder) + "/in.caf"));
        ASSERT_EQ(tb::run(prog("chansplit"), {path(folder) + "_ref/in.caf"}).status, 0) << folder;
    }
    // Each run is held on FIFOs of its own, so that neither takes the byte
    // meant for the other. Each run is held twice: a writer of the test's own
    // on each .reached keeps it from looking abandoned between the two holds.
    std::map<std::string, tb::HeldCall> held;
    std::vector<int> writers;
    for (const std::string folder : {"one", "two"}) {
        held[folder] = tb::make_held_call(path(folder + ".hold"));
        writers.push_back(::open(path(folder + ".hold.reached").c_str(), O_WRONLY | O_CLOEXEC));
    }
    auto run_in = [&](const std::string &folder) {
        tb::RunSpec cmd;
        cmd.argv = {prog("chansplit"), path(folder + "/in.caf")};
        tb::Fault one_clock_held_at_packet_file; // every packet file's open held, on one clock
        one_clock_held_at_packet_file.clock = 1000000000;
        one_clock_held_at_packet_file.call = "fopen";
        one_clock_held_at_packet_file.suffix = "-alac.tmp";
        one_clock_held_at_packet_file.nth = 1;
        one_clock_held_at_packet_file.times = 0;
        one_clock_held_at_packet_file.hold = held[folder].prefix;
        cmd.env = tb::fault_env(one_clock_held_at_packet_file);
        return tb::run(prog("chansplit"), cmd);
    };
    tb::Run one, two;
    std::thread first([&] { one = run_in("one"); }), second([&] { two = run_in("two"); });
    // Each output's packet file: both runs held just after its open, then let go together.
    for (int output = 0; output < 2; output++) {
        for (auto &[folder, hold] : held)
            EXPECT_TRUE(tb::wait_until_reached(hold)) << "output " << output << ": " << folder << " was not held";
        for (auto &[folder, hold] : held)
            tb::let_go(hold);
    }
    first.join();
    second.join();
    for (auto &[folder, hold] : held)
        tb::remove_held_call(hold);
    for (int fd : writers)
        ::close(fd);
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(two.status, 0) << two.out;
    for (const char *folder : {"one", "two"})
        for (const char *f : {"in_00.caf", "in_01.caf"})
            EXPECT_TRUE(tb::read_file(path(folder) + "/" + f) == tb::read_file(path(folder) + "_ref/" + f))
                << folder << "/" << f;
    // Nothing is left in TMPDIR: no packet file, no folder.
    EXPECT_EQ(entries_in(own_tmp), 0);
}

// Whether sox, a reader of its own, is installed and reads the type.
bool sox_reads(const std::string &type)
{
    if (!tb::file_exists("/usr/bin/sox"))
        return false;
    const tb::Run r = tb::run("/usr/bin/sox", {"-h"});
    return r.out.find(" " + type + " ") != std::string::npos;
}

// Streams into a FIFO read by a real consumer as it arrives: sox decodes the
// whole stream, at least every frame of the inputs, and ends with status 0.
TEST_P(SoundOutputMatrix, StreamsIntoAPipeDecodeWholeInARealConsumer)
{
    struct Case {
        const char *type; // sox's name for it
        int format;
    };
    const Case cases[] = {{"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
                          {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                          {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16}};
    if (!sox_reads("mp3"))
        GTEST_SKIP() << "needs sox with its MP3 format (sox, libsox-fmt-mp3; scripts/install-deps) "
                        "to read the streams as a consumer of its own";
    for (const Case &c : cases) {
        ASSERT_TRUE(sox_reads(c.type)) << c.type;
        const std::string in = path(std::string("in.") + c.type), fifo = path(std::string("fifo.") + c.type);
        tb::write_sound(in, c.format, 2, 44100, noise(2 * 30000, 9));
        const sf_count_t frames = tb::read_sound_int(in).info.frames;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        tb::RunSpec join;
        join.argv = {prog("audjoin"), in, in, fifo};
        tb::Started started = tb::start(prog("audjoin"), join);
        const std::string raw = path(std::string("decoded.") + c.type);
        const tb::Run sox = tb::run("/usr/bin/sox", {"-t", c.type, fifo, "-t", "s16", raw});
        const tb::Run r = tb::wait(started);
        EXPECT_EQ(r.status, 0) << c.type << "\n" << r.out;
        EXPECT_EQ(sox.status, 0) << c.type << "\n" << sox.err;
        EXPECT_GE(tb::read_file(raw).size(), static_cast<std::size_t>(2 * frames * 2 * 2)) << c.type;
    }
}

// ALAC's packet folder, for every shape of TMPDIR, with /tmp and the output's
// folder usable or not: under TMPDIR, else /tmp, else the output's folder.
// Where one works, the output is what a plain run writes; where none does,
// the run fails with status 1, creates nothing, and names the folders and
// why. Nothing is left in any of them.
TEST_P(SoundOutputMatrix, AlacPacketFolderFallsBackAndNamesItselfWhenNothingWorks)
{
    TB_REQUIRE_ROOT();
    const int format = SF_FORMAT_CAF | SF_FORMAT_ALAC_16;
    tb::write_sound(path("a.caf"), format, 1, rate, noise(30000, 2));
    tb::write_sound(path("b.caf"), format, 1, rate, noise(30000, 3));
    ASSERT_EQ(tb::run(prog("chanmerge"), {path("a.caf"), path("b.caf"), "-o", path("ref.caf")}).status, 0);
    const std::string reference = tb::read_file(path("ref.caf"));
    // Folders: a usable one, a full filesystem, a read-only one.
    for (const char *f : {"usable", "out"})
        ::mkdir(path(f).c_str(), 0755);
    ASSERT_TRUE(tb::mount_tmpfs(path("full"), page));
    tb::write_file(path("full/filler"), std::string(page, 'f'));
    // An output folder with no inode to spare: the output, there already, is
    // written, but no folder can be made beside it.
    ::mkdir(path("fullout").c_str(), 0755);
    ASSERT_EQ(::mount("tmpfs", path("fullout").c_str(), "tmpfs", 0, "size=1048576,nr_inodes=2,mode=0755"), 0);
    const std::string precious = "precious, not a sound file\n";
    tb::write_file(path("fullout/ab.caf"), precious);
    ASSERT_TRUE(tb::mount_tmpfs(path("readonly"), page));
    ASSERT_EQ(::mount("tmpfs", path("readonly").c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    tb::write_file(path("regular"), "not a folder");
    ASSERT_EQ(::symlink(path("usable").c_str(), path("link").c_str()), 0);
    // A folder whose path is 495 characters long.
    std::string deep = path("deep");
    ::mkdir(deep.c_str(), 0755);
    while (deep.size() < 495) {
        deep += "/" + std::string(std::min<std::size_t>(200, 495 - deep.size() - 1), 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << deep;
    }
    ASSERT_EQ(deep.size(), 495u);
    std::string too_long;
    while (too_long.size() <= PATH_MAX)
        too_long += "/" + std::string(200, 'x');
    struct Shape {
        const char *name;
        std::string tmpdir; // empty: unset
        bool usable;
    };
    const Shape shapes[] = {
        {"unset", "", false},
        {"missing", path("missing"), false},
        {"read-only", path("readonly"), false},
        {"a regular file", path("regular"), false},
        {"a full filesystem", path("full"), false},
        {"a link to a folder", path("link"), true},
        {"495 characters", deep, false},
        {"past PATH_MAX", too_long, false},
    };
    // The one entry of the run's /tmp that the test's folder makes.
    const std::string tmp_entry_of_the_test =
        dir.rfind("/tmp/", 0) == 0 ? dir.substr(5, dir.find('/', 5) - 5) + "\n" : "";
    // The program runs from a copy in this test's folder: the build, like the
    // test's folder, may lie in /tmp, which each run replaces with its own.
    ASSERT_EQ(::mkdir(path("bin").c_str(), 0755), 0);
    const std::string chanmerge = tb::copy_for_others(prog("chanmerge"), path("bin"));
    int failures = 0;
    for (const Shape &shape : shapes)
        for (const bool tmp_usable : {true, false})
            for (const bool out_usable : {true, false}) {
                const std::string at = std::string("TMPDIR ") + shape.name + (tmp_usable ? ", /tmp usable" : ", /tmp read-only") +
                                       (out_usable ? ", output folder usable" : ", output folder without inodes");
                const std::string out_dir = out_usable ? path("out") : path("fullout");
                const std::string out = out_dir + "/ab.caf";
                tb::write_file(out, precious);
                tb::RunSpec cmd;
                // A /tmp of the run's own, empty (read-only when unusable), in a
                // mount namespace of its own: this test's folder, which may lie
                // in /tmp, is moved into it as it was. What the run leaves in
                // that /tmp is listed on standard error.
                const std::string private_tmp =
                    "m=$(mktemp -d /var/tmp/toolbelt-mnt-XXXXXX) && mount --rbind '" + dir + "' \"$m\" && "
                    "mount -t tmpfs none /tmp && mkdir -p '" + dir + "' && mount --move \"$m\" '" + dir + "' && "
                    "rmdir \"$m\" && " + (tmp_usable ? "" : "mount -o remount,ro /tmp && ") +
                    "\"$0\" \"$@\"; s=$?; ls -A /tmp >&2; exit $s";
                cmd.argv = {"unshare", "-m", "sh", "-c", private_tmp,
                            chanmerge, path("a.caf"), path("b.caf"), "-o", out};
                cmd.clean_env = true;
                // libsndfile loses its state when it cannot make the packet
                // file, which is what the folders that fail here make happen:
                // a sanitizer build is told not to count that at exit.
                cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
                if (!shape.tmpdir.empty())
                    cmd.env.push_back("TMPDIR=" + shape.tmpdir);
                const tb::Run r = tb::run("/usr/bin/unshare", cmd);
                if (shape.usable || tmp_usable || out_usable) {
                    EXPECT_EQ(r.status, 0) << at << "\n" << r.out << r.err;
                    EXPECT_TRUE(tb::read_file(out) == reference) << at;
                } else {
                    failures++;
                    const std::string head = "Not able to open output file '" + out + "'\nError : no folder for ALAC's packet file: ";
                    EXPECT_EQ(r.out.substr(0, head.size()), head) << at;
                    EXPECT_NE(r.out.find("'/tmp' : Read-only file system; '" + out_dir + "' : No space left on device.\n"),
                              std::string::npos) << at << "\n" << r.out;
                    EXPECT_EQ(r.status, 1) << at;
                    EXPECT_EQ(tb::read_file(out), precious) << at;
                }
                EXPECT_EQ(entries_in(path("out")), 1) << at;
                EXPECT_EQ(entries_in(path("fullout")), 1) << at;
                EXPECT_EQ(entries_in(path("usable")), 0) << at;
                EXPECT_EQ(entries_in(path("full")), 1) << at;
                EXPECT_EQ(entries_in(deep), 0) << at;
                EXPECT_EQ(r.err, tmp_entry_of_the_test) << at; // nothing left in that /tmp
            }
    EXPECT_EQ(failures, 7);
    for (const char *m : {"full", "fullout", "readonly"})
        tb::unmount(path(m));
}

// ALAC's packet folder is cleared whichever of its calls fails: making the
// folder's descriptor or the probe (openat), listing it (getdents64),
// removing the probe, the packet file or the folder (unlinkat), each refused
// in turn, and every descriptor limit from one that cannot open the inputs
// to one that runs through. Each run ends with status 0 and the output whole,
// or with an error line and status 1; nothing is left in TMPDIR or beside
// the output.
TEST_P(SoundOutputMatrix, AlacPacketFolderIsClearedWhicheverCallFails)
{
    const int format = SF_FORMAT_CAF | SF_FORMAT_ALAC_16;
    tb::write_sound(path("a.caf"), format, 1, rate, noise(20000, 2));
    tb::write_sound(path("b.caf"), format, 1, rate, noise(20000, 3));
    ASSERT_EQ(tb::run(prog("chanmerge"), {path("a.caf"), path("b.caf"), "-o", path("ref.caf")}).status, 0);
    const std::string reference = tb::read_file(path("ref.caf"));
    const std::string temp = path("temp"), out = path("out");
    ::mkdir(temp.c_str(), 0755);
    ::mkdir(out.c_str(), 0755);
    struct Row {
        std::string label;
        tb::Fault fault; // call empty: none
        int descriptors; // 0: no limit
    };
    std::vector<Row> rows;
    for (const char *call : {"openat", "getdents64", "unlinkat"}) {
        tb::RunSpec counted;
        counted.argv = {prog("chanmerge"), path("a.caf"), path("b.caf"), "-o", out + "/ab.caf"};
        counted.env = tb::fault_env(tb::Fault{.call = call, .count_file = path("counts")}, {"TMPDIR=" + temp});
        ::unlink(path("counts").c_str());
        ASSERT_EQ(tb::run(prog("chanmerge"), counted).status, 0) << call;
        unsigned long pid = 0, calls = 0;
        std::istringstream(tb::read_file(path("counts"))) >> pid >> calls;
        EXPECT_GT(calls, 0u) << call << " is never called on the packet folder";
        for (unsigned long nth = 1; nth <= calls; nth++)
            rows.push_back({std::string(call) + " #" + std::to_string(nth) + " refused",
                            tb::Fault{.call = call, .nth = nth, .times = 1, .error = "EIO"}, 0});
    }
    for (int n = 4; n <= 10; n++)
        rows.push_back({"descriptor limit " + std::to_string(n), tb::Fault{}, n});
    const char *outer_asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = outer_asan != nullptr ? outer_asan : "";
    int whole = 0;
    for (const Row &row : rows) {
        empty_disk(out);
        tb::RunSpec cmd;
        const std::string output = out + "/ab.caf";
        cmd.argv = {"sh", "-c", "ulimit -n " + std::to_string(row.descriptors ? row.descriptors : 1024) +
                                    " && exec \"$0\" \"$@\"",
                    prog("chanmerge"), path("a.caf"), path("b.caf"), "-o", output};
        cmd.env = row.fault.call.empty() ? std::vector<std::string>{"TMPDIR=" + temp, "ASAN_OPTIONS=" + asan_options}
                                         : tb::fault_env(row.fault, {"TMPDIR=" + temp});
        // libsndfile loses its state when it cannot make the packet file: a
        // sanitizer build is told not to count that at exit.
        cmd.env.back() += ":detect_leaks=0";
        const tb::Run r = tb::run("/bin/sh", cmd);
        EXPECT_EQ(r.signal, 0) << row.label;
        // The fewest descriptors can be too few for the loader itself (how many
        // it takes depends on the build and the machine): not a run of ours.
        const bool not_loaded = r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos;
        if (not_loaded && row.descriptors != 0) {
            EXPECT_EQ(entries_in(temp), 0) << row.label << ": left in TMPDIR";
            continue;
        }
        if (r.status == 0) {
            whole++;
            EXPECT_TRUE(tb::read_file(output) == reference) << row.label << ": status 0, output not whole";
        } else {
            EXPECT_EQ(r.status, 1) << row.label << "\n" << r.out << r.err;
            EXPECT_NE(r.out.find("Not able to "), std::string::npos) << row.label << "\n" << r.out << r.err;
        }
        EXPECT_EQ(entries_in(temp), 0) << row.label << ": left in TMPDIR";
        EXPECT_LE(entries_in(out), 1) << row.label << ": left beside the output";
    }
    EXPECT_GT(whole, 0) << "no run went through";
}

TB_AUDIO_BUILDS(SoundOutputMatrix);

} // namespace
