// storefront: start the object-storage gateway, handing it the command line as received.
// The gateway library does all the work; its result is the exit status. The UTF-8
// routines in utf8.cpp are linked in here and exported for the library to use.
#include "utf8.h"

int storefront_Main(int argc, const char **argv);

int main(int argc, char **argv)
{
    return storefront_Main(argc, const_cast<const char **>(argv));
}
