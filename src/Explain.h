// /EXPLAIN and /DRYRUN: what each trigger measured and why it decided so.
// Each trigger gathers its own facts into its verdict; the run keeps them
// by topic in the order of the arguments, and they are printed once at the
// end, time first, then size and count, profiles, the switch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Archive.h"
#include "Diag.h"
#include "Settings.h"

enum class Topic { time, sizeCount, profiles, switching };  // the order they print in
constexpr int TOPICS = 4;

// The facts of one trigger, each escaped; nothing is kept unless the run
// explains.
struct Facts {
    bool kept = false;
    std::vector<std::string> lines;
    void add(const char* format, ...) TOLVANE_PRINTF(2, 3);
};

struct Explanation {
    std::vector<std::string> facts[TOPICS];
    void take(Topic topic, const Facts& found);
};

std::string percentText(std::int32_t hundredths);                   // "10.00 %"
std::string changeText(std::int64_t current, std::int64_t stored);  // "change +2.83 % (2 % counts)"

// The facts, then what the switch did: switched on, switched off because
// the previous run had switched on and nothing fired, or left alone. What
// is recorded for the next run is said only when the state file was
// written (in a dry run: would be).
void printExplanation(const Settings& settings, const Explanation& explanation, const SwitchLog& log,
                      const char* rmustSwitchOff, const char* mustSwitchOff, bool stateWritten);
