// Warnings and failures on standard error.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ProtoT.h"
#include "ProgramTesting.h"

// A byte that a terminal may not show as itself, a line end or a control
// byte that would move the cursor, is shown as \xHH: one diagnostic is one
// line, and a name that holds such a byte does not look like another.
std::string escaped(const char* text) {
    std::string out;
    for (; *text; ++text) {
        const unsigned char c = static_cast<unsigned char>(*text);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

namespace {

std::atomic<int> status{0};
std::atomic<int> outputError{0};  // the first failed write to standard output
std::mutex lineLock;              // one line at a time, whichever thread reports
std::set<std::string> failures;   // the failure lines said so far, under lineLock

// A failure met again (every trigger of a run that may not open the
// archive control file) is said once; the exit status remembers it anyway.
void vreport(const char* format, va_list ap, bool once = false) {
    const std::string shown = escaped(formatted(format, ap).c_str());
    std::lock_guard<std::mutex> hold(lineLock);
    if (once && !failures.insert(shown).second) return;
    flushOutput();
    std::fprintf(stderr, "Tolvane: %s\n", shown.c_str());
    std::fflush(stderr);
}

}  // namespace

std::string formatted(const char* format, va_list ap) {
    va_list again;
    va_copy(again, ap);
    const int length = std::vsnprintf(nullptr, 0, format, ap);
    std::vector<char> line(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
    if (length > 0) std::vsnprintf(line.data(), line.size(), format, again);
    va_end(again);
    return line.data();
}

void warn(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vreport(format, ap);
    va_end(ap);
}

void fail(const char* format, ...) {
    status.store(1);
    va_list ap;
    va_start(ap, format);
    vreport(format, ap, true);
    va_end(ap);
}

int exitStatus() { return status.load(); }

void testResetExitStatus() {
    status.store(0);
    std::lock_guard<std::mutex> hold(lineLock);
    failures.clear();
}

void flushOutput() {
    if (std::fflush(stdout) == 0) return;
    int none = 0;
    outputError.compare_exchange_strong(none, errno ? errno : EIO);
}

// As coreutils' close_stdout does: a lost result line is a failure, said
// once, at the end.
void reportOutput() {
    flushOutput();
    if (std::ferror(stdout)) {
        int none = 0;
        outputError.compare_exchange_strong(none, EIO);
    }
    const int err = outputError.load();
    if (err != 0) fail("standard output: %s", std::strerror(err));
}

std::string shownPath(const char* os2Path) { return std::string(os2Path) + " (host path " + rtHostPath(os2Path) + ")"; }

std::string reasonOf(int err, const char* os2Path) {
    std::string link, target;
    if (err == RT_EOFFDRIVE && rtLinkOffDrive(os2Path, &link, &target))
        return "the symbolic link " + link + " leads off drive " + link.substr(0, 2) + " (to " + target +
               "), and is not followed";
    // Swapped away again since the open met it, it cannot be named.
    if (err == RT_EOFFDRIVE && os2Path[0] != '\0' && os2Path[1] == ':')
        return std::string("a symbolic link on the way leads off drive ") +
               static_cast<char>(std::toupper(static_cast<unsigned char>(os2Path[0]))) + ":";
    if (err == RT_EOFFDRIVE) return "a symbolic link on the way leads off its drive";
    if (err == RT_ENOTREG) return "it is not a regular file";
    return std::strerror(err);
}
