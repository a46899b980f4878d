/*
 * Lays out a small boot drive for the program, runs it there, and reads back its output and single
 * bytes of the archive. A Tree writes its directories, archive and settings on construction;
 * storedState adds a saved state when a test wants one. runWithWorkerHeldAtWarning bypasses the
 * usual harness: it fills the error pipe beforehand, so the program blocks on writing there until
 * its state file has been begun.
 */
#include "SizeCountSupport.h"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sico {

std::string crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

void makeFiles(const std::string& dir, int n, std::size_t bytesEach) {
    ts::makeDirs(dir);
    for (int i = 0; i < n; ++i) ts::writeFile(dir + "/f" + std::to_string(i), std::string(bytesEach, 'x'));
}

void makeSparse(const std::string& path, long long size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ftruncate sets the length without writing data, so a huge file takes hardly any disk space
    // where holes are supported.
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot make " + path);
    close(fd);
}

// The directories come first, since the files written next lie in them. The archive starts as 512
// zero bytes.
Tree::Tree(const std::vector<std::string>& extra) {
    ts::makeDirs(dir / "C:/OS2/BOOT");
    ts::makeDirs(desk());
    ts::writeFile(archive(), std::string(512, '\0'));
    settings(extra);
}

void Tree::settings(const std::vector<std::string>& extra) const {
    std::vector<std::string> lines = {"OSBootDrive=C:", "BootDir=\\OS2\\BOOT\\",
                                      "FileKey=" + ts::shiftForward("WPSARCH.DAT"), "LogFile=Tolvane.LOG",
                                      "CheckDir=\\DESKTOP"};
    // Extra lines follow the fixed ones, so a test adds settings without repeating these.
    lines.insert(lines.end(), extra.begin(), extra.end());
    ts::writeFile(dir / "Tolvane.INA", crlf(lines));
}

void Tree::storedState(std::int32_t count, std::int32_t size, const std::string& mustSwitchOff,
                        const std::vector<std::string>& extra) const {
    std::vector<std::string> lines = {"FileCount=" + std::to_string(count), "FilesSize=" + std::to_string(size),
                                      "MustSwitchOff=" + mustSwitchOff};
    lines.insert(lines.end(), extra.begin(), extra.end());
    ts::writeFile(dir / "Tolvane.LOG", crlf(lines));
}

ts::RunResult Tree::run(const std::vector<std::string>& args) const { return run(args, ts::RunOptions()); }

ts::RunResult Tree::run(const std::vector<std::string>& args, ts::RunOptions options) const {
    // The directory and argv0 are set whatever the caller passed; the environment is filled in
    // only when it is empty.
    options.cwd = dir.path();
    options.argv0 = "tolvane";
    if (options.env.empty()) options.env = {"TZ=UTC"};
    return ts::runTolvane(args, options);
}

// at() throws if the archive has shrunk below the byte asked for.
int Tree::switchByte() const { return static_cast<unsigned char>(ts::readFile(archive()).at(207)); }
int Tree::countByte() const { return static_cast<unsigned char>(ts::readFile(archive()).at(215)); }

std::vector<std::string> resultLines(const ts::RunResult& r) {
    std::string banner = ts::kBanner;
    return ts::splitLines(r.out.compare(0, banner.size(), banner) == 0 ? r.out.substr(banner.size()) : r.out);
}

namespace {

bool stateFileBegun(const std::string& dir) {
    bool found = false;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind("Tolvane.LOG.~", 0) == 0) found = true;
        closedir(d);
    }
    return found;
}

std::string drain(int fd) {
    std::string text;
    char buf[65536];
    for (;;) {
        // Returns 0 only once every write end is closed, so the caller must have closed its own
        // copies. An interrupted read is retried; another error ends with the text so far.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

ts::RunResult runWithWorkerHeldAtWarning(const Tree& s, const std::vector<std::string>& args) {
    int errPipe[2], outPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Fill standard error's pipe to the brim.
    int flags = fcntl(errPipe[1], F_GETFL);
    // Non-blocking just for the filling, so that a full pipe ends the loop instead of hanging the
    // test.
    fcntl(errPipe[1], F_SETFL, flags | O_NONBLOCK);
    std::size_t filler = 0;
    const std::string block(4096, '.');
    for (;;) {
        ssize_t n = write(errPipe[1], block.data(), block.size());
        if (n > 0) filler += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    // The flag belongs to the open pipe that the child inherits. Left set, it would make the
    // child's writes fail instead of wait.
    fcntl(errPipe[1], F_SETFL, flags);

    std::vector<std::string> argvText = {"tolvane"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // Holds pointers into argvText, which must not change afterwards. It is built before fork,
    // leaving the child little to do before execv.
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string exe = ts::tolvaneExe();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The copies made by dup2 lose close-on-exec and survive execv; the original pipe ends
        // close there.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (chdir(s.dir.path().c_str()) != 0) _exit(126);
        putenv(const_cast<char*>("TZ=UTC"));
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    // Without these the drains would wait forever, as the test itself would still hold a write
    // end.
    close(outPipe[1]);
    close(errPipe[1]);

    // Standard output is read all along; it must never hold anything up.
    std::string out;
    // The thread writes out, so it must be joined before out is read.
    std::thread reader([&] { out = drain(outPipe[0]); });
    ts::RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stateFileBegun(s.dir.path())) {
        int status;
        // WNOHANG only looks, so the loop can go on watching for the state file while the program
        // runs.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Ended without ever beginning the state file: report what it said.
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            result.err = drain(errPipe[0]).substr(filler);
            close(errPipe[0]);
            reader.join();
            close(outPipe[0]);
            result.out = out;
            return result;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Killing the child closes its pipe ends, so the drain below can finish.
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Emptying the pipe is what lets the blocked program go on. It must come before the wait: a
    // program stuck on a full pipe would never exit.
    std::string err = drain(errPipe[0]);
    close(errPipe[0]);
    reader.join();
    close(outPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = out;
    // The filler went in first and so comes out first; cutting that many bytes leaves what the
    // program wrote.
    result.err = err.size() >= filler ? err.substr(filler) : err;
    return result;
}

}  // namespace sico
