// Makes reading one file fail as a failing disk does, or cutting one fail
// as fusefat refuses it in a full directory. Loaded with LD_PRELOAD, it
// stands in for read and ftruncate: on a descriptor whose file's name is
// TOLVANE_FAIL_READ (the last component of its path), read fails with EIO;
// on one named TOLVANE_FAIL_TRUNCATE, ftruncate fails with EPERM; the open
// and everything else work as usual.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace {

bool failing(int fd, const char* variable = "TOLVANE_FAIL_READ") {
    const char* name = std::getenv(variable);
    if (!name || !*name) return false;
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash ? slash + 1 : path, name) == 0;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    if (failing(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count);
}

extern "C" int ftruncate(int fd, off_t length) {
    using Truncate = int (*)(int, off_t);
    static const Truncate real = reinterpret_cast<Truncate>(dlsym(RTLD_NEXT, "ftruncate"));
    if (failing(fd, "TOLVANE_FAIL_TRUNCATE")) {
        errno = EPERM;
        return -1;
    }
    return real(fd, length);
}
