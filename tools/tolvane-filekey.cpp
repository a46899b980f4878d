// tolvane-filekey: prints the FileKey value of Tolvane.INA for the file
// name of an archive control file.
//
//   tolvane-filekey NAME
//   tolvane-filekey --help | -h | --version
//
// The settings hold the name with each character raised by its position,
// modulo 256. The value must come back as NAME when tolvane reads the line
// FileKey=VALUE, so a name is refused when a raised character would end the
// value or the line there (NUL, LF), or would be dropped at its end (a CR
// before the line end, a 0x1A ending the file), or when the name is longer
// than a looked-up value may be. What is accepted is shifted back with the
// program's own code before it is printed.
//
// Exit status: 0 printed, 1 refused (or standard output failed), 2 usage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Diag.h"
#include "Settings.h"
#include "Usage.h"

namespace {

const char* const kUsage = "usage: tolvane-filekey NAME\n";

const char* const kHelp =
    "Prints the FileKey value of Tolvane.INA for the archive control file\n"
    "NAME: each character raised by its position, the first by 1, the second\n"
    "by 2, and so on (modulo 256). Put it in the settings as FileKey=VALUE.\n"
    "A name whose value tolvane would not read back as NAME is refused.\n"
    "Use -- before a NAME that begins with -. --version prints the version.\n";

int refuse(const std::string& why) {
    std::fprintf(stderr, "tolvane-filekey: %s\n", why.c_str());
    return 1;
}

// A failed write to standard output is a failure, reported once.
int finish() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return refuse(std::string("standard output: ") + std::strerror(errno ? errno : EIO));
    return 0;
}

int usageError(const std::string& why) {
    std::fprintf(stderr, "tolvane-filekey: %s\n%s", why.c_str(), kUsage);
    return 2;
}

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

int makeKey(const std::string& name) {
    const std::size_t longest = VALUE_BUF - 1;
    if (name.size() > longest)
        return refuse("the name has " + std::to_string(name.size()) + " characters; a FileKey value keeps at most " +
                      std::to_string(longest));

    std::string key(name.size(), '\0');
    for (std::size_t i = 0; i < name.size(); ++i) {
        const std::size_t p = i + 1;
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const unsigned char k = static_cast<unsigned char>((c + p) % 256);
        if (const char* why = lostAs(k, p == name.size()))
            return refuse("character " + std::to_string(p) + " of the name (" + escaped(name.substr(i, 1).c_str()) +
                          ") would be stored as " + why);
        key[i] = static_cast<char>(k);
    }
    if (readBack(key) != name)
        return refuse("the value made for " + escaped(name.c_str()) + " does not read back as it");

    std::fputs(key.c_str(), stdout);
    std::fputc('\n', stdout);
    return finish();
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--") == 0) {
        first = 2;
    } else if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return finish();
    } else if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        // The version of the program whose FileKey it makes.
        version();
        return finish();
    } else if (argc > 1 && argv[1][0] == '-' && argv[1][1] != '\0') {
        return usageError("unknown option " + escaped(argv[1]) + " (a name that begins with - follows --)");
    }
    if (argc - first < 1) return usageError("no file name given");
    if (argc - first > 1) return usageError("one file name only");
    if (argv[first][0] == '\0') return usageError("the file name is empty");
    return makeKey(argv[first]);
}
