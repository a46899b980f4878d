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
bool isNoNewFile(int err) { return err == EACCES || err == EPERM || err == EROFS; }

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
             "that begins one); nothing was done, and the file was left as it is: name another LogFile in "
             "Tolvane.INA, or remove the file if it is an old state file",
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

// One place of the rotation: the file that becomes copy n. Copy n is the
// state file's path with its last character the digit n; the state file
// becomes copy 1. A state file whose name ends in a digit is one of its own
// copies: never a target, and never moved away.
struct CopyStep {
    std::string from, to;
};

std::vector<CopyStep> rotationSteps(const Settings& settings) {
    std::vector<CopyStep> steps;
    const std::string logFile = settings.logFile;
    if (logFile.empty()) return steps;
    std::string from = logFile, to = logFile;
    for (int n = static_cast<int>(settings.logCopy); n >= 1; --n) {
        from.back() = static_cast<char>('0' + n - 1);
        if (n == 1) from = logFile;
        to.back() = static_cast<char>('0' + n);
        if (from != to && to != logFile) steps.push_back({from, to});
    }
    return steps;
}

void copyNotMade(const char* logFile, const std::string& target, const std::string& why) {
    warn("copy %s of state file %s was not made: %s", escaped(target.c_str()).c_str(), shownPath(logFile).c_str(),
         why.c_str());
}

// The copies that cannot be made in place, in one line.
void sayNotMade(const char* logFile, const std::vector<std::pair<std::string, std::string>>& notMade) {
    if (notMade.empty()) return;
    if (notMade.size() == 1) return copyNotMade(logFile, notMade[0].first, notMade[0].second);
    std::string list;
    for (const auto& copy : notMade) list += (list.empty() ? "" : "; ") + escaped(copy.first.c_str()) + ": " + copy.second;
    warn("copies of state file %s were not made: %s", shownPath(logFile).c_str(), list.c_str());
}

// A copy that fails is said, and the rotation goes on with the next: a
// copy whose source is not there yet is no failure.
void copyUnlessThere(const char* logFile, const std::string& source, const std::string& target) {
    const int kind = rtKindOf(source.c_str());
    if (kind == RT_KIND_NOTHING || kind == RT_KIND_DANGLING_LINK) return;
    const APIRET rc = DosCopy(source.c_str(), target.c_str(), DCPY_EXISTING);
    if (rc != NO_ERROR) copyNotMade(logFile, target, errorText(rc));
}

// With the new state flushed beside the old, each copy moves up one place
// without its bytes being copied: linked anew under the next number, the
// oldest first, and the old state file becomes copy 1 the same way, so it
// is never renamed away (a run cut short then would leave no state file)
// and every copy is whole at every moment. A file system without links,
// and a copy the user made read-only, which stays, get a copy.
void rotateBeside(const Settings& settings) {
    const char* logFile = settings.logFile;
    for (const CopyStep& step : rotationSteps(settings)) {
        if (step.from == logFile) {
            if (rtLinkCopy(logFile, step.to.c_str()) != 0) copyUnlessThere(logFile, step.from, step.to);
            continue;
        }
        const int moved = rtMoveCopy(step.from.c_str(), step.to.c_str());
        if (moved == RT_MOVE_BY_COPY) copyUnlessThere(logFile, step.from, step.to);
        else if (moved < 0) copyNotMade(logFile, step.to, reasonOf(errno, step.to.c_str()));
    }
}

// Why a copy cannot be rewritten in place, or "" when it can: in a
// directory that takes no new file only a copy that is there and may be
// written can hold its new content. noNewFile is why the directory took
// none.
std::string inPlaceObstacle(const std::string& target, int noNewFile) {
    const int kind = rtKindOf(target.c_str());
    if (kind == RT_KIND_NOTHING || kind == RT_KIND_DANGLING_LINK)
        return "its directory takes no new file (" + reasonText(noNewFile) + ")";
    if (kind != RT_KIND_REGULAR_FILE) return "it is not a regular file";
    if (rtIsReadOnly(target.c_str()) == 1) return "it is read-only";
    if (rtCouldWrite(target.c_str(), RT_COULD_WRITE) != 0) return reasonOf(errno, target.c_str());
    return "";
}

