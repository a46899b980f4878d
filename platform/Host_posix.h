// What the host files of this layer share. The program never includes it;
// the tests of the layer and the fuzzers do.
#pragma once

#ifdef TOLVANE_PROGRAM
#error "the platform layer's own header: the program calls the layer through Platform.h"
#endif

#include <cerrno>
#include <string>
#include <sys/types.h>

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
// exist as spelled (the drive's too), the entry of its directory whose name
// equals it ignoring ASCII case, the byte-wise smallest of several. A
// component that matches nothing is kept as given, and so is the rest
// (a new file's name). A directory's names are read once per run for this;
// "" with errno set for an empty path (ENOENT) or when a directory could not
// be read for lack of descriptors or memory (EMFILE, ENFILE, ENOMEM).
// Below a drive's directory a symbolic link is followed only while it stays
// on the drive: the result names no link below the drive, and a path that a
// link leads off it gives "" with errno RT_EOFFDRIVE (ELOOP for a loop).
// The drive's own link is followed.
std::string resolveHostPath(const char* os2Path);

// Whether a host path's first component is a drive's directory ("C:",
// "c:/X").
bool namesADrive(const std::string& host);

// Tells that lookup that the layer made (present) or removed the entry at
// this host path, so that a directory read before still answers for it.
// Changes that other programs make while the run lasts are found only by
// their exact spelling.
void noteHostEntry(const std::string& hostPath, bool present);

// The working directory as an absolute host path; empty when it cannot be
// had.
std::string currentDirectory();

// Opens the file at an OS/2 path (its host path in *host, when given) only
// when it is a regular file: its status is taken first, it is opened without
// blocking and without following a link in its last component on a drive
// (the translation resolved those), and its descriptor's status is checked
// again, so a FIFO or a device is never opened and its driver never acts.
// A directory fails with EISDIR, anything else that is no regular file with
// RT_ENOTREG. The descriptor blocks as usual once open. flags are open(2)'s.
int openRegularFile(const char* os2Path, int flags, mode_t mode, std::string* host = nullptr);

// Whether a mode or owner call failed only because the file system has no
// permission bits (FAT through FUSE answers ENOSYS): no failure of a write.
bool modeCallUnsupported(int err);

struct RtBeside;
// rtHoldBeside for a target given by its host path.
int rtHoldBesideHost(const std::string& hostTarget, RtBeside* beside);
