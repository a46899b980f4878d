// What every trigger returns to the run: its calls of the automatic switch
// in their order, the facts /EXPLAIN prints, and its warnings and failures;
// the run applies them at the trigger's argument's place. Each trigger's
// own verdict adds its measures and what it would store.
#pragma once

#include <vector>

#include "Diag.h"
#include "Explain.h"
#include "Platform.h"

struct Verdict {
    std::vector<BOOL> calls;        // each call of the automatic switch: TRUE when it fired
    bool switchOnDirectly = false;  // the profile trigger's reset step
    Facts facts;
    Messages messages;
};
