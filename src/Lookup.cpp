// Keyed line lookup: "Key=value" lines, the first matching line counts.
#include <cerrno>
#include <cstring>
#include <new>

#include "Lookup.h"
#include "Platform.h"
#include "Text.h"

namespace {

TextCopy readWhole(const char* path) {
    TextCopy copy;
    RtTextFile* file = rtTextOpen(path);
    if (!file) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR) {
            copy.exists = true;
            copy.err = err ? err : EIO;
        }
        return copy;
    }
    copy.exists = true;
    char chunk[65536];
    try {
        for (int n; (n = rtTextGets(chunk, static_cast<int>(sizeof chunk), file)) >= 0;)
            copy.text.append(chunk, static_cast<std::size_t>(n));
        if (rtTextError(file)) copy.err = errno ? errno : EIO;
    } catch (const std::bad_alloc&) {
        copy.err = ENOMEM;  // a file larger than the memory the run may have
    }
    if (copy.err != 0) std::string().swap(copy.text);
    rtTextClose(file);
    return copy;
}

// Reads a copy as the C runtime's text input would read the file: pieces
// of at most count - 1 characters, each ending after its LF; the end of
// file is seen once a read tries to go past the last character.
struct Reader {
    const std::string& text;
    std::size_t at = 0;
    bool eof = false;
    int gets(char* buffer, int count) {
        int n = 0;
        while (n < count - 1) {
            if (at >= text.size()) {
                eof = true;
                break;
            }
            const char c = text[at++];
            buffer[n++] = c;
            if (c == '\n') break;
        }
        if (n == 0) return -1;
        buffer[n] = '\0';
        return n;
    }
};

std::string lookupIn(const TextCopy& copy, const char* entry) {
    if (!copy.exists || copy.err != 0) return std::string();
    Reader file{copy.text};
    const std::size_t entryLen = std::strlen(entry);
    char fLine[LINE_BUF];
    fLine[0] = '\0';  // matches no prefix, so the first line is always read
    int got = -1;     // characters of the line in hand, NULs included
    bool found = false;
    for (;;) {
        int n = file.gets(fLine, static_cast<int>(sizeof fLine));
        if (n < 0) break;  // nothing more: the line in hand did not match
        got = n;
        if (std::strncmp(fLine, entry, entryLen) == 0) {
            found = true;
            break;
        }
        if (file.eof) break;
    }
    if (!found) return std::string();

    // A line that ends the file without a line end is whole as it stands;
    // any other line loses its last character (its LF, or the 999th of a
    // piece of an overlong line).
    if (!file.eof && got > 0) fLine[got - 1] = '\0';
    const char* eq = std::strchr(fLine, '=');
    return eq ? std::string(eq + 1) : std::string();
}

}  // namespace

TextCopy readTextCopy(const char* path) { return readWhole(path); }

std::string fnCheckSection(const TextCopy& copy, const char* entry) { return lookupIn(copy, entry); }

std::string fnCheckSectionWithEqual(const TextCopy& copy, const char* key) {
    const std::string prefix = std::string(key) + "=";
    const std::string value = lookupIn(copy, prefix.c_str());
    char result[VALUE_BUF];
    cutText(result, sizeof result, value.c_str());
    return result;
}

std::string fnCheckSection(const char* path, const char* entry) { return lookupIn(readWhole(path), entry); }

std::string fnCheckSectionWithEqual(const char* path, const char* key) {
    return fnCheckSectionWithEqual(readWhole(path), key);
}
