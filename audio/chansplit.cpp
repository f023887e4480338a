// chansplit: write each channel of a multichannel sound file to its own
// numbered mono file beside it.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <sndfile.h>

#include "audio_common.h"
#include "audio_reads.h"
#include "sample_moves.h"
#include "sound_input.h"
#include "sound_output.h"
#include "standard_descriptors.h"

namespace {

constexpr const char *name = "chansplit";
constexpr int max_channels = 16;
constexpr int block_frames = 4096;

constexpr std::size_t base_name_size = 512;
constexpr std::size_t extension_size = 32;
constexpr std::size_t output_name_size = 520;

union InterleavedBlock {
    double doubles[max_channels * block_frames];
    int ints[max_channels * block_frames];
};
union ChannelBlock {
    double doubles[block_frames];
    int ints[block_frames];
};

struct SplitState {
    SNDFILE *input;
    SoundOutput outputs[max_channels]; // slot k holds the file for channel k
    InterleavedBlock interleaved;
    ChannelBlock channel;
    int channels;
    bool double_mode;
    bool saturate_doubles; // doubles into an encoding that takes only -1 to 1
    const char *input_name;
    char base_name[base_name_size];
    char extension[extension_size];
    char output_name[output_name_size];
    SF_INFO info; // the input's record; with one channel, every output's
    InputReads reads; // what the input's reads have met
};

void usage()
{
    std::printf("\nUsage : chansplit <filename>\n\n");
    std::printf("Split a mutli-channel file into a set of mono files.\n\n"
                "If the input file is named 'a.wav', the output files will be named\n"
                "a_00.wav, a_01.wav and so on.\n\n");
    print_version_banner();
}

bool check_arguments(SplitState &st, int argc, char **argv)
{
    if (argc != 2) {
        if (argc > 2)
            std::printf("\nError : need a single input file.\n\n");
        usage();
        return false;
    }
    st.input_name = argv[1];
    return true;
}

bool open_input(SplitState &st)
{
    char text[input_error_size];
    st.input = open_sound_input(st.input_name, st.info, text);
    if (st.input == nullptr) {
        std::printf("\nError : Not able to open input file '%s'\n%s\n", st.input_name, text);
        return false;
    }
    start_reads(st.reads, st.info);
    return true;
}

bool check_channels(SplitState &st)
{
    if (st.info.channels < 2) {
        std::printf("\nError : Input file '%s' only has one channel.\n", st.input_name);
        return false;
    }
    if (st.info.channels > max_channels) {
        std::printf("\nError : Input file '%s' has too many (%d) channels. Limit is %d.\n", st.input_name,
                    st.info.channels, max_channels);
        return false;
    }
    st.channels = st.info.channels;
    st.info.channels = 1;
    return true;
}

// Base name and extension, cut at the last '.' of the whole name. A name that
// does not fit is refused rather than shortened, so that no output is ever
// written to a path the user did not give.
bool split_name(SplitState &st)
{
    if (std::strlen(st.input_name) >= base_name_size) {
        std::printf("\nError : Input file name '%s' is too long (limit is %zu characters).\n", st.input_name,
                    base_name_size - 1);
        return false;
    }
    std::strcpy(st.base_name, st.input_name);
    char *dot = std::strrchr(st.base_name, '.');
    if (dot == nullptr)
        return true;
    if (std::strlen(dot) >= extension_size) {
        std::printf("\nError : Extension of input file '%s' is too long (limit is %zu characters).\n", st.input_name,
                    extension_size - 1);
        return false;
    }
    std::strcpy(st.extension, dot);
    *dot = '\0';
    return true;
}

void print_listing_head(const SplitState &st)
{
    std::printf("Input file : %s\n", st.base_name);
    std::printf("Output files :\n");
}

bool format_output_name(SplitState &st, int k)
{
    std::memset(st.output_name, 0, sizeof st.output_name);
    const int n = std::snprintf(st.output_name, sizeof st.output_name, "%s_%02d%s", st.base_name, k, st.extension);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof st.output_name) {
        std::printf("\nError : Output file name for '%s' is too long (limit is %zu characters).\n", st.input_name,
                    output_name_size - 1);
        return false;
    }
    return true;
}

