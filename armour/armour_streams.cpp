// Opening, choosing, checking and closing the streams of armorize and dearmor.
#include "armour_streams.h"

#include <cerrno>
#include <unistd.h>

#include <utilrename.h>
#include <secport.h>

#include "same_file.h"

namespace {

constexpr std::size_t output_buffer_size = 64 * 1024;
constexpr const char same_file_message[] = "%s: input and output are the same file\n";

} // namespace

bool open_input(ArmourStreams &io, const char *file, const char *mode)
{
    if (io.in)
        std::fclose(io.in);
    io.in = std::fopen(file, mode);
    if (!io.in) {
        std::fprintf(stderr, "%s: unable to open \"%s\" for reading\n", io.name, file);
        return false;
    }
    return true;
}

bool open_output(ArmourStreams &io, const char *file, const char *mode)
{
    if (io.in && names_open_file(file, io.in)) {
        std::fprintf(stderr, same_file_message, io.name);
        return false; // refused before it is emptied
    }
    if (io.out)
        std::fclose(io.out); // nothing has been written to it yet
    io.out = std::fopen(file, mode);
    if (!io.out) {
        std::fprintf(stderr, "%s: unable to open \"%s\" for writing\n", io.name, file);
        return false;
    }
    return true;
}

bool choose_streams(ArmourStreams &io)
{
    if (!io.in) {
        io.in = stdin;
        io.close_in = false;
    }
    if (!io.out) {
        io.out = stdout;
        io.close_out = false;
    }
    // Whole blocks of output per system call; a terminal keeps its line buffering.
    // isatty leaves ENOTTY in errno for a file, which a later lossage line
    // would report as if it were the cause: errno is kept as it was.
    static char output_buffer[output_buffer_size];
    const int saved_errno = errno;
    if (!isatty(fileno(io.out)))
        std::setvbuf(io.out, output_buffer, _IOFBF, sizeof output_buffer);
    errno = saved_errno;
    if (same_open_file(io.in, io.out)) {
        std::fprintf(stderr, same_file_message, io.name);
        return false;
    }
    return true;
}

void report_lossage(const ArmourStreams &io)
{
    const int saved_errno = errno;
    const int error = PORT_GetError();
    std::fprintf(stderr, "%s: lossage: error=%d errno=%d\n", io.name, error, saved_errno);
}

// The last buffered bytes reach the output only here, so a failure to flush
// or close it fails the run like any other lost write.
bool close_streams(ArmourStreams &io)
{
    if (io.in && io.close_in)
        std::fclose(io.in);
    io.in = nullptr;
    if (!io.out)
        return true;
    const bool written = std::fflush(io.out) == 0 && !std::ferror(io.out);
    const bool closed = !io.close_out || std::fclose(io.out) == 0;
    io.out = nullptr;
    return written && closed;
}
