// mksound: write a sound file of a test signal, for the demonstration and the
// benchmarks. Not installed.
//   mksound [-f FORMAT] [-c CHANNELS] [-r RATE] [-n FRAMES] [-d DESCRIPTION] [-t TITLE] FILE
// FORMAT is a libsndfile format number (default 0x10002, 16-bit WAV).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include <sndfile.h>

namespace {

// The broadcast record with room for 2048 bytes of coding history. It is value-initialised in
// set_metadata, so every byte not copied into stays zero.
typedef SF_BROADCAST_INFO_VAR(2048) Broadcast;

// The settings from the command line. The defaults make one second of mono 16-bit WAV: 44100
// frames at 44100 Hz.
struct Options {
    int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    int channels = 1;
    int rate = 44100;
    long long frames = 44100;
    const char *description = nullptr;
    const char *title = nullptr;
    const char *path = nullptr;
};

// Returns 2, which main passes on as the exit status for any bad command line.
int usage()
{
    std::fprintf(stderr, "usage: mksound [-f FORMAT] [-c CHANNELS] [-r RATE] [-n FRAMES] "
                         "[-d DESCRIPTION] [-t TITLE] FILE\n");
    return 2;
}

// Returns false on an unknown option or a missing option argument, when not exactly one operand is
// left, or when channels is below 1. The other numbers are taken as given, and text that is not a
// number reads as 0.
bool parse(Options &o, int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "f:c:r:n:d:t:")) != -1) {
        switch (c) {
        // Base 0 lets FORMAT be written in hex with a 0x prefix, in octal with a leading 0, or in
        // decimal, so 0x10002 and 65538 give the same format.
        case 'f': o.format = static_cast<int>(std::strtol(optarg, nullptr, 0)); break;
        case 'c': o.channels = std::atoi(optarg); break;
        case 'r': o.rate = std::atoi(optarg); break;
        case 'n': o.frames = std::atoll(optarg); break;
        case 'd': o.description = optarg; break;
        case 't': o.title = optarg; break;
        default: return false;
        }
    }
    // write_signal sizes its buffer and interleaves by the channel count, so that count must be at
    // least 1.
    if (optind != argc - 1 || o.channels < 1)
        return false;
    o.path = argv[optind];
    return true;
}

// main calls this before write_signal, so the bext chunk and the title are set before any samples
// go out. It returns false when libsndfile refuses either one, and main then reports the reason
// from sf_strerror(f).
bool set_metadata(SNDFILE *f, const Options &o)
{
    if (o.description) {
        Broadcast b{};
        // A description longer than the field is cut to the field's size. A shorter one is
        // followed by the zeros left by value-initialisation.
        std::memcpy(b.description, o.description, std::min(std::strlen(o.description), sizeof b.description));
        // These fields have a fixed width, so no terminating zero is copied.
        std::memcpy(b.originator, "mksound", 7);
        std::memcpy(b.origination_date, "2026-01-01", 10);
        std::memcpy(b.origination_time, "12:00:00", 8);
        if (sf_command(f, SFC_SET_BROADCAST_INFO, &b, sizeof b) != SF_TRUE)
            return false;
    }
    // With no title this is simply true. sf_set_string returns 0 on success.
    return !o.title || sf_set_string(f, SF_STR_TITLE, o.title) == 0;
}

// Writes o.frames frames in blocks of at most 4096. For 10000 frames the blocks are 4096, 4096 and
// 1808. Channel c carries a sine that advances 0.0062*(c+1) radians per frame at amplitude 0.5, so
// every sample lies in [-0.5, 0.5] and the channels differ.
bool write_signal(SNDFILE *f, const Options &o)
{
    constexpr long long block = 4096;
    std::vector<double> buf(static_cast<std::size_t>(block * o.channels));
    for (long long done = 0; done < o.frames;) {
        long long n = std::min(block, o.frames - done);
        for (long long i = 0; i < n; i++)
            for (int c = 0; c < o.channels; c++)
                buf[i * o.channels + c] = 0.5 * std::sin(0.002 * (done + i) * (c + 1) * 3.1);
        // Any count short of n counts as failure.
        if (sf_writef_double(f, buf.data(), n) != n)
            return false;
        done += n;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!parse(o, argc, argv))
        return usage();
    SF_INFO info{};
    info.format = o.format;
    info.channels = o.channels;
    info.samplerate = o.rate;
    // With SFM_WRITE, info must give a valid format, channel count and rate, or the open fails.
    SNDFILE *f = sf_open(o.path, SFM_WRITE, &info);
    if (!f) {
        // A null handle asks libsndfile for the error of the last failed open.
        std::fprintf(stderr, "mksound: %s: %s\n", o.path, sf_strerror(nullptr));
        return 1;
    }
    if (!set_metadata(f, o) || !write_signal(f, o)) {
        std::fprintf(stderr, "mksound: %s: %s\n", o.path, sf_strerror(f));
        return 1;
    }
    // The header's sizes are finished at close, so a failed close also fails the run.
    if (sf_close(f) != 0) {
        std::fprintf(stderr, "mksound: %s: close failed\n", o.path);
        return 1;
    }
    return 0;
}
