// The destination, made, synced and removed through its folder.
#include "destination_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "parent_dir.h"

namespace {

// The process mask can only narrow this.
constexpr mode_t destination_mode = 0600; // mail is private

} // namespace

int make_destination(DestinationFile &dest, const char *name)
{
    // A folder or an entry too long for its buffer is reported as ENAMETOOLONG, whichever of the
    // two it is.
    if (!parent_directory(name, dest.folder, sizeof dest.folder) || !entry_name(name, dest.entry, sizeof dest.entry))
        return ENAMETOOLONG;
    dest.folder_fd = open(dest.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dest.folder_fd < 0)
        return errno;
    // O_EXCL with O_CREAT fails with EEXIST when anything is at the name, a dangling link
    // included.
    dest.fd = openat(dest.folder_fd, dest.entry, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                     destination_mode);
    if (dest.fd < 0)
        return errno;
    // dev and ino let remove_destination tell this file from another one later put at the same
    // name.
    struct stat made;
    if (fstat(dest.fd, &made) != 0)
        return errno;
    dest.dev = made.st_dev;
    dest.ino = made.st_ino;
    return 0;
}

int sync_destination_folder(const DestinationFile &dest)
{
    // An O_PATH descriptor cannot be fsynced, so the same folder is opened again through "." for
    // reading.
    int dir_fd = openat(dest.folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return errno;
    int error = fsync(dir_fd) != 0 && errno != EINVAL ? errno : 0;
    close(dir_fd); // nothing was written through it
    return error;
}

void remove_destination(const DestinationFile &dest)
{
    struct stat now;
    // AT_SYMLINK_NOFOLLOW makes a link at the name be compared itself. The entry is unlinked only
    // when device and inode match.
    if (fstatat(dest.folder_fd, dest.entry, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == dest.dev &&
        now.st_ino == dest.ino)
        unlinkat(dest.folder_fd, dest.entry, 0);
}
