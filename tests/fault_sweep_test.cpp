// Every program that writes a file or standard output, run again and again with
// one of its write, fsync, close or fclose calls failing (EIO, ENOSPC): a run
// either ends with a non-zero status and a message, or with all of its output in
// place and status 0. Status 0 with output missing is the fault this catches.
#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "audio_builds_check.h"
#include "sound_fixture.h"
#include "toolbelt_test.h"

namespace {

struct SweepCase {
    std::string label;
    std::string program;                            // for audio programs, the name; the build picks the path
    bool audio = false;
    bool needs_root = false;
    std::function<void(const std::string &dir)> setup; // makes the inputs in a fresh folder
    std::vector<std::string> args;                  // "{d}" stands for that folder
    std::string stdin_file;                         // in the folder, when set
    std::vector<std::string> outputs;               // files in the folder that the run writes
    // For a failed run: whether what the run must never lose is still somewhere.
    std::function<bool(const std::string &dir)> nothing_lost;
    bool reads_input = true; // through read(2): files or standard input
};

const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

void mono(const std::string &path, std::size_t frames, unsigned seed)
{
    tb::write_sound(path, wav16, 1, 8000, tb::test_signal(frames, 1, seed));
}

void stereo(const std::string &path, std::size_t frames, unsigned seed)
{
    tb::write_sound(path, wav16, 2, 8000, tb::test_signal(frames, 2, seed));
}

// Files of any format and channel count, for the encodings other than PCM.
void sound(const std::string &path, int format, int channels, std::size_t frames, unsigned seed)
{
    tb::write_sound(path, format, channels, 8000, tb::test_signal(frames, channels, seed));
}

const std::string mail = [] {
    std::string m;
    for (int i = 0; i < 400; i++)
        m += "From a@example.org Tue Dec  8 07:00:00 2026\nSubject: " + std::to_string(i) + "\n\nHello.\n\n";
    return m;
}();

std::vector<SweepCase> sweep_cases()
{
    std::vector<SweepCase> c;
    c.push_back({"tagpeek", "tagpeek", true, false,
                 [](const std::string &d) {
                     tb::SoundMeta meta;
                     meta.strings = {{SF_STR_TITLE, "A title"}, {SF_STR_ARTIST, "Someone"}};
                     tb::write_sound(d + "/in.wav", wav16, 1, 8000, tb::test_signal(100, 1), &meta);
                 },
                 {"{d}/in.wav"}, "", {}, nullptr});
    c.push_back({"chanmerge", "chanmerge", true, false,
                 [](const std::string &d) {
                     mono(d + "/a.wav", 20000, 1);
                     mono(d + "/b.wav", 15000, 2);
                 },
                 {"{d}/a.wav", "{d}/b.wav", "-o", "{d}/out.wav"}, "", {"out.wav"}, nullptr});
    c.push_back({"chansplit", "chansplit", true, false,
                 [](const std::string &d) { stereo(d + "/in.wav", 20000, 3); },
                 {"{d}/in.wav"}, "", {"in_00.wav", "in_01.wav"}, nullptr});
    c.push_back({"wavrescue", "wavrescue", true, false,
                 [](const std::string &d) { stereo(d + "/in.wav", 30000, 4); },
                 {"{d}/in.wav", "{d}/out.w64"}, "", {"out.w64"}, nullptr});
    c.push_back({"pcmdiff", "pcmdiff", true, false,
                 [](const std::string &d) {
                     stereo(d + "/a.wav", 5000, 5);
                     stereo(d + "/b.wav", 5000, 5);
                 },
                 {"{d}/a.wav", "{d}/b.wav"}, "", {}, nullptr});
    c.push_back({"audjoin", "audjoin", true, false,
                 [](const std::string &d) {
                     stereo(d + "/a.wav", 20000, 6);
                     stereo(d + "/b.wav", 10000, 7);
                 },
                 {"{d}/a.wav", "{d}/b.wav", "{d}/out.wav"}, "", {"out.wav"}, nullptr});
    // Encoders that keep blocks or frames back (ADPCM, GSM, FLAC, ALAC, MP3,
    // DWVW) and write them late, some of them only while the file is closed.
    c.push_back({"chanmerge_ima_adpcm", "chanmerge", true, false,
                 [](const std::string &d) {
                     sound(d + "/a.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 20000, 1);
                     sound(d + "/b.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 1, 15000, 2);
                 },
                 {"{d}/a.wav", "{d}/b.wav", "-o", "{d}/out.wav"}, "", {"out.wav"}, nullptr});
    c.push_back({"chanmerge_flac", "chanmerge", true, false,
                 [](const std::string &d) {
                     sound(d + "/a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 20000, 1);
                     sound(d + "/b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 15000, 2);
                 },
                 {"{d}/a.flac", "{d}/b.flac", "-o", "{d}/out.flac"}, "", {"out.flac"}, nullptr});
    c.push_back({"chansplit_alac", "chansplit", true, false,
                 [](const std::string &d) { sound(d + "/in.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, 2, 20000, 3); },
                 {"{d}/in.caf"}, "", {"in_00.caf", "in_01.caf"}, nullptr});
    c.push_back({"chansplit_ms_adpcm", "chansplit", true, false,
                 [](const std::string &d) { sound(d + "/in.wav", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 2, 20000, 3); },
                 {"{d}/in.wav"}, "", {"in_00.wav", "in_01.wav"}, nullptr});
    c.push_back({"audjoin_gsm", "audjoin", true, false,
                 [](const std::string &d) {
                     sound(d + "/a.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610, 1, 20000, 6);
                     sound(d + "/b.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610, 1, 10000, 7);
                 },
                 {"{d}/a.wav", "{d}/b.wav", "{d}/out.wav"}, "", {"out.wav"}, nullptr});
    c.push_back({"audjoin_mp3", "audjoin", true, false,
                 [](const std::string &d) {
                     sound(d + "/a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 20000, 6);
                     sound(d + "/b.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 10000, 7);
                 },
                 {"{d}/a.mp3", "{d}/b.mp3", "{d}/out.mp3"}, "", {"out.mp3"}, nullptr});
    c.push_back({"audjoin_dwvw", "audjoin", true, false,
                 [](const std::string &d) {
                     sound(d + "/a.aiff", SF_FORMAT_AIFF | SF_FORMAT_DWVW_16, 1, 20000, 6);
                     sound(d + "/b.aiff", SF_FORMAT_AIFF | SF_FORMAT_DWVW_16, 1, 10000, 7);
                 },
                 {"{d}/a.aiff", "{d}/b.aiff", "{d}/out.aiff"}, "", {"out.aiff"}, nullptr});
    c.push_back({"audjoin_ulaw", "audjoin", true, false,
                 [](const std::string &d) {
                     sound(d + "/a.au", SF_FORMAT_AU | SF_FORMAT_ULAW, 2, 20000, 6);
                     sound(d + "/b.au", SF_FORMAT_AU | SF_FORMAT_ULAW, 2, 10000, 7);
                 },
                 {"{d}/a.au", "{d}/b.au", "{d}/out.au"}, "", {"out.au"}, nullptr});
    c.push_back({"fssizer", "fssizer", false, false,
                 [](const std::string &d) {
                     ::mkdir((d + "/tree").c_str(), 0755);
                     ::mkdir((d + "/tree/sub").c_str(), 0755);
                     tb::write_file(d + "/tree/a", std::string(5000, 'a'));
                     tb::write_file(d + "/tree/sub/b", std::string(70000, 'b'));
                 },
                 {"-v", "{d}/tree"}, "", {}, nullptr, false});
    c.push_back({"bytegrid_dump", "bytegrid", false, false,
                 [](const std::string &d) { tb::write_file(d + "/in", tb::random_bytes(300000, 8)); },
                 {"{d}/in"}, "", {}, nullptr});
    c.push_back({"bytegrid_decode", "bytegrid", false, false,
                 [](const std::string &d) {
                     tb::write_file(d + "/raw", tb::random_bytes(100000, 9));
                     tb::Run r = tb::run(tb::bin("bytegrid"), {d + "/raw"});
                     tb::write_file(d + "/dump", r.out);
                 },
                 {"-de", "{d}/dump"}, "", {}, nullptr});
    c.push_back({"spoolgrab", "spoolgrab", false, false,
                 [](const std::string &d) { tb::write_file(d + "/inbox", mail); },
                 {"{d}/inbox", "{d}/saved"}, "", {"saved", "inbox"},
                 [](const std::string &d) {
                     return tb::read_file(d + "/inbox") == mail ||
                            (tb::file_exists(d + "/saved") && tb::read_file(d + "/saved") == mail);
                 }});
    c.push_back({"armorize_stdio", "armorize", false, false,
                 [](const std::string &d) { tb::write_file(d + "/in", tb::random_bytes(200000, 10)); },
                 {"-w", "c"}, "in", {}, nullptr});
    c.push_back({"armorize_files", "armorize", false, false,
                 [](const std::string &d) { tb::write_file(d + "/in", tb::random_bytes(200000, 11)); },
                 {"-i", "{d}/in", "-o", "{d}/out"}, "", {"out"}, nullptr});
    c.push_back({"dearmor_stdio", "dearmor", false, false,
                 [](const std::string &d) {
                     tb::write_file(d + "/raw", tb::random_bytes(200000, 12));
                     tb::write_file(d + "/in", tb::run(tb::bin("armorize"), {"-i", d + "/raw"}).out);
                 },
                 {}, "in", {}, nullptr});
    c.push_back({"dearmor_files", "dearmor", false, false,
                 [](const std::string &d) {
                     tb::write_file(d + "/raw", tb::random_bytes(200000, 13));
                     tb::write_file(d + "/in", tb::run(tb::bin("armorize"), {"-i", d + "/raw"}).out);
                 },
                 {"-i", "{d}/in", "-o", "{d}/out"}, "", {"out"}, nullptr});
    c.push_back({"linkstamp", "linkstamp", false, true,
                 [](const std::string &d) {
                     ::mkdir((d + "/brick").c_str(), 0755);
                     const std::string gfid("\x0a\x1b\x2c\x3d\x4e\x5f\x60\x71\x82\x93\xa4\xb5\xc6\xd7\xe8\xf9", 16);
                     ::lsetxattr((d + "/brick").c_str(), "trusted.gfid", gfid.data(), gfid.size(), 0);
                     tb::write_file(d + "/brick/file", "data\n");
                 },
                 {"{d}/brick/file"}, "", {}, nullptr, false});
    c.push_back({"storefront", "storefront", false, false, [](const std::string &) {},
                 {"--region", "caf\xc3\xa9", "--exit", "0"}, "", {}, nullptr, false});
    return c;
}

struct SweepParam {
    std::size_t index;
    std::string build; // "baseline" or "x86-64-v3" for audio programs, else empty
};

// Test names carry the case; gtest prints only the name, not the bytes.
void PrintTo(const SweepParam &p, std::ostream *os) { *os << p.index << " " << p.build; }

// Every case, or only those that read input (for the read faults).
std::vector<SweepParam> sweep_params(bool readers_only)
{
    std::vector<SweepParam> params;
    std::vector<SweepCase> cases = sweep_cases();
    for (std::size_t i = 0; i < cases.size(); i++) {
        if (readers_only && !cases[i].reads_input)
            continue;
        if (cases[i].audio)
            for (const std::string &b : tb::audio_builds)
                params.push_back({i, b});
        else
            params.push_back({i, ""});
    }
    return params;
}

std::string param_name(const ::testing::TestParamInfo<SweepParam> &info)
{
    std::string name = sweep_cases()[info.param.index].label;
    if (!info.param.build.empty())
        name += info.param.build == "baseline" ? "_baseline" : "_x86_64_v3";
    return name;
}

// The calls to fail: all of them for a short run; for a long one the first,
// the last (where flushes and closes fail) and an even spread between.
std::vector<unsigned long> calls_to_fail(unsigned long total)
{
    constexpr unsigned long ends = 8, between = 8;
    std::set<unsigned long> chosen;
    for (unsigned long n = 1; n <= total; n++)
        if (total <= 2 * ends + between || n <= ends || n + ends > total)
            chosen.insert(n);
    if (total > 2 * ends + between)
        for (unsigned long k = 1; k <= between; k++)
            chosen.insert(ends + k * (total - 2 * ends) / (between + 1));
    return {chosen.begin(), chosen.end()};
}

// Output with the run's own folder written as "{d}", so that runs compare.
std::string in_folder(std::string text, const std::string &d)
{
    for (std::size_t at; (at = text.find(d)) != std::string::npos;)
        text.replace(at, d.size(), "{d}");
    return text;
}

class FaultSweep : public ::testing::TestWithParam<SweepParam> {
protected:
    SweepCase sc;
    std::string program, root;
    int round = 0;

    void SetUp() override
    {
        sc = sweep_cases()[GetParam().index];
        if (const std::string why = tb::why_case_skips(sc.program, sc.needs_root, sc.audio, GetParam().build);
            !why.empty())
            GTEST_SKIP() << why;
        program = sc.audio ? tb::audio_bin(GetParam().build, sc.program) : tb::bin(sc.program);
        root = tb::make_temp_dir();
    }
    void TearDown() override
    {
        if (!root.empty())
            tb::remove_tree(root);
    }

    // A fresh folder with the inputs in place.
    std::string fresh_dir()
    {
        std::string d = root + "/" + std::to_string(round++);
        ::mkdir(d.c_str(), 0755);
        sc.setup(d);
        return d;
    }

    std::string calls = "write,fsync,close,fclose";

    tb::Run run_in(const std::string &d, tb::Fault fault)
    {
        tb::RunSpec cmd;
        cmd.argv = {program};
        for (std::string a : sc.args) {
            if (a.rfind("{d}", 0) == 0)
                a = d + a.substr(3);
            cmd.argv.push_back(a);
        }
        if (!sc.stdin_file.empty())
            cmd.stdin_path = d + "/" + sc.stdin_file;
        cmd.timeout_seconds = 20;
        fault.call = calls;
        fault.stdio = true;
        cmd.env = tb::fault_env(fault);
        return tb::run(program, cmd);
    }

    void sweep();
};

TEST_P(FaultSweep, NeverEndsWithSuccessHavingLostOutput) { sweep(); }

// A failing read of an input is no end of input: the output of such a run is
// never passed off as complete. Only the programs that read files or standard
// input take part (fssizer walks folders, linkstamp reads attributes,
// storefront reads nothing), and each of them must read through read(2).
class InputFaultSweep : public FaultSweep {};

TEST_P(InputFaultSweep, NeverEndsWithSuccessHavingMissedInput)
{
    calls = "read";
    sweep();
}

void FaultSweep::sweep()
{
    // A run with nothing failing: what complete output is, and how many calls.
    const std::string d0 = fresh_dir();
    const std::string counts = root + "/counts";
    const tb::Run good = run_in(d0, tb::Fault{.count_file = counts});
    ASSERT_EQ(good.status, 0) << good.out << good.err;
    std::vector<std::string> complete;
    for (const std::string &f : sc.outputs)
        complete.push_back(tb::read_file(d0 + "/" + f));
    unsigned long total = 0, pid, n;
    std::istringstream lines(tb::read_file(counts));
    while (lines >> pid >> n)
        total = std::max(total, n);
    ASSERT_GT(total, 0u) << "no " << calls << " call was counted";

    const std::vector<unsigned long> chosen = calls_to_fail(total);
    for (std::size_t k = 0; k < chosen.size(); k++) {
        // Both errors for the last few calls, one or the other elsewhere.
        std::vector<std::string> errors;
        if (chosen[k] + 4 > total || k % 2 == 0)
            errors.push_back("EIO");
        if (chosen[k] + 4 > total || k % 2 == 1)
            errors.push_back("ENOSPC");
        for (const std::string &error : errors) {
            const std::string d = fresh_dir();
            const tb::Run r = run_in(d, tb::Fault{.nth = chosen[k], .error = error});
            const std::string at = "call " + std::to_string(chosen[k]) + " of " + std::to_string(total) +
                                   " failing with " + error;
            ASSERT_FALSE(r.timed_out) << at;
            ASSERT_EQ(r.signal, 0) << at << "\n" << r.out << r.err;
            if (r.status == 0) {
                EXPECT_EQ(in_folder(r.out, d), in_folder(good.out, d0))
                    << at << ": status 0 with standard output incomplete";
                for (std::size_t f = 0; f < sc.outputs.size(); f++) {
                    EXPECT_TRUE(tb::file_exists(d + "/" + sc.outputs[f]) &&
                                tb::read_file(d + "/" + sc.outputs[f]) == complete[f])
                        << at << ": status 0 with " << sc.outputs[f] << " incomplete";
                }
            } else {
                // The audio programs print their messages on standard output.
                EXPECT_TRUE(!r.err.empty() || in_folder(r.out, d) != in_folder(good.out, d0))
                    << at << ": status " << r.status << " without a message; out:\n" << r.out;
                if (sc.nothing_lost) {
                    EXPECT_TRUE(sc.nothing_lost(d)) << at << ": data lost";
                }
            }
            tb::remove_tree(d);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, FaultSweep, ::testing::ValuesIn(sweep_params(false)), param_name);
INSTANTIATE_TEST_SUITE_P(Programs, InputFaultSweep, ::testing::ValuesIn(sweep_params(true)), param_name);

} // namespace
