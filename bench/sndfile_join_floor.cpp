// Floor for audjoin: copy sound files one after another into a new file in
// the first one's format, as 16-bit samples through libsndfile, unchecked.
//   sndfile_join_floor IN1 IN2... OUT
#include <cstdio>

#include <sndfile.h>

namespace {
short samples[65536];
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    SF_INFO info{};
    SNDFILE *in = sf_open(argv[1], SFM_READ, &info);
    SNDFILE *out = in ? sf_open(argv[argc - 1], SFM_WRITE, &info) : nullptr;
    if (!out) {
        std::fprintf(stderr, "sndfile_join_floor: %s\n", sf_strerror(nullptr));
        return 1;
    }
    const sf_count_t frames = 65536 / info.channels;
    for (int i = 1; i < argc - 1; i++) {
        SF_INFO next{};
        if (i > 1 && !(in = sf_open(argv[i], SFM_READ, &next)))
            return 1;
        sf_count_t n;
        while ((n = sf_readf_short(in, samples, frames)) > 0)
            sf_writef_short(out, samples, n);
        sf_close(in);
    }
    return sf_close(out) == 0 ? 0 : 1;
}
