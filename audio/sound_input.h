// Sound files the audio programs read, opened and checked in one place.
#ifndef TOOLBELT_SOUND_INPUT_H
#define TOOLBELT_SOUND_INPUT_H

#include <cstddef>

#include <sndfile.h>

constexpr std::size_t input_error_size = 256;

// Open path for reading, info filled from its header: the open input, or null
// with libsndfile's text for the failure in error_text. info is cleared first,
// since a format left in it would make libsndfile read the file as headerless
// data of that format (after a raw .gsm input, a WAV file's header would be
// decoded as GSM frames).
SNDFILE *open_sound_input(const char *path, SF_INFO &info, char (&error_text)[input_error_size]);

#endif
