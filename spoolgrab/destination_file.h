// The destination: a new file made in its folder and held, with that folder,
// by descriptors from then on, so that it is synced and, when it must go,
// removed through them, whatever happens to the names meanwhile.
#ifndef SPOOLGRAB_DESTINATION_FILE_H
#define SPOOLGRAB_DESTINATION_FILE_H

#include <cstddef>
#include <sys/types.h>

constexpr std::size_t destination_name_size = 4096;

struct DestinationFile {
    int folder_fd = -1; // the folder it is made in, as an O_PATH descriptor
    int fd = -1;        // open for writing
    dev_t dev = 0;      // the file made, told from one put at its name later
    ino_t ino = 0;
    char folder[destination_name_size] = {};
    char entry[destination_name_size] = {};
};

// Makes the file named name, which must not exist yet (a link there counts),
// private to the user (mode 0600 less the mask). Returns 0, or the error that
// stopped it; a file made but whose status cannot be read stays, empty, as
// nothing tells it from another.
int make_destination(DestinationFile &dest, const char *name);

// Syncs the folder that holds it, so that its name survives a crash as well
// as its data. A folder that cannot be synced (EINVAL) is taken as it is.
// Returns 0 or the error.
int sync_destination_folder(const DestinationFile &dest);

// Removes it through its folder, and only while its name still leads to the
// file made: one another process put at that name is left.
void remove_destination(const DestinationFile &dest);

#endif
