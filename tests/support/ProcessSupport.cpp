#include "ProcessSupport.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <cstring>
#include <dirent.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ts {

RunResult runThroughShell(const Drive& drive, const std::vector<std::string>& args, const std::string& setup,
                          const std::string& redirections, RunOptions options) {
    std::string script = setup.empty() ? std::string() : setup + "; ";
    // Arguments travel as positional parameters, so the shell does not parse their text. Setup
    // "umask 0200", two arguments and ">&-" give: umask 0200; exec "$0" "${1}" "${2}" >&-. The
    // braces matter from the tenth on, since $10 means $1 followed by 0.
    script += "exec \"$0\"";
    for (std::size_t i = 1; i <= args.size(); ++i) script += " \"${" + std::to_string(i) + "}\"";
    script += " " + redirections;
    std::vector<std::string> shellArgs = {"-c", script, tolvaneExe()};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    options = drive.here(std::move(options));
    options.argv0 = "sh";
    return runProgram("/bin/sh", shellArgs, options);
}

Unprivileged::Unprivileged() : asRoot(geteuid() == 0) {
    if (asRoot) uid = gid = 65534;
}

void Unprivileged::ownTree(const std::string& root) const {
    if (!asRoot) return;
    // lchown changes a link itself, so the owner of a target outside the tree is left alone.
    if (lchown(root.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
        throw std::runtime_error("lchown " + root + ": " + std::strerror(errno));
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    for (const std::string& name : listDir(root)) ownTree(root + "/" + name);
}

bool Unprivileged::canReach(const std::string& path) const {
    if (!asRoot) return true;
    // Starts past the leading slash and tests each proper prefix: /tmp/a/b checks /tmp and /tmp/a,
    // but not b itself.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        struct stat st;
        if (stat(path.substr(0, slash).c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    }
    return true;
}

RunOptions Unprivileged::options(RunOptions options) const {
    options.uid = uid;
    options.gid = gid;
    return options;
}

bool notRun(const RunResult& r) { return r.status == 125 || r.status == 126 || r.status == 127; }

TracedRun runTraced(const Drive& drive, const std::vector<std::string>& args,
                    const std::function<void(const SystemCall&)>& onEntry) {
    TracedRun t;
    RunOptions options = drive.here(RunOptions());
    options.traced = true;
    options.asanOptions = "detect_leaks=0";  // the leak check at exit would trace the process itself
    Child child = startProgram(tolvaneExe(), args, options);
    const pid_t pid = child.pid;
    int raw = 0;
    waitpid(pid, &raw, 0);
    // A traced child reports a stop first; anything else means that tracing did not begin.
    if (!WIFSTOPPED(raw)) {
        t.why = "the run could not be traced";
        killChild(child);
        return t;
    }
    // TRACESYSGOOD marks system call stops with bit 0x80, apart from a real SIGTRAP. TRACECLONE
    // attaches new threads by itself, and EXITKILL keeps a stopped child from outliving the test.
    const long traceOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(traceOptions));
    std::set<pid_t> running = {pid};  // threads past their first stop
    pid_t thread = pid;
    int deliver = 0;
    bool ended = false;
    while (!ended) {
        // Another thread may have died since its stop, so only a failure on the main thread ends
        // the loop.
        if (ptrace(PTRACE_SYSCALL, thread, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) != 0 &&
            thread == pid)
            break;
        deliver = 0;
        // The next stop of any of its threads; an exit needs no resume.
        for (;;) {
            thread = waitpid(-1, &raw, __WALL);
            if (thread < 0 || ((WIFEXITED(raw) || WIFSIGNALED(raw)) && thread == pid)) {
                ended = true;
                break;
            }
            if (WIFSTOPPED(raw)) break;
            running.erase(thread);
        }
        if (ended) break;
        const int sig = WSTOPSIG(raw);
        // ptrace puts its event number above the 16 bits of the ordinary wait status.
        const unsigned event = static_cast<unsigned>(raw) >> 16;
        if (event != 0) {
            // a clone announced: its thread stops on its own
        } else if (sig == SIGSTOP && running.insert(thread).second) {
            // a new thread's first stop: not the program's signal
        } else if (sig == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info;
            // Entry and exit of a call both stop here with the same signal; info.op tells them
            // apart.
            if (ptrace(PTRACE_GET_SYSCALL_INFO, thread, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
                t.why = "the host does not tell the traced system calls";
                // The killed process still has to be waited for, so the loop goes on until its end
                // is reported.
                kill(pid, SIGKILL);
                deliver = 0;
                continue;
            }
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                SystemCall call{thread, static_cast<long>(info.entry.nr), {}};
                for (int i = 0; i < 6; ++i) call.args[i] = info.entry.args[i];
                onEntry(call);
            }
        } else if (sig != SIGTRAP) {
            deliver = sig;  // the program's own signals go on to it
        }
        running.insert(thread);
    }
    // Reaps the main thread when the loop was left because it could not be resumed.
    while (!ended && waitpid(pid, &raw, __WALL) == pid && !WIFEXITED(raw) && !WIFSIGNALED(raw)) {
    }
    char buf[4096];
    for (ssize_t n; (n = read(child.err, buf, sizeof buf)) > 0;) t.err.append(buf, static_cast<std::size_t>(n));
    for (int fd : {child.out, child.err}) close(fd);
    if (t.why.empty()) t.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return t;
}

// Reads byte by byte, so text that ends just before an unmapped page still comes back whole. Stops
// at 4096 bytes or the first failed read, and returns what it has by then.
std::string tracedText(pid_t thread, std::uint64_t addr) {
    const int fd = open(("/proc/" + std::to_string(thread) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    if (fd < 0) return text;
    char c;
    while (text.size() < 4096 && pread(fd, &c, 1, static_cast<off_t>(addr + text.size())) == 1 && c != '\0') text += c;
    close(fd);
    return text;
}

bool errorShows(Child& child, const std::string& text, std::string* seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen->find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd p = {child.err, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(child.err, buf, sizeof buf);
        if (n <= 0) return false;
        seen->append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// A flock of the process in /proc/locks, a held one or one it waits for:
// "1: FLOCK  ADVISORY  WRITE 4711 00:2e:5 0 EOF", "2: -> FLOCK ...".
bool flockLine(pid_t pid, bool waiting) {
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return false;
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, locks)) {
        char kind[16];
        long who;
        const bool waiter = std::strstr(line, "->") != nullptr;
        found = waiter == waiting &&
                std::sscanf(line, waiting ? "%*d: -> %15s %*s %*s %ld" : "%*d: %15s %*s %*s %ld", kind, &who) == 2 &&
                std::strcmp(kind, "FLOCK") == 0 && who == static_cast<long>(pid);
    }
    std::fclose(locks);
    return found;
}

}  // namespace

bool holdsLock(pid_t pid) { return flockLine(pid, false); }

bool blockedOnLock(pid_t pid) { return flockLine(pid, true); }

}  // namespace ts
