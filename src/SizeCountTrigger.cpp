// /AUTOSICO: the number of entries and the total size of the files under the
// watched directory, and the sizes of the key files, against the values
// stored when the trigger last fired. Runs on a worker thread of its own.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ProtoT.h"
#include "Tolvane.h"

namespace {

// A directory is walked only where its search pattern, its path and this,
// would fit the walk's buffers.
constexpr const char* ALL_ENTRIES = "\\*.*";

// Entries that are counted but neither walked nor sized: one warning tells
// how many and the first. Only the worker touches these.
struct Skipped {
    std::uint32_t count = 0;
    std::string first;
};
Skipped tooLong;      // the path does not fit the walk's buffers
Skipped backslashed;  // a host name with a backslash: joined, it reads as several

void note(Skipped& skipped, const char* path, const char* name = nullptr) {
    if (skipped.count++ == 0) skipped.first = name ? std::string(path) + "\\" + name : std::string(path);
}

void report(Skipped& skipped, const std::string& why) {
    if (skipped.count > 0)
        warn("%u entr%s under %s %s and %s counted but neither walked nor sized; the first: %s",
             static_cast<unsigned>(skipped.count), skipped.count == 1 ? "y" : "ies", checkDir, why.c_str(),
             skipped.count == 1 ? "was" : "were", skipped.first.c_str());
    skipped = Skipped();
}

// A measurement that cannot go on for lack of descriptors or memory fails
// as a whole; the first place where that happened.
APIRET shortage;
char shortageAt[WALK_BUF];

bool isShortage(APIRET rc) { return rc == ERROR_TOO_MANY_OPEN_FILES || rc == ERROR_NOT_ENOUGH_MEMORY; }

void noteShortage(APIRET rc, const char* path) {
    if (shortage != NO_ERROR || !isShortage(rc)) return;
    shortage = rc;
    cutText(shortageAt, sizeof shortageAt, path);
}

// Sizes and counts wrap within 32 bits, two's complement.
void addWrapping(std::int32_t& total, std::uint32_t amount) {
    total = static_cast<std::int32_t>(static_cast<std::uint32_t>(total) + amount);
}

std::int32_t since(std::int32_t now, std::int32_t before) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(before));
}

// One level of the walk: the entries of dir, whose path fills path up to
// length. An entry's path is measured against the buffer, and written after
// its directory's only for a directory that is walked. Only the entry and a
// few words lie in the stack frame, so that the deepest tree the buffer
// allows fits the worker's stack.
APIRET walk(RtDirectory* dir, char* path, std::size_t length) {
    DirEntry entry;
    APIRET rc = NO_ERROR;
    while (shortage == NO_ERROR && (rc = rtReadDirectory(dir, &entry)) == NO_ERROR) {
        addWrapping(cFileCount, 1);
        const std::size_t n = std::strlen(entry.name);
        if (std::memchr(entry.name, '\\', n)) {
            note(backslashed, path, entry.name);
        } else if (length + 1 + n >= WALK_BUF) {
            note(tooLong, path, entry.name);
        } else if (entry.kind == EntryKind::file) {
            addWrapping(cFileSizes, entry.size);
        } else if (entry.kind == EntryKind::directory && !isDotOrDotDot(entry.name)) {
            const std::size_t inner = length + 1 + n;
            fitText(path + length, WALK_BUF - length, "\\", entry.name);
            RtDirectory* sub = nullptr;
            if (inner + std::strlen(ALL_ENTRIES) >= WALK_BUF) {
                note(tooLong, path);  // counted, but its search pattern does not fit
            } else if (APIRET opened = rtOpenSubdirectory(dir, entry, &sub); opened != NO_ERROR) {
                noteShortage(opened, path);
            } else {
                walk(sub, path, inner);
                rtCloseDirectory(sub);
            }
            path[length] = '\0';
        }
    }
    noteShortage(rc, path);
    return rc;
}

}  // namespace

std::int32_t readRecurseDirectory(const char* dir) {
    std::unique_ptr<char[]> path(new (std::nothrow) char[WALK_BUF]);
    if (!path) {
        noteShortage(ERROR_NOT_ENOUGH_MEMORY, dir);
        return 1;
    }
    if (!fitText(path.get(), WALK_BUF, dir, ALL_ENTRIES)) {
        note(tooLong, dir);  // counted in its parent, but its search pattern does not fit
        return static_cast<std::int32_t>(ERROR_BUFFER_OVERFLOW);
    }
    const std::size_t length = std::strlen(dir);
    path[length] = '\0';
    RtDirectory* top = nullptr;
    APIRET rc = rtOpenDirectory(dir, &top);
    if (rc == NO_ERROR) {
        rc = walk(top, path.get(), length);
        rtCloseDirectory(top);
    } else {
        noteShortage(rc, dir);
    }
    return static_cast<std::int32_t>(rc);
}

namespace {

// One of the two measures against its stored value, as the test below
// takes it: a stored 0 fires.
void explainMeasure(const char* what, std::int32_t now, std::int32_t stored, std::int32_t threshold) {
    const bool fired = stored == 0 || percentageChangeFires(now, stored, threshold);
    explain(Topic::sizeCount, "%s now %d, stored %d, %s, threshold %s: %s", what, static_cast<int>(now),
            static_cast<int>(stored), changeText(now, stored).c_str(), percentText(threshold).c_str(),
            stored == 0 ? "fired (nothing stored)" : fired ? "fired" : "not fired");
}

}  // namespace

