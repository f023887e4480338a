// The output callback of the Base64 coders: one fwrite per block NSS hands over.
#include "armour_output.h"

#include <cstdio>

#include <utilrename.h>
#include <secerr.h>
#include <secport.h>

PRInt32 armour_output(void *arg, const unsigned char *data, PRInt32 count)
{
    auto *stream = static_cast<std::FILE *>(arg);
    const auto wanted = static_cast<std::size_t>(count);
    if (std::fwrite(data, 1, wanted, stream) < wanted) {
        PORT_SetError(SEC_ERROR_IO);
        return -1;
    }
    return count;
}

PRInt32 armour_output(void *arg, const char *data, PRInt32 count)
{
    return armour_output(arg, reinterpret_cast<const unsigned char *>(data), count);
}
