// Sound files written through descriptors of the program's own: nothing
// created or emptied before the open has succeeded, no more audio than the
// header can describe, and every failure of a write, a seek or the close told.
#include "sound_output.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "audio_common.h"
#include "codec_memory.h"

namespace {

// Containers that libsndfile writes by the file's name: SVX and MPC2K carry it
// in their header, SD2 writes its resource fork to a second file named after
// it. Only an open by name gives libsndfile that name.
constexpr std::array<int, 3> self_naming_containers{SF_FORMAT_SVX, SF_FORMAT_MPC2K, SF_FORMAT_SD2};

// Containers that libsndfile accepts on a pipe although their stream is of no
// use: SDS gives its length only in the header it completes last, so a stream
// says it holds nothing. They are refused in libsndfile's own words.
constexpr std::array<int, 1> unstreamable_containers{SF_FORMAT_SDS};
constexpr char no_pipe_write[] = "Error : this file format does not support pipe write.";

// Containers whose writer leaves room at the front for a header it completes
// at close (MP3's tag frame with the frame count), which libsndfile leaves
// out of a stream: a stream of them begins with the audio.
constexpr std::array<int, 1> header_completed_at_close{SF_FORMAT_MPEG};

// Whether format's container is in list.
template <std::size_t N> bool in(const std::array<int, N> &list, int format)
{
    for (int container : list)
        if ((format & SF_FORMAT_TYPEMASK) == container)
            return true;
    return false;
}

void system_error_text(char (&text)[output_error_size], int error)
{
    std::snprintf(text, sizeof text, "System error : %s.", std::strerror(error));
}

void library_error_text(char (&text)[output_error_size])
{
    std::snprintf(text, sizeof text, "%s", sf_strerror(nullptr));
}

void limit_text(char (&text)[output_error_size], const SizeLimit &limit)
{
    if (limit.max_bytes != 0)
        std::snprintf(text, sizeof text, "Error : %s files hold at most %lld bytes; W64, RF64 and CAF hold more.",
                      limit.name, static_cast<long long>(limit.max_bytes));
    else
        std::snprintf(text, sizeof text, "Error : %s files hold at most %lld frames; W64, RF64 and CAF hold more.",
                      limit.name, static_cast<long long>(limit.max_frames));
}

// A failure in the packet file that no room prevents (a read error as the
// packets are copied, say) leaves packets out of the closed file, unreported.
// Whether it holds every frame written to it.
bool holds_every_frame(const SoundOutput &out, sf_count_t written, char (&error_text)[output_error_size])
{
    if (!is_alac(out.format) || out.sink.to_pipe)
        return true;
    SF_INFO info{};
    SNDFILE *back = sf_open(out.path, SFM_READ, &info);
    if (back != nullptr)
        sf_close(back);
    if (back != nullptr && info.frames == written)
        return true;
    std::snprintf(error_text, sizeof error_text, "Only %lld of %lld frames reached the file.",
                  back != nullptr ? static_cast<long long>(info.frames) : 0LL, static_cast<long long>(written));
    return false;
}

// Whether expected_frames frames, after a header of header_bytes, fit what
// the container can describe once closed; the frames the output may reach
// are kept for the checks of each write.
bool fits_header_limit(SoundOutput &out, sf_count_t expected_frames, sf_count_t header_bytes,
                       char (&error_text)[output_error_size])
{
    const HeaderLimitCheck check = check_header_limit(out.format, out.channels, expected_frames, header_bytes);
    if (!check.fits) {
        limit_text(error_text, *check.limit);
        return false;
    }
    out.max_frames = check.max_frames;
    return true;
}

void close_descriptor(SoundOutput &out)
{
    if (out.sink.fd >= 0)
        ::close(out.sink.fd);
    out.sink.fd = -1;
}

// Whether libsndfile writes the format to a pipe at all, asked on a pipe of
// the program's own: nothing reaches the output while it decides.
bool library_streams(SF_INFO info, char (&error_text)[output_error_size])
{
    if (in(unstreamable_containers, info.format)) {
        std::snprintf(error_text, sizeof error_text, "%s", no_pipe_write);
        return false;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        system_error_text(error_text, errno);
        return false;
    }
    SNDFILE *trial = sf_open_fd(ends[1], SFM_WRITE, &info, SF_FALSE);
    if (trial == nullptr)
        library_error_text(error_text);
    else
        sf_close(trial);
    ::close(ends[0]);
    ::close(ends[1]);
    return trial != nullptr;
}

// Containers written by name: libsndfile's check decides (an open without the
// name would not do for a trial, SD2's writing a resource fork into the
// working folder), which for these refuses all that their open does. The
// header's size is not known in advance: it is counted as the stage's.
bool open_by_name(SoundOutput &out, SF_INFO &info, sf_count_t expected_frames,
                  char (&error_text)[output_error_size])
{
    close_descriptor(out);
    if (!fits_header_limit(out, expected_frames, output_stage_size, error_text))
        return false;
    out.file = sf_open(out.path, SFM_WRITE, &info);
    if (out.file == nullptr) {
        library_error_text(error_text);
        return false;
    }
    out.open = OutputOpen::by_name;
    return true;
}

SNDFILE *open_into_stage(SoundOutput &out, SF_INFO &info, char (&error_text)[output_error_size])
{
    if (is_alac(info.format)) {
        out.packets.format = info.format;
        out.packets.channels = info.channels;
        return open_with_packet_folder(out.packets, out.path, info, output_sink_io, &out.sink, reset_sink,
                                       error_text, sizeof error_text);
    }
    SNDFILE *file = sf_open_virtual(&output_sink_io, SFM_WRITE, &info, &out.sink);
    if (file == nullptr)
        library_error_text(error_text);
    return file;
}

// Everything else: libsndfile opens the output into the stage; only once it
// has accepted the format, and the header can describe the audio, is the file
// created (through a symbolic link too) or emptied, and the header written.
bool open_staged(SoundOutput &out, SF_INFO &info, sf_count_t expected_frames, char (&error_text)[output_error_size])
{
    SF_INFO tried = info;
    if ((out.file = open_into_stage(out, tried, error_text)) == nullptr)
        return false;
    bool ok = true;
    if (out.sink.failed_errno != 0) { // a header larger than the stage
        system_error_text(error_text, out.sink.failed_errno);
        ok = false;
    } else if (!fits_header_limit(out, expected_frames, out.sink.length, error_text)) {
        ok = false;
    } else if (out.sink.fd < 0 && (out.sink.fd = ::open(out.path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) < 0) {
        system_error_text(error_text, errno);
        ok = false;
    }
    if (!ok) {
        sf_close(out.file);
        out.file = nullptr;
        close_packet_file(out.packets);
        return false;
    }
    info = tried;
    commit_stage(out.sink);
    out.open = OutputOpen::virtual_io;
    return true;
}

sf_count_t library_write(SNDFILE *file, const int *frames, sf_count_t count) { return sf_writef_int(file, frames, count); }
sf_count_t library_write(SNDFILE *file, const short *frames, sf_count_t count) { return sf_writef_short(file, frames, count); }
sf_count_t library_write(SNDFILE *file, const double *frames, sf_count_t count) { return sf_writef_double(file, frames, count); }

// Some encoders return the full count from a short write: the record of the
// I/O and libsndfile's error state are checked after every write.
template <typename Sample> bool write_checked(SoundOutput &out, const Sample *frames, sf_count_t count)
{
    if (out.max_frames != 0 && out.frames + count > out.max_frames) {
        out.frame_limit_passed = out.sink.failed_errno == 0;
        record_failure(out.sink, EFBIG);
        return false;
    }
    if (coded_by_allocating_library(out.format) && !codec_memory_available(out.channels)) {
        record_failure(out.sink, ENOMEM);
        return false;
    }
    if (library_write(out.file, frames, count) != count)
        return false;
    out.frames += count;
    if (out.packets.fd >= 0 && out.sink.failed_errno == 0)
        if (const int error = make_packet_room(out.packets))
            record_failure(out.sink, error);
    return out.sink.failed_errno == 0 && sf_error(out.file) == SF_ERR_NO_ERROR;
}

} // namespace

bool open_sound_output(SoundOutput &out, const char *path, SF_INFO &info, sf_count_t write_samples,
                       sf_count_t expected_frames, char (&error_text)[output_error_size])
{
    out.file = nullptr;
    out.open = OutputOpen::closed;
    std::snprintf(out.path, sizeof out.path, "%s", path);
    out.format = info.format;
    out.channels = info.channels;
    out.frames = out.max_frames = 0;
    out.frame_limit_passed = false;
    out.limit = size_limit_of(info.format);
    out.packets = AlacPackets{-1, info.format, info.channels, write_samples};
    if (is_alac(info.format) && info.channels > alac_max_channels) {
        std::snprintf(error_text, sizeof error_text, "Error : ALAC holds at most %d channels.", alac_max_channels);
        return false;
    }
    // An existing file, pipe or device is opened as it is: nothing is
    // emptied or created yet.
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
        system_error_text(error_text, errno);
        return false;
    }
    // A pipe or terminal takes the formats that libsndfile writes without
    // going back, through the program's own writes all the same.
    const bool to_pipe = fd >= 0 && lseek(fd, 0, SEEK_CUR) < 0;
    start_sink(out.sink, fd, to_pipe, !in(header_completed_at_close, info.format),
               out.limit != nullptr ? out.limit->max_bytes : 0);
    if (to_pipe) {
        if (!library_streams(info, error_text) || !open_staged(out, info, expected_frames, error_text)) {
            close_descriptor(out);
            return false;
        }
        return true;
    }
    if (in(self_naming_containers, info.format) && sf_format_check(&info))
        return open_by_name(out, info, expected_frames, error_text);
    if (!open_staged(out, info, expected_frames, error_text)) {
        close_descriptor(out);
        return false;
    }
    return true;
}

