// Makes reading one file fail as a failing disk does, or cutting one refused
// as fusefat refuses it in a full directory. Loaded with LD_PRELOAD, it
// stands in for read and ftruncate: on a descriptor whose file's name is
// TOLVANE_FAIL_READ (the last component of its path), read fails with EIO;
// on one named TOLVANE_REFUSE_CUT, ftruncate fails with EPERM. With
// TOLVANE_NO_OPENAT2 set, openat2 is missing, as on a kernel before 5.6. The
// open and everything else work as usual.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool named(int fd, const char* variable) {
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
    if (named(fd, "TOLVANE_FAIL_READ")) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count);
}

extern "C" int ftruncate(int fd, off_t length) {
    using Cut = int (*)(int, off_t);
    static const Cut real = reinterpret_cast<Cut>(dlsym(RTLD_NEXT, "ftruncate"));
    if (named(fd, "TOLVANE_REFUSE_CUT")) {
        errno = EPERM;
        return -1;
    }
    return real(fd, length);
}

extern "C" long syscall(long number, ...) {
    using Call = long (*)(long, ...);
    static const Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "syscall"));
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a) x = va_arg(ap, long);
    va_end(ap);
#ifdef SYS_openat2
    if (number == SYS_openat2 && std::getenv("TOLVANE_NO_OPENAT2")) {
        errno = ENOSYS;
        return -1;
    }
#endif
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
