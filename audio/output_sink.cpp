// libsndfile's virtual I/O over a descriptor of the program's own: every
// failed write and seek recorded, the open's header staged, a pipe's bytes
// sent in order.
#include "output_sink.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void record_limit_passed(OutputSink &sink)
{
    sink.limit_passed = sink.failed_errno == 0 || sink.limit_passed;
    record_failure(sink, EFBIG);
}

// A pipe's length is unknown to the formats that write one: they put that in
// their header (an AU file's "unknown size") instead of a length that the
// pipe could never have corrected. A container that completes its header at
// close (MP3's tag frame) needs a length all the same; the stream leaves that
// header out.
sf_count_t sink_length(void *user)
{
    const OutputSink &sink = *static_cast<OutputSink *>(user);
    return sink.to_pipe && sink.stream_header ? -1 : sink.length;
}

// The target stays 64 bits wide up to lseek, which takes it only where
// off_t holds it.
bool seek_descriptor(OutputSink &sink, sf_count_t target)
{
    if (target > std::numeric_limits<off_t>::max()) {
        record_failure(sink, EOVERFLOW);
        return false;
    }
    if (lseek(sink.fd, static_cast<off_t>(target), SEEK_SET) < 0) {
        record_failure(sink, errno);
        return false;
    }
    return true;
}

sf_count_t sink_seek(sf_count_t offset, int whence, void *user)
{
    OutputSink &sink = *static_cast<OutputSink *>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? sink.position : sink.length;
    const sf_count_t target = base + offset;
    if (target < 0) {
        record_failure(sink, EINVAL);
        return -1;
    }
    if (sink.mode == SinkMode::file && target != sink.position && !seek_descriptor(sink, target))
        return -1;
    sink.position = target;
    return target;
}

// Opened for writing only: libsndfile reads nothing back from a file it writes.
sf_count_t sink_read(void *, sf_count_t, void *)
{
    return 0;
}

sf_count_t write_all(OutputSink &sink, const unsigned char *data, sf_count_t bytes)
{
    sf_count_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::write(sink.fd, data + done, static_cast<std::size_t>(bytes - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            record_failure(sink, n < 0 ? errno : EIO);
            break;
        }
        done += n;
    }
    return done;
}

sf_count_t sink_write(const void *data, sf_count_t bytes, void *user)
{
    OutputSink &sink = *static_cast<OutputSink *>(user);
    const unsigned char *from = static_cast<const unsigned char *>(data);
    if (sink.max_bytes != 0 && sink.position + bytes > sink.max_bytes) {
        record_limit_passed(sink);
        return 0;
    }
    sf_count_t done = 0;
    switch (sink.mode) {
    case SinkMode::staging:
        // A header larger than the stage fails the open rather than touching the file.
        if (sink.position + bytes > static_cast<sf_count_t>(output_stage_size)) {
            record_failure(sink, EFBIG);
            return 0;
        }
        std::memcpy(sink.stage + sink.position, from, static_cast<std::size_t>(bytes));
        done = bytes;
        break;
    case SinkMode::pipe: {
        // What has left cannot be rewritten: a header's sizes, corrected as
        // the file closes, stay as the stream began (unknown), as for any
        // stream. Nothing can be skipped either.
        if (sink.position > sink.length) {
            record_failure(sink, ESPIPE);
            return 0;
        }
        const sf_count_t behind = sink.length - sink.position;
        const sf_count_t dropped = behind < bytes ? behind : bytes;
        if (!sink.stream_header && !sink.header_frame_left_out && sink.position == sink.length) {
            sink.header_frame_left_out = true; // counted as gone
            done = bytes;
            break;
        }
        done = dropped + write_all(sink, from + dropped, bytes - dropped);
        break;
    }
    case SinkMode::file:
        done = write_all(sink, from, bytes);
        break;
    }
    sink.position += done;
    if (sink.position > sink.length)
        sink.length = sink.position;
    return done;
}

sf_count_t sink_tell(void *user)
{
    return static_cast<OutputSink *>(user)->position;
}

} // namespace

SF_VIRTUAL_IO output_sink_io{sink_length, sink_seek, sink_read, sink_write, sink_tell};

void record_failure(OutputSink &sink, int error)
{
    if (sink.failed_errno == 0)
        sink.failed_errno = error;
}

void start_sink(OutputSink &sink, int fd, bool to_pipe, bool stream_header, sf_count_t max_bytes)
{
    sink.mode = SinkMode::staging;
    sink.fd = fd;
    sink.to_pipe = to_pipe;
    sink.stream_header = stream_header;
    sink.header_frame_left_out = false;
    sink.max_bytes = max_bytes;
    reset_sink(&sink);
}

void reset_sink(void *user)
{
    OutputSink &sink = *static_cast<OutputSink *>(user);
    sink.position = sink.length = 0;
    sink.limit_passed = false;
    sink.failed_errno = 0;
}

void commit_stage(OutputSink &sink)
{
    struct stat st{};
    sink.mode = sink.to_pipe ? SinkMode::pipe : SinkMode::file;
    if (fstat(sink.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(sink.fd, 0) != 0)
        record_failure(sink, errno);
    const sf_count_t staged = sink.length;
    const sf_count_t sent = write_all(sink, sink.stage, staged);
    if (sink.mode == SinkMode::pipe) {
        sink.length = sent;
        if (sink.position > sink.length)
            record_failure(sink, ESPIPE);
    } else if (sent == staged && sink.position != staged) {
        seek_descriptor(sink, sink.position);
    }
}
