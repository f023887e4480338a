// Sound files that chanmerge, chansplit and audjoin write: opened on a
// descriptor of the program's own and written through libsndfile's virtual
// I/O, so that every failed write or seek is recorded here, including the ones
// libsndfile makes while it closes the file and never reports; and doubles
// saturated before they reach an integer encoding.
#ifndef TOOLBELT_SOUND_OUTPUT_H
#define TOOLBELT_SOUND_OUTPUT_H

#include <climits>
#include <cstddef>

#include <sndfile.h>

// What libsndfile writes while it opens a file (a header, at most a few KiB)
// is held here until the open has succeeded: a refused format leaves an
// existing file as it was.
constexpr std::size_t output_stage_size = 8192;
constexpr std::size_t output_error_size = 256;

struct SoundOutput {
    SNDFILE *file;
    char path[PATH_MAX];
    int fd;              // ours to close; -1 when libsndfile opened the file by its name
    bool staging;        // the open has not succeeded yet: writes go to the stage
    int format;
    int channels;
    sf_count_t write_samples; // the most samples the program gives libsndfile in one write
    sf_count_t position; // where the next write goes
    sf_count_t length;   // bytes the file holds
    int failed_errno;    // the first failure of a write or seek; 0 while all succeed
    int encoder_fd;      // libsndfile's ALAC packet file, room made in it before each write; -1: none
    unsigned char stage[output_stage_size];
};

// Open path for writing as info describes, to be given at most write_samples
// samples in one write. An existing file is emptied only once libsndfile has
// accepted the format, and a file created for a refused one is removed. On
// failure, the text for the user is in error_text.
bool open_sound_output(SoundOutput &out, const char *path, SF_INFO &info, sf_count_t write_samples,
                       char (&error_text)[output_error_size]);

// Whether a write or seek of the output has failed so far, or libsndfile
// reports an error on it. Checked after every write: some encoders return the
// full count from a short write. For ALAC, this also makes room in libsndfile's
// packet file for the next write, and fails when there is none.
bool sound_output_failed(SoundOutput &out);
void sound_output_error(const SoundOutput &out, char (&error_text)[output_error_size]);

// Close the output; true when everything written reached the file.
bool close_sound_output(SoundOutput &out, char (&error_text)[output_error_size]);

// Whether the encoding keeps doubles as they are (float and double data);
// every other encoding is given only values from -1 to 1.
bool keeps_doubles_as_they_are(int format);

// Values beyond full scale to full scale of their sign, NaN to 0: libsndfile's
// integer encoders wrap, crash or abort on them.
void saturate(double *samples, sf_count_t count);

#endif
