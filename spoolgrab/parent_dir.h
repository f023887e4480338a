// The folder that holds a file, and the file's entry in it, from the file's
// name alone.
#ifndef SPOOLGRAB_PARENT_DIR_H
#define SPOOLGRAB_PARENT_DIR_H

#include <cstddef>

// Writes into out the name of the folder that holds the file named name: the
// part before its last "/", "/" when that is the only one, "." when there is
// none. Trailing slashes of name belong to the file, not the folder. Returns
// false when the folder's name does not fit in size bytes.
bool parent_directory(const char *name, char *out, std::size_t size);

// Writes into out the file's entry in that folder: the last component of name
// with its trailing slashes, so that opening it relative to the folder finds
// what opening name finds. A name of slashes alone (or an empty one) is its own
// entry. Returns false when the entry does not fit in size bytes.
bool entry_name(const char *name, char *out, std::size_t size);

#endif
