// Writing a file beside its target and renaming it over the target, in the
// directory that the target's path was resolved to, by its descriptor: a
// directory swapped for a link meanwhile takes nothing.
//
// Life of a beside: rtHoldBeside resolves the target once, keeps its
// directory's descriptor, removes what killed runs left there and creates
// the temporary; the caller writes it; rtCommitBeside flushes it and renames
// it over the target, or rtRollbackBeside removes it. Either closes the
// directory.
#include "Platform.h"
#include "Ascii.h"
#include "Host_posix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool startsIgnoringAsciiCase(const std::string& name, const std::string& prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (upperAscii(name[i]) != upperAscii(prefix[i])) return false;
    return true;
}

// The process id that a temporary of the target holds in its name:
// "<target>.~<pid>.new" or "<target>.~<pid>.<n>.new", the target's name
// ignoring ASCII case (a FAT volume does). -1 for any other name.
long runOf(const std::string& name, const std::string& prefix) {
    if (!startsIgnoringAsciiCase(name, prefix)) return -1;
    const char* p = name.c_str() + prefix.size();
    long pid = 0;
    int digits = 0;
    for (; isDigit(*p) && digits < 9; ++p, ++digits) pid = pid * 10 + (*p - '0');
    if (digits == 0) return -1;
    if (*p == '.' && isDigit(p[1]))
        for (++p; isDigit(*p);) ++p;
    return std::strcmp(p, ".new") == 0 ? pid : -1;
}

bool processGone(long pid) { return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// A run that was killed while it wrote left its temporary behind. Once its
// process has gone nobody finishes it; anything else stays. Looked for among
// the directory's names as the lookup keeps them (the directory is read
// once per run however many files are written in it), and removed in the
// directory the target was resolved to, by its descriptor.
void removeLeftoversOf(const RtBeside& beside) { removeLeftoversIn(beside.dir, beside.where, beside.target); }

void closeDirectory(RtBeside* beside) {
    if (beside->dir >= 0) close(beside->dir);
    beside->dir = -1;
}

}  // namespace

void removeLeftoversIn(int dir, const std::string& where, const std::string& target) {
    const int saved = errno;
    const std::string prefix = target + ".~";
    for (const std::string& name : namesOfDirectory(dir, where)) {
        struct stat st;
        const long pid = runOf(name, prefix);
        if (pid > 0 && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            processGone(pid) && unlinkat(dir, name.c_str(), 0) == 0)
            noteHostEntry(where + name, false);
    }
    errno = saved;
}

int holdBesideEntry(HostEntry& target, RtBeside* beside) {
    beside->handle = -1;
    beside->target = target.name;
    const std::string& host = target.host;
    const std::size_t dirLength = host.size() >= target.name.size() ? host.size() - target.name.size() : 0;
    beside->where = host.substr(0, dirLength);
    beside->temp.clear();
    beside->dir = target.releaseDir();
    removeLeftoversOf(*beside);
    // A killed run with this process id may have left its temporary: the
    // next free name is taken.
    const std::string stem = beside->target + ".~" + std::to_string(getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = stem + (attempt ? "." + std::to_string(attempt) : std::string()) + ".new";
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
        const int fd = openat(beside->dir, temp.c_str(), flags, S_IRUSR | S_IWUSR);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            const int err = errno;
            closeDirectory(beside);
            errno = err;
            return -1;
        }
        noteHostEntry(beside->where + temp, true);
        beside->handle = fd;
        beside->temp = temp;
        // Owner read and write whatever the umask; a file system without
        // permission bits has none to set.
        if (fchmod(fd, S_IRUSR | S_IWUSR) != 0 && !modeCallUnsupported(errno)) {
            rtRollbackBeside(beside);
            return -1;
        }
        return 0;
    }
    closeDirectory(beside);
    errno = EEXIST;
    return -1;
}

int rtHoldBeside(const char* path, RtBeside* beside) {
    beside->handle = -1;
    return onEntry(path, [&](HostEntry& target) { return holdBesideEntry(target, beside); });
}

int rtCopyOwnerAndMode(const RtBeside* beside) {
    struct stat st;
    if (fstatat(beside->dir, beside->target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(st.st_mode)) return 0;  // replaced as it is, by a file of the owner's
    // Owner first: changing it may clear the set-id bits. A process that may
    // not give the file away may still give it the group.
    if (fchown(beside->handle, st.st_uid, st.st_gid) != 0)
        (void)fchown(beside->handle, static_cast<uid_t>(-1), st.st_gid);
    if (fchmod(beside->handle, st.st_mode & 07777) != 0 && !modeCallUnsupported(errno)) return -1;
    return 0;
}

int rtCommitBeside(RtBeside* beside) {
    if (fsync(beside->handle) != 0) {
        rtRollbackBeside(beside);  // keeps errno
        return -1;
    }
    return rtCommitFlushedBeside(beside);
}

int rtCommitFlushedBeside(RtBeside* beside) {
    int err = 0;
    if (close(beside->handle) != 0) err = errno;
    beside->handle = -1;
    if (err == 0 && renameat(beside->dir, beside->temp.c_str(), beside->dir, beside->target.c_str()) != 0) err = errno;
    if (err != 0) {
        rtRollbackBeside(beside);
        errno = err;
        return -1;
    }
    noteHostEntry(beside->where + beside->temp, false);
    noteHostEntry(beside->where + beside->target, true);
    beside->temp.clear();
    closeDirectory(beside);
    return 0;
}

void rtRollbackBeside(RtBeside* beside) {
    const int saved = errno;
    if (beside->handle >= 0) close(beside->handle);
    beside->handle = -1;
    if (!beside->temp.empty() && beside->dir >= 0 && unlinkat(beside->dir, beside->temp.c_str(), 0) == 0)
        noteHostEntry(beside->where + beside->temp, false);
    beside->temp.clear();
    closeDirectory(beside);
    errno = saved;
}
