// The signals that end a run cleanly (SIGINT, SIGTERM, SIGHUP), and the
// worker's tie to its parent. The worker has no handler: it holds these
// signals blocked and looks at what is pending between steps, so that its
// clean-up runs on every ordinary interruption.
#ifndef SPOOLGRAB_ENDING_SIGNALS_H
#define SPOOLGRAB_ENDING_SIGNALS_H

#include <csignal>
#include <sys/types.h>

// Fills ending with the signals the worker looks for. One that the caller
// ignores (nohup ignores SIGHUP) stays ignored, in the worker as in the
// parent; SIGTERM is always among them, since it tells the worker that its
// parent is gone.
void choose_ending_signals(sigset_t &ending);

// The first signal of ending waiting to be looked at, or 0.
int pending_ending_signal(const sigset_t &ending);

// Waits a second, cut short by a signal of ending, which it takes. Returns
// that signal, or 0 when the second passed without one.
int wait_a_second_for_ending_signal(const sigset_t &ending);

// The worker must not outlive the process that started it: a caller told that
// the run ended must find nothing moving later. When the parent dies the
// worker gets SIGTERM, which it looks for like any ending signal. The kernel
// forgets this setting whenever the process's ids change, so it is made again
// after each change; a parent already gone counts as that signal.
void stay_tied_to_parent(pid_t parent_pid);

#endif
