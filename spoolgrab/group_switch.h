// The ids a run starts with, the switch between the user's own group and the
// program's (when it is installed set-group-ID), and the worker's tie to its
// parent, which the kernel forgets at every change of ids.
#ifndef SPOOLGRAB_GROUP_SWITCH_H
#define SPOOLGRAB_GROUP_SWITCH_H

#include <cerrno>
#include <sys/types.h>

// Whether the group could always be switched as asked.
enum class GroupTrouble {
    none,
    not_taken,    // the program's group could not be taken up
    not_given_up, // nor given up again after a call made with it
};

struct RunIds {
    pid_t parent_pid = 0;     // the worker's parent, which it stays tied to
    gid_t real_gid = 0;       // the user's own group
    gid_t privileged_gid = 0; // the program's group, the one that may write the spool
    GroupTrouble trouble = GroupTrouble::none;
};

// Records the real and the effective group, as the program was started.
void record_ids(RunIds &ids);

// The worker gives up for good any set-user-ID identity and, until it asks for
// it, the program's group. Returns false when either could not be given up.
bool drop_privileges(RunIds &ids);

// Switches the effective group to gid, keeping the tie to the parent. Returns
// false when the system refused.
bool switch_group(RunIds &ids, gid_t gid);

// Makes one call with the program's group, given up again at once. Returns
// what the call returned, with its errno. When the group cannot be switched
// that is recorded, and from then on calls are made with the group as it
// stands, never switched again: the run ends on the trouble, but what it made
// can still be cleared away.
template <typename Call>
int with_group(RunIds &ids, Call call)
{
    if (ids.trouble == GroupTrouble::none && !switch_group(ids, ids.privileged_gid))
        ids.trouble = GroupTrouble::not_taken;
    int result = call();
    int error = errno;
    if (ids.trouble == GroupTrouble::none && !switch_group(ids, ids.real_gid))
        ids.trouble = GroupTrouble::not_given_up;
    errno = error;
    return result;
}

// The worker must not outlive the process that started it: a caller told that
// the run ended must find nothing moving later. When the parent dies the
// worker gets SIGTERM, which it looks for like any ending signal. A parent
// already gone counts as that signal.
void stay_tied_to_parent(pid_t parent_pid);

#endif
