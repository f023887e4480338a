// Opening, choosing, checking and closing the streams of armorize and dearmor.
#include "armour_streams.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utilrename.h>
#include <secport.h>

#include "same_file.h"

namespace {

constexpr std::size_t output_buffer_size = 64 * 1024;
constexpr const char same_file_message[] = "%s: input and output are the same file\n";
constexpr const char unwritable_message[] = "%s: unable to open \"%s\" for writing\n";

// Whether the output is the file that is read: the input named, or standard
// input while none is.
bool output_is_input(const ArmourStreams &io)
{
    return same_open_file(io.in ? io.in : stdin, io.out);
}

// Empty the output that "-o" opened, as opening it for writing would have.
// Only a regular file is emptied, as with O_TRUNC: a terminal, pipe or device
// is left as it is.
bool empty_output(ArmourStreams &io)
{
    io.out_unemptied = false;
    struct stat sb;
    const int fd = fileno(io.out);
    return ::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || ::ftruncate(fd, 0) == 0;
}

// An output given up (replaced by a later "-o", or left by a failed run) ends
// up emptied like any file opened for writing, unless it is the input's file.
void settle_output(ArmourStreams &io)
{
    if (io.out && io.out_unemptied && !output_is_input(io))
        empty_output(io);
}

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

bool open_output(ArmourStreams &io, const char *file)
{
    if (io.in && names_open_file(file, io.in)) {
        std::fprintf(stderr, same_file_message, io.name);
        return false; // refused before it is touched
    }
    if (io.out) {
        settle_output(io);
        std::fclose(io.out); // nothing has been written to it yet
        io.out = nullptr;
    }
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    io.out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!io.out) {
        if (fd >= 0)
            ::close(fd);
        std::fprintf(stderr, unwritable_message, io.name, file);
        return false;
    }
    io.out_name = file;
    io.out_unemptied = true;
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
        return false; // the output is left as it was
    }
    if (io.out_unemptied && !empty_output(io)) {
        std::fprintf(stderr, unwritable_message, io.name, io.out_name);
        return false;
    }
    errno = saved_errno;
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
    settle_output(io);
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
