// bytegrid: dump bytes as hex-and-text lines, or turn such lines back into bytes.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "hex_lines.h"
#include "standard_descriptors.h"

namespace {

using hexlines::bytes_per_line;

// Input is read in blocks of this size; each block's output goes out in one write.
constexpr std::size_t block_size = 64 * 1024;
// Every line of a block, plus the one completed from the block before.
constexpr std::size_t dump_capacity = (block_size / bytes_per_line + 1) * hexlines::max_line_length;
constexpr std::size_t decode_capacity = block_size / 2 + 1;

enum class Effect { end_of_switches, decode, none, wide_text, group };

struct Switch {
    std::string_view word;
    Effect effect;
    unsigned mask; // for Effect::group
};

constexpr std::array<Switch, 9> switches{{
    {"--", Effect::end_of_switches, 0},
    {"-un", Effect::decode, 0},
    {"-de", Effect::decode, 0},
    {"-hex", Effect::none, 0}, // hexadecimal is the only base there is
    {"-iso", Effect::wide_text, 0},
    {"-group-by-8-bits", Effect::group, hexlines::mask_by_8_bits},
    {"-group-by-16-bits", Effect::group, hexlines::mask_by_16_bits},
    {"-group-by-32-bits", Effect::group, hexlines::mask_by_32_bits},
    {"-group-by-64-bits", Effect::group, hexlines::mask_by_64_bits},
}};

struct GridState {
    const char *progname = nullptr;
    bool decode = false;
    bool wide = false;
    unsigned mask = hexlines::mask_by_16_bits;
    int status = 0;
    char **files = nullptr; // the file names, in order
    int file_count = 0;

    // The input being read.
    std::FILE *in = nullptr;
    bool read_failed = false;
    std::uint64_t address = 0;
    std::array<unsigned char, bytes_per_line> line{}; // a line's bytes split between two blocks
    std::size_t line_fill = 0;
    hexlines::DecodeState decoder{};

