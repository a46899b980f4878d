// The archive control file: the switch byte, the archive count byte, and the
// automatic switch with its switch-off memory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Archive.h"
#include "Diag.h"

namespace {

// Without a path nothing can be opened: the settings are at fault, said so.
bool archivePathSet(const Settings& s) {
    if (s.archBaseFName[0] != '\0') return true;
    failNoArchivePath(s);
    return false;
}

// Opens the archive control file for one access, made writable for it and
// read-only again when closed. Only a regular file is: a directory or a
// device that the path names keeps its mode and is not opened.
int openArchive(const Settings& s) {
    if (!archivePathSet(s)) return -1;
    int file = rtOpenWritable(s.archBaseFName, RT_O_RDWR | RT_O_BINARY | RT_O_DENYWRITE);
    if (file < 0 && errno == RT_ENOTREG) failArchiveNotRegular(s);
    else if (file < 0) failArchiveOpen(s, errno, false);
    return file;
}

// Opens it to read, changing nothing, not even its mode; the same rules:
// only a regular file, and not while another process holds it.
int openArchiveToRead(const Settings& s) {
    if (!archivePathSet(s)) return -1;
    const int kind = rtKindOf(s.archBaseFName);
    if (kind == RT_KIND_NOTHING || kind == RT_KIND_DANGLING_LINK) {
        failArchiveOpen(s, ENOENT, true);
        return -1;
    }
    if (kind < 0) {
        failArchiveOpen(s, errno, true);
        return -1;
    }
    if (kind != RT_KIND_REGULAR_FILE) {
        failArchiveNotRegular(s);
        return -1;
    }
    int file = rtOpen(s.archBaseFName, RT_O_RDONLY | RT_O_BINARY | RT_O_DENYWRITE);
    if (file < 0) failArchiveOpen(s, errno, true);
    return file;
}

// Positions the file at an existing byte of the length it finds. The file
// is never extended: a position at or past its end is a failure, and the
// position is computed in 64 bits so that it cannot wrap to the start.
bool seekExisting(const Settings& s, int file, std::uint64_t position, const char* what, std::int64_t* found) {
    const std::int64_t length = rtFileLength(file);
    *found = length;
    if (length < 0) {
        const int err = errno;  // naming the host path may change errno
        fail("cannot read the length of archive control file %s: %s", archiveNamed(s).c_str(), reasonText(err).c_str());
        return false;
    }
    if (position >= static_cast<std::uint64_t>(length)) {
        fail("archive control file %s has no %s at position %llu (it is %lld bytes long); FileOffset in %s places "
             "the switch byte (%u when not set), the count byte lies %u bytes after it",
             archiveNamed(s).c_str(), what, static_cast<unsigned long long>(position), static_cast<long long>(length),
             s.iniFile, DEFAULT_FILE_OFFSET, ARCHIVE_COUNT_DISTANCE);
        return false;
    }
    if (rtSeek(file, static_cast<std::int64_t>(position), RT_SEEK_SET) < 0) {
        const int err = errno;
        fail("cannot position archive control file %s at %llu: %s", archiveNamed(s).c_str(),
             static_cast<unsigned long long>(position), reasonText(err).c_str());
        return false;
    }
    return true;
}

bool readByteAt(const Settings& s, int file, std::uint64_t position, const char* what, unsigned char* byte) {
    std::int64_t length;
    if (!seekExisting(s, file, position, what, &length)) return false;
    const long got = rtRead(file, byte, 1);
    if (got == 1) return true;
    const int err = errno;
    fail("cannot read archive control file %s: %s", archiveNamed(s).c_str(),
         got == 0 ? "unexpected end of file" : reasonText(err).c_str());
    return false;
}

// Writes the byte at the position that seekExisting found inside the file.
// A process that ignores the lock may have cut the file short in between;
// the byte then lands past the end and makes the file longer again. It
// ends there now, so it ended at or before that byte before the write: the
// byte is taken back and the file cut to end before it.
bool writeInside(const Settings& s, int file, std::uint64_t position, std::int64_t length, unsigned char byte) {
    if (rtWrite(file, &byte, 1) != 1) {
        const int err = errno;
        fail("cannot write archive control file %s: %s", archiveNamed(s).c_str(), reasonText(err).c_str());
        return false;
    }
    const std::int64_t now = rtFileLength(file);
    if (now >= 0 && now < length && static_cast<std::uint64_t>(now) == position + 1) {
        rtSetFileLength(file, static_cast<std::int64_t>(position));
        fail("archive control file %s was cut short by another process, which ignored the lock, while it was "
             "written; the byte written past its end at %llu was taken back",
             archiveNamed(s).c_str(), static_cast<unsigned long long>(position));
        return false;
    }
    return true;
}

// A file opened by openArchive is made read-only again as it is closed.
int closeArchive(const Settings& s, int file, bool madeWritable) {
    int rc = madeWritable ? rtCloseReadOnly(file) : rtClose(file);
    const int err = errno;
    if (rc != 0) fail("cannot close archive control file %s: %s", archiveNamed(s).c_str(), reasonText(err).c_str());
    return rc;
}

// A dry run meets what the access would meet, by calls that change
// nothing: the file is opened to read, never made writable or written.
int rehearseOpen(const Settings& s) {
    if (!archivePathSet(s)) return -1;
    const int kind = rtKindOf(s.archBaseFName);
    if (kind == RT_KIND_DIRECTORY || kind == RT_KIND_OTHER) {
        failArchiveNotRegular(s);
        return -1;
    }
    if (rtCouldWrite(s.archBaseFName, RT_COULD_UPDATE) != 0) {
        failArchiveOpen(s, errno, false);
        return -1;
    }
    int file = rtOpen(s.archBaseFName, RT_O_RDONLY | RT_O_BINARY | RT_O_DENYWRITE);
    if (file < 0) failArchiveOpen(s, errno, false);
    return file;
}

std::int32_t switchByte(const Settings& s, BOOL switchOn, SwitchLog& log) {
    unsigned char byte = (switchOn == 1) ? 1 : 0;
    std::int32_t rc = -1;
    bool written = false;
    // A run stopped while the file is writable would leave it so.
    rtHoldStopSignals();
    int file = s.dryRun ? rehearseOpen(s) : openArchive(s);
    if (file >= 0) {
        std::int64_t length;
        written = seekExisting(s, file, s.fileOffset, "switch byte", &length) &&
                  (s.dryRun || writeInside(s, file, s.fileOffset, length, byte));
        if (written) {
            if (s.dryRun) std::printf("would switch archiving %s\n", switchOn == 1 ? "on" : "off");
            else if (!s.quiet) std::printf("WPS Archiving %sactivated\n", switchOn == 1 ? "" : "de");
            flushOutput();
        }
        rc = closeArchive(s, file, !s.dryRun);
    }
    if (!written) {
        log.writeFailed = true;
        log.switchNotWritten = true;
    }
    rtReleaseStopSignals();
    return rc;
}

// The requested count: 0 to 9, anything else (a number beyond 32 bits
// included) is 3. A text without digits is 0.
int requestedArchives(const char* value) {
    const char* p = value;
    while (isBlank(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long long n = 0;
    for (; isDigit(*p); ++p) {
        n = n * 10 + (*p - '0');
        if (n > 9) return 3;
    }
    if (negative && n != 0) return 3;
    return static_cast<int>(n);
}

// A count as the help asks for it: a digit from 1 to 9, blanks and zeros
// before it allowed.
bool plainCount(const char* value) {
    while (isBlank(*value)) ++value;
    while (value[0] == '0' && value[1] != '\0') ++value;
    return *value >= '1' && *value <= '9' && value[1] == '\0';
}

}  // namespace

std::int32_t switchArchivingOn(const Settings& s, BOOL switchOn, SwitchLog& log) { return switchByte(s, switchOn, log); }

void setNumArchives(const Settings& s, const char* parmString, SwitchLog& log) {
    const char* value = std::strlen(parmString) >= 6 ? parmString + 6 : "";
    const bool query = value[0] == '?';
    unsigned char byte = static_cast<unsigned char>(requestedArchives(value));
    // What is written stays as it always was; only a plain count is meant.
    if (!query && !plainCount(value))
        warn("%s: \"%s\" is no number from 1 to 9, so %d %s written as the number of archives",
             parmString, value, static_cast<int>(byte),
             s.dryRun ? "would be" : "is");

    rtHoldStopSignals();
    // The query reads and changes nothing, not even the file's mode, so
    // that it answers on a read-only volume too.
    int file = query ? openArchiveToRead(s) : s.dryRun ? rehearseOpen(s) : openArchive(s);
    if (file >= 0) {
        const std::uint64_t position = static_cast<std::uint64_t>(s.fileOffset) + ARCHIVE_COUNT_DISTANCE;
        std::int64_t length;
        const bool done = query ? readByteAt(s, file, position, "archive count byte", &byte)
                                : seekExisting(s, file, position, "archive count byte", &length) &&
                                      (s.dryRun || writeInside(s, file, position, length, byte));
        if (done) {
            if (s.dryRun && !query) std::printf("would write %d as the number of archives\n", static_cast<int>(byte));
            else if (query || !s.quiet) std::printf("OS/2 will hold %d backups of your WPS\n", static_cast<int>(byte));
            flushOutput();
        }
        if (!done && !query) log.writeFailed = true;
        closeArchive(s, file, !query && !s.dryRun);
    } else if (!query) {
        log.writeFailed = true;
    }
    rtReleaseStopSignals();
}

// A call that fired wins its run: a later call that did not fire leaves the
// byte and the memory alone, so that the calls' order decides nothing.
void switchArchivingAutoOn(const Settings& s, BOOL switchOn, const char* rmustSwitchOff,
                           char (&mustSwitchOff)[SWITCH_BUF], SwitchLog& log) {
    ++log.autoCalls;
    if (switchOn == 1) {
        log.anyFired = true;
        switchByte(s, 1, log);
        cutText(mustSwitchOff, SWITCH_BUF, "True");
    } else if (!log.won() && std::strcmp(rmustSwitchOff, "True") == 0) {
        switchByte(s, 0, log);
        cutText(mustSwitchOff, SWITCH_BUF, "False");
    }
}

bool switchOnDirectly(const Settings& s, char (&mustSwitchOff)[SWITCH_BUF], SwitchLog& log) {
    log.directOn = true;
    const bool failedBefore = log.switchNotWritten;
    log.switchNotWritten = false;
    switchByte(s, 1, log);
    const bool written = !log.switchNotWritten;
    log.switchNotWritten = log.switchNotWritten || failedBefore;
    cutText(mustSwitchOff, SWITCH_BUF, "True");
    return written;
}

void showArchiveStatus(const Settings& s) {
    int file = openArchiveToRead(s);
    if (file < 0) return;
    unsigned char switchByte = 0;
    unsigned char countByte = 0;
    if (readByteAt(s, file, s.fileOffset, "switch byte", &switchByte) &&
        readByteAt(s, file, static_cast<std::uint64_t>(s.fileOffset) + ARCHIVE_COUNT_DISTANCE, "archive count byte",
                   &countByte)) {
        std::printf("WPS Archiving is %s\n", switchByte != 0 ? "active" : "inactive");
        std::printf("OS/2 will hold %d backups of your WPS\n", static_cast<int>(countByte));
        flushOutput();
    }
    closeArchive(s, file, false);
}
