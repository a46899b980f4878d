// tolvane-filekey: prints the FileKey value of Tolvane.INA for the file
// name of an archive control file.
//
//   tolvane-filekey NAME
//   tolvane-filekey --help | -h | --version
//
// The settings hold the name with each character raised by its position,
// modulo 256. The value must come back as NAME when tolvane reads the line
// FileKey=VALUE; FileKey.cpp says which names are refused.
//
// Exit status: 0 printed, 1 refused (or standard output failed), 2 usage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Diag.h"
#include "FileKey.h"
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

int makeKey(const std::string& name) {
    std::string key, why;
    if (!makeFileKey(name, &key, &why)) return refuse(why);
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
