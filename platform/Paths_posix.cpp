// OS/2 paths to host paths, in one place.
#include "Platform.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace {

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameIgnoringAsciiCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (upperAscii(*a) != upperAscii(*b)) return false;
    return *a == *b;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

APIRET hostError(int err) { return err == 0 ? NO_ERROR : HOST_ERROR_BASE + static_cast<APIRET>(err); }

std::string errorText(APIRET rc) {
    if (rc >= HOST_ERROR_BASE) return std::strerror(static_cast<int>(rc - HOST_ERROR_BASE));
    switch (rc) {
    case NO_ERROR: return "no error";
    case ERROR_INVALID_HANDLE: return "invalid handle";
    case ERROR_NO_MORE_FILES: return "no more files";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_BUFFER_OVERFLOW: return "buffer too small";
    default: return "error " + std::to_string(rc);
    }
}

std::string hostPath(const char* os2Path) {
    std::string out;
    if (!os2Path) return out;
    const char* p = os2Path;
    if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
        // The drive is the directory "X:" here, usually a link to the volume.
        out += upperAscii(p[0]);
        out += ':';
        p += 2;
        // A drive-relative path starts at the drive's root.
        if (*p != '\\' && *p != '/') out += '/';
    }
    for (; *p; ++p) out += (*p == '\\') ? '/' : *p;
    return out;
}

std::string resolveHostPath(const char* os2Path) {
    std::string exact = hostPath(os2Path);
    if (exact.empty() || exists(exact)) return exact;

    // Walk the components and repair the case of each one that misses.
    std::string done;
    std::size_t pos = 0;
    if (exact[0] == '/') {
        done = "/";
        pos = 1;
    }
    bool broken = false;  // once a component is missing, the rest are kept as given
    while (pos <= exact.size()) {
        std::size_t slash = exact.find('/', pos);
        if (slash == std::string::npos) slash = exact.size();
        std::string comp = exact.substr(pos, slash - pos);
        std::string candidate = done + comp;
        if (!comp.empty() && !broken && comp != "." && comp != ".." && !exists(candidate)) {
            DIR* d = opendir(done.empty() ? "." : done.c_str());
            bool found = false;
            if (d) {
                while (dirent* e = readdir(d)) {
                    if (sameIgnoringAsciiCase(e->d_name, comp.c_str())) {
                        candidate = done + e->d_name;
                        found = true;
                        break;
                    }
                }
                closedir(d);
            }
            if (!found) broken = true;
        }
        done = candidate;
        if (slash < exact.size()) done += '/';
        pos = slash + 1;
    }
    return done;
}
