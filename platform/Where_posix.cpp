// What a path names, and where the process runs: what a message needs to
// lead to the fix.
#include "Platform.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

int kindOfMode(mode_t mode) {
    if (S_ISDIR(mode)) return RT_KIND_DIRECTORY;
    if (S_ISREG(mode)) return RT_KIND_REGULAR_FILE;
    return RT_KIND_OTHER;
}

}  // namespace

int rtKindOf(const char* path) {
    std::string host = resolveHostPath(path);
    if (host.empty()) return errno == ENOENT ? RT_KIND_NOTHING : -1;
    // Without its trailing slash a link in the last place is seen as a link.
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) return missing(errno) ? RT_KIND_NOTHING : -1;
    if (!S_ISLNK(st.st_mode)) return kindOfMode(st.st_mode);
    if (stat(host.c_str(), &st) != 0) return missing(errno) ? RT_KIND_DANGLING_LINK : -1;
    return kindOfMode(st.st_mode);
}

int rtIsEmptyDirectory(const char* path) {
    const std::string host = resolveHostPath(path);
    DIR* d = host.empty() ? nullptr : opendir(host.c_str());
    if (!d) return -1;
    int empty = 1;
    errno = 0;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = 0;
            break;
        }
    if (empty && errno != 0) empty = -1;
    const int err = errno;
    closedir(d);
    errno = err;
    return empty;
}

std::string rtCurrentDirectory() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) return buffer.data();
        if (errno != ERANGE || buffer.size() > (1u << 20)) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}
