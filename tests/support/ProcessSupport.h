// Runs of the program in a process set up as a hostile caller would: through
// the shell, with standard files closed or redirected, a umask, a file-size
// limit; or as an unprivileged user, for whom permission bits count.
#pragma once

#include <string>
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

// A run as Unprivileged that could not be made: the status the harness
// gives when it cannot change user or start the program.
bool notRun(const RunResult& r);

}  // namespace ts
