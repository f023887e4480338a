// Sound files written through descriptors of the program's own: every failed
// write and seek recorded, nothing created or emptied before the open has
// succeeded, and no more audio than the header can describe.
#include "sound_output.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio_common.h"

namespace {

// Containers that libsndfile writes by the file's name: SVX and MPC2K carry it
// in their header, SD2 writes its resource fork to a second file named after
// it. Only an open by name gives libsndfile that name.
constexpr std::array<int, 3> self_naming_containers{SF_FORMAT_SVX, SF_FORMAT_MPC2K, SF_FORMAT_SD2};

// Containers that libsndfile accepts on a pipe although their stream is of no
// use: SDS gives its length only in the header it completes last, so a stream
// says it holds nothing. They are refused in libsndfile's own words.
constexpr std::array<int, 1> unstreamable_containers{SF_FORMAT_SDS};
constexpr char no_pipe_write[] = "Error : this file format does not support pipe write.";

// What each container's header can describe, as libsndfile writes it. The
// RIFF and IFF sizes (WAV, WAVEX, AIFF, SVX) are 32 bits wide and count the
// whole file but its first 8 bytes; MAT5 stops counting its data at 2^31 - 1
// bytes; a VOC file is one block with a 24-bit size; WVE and MPC2K count
// frames in 32 bits, HTK, MAT4 and AVR in 31 (a signed field), SDS in 21.
constexpr sf_count_t bytes_32 = 0xFFFFFFFF;
constexpr sf_count_t count_31 = 0x7FFFFFFF;
constexpr std::array<SizeLimit, 12> size_limits{{
    {SF_FORMAT_WAV, "WAV", bytes_32, 0},
    {SF_FORMAT_WAVEX, "WAVEX", bytes_32, 0},
    {SF_FORMAT_AIFF, "AIFF", bytes_32, 0},
    {SF_FORMAT_SVX, "SVX", bytes_32, 0},
    {SF_FORMAT_MAT5, "MAT5", count_31, 0},
    {SF_FORMAT_VOC, "VOC", 0xFFFFFF, 0},
    {SF_FORMAT_WVE, "WVE", 0, bytes_32},
    {SF_FORMAT_MPC2K, "MPC2K", 0, bytes_32},
    {SF_FORMAT_HTK, "HTK", 0, count_31},
    {SF_FORMAT_MAT4, "MAT4", 0, count_31},
    {SF_FORMAT_AVR, "AVR", 0, count_31},
    {SF_FORMAT_SDS, "SDS", 0, 0x1FFFFF},
}};

// The bits that `per` samples of an encoding take at the least (ADPCM blocks
// carry a little more); encodings whose size depends on the audio are absent.
struct EncodingSize {
    int subtype;
    int bits;
    int per;
};
constexpr std::array<EncodingSize, 21> encoding_sizes{{
    {SF_FORMAT_PCM_S8, 8, 1},       {SF_FORMAT_PCM_16, 16, 1},      {SF_FORMAT_PCM_24, 24, 1},
    {SF_FORMAT_PCM_32, 32, 1},      {SF_FORMAT_PCM_U8, 8, 1},       {SF_FORMAT_FLOAT, 32, 1},
    {SF_FORMAT_DOUBLE, 64, 1},      {SF_FORMAT_ULAW, 8, 1},         {SF_FORMAT_ALAW, 8, 1},
    {SF_FORMAT_IMA_ADPCM, 4, 1},    {SF_FORMAT_MS_ADPCM, 4, 1},     {SF_FORMAT_GSM610, 264, 160},
    {SF_FORMAT_VOX_ADPCM, 4, 1},    {SF_FORMAT_NMS_ADPCM_16, 2, 1}, {SF_FORMAT_NMS_ADPCM_24, 3, 1},
    {SF_FORMAT_NMS_ADPCM_32, 4, 1}, {SF_FORMAT_G721_32, 4, 1},      {SF_FORMAT_G723_24, 3, 1},
    {SF_FORMAT_G723_40, 5, 1},      {SF_FORMAT_DPCM_8, 8, 1},       {SF_FORMAT_DPCM_16, 16, 1},
}};

// libsndfile's ALAC encoder: it encodes blocks of this many frames, each at
// most this many bytes more than its samples stored whole, and takes at most
// this many channels.
constexpr sf_count_t encoder_block_frames = 4096;
constexpr sf_count_t encoder_block_overhead = 64;
constexpr int alac_max_channels = 8;

struct AlacDepth {
    int subtype;
    sf_count_t bytes; // a sample stored whole, rounded up
};
constexpr std::array<AlacDepth, 4> alac_depths{
    {{SF_FORMAT_ALAC_16, 2}, {SF_FORMAT_ALAC_20, 3}, {SF_FORMAT_ALAC_24, 3}, {SF_FORMAT_ALAC_32, 4}}};

// The folder made for one ALAC packet file, under TMPDIR (else /tmp).
constexpr char packet_folder_name[] = "toolbelt-alac-XXXXXX";

// The limit of the container of format, or null when it has none.
const SizeLimit *size_limit_of(int format)
{
    for (const SizeLimit &limit : size_limits)
        if ((format & SF_FORMAT_TYPEMASK) == limit.container)
            return &limit;
    return nullptr;
}

// Bytes that frames frames of format take at the least, without the header;
// 0 when the encoding's size is not known in advance.
double least_data_bytes(int format, int channels, sf_count_t frames)
{
    for (const EncodingSize &e : encoding_sizes)
        if ((format & SF_FORMAT_SUBMASK) == e.subtype)
            return static_cast<double>(frames) * channels * e.bits / e.per / 8;
    return 0;
}

void system_error_text(char (&text)[output_error_size], int error)
{
    std::snprintf(text, sizeof text, "System error : %s.", std::strerror(error));
}

void limit_text(char (&text)[output_error_size], const SizeLimit &limit)
{
    if (limit.max_bytes != 0)
        std::snprintf(text, sizeof text, "Error : %s files hold at most %lld bytes; W64, RF64 and CAF hold more.",
                      limit.name, static_cast<long long>(limit.max_bytes));
    else
        std::snprintf(text, sizeof text, "Error : %s files hold at most %lld frames; W64, RF64 and CAF hold more.",
                      limit.name, static_cast<long long>(limit.max_frames));
}

void record_failure(SoundOutput &out, int error)
{
    if (out.failed_errno == 0)
        out.failed_errno = error;
}

void record_limit_passed(SoundOutput &out)
{
    out.limit_passed = out.failed_errno == 0 || out.limit_passed;
    record_failure(out, EFBIG);
}

// A pipe's length is unknown to the formats that write one: they put that in
// their header (an AU file's "unknown size") instead of a length that the
// pipe could never have corrected.
sf_count_t output_length(void *user)
{
    const SoundOutput &out = *static_cast<SoundOutput *>(user);
    return out.pipe ? -1 : out.length;
}

sf_count_t output_seek(sf_count_t offset, int whence, void *user)
{
    SoundOutput &out = *static_cast<SoundOutput *>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? out.position : out.length;
    const sf_count_t target = base + offset;
    if (target < 0) {
        record_failure(out, EINVAL);
        return -1;
    }
    if (!out.staging && !out.pipe && target != out.position && lseek(out.fd, target, SEEK_SET) < 0) {
        record_failure(out, errno);
        return -1;
    }
    out.position = target;
    return target;
}

// Opened for writing only: libsndfile reads nothing back from a file it writes.
sf_count_t output_read(void *, sf_count_t, void *)
{
    return 0;
}

sf_count_t write_all(SoundOutput &out, const unsigned char *data, sf_count_t bytes)
{
    sf_count_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::write(out.fd, data + done, static_cast<std::size_t>(bytes - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            record_failure(out, n < 0 ? errno : EIO);
            break;
        }
        done += n;
    }
    return done;
}

sf_count_t output_write(const void *data, sf_count_t bytes, void *user)
{
    SoundOutput &out = *static_cast<SoundOutput *>(user);
    const unsigned char *from = static_cast<const unsigned char *>(data);
    if (out.limit != nullptr && out.limit->max_bytes != 0 && out.position + bytes > out.limit->max_bytes) {
        record_limit_passed(out);
        return 0;
    }
    sf_count_t done = 0;
    if (out.staging) {
        // A header larger than the stage fails the open rather than touching the file.
        if (out.position + bytes > static_cast<sf_count_t>(output_stage_size)) {
            record_failure(out, EFBIG);
            return 0;
        }
        std::memcpy(out.stage + out.position, from, static_cast<std::size_t>(bytes));
        done = bytes;
    } else if (out.pipe) {
        // What has left cannot be rewritten: a header's sizes, corrected as
        // the file closes, stay as the stream began (unknown), as for any
        // stream. Nothing can be skipped either.
        const sf_count_t dropped =
            out.position < out.length ? (out.length - out.position < bytes ? out.length - out.position : bytes) : 0;
        if (out.position > out.length) {
            record_failure(out, ESPIPE);
            return 0;
        }
        done = dropped + write_all(out, from + dropped, bytes - dropped);
    } else {
        done = write_all(out, from, bytes);
    }
    out.position += done;
    if (out.position > out.length)
        out.length = out.position;
    return done;
}

sf_count_t output_tell(void *user)
{
    return static_cast<SoundOutput *>(user)->position;
}

SF_VIRTUAL_IO output_io{output_length, output_seek, output_read, output_write, output_tell};

// The open succeeded: empty the file and put the staged header in its place.
void commit_stage(SoundOutput &out)
{
    struct stat st{};
    out.staging = false;
    if (fstat(out.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(out.fd, 0) != 0)
        record_failure(out, errno);
    const sf_count_t staged = out.length;
    const sf_count_t sent = write_all(out, out.stage, staged);
    if (out.pipe) {
        out.length = sent;
        if (out.position > out.length)
            record_failure(out, ESPIPE);
    } else if (sent == staged && out.position != staged && lseek(out.fd, out.position, SEEK_SET) < 0) {
        record_failure(out, errno);
    }
}

// Bytes a sample of the ALAC encoding takes at most; 0 for other encodings.
sf_count_t alac_sample_bytes(int format)
{
    for (const AlacDepth &depth : alac_depths)
        if ((format & SF_FORMAT_SUBMASK) == depth.subtype)
            return depth.bytes;
    return 0;
}

// libsndfile's ALAC encoder keeps its packets in a temporary file of its own
// and copies them into the output as it closes it. A failed write to that
// file is never reported: the encoder keeps the block it could not write and
// copies the next write's samples past the end of its buffer, which corrupts
// memory or crashes the program. So room for the next write's packets, and
// for what its stream buffer holds, is made at the file's end (where the
// encoder appends) before the write; a disk without it fails the output first.
void make_encoder_room(SoundOutput &out)
{
    struct stat st{};
    if (fstat(out.encoder_fd, &st) != 0) {
        record_failure(out, errno);
        return;
    }
    // The write may complete the block begun before it and as many more as it
    // holds; the stream buffer may hold what was not yet written to the file.
    const sf_count_t block_samples = encoder_block_frames * out.channels;
    const sf_count_t blocks = out.write_samples / block_samples + 2;
    const sf_count_t room =
        st.st_blksize + blocks * (block_samples * alac_sample_bytes(out.format) + encoder_block_overhead);
    if (fallocate(out.encoder_fd, FALLOC_FL_KEEP_SIZE, st.st_size, room) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS)
        record_failure(out, errno);
}

// TMPDIR as it was, to be put back after the open.
struct SavedVariable {
    bool was_set;
    char value[PATH_MAX];
};

bool point_tmpdir_at(const char *folder, SavedVariable &saved)
{
    const char *value = std::getenv("TMPDIR");
    saved.was_set = value != nullptr;
    if (value != nullptr && std::snprintf(saved.value, sizeof saved.value, "%s", value) >= int(sizeof saved.value)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return ::setenv("TMPDIR", folder, 1) == 0;
}

void restore_tmpdir(const SavedVariable &saved)
{
    if (saved.was_set)
        ::setenv("TMPDIR", saved.value, 1);
    else
        ::unsetenv("TMPDIR");
}

// The one file in folder, opened for the output's room and its name removed,
// then the folder itself: -1 with errno set when that fails.
int take_packet_file(const char *folder)
{
    DIR *d = ::opendir(folder);
    if (d == nullptr)
        return -1;
    int fd = -1, error = ENOENT;
    while (dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        if (fd < 0) {
            fd = ::openat(dirfd(d), e->d_name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            error = fd < 0 ? errno : 0;
        }
        if (::unlinkat(dirfd(d), e->d_name, 0) != 0 && error == 0)
            error = errno;
    }
    ::closedir(d);
    if (::rmdir(folder) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        if (fd >= 0)
            ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// libsndfile names its ALAC packet file after the clock and opens it in
// TMPDIR emptying any file of that name: two programs whose opens meet would
// share one file and mix their packets, each ending with status 0. So the
// open is made with TMPDIR pointed at a folder of this run's own, which no
// other process can meet, and the file found there is kept open by a
// descriptor of ours, its name and the folder gone.
SNDFILE *open_with_private_packet_file(SoundOutput &out, SF_INFO &info, char (&error_text)[output_error_size])
{
    const char *base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0')
        base = "/tmp";
    char folder[PATH_MAX];
    if (std::snprintf(folder, sizeof folder, "%s/%s", base, packet_folder_name) >= int(sizeof folder)) {
        system_error_text(error_text, ENAMETOOLONG);
        return nullptr;
    }
    if (::mkdtemp(folder) == nullptr) {
        system_error_text(error_text, errno);
        return nullptr;
    }
    SavedVariable saved{};
    SNDFILE *file = nullptr;
    if (point_tmpdir_at(folder, saved)) {
        file = sf_open_virtual(&output_io, SFM_WRITE, &info, &out);
        restore_tmpdir(saved);
        if (file == nullptr)
            std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(nullptr));
    } else {
        system_error_text(error_text, errno);
    }
    out.encoder_fd = take_packet_file(folder);
    if (file != nullptr && out.encoder_fd < 0) {
        system_error_text(error_text, errno);
        sf_close(file);
        return nullptr;
    }
    if (file == nullptr && out.encoder_fd >= 0) {
        ::close(out.encoder_fd);
        out.encoder_fd = -1;
    }
    return file;
}

// A failure in the packet file that no room prevents (a read error as the
// packets are copied, say) leaves packets out of the closed file, unreported.
// Whether it holds every frame written to it.
bool holds_every_frame(const SoundOutput &out, sf_count_t written, char (&error_text)[output_error_size])
{
    if (alac_sample_bytes(out.format) == 0 || out.pipe)
        return true;
    SF_INFO info{};
    SNDFILE *back = sf_open(out.path, SFM_READ, &info);
    if (back != nullptr)
        sf_close(back);
    if (back != nullptr && info.frames == written)
        return true;
    std::snprintf(error_text, sizeof error_text, "Only %lld of %lld frames reached the file.",
                  back != nullptr ? static_cast<long long>(info.frames) : 0LL, static_cast<long long>(written));
    return false;
}

bool names_itself(int format)
{
    for (int container : self_naming_containers)
        if ((format & SF_FORMAT_TYPEMASK) == container)
            return true;
    return false;
}

// Whether expected_frames frames, after a header of header_bytes, fit what the
// container can describe. The frames the output may reach are set for the
// checks of each write: a container written by name is counted in frames.
bool fits_size_limit(SoundOutput &out, sf_count_t expected_frames, sf_count_t header_bytes, bool by_name,
                     char (&error_text)[output_error_size])
{
    if (out.limit == nullptr)
        return true;
    const SizeLimit &limit = *out.limit;
    const double data = least_data_bytes(out.format, out.channels, expected_frames);
    if ((limit.max_frames != 0 && expected_frames > limit.max_frames) ||
        (limit.max_bytes != 0 && data + static_cast<double>(header_bytes) > static_cast<double>(limit.max_bytes))) {
        limit_text(error_text, limit);
        return false;
    }
    out.max_frames = limit.max_frames;
    const double frame_bytes = least_data_bytes(out.format, out.channels, 1);
    if (by_name && limit.max_bytes != 0 && frame_bytes > 0)
        out.max_frames = static_cast<sf_count_t>((limit.max_bytes - output_stage_size) / frame_bytes);
    return true;
}

void close_descriptor(SoundOutput &out)
{
    if (out.fd >= 0)
        ::close(out.fd);
    out.fd = -1;
}

// Whether libsndfile writes the format to a pipe at all, asked on a pipe of
// the program's own: nothing reaches the output while it decides.
bool library_streams(SF_INFO info, char (&error_text)[output_error_size])
{
    for (int container : unstreamable_containers)
        if ((info.format & SF_FORMAT_TYPEMASK) == container) {
            std::snprintf(error_text, sizeof error_text, "%s", no_pipe_write);
            return false;
        }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        system_error_text(error_text, errno);
        return false;
    }
    SNDFILE *trial = sf_open_fd(ends[1], SFM_WRITE, &info, SF_FALSE);
    if (trial == nullptr)
        std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(nullptr));
    else
        sf_close(trial);
    ::close(ends[0]);
    ::close(ends[1]);
    return trial != nullptr;
}

// Containers written by name: libsndfile's check decides (an open without the
// name would not do for a trial, SD2's writing a resource fork into the
// working folder), which for these refuses all that their open does.
bool open_by_name(SoundOutput &out, SF_INFO &info, sf_count_t expected_frames,
                  char (&error_text)[output_error_size])
{
    close_descriptor(out);
    if (!fits_size_limit(out, expected_frames, 0, true, error_text))
        return false;
    out.file = sf_open(out.path, SFM_WRITE, &info);
    if (out.file == nullptr) {
        std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(nullptr));
        return false;
    }
    return true;
}

// Everything else: libsndfile opens the output into the stage; only once it
// has accepted the format, and the header can describe the audio, is the file
// created (through a symbolic link too) or emptied, and the header written.
bool open_staged(SoundOutput &out, SF_INFO &info, sf_count_t expected_frames, char (&error_text)[output_error_size])
{
    out.staging = true;
    SF_INFO tried = info;
    if (alac_sample_bytes(info.format) != 0)
        out.file = open_with_private_packet_file(out, tried, error_text);
    else if ((out.file = sf_open_virtual(&output_io, SFM_WRITE, &tried, &out)) == nullptr)
        std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(nullptr));
    if (out.file == nullptr)
        return false;
    if (out.encoder_fd >= 0)
        make_encoder_room(out);
    bool ok = true;
    if (out.failed_errno != 0) { // a header larger than the stage, or no room for the encoder's packets
        system_error_text(error_text, out.failed_errno);
        ok = false;
    } else if (!fits_size_limit(out, expected_frames, out.length, false, error_text)) {
        ok = false;
    } else if (out.fd < 0 && (out.fd = ::open(out.path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) < 0) {
        system_error_text(error_text, errno);
        ok = false;
    }
    if (!ok) {
        sf_close(out.file);
        out.file = nullptr;
        if (out.encoder_fd >= 0)
            ::close(out.encoder_fd);
        out.encoder_fd = -1;
        return false;
    }
    info = tried;
    commit_stage(out);
    return true;
}

sf_count_t library_write(SNDFILE *file, const int *frames, sf_count_t count) { return sf_writef_int(file, frames, count); }
sf_count_t library_write(SNDFILE *file, const short *frames, sf_count_t count) { return sf_writef_short(file, frames, count); }
sf_count_t library_write(SNDFILE *file, const double *frames, sf_count_t count) { return sf_writef_double(file, frames, count); }

// Some encoders return the full count from a short write: the record of the
// I/O and libsndfile's error state are checked after every write.
template <typename Sample> bool write_checked(SoundOutput &out, const Sample *frames, sf_count_t count)
{
    if (out.max_frames != 0 && out.frames + count > out.max_frames) {
        record_limit_passed(out);
        return false;
    }
    if (library_write(out.file, frames, count) != count)
        return false;
    out.frames += count;
    if (out.encoder_fd >= 0 && out.failed_errno == 0)
        make_encoder_room(out);
    return out.failed_errno == 0 && sf_error(out.file) == SF_ERR_NO_ERROR;
}

} // namespace

bool open_sound_output(SoundOutput &out, const char *path, SF_INFO &info, sf_count_t write_samples,
                       sf_count_t expected_frames, char (&error_text)[output_error_size])
{
    out.file = nullptr;
    std::snprintf(out.path, sizeof out.path, "%s", path);
    out.staging = out.pipe = out.limit_passed = false;
    out.format = info.format;
    out.channels = info.channels;
    out.write_samples = write_samples;
    out.position = out.length = out.frames = out.max_frames = 0;
    out.limit = size_limit_of(info.format);
    out.failed_errno = 0;
    out.encoder_fd = -1;
    if (alac_sample_bytes(info.format) != 0 && info.channels > alac_max_channels) {
        std::snprintf(error_text, sizeof error_text, "Error : ALAC holds at most %d channels.", alac_max_channels);
        return false;
    }
    // An existing file, pipe or device is opened as it is: nothing is
    // emptied or created yet.
    out.fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (out.fd < 0 && errno != ENOENT) {
        system_error_text(error_text, errno);
        return false;
    }
    // A pipe or terminal takes the formats that libsndfile writes without
    // going back, through the program's own writes all the same.
    if (out.fd >= 0 && lseek(out.fd, 0, SEEK_CUR) < 0) {
        out.pipe = true;
        if (!library_streams(info, error_text) || !open_staged(out, info, expected_frames, error_text)) {
            close_descriptor(out);
            return false;
        }
        return true;
    }
    if (names_itself(info.format) && sf_format_check(&info))
        return open_by_name(out, info, expected_frames, error_text);
    if (!open_staged(out, info, expected_frames, error_text)) {
        close_descriptor(out);
        return false;
    }
    return true;
}

bool write_frames(SoundOutput &out, const int *frames, sf_count_t count) { return write_checked(out, frames, count); }
bool write_frames(SoundOutput &out, const short *frames, sf_count_t count) { return write_checked(out, frames, count); }
bool write_frames(SoundOutput &out, const double *frames, sf_count_t count) { return write_checked(out, frames, count); }

void sound_output_error(const SoundOutput &out, char (&error_text)[output_error_size])
{
    if (out.limit_passed && out.limit != nullptr)
        limit_text(error_text, *out.limit);
    else if (out.failed_errno != 0)
        system_error_text(error_text, out.failed_errno);
    else
        std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(out.file));
}

