// What the audio-start search must answer, told from its documented rules and
// written apart from the code under test, for the fuzz targets to check it by.
#ifndef TOOLBELT_CHUNK_ORACLE_H
#define TOOLBELT_CHUNK_ORACLE_H

#include <cstdint>
#include <string_view>

#include "locate_audio_start.h"

namespace oracle {

// The last offset at which a marker can begin and still be found: the first
// 8 KiB of the file are looked at, and a marker needs a byte after it there.
constexpr std::uint64_t last_marker_start = 8187;
constexpr std::uint64_t bytes_looked_at = 8192;

// The first offset where the marker stands with at least one byte of the
// given bytes after it, or -1.
inline std::int64_t marker_search(std::string_view bytes, std::string_view marker)
{
    for (std::uint64_t at = 0; at + marker.size() + 1 <= bytes.size(); at++)
        if (bytes.substr(at, marker.size()) == marker)
            return static_cast<std::int64_t>(at);
    return -1;
}

inline bool printable_name(std::string_view name)
{
    for (unsigned char c : name)
        if (c < ' ' || c > '~')
            return false;
    return true;
}

inline std::uint64_t size_field(std::string_view field, bool big_endian)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 4; i++) {
        const unsigned char c = static_cast<unsigned char>(field[big_endian ? i : 3 - i]);
        v = v * 256 + c;
    }
    return v;
}

// The chunk list read the way a reader of the format reads it: after the
// 12-byte form header, a name and a size, the chunk's bytes, a pad byte after
// an odd size (unless a writer left it out, which shows as a name at the
// chunk's very end and none a byte later), and the next name. continues: the
// file goes on past view.
inline std::int64_t chunk_walk(std::string_view view, std::string_view marker, bool continues)
{
    if (view.size() < 12)
        return chunk_list_broken;
    const std::string_view form = view.substr(0, 4);
    if (form != "RIFF" && form != "RIFX" && form != "FORM")
        return chunk_list_broken;
    const bool big_endian = form != "RIFF";
    const std::int64_t out_of_view = continues ? chunk_absent : chunk_list_broken;
    auto visible = [&](std::uint64_t from, std::uint64_t count) { return from + count <= view.size(); };
    std::uint64_t at = 12;
    while (true) {
        if (!visible(at, marker.size() + 1))
            return out_of_view;
        const std::string_view name = view.substr(at, 4);
        if (name == marker)
            return static_cast<std::int64_t>(at);
        if (!printable_name(name))
            return chunk_list_broken;
        if (!visible(at, 8))
            return out_of_view;
        const std::uint64_t size = size_field(view.substr(at + 4, 4), big_endian);
        const std::uint64_t end = at + 8 + size;
        at = end;
        if (size % 2 == 0)
            continue;
        const bool name_at_end = visible(end, 4) && printable_name(view.substr(end, 4));
        const bool name_after_pad = !visible(end + 1, 4) || printable_name(view.substr(end + 1, 4));
        if (!(name_at_end && !name_after_pad))
            at = end + 1;
    }
}

// The length of an ID3v2 tag at the file's start, header included: "ID3",
// version, flags, then a size of four 7-bit bytes, and a 10-byte footer
// when the flags say so. 0 where there is none.
inline std::uint64_t id3_tag_length(std::string_view file)
{
    if (file.size() < 10 || file.substr(0, 3) != "ID3")
        return 0;
    std::uint64_t size = 0;
    for (std::size_t i = 6; i < 10; i++)
        size = size * 128 + (static_cast<unsigned char>(file[i]) % 128);
    const bool footer = (static_cast<unsigned char>(file[5]) / 16) % 2 == 1;
    return 10 + size + (footer ? 10 : 0);
}

// The length of the tags in front of the file, one after another; a tag
// that runs past the end leaves nothing after it.
inline std::uint64_t id3_chain_length(std::string_view file)
{
    std::uint64_t at = 0;
    while (at < file.size()) {
        const std::uint64_t tag = id3_tag_length(file.substr(at));
        if (tag == 0)
            break;
        at += tag;
    }
    return at;
}

// Where the audio of a file without a tag in front begins: the chunk list of
// what is looked at, or, where that list is broken, the marker search bounded
// by last_marker_start; then the marker's distance to the audio.
inline std::int64_t untagged_audio_start(std::string_view file, std::string_view marker, int to_data)
{
    const bool continues = file.size() >= bytes_looked_at;
    const std::string_view view = file.substr(0, continues ? bytes_looked_at : file.size());
    std::int64_t at = chunk_walk(view, marker, continues);
    if (at == chunk_list_broken) {
        at = marker_search(view, marker);
        if (at > static_cast<std::int64_t>(last_marker_start))
            at = -1;
    }
    return at < 0 ? -1 : at + to_data;
}

// Where locate_audio_start puts the audio of a whole file: the ID3v2 tags in
// front are passed over, and the offset counts from the file's first byte.
inline std::int64_t audio_start(std::string_view file, std::string_view marker, int to_data)
{
    const std::uint64_t tag = id3_chain_length(file);
    const std::string_view after = tag < file.size() ? file.substr(tag) : std::string_view();
    const std::int64_t at = untagged_audio_start(after, marker, to_data);
    return at < 0 ? -1 : at + static_cast<std::int64_t>(tag);
}

} // namespace oracle

#endif
