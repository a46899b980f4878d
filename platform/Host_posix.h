// What the host files of this layer share. The program never includes it;
// the tests of the layer and the fuzzers do.
#pragma once

#ifdef TOLVANE_PROGRAM
#error "the platform layer's own header: the program calls the layer through Platform.h"
#endif

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "Platform.h"

// A host failure as a return code: its errno above this base, a lack of
// descriptors or memory as the system's own codes.
constexpr APIRET HOST_ERROR_BASE = 0x10000;
APIRET hostError(int err);

// Whether a failed call found nothing there, or a file where a directory
// should be on the way.
inline bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

// Where an OS/2 path leads on the host, by its text alone: backslashes
// become slashes; a drive "x:" is the directory "X:" in the working
// directory (a drive-relative "X:DATA" is "X:/DATA", "X:" its root "X:/");
// any other path lies inside the working directory, a leading backslash
// naming the working directory itself ("."). "." and ".." are resolved as
// OS/2 resolves them: ".." never climbs above the drive's root or the
// working directory. No case folding.
std::string hostPath(const char* os2Path);

// The host path of an OS/2 path, the one translation that every call
// taking a path uses: hostPath, then, for each component that does not
// exist as spelled (the drive's too), the component converted from the
// system's code page (850, or the number TOLVANE_CODEPAGE gives) to UTF-8,
// then the entry of its directory whose name equals that ignoring case (the
// code page's letters too; bytes that do not convert as they are), the
// byte-wise smallest of several. A component that matches nothing is kept
// in the host's spelling, and so is the rest (a new file's name). A
// directory's names are read once per run for this;
// "" with errno set for an empty path (ENOENT) or when a directory could not
// be read for lack of descriptors or memory (EMFILE, ENFILE, ENOMEM).
// Below a drive's directory a symbolic link is followed only while it stays
// on the drive: the result names no link below the drive, and a path that a
// link leads off it gives "" with errno RT_EOFFDRIVE (ELOOP for a loop).
// The drive's own link is followed.
std::string resolveHostPath(const char* os2Path);

// What a host name or path is compared by ignoring case: its characters,
// the code page's letters in upper case, a byte that is no UTF-8 apart.
std::u32string caseKey(const std::string& host);
// Whether two host names or paths are one ignoring case, the code page's
// letters too.
bool sameIgnoringCase(const std::string& a, const std::string& b);

// Whether a host path's first component is a drive's directory ("C:",
// "c:/X").
bool namesADrive(const std::string& host);

// Tells that lookup that the layer made (present) or removed the entry at
// this host path, so that a directory read before still answers for it.
// Changes that other programs make while the run lasts are found only by
// their exact spelling.
void noteHostEntry(const std::string& hostPath, bool present);

// The names of the directory dir (a descriptor of it), whose host path is
// where ("" or ending in "/"), as that lookup keeps them: read once per
// run, with what the layer made or removed there since.
std::vector<std::string> namesOfDirectory(int dir, const std::string& where);

// The working directory as an absolute host path; empty when it cannot be
// had.
std::string currentDirectory();

// An OS/2 path resolved to a descriptor: that of the directory that holds
// it, and its name there. A directory below a drive is resolved once per
// run and its descriptor kept: a later path in it costs one status call. It is the one resolution after which the layer
// acts on descriptors only (fstatat, openat, renameat, unlinkat relative to
// dir, fchmod on the file's own descriptor), so that a directory or file
// swapped for a link meanwhile is never followed. Below a drive the
// directory is opened beneath the drive's directory without following any
// link, and a link in the last place is refused: the translation resolved
// every link that stays on the drive, so a link there now was swapped in.
// In the working directory links are the host's own and are followed.
// The directory's descriptor may be one the layer keeps for the run (a
// directory below a drive) or AT_FDCWD (the working directory); the entry
// closes only its own.
struct HostEntry {
    int dir = -1;          // an O_PATH descriptor of the directory, or AT_FDCWD
    std::string name;      // the entry in it
    std::string host;      // the resolved host path, for the names the lookup keeps
    bool onDrive = false;  // below a drive: a link in the last place is refused
    bool ownsDir = true;
    // The status the lookup took (not following a link, and no link), or
    // that it found nothing: the first look of the operation.
    bool known = false;
    int statusError = 0;
    struct stat status = {};
    HostEntry() = default;
    ~HostEntry();
    HostEntry(const HostEntry&) = delete;
    HostEntry& operator=(const HostEntry&) = delete;
    // A descriptor of the directory that the caller owns; the entry has
    // none after it.
    int releaseDir();
    // O_NOFOLLOW below a drive, else 0.
    int noFollow() const;
};

