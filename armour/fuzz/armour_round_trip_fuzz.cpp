// Fuzz the armour round trip: bytes encoded by NSS's encoder through the
// shared output callback, written out as the encoder program writes them
// (optionally between BEGIN and END lines), then read back line by line as the
// decoder program reads them, filtered and decoded, give the same bytes.
// Arbitrary text through the same reading never breaks it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <utilrename.h>
#include <nssb64.h>
#include <secport.h>

#include "armour_output.h"
#include "line_filter.h"

namespace {

constexpr std::size_t line_size = 4096;

std::string encode(const unsigned char *data, std::size_t size, const char *label, std::size_t block)
{
    char *text = nullptr;
    std::size_t length = 0;
    std::FILE *out = open_memstream(&text, &length);
    if (label)
        std::fprintf(out, "-----BEGIN %s-----\n", label);
    NSSBase64Encoder *encoder = NSSBase64Encoder_Create(armour_output, out);
    if (!encoder)
        std::abort();
    for (std::size_t at = 0; at < size; at += block) {
        std::size_t n = std::min(block, size - at);
        if (NSSBase64Encoder_Update(encoder, data + at, static_cast<PRUint32>(n)) != SECSuccess)
            std::abort();
    }
    if (NSSBase64Encoder_Destroy(encoder, PR_FALSE) != SECSuccess)
        std::abort();
    std::fwrite("\r\n", 1, 2, out);
    if (label)
        std::fprintf(out, "-----END %s-----\n", label);
    std::fclose(out);
    std::string result(text, length);
    std::free(text);
    return result;
}

// Returns false when the decoder refuses the text.
bool decode(const std::string &text, std::string &bytes)
{
    char *result = nullptr;
    std::size_t length = 0;
    std::FILE *out = open_memstream(&result, &length);
    std::FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    bool ok = false;
    if (in) {
        NSSBase64Decoder *decoder = NSSBase64Decoder_Create(armour_output, out);
        if (!decoder)
            std::abort();
        ok = true;
        char line[line_size] = {}; // as in dearmor: the filter may look past the NUL
        while (ok && std::fgets(line, sizeof line, in)) {
            const std::size_t usable = usable_length(line, sizeof line);
            if (usable > std::strlen(line))
                std::abort();
            if (usable > 0)
                ok = NSSBase64Decoder_Update(decoder, line, static_cast<PRUint32>(usable)) == SECSuccess;
        }
        ok = NSSBase64Decoder_Destroy(decoder, ok ? PR_FALSE : PR_TRUE) == SECSuccess && ok;
        std::fclose(in);
    }
    std::fclose(out);
    bytes.assign(result, length);
    std::free(result);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const char *label = (data[0] & 1) ? "CERTIFICATE" : (data[0] & 2) ? "x y" : nullptr;
    const std::size_t block = 1 + (data[0] >> 2) * 67; // 1 to 4222 bytes per update
    const std::string text = encode(data + 1, size - 1, label, block);
    std::string back;
    if (!decode(text, back) || back.size() != size - 1 || back.compare(0, back.size(), reinterpret_cast<const char *>(data + 1), size - 1) != 0)
        std::abort();

    // Whatever the decoder makes of arbitrary text, it makes without harm.
    decode(std::string(reinterpret_cast<const char *>(data), size), back);
    return 0;
}
