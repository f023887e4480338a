// The three locks every mail program takes on an inbox, in the order they take
// them: a flock, a whole-file fcntl write lock, and the dot-lock "INBOX.lock"
// in the folder that holds the inbox. The dot-lock is made, checked and
// removed through that folder's descriptor only, so that no later change to a
// folder or link named in the inbox's path can move it elsewhere; the
// program's group, when it is installed set-group-ID, is held for those calls
// alone.
#ifndef SPOOLGRAB_INBOX_LOCKS_H
#define SPOOLGRAB_INBOX_LOCKS_H

#include <csignal>
#include <cstddef>
#include <ctime>
#include <sys/types.h>

#include "group_switch.h"

constexpr std::size_t lock_entry_size = 4096;

// How a call on the locks ended.
enum class LockResult {
    done,               // the locks are held (or the dot-lock removed)
    failed,             // error says why; EAGAIN: a lock was still busy at the last attempt
    group_not_taken,    // the program's group could not be taken up for a dot-lock call
    group_not_given_up, // nor given up after one
    signalled,          // an ending signal came while waiting for a busy lock
};

struct LockOutcome {
    LockResult result = LockResult::done;
    int error = 0; // when failed
    int sig = 0;   // when signalled: the signal, already taken from the pending ones
};

struct InboxLocks {
    // Set by the caller: the inbox the locks are on. The caller opens both
    // descriptors; the inbox's is closed by close_locked_inbox.
    int folder_fd = -1; // the folder that holds the opened inbox, as an O_PATH descriptor
    int inbox_fd = -1;
    char dot_lock[lock_entry_size] = {}; // the dot-lock's entry in the folder

    // Kept by the calls below.
    bool flock_held = false;
    bool fcntl_held = false;
    // The dot-lock this run made, held open so that its inode number cannot
    // pass to another file while it is held: that number and the device tell
    // it from a lock another process put in its place.
    int dot_lock_fd = -1;
    dev_t dot_lock_dev = 0;
    ino_t dot_lock_ino = 0;
    timespec dot_lock_renewed{}; // when it was last touched (see lock_freshness.h)
    char temp_lock[lock_entry_size] = {}; // the entry the dot-lock is made under first
};

// Takes the three locks in order. When one is busy, those already taken are
// let go before waiting (a deliverer that holds the busy one may be waiting
// for them), then all are taken again in order: six rounds, a second apart,
// so that a stuck deliverer cannot hang the run. A signal of ending cuts the
// wait short. A folder that does not let the dot-lock be made, even with the
// group, gets none: the two locks on the inbox itself still hold. A folder on
// a full file system (or a file-size limit) gets an empty dot-lock, as some
// deliverers make it.
LockOutcome take_inbox_locks(InboxLocks &locks, RunIds &ids, const sigset_t &ending);

// Closes the inbox, which lets go of its flock and fcntl lock; the dot-lock
// stays until it is removed.
void close_locked_inbox(InboxLocks &locks);

// Removes the dot-lock this run made, and never one it did not make (one
// broken as stale by another process and taken again, say).
LockOutcome remove_own_dot_lock(InboxLocks &locks, RunIds &ids);

// On the way out after a failure or a signal: every lock this run holds goes,
// without a word, the dot-lock first, removed as remove_own_dot_lock removes it.
void release_inbox_locks_quietly(InboxLocks &locks, RunIds &ids);

#endif
