// How the samples of each encoding move: one row per encoding that does not
// simply go as 32-bit ints.
#include "sample_moves.h"

#include <sndfile.h>

namespace {

struct SampleMove {
    int subtype;
    bool kept_as_doubles; // float or double data, beyond full scale included
    bool as_doubles;      // merged and split as doubles
    bool overshoots;      // decoded to floats that can pass full scale
};

constexpr SampleMove sample_moves[] = {
    {SF_FORMAT_FLOAT, true, true, false},
    {SF_FORMAT_DOUBLE, true, true, false},
    {SF_FORMAT_VORBIS, false, true, true},
    {SF_FORMAT_MPEG_LAYER_I, false, false, true},
    {SF_FORMAT_MPEG_LAYER_II, false, false, true},
    {SF_FORMAT_MPEG_LAYER_III, false, false, true},
    {SF_FORMAT_OPUS, false, false, true},
};

constexpr SampleMove ints{0, false, false, false};

const SampleMove &sample_move(int format)
{
    for (const SampleMove &move : sample_moves)
        if ((format & SF_FORMAT_SUBMASK) == move.subtype)
            return move;
    return ints;
}

} // namespace

bool keeps_doubles_as_they_are(int format)
{
    return sample_move(format).kept_as_doubles;
}

bool moves_as_doubles(int format)
{
    return sample_move(format).as_doubles;
}

bool overshoots_full_scale(int format)
{
    return sample_move(format).overshoots;
}
