// dearmor: decode the Base64 lines of a text, passing over every other line.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <utilrename.h>
#include <nssb64.h>
#include <plgetopt.h>
#include <secerr.h>
#include <secport.h>

#include "armour_output.h"
#include "same_file.h"
#include "line_filter.h"

namespace {

constexpr std::size_t line_size = 4096;
constexpr std::size_t output_buffer_size = 64 * 1024;
constexpr const char same_file_message[] = "%s: input and output are the same file\n";
constexpr const char option_letters[] = "?hi:o:";

struct DearmorState {
    const char *name = nullptr;
    PLOptState *opt = nullptr;
    std::FILE *in = nullptr;
    bool close_in = true;
    std::FILE *out = nullptr;
    bool close_out = true;
    int result = -1;
};

// The part of argv[0] after its last '/', or all of it.
const char *program_name(const char *argv0)
{
    if (argv0 == nullptr || argv0[0] == '\0')
        return "dearmor";
    const char *slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

void usage(const char *name)
{
    std::fprintf(stderr, "Usage: %s [-i input] [-o output]\n", name);
    std::fprintf(stderr, "%-20s Define an input file to use (default is stdin)\n", "-i input");
    std::fprintf(stderr, "%-20s Define an output file to use (default is stdout)\n", "-o output");
}

void report_lossage(const DearmorState &st)
{
    const int saved_errno = errno;
    const int error = PORT_GetError();
    std::fprintf(stderr, "%s: lossage: error=%d errno=%d\n", st.name, error, saved_errno);
}

// A repeated "-i" or "-o" replaces the earlier stream, which is closed first.
bool open_input(DearmorState &st, const char *file)
{
    if (st.in)
        std::fclose(st.in);
    st.in = std::fopen(file, "r");
    if (!st.in) {
        std::fprintf(stderr, "%s: unable to open \"%s\" for reading\n", st.name, file);
        return false;
    }
    return true;
}

bool open_output(DearmorState &st, const char *file)
{
    if (st.in && names_open_file(file, st.in)) {
        std::fprintf(stderr, same_file_message, st.name);
        return false; // refused before it is emptied
    }
    if (st.out)
        std::fclose(st.out); // nothing has been written to it yet
    st.out = std::fopen(file, "wb");
    if (!st.out) {
        std::fprintf(stderr, "%s: unable to open \"%s\" for writing\n", st.name, file);
        return false;
    }
    return true;
}

// Options take effect in the order given. Arguments that are not options are
// skipped; a letter outside the set, or an option without its value, quietly
// ends the options and decoding starts with what was taken.
bool take_options(DearmorState &st)
{
    while (PL_GetNextOpt(st.opt) == PL_OPT_OK) {
        switch (st.opt->option) {
        case '?':
        case 'h':
            usage(st.name);
            return false;
        case 'i':
            if (!open_input(st, st.opt->value))
                return false;
            break;
        case 'o':
            if (!open_output(st, st.opt->value))
                return false;
            break;
        default:
            break;
        }
    }
    return true;
}

// Input and output as they will be used; false when they are one file (the
// output was named first, or one of them is a redirected standard stream).
bool choose_streams(DearmorState &st)
{
    if (!st.in) {
        st.in = stdin;
        st.close_in = false;
    }
    if (!st.out) {
        st.out = stdout;
        st.close_out = false;
    }
    // Whole blocks of output per system call; a terminal keeps its line buffering.
    // isatty leaves ENOTTY in errno for a file, which a later lossage line
    // would report as if it were the cause: errno is kept as it was.
    static char output_buffer[output_buffer_size];
    const int saved_errno = errno;
    if (!isatty(fileno(st.out)))
        std::setvbuf(st.out, output_buffer, _IOFBF, sizeof output_buffer);
    errno = saved_errno;
    if (same_open_file(st.in, st.out)) {
        std::fprintf(stderr, same_file_message, st.name);
        return false;
    }
    return true;
}

// Hand the usable part of each line to NSS's decoder, which writes the bytes
// through the output callback. A line longer than the buffer arrives in pieces,
// each filtered on its own.
int decode_stream(std::FILE *out, std::FILE *in)
{
    NSSBase64Decoder *decoder = NSSBase64Decoder_Create(armour_output, out);
    if (!decoder)
        return -1;
    // Zeroed once: the filter tests characters four at a time and may look
    // past the terminating NUL that fgets wrote, into bytes never written.
    char line[line_size] = {};
    while (!std::feof(in)) {
        if (!std::fgets(line, sizeof line, in)) {
            if (std::ferror(in)) {
                PORT_SetError(SEC_ERROR_IO);
                NSSBase64Decoder_Destroy(decoder, PR_TRUE);
                return -1;
            }
            break;
        }
        const std::size_t usable = usable_length(line, sizeof line);
        if (usable == 0)
            continue;
        const SECStatus status = NSSBase64Decoder_Update(decoder, line, static_cast<PRUint32>(usable));
        if (status != SECSuccess) {
            NSSBase64Decoder_Destroy(decoder, PR_TRUE);
            return status;
        }
    }
    return NSSBase64Decoder_Destroy(decoder, PR_FALSE);
}

// The last buffered bytes reach the output only here, so a failure to flush
// or close it fails the run like any other lost write.
bool finish_output(const DearmorState &st)
{
    if (!st.out)
        return true;
    const bool written = std::fflush(st.out) == 0 && !std::ferror(st.out);
    const bool closed = !st.close_out || std::fclose(st.out) == 0;
    return written && closed;
}

void clean_up(DearmorState &st)
{
    if (st.opt)
        PL_DestroyOptState(st.opt);
    if (st.in && st.close_in)
        std::fclose(st.in);
    if (!finish_output(st) && st.result == 0) {
        std::fprintf(stderr, "%s: write error\n", st.name);
        st.result = -1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    DearmorState st;
    st.name = program_name(argc > 0 ? argv[0] : nullptr);
    st.opt = PL_CreateOptState(argc, argv, option_letters);
    if (!st.opt)
        std::fprintf(stderr, "%s: out of memory\n", st.name);
    else if (take_options(st) && choose_streams(st)) {
        if (decode_stream(st.out, st.in) == 0)
            st.result = 0;
        else
            report_lossage(st);
    }
    clean_up(st);
    return st.result;
}
