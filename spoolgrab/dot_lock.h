// The dot-lock beside an inbox, as the system's mail programs make it: the
// file "INBOX.lock" in the inbox's folder, holding the process id of its maker
// as decimal text and a newline.
#ifndef SPOOLGRAB_DOT_LOCK_H
#define SPOOLGRAB_DOT_LOCK_H

#include <cstddef>
#include <sys/types.h>

// Writes into out the dot-lock's entry for the inbox's entry (no slash in it).
// Returns false when it does not fit in size bytes.
bool dot_lock_name(const char *entry, char *out, std::size_t size);

// Writes the text a dot-lock made by process pid holds; returns its length,
// or 0 when it does not fit.
std::size_t dot_lock_text(pid_t pid, char *out, std::size_t size);

// The process id that the n bytes read from a dot-lock name, or 0 when they
// name none (empty, as some deliverers leave it, or anything but a positive
// decimal number with white space around it).
pid_t dot_lock_owner(const char *text, std::size_t n);

#endif
