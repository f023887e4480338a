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
    const char *out_name = nullptr; // as named by "-o"
    bool out_unemptied = false;     // opened, but not emptied yet
};

// Open file with mode as the input, closing an earlier one first. False, with
// the reading message, when it cannot be opened.
bool open_input(ArmourStreams &io, const char *file, const char *mode);

// Open file as the output, closing an earlier one first: created if missing,
// but not emptied until the input is known (choose_streams), so that an output
// that turns out to be the input's file is refused untouched. False, with a
// message, when it is the input already open or cannot be opened.
bool open_output(ArmourStreams &io, const char *file);

// Standard input and output for what was not named, and a large buffer for an
// output that is no terminal. False, with a message and the output left as it
// was, when input and output are one file (the output was named first, or
// standard input is redirected from it, or standard output to the input);
// otherwise the output is emptied here.
bool choose_streams(ArmourStreams &io);

// "<name>: lossage: error=<NSS code> errno=<errno>", errno read first.
void report_lossage(const ArmourStreams &io);

// Close the input, then flush and close the output (flush only for standard
// output). False when the output's last bytes could not be written. A named
// output that a failed run left unemptied is emptied now, as if it had been
// opened for writing, unless it is the input's file.
bool close_streams(ArmourStreams &io);

#endif
