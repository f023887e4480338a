// wavrescue: copy the audio of a WAV file whose 32-bit header sizes have
// overflowed past 4 GiB, unchanged, into a new W64 file with 64-bit sizes.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sndfile.h>

#include "audio_common.h"
#include "locate_audio_start.h"
#include "sound_input.h"
#include "standard_descriptors.h"

namespace {

// The largest size that the header's 32-bit fields can still tell truly,
// compared with the input's size in 64 bits on every system.
static_assert(sizeof(off_t) == 8, "large-file support is on for the whole build");
constexpr std::int64_t largest_plain_size = 4294967295;

// Frames in the copy buffer.
constexpr int copy_frames = 1024;

struct Encoding {
    int subtype;
    int sample_bytes;
};

// The encodings whose samples are copied as they stand.
constexpr std::array<Encoding, 7> encodings{{
    {SF_FORMAT_PCM_S8, 1},
    {SF_FORMAT_PCM_16, 2},
    {SF_FORMAT_PCM_24, 3},
    {SF_FORMAT_PCM_32, 4},
    {SF_FORMAT_PCM_U8, 1},
    {SF_FORMAT_FLOAT, 4},
    {SF_FORMAT_DOUBLE, 8},
}};

constexpr const char same_files_error[] = "Error : Input and output files must be different.\n";
constexpr const char open_failed[] = "sf_open ('%s') failed : %s\n";

struct RescueState {
    const char *progname = nullptr;
    const char *in_name = nullptr;
    const char *out_name = nullptr;
    int fd = -1; // the input, open until the program ends
    struct stat in_stat {};
    SF_INFO info{};
    std::int64_t data_offset = 0;
    int frame_bytes = 0;
    SNDFILE *out = nullptr;
    unsigned char *buffer = nullptr;
    std::size_t buffer_bytes = 0;
};

void usage(const char *progname)
{
    std::printf("Usage :\n\n  %s <broken wav file> <fixed w64 file>\n\n", progname);
    std::puts("Salvages the audio data from WAV files which are more than 4G in length.\n");
    print_version_banner();
}

// Opening the output for writing truncates it, so an output that is the input
// under another name (./a.wav, a link) would destroy the very file to rescue.
bool is_input(const RescueState &st, const char *name)
{
    struct stat out_stat {};
    return ::stat(name, &out_stat) == 0 && out_stat.st_dev == st.in_stat.st_dev &&
           out_stat.st_ino == st.in_stat.st_ino;
}

bool open_input(RescueState &st)
{
    st.fd = ::open(st.in_name, O_RDONLY);
    if (st.fd < 0) {
        std::printf("Error : Not able to open file '%s' : %s\n", st.in_name, std::strerror(errno));
        return false;
    }
    if (::fstat(st.fd, &st.in_stat) != 0) {
        std::printf("Error : fstat ('%s') failed : %s\n", st.in_name, std::strerror(errno));
        return false;
    }
    if (is_input(st, st.out_name)) {
        std::puts(same_files_error);
        return false;
    }
    if (static_cast<std::int64_t>(st.in_stat.st_size) <= largest_plain_size)
        std::puts("File is not greater than 4Gig but salvaging anyway.");
    return true;
}

// libsndfile reads the header only to tell the type, encoding, rate and
// channels; its idea of the data length is not used.
bool read_header(RescueState &st)
{
    char text[input_error_size];
    SNDFILE *file = open_sound_input(st.in_name, st.info, text);
    if (file == nullptr) {
        std::printf(open_failed, st.in_name, text);
        return false;
    }
    sf_close(file);
    return true;
}

bool find_audio(RescueState &st)
{
    const int major = st.info.format & SF_FORMAT_TYPEMASK;
    st.data_offset = locate_audio_start(st.fd, major);
    if (st.data_offset < 0)
        return false;
    std::printf("Offset to audio data : %lld\n", static_cast<long long>(st.data_offset));
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) {
        std::puts("Don't currently support this file type.");
        return false;
    }
    return true;
}

const Encoding *encoding_for(int subtype)
{
    for (const Encoding &e : encodings)
        if (e.subtype == subtype)
            return &e;
    return nullptr;
}

