// audjoin: write a new sound file holding the audio of two or more files, one after another.
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <sndfile.h>

#include "audio_common.h"
#include "audio_reads.h"
#include "sample_moves.h"
#include "sound_input.h"
#include "sound_output.h"
#include "standard_descriptors.h"

namespace {

constexpr int buffer_samples = 65536;

constexpr const char usage_text[] =
    "    Create a new output file <outfile> containing the concatenated\n"
    "    audio data from froms <infile1> <infile2> ....\n"
    "\n"
    "    The joined file will be encoded in the same format as the data\n"
    "    in infile1, with all the data in subsequent files automatically\n"
    "    converted to the correct encoding.\n"
    "\n"
    "    The only restriction is that the two files must have the same\n"
    "    number of channels.\n";

// The sample buffers live for the whole run; no block is allocated per input.
int int_buffer[buffer_samples];
double double_buffer[buffer_samples];
short short_buffer[buffer_samples];

// One element of the handle array: the open input, the format it was opened
// with, which decides how its samples are read, and what its reads have met.
struct Input {
    SNDFILE *file;
    int format;
    InputReads reads;
};

enum class CopyResult { copied, write_failed, read_failed };

struct JoinState {
    const char *progname = nullptr;
    char **input_names = nullptr;
    int input_count = 0;
    const char *output_name = nullptr;
    Input *inputs = nullptr;
    SF_INFO input_info{};
    SF_INFO output_info{};
    SoundOutput output{};
    bool clipping_set = false;
    bool saturate_doubles = false; // doubles into an encoding that takes only -1 to 1
};

[[noreturn]] void finish(const JoinState &st, int status)
{
    std::exit(finish_output(st.progname, status));
}

[[noreturn]] void usage(const JoinState &st)
{
    std::printf("\nUsage : %s <infile1> <infile2>  ... <outfile>\n\n", st.progname);
    std::puts(usage_text);
    finish(st, 1);
}

// Prints the libsndfile error text as a line after the message.
[[noreturn]] void fail_with_library_text(const JoinState &st, const char *format, const char *name,
                                         const char *library_text)
{
    std::printf(format, name);
    std::puts(library_text);
    finish(st, 1);
}

void check_arguments(JoinState &st, int argc, char **argv)
{
    if (argc < 4)
        usage(st);
    st.input_count = argc - 2;
    st.input_names = argv + 1;
    st.output_name = argv[argc - 1];
}

void allocate_handles(JoinState &st)
{
    st.inputs = static_cast<Input *>(std::calloc(st.input_count, sizeof(Input)));
    if (st.inputs == nullptr) {
        std::puts("\nError : Malloc failed.\n");
        finish(st, 1);
    }
}

void open_input(JoinState &st, int index)
{
    const char *name = st.input_names[index];
    char text[input_error_size];
    st.inputs[index].file = open_sound_input(name, st.input_info, text);
    if (st.inputs[index].file == nullptr) {
        std::printf("\nError : failed to open file '%s'.\n\n", name);
        finish(st, 1);
    }
    st.inputs[index].format = st.input_info.format;
    start_reads(st.inputs[index].reads, st.input_info);
}

// The first input describes the output; each later one is checked as soon as
// it is open, so nothing past a failing input is opened.
void open_inputs(JoinState &st)
{
    open_input(st, 0);
    st.output_info = st.input_info;
    for (int i = 1; i < st.input_count; i++) {
        open_input(st, i);
        if (st.input_info.channels != st.output_info.channels) {
            std::printf("\nError : File '%s' has %d channels (should have %d).\n\n", st.input_names[i],
                        st.input_info.channels, st.output_info.channels);
            finish(st, 1);
        }
    }
}

// The output must not be one of the inputs, by any name.
void refuse_output_that_names_an_input(const JoinState &st)
{
    for (int i = 0; i < st.input_count; i++) {
        const char *name = st.input_names[i];
        if (names_the_same_file(name, st.output_name)) {
            std::printf("\nError : Output file '%s' would overwrite input file '%s'.\n\n", st.output_name, name);
            finish(st, 1);
        }
    }
}

// The frames of every input whose length is known: the output holds at
// least their sum.
sf_count_t joined_frames(const JoinState &st)
{
    sf_count_t sum = 0;
    for (int i = 0; i < st.input_count; i++) {
        const sf_count_t known = st.inputs[i].reads.known;
        sum = known > SF_COUNT_MAX - sum ? SF_COUNT_MAX : sum + known;
    }
    return sum;
}

void open_output(JoinState &st)
{
    char text[output_error_size];
    if (!open_sound_output(st.output, st.output_name, st.output_info, buffer_samples, joined_frames(st), text))
        fail_with_library_text(st, "\nError : Not able to open input file %s.\n", st.output_name, text);
    st.saturate_doubles = !keeps_doubles_as_they_are(st.output_info.format);
}

bool holds_16_bit_samples(int format)
{
    return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
}

// Block after block of the input through buffer into the output, until the
// input ends or a read or write fails. Doubles are saturated first when the
// output takes only -1 to 1.
template <typename Sample>
CopyResult append_samples(SoundOutput &output, Input &input, int channels, Sample *buffer, bool saturate_doubles)
{
    const sf_count_t frames_per_read = buffer_samples / channels;
    if (frames_per_read <= 0)
        return CopyResult::copied;
    sf_count_t n;
    while ((n = read_frames(input.file, input.reads, buffer, frames_per_read)) > 0) {
        if constexpr (std::is_same_v<Sample, double>)
            if (saturate_doubles)
                saturate(buffer, n * channels);
        if (!write_frames(output, buffer, n))
            return CopyResult::write_failed;
    }
    return n == 0 ? CopyResult::copied : CopyResult::read_failed;
}

// A float or double output takes every input as doubles. An integer output
// takes integer inputs as ints (16-bit ones into a 16-bit output as shorts,
// which carry the same values, and libsndfile then moves whole blocks instead
// of converting them through its small internal buffer, which takes a system
// call per 8 KiB), but float inputs as doubles: read as ints they would be
// truncated to silence, and read as doubles libsndfile scales them to the
// output's full range. Values beyond full scale are clipped there rather than
// wrapped.
CopyResult append_input(JoinState &st, Input &input, bool output_as_double)
{
    const int channels = st.output_info.channels;
    if (output_as_double)
        return append_samples(st.output, input, channels, double_buffer, false);
    if (holds_16_bit_samples(input.format) && holds_16_bit_samples(st.output_info.format))
        return append_samples(st.output, input, channels, short_buffer, false);
    if (!keeps_doubles_as_they_are(input.format))
        return append_samples(st.output, input, channels, int_buffer, false);
    if (!st.clipping_set) {
        clip_output_doubles(st.output);
        st.clipping_set = true;
    }
    return append_samples(st.output, input, channels, double_buffer, st.saturate_doubles);
}

void copy_inputs(JoinState &st)
{
    const bool output_as_double = keeps_doubles_as_they_are(st.output_info.format);
    for (int i = 0; i < st.input_count; i++) {
        CopyResult result = append_input(st, st.inputs[i], output_as_double);
        if (result == CopyResult::write_failed) {
            char text[output_error_size];
            sound_output_error(st.output, text);
            fail_with_library_text(st, "\nError : Not able to write output file %s.\n", st.output_name, text);
        }
        if (result == CopyResult::read_failed)
            fail_with_library_text(st, "\nError : Not able to read input file %s.\n", st.input_names[i],
                                   read_error_text(st.inputs[i].file, st.inputs[i].reads));
        sf_close(st.inputs[i].file);
    }
}

// The last of the output reaches the file only here, and a failure of any of
// it shows.
void close_output(JoinState &st)
{
    char text[output_error_size];
    if (!close_sound_output(st.output, text))
        fail_with_library_text(st, "\nError : Not able to close output file %s.\n", st.output_name, text);
    std::free(st.inputs);
}

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return 1;
    JoinState st;
    st.progname = program_name(argc > 0 ? argv[0] : nullptr, "audjoin");
    check_arguments(st, argc, argv);
    allocate_handles(st);
    open_inputs(st);
    refuse_output_that_names_an_input(st);
    open_output(st);
    copy_inputs(st);
    close_output(st);
    return finish_output(st.progname, 0);
}
