// chanmerge: interleave 2 to 16 mono sound files into one multichannel file
// whose type follows the output file's extension.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <sndfile.h>

#include "audio_common.h"
#include "audio_reads.h"
#include "format_for_extension.h"
#include "sample_moves.h"
#include "sound_input.h"
#include "sound_output.h"
#include "standard_descriptors.h"

namespace {

constexpr const char *name = "chanmerge";
constexpr int max_inputs = 16;
constexpr int block_frames = 4096;

// Every block of input samples is used either as 32-bit ints or as doubles,
// once per run, chosen by the inputs' encodings.
union InputBlock {
    double doubles[block_frames];
    int ints[block_frames];
};
union InterleavedBlock {
    double doubles[max_inputs * block_frames];
    int ints[max_inputs * block_frames];
};

struct MergeState {
    SNDFILE *inputs[max_inputs];
    SoundOutput output;
    InputBlock input;
    InterleavedBlock interleaved;
    int channels; // inputs opened so far; at the end the output's channel count
    bool double_mode;
    bool saturate_doubles; // doubles into an encoding that takes only -1 to 1
    char **input_names;
    int input_count;
    const char *output_name;
    SF_INFO info; // shared by every open: after the inputs, the last input's record
    InputReads reads[max_inputs]; // what the reads of input k have met
};

void usage()
{
    std::printf("\nUsage : chanmerge <input 1> <input 2> ... -o <output file>\n\n");
    std::printf("Merge two or more mono files into a single multi-channel file.\n\n");
    print_version_banner();
}

bool check_arguments(MergeState &st, int argc, char **argv)
{
    if (argc < 5) {
        if (argc > 1)
            std::printf("\nError : need at least 2 input files.\n");
        usage();
        return false;
    }
    if (std::strcmp(argv[argc - 2], "-o") != 0) {
        std::printf("\nError : second last command line parameter should be '-o'.\n\n");
        usage();
        return false;
    }
    if (argc - 3 > max_inputs) {
        std::printf("\nError : Cannot handle more than %d input channels.\n\n", max_inputs);
        return false;
    }
    st.input_names = argv + 1;
    st.input_count = argc - 3;
    st.output_name = argv[argc - 1];
    return true;
}

bool open_inputs(MergeState &st)
{
    for (int k = 0; k < st.input_count; k++) {
        const char *input = st.input_names[k];
        char text[input_error_size];
        st.inputs[k] = open_sound_input(input, st.info, text);
        if (st.inputs[k] == nullptr) {
            std::printf("\nError : Not able to open input file '%s'\n%s\n", input, text);
            return false;
        }
        if (st.info.channels != 1) {
            std::printf("\bError : Input file '%s' should be mono (has %d channels).\n", input, st.info.channels);
            return false;
        }
        if (moves_as_doubles(st.info.format))
            st.double_mode = true;
        start_reads(st.reads[k], st.info);
        st.channels++;
    }
    return true;
}

// The output must not be one of the inputs, by any name.
bool check_output_is_no_input(const MergeState &st)
{
    for (int k = 0; k < st.input_count; k++) {
        const char *input = st.input_names[k];
        if (names_the_same_file(input, st.output_name)) {
            std::printf("\nError : Output file '%s' is also input file '%s'.\n", st.output_name, input);
            return false;
        }
    }
    return true;
}

// The frames of the longest input whose length is known: the output holds
// at least that many.
sf_count_t longest_input(const MergeState &st)
{
    sf_count_t longest = 0;
    for (int k = 0; k < st.channels; k++)
        if (st.reads[k].known > longest)
            longest = st.reads[k].known;
    return longest;
}

bool open_output(MergeState &st)
{
    st.info.channels = st.channels;
    st.info.format = format_for_extension(st.output_name, st.info.format);
    char text[output_error_size];
    if (!open_sound_output(st.output, st.output_name, st.info, block_frames * st.info.channels,
                           longest_input(st), text)) {
        std::printf("Not able to open output file '%s'\n%s\n", st.output_name, text);
        return false;
    }
    // Doubles beyond full scale must saturate in an integer encoding, not wrap
    // around to the opposite sign: libsndfile clips where it can, and the
    // merge saturates every block itself for the encoders it does not cover.
    if (st.double_mode && !moves_as_doubles(st.info.format))
        clip_output_doubles(st.output);
    st.saturate_doubles = st.double_mode && !keeps_doubles_as_they_are(st.info.format);
    return true;
}

// What was written stays, with a header that describes it.
void abandon_output_after_failed_write(MergeState &st)
{
    char text[output_error_size];
    sound_output_error(st.output, text);
    std::printf("\nError : Not able to write output file '%s'\n%s\n", st.output_name, text);
    close_sound_output(st.output, text);
}

// Pass after pass: a block from each input, padded with zeros where it came up
// short, into its column; then as many frames as the longest block held. A pass
// that reads nothing from any input ends the merge.
template <typename Sample> bool merge_blocks(MergeState &st, Sample *input, Sample *interleaved)
{
    const int channels = st.channels;
    sf_count_t frames;
    do {
        frames = 0;
        for (int k = 0; k < channels; k++) {
            // A read that fails is no end of the input, but the end of the merge.
            const sf_count_t got = read_frames(st.inputs[k], st.reads[k], input, block_frames);
            if (got < 0) {
                std::printf("\nError : Not able to read input file '%s'\n%s\n", st.input_names[k],
                            read_error_text(st.inputs[k], st.reads[k]));
                char text[output_error_size];
                close_sound_output(st.output, text); // what was written stays, with a header that describes it
                return false;
            }
            for (sf_count_t m = got; m < block_frames; m++)
                input[m] = 0;
            for (int m = 0; m < block_frames; m++)
                move_sample(interleaved[m * channels + k], input[m]);
            if (got > frames)
                frames = got;
        }
        if constexpr (std::is_same_v<Sample, double>)
            if (st.saturate_doubles)
                saturate(interleaved, frames * channels);
        if (!write_frames(st.output, interleaved, frames)) {
            abandon_output_after_failed_write(st);
            return false;
        }
    } while (frames > 0);
    return true;
}

bool merge(MergeState &st)
{
    if (st.double_mode)
        return merge_blocks(st, st.input.doubles, st.interleaved.doubles);
    return merge_blocks(st, st.input.ints, st.interleaved.ints);
}

bool close_files(MergeState &st)
{
    for (SNDFILE *input : st.inputs)
        if (input != nullptr)
            sf_close(input);
    char text[output_error_size];
    if (!close_sound_output(st.output, text)) {
        std::printf("\nError : Not able to close output file '%s'\n%s\n", st.output_name, text);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return 1;
    static MergeState st{}; // blocks of every input: program-wide, not on the stack
    if (!check_arguments(st, argc, argv))
        return finish_output(name, 1);
    if (!open_inputs(st) || !check_output_is_no_input(st) || !open_output(st))
        return finish_output(name, 1); // the inputs are left to the system to close
    if (!merge(st))
        return finish_output(name, 1);
    if (!close_files(st))
        return finish_output(name, 1);
    return finish_output(name, 0);
}
