// Bounded text helpers: the only way anything is copied into a fixed buffer.
// Beside them, the rules for blanks and directories that every reader of
// the program's text shares.
#include <algorithm>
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

namespace {

constexpr std::size_t MIN_NEARLY_LENGTH = 5;
constexpr std::size_t MAX_DISTANCE = 2;

// Edits (insert, delete, replace, letter case ignored) from a to b; anything
// above limit is limit + 1.
std::size_t distance(const std::string& a, const std::string& b, std::size_t limit) {
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t replace = upperAscii(a[i - 1]) == upperAscii(b[j - 1]) ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + replace});
            diagonal = above;
        }
    }
    return std::min(row[b.size()], limit + 1);
}

}  // namespace

const char* nearlyOneOf(const std::string& word, const std::vector<const char*>& candidates) {
    if (word.size() < MIN_NEARLY_LENGTH) return nullptr;
    const char* best = nullptr;
    std::size_t bestDistance = MAX_DISTANCE + 1;
    for (const char* candidate : candidates) {
        const std::size_t d = distance(word, candidate, MAX_DISTANCE);
        if (d < bestDistance) {
            best = candidate;
            bestDistance = d;
        }
    }
    return best;
}
