// Fuzz the output format by extension against a lookup of its own: the
// extension cut, folded and looked up by a different route. A container
// that could take either byte order has one named, whatever the processor.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sndfile.h>

#include "format_for_extension.h"

namespace {

struct Row {
    const char *extension;
    int format;
};

constexpr Row rows[] = {
    {"wav", SF_FORMAT_WAV | SF_ENDIAN_LITTLE},     {"au", SF_FORMAT_AU | SF_ENDIAN_BIG},          {"snd", SF_FORMAT_AU | SF_ENDIAN_BIG},
    {"raw", SF_FORMAT_RAW | SF_ENDIAN_LITTLE},     {"paf", 0x20050000},           {"fap", 0x10050000},
    {"svx", SF_FORMAT_SVX},     {"nist", SF_FORMAT_NIST | SF_ENDIAN_LITTLE},      {"sph", SF_FORMAT_NIST | SF_ENDIAN_LITTLE},
    {"voc", SF_FORMAT_VOC},     {"ircam", SF_FORMAT_IRCAM | SF_ENDIAN_LITTLE},    {"sf", SF_FORMAT_IRCAM | SF_ENDIAN_LITTLE},
    {"w64", SF_FORMAT_W64},     {"mat", SF_FORMAT_MAT4 | SF_ENDIAN_LITTLE},       {"mat4", SF_FORMAT_MAT4 | SF_ENDIAN_LITTLE},
    {"mat5", SF_FORMAT_MAT5 | SF_ENDIAN_LITTLE},   {"pvf", SF_FORMAT_PVF},        {"xi", SF_FORMAT_XI},
    {"htk", SF_FORMAT_HTK},     {"sds", SF_FORMAT_SDS},        {"avr", SF_FORMAT_AVR},
    {"wavex", SF_FORMAT_WAVEX}, {"sd2", SF_FORMAT_SD2},        {"flac", SF_FORMAT_FLAC},
    {"caf", SF_FORMAT_CAF | SF_ENDIAN_BIG},     {"wve", SF_FORMAT_WVE},        {"prc", SF_FORMAT_WVE},
    {"ogg", SF_FORMAT_OGG},     {"oga", SF_FORMAT_OGG},        {"mpc", SF_FORMAT_MPC2K},
    {"rf64", SF_FORMAT_RF64},
};

int expected(const std::string &name, int input_format)
{
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return 0;
    std::string ext;
    for (std::size_t i = dot + 1; i < name.size() && ext.size() < 15; i++) {
        char c = name[i];
        ext += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (ext == "gsm")
        return 0x40020;
    if (ext == "vox")
        return 0x40021;
    const int subtype = input_format & 0xFFFF;
    if (ext.compare(0, 3, "aif") == 0)
        return SF_FORMAT_AIFF | subtype;
    for (const Row &row : rows)
        if (ext == row.extension)
            return row.format | subtype;
    return 0x10003;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
    int input_format;
    std::memcpy(&input_format, data, 4);
    // A file name ends at its first NUL; keep it in a heap block of its own
    // length so that reads past its end are seen.
    std::string name(reinterpret_cast<const char *>(data + 4), size - 4);
    name = name.c_str();
    char *copy = static_cast<char *>(std::malloc(name.size() + 1));
    std::memcpy(copy, name.c_str(), name.size() + 1);
    const int got = format_for_extension(copy, input_format);
    std::free(copy);
    if (got != expected(name, input_format))
        std::abort();
    return 0;
}
