// The program's run called in this process, over settings and a stored
// state that a test made.
#pragma once

#include <string>
#include <vector>

#include "Run.h"

namespace ts {

// The arguments (without the invocation path) run as the program runs them.
Outcome runInProcess(const Settings& settings, const StoredState& previous, std::vector<std::string> args);

}  // namespace ts
