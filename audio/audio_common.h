// Helpers the audio programs share: the program name they print, the
// libsndfile version banner that ends their usage texts, and the final check
// that everything they printed reached standard output.
#ifndef TOOLBELT_AUDIO_COMMON_H
#define TOOLBELT_AUDIO_COMMON_H

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <sndfile.h>

namespace {

// The part of argv[0] after its last '/', without a leading "lt-" (the prefix
// libtool gives uninstalled wrappers); an empty argv[0] gives an empty name.
// With no argv[0] at all, the fallback.
[[maybe_unused]] const char *program_name(const char *argv0, const char *fallback)
{
    if (argv0 == nullptr)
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

// The text for what sf_close returned: libsndfile's own for one of its error
// numbers, the system's for -1, which it returns when the system's close
// failed (by then the handle, and the library's text for it, are gone).
constexpr std::size_t close_error_size = 256;

[[maybe_unused]] void close_error_text(char (&text)[close_error_size], int error, int system_errno)
{
    if (error > 0)
        std::snprintf(text, sizeof text, "%s", sf_error_number(error));
    else
        std::snprintf(text, sizeof text, "System error : %s.", std::strerror(system_errno));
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
