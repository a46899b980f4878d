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

#include "Diag.h"
#include "Platform.h"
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

// The process's own: its exit status, the first failed write to standard
// output, and the lock that lets one diagnostic line out at a time, with
// the failure lines said so far under it.
std::atomic<int> status{0};
std::atomic<int> outputError{0};
std::mutex lineLock;
std::set<std::string> failures;

// A failure met again (every trigger of a run that may not open the
// archive control file) is said once; the exit status remembers it anyway.
void say(const std::string& text, bool once) {
    const std::string shown = escaped(text.c_str());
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
    const std::string text = formatted(format, ap);
    va_end(ap);
    say(text, false);
}

void fail(const char* format, ...) {
    status.store(1);
    va_list ap;
    va_start(ap, format);
    const std::string text = formatted(format, ap);
    va_end(ap);
    say(text, true);
}

void Messages::warn(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    lines_.push_back({false, formatted(format, ap)});
    va_end(ap);
}

void Messages::fail(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    lines_.push_back({true, formatted(format, ap)});
    va_end(ap);
}

void Messages::say() const {
    for (const Line& line : lines_) {
        if (line.failure) status.store(1);
        ::say(line.text, line.failure);
    }
}

bool Messages::failed() const {
    for (const Line& line : lines_)
        if (line.failure) return true;
    return false;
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

std::string reasonText(int err) {
    switch (err) {
    case RT_ENOTREG: return "it is not a regular file";
    case RT_EOFFDRIVE: return "a symbolic link on the way leads off its drive";
    default: return std::strerror(err);
    }
}

std::string reasonOf(int err, const char* os2Path) {
    std::string link, target;
    if (err == RT_EOFFDRIVE && rtLinkOffDrive(os2Path, &link, &target))
        return "the symbolic link " + link + " leads off drive " + link.substr(0, 2) + " (to " + target +
               "), and is not followed";
    // Swapped away again since the open met it, it cannot be named.
    if (err == RT_EOFFDRIVE && os2Path[0] != '\0' && os2Path[1] == ':')
        return std::string("a symbolic link on the way leads off drive ") +
               static_cast<char>(std::toupper(static_cast<unsigned char>(os2Path[0]))) + ":";
    return reasonText(err);
}
