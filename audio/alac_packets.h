// libsndfile's ALAC encoder keeps its packets in a temporary file of its own,
// in TMPDIR, and copies them into the output as it closes it. Here that file
// is made in a private folder (under TMPDIR, else /tmp, else the output's own
// folder), kept open by a descriptor of ours with its name and folder gone,
// and given room before each write.
#ifndef TOOLBELT_ALAC_PACKETS_H
#define TOOLBELT_ALAC_PACKETS_H

#include <cstddef>

#include <sndfile.h>

constexpr int alac_max_channels = 8;

// Whether format's encoding is ALAC.
bool is_alac(int format);

struct AlacPackets {
    int fd;                   // the packet file; -1: none
    int format;
    int channels;
    sf_count_t write_samples; // the most samples one write gives the encoder
};

// Open the output through io with the packet file in a private folder, trying
// each folder in turn; reset is called between tries, to forget what a try
// wrote. On failure, null with the reason in error_text: libsndfile's, or the
// folders tried and why each could not be used.
SNDFILE *open_with_packet_folder(AlacPackets &packets, const char *output_path, SF_INFO &info, SF_VIRTUAL_IO &io,
                                 void *user, void (*reset)(void *user), char *error_text, std::size_t error_size);

// Prove room in the packet file for the next write, under the file-size
// limit, the disk and its quota: 0, or the errno of what refuses it (EFBIG
// for the limit).
int make_packet_room(const AlacPackets &packets);

void close_packet_file(AlacPackets &packets);

#endif