    std::array<unsigned char, block_size> input{};
    std::array<char, dump_capacity> lines{};
    std::array<unsigned char, decode_capacity> bytes{};
};

void usage(const char *progname)
{
    std::fprintf(stderr, "usage: %s [-de] [-iso]\n", progname);
}

[[noreturn]] void write_error(const GridState &st)
{
    std::fprintf(stderr, "%s: write error\n", st.progname);
    std::exit(1);
}

const Switch *find_switch(std::string_view arg)
{
    for (const Switch &s : switches)
        if (s.word == arg)
            return &s;
    return nullptr;
}

// Switches run up to the first argument that is not one: "-" alone, a word
// without a leading '-', or whatever follows "--". From there on every
// argument is a file name.
bool parse_switches(GridState &st, int argc, char **argv)
{
    int k = argc > 0 ? 1 : 0; // a process may be started with no arguments at all
    for (; k < argc && argv[k][0] == '-' && argv[k][1] != '\0'; k++) {
        const Switch *s = find_switch(argv[k]);
        if (s == nullptr) {
            std::fprintf(stderr, "%s: invalid switch: \"%s\".\n", st.progname, argv[k]);
            usage(st.progname);
            return false;
        }
        if (s->effect == Effect::end_of_switches) {
            k++;
            break;
        }
        if (s->effect == Effect::decode)
            st.decode = true;
        else if (s->effect == Effect::wide_text)
            st.wide = true;
        else if (s->effect == Effect::group)
            st.mask = s->mask;
    }
    st.files = argv + k;
    st.file_count = argc - k;
    return true;
}

// Output leaves in whole blocks, each in one write; an unbuffered stream makes
// each block exactly one write and shows a failure at the block that met it.
void prepare_output()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void write_out(const GridState &st, const void *data, std::size_t n)
{
    if (n == 0)
        return;
    if (std::fwrite(data, 1, n, stdout) != n || std::ferror(stdout))
        write_error(st);
}

bool open_input(GridState &st, const char *name)
{
    if (std::strcmp(name, "-") == 0) {
        st.in = stdin;
    } else if ((st.in = std::fopen(name, st.decode ? "r" : "rb")) == nullptr) {
        std::perror(name);
        st.status = 1;
        return false;
    }
    st.read_failed = false;
    return true;
}

// Whatever a single read brings, so that a pipe's data is passed on as it
// arrives. A failed read ends the input like its end does, and is reported
// when the input is closed.
std::size_t read_block(GridState &st)
{
    for (;;) {
        ssize_t n = ::read(fileno(st.in), st.input.data(), st.input.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR) {
            st.read_failed = true;
            return 0;
        }
    }
}

std::size_t put_line(GridState &st, std::size_t at, const unsigned char *bytes, std::size_t count)
{
    std::size_t n = hexlines::dump_line(st.lines.data() + at, st.address, bytes, count, st.mask, st.wide);
    st.address += bytes_per_line;
    return at + n;
}

// One block: first the line begun in the block before, then every whole line
// straight from the block, and the rest kept for the next block.
void dump_block(GridState &st, std::size_t n)
{
    const unsigned char *p = st.input.data();
    const unsigned char *const end = p + n;
    std::size_t out = 0;
    if (st.line_fill > 0) {
        std::size_t take = std::min(bytes_per_line - st.line_fill, n);
        std::memcpy(st.line.data() + st.line_fill, p, take);
        st.line_fill += take;
        p += take;
        if (st.line_fill < bytes_per_line)
            return;
        out = put_line(st, out, st.line.data(), bytes_per_line);
        st.line_fill = 0;
    }
    for (; end - p >= static_cast<std::ptrdiff_t>(bytes_per_line); p += bytes_per_line)
        out = put_line(st, out, p, bytes_per_line);
    st.line_fill = static_cast<std::size_t>(end - p);
    std::memcpy(st.line.data(), p, st.line_fill);
    write_out(st, st.lines.data(), out);
}

void dump_input(GridState &st)
{
    st.address = 0;
    st.line_fill = 0;
    for (std::size_t n; (n = read_block(st)) > 0;)
        dump_block(st, n);
    if (st.line_fill > 0) // a short last line
        write_out(st, st.lines.data(), put_line(st, 0, st.line.data(), st.line_fill));
}

void decode_input(GridState &st)
{
    st.decoder = hexlines::DecodeState{};
    for (std::size_t n; (n = read_block(st)) > 0;) {
        const char *text = reinterpret_cast<const char *>(st.input.data());
        write_out(st, st.bytes.data(), hexlines::decode_block(st.decoder, st.mask, text, n, st.bytes.data()));
    }
}

// Standard input stays open: another "-" may read it again.
void close_input(GridState &st)
{
    bool failed = st.read_failed || std::ferror(st.in);
    if (st.in != stdin && std::fclose(st.in) != 0)
        failed = true;
    st.in = nullptr;
    if (failed) {
        std::fprintf(stderr, "%s: read error\n", st.progname);
        st.status = 1;
    }
}

void process_file(GridState &st, const char *name)
{
    if (!open_input(st, name))
        return;
    if (st.decode)
        decode_input(st);
    else
        dump_input(st);
    close_input(st);
}

void process_files(GridState &st)
{
    if (st.file_count == 0) {
        process_file(st, "-");
        return;
    }
    for (int k = 0; k < st.file_count; k++)
        process_file(st, st.files[k]);
}

int finish_output(const GridState &st)
{
    if (std::ferror(stdout) || std::fclose(stdout) != 0)
        write_error(st);
    return st.status;
}

} // namespace

int main(int argc, char **argv)
{
    if (!hold_standard_descriptors())
        return 1;
    static GridState st; // the buffers are too large for the stack
    // The name exactly as started; a process started without any argv[0] still
    // needs one for its messages.
    st.progname = argc > 0 && argv[0] != nullptr ? argv[0] : "bytegrid";
    if (!parse_switches(st, argc, argv))
        return 1;
    prepare_output();
    process_files(st);
    return finish_output(st);
}