bool sound_output_is_open(const SoundOutput &out)
{
    return out.open != OutputOpen::closed;
}

void clip_output_doubles(SoundOutput &out)
{
    sf_command(out.file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

bool write_frames(SoundOutput &out, const int *frames, sf_count_t count) { return write_checked(out, frames, count); }
bool write_frames(SoundOutput &out, const short *frames, sf_count_t count) { return write_checked(out, frames, count); }
bool write_frames(SoundOutput &out, const double *frames, sf_count_t count) { return write_checked(out, frames, count); }

void sound_output_error(const SoundOutput &out, char (&error_text)[output_error_size])
{
    if ((out.frame_limit_passed || out.sink.limit_passed) && out.limit != nullptr)
        limit_text(error_text, *out.limit);
    else if (out.sink.failed_errno != 0)
        system_error_text(error_text, out.sink.failed_errno);
    else
        std::snprintf(error_text, sizeof error_text, "%s", sf_strerror(out.file));
}

bool close_sound_output(SoundOutput &out, char (&error_text)[output_error_size])
{
    // Opened by name, libsndfile writes the header again when it closes the
    // file, but a failure of that write never reaches sf_close's result: write
    // it now, where a failure shows.
    if (out.open == OutputOpen::by_name) {
        sf_command(out.file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        if (sf_error(out.file) != SF_ERR_NO_ERROR) {
            sound_output_error(out, error_text);
            sf_close(out.file);
            out.file = nullptr;
            out.open = OutputOpen::closed;
            return false;
        }
    }
    SF_INFO written{};
    sf_command(out.file, SFC_GET_CURRENT_SF_INFO, &written, sizeof written);
    const int error = sf_close(out.file);
    const int close_errno = errno;
    out.file = nullptr;
    out.open = OutputOpen::closed;
    close_packet_file(out.packets);
    bool ok = true;
    if (out.sink.failed_errno != 0) {
        sound_output_error(out, error_text);
        ok = false;
    } else if (error != 0) {
        char text[close_error_size];
        close_error_text(text, error, close_errno);
        std::snprintf(error_text, sizeof error_text, "%s", text);
        ok = false;
    }
    if (out.sink.fd >= 0) {
        if (::close(out.sink.fd) != 0 && ok) {
            system_error_text(error_text, errno);
            ok = false;
        }
        out.sink.fd = -1;
    }
    return ok && holds_every_frame(out, written.frames, error_text);
}

void saturate(double *samples, sf_count_t count)
{
    // Only a sample whose value changes is stored: one stored back as it was
    // read would pass through the floating-point unit, which need not keep
    // its bits.
    for (sf_count_t i = 0; i < count; i++) {
        const double v = samples[i];
        if (v > 1.0)
            samples[i] = 1.0;
        else if (v < -1.0)
            samples[i] = -1.0;
        else if (v != v)
            samples[i] = 0.0;
    }
}