bool close_sound_output(SoundOutput &out, char (&error_text)[output_error_size])
{
    // Opened by name, libsndfile writes the header again when it closes the
    // file, but a failure of that write never reaches sf_close's result: write
    // it now, where a failure shows.
    if (out.fd < 0) {
        sf_command(out.file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        if (sf_error(out.file) != SF_ERR_NO_ERROR) {
            sound_output_error(out, error_text);
            sf_close(out.file);
            out.file = nullptr;
            return false;
        }
    }
    SF_INFO written{};
    sf_command(out.file, SFC_GET_CURRENT_SF_INFO, &written, sizeof written);
    const int error = sf_close(out.file);
    const int close_errno = errno;
    out.file = nullptr;
    if (out.encoder_fd >= 0)
        ::close(out.encoder_fd);
    out.encoder_fd = -1;
    bool ok = true;
    if (out.failed_errno != 0) {
        sound_output_error(out, error_text);
        ok = false;
    } else if (error != 0) {
        char text[close_error_size];
        close_error_text(text, error, close_errno);
        std::snprintf(error_text, sizeof error_text, "%s", text);
        ok = false;
    }
    if (out.fd >= 0) {
        if (::close(out.fd) != 0 && ok) {
            system_error_text(error_text, errno);
            ok = false;
        }
        out.fd = -1;
    }
    return ok && holds_every_frame(out, written.frames, error_text);
}

void saturate(double *samples, sf_count_t count)
{
    for (sf_count_t i = 0; i < count; i++) {
        const double v = samples[i];
        samples[i] = v > 1.0 ? 1.0 : v < -1.0 ? -1.0 : v == v ? v : 0.0;
    }
}
