// What a container's header can describe: the containers whose header stores
// a size in a field too narrow for every length, and whether an output of a
// given shape fits, counted on every byte the file holds once closed.
#ifndef TOOLBELT_HEADER_LIMITS_H
#define TOOLBELT_HEADER_LIMITS_H

#include <sndfile.h>

// A container's limit: the most bytes its whole file may hold (a byte
// count), or the most frames it may hold (a frame count); 0 where the
// container has no limit of that kind.
struct SizeLimit {
    int container;
    const char *name;
    sf_count_t max_bytes;
    sf_count_t max_frames;
};

// The limit of the container of format, or null when it has none.
const SizeLimit *size_limit_of(int format);

struct HeaderLimitCheck {
    const SizeLimit *limit; // null: the container has no limit
    bool fits;              // frames frames fit the limit
    sf_count_t max_frames;  // the most frames the output may hold; 0 when that is not known in frames
};

// Whether frames frames of format with channels channels, after a header of
// header_bytes, fit what the container can describe once libsndfile has
// closed the file: its terminator (VOC) and the pad byte after odd-sized data
// (WAV, WAVEX, AIFF) count too. An encoding whose size depends on the audio
// is counted at the least it can take.
HeaderLimitCheck check_header_limit(int format, int channels, sf_count_t frames, sf_count_t header_bytes);

#endif
