// Room for the codec libraries that allocate as they go and do not all
// survive an allocation that fails.
#ifndef TOOLBELT_CODEC_MEMORY_H
#define TOOLBELT_CODEC_MEMORY_H

// Whether format is coded by such a library (Vorbis, Opus, MPEG).
bool coded_by_allocating_library(int format);

// Whether the address space a codec library may take for channels channels
// (0: not known yet, before a file is opened) is there now: libvorbis follows
// a null from malloc, so a limit must end the run before it is called.
bool codec_memory_available(int channels);

// The text for an input refused so: libsndfile's own when its allocation fails.
constexpr const char *codec_memory_text = "Internal malloc () failed.";

#endif
