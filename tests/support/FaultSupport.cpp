#include "FaultSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace ts {

namespace {

const char* const kHeaderBox[] = {
    "********************************************************************************",
    "* This file was created by Tolvane                                             *",
    "* Do not modify. Any changes to this file will be overwritten the next time    *",
    "* Tolvane runs.                                                                *",
    "********************************************************************************",
};

const char* const kNumberKeys[] = {"FileCount", "FilesSize", "ApplSize", "KeySize", "KeyValues"};

bool isInt32(const std::string& v) {
    std::size_t i = (!v.empty() && v[0] == '-') ? 1 : 0;
    if (i == v.size() || v.size() - i > 10) return false;
    for (std::size_t k = i; k < v.size(); ++k)
        if (v[k] < '0' || v[k] > '9') return false;
    if (v.size() - i > 1 && v[i] == '0') return false;
    long long n = std::stoll(v);
    return n >= -2147483648LL && n <= 2147483647LL;
}

std::string argKey(std::size_t n) {
    char key[16];
    std::snprintf(key, sizeof key, "arg%02zu", n);
    return key;
}

}  // namespace

SampleDrive makeSampleDrive(const std::string& root, const std::string& moreSettings) {
    SampleDrive d;
    d.root = root;
    makeDirs(root + "/C:/OS2/BOOT");
    makeDirs(root + "/C:/DESKTOP/Folder/Inner");
    writeFile(root + "/C:/DESKTOP/readme.txt", std::string(1234, 'r'));
    writeFile(root + "/C:/DESKTOP/Folder/a.dat", std::string(77, 'a'));
    writeFile(root + "/C:/DESKTOP/Folder/Inner/b.dat", std::string(5000, 'b'));
    writeFile(root + "/C:/OS2/OS2.INI", std::string(300, 'u'));
    writeFile(root + "/C:/OS2/KEYFILES.LST", "12345678OS2.INI\r\n12345678C:\\DESKTOP\\readme.txt\r\n");

    d.archive = root + "/C:/OS2/BOOT/WPSARCH.DAT";
    for (int i = 0; i < 512; ++i) d.original += static_cast<char>((i * 37 + 11) & 0xFF);
    d.original[kSwitchByte] = 0;
    d.original[kCountByte] = 3;
    writeFile(d.archive, d.original);
    chmod(d.archive.c_str(), 0444);

    d.state = root + "/Tolvane.LOG";
    writeFile(root + "/Tolvane.INA", "OSBootDrive=C:\r\n"
                                     "BootDir=\\OS2\\BOOT\\\r\n"
                                     "FileKey=" + shiftForward("WPSARCH.DAT") + "\r\n"
                                     "CheckDir=\\DESKTOP\r\n"
                                     "KeyFile=\\OS2\\KEYFILES.LST\r\n"
                                     "LogFile=Tolvane.LOG\r\n" + moreSettings);
    return d;
}

std::string archiveProblem(const std::string& original, const std::string& now) {
    if (now.size() != original.size())
        return "the archive control file is " + std::to_string(now.size()) + " bytes long, not " +
               std::to_string(original.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i] == original[i]) continue;
        const unsigned char b = static_cast<unsigned char>(now[i]);
        if (i == kSwitchByte && b <= 1) continue;
        if (i == kCountByte && b <= 9) continue;
        return "byte " + std::to_string(i) + " of the archive control file became " + std::to_string(b);
    }
    return std::string();
}

std::string stateFileProblem(const std::string& text, StateFile* parsed) {
    if (text.empty()) return "the state file is empty";
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return "the last line has no CR LF";
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find("\r\n", pos);
        std::string line = text.substr(pos, end - pos);
        if (line.find_first_of("\r\n") != std::string::npos)
            return "line " + std::to_string(lines.size() + 1) + " holds a bare CR or LF";
        lines.push_back(line);
        pos = end + 2;
    }
    std::size_t at = 0;
    for (const char* box : kHeaderBox)
        if (at >= lines.size() || lines[at++] != box) return "header box line " + std::to_string(at) + " differs";
    auto keyed = [&](const std::string& key, std::string* value) {
        if (at >= lines.size() || lines[at].compare(0, key.size() + 1, key + "=") != 0) return false;
        *value = lines[at++].substr(key.size() + 1);
        return true;
    };
    StateFile st;
    std::string v;
    if (!keyed("CalledOn", &v) || v.size() != 10) return "no CalledOn line with a date";
    st.values["CalledOn"] = v;
    while (keyed(argKey(st.args.size()), &v)) st.args.push_back(v);
    if (st.args.empty()) return "no arg00 line";
    for (const char* key : {"InitialisationFile", "DInitiated", "MInitiated", "YInitiated"}) {
        if (!keyed(key, &v)) return std::string("no ") + key + " line where it belongs";
        st.values[key] = v;
    }
    for (const char* key : kNumberKeys) {
        if (!keyed(key, &v)) return std::string("no ") + key + " line where it belongs";
        if (!isInt32(v)) return std::string(key) + " holds " + v + ", not a 32-bit number";
        st.values[key] = v;
    }
    if (!keyed("MustSwitchOff", &v)) return "no MustSwitchOff line where it belongs";
    st.values["MustSwitchOff"] = v;
    if (at != lines.size()) return "lines after MustSwitchOff";
    if (parsed) *parsed = st;
    return std::string();
}

Child startTolvane(const std::vector<std::string>& args, const RunOptions& options, bool capture) {
    std::vector<std::string> argvText;
    argvText.push_back(options.argv0.empty() ? tolvaneExe() : options.argv0);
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

    const std::string exe = tolvaneExe();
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

int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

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
    result.status = statusOf(reap(child.pid));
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

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string stderrProblem(const std::string& err) {
    for (std::size_t pos = 0; pos < err.size();) {
        std::size_t end = err.find('\n', pos);
        if (end == std::string::npos) return "stderr ends without a line end: " + err.substr(pos);
        std::string line = err.substr(pos, end - pos);
        if (line.compare(0, 9, "Tolvane: ") != 0) return "stderr holds a line that is no diagnostic: " + line;
        pos = end + 1;
    }
    return std::string();
}

}  // namespace ts
