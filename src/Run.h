// The run: the arguments handled one after another, left to right, over the
// settings and the stored state. The worker triggers measure meanwhile, each
// on a thread of its own started at the beginning, and are joined at their
// argument's place, where their verdict is applied: so what a run prints
// and stores never depends on which thread finishes first.
#pragma once

#include "Archive.h"
#include "Explain.h"
#include "Settings.h"
#include "StateFile.h"

// What a run leaves behind for the state file writer and /EXPLAIN.
struct Outcome {
    StoredState state;  // what the state file records
    SwitchLog switches;
    Explanation explanation;
};

Outcome runArguments(const Settings& settings, const StoredState& previous, int argc, char** argv);

// What the command line asks for beside the switches; each looks at every
// argument.
const char* helpSwitch(int argc, char** argv);  // the first of /?, -h, --help, --version
bool asksToExplain(int argc, char** argv);      // /EXPLAIN, --explain
bool asksForDryRun(int argc, char** argv);      // /DRYRUN, --dry-run, -n
bool asksForQuiet(int argc, char** argv);       // --quiet, -q, /QUIET
// /AUTOTIME, /AUTOSICO or /AUTOINI: a run that needs the state it keeps.
bool runsAutomaticTrigger(int argc, char** argv);
// A run of queries (/STATUS, /NARC:?), explained, quiet or rehearsed or not, records no state,
// so that a query never pushes the history out of the copies.
bool onlyQueries(int argc, char** argv);

// Stack of a worker thread. The walk recurses once per directory level, and
// the deepest tree that the walk's paths allow must fit with the host C
// library's own frames on top.
constexpr std::size_t WORKER_STACK = 8u << 20;
