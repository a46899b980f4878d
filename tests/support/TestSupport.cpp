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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace ts {

const char* const kBanner =
    "Tolvane V1.4\n"
    "Switches desktop archiving on or off, directly or when enough\n"
    "has changed since the last archive: elapsed days, months and\n"
    "years, the files of a watched directory tree, or the user and\n"
    "system profiles. It also sets or queries the number of archives.\n"
    "Settings are read from Tolvane.INA beside the program, and each\n"
    "run leaves its dates and measurements in the file named LogFile.\n"
    "Run it without arguments to see the command line.\n"
    "\n";

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolvane-test-XXXXXX";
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
    if (!f) return std::string();
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path) {
    std::string done;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        done = path.substr(0, pos);
        if (!done.empty()) mkdir(done.c_str(), 0755);
    }
}

void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (dirent* e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                removeTree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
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

std::string tolvaneExe() { return TOLVANE_EXE; }

Child startProgram(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options,
                   bool capture) {
    std::vector<std::string> argvText;
    argvText.push_back(options.argv0.empty() ? exe : options.argv0);
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const std::string& o) {
            return o.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced) envText.push_back(entry);
    }
    envText.insert(envText.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (capture && (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe failed");
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the parent may have threads.
        dup2(devnull, 0);
        dup2(capture ? outPipe[1] : devnull, 1);
        dup2(capture ? errPipe[1] : devnull, 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.fileSizeLimit >= 0) {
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
        if (options.gid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.gid)) != 0)) _exit(125);
        if (options.uid >= 0 && setuid(static_cast<uid_t>(options.uid)) != 0) _exit(125);
        execve(exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(devnull);
    Child c;
    c.pid = pid;
    if (capture) {
        close(outPipe[1]);
        close(errPipe[1]);
        c.out = outPipe[0];
        c.err = errPipe[0];
    }
    return c;
}

namespace {

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

RunResult finishChild(Child& child, int timeoutSeconds) {
    RunResult result;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
    int open = (child.out >= 0) + (child.err >= 0);
    char buf[65536];
    while (open > 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        long leftMs = timeoutSeconds * 1000L - elapsedMs;
        if (leftMs <= 0) {
            kill(child.pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        int r = poll(fds, 2, static_cast<int>(leftMs));
        if (r < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    child.out = child.err = -1;
    int raw = reap(child.pid);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    child.pid = -1;
    return result;
}

bool killChild(Child& child) {
    kill(child.pid, SIGKILL);
    int raw = reap(child.pid);
    child.pid = -1;
    for (int* fd : {&child.out, &child.err})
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

std::string shiftForward(const std::string& name) {
    std::string out = name;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) + static_cast<unsigned char>((i + 1) % 256));
    return out;
}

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
