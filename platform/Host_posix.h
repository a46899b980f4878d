// What the host files of this layer share; nothing outside platform/ sees it.
#pragma once

#include <string>
#include <sys/types.h>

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
