// Sound files that chanmerge, chansplit and audjoin write: opened on a
// descriptor of the program's own and written through libsndfile's virtual
// I/O, pipes included, so that every failed write or seek is recorded here,
// including the ones libsndfile makes while it closes the file and never
// reports; never more audio than the container's header can describe; and
// doubles saturated before they reach an integer encoding.
#ifndef TOOLBELT_SOUND_OUTPUT_H
#define TOOLBELT_SOUND_OUTPUT_H

#include <climits>
#include <cstddef>

#include <sndfile.h>

// What libsndfile writes while it opens a file (a header, at most a few KiB)
// is held here until the open has succeeded: a refused format leaves an
// existing file as it was, and creates none.
constexpr std::size_t output_stage_size = 8192;
constexpr std::size_t output_error_size = 256;

// A container whose header stores its sizes in fields too narrow for every
// length: the most bytes its file, or the most frames it, can hold and still
// be described (0: no limit of that kind).
struct SizeLimit {
    int container;
    const char *name;
    sf_count_t max_bytes;
    sf_count_t max_frames;
};

struct SoundOutput {
    SNDFILE *file;
    char path[PATH_MAX];
    int fd;              // ours to close; -1 when libsndfile opened the file by its name
    bool staging;        // the open has not succeeded yet: writes go to the stage
    bool pipe;           // bytes leave in order and cannot be rewritten
    int format;
    int channels;
    sf_count_t write_samples; // the most samples the program gives libsndfile in one write
    sf_count_t position; // where the next write goes
    sf_count_t length;   // bytes the file holds
    sf_count_t frames;   // frames written so far
    const SizeLimit *limit; // the container's limit; null when it has none
    sf_count_t max_frames;  // the frames the output may still reach; 0: no limit
    bool limit_passed;   // a write would have passed the limit
    int failed_errno;    // the first failure of a write or seek; 0 while all succeed
    int encoder_fd;      // libsndfile's ALAC packet file, room made in it before each write; -1: none
    unsigned char stage[output_stage_size];
};

// Open path for writing as info describes, to be given at most write_samples
// samples in one write and to hold at least expected_frames frames (those the
// program knows of already; 0 when it knows none). Nothing is created or
// emptied before libsndfile has accepted the format and the container can
// describe that much audio. On failure, the text for the user is in
// error_text.
bool open_sound_output(SoundOutput &out, const char *path, SF_INFO &info, sf_count_t write_samples,
                       sf_count_t expected_frames, char (&error_text)[output_error_size]);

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
