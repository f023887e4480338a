// Reading the audio of an input, for the programs that convert samples: where a
// decoder's complaint ends the audio and where it is a read error, and 32-bit
// ints from decoders whose samples can lie beyond full scale.
#ifndef TOOLBELT_AUDIO_READS_H
#define TOOLBELT_AUDIO_READS_H

#include <sndfile.h>

// Doubles read at a time for a decoder whose samples can overshoot full
// scale; at most this many samples per frame.
constexpr int overshoot_scratch_samples = 65536;

// What the reads of one input have met so far.
struct InputReads {
    sf_count_t declared; // the frames the file says it holds; 0 or SF_COUNT_MAX when it cannot tell
    sf_count_t known;    // the same where it can be trusted ahead of the reads, else 0: a stream
                         // (a pipe) tells a length it cannot know
    sf_count_t frames;   // frames read so far
    int channels;
    int complaint;       // the decoder's error that ended the audio, 0 while there is none
    bool complaint_in_audio; // more audio came after that complaint: the read failed
    bool ended_short;        // the audio ended, with no error, before the length the file declares
    bool coded_by_library;   // decoded by a codec library that allocates as it goes
    bool out_of_memory;      // that library's room was not there: the read failed
    bool length_exact;       // the declared length is exact (FLAC's), not worked out or estimated
    bool ints_from_doubles;
};

// Reset reads for an input just opened with info.
void start_reads(InputReads &reads, const SF_INFO &info);

// A sample as libsndfile gives it as a 32-bit int (the double times 2^31,
// rounded to nearest), but beyond full scale the nearest end of the range
// instead of a wrapped value; NaN is silence.
int full_scale_int(double sample);

// Up to frames frames of the input into buffer: the count read, 0 at the end
// of the audio, -1 when the read failed (read_error_text says why). A
// decoder's complaint (FLAC's "lost sync" on a tag or padding after the last
// frame) ends the audio and keeps every frame the read returned, unless the
// file says it holds more frames than have come, or more audio follows: then
// it was inside the audio.
sf_count_t read_frames(SNDFILE *file, InputReads &reads, int *buffer, sf_count_t frames);
sf_count_t read_frames(SNDFILE *file, InputReads &reads, short *buffer, sf_count_t frames);
sf_count_t read_frames(SNDFILE *file, InputReads &reads, double *buffer, sf_count_t frames);

// Why the last read failed: libsndfile's text, or the decoder's complaint that
// turned out to lie inside the audio.
const char *read_error_text(SNDFILE *file, const InputReads &reads);

#endif
