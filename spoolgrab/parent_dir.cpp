// The folder that holds a file, and the file's entry in it, from the file's
// name alone.
#include "parent_dir.h"

#include <cstring>

bool parent_directory(const char *name, char *out, std::size_t size)
{
    std::size_t end = std::strlen(name);
    while (end > 1 && name[end - 1] == '/')
        end--;
    while (end > 0 && name[end - 1] != '/')
        end--;
    if (end == 0) { // no folder in the name: the working one
        if (size < 2)
            return false;
        std::memcpy(out, ".", 2);
        return true;
    }
    while (end > 1 && name[end - 1] == '/')
        end--;
    if (end + 1 > size)
        return false;
    std::memcpy(out, name, end);
    out[end] = '\0';
    return true;
}

bool entry_name(const char *name, char *out, std::size_t size)
{
    std::size_t length = std::strlen(name), last = length;
    while (last > 1 && name[last - 1] == '/')
        last--;
    std::size_t start = last;
    while (start > 0 && name[start - 1] != '/')
        start--;
    if (start == last) // "/", "//" or "": no component of its own
        start = 0;
    if (length - start + 1 > size)
        return false;
    std::memcpy(out, name + start, length - start + 1);
    return true;
}
