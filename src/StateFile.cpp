// The state file: built whole, written and flushed beside the old one, then
// the old one rotated into the numbered copies and the new one renamed over
// it, so that it is always whole and a run cut short rotates nothing.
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
    // Read once, whole, by the loader; a read that failed on the way counts
    // as much as a file that could not be opened.
    const TextCopy* copy = textCopyOf(logFile);
    if (!copy || !copy->exists) return true;  // the first run
    if (copy->err != 0) {
        // A FIFO or a device is refused with EINVAL: it is no text file.
        fail("cannot read state file %s: %s; nothing was done, and the file was left as it is",
             shownPath(logFile).c_str(), copy->err == EINVAL ? "it is not a regular file" : reasonOf(copy->err, logFile).c_str());
        return false;
    }
    // Only a file this program wrote is replaced: LogFile may name any file.
    const std::string& text = copy->text;
    if (!text.empty() && text.compare(0, text.find('\n'), headerBox[0]) != 0) {
        fail("LogFile names %s, which is no state file of tolvane (its first line is not the row of 80 asterisks "
             "that begins one); nothing was done, and the file was left as it is",
             shownPath(logFile).c_str());
        return false;
    }
    return true;
}

namespace {

// The new state, built whole before anything is written.
struct StateText {
    std::string text;
    void plain(const char* line) {
        text += line;
        text += "\r\n";
    }
    void line(const char* key, const char* value) {
        std::string one = std::string(key) + "=" + value;
        for (char& c : one)
            if (c == '\r' || c == '\n') c = ' ';
        if (one.size() > MAX_LINE_TEXT) one.resize(MAX_LINE_TEXT);
        plain(one.c_str());
    }
    void number(const char* key, std::int32_t value) {
        char Initiated[DATE_WORK_BUF];
        std::snprintf(Initiated, sizeof Initiated, "%d", static_cast<int>(value));
        line(key, Initiated);
    }
};

// Called once the workers have ended: every value is final.
std::string newState(int argc, char** argv, std::int64_t ltime) {
    StateText w;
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
    w.number("FileCount", fileCount);
    w.number("FilesSize", fileSizes);
    w.number("ApplSize", static_cast<std::int32_t>(applSize));
    w.number("KeySize", static_cast<std::int32_t>(keySize));
    w.number("KeyValues", static_cast<std::int32_t>(keyValues));
    w.line("MustSwitchOff", mustSwitchOff);
    return w.text;
}

bool writeWhole(int file, const std::string& text) {
    return rtWrite(file, text.data(), static_cast<unsigned>(text.size())) == static_cast<long>(text.size());
}

// A file system that refuses the cut (fusefat in a full directory) keeps
// the file's old length: what is left of the old text after the new one is
// overwritten with blanks ending in a line end, which no lookup takes for a
// key. 0, or the errno of the cut or of the write.
int restOfOldBlanked(int file, std::size_t written, int cutErr) {
    const std::int64_t length = rtFileLength(file);
    if (length < 0) return cutErr;
    if (static_cast<std::uint64_t>(length) <= written) return 0;
    std::string blanks(static_cast<std::size_t>(length) - written, ' ');
    if (blanks.size() >= 2) blanks.replace(blanks.size() - 2, 2, "\r\n");
    return writeWhole(file, blanks) ? 0 : (errno ? errno : EIO);
}

// Where no file can be added beside it, a state file that may be written
// is rewritten in place, as OS/2 always did: the whole text in one write
// from its start, then the cut to its length, then the flush, so that an
// end in between leaves the new state whole at the start of the file.
std::int32_t rewriteInPlace(const std::string& text) {
    if (logCopy != 0) backupLogFiles();
    int file = rtOpen(logFile, RT_O_WRONLY | RT_O_BINARY | RT_O_DENYWRITE);
    int err = file < 0 ? errno : 0;
    if (err == 0 && !writeWhole(file, text)) err = errno ? errno : EIO;
    if (err == 0 && rtSetFileLength(file, static_cast<std::int64_t>(text.size())) != 0)
        err = restOfOldBlanked(file, text.size(), errno);
    if (err == 0 && rtFlush(file) != 0) err = errno;
    if (file >= 0 && rtClose(file) != 0 && err == 0) err = errno;
    if (err == 0) return 0;
    fail("cannot rewrite state file %s in place: %s%s", shownPath(logFile).c_str(), reasonOf(err, logFile).c_str(),
         file < 0 ? "; it was left as it was" : "; it may hold the new state with the end of the old one after it");
    return -1;
}

}  // namespace

