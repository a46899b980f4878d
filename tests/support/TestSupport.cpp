/*
 * Makes scratch directories and files for the tests and runs real executables. A run begins in
 * startProgram(), which prepares arguments, environment and pipes, forks, and sets the child up
 * before execve. The resulting Child then goes to finishChild() or killChild(), which close its
 * descriptors and reap it; a held child needs releaseChild() in between. The classes with
 * destructors undo there what their constructors set up. The text helpers at the end take apart
 * the output and state files that runs leave.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace ts {

// resultLines() strips this only when the output begins with it byte for byte, the closing blank
// line included.
const char* const kBanner =
    "Tolvane V1.4\n"
    "Switches desktop archiving on or off, directly or when enough has\n"
    "changed since the last archive: days, months or years passed, the\n"
    "files of a watched tree, or the user and system profiles; sets or\n"
    "queries the number of archives. Settings: Tolvane.INA in the\n"
    "program directory (the invocation path up to its last backslash,\n"
    "else the current directory); the state goes to the LogFile there.\n"
    "Run it without arguments, or with --help, to see the command line.\n"
    "\n";

const char* const kUsage =
    "Commandline:\n"
    "Tolvane [/ON] [/OFF] [/AUTOTIME] [/AUTOSICO] [/AUTOINI] [/NARC:x]\n"
    "/ON       = Switch directly on\n"
    "/OFF      = Switch directly off\n"
    "/AUTOTIME = Switch in dependency of time\n"
    "/AUTOSICO = Switch in dependency of files sizes and count\n"
    "/AUTOINI  = Switch in dependency of ini-file changes\n"
    "/NARC:x   = Set Number of Archives (with x from 1 to 9)\n"
    "              set x to ? to query current setting.\n";

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvane-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() { removeTree(path_); }

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened reads like an empty one; exists() tells the two apart.
    if (!f) return std::string();
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path) {
    std::string done;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts one past the last slash, so a leading slash never yields an empty
        // prefix: "/a/b" makes "/a", then "/a/b". The mkdir results are ignored because parents
        // may already be there.
        pos = path.find('/', pos + 1);
        done = path.substr(0, pos);
        if (!done.empty()) mkdir(done.c_str(), 0755);
    }
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void makeFiles(const std::string& dir, int n, std::size_t bytesEach) {
    makeDirs(dir);
    for (int i = 0; i < n; ++i) writeFile(dir + "/f" + std::to_string(i), std::string(bytesEach, 'x'));
}

void makeSparse(const std::string& path, long long size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ftruncate extends the new file without writing any data, which is what leaves the hole.
    const bool made = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0) close(fd);
    if (!made) throw std::runtime_error("cannot make " + path);
}

// Nonblocking, so that opened() returns once the queue is drained instead of waiting for the next
// event.
OpenWatch::OpenWatch(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0)
        throw std::runtime_error("cannot watch " + dir + ": " + std::strerror(errno));
}

OpenWatch::~OpenWatch() { close(fd_); }

std::vector<std::string> OpenWatch::opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            // Each record is a header followed by len bytes of NUL-padded name, so the step to the
            // next one depends on len. An event on the watched directory itself has no name and is
            // listed as "".
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            names.push_back(e->len ? e->name : "");
            p += sizeof(inotify_event) + e->len;
        }
    }
    return names;
}

InDirectory::InDirectory(const std::string& dir) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) throw std::runtime_error("getcwd failed");
    previous_ = buf;
    if (chdir(dir.c_str()) != 0) throw std::runtime_error("cannot enter " + dir);
}

InDirectory::~InDirectory() {
    // A destructor cannot usefully throw, and going on in the wrong directory would make later
    // relative paths point elsewhere.
    if (chdir(previous_.c_str()) != 0) std::abort();
}

std::string tolvaneExe() { return TOLVANE_EXE; }

namespace {

// Fills the pipe behind fd until a write would block; returns the bytes written.
std::size_t fillPipe(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    // The flag belongs to the open pipe end, which the child will share. It is put back below, so
    // that the child's writes block there instead of failing with EAGAIN.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t filled = 0;
    const std::string block(4096, '.');
    for (;;) {
        ssize_t n = write(fd, block.data(), block.size());
        if (n > 0) filled += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    fcntl(fd, F_SETFL, flags);
    return filled;
}

}  // namespace

Child startProgram(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options,
                   bool capture) {
    std::vector<std::string> argvText;
    argvText.push_back(options.argv0.empty() ? exe : options.argv0);
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argvText, which must not change from here on.
    for (std::string& a : argvText) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // The "=" is part of the comparison, so an inherited HOME is dropped for "HOME=/tmp" but
        // not for "HOMEDIR=/tmp".
        bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const std::string& o) {
            return o.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced) envText.push_back(entry);
    }
    envText.insert(envText.end(), options.env.begin(), options.env.end());
    if (!options.asanOptions.empty()) {
        // Runs after options.env is merged, so it extends a value given there too. "ASAN_OPTIONS="
        // is 13 characters; a longer entry already has options and needs the colon:
        // "ASAN_OPTIONS=a=1" becomes "ASAN_OPTIONS=a=1:detect_leaks=0".
        auto asan = std::find_if(envText.begin(), envText.end(),
                                 [](const std::string& e) { return e.compare(0, 13, "ASAN_OPTIONS=") == 0; });
        if (asan == envText.end())
            envText.push_back("ASAN_OPTIONS=" + options.asanOptions);
        else
            *asan += (asan->size() > 13 ? ":" : "") + options.asanOptions;
    }
    // Taken only after the last change to envText, since growing it could move the strings. It is
    // also built before the fork, because another thread might hold the allocator's lock at that
    // moment.
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    // Close-on-exec keeps these ends out of programs started at the same time from other threads.
    // A stray copy of a write end would keep finishChild() from seeing the end of output. The
    // copies that dup2 makes in the child lack the flag and survive execve.
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, gate[2] = {-1, -1};
    if (capture && (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    if (options.held && pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    Child c;
    if (capture && options.errorPipeFull) {
        c.errFilled = fillPipe(errPipe[1]);
        c.errorDrainedWhen = options.errorDrainedWhen;
    }
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the parent may have threads.
        if (options.held) {
            char go;
            // With its own copy of the write end closed, the child reads end of file when the
            // caller drops the gate without writing, and exits instead of waiting forever.
            close(gate[1]);
            if (read(gate[0], &go, 1) != 1) _exit(126);
        }
        dup2(devnull, 0);
        dup2(capture ? outPipe[1] : devnull, 1);
        dup2(capture ? errPipe[1] : devnull, 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.fileSizeLimit >= 0) {
            // An ignored signal stays ignored across execve, so a write past the limit fails with
            // EFBIG and the program can report it, rather than being killed.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        if (options.addressSpaceLimit >= 0) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(options.addressSpaceLimit);
            setrlimit(RLIMIT_AS, &rl);
        }
        // Groups go before the user, because after setuid the child may no longer have the right
        // to change them. The chdir above still runs with the caller's rights.
        if (options.gid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.gid)) != 0)) _exit(125);
        if (options.uid >= 0 && setuid(static_cast<uid_t>(options.uid)) != 0) _exit(125);
        if (options.traced) {
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
            raise(SIGSTOP);
        }
        execve(exe.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent. Status 127 means
        // execve failed, 126 a failed gate, chdir or trace step, 125 a refused user or group.
        _exit(127);
    }
    close(devnull);
    c.pid = pid;
    if (capture) {
        // The parent must give up its write ends, or reading would never reach end of file.
        close(outPipe[1]);
        close(errPipe[1]);
        c.out = outPipe[0];
        c.err = errPipe[0];
    }
    if (options.held) {
        close(gate[0]);
        c.gate = gate[1];
    }
    return c;
}

void releaseChild(Child& child) {
    // Does nothing for a child that was not held or was already released.
    if (child.gate < 0) return;
    while (write(child.gate, "x", 1) < 0 && errno == EINTR) {
    }
    close(child.gate);
    child.gate = -1;
}

namespace {

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

// Polls both streams together, so that a child blocked on one full pipe cannot stall the reading
// of the other. The loop ends when both reach end of file, not when the child exits. Without
// captured streams it is skipped, and the wait below has no time limit.
RunResult finishChild(Child& child, int timeoutSeconds) {
    RunResult result;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int fds[2] = {child.out, child.err};
    int open = (child.out >= 0) + (child.err >= 0);
    // Standard error waits for the condition; standard output never does.
    bool errHeld = static_cast<bool>(child.errorDrainedWhen);
    bool reaped = false;
    int raw = 0;
    char buf[65536];
    while (open > 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        long leftMs = timeoutSeconds * 1000L - elapsedMs;
        if (leftMs <= 0) {
            // Once reaped, the process id may belong to another process, so it must not be
            // signalled.
            if (!reaped) kill(child.pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        if (errHeld && child.errorDrainedWhen()) errHeld = false;
        // A child that has ended may leave the condition unmet for good, so its end releases
        // standard error too. The status is kept in raw, as a process can be reaped only once.
        if (errHeld && waitpid(child.pid, &raw, WNOHANG) == child.pid) {
            reaped = true;
            errHeld = false;
        }
        // poll ignores negative descriptors, which leaves out closed streams and a held standard
        // error. While it is held, the 1 ms timeout brings the loop back to ask the condition
        // again.
        pollfd polled[2] = {{fds[0], POLLIN, 0}, {errHeld ? -1 : fds[1], POLLIN, 0}};
        int r = poll(polled, 2, static_cast<int>(errHeld ? 1 : leftMs));
        if (r < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // A hangup may come without POLLIN; the read then returns 0 and the stream is closed.
            if (polled[i].fd < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i], buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i]);
                fds[i] = -1;
                --open;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    child.out = child.err = -1;
    // A child still held reads end of file here and exits, so the wait below can finish.
    if (child.gate >= 0) {
        close(child.gate);
        child.gate = -1;
    }
    if (!reaped) raw = reap(child.pid);
    // A child killed by SIGKILL (9) gives 137.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // The filler went into the pipe first, so it is the front of what was read. After a timeout
    // less than that may have been read, hence the minimum.
    result.err.erase(0, std::min(child.errFilled, result.err.size()));
    child.pid = -1;
    return result;
}

bool killChild(Child& child) {
    // A child that has ended but is not reaped keeps its process id, and the signal leaves its
    // status unchanged. The status therefore tells whether this kill ended it. Output not yet read
    // is dropped.
    kill(child.pid, SIGKILL);
    int raw = reap(child.pid);
    child.pid = -1;
    for (int* fd : {&child.out, &child.err, &child.gate})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    return WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL;
}

RunResult runProgram(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options) {
    Child child = startProgram(exe, args, options);
    return finishChild(child, options.timeoutSeconds);
}

RunResult runTolvane(const std::vector<std::string>& args, const RunOptions& options) {
    return runProgram(tolvaneExe(), args, options);
}

// Adds i + 1 to the byte at index i, wrapping at 256: "AB" becomes "BD". The byte at index 255
// gets 0 and stays as it is.
std::string shiftForward(const std::string& name) {
    std::string out = name;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) + static_cast<unsigned char>((i + 1) % 256));
    return out;
}

// Empty lines are kept, but a final line end adds none: "a\n\nb\n" gives "a", "", "b". lineEnd
// must not be empty, or pos would never move on.
std::vector<std::string> splitLines(const std::string& text, const std::string& lineEnd) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(lineEnd, pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + lineEnd.size();
    }
    return lines;
}

std::vector<std::string> resultLines(const RunResult& r) {
    const std::string banner = kBanner;
    return splitLines(r.out.compare(0, banner.size(), banner) == 0 ? r.out.substr(banner.size()) : r.out);
}

const std::vector<std::string>& stateHeader() {
    static const std::vector<std::string> box = {
        "********************************************************************************",
        "* This file was created by Tolvane                                             *",
        "* Do not modify. Any changes to this file will be overwritten the next time    *",
        "* Tolvane runs.                                                                *",
        "********************************************************************************",
    };
    return box;
}

// Matches the key only at the start of a line, and the first match wins. In "A=1\r\nB=2" the key B
// is compared at 0, then at 5, and gives "2". A key with an empty value looks the same as an
// absent one.
std::string stateValue(const std::string& stateText, const std::string& key) {
    std::string prefix = key + "=";
    std::size_t pos = 0;
    while (pos < stateText.size()) {
        std::size_t end = stateText.find("\r\n", pos);
        if (end == std::string::npos) end = stateText.size();
        if (stateText.compare(pos, prefix.size(), prefix) == 0) return stateText.substr(pos + prefix.size(), end - pos - prefix.size());
        pos = end + 2;
    }
    return std::string();
}

}  // namespace ts
