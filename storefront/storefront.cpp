// storefront: start the object-storage gateway, handing it the command line as received.
// The gateway library does all the work; its result is the exit status. Only
// standard descriptors closed at start are held open on /dev/null first. The UTF-8
// routines in utf8.cpp are linked in here and exported for the library to use.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "utf8.h"

int storefront_Main(int argc, const char **argv);

namespace {

// A standard descriptor closed at start would be taken by the first file
// the gateway opens, and what it means for a standard stream would land in
// that file or come from it. Each closed one is held on /dev/null, opened against its use
// (standard input for writing, output and error for reading), so that using
// the closed stream still fails as it would have. False when that cannot be
// done.
bool hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return 1;
    return storefront_Main(argc, const_cast<const char **>(argv));
}
