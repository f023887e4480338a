// Helpers the audio programs share: the program name they print, the
// libsndfile version banner that ends their usage texts, and the final check
// that everything they printed reached standard output.
#ifndef TOOLBELT_AUDIO_COMMON_H
#define TOOLBELT_AUDIO_COMMON_H

#include <cstddef>

// The part of argv[0] after its last '/', without a leading "lt-" (the prefix
// libtool gives uninstalled wrappers); an empty argv[0] gives an empty name.
// With no argv[0] at all, the fallback.
const char *program_name(const char *argv0, const char *fallback);

void print_version_banner();

// The text for what sf_close returned: libsndfile's own for one of its error
// numbers, the system's for -1, which it returns when the system's close
// failed (by then the handle, and the library's text for it, are gone).
constexpr std::size_t close_error_size = 256;
void close_error_text(char (&text)[close_error_size], int error, int system_errno);

// Whether two names lead to one file: the same string, or two names of one
// existing file (./a.wav, a link). Opening an output for writing truncates
// it, so an output that names an input would destroy it before it is read.
bool names_the_same_file(const char *first, const char *second);

// Flush standard output and report whether all of it was written. Everything
// these programs say goes to standard output, so a failure here can only be
// told on standard error.
int finish_output(const char *name, int status);

#endif
