// Helpers the audio programs share: names, banner, close texts, the last flush.
#include "audio_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <sndfile.h>

const char *program_name(const char *argv0, const char *fallback)
{
    if (argv0 == nullptr)
        return fallback;
    // For "/usr/bin/lt-audjoin" the slash leads to "lt-audjoin", and the prefix check below leaves
    // "audjoin".
    const char *slash = std::strrchr(argv0, '/');
    const char *name = slash ? slash + 1 : argv0;
    if (std::strncmp(name, "lt-", 3) == 0)
        name += 3;
    return name;
}

void print_version_banner()
{
    std::printf("Using %s.\n\n", sf_version_string());
}

void close_error_text(char (&text)[close_error_size], int error, int system_errno)
{
    if (error > 0)
        std::snprintf(text, sizeof text, "%s", sf_error_number(error));
    else
        std::snprintf(text, sizeof text, "System error : %s.", std::strerror(system_errno));
}

bool names_the_same_file(const char *first, const char *second)
{
    // Equal strings match without a stat, so a name of a file that does not exist yet still
    // matches itself.
    if (std::strcmp(first, second) == 0)
        return true;
    struct stat a{};
    struct stat b{};
    // If either stat fails, as for an output not yet created, the names count as different; device
    // and inode together identify one file.
    return stat(first, &a) == 0 && stat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int finish_output(const char *name, int status)
{
    // ferror also catches a write that failed earlier, which this flush alone would not report.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: write error on standard output: %s\n", name, std::strerror(errno));
        return 1;
    }
    return status;
}
