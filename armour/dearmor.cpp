// dearmor: decode the Base64 lines of a text, passing over every other line.
#include <cstdio>
#include <cstring>

#include <utilrename.h>
#include <nssb64.h>
#include <plgetopt.h>
#include <secerr.h>
#include <secport.h>

#include "armour_output.h"
#include "armour_streams.h"
#include "line_filter.h"
#include "standard_descriptors.h"

namespace {

constexpr std::size_t line_size = 4096;
constexpr const char option_letters[] = "?hi:o:";
constexpr const char input_mode[] = "r";   // text, read line by line

struct DearmorState {
    ArmourStreams io; // io.name is the program name
    PLOptState *opt = nullptr;
    int result = -1;
};

// The part of argv[0] after its last '/', or all of it.
const char *program_name(const char *argv0)
{
    if (argv0 == nullptr)
        return "dearmor"; // started without any argv
    const char *slash = std::strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

void usage(const char *name)
{
    std::fprintf(stderr, "Usage: %s [-i input] [-o output]\n", name);
    std::fprintf(stderr, "%-20s Define an input file to use (default is stdin)\n", "-i input");
    std::fprintf(stderr, "%-20s Define an output file to use (default is stdout)\n", "-o output");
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
            usage(st.io.name);
            return false;
        case 'i':
            if (!open_input(st.io, st.opt->value, input_mode))
                return false;
            break;
        case 'o':
            if (!open_output(st.io, st.opt->value))
                return false;
            break;
        default:
            break;
        }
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

void clean_up(DearmorState &st)
{
    if (st.opt)
        PL_DestroyOptState(st.opt);
    if (!close_streams(st.io) && st.result == 0) {
        std::fprintf(stderr, "%s: write error\n", st.io.name);
        st.result = -1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return -1;
    DearmorState st;
    st.io.name = program_name(argc > 0 ? argv[0] : nullptr);
    st.opt = PL_CreateOptState(argc, argv, option_letters);
    if (!st.opt)
        std::fprintf(stderr, "%s: out of memory\n", st.io.name);
    else if (take_options(st) && choose_streams(st.io)) {
        if (decode_stream(st.io.out, st.io.in) == 0)
            st.result = 0;
        else
            report_lossage(st.io);
    }
    clean_up(st);
    return st.result;
}
