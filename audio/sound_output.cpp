// Sound files written through descriptors of the program's own: every failed
// write and seek recorded, nothing existing emptied before the open succeeds.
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
#include <vector>

#include "audio_common.h"

namespace {

// Containers that libsndfile writes by the file's name: SVX and MPC2K carry it
// in their header, SD2 writes its resource fork to a second file named after
// it. Only an open by name gives libsndfile that name.
constexpr std::array<int, 3> self_naming_containers{SF_FORMAT_SVX, SF_FORMAT_MPC2K, SF_FORMAT_SD2};

constexpr std::array<int, 2> double_subtypes{SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE};

// libsndfile's ALAC encoder: its packet file's name ends so; it encodes blocks
// of this many frames, each at most this many bytes more than its samples
// stored whole.
constexpr char encoder_file_suffix[] = "-alac.tmp";
constexpr sf_count_t encoder_block_frames = 4096;
constexpr sf_count_t encoder_block_overhead = 64;

struct AlacDepth {
    int subtype;
    sf_count_t bytes; // a sample stored whole, rounded up
};
constexpr std::array<AlacDepth, 4> alac_depths{
    {{SF_FORMAT_ALAC_16, 2}, {SF_FORMAT_ALAC_20, 3}, {SF_FORMAT_ALAC_24, 3}, {SF_FORMAT_ALAC_32, 4}}};

void system_error_text(char (&text)[output_error_size], int error)
{
    std::snprintf(text, sizeof text, "System error : %s.", std::strerror(error));
}

void record_failure(SoundOutput &out, int error)
{
    if (out.failed_errno == 0)
        out.failed_errno = error;
}

sf_count_t output_length(void *user)
{
    return static_cast<SoundOutput *>(user)->length;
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
    if (!out.staging && target != out.position && lseek(out.fd, target, SEEK_SET) < 0) {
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
    if (out.staging) {
        // A header larger than the stage fails the open rather than touching the file.
        if (out.position + bytes > static_cast<sf_count_t>(output_stage_size)) {
            record_failure(out, EFBIG);
            return 0;
        }
        std::memcpy(out.stage + out.position, data, static_cast<std::size_t>(bytes));
    } else {
        bytes = write_all(out, static_cast<const unsigned char *>(data), bytes);
    }
    out.position += bytes;
    if (out.position > out.length)
        out.length = out.position;
    return bytes;
}

sf_count_t output_tell(void *user)
{
    return static_cast<SoundOutput *>(user)->position;
}

SF_VIRTUAL_IO output_io{output_length, output_seek, output_read, output_write, output_tell};

// The descriptor, without emptying what the file holds; created tells whether
// this open made the file.
int open_descriptor(const char *path, bool &created)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    return fd;
}

void discard(SoundOutput &out, const char *path, bool created)
{
    ::close(out.fd);
    out.fd = -1;
    if (created)
        ::unlink(path);
}

// The open succeeded: empty the file and put the staged header in its place.
void commit_stage(SoundOutput &out)
{
    struct stat st{};
    out.staging = false;
    if (fstat(out.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(out.fd, 0) != 0)
        record_failure(out, errno);
    const sf_count_t staged = out.length;
    if (write_all(out, out.stage, staged) == staged && out.position != staged &&
        lseek(out.fd, out.position, SEEK_SET) < 0)
        record_failure(out, errno);
}

// Bytes a sample of the ALAC encoding takes at most; 0 for other encodings.
sf_count_t alac_sample_bytes(int format)
{
    for (const AlacDepth &depth : alac_depths)
        if ((format & SF_FORMAT_SUBMASK) == depth.subtype)
            return depth.bytes;
    return 0;
}

// The descriptors open on libsndfile's ALAC packet files.
std::vector<int> encoder_descriptors()
{
    std::vector<int> found;
    DIR *d = ::opendir("/proc/self/fd");
    while (dirent *e = d ? ::readdir(d) : nullptr) {
        char link[300], target[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        const std::size_t suffix = sizeof encoder_file_suffix - 1;
        if (n > static_cast<ssize_t>(suffix) && std::memcmp(target + n - suffix, encoder_file_suffix, suffix) == 0)
            found.push_back(std::atoi(e->d_name));
    }
    if (d)
        ::closedir(d);
    return found;
}

// The packet file that the open of this output made: the one not open before.
int new_encoder_descriptor(const std::vector<int> &before)
{
    for (int fd : encoder_descriptors()) {
        bool known = false;
        for (int old : before)
            known = known || old == fd;
        if (!known)
            return fd;
    }
    return -1;
}

// libsndfile names its packet file after the time the program first asked
// it for a random number (the sum of its seconds and microseconds) and opens
// it emptying any file of that name: two programs that start at such a time
// write into one file and mix their packets, each ending with status 0. The
// name goes at once, so that no later open finds this file; the descriptor
// keeps it, and libsndfile's own removal at close finds nothing to remove.
void unname_encoder_file(int fd)
{
    char link[40], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return;
    target[n] = '\0';
    struct stat named{}, open{};
    if (::stat(target, &named) == 0 && fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
        named.st_ino == open.st_ino)
        ::unlink(target);
}

// libsndfile's ALAC encoder keeps its packets in a temporary file of its own
// (in TMPDIR) and copies them into the output as it closes it. A failed write
// to that file is never reported: the encoder keeps the block it could not
// write and copies the next write's samples past the end of its buffer,
// which corrupts memory or crashes the program. So room for the next write's
// packets, and for what its stream buffer holds, is made in that file before
// the write; a disk without it fails the output first.
void make_encoder_room(SoundOutput &out)
{
    struct stat st{};
    const off_t at = lseek(out.encoder_fd, 0, SEEK_CUR);
    if (at < 0 || fstat(out.encoder_fd, &st) != 0) {
        record_failure(out, errno);
        return;
    }
    // The write may complete the block begun before it and as many more as it
    // holds; the stream buffer may hold what was not yet written to the file.
    const sf_count_t block_samples = encoder_block_frames * out.channels;
    const sf_count_t blocks = out.write_samples / block_samples + 2;
    const sf_count_t room =
        st.st_blksize + blocks * (block_samples * alac_sample_bytes(out.format) + encoder_block_overhead);
    if (fallocate(out.encoder_fd, FALLOC_FL_KEEP_SIZE, at, room) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
        record_failure(out, errno);
}

// A failure in the packet file that no room prevents (a read error as the
// packets are copied, say) leaves packets out of the closed file, unreported.
// Whether it holds every frame written to it.
bool holds_every_frame(const SoundOutput &out, sf_count_t written, char (&error_text)[output_error_size])
{
    if (alac_sample_bytes(out.format) == 0)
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

} // namespace

bool open_sound_output(SoundOutput &out, const char *path, SF_INFO &info, sf_count_t write_samples,
                       char (&error_text)[output_error_size])
{
    out.file = nullptr;
    std::snprintf(out.path, sizeof out.path, "%s", path);
    out.staging = false;
    out.format = info.format;
    out.channels = info.channels;
    out.write_samples = write_samples;
    out.position = out.length = 0;
    out.failed_errno = 0;
    out.encoder_fd = -1;
    bool created = false;
    out.fd = open_descriptor(path, created);
    if (out.fd < 0) {
        system_error_text(error_text, errno);
        return false;
    }
    // A pipe or terminal: libsndfile writes it itself, for the formats that
    // need no seeking back.
    if (lseek(out.fd, 0, SEEK_CUR) < 0) {
        out.file = sf_open_fd(out.fd, SFM_WRITE, &info, SF_FALSE);
        if (out.file == nullptr) {
            std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(nullptr));
            discard(out, path, created);
            return false;
        }
        return true;
    }
    // These are written by name. An open without it would not do for a trial
    // either (SD2's would write a resource fork into the working folder), so
    // libsndfile's check decides, which for these containers refuses all that
    // their open does; a format it refuses goes on to be refused below.
    if (names_itself(info.format) && sf_format_check(&info)) {
        ::close(out.fd);
        out.fd = -1;
        out.file = sf_open(path, SFM_WRITE, &info);
        if (out.file == nullptr) {
            std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(nullptr));
            return false;
        }
        return true;
    }
    out.staging = true;
    SF_INFO tried = info;
    const bool alac = alac_sample_bytes(info.format) != 0;
    const std::vector<int> encoders_before = alac ? encoder_descriptors() : std::vector<int>{};
    out.file = sf_open_virtual(&output_io, SFM_WRITE, &tried, &out);
    if (out.file == nullptr) {
        std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(nullptr));
        discard(out, path, created);
        return false;
    }
    if (alac) {
        out.encoder_fd = new_encoder_descriptor(encoders_before);
        if (out.encoder_fd >= 0) {
            unname_encoder_file(out.encoder_fd);
            make_encoder_room(out);
        }
    }
    if (out.failed_errno != 0) { // a header larger than the stage, or no room for the encoder's packets
        system_error_text(error_text, out.failed_errno);
        sf_close(out.file);
        out.file = nullptr;
        discard(out, path, created);
        return false;
    }
    info = tried;
    commit_stage(out);
    return true;
}

bool sound_output_failed(SoundOutput &out)
{
    if (out.encoder_fd >= 0 && out.failed_errno == 0)
        make_encoder_room(out);
    return out.failed_errno != 0 || sf_error(out.file) != SF_ERR_NO_ERROR;
}

void sound_output_error(const SoundOutput &out, char (&error_text)[output_error_size])
{
    if (out.failed_errno != 0)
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
    out.encoder_fd = -1;
    bool ok = true;
    if (out.failed_errno != 0) {
        system_error_text(error_text, out.failed_errno);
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

bool keeps_doubles_as_they_are(int format)
{
    for (int subtype : double_subtypes)
        if ((format & SF_FORMAT_SUBMASK) == subtype)
            return true;
    return false;
}

void saturate(double *samples, sf_count_t count)
{
    for (sf_count_t i = 0; i < count; i++) {
        const double v = samples[i];
        samples[i] = v > 1.0 ? 1.0 : v < -1.0 ? -1.0 : v == v ? v : 0.0;
    }
}
