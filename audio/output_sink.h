// Where libsndfile's writes for an output go: a callback set of its virtual
// I/O over a descriptor of the program's own, which records the first failed
// write or seek (libsndfile does not report those it makes while closing),
// holds what the open writes until the open has succeeded, and sends a pipe
// its bytes in order.
#ifndef TOOLBELT_OUTPUT_SINK_H
#define TOOLBELT_OUTPUT_SINK_H

#include <cstddef>

#include <sndfile.h>

// What libsndfile writes while it opens a file (a header, at most a few KiB)
// is held in the stage until the open has succeeded: a refused format leaves
// an existing file as it was, and creates none.
constexpr std::size_t output_stage_size = 8192;

enum class SinkMode {
    staging, // the open has not succeeded yet: writes go to the stage
    file,    // a regular file or device that seeks
    pipe,    // bytes leave in order and cannot be rewritten
};

struct OutputSink {
    SinkMode mode;
    int fd;                 // ours to close; -1 while there is none
    bool to_pipe;           // the descriptor is a pipe (staging ends in pipe mode)
    bool stream_header;     // on a pipe, the header is sent (false: it is completed at close, and left out)
    bool header_frame_left_out; // stream_header false: the header frame has been left out
    sf_count_t position;    // where the next write goes
    sf_count_t length;      // bytes the file holds
    sf_count_t max_bytes;   // the most bytes the file may hold; 0: no limit
    bool limit_passed;      // a write would have passed max_bytes
    int failed_errno;       // the first failure of a write or seek; 0 while all succeed
    unsigned char stage[output_stage_size];
};

// The callbacks, to be given the sink as their user data.
extern SF_VIRTUAL_IO output_sink_io;

// Ready sink for an open on fd (a pipe when to_pipe; -1: the file is made at
// the commit): nothing is written yet. stream_header false: the container's
// writer puts a header frame first, in the first write after the open, which
// it writes again in place at close (MP3's tag frame, which a stream of
// libsndfile's own leaves out); a pipe is sent neither.
void start_sink(OutputSink &sink, int fd, bool to_pipe, bool stream_header, sf_count_t max_bytes);

// Forget what a failed open wrote into the stage.
void reset_sink(void *sink);

// The open succeeded: the file is emptied and the staged header written in
// its place (on a pipe, sent).
void commit_stage(OutputSink &sink);

void record_failure(OutputSink &sink, int error);

#endif