// Why a copy that is there cannot be replaced beside, or "" when it can:
// a copy never replaces a read-only file, nor one that is immutable.
std::string replaceObstacle(const std::string& target) {
    if (rtKindOf(target.c_str()) != RT_KIND_REGULAR_FILE) return "";
    if (rtIsReadOnly(target.c_str()) == 1) return reasonText(EACCES);
    if (rtCouldReplace(target.c_str()) != 0) return reasonOf(errno, target.c_str());
    return "";
}

// The whole file, byte for byte; 0 or errno.
int readWhole(const std::string& path, std::string* text) {
    text->clear();
    const int file = rtOpen(path.c_str(), RT_O_RDONLY | RT_O_BINARY);
    if (file < 0) return errno;
    char buffer[65536];
    int err = 0;
    for (;;) {
        const long got = rtRead(file, buffer, sizeof buffer);
        if (got < 0) err = errno ? errno : EIO;
        if (got <= 0) break;
        text->append(buffer, static_cast<std::size_t>(got));
    }
    rtClose(file);
    return err;
}

// The whole text in one write from the start of the open file, then the
// cut to its length, then the flush, so that an end in between leaves the
// new text whole at the start of the file. A file system that refuses the
// cut (fusefat in a full directory) gets blanks over the rest of the old
// text instead. 0 or errno; the file is closed.
int rewriteOpenFile(int file, const std::string& text) {
    int err = 0;
    if (!writeWhole(file, text)) err = errno ? errno : EIO;
    if (err == 0 && rtSetFileLength(file, static_cast<std::int64_t>(text.size())) != 0)
        err = restOfOldBlanked(file, text.size(), errno);
    if (err == 0 && rtFlush(file) != 0) err = errno;
    if (rtClose(file) != 0 && err == 0) err = errno;
    return err;
}

// The copies rotated in place: each one that is there and may be written
// gets the content it is to hold, the oldest first, so that every source
// is read before it is rewritten; one line names those not made.
void rotateInPlace(const Settings& settings, int noNewFile) {
    const char* logFile = settings.logFile;
    std::vector<std::pair<std::string, std::string>> notMade;
    for (const CopyStep& step : rotationSteps(settings)) {
        if (rtKindOf(step.from.c_str()) != RT_KIND_REGULAR_FILE) continue;  // nothing to hold yet
        std::string why = inPlaceObstacle(step.to, noNewFile);
        std::string content;
        if (why.empty()) {
            int err = readWhole(step.from, &content);
            if (err == 0) {
                const int file = rtOpen(step.to.c_str(), RT_O_WRONLY | RT_O_BINARY | RT_O_DENYWRITE);
                err = file < 0 ? errno : rewriteOpenFile(file, content);
            }
            if (err != 0) why = reasonOf(err, step.to.c_str());
        }
        if (!why.empty()) notMade.emplace_back(step.to, why);
    }
    sayNotMade(logFile, notMade);
}

