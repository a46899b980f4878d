// /AUTOSICO: the number of entries and the total size of the files under the
// watched directory, and the sizes of the key files, against the values
// stored when the trigger last fired.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "Numbers.h"
#include "PercentChange.h"
#include "SizeCountTrigger.h"

namespace {

// A directory is walked only where its search pattern, its path and this,
// would fit the walk's buffers.
constexpr const char* ALL_ENTRIES = "\\*.*";
// /EXPLAIN names each key file up to this many, then one line for the rest.
constexpr unsigned KEY_FILES_NAMED = 100;

// Entries that are counted but neither walked nor sized: one warning tells
// how many and the first.
struct Skipped {
    std::uint32_t count = 0;
    std::string first;
    void note(const char* path, const char* name = nullptr) {
        if (count++ == 0) first = name ? std::string(path) + "\\" + name : std::string(path);
    }
};

// One measurement: what the walk and the key files added up, and the first
// place where it could not go on for lack of descriptors or memory, which
// fails it as a whole.
struct Walk {
    std::int32_t count = 0;
    std::int32_t sizes = 0;
    Skipped tooLong;      // the path does not fit the walk's buffers
    Skipped backslashed;  // a host name with a backslash: joined, it reads as several
    APIRET shortage = NO_ERROR;
    std::string shortageAt;

    void noteShortage(APIRET rc, const char* path) {
        if (shortage != NO_ERROR || (rc != ERROR_TOO_MANY_OPEN_FILES && rc != ERROR_NOT_ENOUGH_MEMORY)) return;
        shortage = rc;
        shortageAt = path;
    }
};

void report(Messages& messages, const Skipped& skipped, const char* checkDir, const std::string& why) {
    if (skipped.count > 0)
        messages.warn("%u entr%s under %s %s and %s counted but neither walked nor sized; the first: %s",
                      static_cast<unsigned>(skipped.count), skipped.count == 1 ? "y" : "ies", checkDir, why.c_str(),
                      skipped.count == 1 ? "was" : "were", skipped.first.c_str());
}

APIRET addFileSize(Walk& w, const char* fileName) {
    ULONG size = 0;
    const APIRET rc = rtFileSize(fileName, &size);
    w.noteShortage(rc, fileName);
    if (rc == NO_ERROR) w.sizes = wrapAdd(w.sizes, size);
    return rc;
}

// One level of the walk: the entries of dir, whose path fills path up to
// length. An entry's path is measured against the buffer, and written after
// its directory's only for a directory that is walked. Only the entry and a
// few words lie in the stack frame, so that the deepest tree the buffer
// allows fits the worker's stack.
APIRET walkLevel(Walk& w, RtDirectory* dir, char* path, std::size_t length) {
    DirEntry entry;
    APIRET rc = NO_ERROR;
    while (w.shortage == NO_ERROR && (rc = rtReadDirectory(dir, &entry)) == NO_ERROR) {
        w.count = wrapAdd(w.count, 1);
        const std::size_t n = std::strlen(entry.name);
        if (std::memchr(entry.name, '\\', n)) {
            w.backslashed.note(path, entry.name);
        } else if (length + 1 + n >= WALK_BUF) {
            w.tooLong.note(path, entry.name);
        } else if (entry.kind == EntryKind::file) {
            w.sizes = wrapAdd(w.sizes, entry.size);
        } else if (entry.kind == EntryKind::directory && !isDotOrDotDot(entry.name)) {
            const std::size_t inner = length + 1 + n;
            fitText(path + length, WALK_BUF - length, "\\", entry.name);
            RtDirectory* sub = nullptr;
            if (inner + std::strlen(ALL_ENTRIES) >= WALK_BUF) {
                w.tooLong.note(path);  // counted, but its search pattern does not fit
            } else if (APIRET opened = rtOpenSubdirectory(dir, entry, &sub); opened != NO_ERROR) {
                w.noteShortage(opened, path);
            } else {
                walkLevel(w, sub, path, inner);
                rtCloseDirectory(sub);
            }
            path[length] = '\0';
        }
    }
    w.noteShortage(rc, path);
    return rc;
}

APIRET readRecurseDirectory(Walk& w, const char* dir) {
    std::unique_ptr<char[]> path(new (std::nothrow) char[WALK_BUF]);
    if (!path) {
        w.noteShortage(ERROR_NOT_ENOUGH_MEMORY, dir);
        return 1;
    }
    if (!fitText(path.get(), WALK_BUF, dir, ALL_ENTRIES)) {
        w.tooLong.note(dir);  // counted in its parent, but its search pattern does not fit
        return ERROR_BUFFER_OVERFLOW;
    }
    const std::size_t length = std::strlen(dir);
    path[length] = '\0';
    RtDirectory* top = nullptr;
    APIRET rc = rtOpenDirectory(dir, &top);
    if (rc == NO_ERROR) {
        rc = walkLevel(w, top, path.get(), length);
        rtCloseDirectory(top);
    } else {
        w.noteShortage(rc, dir);
    }
    return rc;
}

// The walk of the watched tree: its entries and the bytes of its files
// added to w. Whether the top directory could be searched at all comes
// back; a shortage on the way is in w.
bool walkTree(Walk& w, const char* checkDir, Messages& messages) {
    const std::int32_t countBefore = w.count;
    const APIRET rc = readRecurseDirectory(w, checkDir);
    // The first entry of any search that worked is counted.
    const bool searched = w.count != countBefore;
    if (!searched && w.shortage == NO_ERROR)
        messages.warn("cannot search watched directory %s: %s", checkDir, errorText(rc).c_str());
    report(messages, w.tooLong, checkDir,
           "did not fit the " + std::to_string(WALK_BUF) + "-byte path buffers of the walk");
    report(messages, w.backslashed, checkDir, "held a backslash in the name, which no OS/2 name can,");
    return searched;
}

void checkKeyFiles(const Settings& settings, Walk& w, Facts& facts) {
    const char* keyFile = settings.keyFile;
    const char* bootDrive = settings.bootDrive;
    RtTextFile* file = rtTextOpen(keyFile);
    if (!file) {
        if (std::strcmp(keyFile, bootDrive) == 0) facts.add("no key file list (KeyFile is not set)");
        else facts.add("key file list %s: cannot be read, no key file sized", keyFile);
        if (errno == EMFILE || errno == ENFILE) w.noteShortage(ERROR_TOO_MANY_OPEN_FILES, keyFile);
        if (errno == ENOMEM) w.noteShortage(ERROR_NOT_ENOUGH_MEMORY, keyFile);
        return;
    }
    char fLine[KEY_LINE_BUF];
    char fileName[PATH_BUF];
    unsigned listLine = 0;  // a piece of an overlong line counts as a line, as it is read
    unsigned unnamed = 0;   // key files beyond those named, and their bytes
    std::uint32_t unnamedBytes = 0;
    while (!rtTextEof(file) && w.shortage == NO_ERROR) {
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
        const std::int32_t before = w.sizes;
        const bool sized = addFileSize(w, fileName) == NO_ERROR;
        if (!facts.kept) continue;
        const std::uint32_t size = static_cast<std::uint32_t>(wrapSub(w.sizes, before));
        if (listLine > KEY_FILES_NAMED) {
            ++unnamed;
            unnamedBytes += size;
            continue;
        }
        std::string raw(fLine);
        if (!raw.empty() && raw.back() == '\n') raw.pop_back();
        facts.add("key file %s: %s (list line %u: \"%s\")", fileName,
                  sized ? (std::to_string(size) + " bytes").c_str() : "not found", listLine, raw.c_str());
    }
    rtTextClose(file);
    if (unnamed > 0)
        facts.add("%u more key file%s after the first %u: %u bytes", unnamed, unnamed == 1 ? "" : "s",
                  KEY_FILES_NAMED, static_cast<unsigned>(unnamedBytes));
}

// One of the two measures against its stored value, as the test below
// takes it: a stored 0 fires.
void explainMeasure(Facts& facts, const char* what, std::int32_t now, std::int32_t stored, std::int32_t threshold) {
    const bool fired = stored == 0 || percentageChangeFires(now, stored, threshold);
    facts.add("%s now %d, stored %d, %s, threshold %s: %s", what, static_cast<int>(now), static_cast<int>(stored),
              changeText(now, stored).c_str(), percentText(threshold).c_str(),
              stored == 0 ? "fired (nothing stored)" : fired ? "fired" : "not fired");
}

}  // namespace

