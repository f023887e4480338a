// ALAC's packet file: a private folder for it, with fallbacks, and room made
// in it before each write.
#include "alac_packets.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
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

// The folder's entries through its descriptor, by getdents64 itself: no
// descriptor more is needed to list it (a run out of them still cleans up).
// Calls each entry's name with user; false with errno set when a listing
// fails.
bool list_folder(int dir, void (*each)(int dir, const char *name, void *user), void *user)
{
    if (lseek(dir, 0, SEEK_SET) != 0)
        return false;
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (ssize_t at = 0; at < n;) {
            const dirent64 *e = reinterpret_cast<const dirent64 *>(buffer + at);
            at += e->d_reclen;
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                each(dir, e->d_name, user);
        }
    }
}

// What one clean-up of the folder found: the packet file opened (-1: not)
// and the first error met.
struct Taking {
    bool open_file;
    int fd;
    int error;
};

void take_and_unlink(int dir, const char *name, void *user)
{
    Taking &taking = *static_cast<Taking *>(user);
    if (taking.open_file && taking.fd < 0) {
        taking.fd = ::openat(dir, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (taking.fd < 0 && taking.error == 0)
            taking.error = errno;
    }
    if (::unlinkat(dir, name, 0) != 0 && taking.error == 0)
        taking.error = errno;
}

// The one clean-up of a packet folder, whichever step failed before it or
// fails in it: the packet file opened (when open_file) and every entry
// removed, then the folder and its descriptor dir. A listing or a removal
// that fails is tried once more, so that one refused call leaves nothing
// behind. Returns the packet file's descriptor, or -1 with errno set when
// any step failed.
int clear_packet_folder(const char *folder, int dir, bool open_file)
{
    Taking taking{open_file, -1, 0};
    bool removed = false;
    for (int pass = 0; pass < 2 && !removed; pass++) {
        if (dir >= 0 && !list_folder(dir, take_and_unlink, &taking) && taking.error == 0)
            taking.error = errno;
        removed = ::unlinkat(AT_FDCWD, folder, AT_REMOVEDIR) == 0;
        if (!removed && taking.error == 0)
            taking.error = errno;
    }
    if (dir >= 0)
        ::close(dir);
    if (taking.error != 0 || (open_file && taking.fd < 0)) {
        if (taking.fd >= 0)
            ::close(taking.fd);
        errno = taking.error != 0 ? taking.error : ENOENT;
        return -1;
    }
    return taking.fd;
}

// Whether a file can be made in the folder dir: 0, or the errno of why not.
// The probe is removed at once.
int probe_file(int dir)
{
    const int fd = ::openat(dir, "probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    ::close(fd);
    return ::unlinkat(dir, "probe", 0) == 0 ? 0 : errno;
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

// Whether the file-size limit lets a file of size grow by room: 0, or EFBIG.
int within_size_limit(off_t size, off_t room)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return errno;
    if (limit.rlim_cur == RLIM_INFINITY)
        return 0;
    const rlim_t needed = static_cast<rlim_t>(size) + static_cast<rlim_t>(room);
    return needed < static_cast<rlim_t>(size) || needed > limit.rlim_cur ? EFBIG : 0;
}

// Room proven on a filesystem without reservations: zeros written past the
// end of fd's file, then the file cut back to size. 0, or the errno of the
// write that was refused.
int write_room(int fd, off_t size, off_t room)
{
    static const char zeros[8192] = {};
    int error = 0;
    for (off_t done = 0; done < room && error == 0;) {
        const std::size_t part = static_cast<std::size_t>(std::min<off_t>(room - done, sizeof zeros));
        const ssize_t n = ::pwrite(fd, zeros, part, size + done);
        if (n > 0)
            done += n;
        else if (n == 0)
            error = ENOSPC;
        else if (errno != EINTR)
            error = errno;
    }
    if (::ftruncate(fd, size) != 0 && error == 0)
        error = errno;
    return error;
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
        // The folder is held open from the start: its clean-up then needs no
        // descriptor more, even where the packet file took the last one.
        const int dir = ::openat(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        int error = dir < 0 ? errno : probe_file(dir);
        if (error != 0) {
            clear_packet_folder(folder, dir, false);
            note_refused(refused, sizeof refused, base, error);
            continue;
        }
        SavedVariable saved{};
        SNDFILE *file = nullptr;
        if (point_tmpdir_at(folder, saved)) {
            file = sf_open_virtual(&io, SFM_WRITE, &info, user);
            restore_tmpdir(saved);
        } else {
            error = errno;
        }
        packets.fd = clear_packet_folder(folder, dir, file != nullptr);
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
// of its buffer, which corrupts memory or crashes the program. So the room
// for the next write's packets, and for what its stream buffer holds, is
// proven at the file's end (where the encoder appends) before the write,
// under every limit that can refuse it: the file-size limit, which no
// reservation checks; then the disk and its quota, by a reservation, or
// where the filesystem makes none, by writing that room for real and
// cutting the file back.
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
    if (const int error = within_size_limit(st.st_size, room))
        return error;
    if (fallocate(packets.fd, FALLOC_FL_KEEP_SIZE, st.st_size, room) == 0)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    return write_room(packets.fd, st.st_size, room);
}

void close_packet_file(AlacPackets &packets)
{
    if (packets.fd >= 0)
        ::close(packets.fd);
    packets.fd = -1;
}
