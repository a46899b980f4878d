/*
 * Builds an argument vector in memory behind a fixed program name and hands it to runArguments(),
 * starting no process.
 */
#include "RunSupport.h"

namespace ts {

Outcome runInProcess(const Settings& settings, const StoredState& previous, std::vector<std::string> args) {
    std::string program = "tolvane";
    std::vector<char*> argv = {&program[0]};
    for (std::string& a : args) argv.push_back(&a[0]);
    return runArguments(settings, previous, static_cast<int>(argv.size()), argv.data());
}

}  // namespace ts
