// Sound-file fixtures written and read back through libsndfile.
#include "sound_fixture.h"

#include <cmath>
#include <stdexcept>

namespace tb {

namespace {

// Applies meta before any sample is written: first the broadcast record when has_bext is set, then
// each string in order. A failed open or any refused setting throws runtime_error.
SNDFILE *open_for_write(const std::string &path, int format, int channels, int samplerate,
                        const SoundMeta *meta)
{
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = samplerate;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
    if (meta) {
        if (meta->has_bext &&
            sf_command(f, SFC_SET_BROADCAST_INFO, const_cast<Broadcast *>(&meta->bext), sizeof meta->bext) != SF_TRUE)
            throw std::runtime_error("cannot set broadcast info on " + path);
        for (const auto &[id, text] : meta->strings)
            if (sf_set_string(f, id, text.c_str()) != 0)
                throw std::runtime_error("cannot set string on " + path + ": " + sf_strerror(f));
    }
    return f;
}

void close_written(SNDFILE *f, const std::string &path)
{
    // Closing completes the file, so a failure here is reported as an exception rather than
    // ignored.
    if (sf_close(f) != 0)
        throw std::runtime_error("cannot close " + path);
}

} // namespace

void write_sound(const std::string &path, int format, int channels, int samplerate,
                 const std::vector<double> &samples, const SoundMeta *meta)
{
    SNDFILE *f = open_for_write(path, format, channels, samplerate, meta);
    // Only whole frames are written. For 7 samples and 2 channels, frames is 3 and the seventh
    // sample is dropped.
    sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
    if (sf_writef_double(f, samples.data(), frames) != frames)
        throw std::runtime_error("short write to " + path);
    close_written(f, path);
}

void write_sound_int(const std::string &path, int format, int channels, int samplerate,
                     const std::vector<int> &samples, const SoundMeta *meta)
{
    SNDFILE *f = open_for_write(path, format, channels, samplerate, meta);
    sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
    if (sf_writef_int(f, samples.data(), frames) != frames)
        throw std::runtime_error("short write to " + path);
    close_written(f, path);
}

// s.info starts zeroed, as libsndfile expects for reading anything but raw files. The open fills
// in the frame count and channel count. The buffer is sized for the whole file, then shrunk to
// what was actually read, so a short read yields fewer samples rather than trailing zeros.
Sound read_sound(const std::string &path)
{
    Sound s;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &s.info);
    if (!f)
        throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    s.samples.resize(static_cast<std::size_t>(s.info.frames * s.info.channels));
    sf_count_t got = sf_readf_double(f, s.samples.data(), s.info.frames);
    s.samples.resize(static_cast<std::size_t>(got * s.info.channels));
    sf_close(f);
    return s;
}

// Works like read_sound, but samples come back through sf_readf_int, as ints.
SoundInt read_sound_int(const std::string &path)
{
    SoundInt s;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &s.info);
    if (!f)
        throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    s.samples.resize(static_cast<std::size_t>(s.info.frames * s.info.channels));
    sf_count_t got = sf_readf_int(f, s.samples.data(), s.info.frames);
    s.samples.resize(static_cast<std::size_t>(got * s.info.channels));
    sf_close(f);
    return s;
}

// Sample c of frame i is 0.8*sin(0.01*(i+1)*(c+seed)), so it stays within [-0.8, 0.8]. With seed
// 1, frame 0 channel 0 is 0.8*sin(0.01), about 0.008. With seed 0, channel 0 is all zeros.
std::vector<double> test_signal(std::size_t frames, int channels, unsigned seed)
{
    std::vector<double> v(frames * channels);
    for (std::size_t i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            v[i * channels + c] = 0.8 * std::sin(0.01 * (i + 1) * (c + seed)) ;
    return v;
}

} // namespace tb
