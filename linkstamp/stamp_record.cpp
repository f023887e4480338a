// Cutting a path into parent and base name, and building the gfid2path record.
#include "stamp_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h> // POSIX basename, which also copes with a trailing slash

#include "brick_calls.h"

bool names_a_link(const char *path)
{
    std::size_t end = std::strlen(path);
    while (end > 0 && path[end - 1] == '/')
        end--;
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        start--;
    const std::size_t length = end - start;
    const bool dots = std::strspn(path + start, ".") >= length;
    return length > 0 && !(dots && (length == 1 || length == 2));
}

bool split_path(const char *path, PathParts &parts)
{
    parts = PathParts{};
    parts.parent_copy = strdup(path);
    parts.base_copy = strdup(path);
    parts.entry_copy = strdup(path);
    // dirname and basename of a null pointer answer ".", which would tag the
    // file under the wrong parent: a failed copy must stop the run.
    if (parts.parent_copy == nullptr || parts.base_copy == nullptr || parts.entry_copy == nullptr)
        return false;
    parts.parent = dirname(parts.parent_copy);
    parts.base = basename(parts.base_copy);

    // "/." after the parent resolves its last component as a folder, through
    // a symbolic link, and names that very folder.
    const std::size_t holder_size = std::strlen(parts.parent) + 3;
    if ((parts.holder_copy = static_cast<char *>(std::malloc(holder_size))) == nullptr)
        return false;
    std::snprintf(parts.holder_copy, holder_size, "%s/.", parts.parent);
    parts.holder = parts.holder_copy;

    // A path of slashes alone keeps its first: it is refused before this, but
    // never becomes the empty name.
    std::size_t end = std::strlen(parts.entry_copy);
    while (end > 1 && parts.entry_copy[end - 1] == '/')
        parts.entry_copy[--end] = '\0';
    parts.entry = parts.entry_copy;
    return true;
}

void free_path_parts(PathParts &parts)
{
    std::free(parts.parent_copy);
    std::free(parts.base_copy);
    std::free(parts.holder_copy);
    std::free(parts.entry_copy);
    parts = PathParts{};
}

RecordResult build_record(StampRecord &record, const char *base)
{
    if (brick_uuid_text(record.parent_gfid, record.gfid_text) == nullptr)
        return RecordResult::unformattable_gfid;

    // The value holds a base name of up to 255 bytes; a longer one would be
    // stored cut short and no longer name the link.
    int value_length = std::snprintf(record.value, sizeof record.value, "%s/%s", record.gfid_text, base);
    if (value_length < 0 || static_cast<std::size_t>(value_length) >= sizeof record.value)
        return RecordResult::name_too_long;

    // The hashed text is the stored value, byte for byte.
    std::snprintf(record.hash_input, sizeof record.hash_input, "%s/%s", record.gfid_text, base);
    brick_xxh64_text(record.hash_input, std::strlen(record.hash_input), 0, record.hash_text);
    std::snprintf(record.key, sizeof record.key, "%s%.16s", key_prefix, record.hash_text);
    return RecordResult::ok;
}
