// Fuzz the dump lines both ways: bytes dumped and decoded again come back
// unchanged, whatever the grouping and however the text is cut into stretches;
// and any text at all decodes within the output room the decoder promises, to
// the same bytes whether it arrives whole or in pieces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hex_lines.h"

namespace {

constexpr unsigned masks[] = {hexlines::mask_by_8_bits, hexlines::mask_by_16_bits, hexlines::mask_by_32_bits,
                              hexlines::mask_by_64_bits};

// Decode text in stretches of the given length (0: all at once), each into a
// heap block of exactly the promised size so that the sanitizer sees overruns.
std::vector<unsigned char> decode_in_pieces(const std::vector<char> &text, unsigned mask, std::size_t piece)
{
    std::vector<unsigned char> bytes;
    hexlines::DecodeState st{};
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t n = piece == 0 ? text.size() - at : std::min(piece, text.size() - at);
        std::size_t room = n / 2 + 1;
        auto *out = static_cast<unsigned char *>(std::malloc(room));
        std::size_t got = hexlines::decode_block(st, mask, text.data() + at, n, out);
        if (got > room)
            std::abort();
        bytes.insert(bytes.end(), out, out + got);
        std::free(out);
        at += n;
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 9)
        return 0;
    const unsigned mask = masks[data[0] & 3];
    const bool wide = data[0] & 4;
    const std::size_t piece = (data[0] >> 3) == 0 ? 0 : (data[0] >> 3) * 3 - 2; // 0, or 1 to 91
    std::uint64_t address;
    std::memcpy(&address, data + 1, 8);
    const unsigned char *bytes = data + 9;
    const std::size_t count = size - 9;

    // Dump, line by line, as the filter does, then decode.
    std::vector<char> text;
    char line[hexlines::max_line_length];
    for (std::size_t at = 0; at < count; at += hexlines::bytes_per_line) {
        std::size_t n = std::min(hexlines::bytes_per_line, count - at);
        std::size_t len = hexlines::dump_line(line, address + at, bytes + at, n, mask, wide);
        if (len > sizeof line || line[len - 1] != '\n' || std::memchr(line, '\n', len - 1))
            std::abort();
        text.insert(text.end(), line, line + len);
    }
    std::vector<unsigned char> back = decode_in_pieces(text, mask, piece);
    if (back.size() != count || (count && std::memcmp(back.data(), bytes, count) != 0))
        std::abort();

    // The input itself as dump text.
    std::vector<char> raw(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
    if (decode_in_pieces(raw, mask, 0) != decode_in_pieces(raw, mask, piece ? piece : 1))
        std::abort();
    return 0;
}