// Where no file can be added beside it, a state file that may be written
// is rewritten in place, as OS/2 always did, and its copies with it. It is
// opened for writing before any copy is touched, so a state file that
// cannot be written has rotated nothing.
bool rewriteInPlace(const Settings& settings, const std::string& text, int noNewFile) {
    const char* logFile = settings.logFile;
    const int file = rtOpen(logFile, RT_O_WRONLY | RT_O_BINARY | RT_O_DENYWRITE);
    if (file < 0) {
        const int err = errno;
        fail("cannot rewrite state file %s in place: %s; it was left as it was", shownPath(logFile).c_str(),
             reasonOf(err, logFile).c_str());
        return false;
    }
    if (settings.logCopy != 0) rotateInPlace(settings, noNewFile);
    const int err = rewriteOpenFile(file, text);
    if (err == 0) return true;
    fail("cannot rewrite state file %s in place: %s; it may hold the new state with the end of the old one after it",
         shownPath(logFile).c_str(), reasonOf(err, logFile).c_str());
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

void cannotWrite(const char* logFile, int err) {
    fail("cannot write state file %s: %s; the previous state was kept", shownPath(logFile).c_str(),
         reasonOf(err, logFile).c_str());
}

// A full disk or a full directory shows only when written.
const char* const kCannotTell = "cannot tell whether the disk and the directory have room for the new state: only "
                                "writing shows that";

// What the writer would do, said on standard output, and the failure it
// would meet, reported as it would report it, from what can be known
// without trying; nothing is done: no copy, no file.
bool rehearseStateFile(const Settings& settings, bool switchFailed) {
    const char* logFile = settings.logFile;
    if (!namesAFile(logFile)) {
        std::printf("would write no state file: LogFile is not set\n");
        flushOutput();
        return false;
    }
    if (stateKeptAsItIs(logFile, switchFailed)) return false;  // as the writer: before any copy is made
    // The same questions as the writer, in its order: a file beside, else
    // the state file in place; then whether it can be replaced.
    bool inPlace = false;
    int noNewFile = 0;
    if (rtCouldWrite(logFile, RT_COULD_CREATE_BESIDE) != 0) {
        noNewFile = errno;
        if (!isNoNewFile(noNewFile) || rtIsReadOnly(logFile) != 0) {
            cannotWrite(logFile, noNewFile);
            return false;
        }
        if (rtCouldWrite(logFile, RT_COULD_WRITE) != 0) {
            const int err = errno;
            fail("cannot rewrite state file %s in place: %s; it was left as it was", shownPath(logFile).c_str(),
                 reasonOf(err, logFile).c_str());
            return false;
        }
        inPlace = true;
    } else if (rtCouldReplace(logFile) != 0) {
        cannotWrite(logFile, errno);
        return false;
    }
    // The copies move up one place, the oldest first, then the state file
    // becomes copy 1; only those that are there.
    std::vector<std::pair<std::string, std::string>> notMade;
    for (const CopyStep& step : rotationSteps(settings)) {
        if (rtKindOf(step.from.c_str()) != RT_KIND_REGULAR_FILE) continue;
        const std::string why = inPlace ? inPlaceObstacle(step.to, noNewFile) : replaceObstacle(step.to);
        if (!why.empty()) {
            notMade.emplace_back(step.to, why);
            continue;
        }
        std::printf("would copy %s to %s%s\n", escaped(step.from.c_str()).c_str(), escaped(step.to.c_str()).c_str(),
                    inPlace ? " in place" : "");
    }
    sayNotMade(logFile, notMade);
    std::printf("would %s state file %s%s\n", inPlace ? "rewrite" : "write", escaped(shownPath(logFile).c_str()).c_str(),
                inPlace ? " in place" : "");
    std::printf("%s\n", kCannotTell);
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
        if (isNoNewFile(err) && rtIsReadOnly(logFile) == 0) return rewriteInPlace(settings, text, err);
        cannotWrite(logFile, err);
        return false;
    }
    int err = 0;
    if (!writeWhole(beside.handle, text)) err = errno ? errno : EIO;
    // A state file that is there keeps its permissions and its owner, as it
    // would if it were rewritten in place; a new one is the owner's.
    if (err == 0 && rtCopyOwnerAndMode(&beside) != 0) err = errno;
    if (err == 0 && rtFlush(beside.handle) != 0) err = errno;
    // Asked before any copy moves: a state file that cannot be replaced
    // (immutable, append-only) keeps its copies as they are.
    if (err == 0 && rtCouldReplace(logFile) != 0) err = errno;
    if (err != 0) {
        rtRollbackBeside(&beside);
        cannotWrite(logFile, err);
        return false;
    }
    // Only now, with the new state safe beside it, are the copies rotated.
    if (settings.logCopy != 0) rotateBeside(settings);
    if (rtCommitFlushedBeside(&beside) != 0) {
        cannotWrite(logFile, errno);
        return false;
    }
    return true;
}
