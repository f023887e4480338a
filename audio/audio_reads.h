// Reading the audio of an input, for the programs that convert samples: where a
// decoder's complaint ends the audio and where it is a read error, and 32-bit
// ints from decoders whose samples can lie beyond full scale.
#ifndef TOOLBELT_AUDIO_READS_H
#define TOOLBELT_AUDIO_READS_H

#include <array>
#include <climits>
#include <cmath>

#include <sndfile.h>

namespace {

// Decoders that produce floating-point samples, which can overshoot full scale
// (a loud MP3, Opus or Vorbis stream). libsndfile turns them into ints without
// a bound, so that an overshoot wraps around to the opposite sign; their ints
// are made here from doubles instead.
constexpr std::array<int, 5> overshooting_subtypes{SF_FORMAT_MPEG_LAYER_I, SF_FORMAT_MPEG_LAYER_II,
                                                   SF_FORMAT_MPEG_LAYER_III, SF_FORMAT_OPUS, SF_FORMAT_VORBIS};

// Doubles read at a time for such a decoder; at most this many samples per frame.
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
    bool ints_from_doubles;
};

[[maybe_unused]] void start_reads(InputReads &reads, const SF_INFO &info)
{
    reads = InputReads{};
    reads.declared = info.frames;
    reads.known = info.seekable && info.frames != SF_COUNT_MAX ? info.frames : 0;
    reads.channels = info.channels;
    for (int subtype : overshooting_subtypes)
        if ((info.format & SF_FORMAT_SUBMASK) == subtype)
            reads.ints_from_doubles = true;
}

// A sample as libsndfile gives it as a 32-bit int (the double times 2^31,
// rounded to nearest), but beyond full scale the nearest end of the range
// instead of a wrapped value; NaN is silence.
[[maybe_unused]] int full_scale_int(double sample)
{
    const double scaled = sample * 2147483648.0;
    if (std::isnan(scaled))
        return 0;
    if (scaled >= 2147483647.0)
        return INT_MAX;
    if (scaled <= -2147483648.0)
        return INT_MIN;
    return static_cast<int>(std::lrint(scaled));
}

// Up to frames frames as ints, through doubles, a scratch block at a time; it
// stops at a short block or at an error, which sf_error then still holds.
[[maybe_unused]] sf_count_t read_ints_through_doubles(SNDFILE *file, int channels, int *buffer, sf_count_t frames)
{
    static double scratch[overshoot_scratch_samples];
    const sf_count_t block = overshoot_scratch_samples / channels;
    sf_count_t done = 0;
    while (done < frames) {
        const sf_count_t want = frames - done < block ? frames - done : block;
        const sf_count_t got = sf_readf_double(file, scratch, want);
        if (got <= 0)
            break;
        int *out = buffer + done * channels;
        for (sf_count_t i = 0; i < got * channels; i++)
            out[i] = full_scale_int(scratch[i]);
        done += got;
        if (got < want || sf_error(file) != SF_ERR_NO_ERROR)
            break;
    }
    return done;
}

// The result of one read, judged: the frames it returned, or -1 when the read
// failed. A failure of the system's read is a failure. A decoder's complaint
// (FLAC's "lost sync" on a tag or padding after the last frame) ends the audio
// and keeps every frame the read returned, unless the file says it holds more
// frames than have come, or more audio follows: then it was inside the audio.
[[maybe_unused]] sf_count_t judge_read(SNDFILE *file, InputReads &reads, sf_count_t got)
{
    if (got < 0)
        got = 0;
    const int error = sf_error(file);
    if (error == SF_ERR_SYSTEM)
        return -1;
    if (error != SF_ERR_NO_ERROR) {
        reads.frames += got;
        const bool length_known = reads.declared > 0 && reads.declared != SF_COUNT_MAX;
        if (length_known && reads.frames < reads.declared)
            return -1;
        reads.complaint = error;
        return got;
    }
    if (got > 0 && reads.complaint != SF_ERR_NO_ERROR) {
        reads.complaint_in_audio = true;
        return -1;
    }
    reads.frames += got;
    return got;
}

// Up to frames frames of the input into buffer: the count read, 0 at the end
// of the audio, -1 when the read failed (read_error_text says why).
[[maybe_unused]] sf_count_t read_frames(SNDFILE *file, InputReads &reads, int *buffer, sf_count_t frames)
{
    const sf_count_t got = reads.ints_from_doubles
                               ? read_ints_through_doubles(file, reads.channels, buffer, frames)
                               : sf_readf_int(file, buffer, frames);
    return judge_read(file, reads, got);
}

[[maybe_unused]] sf_count_t read_frames(SNDFILE *file, InputReads &reads, short *buffer, sf_count_t frames)
{
    return judge_read(file, reads, sf_readf_short(file, buffer, frames));
}

[[maybe_unused]] sf_count_t read_frames(SNDFILE *file, InputReads &reads, double *buffer, sf_count_t frames)
{
    return judge_read(file, reads, sf_readf_double(file, buffer, frames));
}

// Why the last read failed: libsndfile's text, or the decoder's complaint that
// turned out to lie inside the audio.
[[maybe_unused]] const char *read_error_text(SNDFILE *file, const InputReads &reads)
{
    if (reads.complaint_in_audio)
        return sf_error_number(reads.complaint);
    return sf_strerror(file);
}

} // namespace

#endif
