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

// The archive control file as every message names it.
std::string archive() { return shownPath(archBaseFName); }

// The settings file's path without its name.
std::string programDirectory() {
    std::string dir(iniFile);
    const std::size_t name = std::strlen(SETTINGS_FILE_NAME);
    dir.resize(dir.size() >= name ? dir.size() - name : 0);
    return dir;
}

// No path was composed: the settings file is not there, cannot be read, or
// sets none of the three keys.
void failNoArchive() {
    if (iniFile[0] == '\0') {
        fail("no archive control file: no settings were read");
        return;
    }
    const int kind = rtKindOf(iniFile);
    const int err = errno;
    const std::string settings = shownPath(iniFile);
    if (kind == RT_KIND_NOTHING || kind == RT_KIND_DANGLING_LINK) {
        fail("no archive control file: settings file %s not found in %s (the program directory: the invocation path "
             "up to its last backslash, else the current directory)",
             iniFile, hostPathOf(programDirectory().c_str()).c_str());
    } else if (kind < 0) {
        fail("no archive control file: settings file %s cannot be examined: %s", settings.c_str(), std::strerror(err));
    } else if (kind != RT_KIND_REGULAR_FILE) {
        fail("no archive control file: settings file %s is not a regular file", settings.c_str());
    } else if (RtTextFile* file = rtTextOpen(iniFile)) {
        rtTextClose(file);
        fail("no archive control file: settings file %s sets none of OSBootDrive, BootDir and FileKey (a key is spelt "
             "exactly so, case included, with = right after it)",
             settings.c_str());
    } else {
        fail("no archive control file: settings file %s cannot be read: %s", settings.c_str(), std::strerror(errno));
    }
}

// Without FileKey the path ends in the boot directory, or the drive.
void failNoFileKey() {
    fail("FileKey is not set in settings file %s, so %s names no archive control file: add the line FileKey=<its file "
         "name, shifted>, the key spelt exactly so with = right after it; tolvane-filekey NAME prints the value",
         shownPath(iniFile).c_str(), archBaseFName);
}

bool hasDriveLetter(const char* drive) {
    const char c = drive[0];
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && drive[1] == ':';
}

// Why the file is not there, in the order a user would look: the drive's
// link in the working directory, the directory, the name from FileKey.
std::string whyMissing(int err) {
    const std::string here = rtCurrentDirectory();
    if (hasDriveLetter(bootDrive)) {
        const char letter = static_cast<char>(bootDrive[0] & ~0x20);
        const char drive[3] = {letter, ':', '\0'};
        const std::string link = std::string("ln -s /mnt/os2 ") + drive;
        switch (rtKindOf(drive)) {
        case RT_KIND_NOTHING:
            return std::string("drive ") + drive + " has no link in the working directory " + here +
                   "; link the mounted OS/2 volume there: " + link;
        case RT_KIND_DANGLING_LINK:
            return std::string("drive ") + drive + " is a link in the working directory " + here +
                   " that leads to nothing (is the OS/2 volume mounted?); point it at the volume: ln -sfn /mnt/os2 " +
                   drive;
        case RT_KIND_REGULAR_FILE:
        case RT_KIND_OTHER:
            return std::string("drive ") + drive + " in the working directory " + here +
                   " is not a directory; make it a link to the mounted OS/2 volume: " + link;
        default: break;
        }
    }
    const char* slash = std::strrchr(archBaseFName, '\\');
    const std::string dir = slash ? std::string(archBaseFName, static_cast<std::size_t>(slash - archBaseFName + 1)) : "";
    const int dirKind = dir.empty() ? RT_KIND_DIRECTORY : rtKindOf(dir.c_str());
    if (dirKind == RT_KIND_NOTHING || dirKind == RT_KIND_DANGLING_LINK)
        return "the directory " + dir + " does not exist; BootDir in " + iniFile + " names it" +
               (bootDrive[0] == '\0' ? ", and OSBootDrive, which is not set, its drive" : "");
    if (dirKind == RT_KIND_REGULAR_FILE || dirKind == RT_KIND_OTHER)
        return dir + " is not a directory; BootDir in " + iniFile + " names it";
    const std::string why = std::string(std::strerror(err)) + "; ";
    // The plain name is the likeliest slip: it decodes to another name.
    const std::string written = fnCheckSectionWithEqual(iniFile, "FileKey");
    if (rtKindOf((dir + written).c_str()) == RT_KIND_REGULAR_FILE)
        return why + "FileKey=" + written + " in " + iniFile + " is the plain name of a file that is there, but " +
               "FileKey holds the name shifted, each character raised by its position: write FileKey= and what " +
               "tolvane-filekey " + written + " prints instead";
    return why + "the name " + archBaseFile + " is what FileKey in " + iniFile +
           " decodes to: FileKey holds the name shifted, each character raised by its position, and tolvane-filekey "
           "NAME prints that value";
}

// Why the open failed, said so that it leads to the fix.
void failOpen(int err, bool reading) {
    const bool missing = err == ENOENT || err == ENOTDIR;
    if (missing && archBaseFile[0] == '\0') {
        failNoFileKey();
        return;
    }
    std::string why;
    if (missing) {
        why = whyMissing(err);
    } else if (err == EBUSY) {
        // The only busy file is one whose lock another process holds.
        why = "it is locked by another process; try again once that process has finished with it";
    } else if (err == EROFS) {
        why = std::string(std::strerror(err)) + "; mount the volume read-write to switch (/STATUS only reads)";
    } else if (err == EACCES || err == EPERM) {
        why = std::string(std::strerror(err)) +
              (reading ? "; this user may not read it" : "; this user may not write it (/STATUS only reads)");
    } else {
        why = std::strerror(err);
    }
    fail("cannot open archive control file %s%s: %s", archive().c_str(), reading ? " to read" : "", why.c_str());
}

