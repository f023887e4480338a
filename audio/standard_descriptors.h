// Standard input, output and error held open, for the audio programs.
#ifndef TOOLBELT_STANDARD_DESCRIPTORS_H
#define TOOLBELT_STANDARD_DESCRIPTORS_H

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A program started with descriptor 0, 1 or 2 closed would give that number
// to the first file it opens, and what it prints would then land inside that
// file (a sound file's data, say). Each closed one is held open on /dev/null
// first, opened against its use (standard input for writing, the others for
// reading), so that using the closed stream still fails as it would have;
// when even that fails, nothing can be done safely.
[[maybe_unused]] void hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
            std::_Exit(1);
    }
}

} // namespace

#endif
