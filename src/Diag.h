// Warnings and failures on standard error, and the exit status they leave.
// Each is one line starting with "Tolvane: "; standard output is flushed
// first so that the two stay in order.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#define TOLVANE_PRINTF(f, a) __attribute__((format(printf, f, a)))

void warn(const char* format, ...) TOLVANE_PRINTF(1, 2);
void fail(const char* format, ...) TOLVANE_PRINTF(1, 2);  // exit status 1
int exitStatus();

// Lines kept to be said later, in order: a worker's, said by the run at
// its argument's place.
class Messages {
public:
    void warn(const char* format, ...) TOLVANE_PRINTF(2, 3);
    void fail(const char* format, ...) TOLVANE_PRINTF(2, 3);
    void say() const;  // as warn and fail would have
    bool failed() const;

private:
    struct Line {
        bool failure;
        std::string text;
    };
    std::vector<Line> lines_;
};

// The path as a message names it: "C:\X.DAT (host path /work/C:/X.DAT)".
std::string shownPath(const char* os2Path);
// Every byte that is no printable ASCII as \xHH, as each diagnostic shows it.
std::string escaped(const char* text);
// The text that vprintf would print.
std::string formatted(const char* format, va_list ap);
// The words for a failure's reason: an errno value, or one of the layer's
// own codes (RT_ENOTREG, RT_EOFFDRIVE), which strerror does not know.
std::string reasonText(int err);
// The same on an OS/2 path: a symbolic link that leads off its drive is
// named.
std::string reasonOf(int err, const char* os2Path);
// Standard output is flushed through this after every result line; the
// first write that fails is kept, and reportOutput reports it at the end.
void flushOutput();
void reportOutput();
