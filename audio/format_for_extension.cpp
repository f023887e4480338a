// Output format by file extension: a table of container types scanned in order.
#include "format_for_extension.h"

#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

#include <sndfile.h>

namespace {

struct ExtensionFormat {
    std::string_view extension; // lower case
    int prefix_length;          // when > 0, any extension that begins with this many characters matches
    int format;                 // major type, and byte order
};

// A container that holds either byte order names the one it is written in:
// asked for none, libsndfile gives some of them the processor's (IRCAM, MAT4,
// MAT5, NIST, RAW), and an output would then differ between machines. The
// order named is the one a little-endian machine's libsndfile writes by
// default. AIFF is left to libsndfile: asked for an order, it writes AIFC.

constexpr std::array<ExtensionFormat, 32> extension_formats{{
    {"wav", 0, SF_FORMAT_WAV | SF_ENDIAN_LITTLE},
    {"aif", 3, SF_FORMAT_AIFF},
    {"au", 0, SF_FORMAT_AU | SF_ENDIAN_BIG},
    {"snd", 0, SF_FORMAT_AU | SF_ENDIAN_BIG},
    {"raw", 0, SF_FORMAT_RAW | SF_ENDIAN_LITTLE},
    {"paf", 0, SF_FORMAT_PAF | SF_ENDIAN_BIG},
    {"fap", 0, SF_FORMAT_PAF | SF_ENDIAN_LITTLE},
    {"svx", 0, SF_FORMAT_SVX},
    {"nist", 0, SF_FORMAT_NIST | SF_ENDIAN_LITTLE},
    {"sph", 0, SF_FORMAT_NIST | SF_ENDIAN_LITTLE},
    {"voc", 0, SF_FORMAT_VOC},
    {"ircam", 0, SF_FORMAT_IRCAM | SF_ENDIAN_LITTLE},
    {"sf", 0, SF_FORMAT_IRCAM | SF_ENDIAN_LITTLE},
    {"w64", 0, SF_FORMAT_W64},
    {"mat", 0, SF_FORMAT_MAT4 | SF_ENDIAN_LITTLE},
    {"mat4", 0, SF_FORMAT_MAT4 | SF_ENDIAN_LITTLE},
    {"mat5", 0, SF_FORMAT_MAT5 | SF_ENDIAN_LITTLE},
    {"pvf", 0, SF_FORMAT_PVF},
    {"xi", 0, SF_FORMAT_XI},
    {"htk", 0, SF_FORMAT_HTK},
    {"sds", 0, SF_FORMAT_SDS},
    {"avr", 0, SF_FORMAT_AVR},
    {"wavex", 0, SF_FORMAT_WAVEX},
    {"sd2", 0, SF_FORMAT_SD2},
    {"flac", 0, SF_FORMAT_FLAC},
    {"caf", 0, SF_FORMAT_CAF | SF_ENDIAN_BIG},
    {"wve", 0, SF_FORMAT_WVE},
    {"prc", 0, SF_FORMAT_WVE},
    {"ogg", 0, SF_FORMAT_OGG},
    {"oga", 0, SF_FORMAT_OGG},
    {"mpc", 0, SF_FORMAT_MPC2K},
    {"rf64", 0, SF_FORMAT_RF64},
}};

// Extensions that name an encoding as well as a container.
constexpr int gsm_format = SF_FORMAT_RAW | SF_FORMAT_GSM610;
constexpr int vox_format = SF_FORMAT_RAW | SF_FORMAT_VOX_ADPCM;

// What an extension that is in no row gets, whatever the input's encoding.
constexpr int fallback_format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;

constexpr std::size_t extension_size = 16; // 15 characters and a NUL

bool row_matches(const ExtensionFormat &row, std::string_view ext)
{
    if (row.prefix_length > 0 && ext.substr(0, static_cast<std::size_t>(row.prefix_length)) ==
                                     row.extension.substr(0, static_cast<std::size_t>(row.prefix_length)))
        return true;
    return ext == row.extension;
}

} // namespace

const char *output_extension(std::size_t row)
{
    return row < extension_formats.size() ? extension_formats[row].extension.data() : nullptr;
}

int format_for_extension(const char *name, int input_format)
{
    const int subtype = input_format & SF_FORMAT_SUBMASK;

    const char *dot = std::strrchr(name, '.');
    if (dot == nullptr)
        return 0;

    char buffer[extension_size] = {};
    std::strncpy(buffer, dot + 1, extension_size - 1);
    for (char *c = buffer; *c != '\0'; c++)
        *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    const std::string_view ext(buffer);

    if (ext == "gsm")
        return gsm_format;
    if (ext == "vox")
        return vox_format;
    for (const ExtensionFormat &row : extension_formats)
        if (row_matches(row, ext))
            return row.format | subtype;
    return fallback_format;
}
