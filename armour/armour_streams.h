// The streams armorize and dearmor code between: opened from "-i" and "-o"
// in the order given, standard input and output otherwise, refused when they
// are one file, and finished so that no lost write passes for success.
#ifndef TOOLBELT_ARMOUR_STREAMS_H
#define TOOLBELT_ARMOUR_STREAMS_H

#include <cstdio>

struct ArmourStreams {
    const char *name = nullptr; // the program name that prefixes every message
    std::FILE *in = nullptr;
    bool close_in = true; // false for standard input, which is not closed
    std::FILE *out = nullptr;
    bool close_out = true; // false for standard output, which is not closed
};

// Open file with mode as the input, closing an earlier one first. False, with
// the reading message, when it cannot be opened.
bool open_input(ArmourStreams &io, const char *file, const char *mode);

// Open file with mode as the output, closing an earlier one first. False, with
// a message, when it is the input already open (refused before it is emptied)
// or cannot be opened.
bool open_output(ArmourStreams &io, const char *file, const char *mode);

// Standard input and output for what was not named, and a large buffer for an
// output that is no terminal. False, with a message, when input and output
// are one file (the output was named first, or a standard stream is
// redirected from or to it).
bool choose_streams(ArmourStreams &io);

// "<name>: lossage: error=<NSS code> errno=<errno>", errno read first.
void report_lossage(const ArmourStreams &io);

// Close the input, then flush and close the output (flush only for standard
// output). False when the output's last bytes could not be written.
bool close_streams(ArmourStreams &io);

#endif
