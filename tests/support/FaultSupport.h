// Helpers of the fault and load tests: what a whole archive control file,
// state file and standard error are.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "DriveSupport.h"

namespace ts {

// "" when only the switch byte and the count byte differ between the two
// archive control files, and both hold values the program writes;
// otherwise what differs.
std::string archiveProblem(const std::string& original, const std::string& now);

struct StateFile {
    std::vector<std::string> args;             // arg00, arg01, ...
    std::map<std::string, std::string> values;  // every other key
};
// "" when text is a whole state file: the header box, CalledOn, the
// arguments in order, InitialisationFile, the three dates, the five
// numbers, MustSwitchOff last, every line ended by CR LF and nothing else.
// Otherwise the first thing wrong.
std::string stateFileProblem(const std::string& text, StateFile* parsed = nullptr);

// "" when every line on stderr is one of the program's diagnostics.
std::string stderrProblem(const std::string& err);

}  // namespace ts
