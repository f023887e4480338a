// The dot-lock kept fresh while it is held. Other lockers clear a dot-lock
// that names no process (or one they cannot see, over the network) once it has
// not been touched for five minutes; a long move, or one stopped and resumed,
// would lose its lock so. The holder touches it at least every half minute
// between pieces, and once more just before it acts on what the lock
// protects, then checks that the lock's name still leads to the lock it made.
#ifndef SPOOLGRAB_LOCK_FRESHNESS_H
#define SPOOLGRAB_LOCK_FRESHNESS_H

#include "inbox_locks.h"

// Touches the dot-lock this run holds (its times set to now, through the
// descriptor it holds), and notes when. Nothing when it holds none.
void renew_dot_lock(InboxLocks &locks);

// Renews the dot-lock when half a minute or more has passed since it was last
// touched, by the clock that counts a suspended machine's time too.
void keep_dot_lock_fresh(InboxLocks &locks);

// Whether the dot-lock's name in the inbox's folder still leads to the lock
// this run made and holds open (true when it holds none): false once another
// locker has cleared it, whatever it put in its place.
bool dot_lock_still_ours(const InboxLocks &locks);

#endif
