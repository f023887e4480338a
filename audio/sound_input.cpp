// Sound files the audio programs read, opened and checked in one place.
#include "sound_input.h"

#include <cstdio>

#include "codec_memory.h"

SNDFILE *open_sound_input(const char *path, SF_INFO &info, char (&error_text)[input_error_size])
{
    info = SF_INFO{};
    if (!codec_memory_available(0)) { // its codec's state is made as it opens
        std::snprintf(error_text, sizeof error_text, "%s", codec_memory_text);
        return nullptr;
    }
    SNDFILE *file = sf_open(path, SFM_READ, &info);
    if (file == nullptr) {
        std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(nullptr));
        return nullptr;
    }
    // libsndfile reads past a failing read of the header as if the file ended
    // there, and opens what it found; the failure is only in its error state.
    if (sf_error(file) != SF_ERR_NO_ERROR) {
        std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(file));
        sf_close(file);
        return nullptr;
    }
    return file;
}
