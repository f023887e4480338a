// How the samples of each encoding move through the programs that convert
// them: as doubles or as 32-bit ints, and what they may hold on the way.
#ifndef TOOLBELT_SAMPLE_MOVES_H
#define TOOLBELT_SAMPLE_MOVES_H

#include <cstring>

// Whether the encoding keeps doubles as they are (float and double data);
// every other encoding is given only values from -1 to 1.
bool keeps_doubles_as_they_are(int format);

// Whether channels of this encoding are merged and split as doubles; all
// others go as 32-bit ints.
bool moves_as_doubles(int format);

// Whether its decoder produces floating-point samples that can overshoot full
// scale (a loud MP3, Opus or Vorbis stream). libsndfile turns them into ints
// without a bound, so that an overshoot wraps around to the opposite sign;
// their ints are made from doubles instead.
bool overshoots_full_scale(int format);

// One sample moved as the bits it holds. A double assigned through the
// processor's floating-point unit need not keep them (i386's x87 turns a
// signalling NaN quiet on a load and store); a copy of its bytes does, and the
// compiler makes it a plain integer move.
template <typename Sample> inline void move_sample(Sample &to, const Sample &from)
{
    std::memcpy(&to, &from, sizeof to);
}

#endif
