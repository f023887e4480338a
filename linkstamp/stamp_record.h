// The record of one hard link that linkstamp stores on a file: the parent
// directory's identifier text, a slash and the link's base name, under a key
// made from the hash of that same text.
#ifndef LINKSTAMP_STAMP_RECORD_H
#define LINKSTAMP_STAMP_RECORD_H

#include <cstddef>

constexpr std::size_t gfid_size = 16;
constexpr std::size_t gfid_text_size = 48;
constexpr std::size_t hash_input_size = 1024;
constexpr std::size_t hash_text_size = 32;
constexpr std::size_t key_size = 35;   // 18 of prefix, 16 of hash, the zero
constexpr std::size_t value_size = 293; // 36 + 1 + 255, the zero

constexpr const char key_prefix[] = "trusted.gfid2path.";

// The parent directory and base name of a path, each cut from its own copy
// because dirname and basename may write into what they are given; the
// parent as the folder that holds the entry is read (a symbolic link as its
// last component followed, as the components before it are); and the entry
// the record names, the path without trailing slashes, which would make a
// symbolic link be followed.
struct PathParts {
    char *parent_copy = nullptr;
    char *base_copy = nullptr;
    char *holder_copy = nullptr;
    char *entry_copy = nullptr;
    const char *parent = nullptr; // as reported
    const char *base = nullptr;
    const char *holder = nullptr; // the parent and "/."
    const char *entry = nullptr;
};

struct StampRecord {
    unsigned char parent_gfid[gfid_size]{};
    char gfid_text[gfid_text_size]{};
    char hash_input[hash_input_size]{};
    char hash_text[hash_text_size]{};
    char key[key_size]{};
    char value[value_size]{};
};

enum class RecordResult { ok, unformattable_gfid, name_too_long };

// Whether the last component of path, after any trailing slashes, can be a
// link's name: "." and ".." are not (they name the directory itself or its
// parent, and would be stored as false records), nor is the nothing after
// the slashes of "/" or "//", which name the root, an entry of no folder.
bool names_a_link(const char *path);

// False when a copy could not be made; what was made is still freed by
// free_path_parts.
bool split_path(const char *path, PathParts &parts);
void free_path_parts(PathParts &parts);

// Fills gfid_text, hash_input, hash_text, key and value from parent_gfid and
// the base name. A name too long for the value is refused rather than stored
// cut short.
RecordResult build_record(StampRecord &record, const char *base);

#endif
