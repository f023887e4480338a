// Standard input, output and error held open before a program opens anything.
#ifndef TOOLBELT_STANDARD_DESCRIPTORS_H
#define TOOLBELT_STANDARD_DESCRIPTORS_H

// A program started with descriptor 0, 1 or 2 closed would give that number
// to the first file it opens, and what it means for a standard stream would
// land in that file or come from it. Each closed one is held on /dev/null,
// opened against its use (standard input for writing, output and error for
// reading), so that using the closed stream still fails as it would have.
// Returns false when that cannot be done; the caller then ends the run with
// its own failure status, before opening anything.
bool hold_standard_descriptors();

#endif
