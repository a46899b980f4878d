// The program's entry: the standard files made safe, the settings and the
// previous state loaded, the arguments run, the state file written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "Diag.h"
#include "Platform.h"
#include "Run.h"
#include "Settings.h"
#include "StateFile.h"
#include "Usage.h"

namespace {

// The end of every run: a result line that could not be written fails it.
int end() {
    reportOutput();
    return exitStatus();
}

// One run at a time per program directory, from before the state is read
// until it is written or kept: a run that read the state while another
// wrote it would put back what the other recorded. A second run waits.
constexpr unsigned LOCK_WAIT_SECONDS = 300;
constexpr unsigned LOCK_QUIET_MSEC = 1000;  // said once it has waited this long

int lockProgramDirectory(const std::string& directory) {
    const std::string shown = directory.empty() ? rtHostPath("") : shownPath(directory.c_str());
    const int lock = rtOpenDirectoryLock(directory.c_str());
    int rc = lock < 0 ? -1 : rtTakeLock(lock, LOCK_QUIET_MSEC);
    if (rc != 0 && errno == ETIMEDOUT) {
        const long holder = rtLockHolder(lock);
        if (holder > 0) warn("waiting for the run of tolvane (pid %ld) in %s", holder, shown.c_str());
        else warn("waiting for the run of tolvane in %s", shown.c_str());
        rc = rtTakeLock(lock, LOCK_WAIT_SECONDS * 1000u - LOCK_QUIET_MSEC);
        if (rc != 0 && errno == ETIMEDOUT) {
            fail("the run of tolvane in %s did not end within %u minutes; nothing was done", shown.c_str(),
                 LOCK_WAIT_SECONDS / 60);
            rtUnlockDirectory(lock);
            return -2;
        }
    }
    if (rc == 0) return lock;
    const int err = errno;
    rtUnlockDirectory(lock);
    // A program directory that is not there holds no settings either.
    if (err != ENOENT && err != ENOTDIR)
        warn("cannot lock program directory %s against a second run: %s; this run goes on", shown.c_str(),
             reasonText(err).c_str());
    return -1;
}

int help(const char* option) {
    if (std::strcmp(option, "--version") == 0) {
        version();
    } else {
        banner();
        usage();
        moreUsage();
    }
    reportOutput();
    return exitStatus();
}

}  // namespace

int main(int argc, char** argv) {
    // Before any file is opened, so that none can stand in for them.
    if (rtOpenClosedStandardFiles() != 0) {
        fail("cannot open the null device for a closed standard input, output or error");
        return exitStatus();
    }
    rtFailWritesInsteadOfStopping();
    if (const char* option = helpSwitch(argc, argv)) return help(option);
    const bool quiet = asksForQuiet(argc, argv);
    if (!quiet) banner();

    // The program directory: the invocation path up to its last backslash.
    const std::string directory = directoryOf(argc > 0 && argv[0] ? argv[0] : "");
    const int lock = lockProgramDirectory(directory);
    if (lock == -2) return end();
    const Settings settings =
        loadSettings(directory, asksToExplain(argc, argv), asksForDryRun(argc, argv), quiet);
    // Without a state an automatic trigger finds nothing stored and fires
    // each time: archives at every boot, pushing the good ones out.
    if (runsAutomaticTrigger(argc, argv) && !namesAFile(settings.logFile))
        warn("LogFile is not set in %s: no state is kept, so each automatic trigger fires at every run (set "
             "LogFile=Tolvane.LOG)",
             settings.iniFile);
    StoredState previous;
    if (!loadState(settings, &previous)) {  // nothing is done that it could not record
        rtUnlockDirectory(lock);
        return end();
    }

    const Outcome outcome = runArguments(settings, previous, argc, argv);
    if (argc < 2) usage();
    flushOutput();

    const bool stateWritten = !onlyQueries(argc, argv) &&
                              writeStateFile(settings, outcome.state, outcome.switches.writeFailed, argc, argv);
    printExplanation(settings, outcome.explanation, outcome.switches, previous.mustSwitchOff,
                     outcome.state.mustSwitchOff, stateWritten);
    rtUnlockDirectory(lock);
    return end();
}