// 0, or -1 and errno as resolveHostPath sets it, or as the directory's
// open does (ENOENT, ENOTDIR, EACCES). An empty path fails with ENOENT.
// keepDirectory false uses a directory kept before but keeps none for the
// run: one looked at once (a walk's start) holds no descriptor after.
int resolveEntry(const char* os2Path, HostEntry* entry, bool keepDirectory = true);

// The entry's status. Below a drive a link found there fails with ELOOP.
int statEntry(const HostEntry& entry, struct stat* st);
// The entry's own status, a link not followed.
int lstatEntry(const HostEntry& entry, struct stat* st);

// What an operation on an entry says when the entry is no longer what the
// resolution found (a link or another file swapped in meanwhile): onEntry
// then resolves the path again, so that the link is named or avoided.
constexpr int SWAPPED = ELOOP;

// Runs op (int op(HostEntry&)) on the entry of an OS/2 path; resolves again,
// a few times, while op fails with SWAPPED. -1 and errno when the path
// cannot be resolved.
template <typename Op>
int onEntry(const char* os2Path, bool keepDirectory, Op op) {
    for (int attempt = 0;; ++attempt) {
        HostEntry entry;
        if (resolveEntry(os2Path, &entry, keepDirectory) != 0) return -1;
        const int r = op(entry);
        if (r >= 0 || errno != SWAPPED) return r;
        // Swapped in at every look: refused as a link off the drive is.
        if (attempt == 2) {
            if (entry.onDrive) errno = RT_EOFFDRIVE;
            return r;
        }
    }
}
template <typename Op>
int onEntry(const char* os2Path, Op op) {
    return onEntry(os2Path, true, op);
}

// Opens the entry only when it is a regular file: its status is taken
// first, it is opened without blocking (and below a drive without following
// a link), and its descriptor's status is checked again, so a FIFO or a
// device is never opened and its driver never acts. A directory fails with
// EISDIR, anything else that is no regular file with RT_ENOTREG. The
// descriptor blocks as usual once open. flags are open(2)'s.
int openEntry(const HostEntry& entry, int flags, mode_t mode);

// openEntry on the entry of an OS/2 path (its host path in *host, when
// given).
int openRegularFile(const char* os2Path, int flags, mode_t mode, std::string* host = nullptr);

// A directory at an OS/2 path opened to be listed; -1 and errno. Below a
// drive a link swapped in for it is not followed: the path is looked up
// again, which follows it only while it stays on the drive. keepParent as
// resolveEntry's keepDirectory.
int openDirectory(const char* os2Path, bool keepParent = true);

// Whether two statuses are of one file.
inline bool sameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether a mode or owner call failed only because the file system has no
// permission bits (FAT through FUSE answers ENOSYS): no failure of a write.
bool modeCallUnsupported(int err);

// rtHoldBeside for a resolved target; the beside takes the entry's
// directory descriptor.
int holdBesideEntry(HostEntry& target, RtBeside* beside);

// Removes the temporaries of target ("<target>.~<pid>.new", ".~<pid>.<n>.new")
// that processes now gone left in the directory dir, whose host path is
// where; nothing else. errno stays as it was.
void removeLeftoversIn(int dir, const std::string& where, const std::string& target);
