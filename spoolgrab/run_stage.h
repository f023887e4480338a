// How far a run has got, which says what its ending must undo.
#ifndef SPOOLGRAB_RUN_STAGE_H
#define SPOOLGRAB_RUN_STAGE_H

enum class Stage {
    nothing,          // no destination yet
    destination_made, // created, nothing in it: the locks are being taken
    copying,          // under the locks, being written, synced and closed
    copy_whole,       // synced and closed: the inbox is still full
    inbox_emptied,    // (or, with -p, past the last chance to undo): the mail is the destination's
};

// Whether a run that ends at stage, by a signal or by a failure, removes the
// destination it made.
bool destination_goes(Stage stage, bool signalled);

#endif