// The output is W64 with the input's encoding, rate and channels. W64 is
// little-endian, so a big-endian input copied raw would come out with every
// sample byte-swapped: it is refused.
bool choose_output_format(RescueState &st)
{
    const int subtype = st.info.format & SF_FORMAT_SUBMASK;
    const Encoding *e = encoding_for(subtype);
    if (e == nullptr || (st.info.format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG) {
        std::puts("Sorry, don't currently support this file encoding type.");
        return false;
    }
    st.info.format = SF_FORMAT_W64 | subtype;
    st.frame_bytes = e->sample_bytes * st.info.channels;
    return true;
}

bool open_output(RescueState &st)
{
    st.out = sf_open(st.out_name, SFM_WRITE, &st.info);
    if (st.out == nullptr) {
        std::printf(open_failed, st.out_name, sf_strerror(nullptr));
        return false;
    }
    return true;
}

// From here on the output exists; it is closed and left behind when these fail.
bool prepare_copy(RescueState &st)
{
    if (::lseek(st.fd, static_cast<off_t>(st.data_offset), SEEK_SET) < 0) {
        std::printf("lseek failed : %s\n", std::strerror(errno));
        return false;
    }
    st.buffer_bytes = static_cast<std::size_t>(st.frame_bytes) * copy_frames;
    st.buffer = static_cast<unsigned char *>(std::malloc(st.buffer_bytes));
    if (st.buffer == nullptr) {
        std::puts("Error : Malloc failed.");
        return false;
    }
    return true;
}

// Every byte from the data offset to the end of the file, in whole frames:
// only the bytes of a partial frame at the very end are dropped.
bool copy_audio(RescueState &st)
{
    for (;;) {
        ssize_t got = read_full(st.fd, st.buffer, st.buffer_bytes);
        if (got < 0) {
            std::printf("Error : failed read : %s\n", std::strerror(errno));
            return false;
        }
        const sf_count_t whole = got - got % st.frame_bytes;
        if (whole > 0) {
            sf_count_t written = sf_write_raw(st.out, st.buffer, whole);
            if (written != whole) {
                std::printf("Error : sf_write_raw returned %lld : %s\n", static_cast<long long>(written),
                            sf_strerror(st.out));
                return false;
            }
        }
        if (static_cast<std::size_t>(got) < st.buffer_bytes)
            return true; // the end of the file
    }
}

// Closing completes the W64 header with the true length.
bool close_output(RescueState &st)
{
    std::free(st.buffer);
    st.buffer = nullptr;
    // libsndfile writes the header again when it closes the file, but a failure
    // of that write never reaches sf_close's result: write it now, where the
    // failure shows, so that a file with a stale header is never called done.
    errno = 0;
    sf_command(st.out, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (sf_error(st.out) != SF_ERR_NO_ERROR) {
        const char *why = errno != 0 ? std::strerror(errno) : sf_strerror(st.out);
        std::printf("Error : sf_close ('%s') failed : %s\n", st.out_name, why);
        sf_close(st.out);
        st.out = nullptr;
        return false;
    }
    errno = 0;
    int rc = sf_close(st.out);
    const int close_errno = errno;
    st.out = nullptr;
    if (rc != 0) {
        // A failing close(2) comes back as -1, which is no libsndfile error number.
        const char *why = rc > 0 ? sf_error_number(rc) : std::strerror(close_errno);
        std::printf("Error : sf_close ('%s') failed : %s\n", st.out_name, why);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return 1;
    RescueState st;
    st.progname = program_name(argc > 0 ? argv[0] : nullptr, "wavrescue");
    if (argc != 3) {
        usage(st.progname);
        return finish_output(st.progname, 1);
    }
    st.in_name = argv[1];
    st.out_name = argv[2];
    if (std::strcmp(st.in_name, st.out_name) == 0) {
        std::puts(same_files_error);
        return finish_output(st.progname, 1);
    }
    if (!open_input(st) || !read_header(st) || !find_audio(st) || !choose_output_format(st) ||
        !open_output(st))
        return finish_output(st.progname, 1);
    const bool copied = prepare_copy(st) && copy_audio(st);
    const bool closed = close_output(st);
    if (!copied || !closed)
        return finish_output(st.progname, 1);
    std::puts("Done!");
    return finish_output(st.progname, 0);
}
