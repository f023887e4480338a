// Floor for spoolgrab: copy a file into a new one in 1024-byte pieces, one
// read and one write each, then sync the copy and its folder, and do nothing
// else (no locks, no worker, no checks between pieces).
//   spool_copy_floor INBOX DESTINATION
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
char piece[1024];
}

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int in = open(argv[1], O_RDONLY);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (in < 0 || out < 0)
        return 1;
    ssize_t n;
    while ((n = read(in, piece, sizeof piece)) > 0)
        if (write(out, piece, static_cast<std::size_t>(n)) != n)
            return 1;
    std::string folder = argv[2];
    std::size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (n < 0 || fsync(out) != 0 || dir < 0 || fsync(dir) != 0 || close(out) != 0)
        return 1;
    close(dir);
    close(in);
    return 0;
}