std::int32_t addFileSize(const char* fileName) {
    ULONG size = 0;
    const APIRET rc = rtFileSize(fileName, &size);
    noteShortage(rc, fileName);
    if (rc == NO_ERROR) addWrapping(cFileSizes, size);
    return static_cast<std::int32_t>(rc);
}

std::int32_t checkKeyFiles() {
    RtTextFile* file = rtTextOpen(keyFile);
    if (!file) {
        if (std::strcmp(keyFile, bootDrive) == 0) explain(Topic::sizeCount, "no key file list (KeyFile is not set)");
        else explain(Topic::sizeCount, "key file list %s: cannot be read, no key file sized", keyFile);
        if (errno == EMFILE || errno == ENFILE) noteShortage(ERROR_TOO_MANY_OPEN_FILES, keyFile);
        if (errno == ENOMEM) noteShortage(ERROR_NOT_ENOUGH_MEMORY, keyFile);
        return 0;
    }
    char fLine[KEY_LINE_BUF];
    char fileName[PATH_BUF];
    unsigned listLine = 0;  // a piece of an overlong line counts as a line, as it is read
    while (!rtTextEof(file) && shortage == NO_ERROR) {
        std::memset(fLine, 0, sizeof fLine);
        fileName[0] = '\0';
        if (rtTextGets(fLine, sizeof fLine, file) < 0) break;
        // Characters 1 to 8 are skipped; a ":" as character 10 means the
        // name carries its drive. A name is at most 251 characters and the
        // prefix 7, so both joins always fit.
        if (fLine[9] != ':') fitText(fileName, sizeof fileName, bootDrive, "\\OS2\\");
        fitText(fileName, sizeof fileName, fileName, fLine + 8);
        std::size_t n = std::strlen(fileName);
        if (n > 0 && fileName[n - 1] == '\n') fileName[n - 1] = '\0';
        ++listLine;
        const std::int32_t before = cFileSizes;
        const bool sized = addFileSize(fileName) == NO_ERROR;
        if (explaining) {
            std::string raw(fLine);
            if (!raw.empty() && raw.back() == '\n') raw.pop_back();
            const std::uint32_t size = static_cast<std::uint32_t>(since(cFileSizes, before));
            explain(Topic::sizeCount, "key file %s: %s (list line %u: \"%s\")", fileName,
                    sized ? (std::to_string(size) + " bytes").c_str() : "not found", listLine, raw.c_str());
        }
    }
    rtTextClose(file);
    return 0;
}

void checkAutoSizeCountSwitch(void*) {
    shortage = NO_ERROR;
    const std::int32_t countBefore = cFileCount;
    const std::int32_t sizesBefore = cFileSizes;
    const std::int32_t rc = readRecurseDirectory(checkDir);
    // The first entry of any search that worked is counted.
    const bool searched = cFileCount != countBefore;
    if (!searched && shortage == NO_ERROR)
        warn("cannot search watched directory %s: %s", checkDir, errorText(static_cast<APIRET>(rc)).c_str());
    report(tooLong, "did not fit the " + std::to_string(WALK_BUF) + "-byte path buffers of the walk");
    report(backslashed, "held a backslash in the name, which no OS/2 name can,");

    if (searched)
        explain(Topic::sizeCount, "directory %s: %d entries, %d bytes in its files", checkDir,
                static_cast<int>(since(cFileCount, countBefore)), static_cast<int>(since(cFileSizes, sizesBefore)));
    else
        explain(Topic::sizeCount, "directory %s: cannot be searched", checkDir);
    if (shortage == NO_ERROR) checkKeyFiles();

    if (shortage != NO_ERROR) {
        explain(Topic::sizeCount, "not judged: the measurement failed (%s at %s); nothing is decided",
                errorText(shortage).c_str(), shortageAt);
        fail("cannot measure %s: %s at %s; nothing is decided and the stored measurements stay", checkDir,
             errorText(shortage).c_str(), shortageAt);
    } else if (searched && cFileCount != 0 && cFileSizes != 0) {
        bool fires = (fileCount != 0 && percentageChangeFires(cFileCount, fileCount, FileCountPercent)) ||
                     (fileSizes != 0 && percentageChangeFires(cFileSizes, fileSizes, FileSizePercent)) ||
                     fileCount == 0 || fileSizes == 0;
        explainMeasure("entries", cFileCount, fileCount, FileCountPercent);
        explainMeasure("bytes (key files included)", cFileSizes, fileSizes, FileSizePercent);
        explain(Topic::sizeCount, "%s", fires ? "fired" : "not fired");
        if (fires) {
            fileCount = cFileCount;
            fileSizes = cFileSizes;
            switchArchivingAutoOn(TRUE);
        } else {
            switchArchivingAutoOn(FALSE);
        }
    } else {
        explain(Topic::sizeCount, "not judged: %s", !searched ? "the directory could not be searched"
                : cFileCount == 0 ? "no entry counted" : "no byte counted");
    }
    threadedDirSizeEnded.store(1, std::memory_order_release);
}
