// Shared helpers of the tests: temporary directories, files, and runs of the
// real executable. A drive "C:" is the directory "C:" in the program's
// current directory: a test makes <temp>/C:/OS2/BOOT/... and runs there.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "RemoveTree.h"

namespace ts {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
void makeDirs(const std::string& path);  // like mkdir -p
std::vector<std::string> listDir(const std::string& path);  // sorted, no . and ..
// n files of the given size in dir, named f0, f1, ...
void makeFiles(const std::string& dir, int n, std::size_t bytesEach);
// A file of the given size that holds no data (a hole).
void makeSparse(const std::string& path, long long size);

// The names of the entries of a directory opened from now on, as inotify
// reports them (IN_OPEN), so that a test can tell a file was never opened.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& dir);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    // Those opened since the start or the last call, in order.
    std::vector<std::string> opened();

private:
    int fd_ = -1;
};

// Runs in another current directory for a while (drives and the default
// profile paths are relative to it).
class InDirectory {
public:
    explicit InDirectory(const std::string& dir);
    ~InDirectory();
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    std::string previous_;
};

struct RunOptions {
    RunOptions(std::string dir = std::string()) : cwd(std::move(dir)) {}
    std::string cwd;                 // where the program runs
    std::string argv0;               // default: the executable's path
    std::vector<std::string> env;    // NAME=value added to the environment
    long fileSizeLimit = -1;         // RLIMIT_FSIZE in bytes for the child
    long addressSpaceLimit = -1;     // RLIMIT_AS in bytes for the child
    int uid = -1;                    // run the child as this user and group
    int gid = -1;                    // (status 125 when that is refused)
    int timeoutSeconds = 60;         // killed with SIGKILL after this
    // The child waits before it runs the program until releaseChild(), so
    // that the caller may prepare what depends on its process id.
    bool held = false;
    // The child starts with its standard error pipe full, so that its first
    // write there blocks; the pipe is read only once errorDrainedWhen, when
    // given, holds (asked every millisecond) or the child has ended. What
    // filled it is not part of RunResult::err.
    bool errorPipeFull = false;
    std::function<bool()> errorDrainedWhen;
    // Added to a sanitizer's options inherited from the test
    // (ASAN_OPTIONS), e.g. "detect_leaks=0" for a run that the test kills
    // at any moment: the leak check at exit, cut short by the kill, would
    // report the threads it lost.
    std::string asanOptions;
    // The child stops itself, traced by the caller, before it runs the
    // program (PTRACE_TRACEME, then SIGSTOP).
    bool traced = false;
};

struct RunResult {
    int status = -1;      // exit status, or 128 + signal
    bool timedOut = false;
    std::string out;
    std::string err;
};

// A run of a program that the caller waits for, or kills. The child's
// environment and arguments are prepared before the fork, so runs may be
// started from several threads at once.
struct Child {
    int pid = -1;
    int out = -1;  // its standard output and error, when captured
    int err = -1;
    int gate = -1;  // written by releaseChild when the child is held
    std::size_t errFilled = 0;  // the bytes put into the error pipe before the start
    std::function<bool()> errorDrainedWhen;
};
Child startProgram(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options,
                   bool capture = true);
// Lets a held child go on to run the program.
void releaseChild(Child& child);
// Reads what the run prints until it ends, killing it after the timeout.
RunResult finishChild(Child& child, int timeoutSeconds);
// Kills the run at once (if it is still running) and reaps it. Returns
// true when it was still running, false when it had already ended.
bool killChild(Child& child);

RunResult runProgram(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options);
RunResult runTolvane(const std::vector<std::string>& args, const RunOptions& options);

// The path of the built executable.
std::string tolvaneExe();

// The banner that every run prints first.
extern const char* const kBanner;
// The usage text that a run without arguments prints after it.
extern const char* const kUsage;

// The settings file key for an archive control file name: the name shifted
// forward, as the settings file stores it.
std::string shiftForward(const std::string& name);

// The lines of text, each without its line end; a last line without one
// counts too.
std::vector<std::string> splitLines(const std::string& text, const std::string& lineEnd = "\n");

// The lines of standard output after the banner; all of them when the
// banner is not there.
std::vector<std::string> resultLines(const RunResult& r);

// The box of lines that every state file begins with.
const std::vector<std::string>& stateHeader();

// The value of Key= in a CR LF state file's text, or "" (absent).
std::string stateValue(const std::string& stateText, const std::string& key);

}  // namespace ts
