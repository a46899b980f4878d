// Buffered text input with the OS/2 text-mode rules.
#include "Platform.h"
#include "Host_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

struct RtTextFile {
    int fd = -1;
    unsigned char buf[65536];
    std::size_t pos = 0;
    std::size_t len = 0;
    bool rawEnd = false;  // the host file has no more bytes
    bool eof = false;     // a read tried to go past the last character
    bool error = false;
};

namespace {

bool fill(RtTextFile* f) {
    if (f->rawEnd || f->error) return false;
    // Keep what has not been consumed, so one byte of look-ahead always works.
    std::size_t keep = f->len - f->pos;
    for (std::size_t i = 0; i < keep; ++i) f->buf[i] = f->buf[f->pos + i];
    f->pos = 0;
    f->len = keep;
    for (;;) {
        ssize_t r = read(f->fd, f->buf + f->len, sizeof f->buf - f->len);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            f->error = true;
            return false;
        }
        if (r == 0) {
            f->rawEnd = true;
            return false;
        }
        f->len += static_cast<std::size_t>(r);
        return true;
    }
}

// The raw byte at offset ahead of the current one, or -1 past the end.
int peek(RtTextFile* f, std::size_t ahead) {
    while (f->pos + ahead >= f->len)
        if (!fill(f)) return -1;
    return f->buf[f->pos + ahead];
}

// The next character after translation, or -1 at the end.
int next(RtTextFile* f) {
    for (;;) {
        int c = peek(f, 0);
        if (c < 0) return -1;
        if (c == '\r' && peek(f, 1) == '\n') {
            ++f->pos;
            continue;
        }
        if (c == 0x1A && peek(f, 1) < 0) {
            ++f->pos;
            return -1;
        }
        ++f->pos;
        return c;
    }
}

}  // namespace

RtTextFile* rtTextOpen(const char* path) {
    // Only regular files are text here: a FIFO or a device would block or
    // have side effects.
    int fd = openRegularFile(path, O_RDONLY, 0);
    if (fd < 0) {
        if (errno == RT_ENOTREG) errno = EINVAL;
        return nullptr;
    }
    RtTextFile* f = new (std::nothrow) RtTextFile;
    if (!f) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    f->fd = fd;
    // A UTF-8 byte-order mark that an editor put first is no character of
    // the first line: its key would not be found.
    if (peek(f, 0) == 0xEF && peek(f, 1) == 0xBB && peek(f, 2) == 0xBF) f->pos = 3;
    return f;
}

int rtTextGets(char* buffer, int count, RtTextFile* f) {
    if (!f || count <= 0) return -1;
    int n = 0;
    while (n < count - 1) {
        int c = next(f);
        if (c < 0) {
            f->eof = true;
            break;
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0 && count > 1) return -1;
    buffer[n] = '\0';
    return n;
}

bool rtTextEof(const RtTextFile* f) { return f && f->eof; }

bool rtTextError(const RtTextFile* f) { return f && f->error; }

void rtTextClose(RtTextFile* f) {
    if (!f) return;
    close(f->fd);
    delete f;
}