SizeCountVerdict checkAutoSizeCountSwitch(const Settings& settings, const StoredState& stored) {
    SizeCountVerdict v;
    v.facts.kept = settings.explaining;
    v.fileCount = stored.fileCount;
    v.fileSizes = stored.fileSizes;
    const char* checkDir = settings.checkDir;

    Walk w;
    const bool searched = walkTree(w, checkDir, v.messages);
    if (searched)
        v.facts.add("directory %s: %d entries, %d bytes in its files", checkDir, static_cast<int>(w.count),
                    static_cast<int>(w.sizes));
    else
        v.facts.add("directory %s: cannot be searched", checkDir);
    if (w.shortage == NO_ERROR) checkKeyFiles(settings, w, v.facts);
    v.cFileCount = w.count;
    v.cFileSizes = w.sizes;

    const std::int32_t cFileCount = w.count, cFileSizes = w.sizes;
    const std::int32_t fileCount = stored.fileCount, fileSizes = stored.fileSizes;
    if (w.shortage != NO_ERROR) {
        v.facts.add("not judged: the measurement failed (%s at %s); nothing is decided", errorText(w.shortage).c_str(),
                    w.shortageAt.c_str());
        v.messages.fail("cannot measure %s: %s at %s; nothing is decided and the stored measurements stay", checkDir,
                        errorText(w.shortage).c_str(), w.shortageAt.c_str());
    } else if (searched && cFileCount != 0 && cFileSizes != 0) {
        bool fires = (fileCount != 0 && percentageChangeFires(cFileCount, fileCount, settings.FileCountPercent)) ||
                     (fileSizes != 0 && percentageChangeFires(cFileSizes, fileSizes, settings.FileSizePercent)) ||
                     fileCount == 0 || fileSizes == 0;
        explainMeasure(v.facts, "entries", cFileCount, fileCount, settings.FileCountPercent);
        explainMeasure(v.facts, "bytes (key files included)", cFileSizes, fileSizes, settings.FileSizePercent);
        v.facts.add("%s", fires ? "fired" : "not fired");
        if (fires) {
            v.fileCount = cFileCount;
            v.fileSizes = cFileSizes;
        }
        v.calls.push_back(fires ? TRUE : FALSE);
    } else {
        v.facts.add("not judged: %s", !searched ? "the directory could not be searched"
                                     : cFileCount == 0 ? "no entry counted" : "no byte counted");
    }
    return v;
}
