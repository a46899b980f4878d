// A name is refused when a raised character would end the value or the
// line there (NUL, LF), or would be dropped at its end (a CR before the
// line end, a 0x1A ending the file), or when the name is longer than a
// looked-up value may be. What is accepted is shifted back with the
// program's own code before it is given out.
#include "FileKey.h"

#include "Diag.h"
#include "Settings.h"
#include "Text.h"

namespace {

// Why the value's character k, its last when last is set, would not be
// read back as stored; null when it would.
const char* lostAs(unsigned char k, bool last) {
    if (k == '\0') return "a NUL byte, which ends the value";
    if (k == '\n') return "a line feed, which ends the line";
    if (k == '\r' && last) return "a carriage return, which is dropped when it ends the value";
    if (k == 0x1A && last) return "\\x1a, which is dropped when it ends the value and the file";
    return nullptr;
}

// The value read back as tolvane reads it: cut to what the lookup keeps,
// copied into the name's buffer, shifted back.
std::string readBack(const std::string& value) {
    char looked[VALUE_BUF];
    cutText(looked, sizeof looked, value.c_str());
    char name[PATH_BUF];
    cutText(name, sizeof name, looked);
    shiftBack(name);
    return name;
}

}  // namespace

bool makeFileKey(const std::string& name, std::string* key, std::string* why) {
    const std::size_t longest = VALUE_BUF - 1;
    if (name.size() > longest) {
        *why = "the name has " + std::to_string(name.size()) + " characters; a FileKey value keeps at most " +
               std::to_string(longest);
        return false;
    }
    std::string made(name.size(), '\0');
    for (std::size_t i = 0; i < name.size(); ++i) {
        const std::size_t p = i + 1;
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const unsigned char k = static_cast<unsigned char>((c + p) % 256);
        if (const char* lost = lostAs(k, p == name.size())) {
            *why = "character " + std::to_string(p) + " of the name (" + escaped(name.substr(i, 1).c_str()) +
                   ") would be stored as " + lost;
            return false;
        }
        made[i] = static_cast<char>(k);
    }
    if (readBack(made) != name) {
        *why = "the value made for " + escaped(name.c_str()) + " does not read back as it";
        return false;
    }
    *key = made;
    return true;
}
