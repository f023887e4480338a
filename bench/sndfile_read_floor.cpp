// Floor for pcmdiff: read two sound files to their ends as doubles through
// libsndfile, a block of each in turn, and do nothing else.
//   sndfile_read_floor FILE1 FILE2
#include <cstdio>

#include <sndfile.h>

namespace {
double first[65536];
double second[65536];
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    SF_INFO a{}, b{};
    SNDFILE *fa = sf_open(argv[1], SFM_READ, &a);
    SNDFILE *fb = sf_open(argv[2], SFM_READ, &b);
    if (!fa || !fb) {
        std::fprintf(stderr, "sndfile_read_floor: %s\n", sf_strerror(nullptr));
        return 1;
    }
    const sf_count_t frames = 65536 / a.channels;
    sf_count_t n;
    while ((n = sf_readf_double(fa, first, frames)) > 0)
        sf_readf_double(fb, second, n);
    sf_close(fa);
    sf_close(fb);
    return 0;
}
