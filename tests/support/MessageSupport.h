// Helpers of the tests of what a new user meets first: the messages, the
// help switches, /STATUS and the README's walkthrough.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>

#include "TestSupport.h"

namespace ts {

// The path with every link resolved, as the program's working directory
// names it in a message; the path itself where it does not exist.
std::string realPath(const std::string& path);

// Nothing raw: every byte printable ASCII, lines ending in LF.
bool printable(const std::string& text);

// Standard error without the last line that a failed switch adds, which
// says that the state file was kept so that the next run decides again.
std::string withoutStateKept(const std::string& err);

// "" when standard error is exactly one diagnostic line, printable (a
// failed switch's line that the state was kept aside); otherwise what is
// wrong with it.
std::string oneLineProblem(const std::string& err);

// An exclusive lock on a file, held by the test process as another program
// that writes the file would hold it.
class HeldLock {
public:
    explicit HeldLock(const std::string& path);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Everything under a directory as it stands: for each entry (relative
// path), its kind and mode, its bytes or link target, its mtime in
// nanoseconds. Two snapshots are equal when nothing was added, removed,
// written or touched.
struct Entry {
    mode_t mode = 0;  // type and permission bits
    std::string content;
    long long mtimeNs = 0;
    bool operator==(const Entry& o) const { return mode == o.mode && content == o.content && mtimeNs == o.mtimeNs; }
};
using Snapshot = std::map<std::string, Entry>;
Snapshot snapshot(const std::string& dir);

// A directory made read-only as a volume mounted read-only is (EROFS, for
// root too), by binding it onto itself read-only; only root may. ok() is
// false where that is refused; the destructor takes the binding away.
class ReadOnlyMount {
public:
    explicit ReadOnlyMount(const std::string& dir);
    ~ReadOnlyMount();
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
    bool ok() const { return ok_; }

private:
    std::string dir_;
    bool bound_ = false;
    bool ok_ = false;
};

}  // namespace ts
