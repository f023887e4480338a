// sndfile_copy_floor: the plainest libsndfile loop, for the benchmarks' floor.
// Copies IN to OUT in the same format, 4096 frames at a time as 32-bit ints.
//   sndfile_copy_floor IN OUT
#include <cstdio>
#include <vector>

#include <sndfile.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: sndfile_copy_floor IN OUT\n");
        return 2;
    }
    SF_INFO info{};
    SNDFILE *in = sf_open(argv[1], SFM_READ, &info);
    if (in == nullptr) {
        std::fprintf(stderr, "sndfile_copy_floor: %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    SNDFILE *out = sf_open(argv[2], SFM_WRITE, &info);
    if (out == nullptr) {
        std::fprintf(stderr, "sndfile_copy_floor: %s: %s\n", argv[2], sf_strerror(nullptr));
        return 1;
    }
    constexpr sf_count_t block = 4096;
    std::vector<int> buffer(static_cast<std::size_t>(block * info.channels));
    sf_count_t n;
    while ((n = sf_readf_int(in, buffer.data(), block)) > 0)
        if (sf_writef_int(out, buffer.data(), n) != n) {
            std::fprintf(stderr, "sndfile_copy_floor: %s: %s\n", argv[2], sf_strerror(out));
            return 1;
        }
    sf_close(in);
    return sf_close(out) == 0 ? 0 : 1;
}
