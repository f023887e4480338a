// What the ending of a run does with the destination at each stage.
#include "run_stage.h"

namespace {

// A failure leaves only a destination that holds all the mail (whole, when the
// inbox could not be emptied), so that its message tells the whole story and
// a run again finds no file in its way; a signal, which has no message, puts
// everything back as it was until the inbox has been emptied.
struct StageEnding {
    bool removed_on_failure;
    bool removed_on_signal;
};
constexpr StageEnding stage_endings[] = {
    /* nothing */ {false, false},
    /* destination_made */ {true, true},
    /* copying */ {true, true},
    /* copy_whole */ {false, true},
    /* inbox_emptied */ {false, false},
};

} // namespace

bool destination_goes(Stage stage, bool signalled)
{
    const StageEnding &ending = stage_endings[static_cast<int>(stage)];
    return signalled ? ending.removed_on_signal : ending.removed_on_failure;
}
