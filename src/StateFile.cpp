// The state file: rotated into numbered copies, then written anew beside the
// old one and renamed over it once complete, so that it is always whole.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ProtoT.h"
#include "Tolvane.h"

namespace {

const char* const headerBox[] = {
    "********************************************************************************",
    "* This file was created by Tolvane                                             *",
    "* Do not modify. Any changes to this file will be overwritten the next time    *",
    "* Tolvane runs.                                                                *",
    "********************************************************************************",
};

// The lookup reads at most 999 characters with the line end as one line; a
// longer line would come back as pieces, and a piece could pose as a key.
constexpr std::size_t MAX_LINE_TEXT = LINE_BUF - 2;

bool namesAFile(const char* path) {
    std::size_t n = std::strlen(path);
    return n > 0 && path[n - 1] != '\\';
}

// The length of the directory part of path: up to its last separator, or
// its drive.
std::size_t directoryLength(const char* path) {
    std::size_t n = 0;
    for (std::size_t i = 0; path[i]; ++i)
        if (path[i] == '\\' || path[i] == '/') n = i + 1;
    if (n == 0 && path[0] != '\0' && path[1] == ':') n = 2;
    return n;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The process id in the name of a state file that a run began beside the
// state file: name is prefix, digits, optionally a dot and digits, and
// ".new". -1 for any other name.
long runOf(const char* name, const std::string& prefix) {
    if (compareIgnoringAsciiCase(name, prefix.c_str(), prefix.size()) != 0) return -1;
    const char* p = name + prefix.size();
    long pid = 0;
    int digits = 0;
    for (; isDigit(*p) && digits < 9; ++p, ++digits) pid = pid * 10 + (*p - '0');
    if (digits == 0) return -1;
    if (*p == '.' && isDigit(p[1]))
        for (++p; isDigit(*p);) ++p;
    return std::strcmp(p, ".new") == 0 ? pid : -1;
}

// A run that was killed while it wrote its state left the unfinished file
// behind. Once its process has gone nobody finishes it; anything else stays.
void removeKilledRuns() {
    const std::size_t dirLength = directoryLength(logFile);
    const std::string dir(logFile, dirLength);
    const std::string prefix = std::string(logFile + dirLength) + ".~";
    const std::string pattern = dir + "*.*";
    FILEFINDBUF3 entry;
    HDIR hdir = HDIR_CREATE;
    ULONG count = 1;
    constexpr ULONG files = FILE_ARCHIVED | FILE_SYSTEM | FILE_HIDDEN | FILE_READONLY;  // no directories
    if (DosFindFirst(pattern.c_str(), &hdir, files, &entry, sizeof entry, &count, FIL_STANDARD) != NO_ERROR) return;
    do {
        const long pid = runOf(entry.achName, prefix);
        if (pid > 0) rtRemoveLeftover((dir + entry.achName).c_str(), pid);
    } while (DosFindNext(hdir, &entry, sizeof entry, &count) == NO_ERROR);
    DosFindClose(hdir);
}

// A directory that takes no new file may still hold a state file that can
// be written.
bool noNewFile(int err) { return err == EACCES || err == EPERM || err == EROFS; }

void copyUnlessSelf(const char* source, const char* target) {
    // A state file whose name ends in a digit is one of its own copies.
    if (std::strcmp(source, target) == 0 || std::strcmp(target, logFile) == 0) return;
    DosCopy(source, target, DCPY_EXISTING);
}

void waitFor(const std::atomic<std::int32_t>& ended) {
    while (ended.load(std::memory_order_acquire) == 0) DosSleep(10);
}

// Also when no state is written: main releases the paths that the workers
// read, and ends the process, as soon as the writer returns.
std::int32_t afterWorkers(std::int32_t rc) {
    waitFor(threadedDirSizeEnded);
    waitFor(threadedIniCheckEnded);
    return rc;
}

}  // namespace

bool stateFileUsable() {
    if (!namesAFile(logFile)) return true;
    const struct {
        const char* path;
        const char* what;
    } others[] = {{iniFile, "settings file"}, {archBaseFName, "archive control file"}};
    for (const auto& other : others) {
        if (other.path[0] != '\0' && rtSameFile(logFile, other.path) == 1) {
            fail("LogFile names %s, the %s %s; nothing was done", shownPath(logFile).c_str(), other.what, other.path);
            return false;
        }
    }
    RtTextFile* file = rtTextOpen(logFile);
    if (file) {
        rtTextClose(file);
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR) return true;  // the first run
    const int err = errno;
    // A FIFO or a device is refused with EINVAL: it is no text file.
    fail("cannot read state file %s: %s; nothing was done, and the file was left as it is", shownPath(logFile).c_str(),
         err == EINVAL ? "it is not a regular file" : reasonOf(err, logFile).c_str());
    return false;
}

namespace {

struct Writer {
    int file;
    int err = 0;  // the first failure
    void line(const char* key, const char* value) {
        if (err == 0 && writeParameterWithValue(file, key, value) != 0) err = errno ? errno : EIO;
    }
    void plain(const char* text) {
        if (err == 0 && writeWithNewLine(file, text) != 0) err = errno ? errno : EIO;
    }
    void number(const char* key, std::int32_t value) {
        char Initiated[DATE_WORK_BUF];
        std::snprintf(Initiated, sizeof Initiated, "%d", static_cast<int>(value));
        line(key, Initiated);
    }
};

}  // namespace

std::int32_t writeWithNewLine(int file, const char* line) {
    std::string text(line);
    text += "\r\n";
    return rtWrite(file, text.data(), static_cast<unsigned>(text.size())) == static_cast<long>(text.size()) ? 0 : -1;
}

std::int32_t writeParameterWithValue(int file, const char* parameter, const char* value) {
    std::string text = std::string(parameter) + "=" + value;
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    if (text.size() > MAX_LINE_TEXT) text.resize(MAX_LINE_TEXT);
    return writeWithNewLine(file, text.c_str());
}

std::int32_t backupLogFiles() {
    char* newFile = new char[PATH_BUF];
    cutText(logFileCpy, PATH_BUF, logFile);
    cutText(newFile, PATH_BUF, logFile);
    const std::size_t length = std::strlen(logFile);
    const std::size_t last = length > 0 ? length - 1 : 0;
    for (int i = static_cast<int>(logCopy) - 1; i >= 1; --i) {
        logFileCpy[last] = static_cast<char>('0' + i);
        newFile[last] = static_cast<char>('0' + i + 1);
        copyUnlessSelf(logFileCpy, newFile);
    }
    logFileCpy[last] = '1';
    copyUnlessSelf(logFile, logFileCpy);
    delete[] newFile;
    return 0;
}

std::int32_t writeLogFile(int argc, char** argv) {
    const std::int64_t ltime = rtTime();
    if (!namesAFile(logFile)) return afterWorkers(-1);  // no LogFile setting: no state is kept

    if (logCopy != 0) backupLogFiles();

    if (rtIsReadOnly(logFile) == 1) {
        fail("state file %s is read-only; it was left as it was", shownPath(logFile).c_str());
        return afterWorkers(-1);
    }
    removeKilledRuns();
    // The new state is written beside the old one, named for this process.
    // One that a killed run with the same id left stays where it is: this
    // run takes the next free name.
    std::string temp;
    int file = -1;
    for (int attempt = 0; file < 0 && attempt < 100; ++attempt) {
        temp = std::string(logFile) + ".~" + std::to_string(rtProcessId()) +
               (attempt ? "." + std::to_string(attempt) : std::string()) + ".new";
        file = rtOpen(temp.c_str(), RT_O_WRONLY | RT_O_CREAT | RT_O_EXCL | RT_O_BINARY, RT_S_IREAD | RT_S_IWRITE);
        if (file < 0 && errno != EEXIST) break;
    }
    // Where no file can be added beside it, a state file that may be
    // written is rewritten in place, as OS/2 always did.
    const bool inPlace = file < 0 && noNewFile(errno) && rtIsReadOnly(logFile) == 0;
    if (inPlace) file = rtOpen(logFile, RT_O_WRONLY | RT_O_BINARY | RT_O_DENYWRITE);
    if (file < 0) {
        const int err = errno;
        fail("cannot write state file %s: %s", shownPath(logFile).c_str(), reasonOf(err, logFile).c_str());
        return afterWorkers(-1);
    }

    Writer w{file};
    for (const char* line : headerBox) w.plain(line);

    std::tm now;
    rtLocalTime(ltime, &now);
    char Initiated[DATE_WORK_BUF];
    formatDate(Initiated, sizeof Initiated, &now);
    w.line("CalledOn", Initiated);

    for (int n = 0; n < argc; ++n) {
        std::snprintf(Initiated, sizeof Initiated, "arg%-2.2d", n);
        w.line(Initiated, argv[n]);
    }
    w.line("InitialisationFile", iniFile);
    w.line("DInitiated", DLast);
    w.line("MInitiated", MLast);
    w.line("YInitiated", YLast);

    waitFor(threadedDirSizeEnded);
    w.number("FileCount", fileCount);
    w.number("FilesSize", fileSizes);

    waitFor(threadedIniCheckEnded);
    w.number("ApplSize", static_cast<std::int32_t>(applSize));
    w.number("KeySize", static_cast<std::int32_t>(keySize));
    w.number("KeyValues", static_cast<std::int32_t>(keyValues));
    w.line("MustSwitchOff", mustSwitchOff);

    if (inPlace) {
        // An old state longer than the new one must not show past its end.
        const std::int64_t end = rtSeek(file, 0, RT_SEEK_CUR);
        if (w.err == 0 && (end < 0 || rtSetFileLength(file, end) != 0)) w.err = errno;
    } else if (w.err == 0) {
        // A state file that is there keeps its permissions and its owner, as
        // it would if it were rewritten in place.
        rtCopyOwnerAndMode(logFile, file);
    }
    if (w.err == 0 && rtFlush(file) != 0) w.err = errno;
    if (rtClose(file) != 0 && w.err == 0) w.err = errno;
    if (inPlace) {
        if (w.err == 0) return 0;
        fail("cannot rewrite state file %s in place: %s; it may have been cut short", shownPath(logFile).c_str(),
             std::strerror(w.err));
        return -1;
    }
    if (w.err == 0 && rtRename(temp.c_str(), logFile) != 0) w.err = errno;
    if (w.err != 0) {
        rtRemove(temp.c_str());
        fail("cannot write state file %s: %s; the previous state was kept", shownPath(logFile).c_str(),
             std::strerror(w.err));
        return -1;
    }
    return 0;
}
