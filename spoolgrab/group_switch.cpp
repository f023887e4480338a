// The run's ids, the switch of its group, and the worker's tie to its parent.
#include "group_switch.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

void record_ids(RunIds &ids)
{
    ids.real_gid = getgid();
    ids.privileged_gid = getegid();
}

bool drop_privileges(RunIds &ids)
{
    if (setuid(getuid()) != 0 || setregid(static_cast<gid_t>(-1), ids.real_gid) != 0)
        return false;
    stay_tied_to_parent(ids.parent_pid);
    return true;
}

bool switch_group(RunIds &ids, gid_t gid)
{
    if (ids.real_gid == ids.privileged_gid)
        return true; // nothing to switch, and no tie lost
    if (setregid(static_cast<gid_t>(-1), gid) != 0)
        return false;
    stay_tied_to_parent(ids.parent_pid);
    return true;
}

void stay_tied_to_parent(pid_t parent_pid)
{
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent_pid)
        raise(SIGTERM);
}
