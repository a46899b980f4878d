// The archive control file: the switch byte, the archive count byte, and
// the automatic switch with its switch-off memory. The only room that
// writes the system file; every access opens the file, makes it writable
// for the access and read-only again, and closes it. Called from the run,
// in the order of the arguments.
#pragma once

#include <cstdint>
#include <string>

#include "Platform.h"
#include "Settings.h"

constexpr std::uint32_t ARCHIVE_COUNT_DISTANCE = 8;  // count byte after switch byte

// What the switches of one run did, for the state file and /EXPLAIN.
struct SwitchLog {
    int autoCalls = 0;              // calls of the automatic switch
    bool anyFired = false;          // one of them fired
    bool directOn = false;          // the profile trigger's reset step switched on
    bool switchNotWritten = false;  // a write of the switch byte failed
    bool writeFailed = false;       // a write of the switch or the count byte failed
    // A call that fired wins its run, and so does the reset step.
    bool won() const { return anyFired || directOn; }
};

// /ON and /OFF: exactly 1 switches on.
std::int32_t switchArchivingOn(const Settings& settings, BOOL switchOn, SwitchLog& log);
// /NARC:x, the whole argument.
void setNumArchives(const Settings& settings, const char* parmString, SwitchLog& log);
// The automatic switch: on when the trigger fired; off when the previous
// run had switched on (rmustSwitchOff "True") and no call of this run has
// fired. mustSwitchOff is what the run records.
void switchArchivingAutoOn(const Settings& settings, BOOL switchOn, const char* rmustSwitchOff,
                           char (&mustSwitchOff)[SWITCH_BUF], SwitchLog& log);
// The profile trigger's reset step: on, and counted as a call that fired.
// False when its switch byte was not written.
bool switchOnDirectly(const Settings& settings, char (&mustSwitchOff)[SWITCH_BUF], SwitchLog& log);
// /STATUS: prints the switch and the count byte, changing nothing.
void showArchiveStatus(const Settings& settings);

// Why the archive control file cannot be used (ArchiveMessages.cpp): each
// reports a failure that leads to the fix.
std::string archiveNamed(const Settings& settings);  // its OS/2 path and its host path
void failNoArchivePath(const Settings& settings);    // no path: the settings file, or its keys
void failArchiveOpen(const Settings& settings, int err, bool reading);
void failArchiveNotRegular(const Settings& settings);
