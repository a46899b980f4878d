// The archive control file: the switch byte, the archive count byte, and the
// automatic switch with its switch-off memory. Every operation here runs as
// one unit under archiveLock, whichever thread calls it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "ProtoT.h"
#include "Tolvane.h"

namespace {

std::mutex archiveLock;

// Within a run: whether a call of the automatic switch fired, and whether a
// write of the switch or count byte failed. Only read and written under
// archiveLock.
bool autoFired = false;
bool writeFailed = false;

// Without a path nothing can be opened: the settings are at fault, said so.
bool archivePathSet() {
    if (archBaseFName[0] != '\0') return true;
    failNoArchivePath();
    return false;
}

// Opens the archive control file for one access, made writable for it and
// read-only again when closed. Only a regular file is: a directory or a
// device that the path names keeps its mode and is not opened.
int openArchive() {
    if (!archivePathSet()) return -1;
    int file = rtOpenWritable(archBaseFName, RT_O_RDWR | RT_O_BINARY | RT_O_DENYWRITE);
    if (file < 0 && errno == RT_ENOTREG) failArchiveNotRegular();
    else if (file < 0) failArchiveOpen(errno, false);
    return file;
}

// Opens it to read, changing nothing, not even its mode; the same rules:
// only a regular file, and not while another process holds it.
int openArchiveToRead() {
    if (!archivePathSet()) return -1;
    const int kind = rtKindOf(archBaseFName);
    if (kind == RT_KIND_NOTHING || kind == RT_KIND_DANGLING_LINK) {
        failArchiveOpen(ENOENT, true);
        return -1;
    }
    if (kind < 0) {
        failArchiveOpen(errno, true);
        return -1;
    }
    if (kind != RT_KIND_REGULAR_FILE) {
        failArchiveNotRegular();
        return -1;
    }
    int file = rtOpen(archBaseFName, RT_O_RDONLY | RT_O_BINARY | RT_O_DENYWRITE);
    if (file < 0) failArchiveOpen(errno, true);
    return file;
}

// Positions the file at an existing byte of the length it finds. The file
// is never extended: a position at or past its end is a failure, and the
// position is computed in 64 bits so that it cannot wrap to the start.
bool seekExisting(int file, std::uint64_t position, const char* what, std::int64_t* found) {
    const std::int64_t length = rtFileLength(file);
    *found = length;
    if (length < 0) {
        const int err = errno;  // naming the host path may change errno
        fail("cannot read the length of archive control file %s: %s", archiveNamed().c_str(), std::strerror(err));
        return false;
    }
    if (position >= static_cast<std::uint64_t>(length)) {
        fail("archive control file %s has no %s at position %llu (it is %lld bytes long); FileOffset in %s places "
             "the switch byte (%u when not set), the count byte lies %u bytes after it",
             archiveNamed().c_str(), what, static_cast<unsigned long long>(position), static_cast<long long>(length),
             iniFile, DEFAULT_FILE_OFFSET, ARCHIVE_COUNT_DISTANCE);
        return false;
    }
    if (rtSeek(file, static_cast<std::int64_t>(position), RT_SEEK_SET) < 0) {
        const int err = errno;
        fail("cannot position archive control file %s at %llu: %s", archiveNamed().c_str(),
             static_cast<unsigned long long>(position), std::strerror(err));
        return false;
    }
    return true;
}

bool readByteAt(int file, std::uint64_t position, const char* what, unsigned char* byte) {
    std::int64_t length;
    if (!seekExisting(file, position, what, &length)) return false;
    const long got = rtRead(file, byte, 1);
    if (got == 1) return true;
    const int err = errno;
    fail("cannot read archive control file %s: %s", archiveNamed().c_str(),
         got == 0 ? "unexpected end of file" : std::strerror(err));
    return false;
}

// Writes the byte at the position that seekExisting found inside the file.
// A process that ignores the lock may have cut the file short in between;
// the byte then lands past the end and makes the file longer again. It
// ends there now, so it ended at or before that byte before the write: the
// byte is taken back and the file cut to end before it.
bool writeInside(int file, std::uint64_t position, std::int64_t length, unsigned char byte) {
    if (rtWrite(file, &byte, 1) != 1) {
        const int err = errno;
        fail("cannot write archive control file %s: %s", archiveNamed().c_str(), std::strerror(err));
        return false;
    }
    const std::int64_t now = rtFileLength(file);
    if (now >= 0 && now < length && static_cast<std::uint64_t>(now) == position + 1) {
        rtSetFileLength(file, static_cast<std::int64_t>(position));
        fail("archive control file %s was cut short by another process, which ignored the lock, while it was "
             "written; the byte written past its end at %llu was taken back",
             archiveNamed().c_str(), static_cast<unsigned long long>(position));
        return false;
    }
    return true;
}

// A file opened by openArchive is made read-only again as it is closed.
int closeArchive(int file, bool madeWritable) {
    int rc = madeWritable ? rtCloseReadOnly(file) : rtClose(file);
    const int err = errno;
    if (rc != 0) fail("cannot close archive control file %s: %s", archiveNamed().c_str(), std::strerror(err));
    return rc;
}

// A dry run meets what the access would meet, by calls that change
// nothing: the file is opened to read, never made writable or written.
int rehearseOpen() {
    if (!archivePathSet()) return -1;
    const int kind = rtKindOf(archBaseFName);
    if (kind == RT_KIND_DIRECTORY || kind == RT_KIND_OTHER) {
        failArchiveNotRegular();
        return -1;
    }
    if (rtCouldWrite(archBaseFName, RT_COULD_UPDATE) != 0) {
        failArchiveOpen(errno, false);
        return -1;
    }
    int file = rtOpen(archBaseFName, RT_O_RDONLY | RT_O_BINARY | RT_O_DENYWRITE);
    if (file < 0) failArchiveOpen(errno, false);
    return file;
}

std::int32_t switchUnlocked(BOOL switchOn) {
    unsigned char byte = (switchOn == 1) ? 1 : 0;
    std::int32_t rc = -1;
    bool written = false;
    // A run stopped while the file is writable would leave it so.
    rtHoldStopSignals();
    int file = dryRun ? rehearseOpen() : openArchive();
    if (file >= 0) {
        std::int64_t length;
        written = seekExisting(file, fileOffset, "switch byte", &length) &&
                  (dryRun || writeInside(file, fileOffset, length, byte));
        if (written) {
            if (dryRun) std::printf("would switch archiving %s\n", switchOn == 1 ? "on" : "off");
            else std::printf("WPS Archiving %sactivated\n", switchOn == 1 ? "" : "de");
            flushOutput();
        }
        rc = closeArchive(file, !dryRun);
    }
    if (!written) {
        writeFailed = true;
        explainSwitchNotWritten();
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

}  // namespace

std::int32_t switchArchivingOn(BOOL switchOn) {
    std::lock_guard<std::mutex> hold(archiveLock);
    return switchUnlocked(switchOn);
}

void setNumArchives(const char* parmString) {
    std::lock_guard<std::mutex> hold(archiveLock);
    const char* value = std::strlen(parmString) >= 6 ? parmString + 6 : "";
    const bool query = value[0] == '?';
    unsigned char byte = static_cast<unsigned char>(requestedArchives(value));

    rtHoldStopSignals();
    int file = dryRun ? rehearseOpen() : openArchive();
    if (file >= 0) {
        const std::uint64_t position = static_cast<std::uint64_t>(fileOffset) + ARCHIVE_COUNT_DISTANCE;
        std::int64_t length;
        const bool done = query ? readByteAt(file, position, "archive count byte", &byte)
                                : seekExisting(file, position, "archive count byte", &length) &&
                                      (dryRun || writeInside(file, position, length, byte));
        if (done) {
            if (dryRun && !query) std::printf("would write %d as the number of archives\n", static_cast<int>(byte));
            else std::printf("OS/2 will hold %d backups of your WPS\n", static_cast<int>(byte));
            flushOutput();
        }
        if (!done && !query) writeFailed = true;
        closeArchive(file, !dryRun);
    } else if (!query) {
        writeFailed = true;
    }
    rtReleaseStopSignals();
}

// A call that fired wins its run: a later call that did not fire leaves the
// byte and the memory alone, so that the calls' order decides nothing.
void switchArchivingAutoOn(BOOL switchOn) {
    std::lock_guard<std::mutex> hold(archiveLock);
    explainAutoSwitch(switchOn);
    if (switchOn == 1) {
        autoFired = true;
        switchUnlocked(1);
        cutText(mustSwitchOff, sizeof mustSwitchOff, "True");
    } else if (!autoFired && std::strcmp(rmustSwitchOff, "True") == 0) {
        switchUnlocked(0);
        cutText(mustSwitchOff, sizeof mustSwitchOff, "False");
    }
}

void showArchiveStatus() {
    std::lock_guard<std::mutex> hold(archiveLock);
    int file = openArchiveToRead();
    if (file < 0) return;
    unsigned char switchByte = 0;
    unsigned char countByte = 0;
    if (readByteAt(file, fileOffset, "switch byte", &switchByte) &&
        readByteAt(file, static_cast<std::uint64_t>(fileOffset) + ARCHIVE_COUNT_DISTANCE, "archive count byte",
                   &countByte)) {
        std::printf("WPS Archiving is %s\n", switchByte != 0 ? "active" : "inactive");
        std::printf("OS/2 will hold %d backups of your WPS\n", static_cast<int>(countByte));
        flushOutput();
    }
    closeArchive(file, false);
}

bool archiveWriteFailed() {
    std::lock_guard<std::mutex> hold(archiveLock);
    return writeFailed;
}

void resetArchiveRun() {
    std::lock_guard<std::mutex> hold(archiveLock);
    autoFired = false;
    writeFailed = false;
}
