// What a path names, and where the process runs: what a message needs to
// lead to the fix.
#include "Platform.h"
#include "Ascii.h"
#include "Host_posix.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int kindOfMode(mode_t mode) {
    if (S_ISDIR(mode)) return RT_KIND_DIRECTORY;
    if (S_ISREG(mode)) return RT_KIND_REGULAR_FILE;
    return RT_KIND_OTHER;
}

void dropClosingSlashes(std::string* host) {
    while (host->size() > 1 && host->back() == '/') host->pop_back();
}

}  // namespace

int rtKindOf(const char* path) {
    const int kind = onEntry(path, [](HostEntry& entry) {
        struct stat st;
        if (lstatEntry(entry, &st) != 0) return -1;
        if (!S_ISLNK(st.st_mode)) return kindOfMode(st.st_mode);
        if (entry.onDrive) {
            errno = SWAPPED;  // the lookup followed every link there
            return -1;
        }
        if (fstatat(entry.dir, entry.name.c_str(), &st, 0) != 0) return missing(errno) ? RT_KIND_DANGLING_LINK : -1;
        return kindOfMode(st.st_mode);
    });
    return kind < 0 && missing(errno) ? RT_KIND_NOTHING : kind;
}

int rtIsEmptyDirectory(const char* path) {
    const int fd = openDirectory(path);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        const int err = errno;
        if (fd >= 0) close(fd);
        errno = err;
        return -1;
    }
    int empty = 1;
    errno = 0;
    while (dirent* e = readdir(d))
        if (!isDotOrDotDot(e->d_name)) {
            empty = 0;
            break;
        }
    if (empty && errno != 0) empty = -1;
    const int err = errno;
    closedir(d);
    errno = err;
    return empty;
}

std::string currentDirectory() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer)) return buffer;
    // Deeper than PATH_MAX, which the host allows.
    for (std::size_t size = 2 * sizeof buffer; errno == ERANGE && size <= (1u << 20); size *= 2) {
        std::vector<char> longer(size);
        if (getcwd(longer.data(), longer.size())) return longer.data();
    }
    return std::string();
}

// A relative one is completed with the working directory, so that a run
// from cron or a boot script says where it looked.
std::string rtHostPath(const char* os2Path) {
    std::string host = resolveHostPath(os2Path);
    if (host.empty()) host = hostPath(os2Path);  // where the text leads, as far as it can be followed
    dropClosingSlashes(&host);
    if (!host.empty() && host[0] == '/') return host;
    const std::string here = currentDirectory();
    if (here.empty()) return host.empty() ? std::string(".") : host;
    if (host.empty() || host == ".") return here;
    if (host.compare(0, 2, "./") == 0) host.erase(0, 2);
    return here == "/" ? "/" + host : here + "/" + host;
}

// A drive is a directory, or a link to one, in the working directory.
bool rtDrivePlace(const char* drive, std::string* place, std::string* name) {
    const std::string host = hostPath(drive);
    if (!namesADrive(host)) return false;
    const std::string here = currentDirectory();
    if (place) *place = here.empty() ? "the working directory" : "the working directory " + here;
    if (name) *name = host.substr(0, 2);
    return true;
}
