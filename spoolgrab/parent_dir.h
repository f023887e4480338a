// The folder that holds a file, from the file's name alone.
#ifndef SPOOLGRAB_PARENT_DIR_H
#define SPOOLGRAB_PARENT_DIR_H

#include <cstddef>

// Writes into out the name of the folder that holds the file named name: the
// part before its last "/", "/" when that is the only one, "." when there is
// none. Trailing slashes of name belong to the file, not the folder. Returns
// false when the folder's name does not fit in size bytes.
bool parent_directory(const char *name, char *out, std::size_t size);

#endif
