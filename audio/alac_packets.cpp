// ALAC's packet file: a private folder for it, with fallbacks, and room made
// in it before each write.
#include "alac_packets.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// libsndfile's ALAC encoder: it encodes blocks of this many frames, each at
// most this many bytes more than its samples stored whole.
constexpr sf_count_t encoder_block_frames = 4096;
constexpr sf_count_t encoder_block_overhead = 64;

struct AlacDepth {
    int subtype;
    sf_count_t bytes; // a sample stored whole, rounded up
};
constexpr std::array<AlacDepth, 4> alac_depths{
    {{SF_FORMAT_ALAC_16, 2}, {SF_FORMAT_ALAC_20, 3}, {SF_FORMAT_ALAC_24, 3}, {SF_FORMAT_ALAC_32, 4}}};

// The folder made for one packet file.
constexpr char packet_folder_name[] = "toolbelt-alac-XXXXXX";
// libsndfile names the packet file with 16 hexadecimal digits and
// "-alac.tmp", after TMPDIR and a '/', in a buffer of 512 bytes: a longer
// path is cut, and the file cannot be made.
constexpr std::size_t packet_file_name_bytes = 25;
constexpr std::size_t library_path_size = 512;

sf_count_t alac_sample_bytes(int format)
{
    for (const AlacDepth &depth : alac_depths)
        if ((format & SF_FORMAT_SUBMASK) == depth.subtype)
            return depth.bytes;
    return 0;
}

// TMPDIR as it was, to be put back after the open. One too long to be kept
// here names no folder that can be used, and is not put back.
struct SavedVariable {
    bool was_set;
    char value[PATH_MAX];
};

bool point_tmpdir_at(const char *folder, SavedVariable &saved)
{
    const char *value = std::getenv("TMPDIR");
    saved.was_set = value != nullptr &&
                    std::snprintf(saved.value, sizeof saved.value, "%s", value) < int(sizeof saved.value);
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
// then the folder itself: -1 with errno set when that fails. Whatever
// happens, the folder and what is in it are removed.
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

// Whether a file can be made in folder: 0, or the errno of why not. The
// probe is removed at once.
int probe_file(const char *folder)
{
    char probe[PATH_MAX];
    if (std::snprintf(probe, sizeof probe, "%s/probe", folder) >= int(sizeof probe))
        return ENAMETOOLONG;
    const int fd = ::open(probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    ::close(fd);
    return ::unlink(probe) == 0 ? 0 : errno;
}

// The folders to try, in order: TMPDIR when set, /tmp, the output's own.
struct Bases {
    int count;
    char names[3][PATH_MAX];
};

void list_bases(Bases &bases, const char *output_path)
{
    bases.count = 0;
    const char *tmpdir = std::getenv("TMPDIR");
    // One too long to hold is cut here, and then refused as too long.
    if (tmpdir != nullptr && tmpdir[0] != '\0')
        std::snprintf(bases.names[bases.count++], PATH_MAX, "%s", tmpdir);
    std::snprintf(bases.names[bases.count++], PATH_MAX, "/tmp");
    char *own = bases.names[bases.count++];
    std::snprintf(own, PATH_MAX, "%s", output_path);
    char *slash = std::strrchr(own, '/');
    if (slash == nullptr)
        std::snprintf(own, PATH_MAX, ".");
    else if (slash == own)
        own[1] = '\0';
    else
        *slash = '\0';
}

// Adds "'base' : reason" to the list of folders tried; a base too long to
// show whole is cut, and says so.
void note_refused(char *text, std::size_t size, const char *base, int error)
{
    constexpr int shown = 200;
    const std::size_t used = std::strlen(text);
    const char *cut = std::strlen(base) > shown ? "..." : "";
    if (used + 1 < size)
        std::snprintf(text + used, size - used, "%s'%.*s%s' : %s", used == 0 ? "" : "; ", shown, base, cut,
                      std::strerror(error));
}

} // namespace

bool is_alac(int format)
{
    return alac_sample_bytes(format) != 0;
}

// libsndfile names its packet file after the clock and opens it in TMPDIR
// emptying any file of that name: two programs whose opens meet would share
// one file and mix their packets, each ending with status 0. So the open is
// made with TMPDIR pointed at a folder of this run's own, which no other
// process can meet. A folder that cannot be made, or whose disk has no room
// for the first packets, is passed over for the next.
SNDFILE *open_with_packet_folder(AlacPackets &packets, const char *output_path, SF_INFO &info, SF_VIRTUAL_IO &io,
                                 void *user, void (*reset)(void *user), char *error_text, std::size_t error_size)
{
    Bases bases{};
    list_bases(bases, output_path);
    char refused[768] = "";
    packets.fd = -1;
    for (int b = 0; b < bases.count; b++) {
        const char *base = bases.names[b];
        char folder[PATH_MAX];
        const int length = std::snprintf(folder, sizeof folder, "%s/%s", base, packet_folder_name);
        if (length < 0 || static_cast<std::size_t>(length) + 1 + packet_file_name_bytes >= library_path_size) {
            note_refused(refused, sizeof refused, base, ENAMETOOLONG);
            continue;
        }
        if (::mkdtemp(folder) == nullptr) {
            note_refused(refused, sizeof refused, base, errno);
            continue;
        }
        if (const int error = probe_file(folder)) {
            ::rmdir(folder);
            note_refused(refused, sizeof refused, base, error);
            continue;
        }
        SavedVariable saved{};
        SNDFILE *file = nullptr;
        int error = 0;
        if (point_tmpdir_at(folder, saved)) {
            file = sf_open_virtual(&io, SFM_WRITE, &info, user);
            restore_tmpdir(saved);
        } else {
            error = errno;
        }
        packets.fd = take_packet_file(folder);
        if (file == nullptr && error == 0) {
            // A file can be made in the folder: the format itself is
            // refused, and no other folder changes that.
            std::snprintf(error_text, error_size, "%s", sf_strerror(nullptr));
            close_packet_file(packets);
            return nullptr;
        }
        if (file != nullptr && packets.fd < 0)
            error = errno;
        if (error == 0)
            error = make_packet_room(packets);
        if (error == 0)
            return file;
        if (file != nullptr)
            sf_close(file);
        close_packet_file(packets);
        reset(user);
        note_refused(refused, sizeof refused, base, error);
    }
    std::snprintf(error_text, error_size, "Error : no folder for ALAC's packet file: %s.", refused);
    return nullptr;
}

// A failed write to the packet file is never reported: the encoder keeps the
// block it could not write and copies the next write's samples past the end
// of its buffer, which corrupts memory or crashes the program. So room for
// the next write's packets, and for what its stream buffer holds, is made at
// the file's end (where the encoder appends) before the write.
int make_packet_room(const AlacPackets &packets)
{
    struct stat st{};
    if (fstat(packets.fd, &st) != 0)
        return errno;
    // The write may complete the block begun before it and as many more as it
    // holds; the stream buffer may hold what was not yet written to the file.
    const sf_count_t block_samples = encoder_block_frames * packets.channels;
    const sf_count_t blocks = packets.write_samples / block_samples + 2;
    const off_t room = static_cast<off_t>(
        st.st_blksize + blocks * (block_samples * alac_sample_bytes(packets.format) + encoder_block_overhead));
    if (fallocate(packets.fd, FALLOC_FL_KEEP_SIZE, st.st_size, room) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    return 0;
}

void close_packet_file(AlacPackets &packets)
{
    if (packets.fd >= 0)
        ::close(packets.fd);
    packets.fd = -1;
}
