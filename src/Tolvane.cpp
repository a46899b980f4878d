// Entry and command dispatch.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "ProtoT.h"
#include "Tolvane.h"

namespace {

bool is(const char* argument, const char* option) { return compareIgnoringAsciiCase(argument, option) == 0; }

bool isOneOf(const char* argument, std::initializer_list<const char*> options) {
    for (const char* option : options)
        if (is(argument, option)) return true;
    return false;
}

// Anywhere on the command line; they change how the run reports, not what
// it does, so the dispatch passes over them.
const std::initializer_list<const char*> explainSwitches = {"/EXPLAIN", "--explain"};
const std::initializer_list<const char*> dryRunSwitches = {"/DRYRUN", "--dry-run", "-n"};

// The end of every run: a result line that could not be written fails it.
int end() {
    releasePathBuffers();
    reportOutput();
    return exitStatus();
}

// A help or version switch anywhere on the command line is all that the run
// does, and it reads and writes no file. The first one given decides.
const char* helpSwitch(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        for (const char* option : {"/?", "-h", "--help", "--version"})
            if (is(argv[i], option)) return option;
    return nullptr;
}

bool given(int argc, char** argv, std::initializer_list<const char*> options) {
    for (int i = 1; i < argc; ++i)
        if (isOneOf(argv[i], options)) return true;
    return false;
}

// A run of status queries, explained or rehearsed or not, records no state,
// so that a query never pushes the history out of the copies.
bool onlyQueries(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (!is(argv[i], "/STATUS") && !isOneOf(argv[i], explainSwitches) && !isOneOf(argv[i], dryRunSwitches))
            return false;
    return given(argc, argv, {"/STATUS"});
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
             std::strerror(err));
    return -1;
}

int help(const char* option) {
    if (is(option, "--version")) {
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
    banner();
    dryRun = given(argc, argv, dryRunSwitches);
    explaining = dryRun || given(argc, argv, explainSwitches);
    if (!allocPathBuffers()) {
        fail("cannot allocate the path buffers");
        return end();
    }
    initProgramState();

    // The program directory: the invocation path up to its last backslash.
    const std::string directory = directoryOf(argc > 0 && argv[0] ? argv[0] : "");
    const int lock = lockProgramDirectory(directory);
    if (lock == -2) return end();
    if (fitText(iniFile, PATH_BUF, directory.c_str(), SETTINGS_FILE_NAME)) {
        cutText(logFile, PATH_BUF, directory.c_str());
    } else {
        fail("program directory %s is too long for its settings file (at most %zu characters); no settings are read",
             directory.c_str(), PATH_BUF - 1);
        iniFile[0] = '\0';
        logFile[0] = '\0';
    }

    fnReadIniFile(nullptr);

    if (!fitText(archBaseFName, PATH_BUF, bootDrive, bootDir, archBaseFile)) {
        fail("archive control file path %s%s%s is longer than %zu characters; nothing is switched", bootDrive,
             bootDir, archBaseFile, PATH_BUF - 1);
        archBaseFName[0] = '\0';
    }
    if (!stateFileUsable()) {  // nothing is done that it could not record
        rtUnlockDirectory(lock);
        return end();
    }

    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (is(argument, "/ON")) {
            switchArchivingOn(TRUE);
        } else if (is(argument, "/OFF")) {
            switchArchivingOn(FALSE);
        } else if (is(argument, "/AUTOTIME")) {
            checkAutoTimeSwitch();
        } else if (is(argument, "/AUTOSICO")) {
            startWorker(threadedDirSizeEnded, checkAutoSizeCountSwitch, "size and count");
        } else if (is(argument, "/AUTOINI")) {
            startWorker(threadedIniCheckEnded, checkIniFiles, "profile");
        } else if (compareIgnoringAsciiCase(argument, "/NARC:", 6) == 0) {
            setNumArchives(argument);
        } else if (is(argument, "/STATUS")) {
            showArchiveStatus();
        } else if (isOneOf(argument, explainSwitches) || isOneOf(argument, dryRunSwitches)) {
            // taken before the dispatch
        } else {
            warn("ignoring unknown argument %s (--help lists the switches)", argument);
        }
    }

    if (argc < 2) usage();
    flushOutput();

    bool stateWritten = false;
    if (onlyQueries(argc, argv)) waitForWorkers();
    else stateWritten = writeLogFile(argc, argv) == 0;  // it waits for the workers
    printExplanation(stateWritten);
    rtUnlockDirectory(lock);
    return end();
}
