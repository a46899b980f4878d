/*
 * Checks the program's error text and sets up file conditions for tests. oneLineProblem strips the
 * trailing kept-state line, then returns the first complaint about the rest. snapshot fills a map
 * by recursive descent, so two trees compare with one equality test. HeldLock and ReadOnlyMount
 * acquire in the constructor and release in the destructor, so ask ok() before relying on either.
 */
#include "MessageSupport.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ts {

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool printable(const std::string& text) {
    for (unsigned char c : text)
        if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::string withoutStateKept(const std::string& err) {
    const std::string mark =
        " was left as it was, since a switch of this run was not written; the next run decides again\n";
    const std::size_t at = err.find(mark);
    if (at == std::string::npos || at + mark.size() != err.size()) return err;
    // The leading newline in the pattern means the line is cut just when another precedes it;
    // keeping start + 1 characters leaves that earlier line its own LF.
    const std::size_t start = err.rfind("\nTolvane: state file ", at);
    return start == std::string::npos ? err : err.substr(0, start + 1);
}

std::string oneLineProblem(const std::string& errWithKept) {
    const std::string err = withoutStateKept(errWithKept);
    if (err.empty()) return "nothing on standard error";
    if (err.rfind("Tolvane: ", 0) != 0) return "not a diagnostic: " + err;
    // Catches both a missing final LF and a second line: the first LF must be the last byte.
    if (err.find('\n') != err.size() - 1) return "not one line: " + err;
    if (!printable(err)) return "a byte that is not printable: " + err;
    return std::string();
}

HeldLock::HeldLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // LOCK_NB makes a lock held elsewhere fail at once instead of hanging the test.
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

HeldLock::~HeldLock() {
    if (fd_ >= 0) close(fd_);
}

namespace {

void walk(const std::string& root, const std::string& rel, Snapshot* out) {
    const std::string path = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    // lstat describes a link itself, so a link to a directory is not descended into and cannot
    // loop.
    if (lstat(path.c_str(), &st) != 0) return;
    Entry e;
    e.mode = st.st_mode;
    e.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) {
        e.content = readFile(path);
    } else if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n > 0) e.content.assign(target, static_cast<std::size_t>(n));
    }
    (*out)[rel.empty() ? "." : rel] = e;
    if (S_ISDIR(st.st_mode))
        for (const std::string& name : listDir(path)) walk(root, rel.empty() ? name : rel + "/" + name, out);
}

}  // namespace

Snapshot snapshot(const std::string& dir) {
    Snapshot s;
    walk(dir, "", &s);
    return s;
}

ReadOnlyMount::ReadOnlyMount(const std::string& dir) : dir_(dir) {
    if (geteuid() != 0) return;
    bound_ = mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
    // A first bind mount ignores MS_RDONLY, so read-only takes a second call; bound_ stays set if
    // that one fails, and the destructor still undoes the binding.
    ok_ = bound_ && mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

ReadOnlyMount::~ReadOnlyMount() {
    if (bound_) umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace ts
