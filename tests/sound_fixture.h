// Sound-file fixtures written and read back through libsndfile.
#ifndef TOOLBELT_SOUND_FIXTURE_H
#define TOOLBELT_SOUND_FIXTURE_H

#include <string>
#include <utility>
#include <vector>

#include <sndfile.h>

namespace tb {

// The broadcast record with 2048 bytes of coding history.
typedef SF_BROADCAST_INFO_VAR(2048) Broadcast;

struct SoundMeta {
    std::vector<std::pair<int, std::string>> strings; // SF_STR_* id and text
    bool has_bext = false;
    Broadcast bext{};
};

// Write interleaved samples (frames x channels). Throws on any failure.
void write_sound(const std::string &path, int format, int channels, int samplerate,
                 const std::vector<double> &samples, const SoundMeta *meta = nullptr);
void write_sound_int(const std::string &path, int format, int channels, int samplerate,
                     const std::vector<int> &samples, const SoundMeta *meta = nullptr);

struct Sound {
    SF_INFO info{};
    std::vector<double> samples; // interleaved
};
struct SoundInt {
    SF_INFO info{};
    std::vector<int> samples;
};
Sound read_sound(const std::string &path);
SoundInt read_sound_int(const std::string &path);

// A ramp or sine-like test signal of frames x channels doubles in [-1, 1).
std::vector<double> test_signal(std::size_t frames, int channels, unsigned seed = 1);

} // namespace tb

#endif
