// armorize: write a byte stream as Base64 text, optionally between BEGIN and END lines.
#include <cstdio>
#include <cstring>

#include <utilrename.h>
#include <nssb64.h>
#include <plgetopt.h>
#include <secerr.h>
#include <secport.h>

#include "armour_output.h"
#include "armour_streams.h"
#include "standard_descriptors.h"

namespace {

constexpr std::size_t block_size = 4096;
constexpr const char option_letters[] = "i:o:w:";
constexpr const char input_mode[] = "rb";  // the bytes as they are
constexpr const char certificate_label[] = "CERTIFICATE";
constexpr const char begin_format[] = "-----BEGIN %s-----\n";
constexpr const char end_format[] = "-----END %s-----\n";

struct ArmorState {
    ArmourStreams io; // io.name is the program name
    PLOptState *opt = nullptr;
    char *label = nullptr; // owned; allocated and freed through NSS's allocator
    int result = -1;
};

// The part of argv[0] after its last '/', else after its last '\\', else all of it.
const char *program_name(const char *argv0)
{
    if (argv0 == nullptr)
        return "armorize"; // started without any argv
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

bool set_label(ArmorState &st, const char *value)
{
    PORT_Free(st.label);
    st.label = PORT_Strdup(std::strcmp(value, "c") == 0 ? certificate_label : value);
    if (!st.label) {
        std::fprintf(stderr, "%s: out of memory\n", st.io.name);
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
            ok = open_input(st.io, st.opt->value, input_mode);
            break;
        case 'o':
            ok = open_output(st.io, st.opt->value);
            break;
        case 'w':
            ok = set_label(st, st.opt->value);
            break;
        default:
            usage(st.io.name);
            break;
        }
        if (!ok)
            return false;
    }
    if (status == PL_OPT_BAD)
        usage(st.io.name);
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
    if (st.label && !write_armour_line(st.io.out, begin_format, st.label))
        return false;
    if (encode_stream(st.io.out, st.io.in) != 0)
        return false;
    return !st.label || write_armour_line(st.io.out, end_format, st.label);
}

void clean_up(ArmorState &st)
{
    if (st.opt)
        PL_DestroyOptState(st.opt);
    if (!close_streams(st.io) && st.result == 0) {
        std::fprintf(stderr, "%s: write error\n", st.io.name);
        st.result = -1;
    }
    PORT_Free(st.label);
}

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return -1;
    ArmorState st;
    st.io.name = program_name(argc > 0 ? argv[0] : nullptr);
    st.opt = PL_CreateOptState(argc, argv, option_letters);
    // Memory running out ends the run with a message, never an abort.
    if (!st.opt)
        std::fprintf(stderr, "%s: out of memory\n", st.io.name);
    else if (take_options(st) && choose_streams(st.io)) {
        if (write_armour(st))
            st.result = 0;
        else
            report_lossage(st.io);
    }
    clean_up(st);
    return st.result;
}
