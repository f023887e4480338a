// Whether an output would be the very file being read: coding a file onto
// itself empties it before a byte of it is read.
#ifndef TOOLBELT_ARMOUR_SAME_FILE_H
#define TOOLBELT_ARMOUR_SAME_FILE_H

#include <cstdio>

// True when path names the regular file open on stream (same device and inode).
bool names_open_file(const char *path, std::FILE *stream);
// True when both streams are open on the same regular file.
bool same_open_file(std::FILE *a, std::FILE *b);

#endif
