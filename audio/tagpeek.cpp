// tagpeek: print the broadcast-wave ("bext") fields and string metadata of a sound file.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sndfile.h>

#include "audio_common.h"
#include "sound_input.h"
#include "standard_descriptors.h"

namespace {

// The broadcast record with room for 2048 bytes of coding history instead of
// the library's default 256.
typedef SF_BROADCAST_INFO_VAR(2048) BroadcastInfo;
// The size is pinned so that the offsets and widths in fields, taken from this record, match the
// record libsndfile fills for SFC_GET_BROADCAST_INFO; with 2048 bytes of history it comes to 2656
// bytes.
static_assert(sizeof(BroadcastInfo) == 2656, "broadcast record layout");

// Where a field's text comes from: the broadcast record read once at start, or libsndfile's string
// items, asked for at print time.
enum class Source { bext, string };

// One printable field: option is the exact argument that selects it and label the name printed
// before its value; offset and width are used only for bext fields, string_id only for string
// ones, and the unused ones are 0.
struct Field {
    std::string_view option;
    const char *label;
    Source source;
    std::size_t offset; // of a broadcast field in BroadcastInfo
    int width;          // of a broadcast field, in bytes
    int string_id;      // of a string item
};

// The seven bext fields come first and the seven string items after, and print_all prints them in
// this order. Each bext width is the size of that array in the record, so printing never reads
// past it.
constexpr std::array<Field, 14> fields{{
    {"--bext-description", "Description", Source::bext, offsetof(BroadcastInfo, description), 256, 0},
    {"--bext-originator", "Originator", Source::bext, offsetof(BroadcastInfo, originator), 32, 0},
    {"--bext-orig-ref", "Origination ref", Source::bext, offsetof(BroadcastInfo, originator_reference), 32, 0},
    {"--bext-umid", "UMID", Source::bext, offsetof(BroadcastInfo, umid), 64, 0},
    {"--bext-orig-date", "Origination date", Source::bext, offsetof(BroadcastInfo, origination_date), 10, 0},
    {"--bext-orig-time", "Origination time", Source::bext, offsetof(BroadcastInfo, origination_time), 8, 0},
    {"--bext-coding-hist", "Coding history", Source::bext, offsetof(BroadcastInfo, coding_history), 2048, 0},
    {"--str-title", "Name", Source::string, 0, 0, SF_STR_TITLE},
    {"--str-copyright", "Copyright", Source::string, 0, 0, SF_STR_COPYRIGHT},
    {"--str-artist", "Artist", Source::string, 0, 0, SF_STR_ARTIST},
    {"--str-comment", "Comment", Source::string, 0, 0, SF_STR_COMMENT},
    {"--str-date", "Create date", Source::string, 0, 0, SF_STR_DATE},
    {"--str-album", "Album", Source::string, 0, 0, SF_STR_ALBUM},
    {"--str-license", "License", Source::string, 0, 0, SF_STR_LICENSE},
}};

constexpr const char bext_options[] =
    "    --bext-description    Print the 'bext' description.\n"
    "    --bext-originator     Print the 'bext' originator info.\n"
    "    --bext-orig-ref       Print the 'bext' origination reference.\n"
    "    --bext-umid           Print the 'bext' UMID.\n"
    "    --bext-orig-date      Print the 'bext' origination date.\n"
    "    --bext-orig-time      Print the 'bext' origination time.\n"
    "    --bext-coding-hist    Print the 'bext' coding history.\n";

constexpr const char str_options[] =
    "    --str-title           Print the title metadata.\n"
    "    --str-copyright       Print the copyright metadata.\n"
    "    --str-artist          Print the artist metadata.\n"
    "    --str-comment         Print the comment metadata.\n"
    "    --str-date            Print the creation date metadata.\n"
    "    --str-album           Print the album metadata.\n"
    "    --str-license         Print the license metadata.\n";

struct PeekState {
    const char *progname = nullptr;
    const char *filename = nullptr;
    char **options = nullptr; // the arguments that are not the file name
    int option_count = 0;
    SNDFILE *file = nullptr;
    SF_INFO info{};
    BroadcastInfo bext{};
};

// Printed on standard output when no argument is given or the first one is --help or -h.
void usage(const char *progname)
{
    std::printf("\nUsage :\n  %s [options] <file>\n\nOptions:\n", progname);
    std::printf("%s\n", bext_options);
    std::printf("%s\n", str_options);
    print_version_banner();
}

// The file name stands last, or else first; the other arguments are options.
bool choose_file_name(PeekState &st, int argc, char **argv)
{
    // A last argument that does not start with '-' wins even when the first does not either: for
    // 'tagpeek a.wav b.wav', b.wav is the file and a.wav is taken as an option, which
    // print_options then rejects.
    if (argv[argc - 1][0] != '-') {
        st.filename = argv[argc - 1];
        st.options = argv + 1;
    } else if (argv[1][0] != '-') {
        st.filename = argv[1];
        st.options = argv + 2;
    } else {
        std::printf("Error : Either the first or the last command line parameter should be a filename.\n\n");
        return false;
    }
    // Either way the file name is one of the entries after argv[0], so argc - 2 entries are left
    // as options; with argc 2 the name is argv[1] and the count is 0.
    st.option_count = argc - 2;
    return true;
}

bool open_file(PeekState &st)
{
    char text[input_error_size];
    st.file = open_sound_input(st.filename, st.info, text);
    if (st.file == nullptr) {
        std::printf("Error : Open of file '%s' failed : %s\n\n", st.filename, text);
        return false;
    }
    return true;
}

void read_broadcast_info(PeekState &st)
{
    // The record is cleared before the call and again when sf_command returns 0, so a file with no
    // bext chunk prints every bext field as an empty string.
    st.bext = BroadcastInfo{};
    if (sf_command(st.file, SFC_GET_BROADCAST_INFO, &st.bext, sizeof st.bext) == 0)
        st.bext = BroadcastInfo{}; // no broadcast data: every field prints empty
}

void print_field(const PeekState &st, const Field &f)
{
    if (f.source == Source::bext) {
        // A bext field need not end in a NUL: the precision width stops printf at the field's end,
        // so a 32-byte originator filled to its last byte prints its 32 characters and no more.
        const char *text = reinterpret_cast<const char *>(&st.bext) + f.offset;
        std::printf("%-20s : %.*s\n", f.label, f.width, text);
    } else {
        const char *text = sf_get_string(st.file, f.string_id);
        // sf_get_string gives null for an item the file lacks, and that item prints as an empty
        // value.
        std::printf("%-20s : %s\n", f.label, text ? text : "");
    }
}

void print_all(const PeekState &st)
{
    for (const Field &f : fields)
        print_field(st, f);
}

// Only an exact match selects a field: '--bext-umid=1' or a prefix such as '--bext' returns null.
const Field *find_option(std::string_view arg)
{
    for (const Field &f : fields)
        if (f.option == arg)
            return &f;
    return nullptr;
}

// Print the line of each option in order. "--all" prints the full listing and
// ends the run: what follows it is not looked at.
bool print_options(const PeekState &st)
{
    // Options are handled in the order given and each is printed as it is met, so the fields
    // before an unknown option are already on standard output when the error is printed.
    for (int i = 0; i < st.option_count; i++) {
        const char *arg = st.options[i];
        if (std::string_view(arg) == "--all") {
            print_all(st);
            return true;
        }
        const Field *f = find_option(arg);
        if (f == nullptr) {
            std::printf("Error : Don't know what to do with command line arg '%s'.\n\n", arg);
            return false;
        }
        print_field(st, *f);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return 1;
    PeekState st;
    st.progname = program_name(argc > 0 ? argv[0] : nullptr, "tagpeek");

    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        usage(st.progname);
        return finish_output(st.progname, 0);
    }
    if (!choose_file_name(st, argc, argv) || !open_file(st))
        return finish_output(st.progname, 1);
    read_broadcast_info(st);

    // With a single argument, that argument is the file name and every field is printed.
    if (argc == 2)
        print_all(st);
    else if (!print_options(st))
        return finish_output(st.progname, 1); // the file is left to the system to close
    sf_close(st.file);
    return finish_output(st.progname, 0);
}
