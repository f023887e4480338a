// Room for the codec libraries that allocate as they go.
#include "codec_memory.h"

#include <cstddef>
#include <cstdlib>

#include <sndfile.h>

namespace {

// Measured with libvorbis: opening a decoder takes up to about 1 MiB for eight
// channels, the encoder's first write about 1 MiB for two and 2.5 MiB for
// eight. Before a file is opened its channel count is unknown: the room for
// sixteen is asked.
constexpr std::size_t codec_memory_base = std::size_t{1} << 20;
constexpr std::size_t codec_memory_per_channel = std::size_t{512} << 10;
constexpr int channels_when_unknown = 16;

} // namespace

bool coded_by_allocating_library(int format)
{
    const int subtype = format & SF_FORMAT_SUBMASK;
    return subtype == SF_FORMAT_VORBIS || subtype == SF_FORMAT_OPUS || subtype == SF_FORMAT_MPEG_LAYER_I ||
           subtype == SF_FORMAT_MPEG_LAYER_II || subtype == SF_FORMAT_MPEG_LAYER_III;
}

bool codec_memory_available(int channels)
{
    if (channels <= 0)
        channels = channels_when_unknown;
    void *room = std::malloc(codec_memory_base + codec_memory_per_channel * static_cast<std::size_t>(channels));
    if (room == nullptr)
        return false;
    std::free(room);
    return true;
}
