// What the core tells those who watch it after each change: what kind of
// change, which controller, and which of its signals.
#pragma once

#include <string>

#include "app/output_mask.h"

enum class ChangeKind {
    wanted,       // what controllers should show: a request, a timer's edge, the panel's walk
    taken,        // a controller took a report
    controllers,  // a controller came, went, opened, failed, or was named anew
    outside,      // a front end's own view (DMX's sources, MAME's game)
    ended,        // the end: every controller took its last state, or was given up
};

struct ChangeNotice {
    ChangeKind kind = ChangeKind::wanted;
    // wanted: the name a request addressed (empty: every controller), or the
    // controller whose signals a timer's edge changed; taken: the controller;
    // controllers: the controller, or empty after a look at all of them;
    // outside, ended: empty.
    std::string controller;
    OutputMask signals = 0;  // wanted, taken: the signals that may have changed
};
