// The signals that end a run.
#include "ending_signals.h"

#include <cerrno>
#include <ctime>

namespace {

// Every signal whose default action ends the process, but SIGKILL. The ones
// a fault raises (SIGSEGV, SIGFPE, ...) are among them: sent by another
// process they wait to be looked at like the others, while a real fault
// still ends the process at once, since the kernel unblocks them then. The
// real-time signals, which also end a process, follow from SIGRTMIN to
// SIGRTMAX. SIGTERM is also what the worker gets when its parent dies.
constexpr int named_ending_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

void add_unless_ignored(sigset_t &ending, int sig)
{
    struct sigaction now {};
    if (sig == SIGTERM || (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN))
        sigaddset(&ending, sig);
}

} // namespace

void choose_ending_signals(sigset_t &ending)
{
    sigemptyset(&ending);
    for (int sig : named_ending_signals)
        add_unless_ignored(ending, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        add_unless_ignored(ending, sig);
}

int pending_ending_signal(const sigset_t &ending)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return 0;
    for (int sig = 1; sig <= SIGRTMAX; sig++)
        if (sigismember(&ending, sig) == 1 && sigismember(&pending, sig) == 1)
            return sig;
    return 0;
}

int wait_a_second_for_ending_signal(const sigset_t &ending)
{
    timespec now, until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 1;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left = {until.tv_sec - now.tv_sec, until.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec--;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0)
            return 0;
        int sig = sigtimedwait(&ending, nullptr, &left);
        if (sig > 0)
            return sig;
        if (errno != EINTR)
            return 0;
    }
}
