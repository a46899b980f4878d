// Keyed line lookup: "Key=value" lines, the first matching line counts. The
// settings file and the state file are read once, whole, and every lookup
// answers from that copy, so that a file changed meanwhile cannot mix two
// versions.
#include <cerrno>
#include <cstring>
#include <map>
#include <new>

#include "ProtoT.h"
#include "Tolvane.h"

namespace {

// The copies kept for this run, by the path they were read from. Loaded by
// the main thread before any worker starts; read by all.
std::map<std::string, TextCopy>& copies() {
    static std::map<std::string, TextCopy> kept;
    return kept;
}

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

const TextCopy& loadTextCopy(const char* path) {
    TextCopy& copy = copies()[path];
    copy = readWhole(path);
    return copy;
}

const TextCopy* textCopyOf(const char* path) {
    auto at = copies().find(path);
    return at == copies().end() ? nullptr : &at->second;
}

void forgetTextCopies() { copies().clear(); }

std::string fnCheckSection(const char* iniFile, const char* entry) {
    if (const TextCopy* copy = textCopyOf(iniFile)) return lookupIn(*copy, entry);
    return lookupIn(readWhole(iniFile), entry);
}

std::string fnCheckSectionWithEqual(const char* iniFile, const char* entry) {
    std::string prefix = std::string(entry) + "=";
    std::string value = fnCheckSection(iniFile, prefix.c_str());
    char result[VALUE_BUF];
    cutText(result, sizeof result, value.c_str());
    return result;
}