std::int32_t writeWithNewLine(int file, const char* line) {
    StateText w;
    w.plain(line);
    return writeWhole(file, w.text) ? 0 : -1;
}

std::int32_t writeParameterWithValue(int file, const char* parameter, const char* value) {
    StateText w;
    w.line(parameter, value);
    return writeWhole(file, w.text) ? 0 : -1;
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

void waitForWorkers() { afterWorkers(0); }

namespace {

// A switch of this run that was not written keeps the state as it was, so
// that the next run decides again; so does a read-only state file. Said so.
bool stateKeptAsItIs() {
    if (archiveWriteFailed()) {
        warn("state file %s was left as it was, since a switch of this run was not written; the next run decides "
             "again",
             shownPath(logFile).c_str());
        return true;
    }
    if (rtIsReadOnly(logFile) == 1) {
        fail("state file %s is read-only; it was left as it was", shownPath(logFile).c_str());
        return true;
    }
    return false;
}

// What the writer would do, said on standard output, and the failure it
// would meet, reported as it would report it; nothing is done: no copy, no
// file. 0 when the state file would be written.
std::int32_t rehearseStateFile() {
    if (!namesAFile(logFile)) {
        std::printf("would write no state file: LogFile is not set\n");
        flushOutput();
        return -1;
    }
    if (stateKeptAsItIs()) return -1;  // as the writer: before any copy is made
    // The copies move up one place, the oldest first, then the state file
    // becomes copy 1; only those that are there.
    std::string from(logFile), to(logFile);
    for (int i = static_cast<int>(logCopy); i >= 1; --i) {
        from.back() = static_cast<char>('0' + i - 1);
        if (i == 1) from = logFile;
        to.back() = static_cast<char>('0' + i);
        if (from == to || to == logFile || rtKindOf(from.c_str()) != RT_KIND_REGULAR_FILE) continue;
        std::printf("would copy %s to %s\n", escaped(from.c_str()).c_str(), escaped(to.c_str()).c_str());
    }
    bool inPlace = false;
    if (rtCouldWrite(logFile, RT_COULD_CREATE_BESIDE) != 0) {
        int err = errno;
        // As the writer does: where no file can be added beside it, a
        // state file that may be written is rewritten in place.
        if (noNewFile(err) && rtIsReadOnly(logFile) == 0) {
            if (rtCouldWrite(logFile, RT_COULD_WRITE) == 0) inPlace = true;
            else err = errno;
        }
        if (!inPlace) {
            fail("cannot write state file %s: %s; the previous state was kept", shownPath(logFile).c_str(),
                 reasonOf(err, logFile).c_str());
            return -1;
        }
    }
    std::printf("would %s state file %s%s\n", inPlace ? "rewrite" : "write", escaped(shownPath(logFile).c_str()).c_str(),
                inPlace ? " in place" : "");
    flushOutput();
    return 0;
}

}  // namespace

std::int32_t writeLogFile(int argc, char** argv) {
    const std::int64_t ltime = rtTime();
    // The state is built whole once every worker has ended.
    afterWorkers(0);
    if (dryRun) return rehearseStateFile();
    if (!namesAFile(logFile)) return -1;  // no LogFile setting: no state is kept

    if (stateKeptAsItIs()) return -1;
    const std::string text = newState(argc, argv, ltime);

    RtBeside beside;
    if (rtHoldBeside(logFile, &beside) != 0) {
        const int err = errno;
        if (noNewFile(err) && rtIsReadOnly(logFile) == 0) return rewriteInPlace(text);
        fail("cannot write state file %s: %s; the previous state was kept", shownPath(logFile).c_str(),
             reasonOf(err, logFile).c_str());
        return -1;
    }
    int err = 0;
    if (!writeWhole(beside.handle, text)) err = errno ? errno : EIO;
    // A state file that is there keeps its permissions and its owner, as it
    // would if it were rewritten in place; a new one is the owner's.
    if (err == 0 && rtCopyOwnerAndMode(&beside) != 0) err = errno;
    if (err == 0 && rtFlush(beside.handle) != 0) err = errno;
    if (err != 0) {
        rtRollbackBeside(&beside);
        fail("cannot write state file %s: %s; the previous state was kept", shownPath(logFile).c_str(),
             std::strerror(err));
        return -1;
    }
    // Only now, with the new state safe beside it, are the copies rotated.
    if (logCopy != 0) backupLogFiles();
    if (rtCommitBeside(&beside) != 0) {
        err = errno;
        fail("cannot write state file %s: %s; the previous state was kept", shownPath(logFile).c_str(),
             std::strerror(err));
        return -1;
    }
    return 0;
}
