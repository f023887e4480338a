// storefront: start the object-storage gateway, handing it the command line as received.
// The gateway library does all the work; its result is the exit status. Only
// standard descriptors closed at start are held open on /dev/null first. The UTF-8
// routines in utf8.cpp are linked in here and exported for the library to use.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "standard_descriptors.h"
#include "utf8.h"

int storefront_Main(int argc, const char **argv);

namespace {

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return 1;
    return storefront_Main(argc, const_cast<const char **>(argv));
}
