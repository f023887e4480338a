// Reading the audio of an input: decoder complaints judged, overshooting
// decoders read through doubles.
#include "audio_reads.h"

#include <climits>
#include <cmath>

#include "codec_memory.h"
#include "sample_moves.h"

namespace {

// The doubles of such a decoder, a block at a time; allocated once for the run.
double overshoot_scratch[overshoot_scratch_samples];

// Up to frames frames as ints, through doubles, a scratch block at a time; it
// stops at a short block or at an error, which sf_error then still holds.
sf_count_t read_ints_through_doubles(SNDFILE *file, int channels, int *buffer, sf_count_t frames)
{
    const sf_count_t block = overshoot_scratch_samples / channels;
    sf_count_t done = 0;
    while (done < frames) {
        const sf_count_t want = frames - done < block ? frames - done : block;
        const sf_count_t got = sf_readf_double(file, overshoot_scratch, want);
        if (got <= 0)
            break;
        int *out = buffer + done * channels;
        for (sf_count_t i = 0; i < got * channels; i++)
            out[i] = full_scale_int(overshoot_scratch[i]);
        done += got;
        if (got < want || sf_error(file) != SF_ERR_NO_ERROR)
            break;
    }
    return done;
}

// The result of one read, judged: the frames it returned, or -1 when the read
// failed. A failure of the system's read is a failure; a decoder's complaint
// is judged as read_frames describes.
sf_count_t judge_read(SNDFILE *file, InputReads &reads, sf_count_t got)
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
    // A decoder that cannot allocate (libFLAC's frame buffers under an
    // address-space limit) ends its audio as if at the end, with no error:
    // where the file declares its length exactly, an end before it is a
    // failed read, not a shorter file.
    if (got == 0 && reads.length_exact && reads.known > 0 && reads.frames < reads.known) {
        reads.ended_short = true;
        return -1;
    }
    reads.frames += got;
    return got;
}

} // namespace

void start_reads(InputReads &reads, const SF_INFO &info)
{
    reads = InputReads{};
    reads.declared = info.frames;
    reads.known = info.seekable && info.frames != SF_COUNT_MAX ? info.frames : 0;
    reads.channels = info.channels;
    reads.ints_from_doubles = overshoots_full_scale(info.format);
    // FLAC's stream header counts its samples exactly; other counts are worked
    // out from sizes (rounded up to a whole block in PAF's 24 bits, say) or
    // estimated (MPEG), and a file may end short of them.
    reads.coded_by_library = coded_by_allocating_library(info.format);
    reads.length_exact = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
}

int full_scale_int(double sample)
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

// A codec library that allocates as it decodes is called only with its room
// proven; without it the read fails, with libsndfile's text for it.
bool codec_room(InputReads &reads)
{
    if (!reads.coded_by_library || codec_memory_available(reads.channels))
        return true;
    reads.out_of_memory = true;
    return false;
}

sf_count_t read_frames(SNDFILE *file, InputReads &reads, int *buffer, sf_count_t frames)
{
    if (!codec_room(reads))
        return -1;
    const sf_count_t got = reads.ints_from_doubles
                               ? read_ints_through_doubles(file, reads.channels, buffer, frames)
                               : sf_readf_int(file, buffer, frames);
    return judge_read(file, reads, got);
}

sf_count_t read_frames(SNDFILE *file, InputReads &reads, short *buffer, sf_count_t frames)
{
    if (!codec_room(reads))
        return -1;
    return judge_read(file, reads, sf_readf_short(file, buffer, frames));
}

sf_count_t read_frames(SNDFILE *file, InputReads &reads, double *buffer, sf_count_t frames)
{
    if (!codec_room(reads))
        return -1;
    return judge_read(file, reads, sf_readf_double(file, buffer, frames));
}

const char *read_error_text(SNDFILE *file, const InputReads &reads)
{
    if (reads.complaint_in_audio)
        return sf_error_number(reads.complaint);
    if (reads.out_of_memory)
        return codec_memory_text;
    if (reads.ended_short)
        return "The audio ends before the length the file declares.";
    return sf_strerror(file);
}
