// Runs of the program in a process set up as a hostile caller would: through
// the shell, with standard files closed or redirected, a umask, a file-size
// limit; or as an unprivileged user, for whom permission bits count.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "DriveSupport.h"

namespace ts {

// Runs the program in the drive's directory as Drive::run does, through
// /bin/sh: the shell runs setup first ("umask 0200", "ulimit -f 0"), then
// execs the program with the redirections given (">&-", "2>&-", ">&7").
RunResult runThroughShell(const Drive& drive, const std::vector<std::string>& args, const std::string& setup,
                          const std::string& redirections, RunOptions options = RunOptions());

// Permission bits do not stop root from reading or writing, so as root a run
// that must meet them is made as the user nobody, over files that nobody
// owns. Without root, the run is the test's own user and nothing changes.
struct Unprivileged {
    Unprivileged();
    bool asRoot;
    int uid = -1;
    int gid = -1;
    // As root, gives everything under root (root itself included) to nobody.
    void ownTree(const std::string& root) const;
    // Whether that user can reach path at all: every directory above it must
    // let others through.
    bool canReach(const std::string& path) const;
    // options, made to run as that user.
    RunOptions options(RunOptions options = RunOptions()) const;
};

// One system call of a traced run, at its entry.
struct SystemCall {
    pid_t thread;
    long number;
    std::uint64_t args[6];
};

// A run traced system call by system call, its threads too: onEntry is
// called at the entry of each call, in the tracer's own thread, while the
// calling thread waits, so it may act on the file system or the process at
// that very moment. status is the exit status (128 + signal), or -1 with
// why where the host lets nobody trace the run.
struct TracedRun {
    int status = -1;
    std::string err;
    std::string why;
};
TracedRun runTraced(const Drive& drive, const std::vector<std::string>& args,
                    const std::function<void(const SystemCall&)>& onEntry);
// The NUL-terminated text at addr in the traced thread's memory.
std::string tracedText(pid_t thread, std::uint64_t addr);

// Reads what the child writes to standard error into *seen until text
// appears in it; false when the child ends or 60 seconds pass first.
bool errorShows(Child& child, const std::string& text, std::string* seen);

// The process holds a flock (its line in /proc/locks).
bool holdsLock(pid_t pid);
// The process waits, blocked in flock, for a lock that another holds (its
// line in /proc/locks): a wait in the kernel, not a look now and then.
bool blockedOnLock(pid_t pid);

// A run as Unprivileged that could not be made: the status the harness
// gives when it cannot change user or start the program.
bool notRun(const RunResult& r);

}  // namespace ts
