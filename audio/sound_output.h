// Sound files that chanmerge, chansplit and audjoin write: opened on a
// descriptor of the program's own and written through libsndfile's virtual
// I/O, pipes included, so that every failed write or seek is recorded,
// including the ones libsndfile makes while it closes the file and never
// reports; never more audio than the container's header can describe; and
// doubles saturated before they reach an integer encoding.
#ifndef TOOLBELT_SOUND_OUTPUT_H
#define TOOLBELT_SOUND_OUTPUT_H

#include <climits>
#include <cstddef>

#include <sndfile.h>

#include "alac_packets.h"
#include "header_limits.h"
#include "output_sink.h"

constexpr std::size_t output_error_size = 1024;

enum class OutputOpen {
    closed,   // not open (never opened, or closed)
    virtual_io, // written through the sink
    by_name,  // libsndfile opened it by its name (a container that carries its name)
};

struct SoundOutput {
    SNDFILE *file;
    OutputOpen open;
    char path[PATH_MAX];
    int format;
    int channels;
    sf_count_t frames;      // frames written so far
    const SizeLimit *limit; // the container's limit; null when it has none
    sf_count_t max_frames;  // the frames the output may reach; 0: no limit in frames
    bool frame_limit_passed; // a write would have passed max_frames
    AlacPackets packets;    // libsndfile's ALAC packet file; fd -1: none
    OutputSink sink;
};

// Open path for writing as info describes, to be given at most write_samples
// samples in one write and to hold at least expected_frames frames (those the
// program knows of already; 0 when it knows none). Nothing is created or
// emptied before libsndfile has accepted the format and the container can
// describe that much audio. On failure, the text for the user is in
// error_text.
bool open_sound_output(SoundOutput &out, const char *path, SF_INFO &info, sf_count_t write_samples,
                       sf_count_t expected_frames, char (&error_text)[output_error_size]);

bool sound_output_is_open(const SoundOutput &out);

// Doubles beyond full scale are clipped by libsndfile where it can, instead
// of wrapping around to the opposite sign.
void clip_output_doubles(SoundOutput &out);

// Write frames to the output and check the result: a write or seek that
// failed, here or earlier, or one that would pass the container's limit,
// makes it false. For ALAC, room is made in libsndfile's packet file for the
// next write, and a disk without it fails the output.
bool write_frames(SoundOutput &out, const int *frames, sf_count_t count);
bool write_frames(SoundOutput &out, const short *frames, sf_count_t count);
bool write_frames(SoundOutput &out, const double *frames, sf_count_t count);
void sound_output_error(const SoundOutput &out, char (&error_text)[output_error_size]);

// Close the output; true when everything written reached the file.
bool close_sound_output(SoundOutput &out, char (&error_text)[output_error_size]);

// Values beyond full scale to full scale of their sign, NaN to 0: libsndfile's
// integer encoders wrap, crash or abort on them.
void saturate(double *samples, sf_count_t count);

#endif