void failNotRegular() {
    if (archBaseFile[0] == '\0') failNoFileKey();
    else fail("archive control file %s is not a regular file; it was left as it is", archive().c_str());
}

// Opens the archive control file for one access, made writable for it. Only
// a regular file is: a directory or a device that the path names keeps its
// mode and is not opened.
int openArchive() {
    if (archBaseFName[0] == '\0') {
        failNoArchive();
        return -1;
    }
    if (rtChmod(archBaseFName, RT_S_IREAD | RT_S_IWRITE) != 0 && errno == RT_ENOTREG) {
        failNotRegular();
        return -1;
    }
    int file = rtOpen(archBaseFName, RT_O_RDWR | RT_O_BINARY | RT_O_DENYWRITE);
    if (file < 0) failOpen(errno, false);
    return file;
}

// Opens it to read, changing nothing, not even its mode; the same rules:
// only a regular file, and not while another process holds it.
int openArchiveToRead() {
    if (archBaseFName[0] == '\0') {
        failNoArchive();
        return -1;
    }
    const int kind = rtKindOf(archBaseFName);
    if (kind == RT_KIND_NOTHING || kind == RT_KIND_DANGLING_LINK) {
        failOpen(ENOENT, true);
        return -1;
    }
    if (kind < 0) {
        failOpen(errno, true);
        return -1;
    }
    if (kind != RT_KIND_REGULAR_FILE) {
        failNotRegular();
        return -1;
    }
    int file = rtOpen(archBaseFName, RT_O_RDONLY | RT_O_BINARY | RT_O_DENYWRITE);
    if (file < 0) failOpen(errno, true);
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
        fail("cannot read the length of archive control file %s: %s", archive().c_str(), std::strerror(err));
        return false;
    }
    if (position >= static_cast<std::uint64_t>(length)) {
        fail("archive control file %s has no %s at position %llu (it is %lld bytes long); FileOffset in %s places "
             "the switch byte (%u when not set), the count byte lies %u bytes after it",
             archive().c_str(), what, static_cast<unsigned long long>(position), static_cast<long long>(length),
             iniFile, DEFAULT_FILE_OFFSET, ARCHIVE_COUNT_DISTANCE);
        return false;
    }
    if (rtSeek(file, static_cast<std::int64_t>(position), RT_SEEK_SET) < 0) {
        const int err = errno;
        fail("cannot position archive control file %s at %llu: %s", archive().c_str(),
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
    fail("cannot read archive control file %s: %s", archive().c_str(),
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
        fail("cannot write archive control file %s: %s", archive().c_str(), std::strerror(err));
        return false;
    }
    const std::int64_t now = rtFileLength(file);
    if (now >= 0 && now < length && static_cast<std::uint64_t>(now) == position + 1) {
        rtSetFileLength(file, static_cast<std::int64_t>(position));
        fail("archive control file %s was cut short by another process, which ignored the lock, while it was "
             "written; the byte written past its end at %llu was taken back",
             archive().c_str(), static_cast<unsigned long long>(position));
        return false;
    }
    return true;
}

int closeArchive(int file) {
    int rc = rtClose(file);
    const int err = errno;
    if (rc != 0) fail("cannot close archive control file %s: %s", archive().c_str(), std::strerror(err));
    return rc;
}

void protectArchive() { rtChmod(archBaseFName, RT_S_IREAD); }

std::int32_t switchUnlocked(BOOL switchOn) {
    unsigned char byte = (switchOn == 1) ? 1 : 0;
    std::int32_t rc = -1;
    int file = openArchive();
    if (file >= 0) {
        std::int64_t length;
        if (seekExisting(file, fileOffset, "switch byte", &length) && writeInside(file, fileOffset, length, byte)) {
            std::printf("WPS Archiving %sactivated\n", switchOn == 1 ? "" : "de");
            flushOutput();
        }
        rc = closeArchive(file);
    }
    protectArchive();
    return rc;
}

// The requested count: 0 to 9, anything else (a number beyond 32 bits
// included) is 3. A text without digits is 0.
int requestedArchives(const char* value) {
    const char* p = value;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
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

    int file = openArchive();
    if (file >= 0) {
        const std::uint64_t position = static_cast<std::uint64_t>(fileOffset) + ARCHIVE_COUNT_DISTANCE;
        std::int64_t length;
        const bool done = query ? readByteAt(file, position, "archive count byte", &byte)
                                : seekExisting(file, position, "archive count byte", &length) &&
                                      writeInside(file, position, length, byte);
        if (done) {
            std::printf("OS/2 will hold %d backups of your WPS\n", static_cast<int>(byte));
            flushOutput();
        }
        closeArchive(file);
    }
    protectArchive();
}

void switchArchivingAutoOn(BOOL switchOn) {
    std::lock_guard<std::mutex> hold(archiveLock);
    if (switchOn == 1) {
        switchUnlocked(1);
        cutText(mustSwitchOff, sizeof mustSwitchOff, "True");
    } else if (std::strcmp(rmustSwitchOff, "True") == 0) {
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
    closeArchive(file);
}
