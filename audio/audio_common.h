// Helpers the audio programs share: the program name they print, the
// libsndfile version banner that ends their usage texts, and the final check
// that everything they printed reached standard output.
#ifndef TOOLBELT_AUDIO_COMMON_H
#define TOOLBELT_AUDIO_COMMON_H

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sndfile.h>

namespace {

// The part of argv[0] after its last '/', without a leading "lt-" (the prefix
// libtool gives uninstalled wrappers). With no argv[0] at all, the fallback.
[[maybe_unused]] const char *program_name(const char *argv0, const char *fallback)
{
    if (argv0 == nullptr || argv0[0] == '\0')
        return fallback;
    const char *slash = std::strrchr(argv0, '/');
    const char *name = slash ? slash + 1 : argv0;
    if (std::strncmp(name, "lt-", 3) == 0)
        name += 3;
    return name;
}

[[maybe_unused]] void print_version_banner()
{
    std::printf("Using %s.\n\n", sf_version_string());
}

// Flush standard output and report whether all of it was written. Everything
// these programs say goes to standard output, so a failure here can only be
// told on standard error.
[[maybe_unused]] int finish_output(const char *name, int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: write error on standard output: %s\n", name, std::strerror(errno));
        return 1;
    }
    return status;
}

} // namespace

#endif
