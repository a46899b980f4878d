// The state file: read once at start, built whole at the end, written and
// flushed beside the old one, then the old one rotated into the numbered
// copies and the new one renamed over it, so that it is always whole and a
// run cut short rotates nothing.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Calendar.h"
#include "Diag.h"
#include "Numbers.h"
#include "Platform.h"
#include "StateFile.h"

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

template <std::size_t N, char (StoredState::*field)[N]>
StateRow textRow(const char* key) {
    return {key, [](StoredState& s, const std::string& v) { cutText(s.*field, N, v.c_str()); },
            [](const StoredState& s) { return std::string(s.*field); }};
}

// The numbers are written as signed 32-bit decimals; an unsigned one of
// 2^31 or more as that minus 2^32, which the loader reads back exactly.
template <typename T, T StoredState::*field>
StateRow numberRow(const char* key) {
    return {key, [](StoredState& s, const std::string& v) { s.*field = static_cast<T>(toInt32(v.c_str())); },
            [](const StoredState& s) { return std::to_string(wrap32(static_cast<std::uint32_t>(s.*field))); }};
}

const std::vector<StateRow> rows = {
    textRow<DATE_BUF, &StoredState::DLast>("DInitiated"),
    textRow<DATE_BUF, &StoredState::MLast>("MInitiated"),
    textRow<DATE_BUF, &StoredState::YLast>("YInitiated"),
    numberRow<std::int32_t, &StoredState::fileCount>("FileCount"),
    numberRow<std::int32_t, &StoredState::fileSizes>("FilesSize"),
    numberRow<std::uint32_t, &StoredState::applSize>("ApplSize"),
    numberRow<std::uint32_t, &StoredState::keySize>("KeySize"),
    numberRow<std::uint32_t, &StoredState::keyValues>("KeyValues"),
    textRow<SWITCH_BUF, &StoredState::mustSwitchOff>("MustSwitchOff"),
};

