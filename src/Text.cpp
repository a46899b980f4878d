// Bounded text helpers: the only way anything is copied into a fixed buffer.
// Beside them, the rules for blanks and directories that every reader of
// the program's text shares.
#include <cstring>
#include <functional>
#include <string>

#include "Text.h"

void cutText(char* dst, std::size_t size, const char* src) {
    if (size == 0) return;
    std::size_t n = 0;
    if (src)
        while (n + 1 < size && src[n]) ++n;
    if (n > 0) std::memmove(dst, src, n);
    dst[n] = '\0';
}

bool fitText(char* dst, std::size_t size, const char* a, const char* b, const char* c) {
    std::size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
    if (la + lb + lc + 1 > size) return false;
    // The parts may overlap dst (appending to what it holds); only then is
    // a copy needed. The walk joins every path it meets here.
    const std::less<const char*> before;
    auto overlaps = [&](const char* p, std::size_t n) { return before(p, dst + size) && before(dst, p + n); };
    if (!overlaps(a, la) && !overlaps(b, lb) && !overlaps(c, lc)) {
        std::memcpy(dst, a, la);
        std::memcpy(dst + la, b, lb);
        std::memcpy(dst + la + lb, c, lc);
        dst[la + lb + lc] = '\0';
        return true;
    }
    std::string joined;
    joined.reserve(la + lb + lc);
    joined.append(a, la).append(b, lb).append(c, lc);
    std::memcpy(dst, joined.c_str(), joined.size() + 1);
    return true;
}

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int compareIgnoringAsciiCase(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char ca = static_cast<unsigned char>(upperAscii(a[i]));
        const unsigned char cb = static_cast<unsigned char>(upperAscii(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == '\0') return 0;
    }
    return 0;
}

std::string directoryOf(const char* path) {
    const char* backslash = std::strrchr(path, '\\');
    return backslash ? std::string(path, static_cast<std::size_t>(backslash - path + 1)) : std::string();
}

bool namesAFile(const char* path) {
    const std::size_t n = std::strlen(path);
    return n > 0 && path[n - 1] != '\\';
}
