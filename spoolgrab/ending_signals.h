// The signals that end a run. The worker has no handler: it holds every
// signal blocked whose default action would end it (all but SIGKILL, which
// cannot be blocked), and looks at what is pending between steps, so that its
// clean-up runs however an ordinary interruption comes: Ctrl-C or Ctrl-\, a
// closed terminal, a time limit, a closed pipe, a timer, a signal of the
// user's own.
#ifndef SPOOLGRAB_ENDING_SIGNALS_H
#define SPOOLGRAB_ENDING_SIGNALS_H

#include <csignal>

// Fills ending with the signals the worker looks for. One that the caller
// ignores (nohup ignores SIGHUP, many callers SIGPIPE) stays ignored, in the
// worker as in the parent; SIGTERM is always among them, since it tells the
// worker that its parent is gone.
void choose_ending_signals(sigset_t &ending);

// The first signal of ending waiting to be looked at, or 0.
int pending_ending_signal(const sigset_t &ending);

// Waits a second, cut short by a signal of ending, which it takes. Returns
// that signal, or 0 when the second passed without one.
int wait_a_second_for_ending_signal(const sigset_t &ending);

#endif
