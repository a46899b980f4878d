// Keyed line lookup: "Key=value" lines, the first matching line counts.
#include <cstring>

#include "ProtoT.h"
#include "Tolvane.h"

std::string fnCheckSection(const char* iniFile, const char* entry) {
    RtTextFile* file = rtTextOpen(iniFile);
    if (!file) return std::string();

    const std::size_t entryLen = std::strlen(entry);
    char fLine[LINE_BUF];
    fLine[0] = '\0';  // matches no prefix, so the first line is always read
    int got = -1;     // characters of the line in hand, NULs included
    bool found = false;
    for (;;) {
        int n = rtTextGets(fLine, static_cast<int>(sizeof fLine), file);
        if (n < 0) break;  // nothing more: the line in hand did not match
        got = n;
        if (std::strncmp(fLine, entry, entryLen) == 0) {
            found = true;
            break;
        }
        if (rtTextEof(file)) break;
    }
    const bool atEnd = rtTextEof(file);
    const bool broken = rtTextError(file);
    rtTextClose(file);
    if (!found || broken) return std::string();

    // A line that ends the file without a line end is whole as it stands;
    // any other line loses its last character (its LF, or the 999th of a
    // piece of an overlong line).
    if (!atEnd && got > 0) fLine[got - 1] = '\0';
    const char* eq = std::strchr(fLine, '=');
    return eq ? std::string(eq + 1) : std::string();
}

std::string fnCheckSectionWithEqual(const char* iniFile, const char* entry) {
    std::string prefix = std::string(entry) + "=";
    std::string value = fnCheckSection(iniFile, prefix.c_str());
    char result[VALUE_BUF];
    cutText(result, sizeof result, value.c_str());
    return result;
}
