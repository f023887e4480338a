// The containers whose headers count in narrow fields, and the one check of
// an output's shape against them.
#include "header_limits.h"

#include <array>

namespace {

// What each container's header can describe, as libsndfile writes it. The
// RIFF and IFF sizes (WAV, WAVEX, AIFF, SVX) are 32 bits wide and count the
// whole file but its first 8 bytes; MAT5 stops counting its data at 2^31 - 1
// bytes; a VOC file is one block with a 24-bit size; WVE, MPC2K and XI count
// frames in 32 bits, HTK, MAT4 and AVR in 31 (a signed field), SDS in 21.
constexpr sf_count_t bytes_32 = 0xFFFFFFFF;
constexpr sf_count_t count_31 = 0x7FFFFFFF;
constexpr std::array<SizeLimit, 13> size_limits{{
    {SF_FORMAT_WAV, "WAV", bytes_32, 0},
    {SF_FORMAT_WAVEX, "WAVEX", bytes_32, 0},
    {SF_FORMAT_AIFF, "AIFF", bytes_32, 0},
    {SF_FORMAT_SVX, "SVX", bytes_32, 0},
    {SF_FORMAT_MAT5, "MAT5", count_31, 0},
    {SF_FORMAT_VOC, "VOC", 0xFFFFFF, 0},
    {SF_FORMAT_WVE, "WVE", 0, bytes_32},
    {SF_FORMAT_MPC2K, "MPC2K", 0, bytes_32},
    {SF_FORMAT_XI, "XI", 0, bytes_32},
    {SF_FORMAT_HTK, "HTK", 0, count_31},
    {SF_FORMAT_MAT4, "MAT4", 0, count_31},
    {SF_FORMAT_AVR, "AVR", 0, count_31},
    {SF_FORMAT_SDS, "SDS", 0, 0x1FFFFF},
}};

// The bytes libsndfile writes after the data as it closes the file: a fixed
// terminator, and whether odd-sized data is followed by a pad byte.
struct Trailer {
    int container;
    sf_count_t bytes;
    bool pads_odd_data;
};
constexpr std::array<Trailer, 4> trailers{{
    {SF_FORMAT_WAV, 0, true},
    {SF_FORMAT_WAVEX, 0, true},
    {SF_FORMAT_AIFF, 0, true},
    {SF_FORMAT_VOC, 1, false},
}};

// The bits that `per` samples of an encoding take at the least (ADPCM blocks
// carry a little more); encodings whose size depends on the audio are absent.
struct EncodingSize {
    int subtype;
    sf_count_t bits;
    sf_count_t per;
};
constexpr std::array<EncodingSize, 21> encoding_sizes{{
    {SF_FORMAT_PCM_S8, 8, 1},       {SF_FORMAT_PCM_16, 16, 1},      {SF_FORMAT_PCM_24, 24, 1},
    {SF_FORMAT_PCM_32, 32, 1},      {SF_FORMAT_PCM_U8, 8, 1},       {SF_FORMAT_FLOAT, 32, 1},
    {SF_FORMAT_DOUBLE, 64, 1},      {SF_FORMAT_ULAW, 8, 1},         {SF_FORMAT_ALAW, 8, 1},
    {SF_FORMAT_IMA_ADPCM, 4, 1},    {SF_FORMAT_MS_ADPCM, 4, 1},     {SF_FORMAT_GSM610, 264, 160},
    {SF_FORMAT_VOX_ADPCM, 4, 1},    {SF_FORMAT_NMS_ADPCM_16, 2, 1}, {SF_FORMAT_NMS_ADPCM_24, 3, 1},
    {SF_FORMAT_NMS_ADPCM_32, 4, 1}, {SF_FORMAT_G721_32, 4, 1},      {SF_FORMAT_G723_24, 3, 1},
    {SF_FORMAT_G723_40, 5, 1},      {SF_FORMAT_DPCM_8, 8, 1},       {SF_FORMAT_DPCM_16, 16, 1},
}};

const EncodingSize *encoding_size_of(int format)
{
    for (const EncodingSize &e : encoding_sizes)
        if ((format & SF_FORMAT_SUBMASK) == e.subtype)
            return &e;
    return nullptr;
}

Trailer trailer_of(int format)
{
    for (const Trailer &t : trailers)
        if ((format & SF_FORMAT_TYPEMASK) == t.container)
            return t;
    return Trailer{0, 0, false};
}

// The bytes frames frames take at the least, rounded up to whole bytes.
sf_count_t data_bytes(const EncodingSize &e, int channels, sf_count_t frames)
{
    const sf_count_t bits = frames * channels * e.bits / e.per;
    return (bits + 7) / 8;
}

// The most frames whose data, after header_bytes and with the trailer, stays
// within max_bytes; -1 when not even the header and the trailer fit.
sf_count_t most_frames_in_bytes(const EncodingSize &e, int channels, const Trailer &t, sf_count_t max_bytes,
                                sf_count_t header_bytes)
{
    const sf_count_t room = max_bytes - header_bytes - t.bytes;
    if (room < 0)
        return -1;
    // room is below 2^32, so room * 8 * per stays far inside 64 bits.
    sf_count_t frames = room * 8 * e.per / (e.bits * channels);
    while (frames > 0 && data_bytes(e, channels, frames) + (t.pads_odd_data ? data_bytes(e, channels, frames) % 2 : 0) > room)
        frames--;
    return frames;
}

} // namespace

const SizeLimit *size_limit_of(int format)
{
    for (const SizeLimit &limit : size_limits)
        if ((format & SF_FORMAT_TYPEMASK) == limit.container)
            return &limit;
    return nullptr;
}

HeaderLimitCheck check_header_limit(int format, int channels, sf_count_t frames, sf_count_t header_bytes)
{
    HeaderLimitCheck check{size_limit_of(format), true, 0};
    if (check.limit == nullptr)
        return check;
    const SizeLimit &limit = *check.limit;
    if (limit.max_frames != 0) {
        check.max_frames = limit.max_frames;
        check.fits = frames <= limit.max_frames;
        return check;
    }
    const Trailer t = trailer_of(format);
    const EncodingSize *e = encoding_size_of(format);
    if (e == nullptr || channels <= 0) {
        // Only the header and the trailer are known.
        check.fits = header_bytes + t.bytes <= limit.max_bytes;
        return check;
    }
    const sf_count_t most = most_frames_in_bytes(*e, channels, t, limit.max_bytes, header_bytes);
    check.fits = most >= 0 && frames <= most;
    check.max_frames = most > 0 ? most : 0;
    return check;
}
