// pcmdiff: tell whether two sound files hold the same audio, and report the first difference.
#include <array>
#include <cstdio>
#include <cstring>

#include <sndfile.h>

#include "audio_common.h"
#include "audio_reads.h"
#include "sound_input.h"
#include "standard_descriptors.h"

namespace {

constexpr int buffer_samples = 65536;

// Samples are compared in runs of this many, a vector register at a time and
// without an early exit; a run that holds a difference is searched once more
// for the exact sample.
constexpr int run_samples = 64;

#ifdef __AVX__
constexpr int lanes = 4;
#else
constexpr int lanes = 2;
#endif
typedef double double_lanes __attribute__((vector_size(lanes * sizeof(double))));
typedef long long mask_lanes __attribute__((vector_size(lanes * sizeof(long long))));

constexpr const char aspect_samplerates[] = "Samplerates";
constexpr const char aspect_channels[] = "Number of channels";
constexpr const char aspect_lengths[] = "PCM data lengths";
constexpr const char aspect_data[] = "PCM data";

constexpr sf_count_t no_offset = -1;

// Read by the difference reporter.
const char *progname = "pcmdiff";
const char *first_name = nullptr;
const char *second_name = nullptr;

struct CompareState {
    SF_INFO first_info{};
    SF_INFO second_info{};
    SNDFILE *first = nullptr;
    SNDFILE *second = nullptr;
    InputReads first_reads{};
    InputReads second_reads{};
    std::array<double, buffer_samples> first_data{};
    std::array<double, buffer_samples> second_data{};
};

void usage()
{
    std::printf("Usage : %s <filename> <filename>\n", progname);
    std::puts("\tCompare the PCM data of two sound files.\n");
    print_version_banner();
}

int report_difference(const char *aspect, sf_count_t offset)
{
    char suffix[128] = "";
    if (offset >= 0)
        std::snprintf(suffix, sizeof suffix, " (at frame offset %lld)", static_cast<long long>(offset));
    std::printf("%s: %s of files %s and %s differ%s.\n", progname, aspect, first_name, second_name, suffix);
    return 1;
}

bool open_file(const char *name, SNDFILE *&file, SF_INFO &info)
{
    char text[input_error_size];
    file = open_sound_input(name, info, text);
    if (file == nullptr) {
        std::printf("Error opening %s.\n", name);
        return false;
    }
    return true;
}

// A failing read must not pass for a difference in length.
int read_failed(const char *name)
{
    std::printf("Error reading %s.\n", name);
    return 1;
}

bool run_differs(const double *a, const double *b)
{
    mask_lanes unequal{};
    for (int j = 0; j < run_samples; j += lanes) {
        double_lanes x, y;
        std::memcpy(&x, a + j, sizeof x);
        std::memcpy(&y, b + j, sizeof y);
        unequal |= x != y;
    }
    long long any = 0;
    for (int k = 0; k < lanes; k++)
        any |= unequal[k];
    return any != 0;
}

// Index of the first sample in [0, count) whose two values are unequal (a NaN
// is unequal to everything, itself included), or -1 when there is none.
sf_count_t first_unequal(const double *a, const double *b, sf_count_t count)
{
    sf_count_t i = 0;
    while (i + run_samples <= count && !run_differs(a + i, b + i))
        i += run_samples;
    for (; i < count; i++)
        if (a[i] != b[i])
            return i;
    return -1;
}

// Both files are open with equal rates and channel counts: read them block by
// block, the first file setting the block sizes.
int compare_data(CompareState &st)
{
    const int channels = st.first_info.channels;
    const sf_count_t frames_per_read = buffer_samples / channels;
    sf_count_t frames_compared = 0;
    start_reads(st.first_reads, st.first_info);
    start_reads(st.second_reads, st.second_info);
    sf_count_t n;
    while ((n = read_frames(st.first, st.first_reads, st.first_data.data(), frames_per_read)) > 0) {
        const sf_count_t m = read_frames(st.second, st.second_reads, st.second_data.data(), n);
        if (m < 0)
            return read_failed(second_name);
        if (m != n)
            return report_difference(aspect_lengths, no_offset);
        sf_count_t i = first_unequal(st.first_data.data(), st.second_data.data(), n * channels);
        if (i >= 0)
            return report_difference(aspect_data, frames_compared + i / channels);
        frames_compared += n;
    }
    if (n < 0)
        return read_failed(first_name);
    const sf_count_t rest = read_frames(st.second, st.second_reads, st.second_data.data(), frames_per_read);
    if (rest < 0)
        return read_failed(second_name);
    if (rest != 0)
        return report_difference(aspect_lengths, no_offset);
    return 0;
}

int compare_files(CompareState &st)
{
    if (!open_file(first_name, st.first, st.first_info))
        return 1;
    int result;
    if (!open_file(second_name, st.second, st.second_info))
        result = 1;
    else if (st.first_info.samplerate != st.second_info.samplerate)
        result = report_difference(aspect_samplerates, no_offset);
    else if (st.first_info.channels != st.second_info.channels)
        result = report_difference(aspect_channels, no_offset);
    else
        result = compare_data(st);
    if (st.second != nullptr)
        sf_close(st.second);
    sf_close(st.first);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return 1;
    progname = program_name(argc > 0 ? argv[0] : nullptr, "pcmdiff");
    if (argc != 3) {
        usage();
        return finish_output(progname, 1);
    }
    first_name = argv[1];
    second_name = argv[2];
    if (std::strcmp(first_name, second_name) == 0) {
        std::puts("Error : Input filenames are the same.\n");
        usage();
        return finish_output(progname, 1);
    }
    static CompareState st; // two 512 KiB buffers: program-wide, not on the stack
    return finish_output(progname, compare_files(st));
}