// An existing output name that leads to the input itself (a link left beside
// it, say) would empty the input before it is read. Every name is checked
// before any output is created.
bool check_outputs_are_not_the_input(SplitState &st)
{
    for (int k = 0; k < st.channels; k++) {
        if (!format_output_name(st, k))
            return false;
        if (names_the_same_file(st.output_name, st.input_name)) {
            std::printf("\nError : Output file '%s' is also input file '%s'.\n", st.output_name, st.input_name);
            return false;
        }
    }
    return true;
}

// The frames the input says it holds, which each output will hold too; 0
// when it cannot tell.
sf_count_t known_frames(const SplitState &st)
{
    return st.reads.known;
}

// Every channel number has the same width, so a name that fits for channel 0
// fits for all: this check comes before any output exists.
bool open_outputs(SplitState &st)
{
    for (int k = 0; k < st.channels; k++) {
        if (!format_output_name(st, k))
            return false;
        char text[output_error_size];
        if (!open_sound_output(st.outputs[k], st.output_name, st.info, block_frames, known_frames(st), text)) {
            std::printf("Not able to open output file '%s'\n%s\n", st.output_name, text);
            return false;
        }
        std::printf("    %s\n", st.output_name);
    }
    return true;
}

void choose_data_mode(SplitState &st)
{
    st.double_mode = moves_as_doubles(st.info.format);
    st.saturate_doubles = st.double_mode && !keeps_doubles_as_they_are(st.info.format);
}

// The outputs that are still open are closed so that what reached them is
// described by their headers; their results no longer change the outcome.
void abandon_outputs(SplitState &st)
{
    char text[output_error_size];
    for (SoundOutput &output : st.outputs)
        if (sound_output_is_open(output))
            close_sound_output(output, text);
}

// Pass after pass: up to one block of frames, then each channel's samples of it
// to that channel's file. A pass that reads nothing ends the split.
template <typename Sample> bool split_blocks(SplitState &st, Sample *interleaved, Sample *channel)
{
    const int channels = st.channels;
    sf_count_t frames;
    do {
        // A read that fails is no end of the input, but the end of the split.
        frames = read_frames(st.input, st.reads, interleaved, block_frames);
        if (frames < 0) {
            std::printf("\nError : Not able to read input file '%s'\n%s\n", st.input_name,
                        read_error_text(st.input, st.reads));
            abandon_outputs(st);
            return false;
        }
        for (int k = 0; k < channels; k++) {
            for (sf_count_t j = 0; j < frames; j++)
                move_sample(channel[j], interleaved[j * channels + k]);
            if constexpr (std::is_same_v<Sample, double>)
                if (st.saturate_doubles)
                    saturate(channel, frames);
            if (!write_frames(st.outputs[k], channel, frames)) { // mono: a sample is a frame
                char text[output_error_size];
                sound_output_error(st.outputs[k], text);
                format_output_name(st, k);
                std::printf("\nError : Not able to write output file '%s'\n%s\n", st.output_name, text);
                abandon_outputs(st);
                return false;
            }
        }
    } while (frames > 0);
    return true;
}

bool split(SplitState &st)
{
    if (st.double_mode)
        return split_blocks(st, st.interleaved.doubles, st.channel.doubles);
    return split_blocks(st, st.interleaved.ints, st.channel.ints);
}

bool close_files(SplitState &st)
{
    sf_close(st.input);
    bool ok = true;
    for (int k = 0; k < max_channels; k++) {
        char text[output_error_size];
        if (!sound_output_is_open(st.outputs[k]) || close_sound_output(st.outputs[k], text))
            continue;
        format_output_name(st, k);
        std::printf("\nError : Not able to close output file '%s'\n%s\n", st.output_name, text);
        ok = false;
    }
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return 1;
    static SplitState st{}; // blocks of every channel: program-wide, not on the stack
    if (!check_arguments(st, argc, argv))
        return finish_output(name, 1);
    if (!open_input(st) || !check_channels(st) || !split_name(st) || !check_outputs_are_not_the_input(st))
        return finish_output(name, 1);
    print_listing_head(st);
    if (!open_outputs(st))
        return finish_output(name, 1); // the files opened so far are left to the system to close
    choose_data_mode(st);
    if (!split(st) || !close_files(st))
        return finish_output(name, 1);
    return finish_output(name, 0);
}
