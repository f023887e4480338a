// The signals that end a run cleanly, and the worker's tie to its parent.
#include "ending_signals.h"

#include <cerrno>
#include <ctime>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// SIGTERM is also what the worker gets when its parent dies.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

void choose_ending_signals(sigset_t &ending)
{
    sigemptyset(&ending);
    for (int sig : ending_signals) {
        struct sigaction now {};
        if (sig == SIGTERM || (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN))
            sigaddset(&ending, sig);
    }
}

int pending_ending_signal(const sigset_t &ending)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return 0;
    for (int sig : ending_signals)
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

void stay_tied_to_parent(pid_t parent_pid)
{
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent_pid)
        raise(SIGTERM);
}
