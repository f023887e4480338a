// armorize: write a byte stream as Base64 text, optionally between BEGIN and END lines.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <utilrename.h>
#include <nssb64.h>
#include <plgetopt.h>
#include <prlog.h>
#include <secerr.h>
#include <secport.h>

#include "armour_output.h"
#include "same_file.h"

namespace {

constexpr std::size_t block_size = 4096;
constexpr std::size_t output_buffer_size = 64 * 1024;
constexpr const char same_file_message[] = "%s: input and output are the same file\n";
constexpr const char option_letters[] = "i:o:w:";
constexpr const char certificate_label[] = "CERTIFICATE";
constexpr const char begin_format[] = "-----BEGIN %s-----\n";
constexpr const char end_format[] = "-----END %s-----\n";

struct ArmorState {
    const char *name = nullptr;
    PLOptState *opt = nullptr;
    std::FILE *in = nullptr;
    bool close_in = true;
    std::FILE *out = nullptr;
    bool close_out = true;
    char *label = nullptr; // owned; allocated and freed through NSS's allocator
    int result = -1;
};

// The part of argv[0] after its last '/', else after its last '\\', else all of it.
const char *program_name(const char *argv0)
{
    if (argv0 == nullptr || argv0[0] == '\0')
        return "armorize";
    if (const char *slash = std::strrchr(argv0, '/'))
        return slash + 1;
    if (const char *backslash = std::strrchr(argv0, '\\'))
        return backslash + 1;
    return argv0;
}

void usage(const char *name)
{
    std::fprintf(stderr, "Usage: %s [-i input] [-o output]\n", name);
    std::fprintf(stderr, "%-20s Define an input file to use (default is stdin)\n", "-i input");
    std::fprintf(stderr, "%-20s Define an output file to use (default is stdout)\n", "-o output");
    std::fprintf(stderr, "%-20s Wrap output in BEGIN/END lines and the given suffix\n", "-w suffix");
    std::fprintf(stderr, "%-20s (use \"c\" as a shortcut for suffix CERTIFICATE)\n", "");
}

void report_lossage(const ArmorState &st)
{
    const int saved_errno = errno;
    const int error = PORT_GetError();
    std::fprintf(stderr, "%s: lossage: error=%d errno=%d\n", st.name, error, saved_errno);
}

// A repeated "-i" or "-o" replaces the earlier stream, which is closed first.
bool open_input(ArmorState &st, const char *file)
{
    if (st.in)
        std::fclose(st.in);
    st.in = std::fopen(file, "rb");
    if (!st.in) {
        std::fprintf(stderr, "%s: unable to open \"%s\" for reading\n", st.name, file);
        return false;
    }
    return true;
}

bool open_output(ArmorState &st, const char *file)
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

bool set_label(ArmorState &st, const char *value)
{
    PORT_Free(st.label);
    st.label = PORT_Strdup(std::strcmp(value, "c") == 0 ? certificate_label : value);
    if (!st.label) {
        std::fprintf(stderr, "%s: out of memory\n", st.name);
        return false;
    }
    return true;
}

// Options take effect in the order given. A letter outside the set, or an
// option without its value, shows the usage text but the run goes on with what
// was taken; an argument that is not an option ends the run.
bool take_options(ArmorState &st)
{
    PLOptStatus status;
    while ((status = PL_GetNextOpt(st.opt)) == PL_OPT_OK) {
        bool ok = false;
        switch (st.opt->option) {
        case 'i':
            ok = open_input(st, st.opt->value);
            break;
        case 'o':
            ok = open_output(st, st.opt->value);
            break;
        case 'w':
            ok = set_label(st, st.opt->value);
            break;
        default:
            usage(st.name);
            break;
        }
        if (!ok)
            return false;
    }
    if (status == PL_OPT_BAD)
        usage(st.name);
    return true;
}

// Input and output as they will be used; false when they are one file (the
// output was named first, or one of them is a redirected standard stream).
bool choose_streams(ArmorState &st)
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

bool write_armour_line(std::FILE *out, const char *format, const char *label)
{
    if (std::fprintf(out, format, label) < 0) {
        PORT_SetError(SEC_ERROR_IO);
        return false;
    }
    return true;
}

// Feed the input to NSS's encoder block by block; it writes lines of 64
// characters through the output callback. The last line gets its CR LF here.
int encode_stream(std::FILE *out, std::FILE *in)
{
    NSSBase64Encoder *encoder = NSSBase64Encoder_Create(armour_output, out);
    if (!encoder)
        return -1;
    unsigned char buffer[block_size];
    while (!std::feof(in)) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
        if (n == 0) {
            if (std::ferror(in)) {
                PORT_SetError(SEC_ERROR_IO);
                NSSBase64Encoder_Destroy(encoder, PR_TRUE);
                return -1;
            }
            break;
        }
        const SECStatus status = NSSBase64Encoder_Update(encoder, buffer, static_cast<PRUint32>(n));
        if (status != SECSuccess) {
            NSSBase64Encoder_Destroy(encoder, PR_TRUE);
            return status;
        }
    }
    const SECStatus status = NSSBase64Encoder_Destroy(encoder, PR_FALSE);
    if (status != SECSuccess)
        return status;
    if (std::fwrite("\r\n", 1, 2, out) != 2) {
        PORT_SetError(SEC_ERROR_IO);
        return -1;
    }
    return 0;
}

bool write_armour(ArmorState &st)
{
    if (st.label && !write_armour_line(st.out, begin_format, st.label))
        return false;
    if (encode_stream(st.out, st.in) != 0)
        return false;
    return !st.label || write_armour_line(st.out, end_format, st.label);
}

// The last buffered characters reach the output only here, so a failure to
// flush or close it fails the run like any other lost write.
bool finish_output(const ArmorState &st)
{
    if (!st.out)
        return true;
    const bool written = std::fflush(st.out) == 0 && !std::ferror(st.out);
    const bool closed = !st.close_out || std::fclose(st.out) == 0;
    return written && closed;
}

void clean_up(ArmorState &st)
{
    PL_DestroyOptState(st.opt);
    if (st.in && st.close_in)
        std::fclose(st.in);
    if (!finish_output(st) && st.result == 0) {
        std::fprintf(stderr, "%s: write error\n", st.name);
        st.result = -1;
    }
    PORT_Free(st.label);
}

} // namespace

int main(int argc, char **argv)
{
    ArmorState st;
    st.name = program_name(argc > 0 ? argv[0] : nullptr);
    st.opt = PL_CreateOptState(argc, argv, option_letters);
    if (!st.opt) {
        PR_Assert("optstate", "armorize", __LINE__);
        return -1;
    }
    if (take_options(st) && choose_streams(st)) {
        if (write_armour(st))
            st.result = 0;
        else
            report_lossage(st);
    }
    clean_up(st);
    return st.result;
}