// A directory that takes no new file may still hold a state file that can
// be written.
bool noNewFile(int err) { return err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

const std::vector<StateRow>& stateRows() { return rows; }

StoredState stateFromText(const TextCopy& copy) {
    StoredState state;
    for (const StateRow& row : rows) row.read(state, fnCheckSectionWithEqual(copy, row.key));
    return state;
}

bool loadState(const Settings& settings, StoredState* state) {
    *state = StoredState();
    const char* logFile = settings.logFile;
    if (!namesAFile(logFile)) return true;  // no LogFile setting: no state is kept
    const struct {
        const char* path;
        const char* what;
    } others[] = {{settings.iniFile, "settings file"}, {settings.archBaseFName, "archive control file"}};
    for (const auto& other : others) {
        if (other.path[0] != '\0' && rtSameFile(logFile, other.path) == 1) {
            fail("LogFile names %s, the %s %s; nothing was done", shownPath(logFile).c_str(), other.what, other.path);
            return false;
        }
    }
    // Read once, whole; a read that failed on the way counts as much as a
    // file that could not be opened.
    const TextCopy copy = readTextCopy(logFile);
    if (!copy.exists) return true;  // the first run
    if (copy.err != 0) {
        // A FIFO or a device is refused with EINVAL: it is no text file.
        fail("cannot read state file %s: %s; nothing was done, and the file was left as it is",
             shownPath(logFile).c_str(),
             copy.err == EINVAL ? "it is not a regular file" : reasonOf(copy.err, logFile).c_str());
        return false;
    }
    // Only a file this program wrote is replaced: LogFile may name any file.
    const std::string& text = copy.text;
    if (!text.empty() && text.compare(0, text.find('\n'), headerBox[0]) != 0) {
        fail("LogFile names %s, which is no state file of tolvane (its first line is not the row of 80 asterisks "
             "that begins one); nothing was done, and the file was left as it is",
             shownPath(logFile).c_str());
        return false;
    }
    *state = stateFromText(copy);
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
    void line(const char* key, const std::string& value) {
        std::string one = std::string(key) + "=" + value;
        for (char& c : one)
            if (c == '\r' || c == '\n') c = ' ';
        if (one.size() > MAX_LINE_TEXT) one.resize(MAX_LINE_TEXT);
        plain(one.c_str());
    }
};

std::string newState(const Settings& settings, const StoredState& state, int argc, char** argv,
                     std::int64_t ltime) {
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
    w.line("InitialisationFile", settings.iniFile);
    for (const StateRow& row : rows) w.line(row.key, row.write(state));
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

// A copy that fails is said, and the rotation goes on with the next: a
// copy whose source is not there yet is no failure.
void copyUnlessSelf(const char* logFile, const char* source, const char* target) {
    // A state file whose name ends in a digit is one of its own copies.
    if (std::strcmp(source, target) == 0 || std::strcmp(target, logFile) == 0) return;
    const int kind = rtKindOf(source);
    if (kind == RT_KIND_NOTHING || kind == RT_KIND_DANGLING_LINK) return;
    const APIRET rc = DosCopy(source, target, DCPY_EXISTING);
    if (rc != NO_ERROR)
        warn("copy %s of state file %s was not made: %s", escaped(target).c_str(), shownPath(logFile).c_str(),
             errorText(rc).c_str());
}

void backupLogFiles(const Settings& settings) {
    const char* logFile = settings.logFile;
    char logFileCpy[PATH_BUF];
    char newFile[PATH_BUF];
    cutText(logFileCpy, PATH_BUF, logFile);
    cutText(newFile, PATH_BUF, logFile);
    const std::size_t length = std::strlen(logFile);
    const std::size_t last = length > 0 ? length - 1 : 0;
    for (int i = static_cast<int>(settings.logCopy) - 1; i >= 1; --i) {
        logFileCpy[last] = static_cast<char>('0' + i);
        newFile[last] = static_cast<char>('0' + i + 1);
        copyUnlessSelf(logFile, logFileCpy, newFile);
    }
    logFileCpy[last] = '1';
    copyUnlessSelf(logFile, logFile, logFileCpy);
}

// Where no file can be added beside it, a state file that may be written
// is rewritten in place, as OS/2 always did: the whole text in one write
// from its start, then the cut to its length, then the flush, so that an
// end in between leaves the new state whole at the start of the file. A
// file system that refuses the cut (fusefat in a full directory) gets
// blanks over the rest of the old text instead.
bool rewriteInPlace(const Settings& settings, const std::string& text) {
    const char* logFile = settings.logFile;
    if (settings.logCopy != 0) backupLogFiles(settings);
    int file = rtOpen(logFile, RT_O_WRONLY | RT_O_BINARY | RT_O_DENYWRITE);
    int err = file < 0 ? errno : 0;
    if (err == 0 && !writeWhole(file, text)) err = errno ? errno : EIO;
    if (err == 0 && rtSetFileLength(file, static_cast<std::int64_t>(text.size())) != 0)
        err = restOfOldBlanked(file, text.size(), errno);
    if (err == 0 && rtFlush(file) != 0) err = errno;
    if (file >= 0 && rtClose(file) != 0 && err == 0) err = errno;
    if (err == 0) return true;
    fail("cannot rewrite state file %s in place: %s%s", shownPath(logFile).c_str(), reasonOf(err, logFile).c_str(),
         file < 0 ? "; it was left as it was" : "; it may hold the new state with the end of the old one after it");
    return false;
}

// A switch of this run that was not written keeps the state as it was, so
// that the next run decides again; so does a read-only state file. Said so.
bool stateKeptAsItIs(const char* logFile, bool switchFailed) {
    if (switchFailed) {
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
// file.
bool rehearseStateFile(const Settings& settings, bool switchFailed) {
    const char* logFile = settings.logFile;
    if (!namesAFile(logFile)) {
        std::printf("would write no state file: LogFile is not set\n");
        flushOutput();
        return false;
    }
    if (stateKeptAsItIs(logFile, switchFailed)) return false;  // as the writer: before any copy is made
    // The copies move up one place, the oldest first, then the state file
    // becomes copy 1; only those that are there.
    std::string from(logFile), to(logFile);
    for (int i = static_cast<int>(settings.logCopy); i >= 1; --i) {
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
            return false;
        }
    }
    std::printf("would %s state file %s%s\n", inPlace ? "rewrite" : "write", escaped(shownPath(logFile).c_str()).c_str(),
                inPlace ? " in place" : "");
    flushOutput();
    return true;
}

}  // namespace

bool writeStateFile(const Settings& settings, const StoredState& state, bool switchFailed, int argc,
                    char** argv) {
    const char* logFile = settings.logFile;
    const std::int64_t ltime = rtTime();
    if (settings.dryRun) return rehearseStateFile(settings, switchFailed);
    if (!namesAFile(logFile)) return false;  // no LogFile setting: no state is kept

    if (stateKeptAsItIs(logFile, switchFailed)) return false;
    const std::string text = newState(settings, state, argc, argv, ltime);

    RtBeside beside;
    if (rtHoldBeside(logFile, &beside) != 0) {
        const int err = errno;
        if (noNewFile(err) && rtIsReadOnly(logFile) == 0) return rewriteInPlace(settings, text);
        fail("cannot write state file %s: %s; the previous state was kept", shownPath(logFile).c_str(),
             reasonOf(err, logFile).c_str());
        return false;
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
             reasonText(err).c_str());
        return false;
    }
    // Only now, with the new state safe beside it, are the copies rotated.
    if (settings.logCopy != 0) backupLogFiles(settings);
    if (rtCommitBeside(&beside) != 0) {
        err = errno;
        fail("cannot write state file %s: %s; the previous state was kept", shownPath(logFile).c_str(),
             reasonText(err).c_str());
        return false;
    }
    return true;
}
