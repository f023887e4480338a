// Floor for the armour benchmarks: the least work NSS's streaming Base64 coder
// allows. Standard input is read in 4096-byte blocks and handed to the encoder
// (or, with -d, to the decoder) at once; the output callback only counts.
//   nss_base64_floor [-d] < input
#include <cstdio>
#include <cstring>

#include <utilrename.h>
#include <nssb64.h>

namespace {

long long produced = 0;

PRInt32 count_text(void *, const char *, PRInt32 n)
{
    produced += n;
    return n;
}

PRInt32 count_bytes(void *, const unsigned char *, PRInt32 n)
{
    produced += n;
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    const bool decode = argc > 1 && std::strcmp(argv[1], "-d") == 0;
    static unsigned char buffer[4096];
    NSSBase64Encoder *enc = decode ? nullptr : NSSBase64Encoder_Create(count_text, nullptr);
    NSSBase64Decoder *dec = decode ? NSSBase64Decoder_Create(count_bytes, nullptr) : nullptr;
    if (!enc && !dec)
        return 1;
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        const SECStatus s = decode ? NSSBase64Decoder_Update(dec, reinterpret_cast<const char *>(buffer), n)
                                   : NSSBase64Encoder_Update(enc, buffer, n);
        if (s != SECSuccess)
            return 1;
    }
    const SECStatus s = decode ? NSSBase64Decoder_Destroy(dec, PR_FALSE) : NSSBase64Encoder_Destroy(enc, PR_FALSE);
    std::fprintf(stderr, "%lld\n", produced);
    return s == SECSuccess && !std::ferror(stdin) ? 0 : 1;
}
