// OS/2 paths to host paths, in one place.
//
// The text alone decides where a path leads: a drive is the directory "X:"
// in the working directory, any other path lies inside the working
// directory, and ".." never climbs above either. Then, as Wine does, each
// component that does not exist as spelled is looked up in the host's
// spelling (converted from the OS/2 code page) and ignoring case; a
// directory's names are read once per run for that.
//
// What that lookup finds is only a spelling. resolveEntry then opens the
// directory that holds the file beneath the drive's directory without
// following any link (openat2, or component by component), keeps that
// descriptor for the run, and every call after it acts on descriptors, so
// that nothing swapped in since the lookup is followed; a swap it meets
// sends it back to the lookup.
#include "Platform.h"
#include "Ascii.h"
#include "Host_posix.h"
#include "DirStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <wctype.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDrive(const char* p) { return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':'; }

bool shortOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// ---- Code pages ------------------------------------------------------------
//
// OS/2 names are in the system's code page, host names in UTF-8. A name is
// converted to the host's spelling before it is looked up, and names are
// compared ignoring case by a key: each character's code point, a letter of
// the code page as its upper case; a byte that does not convert stands for
// itself, apart from every character. The code page is loaded only when a
// name holds a byte beyond ASCII.

constexpr char32_t RAW_BYTE = 0x110000;  // beyond Unicode: a byte that does not convert

bool isAscii(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// One UTF-8 sequence at s[i], strictly: its code point and length, or
// false for a byte that begins none.
bool decodeUtf8(const std::string& s, std::size_t i, char32_t* cp, std::size_t* length) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t u = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return false;
        u = (u << 6) | (c & 0x3Fu);
    }
    static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (u < least[n] || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return false;
    *cp = u;
    *length = n;
    return true;
}

class CodePage {
public:
    // The iconv name of TOLVANE_CODEPAGE's number (850 unless set); "" for
    // one that names no code page, whose names are taken as they are.
    static std::string nameOf(const char* setting) {
        std::string digits = setting && *setting ? setting : "850";
        digits = digits.substr(0, digits.find(','));  // "850,437", as CONFIG.SYS lists them
        if (digits.empty() || digits.size() > 5) return std::string();
        for (char c : digits)
            if (!isDigit(c)) return std::string();
        return digits == "1208" ? "UTF-8" : "IBM" + digits;
    }

    explicit CodePage(const std::string& name) : name_(name) {
        if (name.empty()) return;
        toHost_ = iconv_open("UTF-8", name.c_str());
        if (toHost_ == reinterpret_cast<iconv_t>(-1)) return;
        // The letters: each byte that is a character of its own, and the
        // upper case of those whose upper case is in the code page too,
        // ASCII staying ASCII.
        std::vector<char32_t> chars;
        for (int b = 0x80; b <= 0xFF; ++b) {
            const std::string one(1, static_cast<char>(b));
            const std::string u = convert(one, nullptr);
            char32_t cp;
            std::size_t n;
            if (!u.empty() && decodeUtf8(u, 0, &cp, &n) && n == u.size()) chars.push_back(cp);
        }
        const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (unicode == static_cast<locale_t>(nullptr)) return;
        for (char32_t c : chars) {
            const char32_t up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), unicode));
            if (up != c && up >= 0x80 && std::find(chars.begin(), chars.end(), up) != chars.end()) upper_[c] = up;
        }
        freelocale(unicode);
    }
    ~CodePage() {
        if (toHost_ != reinterpret_cast<iconv_t>(-1)) iconv_close(toHost_);
    }
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    const std::string& name() const { return name_; }

    // The OS/2 name in the host's spelling: what converts, converted; a
    // byte that does not, kept as it is. *whole false when one did not.
    std::string convert(const std::string& os2Name, bool* whole) {
        if (whole) *whole = true;
        if (toHost_ == reinterpret_cast<iconv_t>(-1)) {
            if (whole) *whole = false;
            return os2Name;
        }
        std::string out;
        std::vector<char> in(os2Name.begin(), os2Name.end());
        char* from = in.data();
        std::size_t left = in.size();
        char buffer[256];
        iconv(toHost_, nullptr, nullptr, nullptr, nullptr);
        while (left > 0) {
            char* to = buffer;
            std::size_t room = sizeof buffer;
            const std::size_t r = iconv(toHost_, &from, &left, &to, &room);
            out.append(buffer, static_cast<std::size_t>(to - buffer));
            if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
                // EILSEQ, or EINVAL for a sequence cut short: the byte stays.
                if (whole) *whole = false;
                out += *from++;
                --left;
                iconv(toHost_, nullptr, nullptr, nullptr, nullptr);
            }
        }
        return out;
    }

    char32_t fold(char32_t c) const {
        if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
        if (c < 0x80) return c;
        const auto it = upper_.find(c);
        return it == upper_.end() ? c : it->second;
    }

private:
    std::string name_;
    iconv_t toHost_ = reinterpret_cast<iconv_t>(-1);
    std::unordered_map<char32_t, char32_t> upper_;
};

// The one in use, made again when TOLVANE_CODEPAGE changes (a test does
// that); kept under namesLock, as iconv keeps state.
std::mutex namesLock;
std::unique_ptr<CodePage> codePage;

// A directory's names, each with its key, ordered by key, then byte-wise:
// of the names that equal one another ignoring case, the smallest first.
struct Listed {
    std::u32string key;
    std::string name;
    bool operator<(const Listed& o) const { return key != o.key ? key < o.key : name < o.name; }
};

// The names of each directory read so far, by the directory's path from
// the root (a run never changes its working directory, but a test does).
// Shared by every thread.
std::unordered_map<std::string, std::vector<Listed>> namesOf;


CodePage& codePageLocked() {
    const std::string name = CodePage::nameOf(std::getenv("TOLVANE_CODEPAGE"));
    if (!codePage || codePage->name() != name) {
        namesOf.clear();  // their keys are the old code page's
        codePage = std::make_unique<CodePage>(name);
    }
    return *codePage;
}

// The host's spelling of an OS/2 name.
std::string toHostName(const std::string& os2Name) {
    if (isAscii(os2Name)) return os2Name;
    std::lock_guard<std::mutex> hold(namesLock);
    return codePageLocked().convert(os2Name, nullptr);
}

// The key of a host name, compared ignoring case.
std::u32string keyLocked(const std::string& host) {
    std::u32string key;
    key.reserve(host.size());
    CodePage* page = isAscii(host) ? nullptr : &codePageLocked();
    for (std::size_t i = 0; i < host.size();) {
        char32_t c;
        std::size_t n;
        if (decodeUtf8(host, i, &c, &n)) {
            key += page ? page->fold(c) : static_cast<char32_t>(upperAscii(static_cast<char>(c)));
            i += n;
        } else {
            key += RAW_BYTE + static_cast<unsigned char>(host[i++]);
        }
    }
    return key;
}

// dir is a host path ending in "/", or "" for the working directory.
// Returns "" where the working directory cannot be named: nothing is kept.
std::string keyOf(const std::string& dir) {
    const std::string cwd = currentDirectory();
    return cwd.empty() ? cwd : cwd + "/" + dir;
}

// 0, or the errno of a shortage; a directory that cannot be read has no
// names. at and rel name it as openat does.
int readNamesLocked(int at, const std::string& rel, std::vector<Listed>* names) {
    const int fd = openat(at, rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const DirStream d(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!d) {
        const int err = errno;
        if (fd >= 0) close(fd);
        return shortOfResources(err) ? err : 0;
    }
    try {
        while (dirent* e = readdir(d.get()))
            if (!isDotOrDotDot(e->d_name)) names->push_back({keyLocked(e->d_name), e->d_name});
        std::sort(names->begin(), names->end());
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

// The names of the directory at (at, rel), whose host path is dir, read
// once per run; null with errno set for a shortage.
const std::vector<Listed>* namesLocked(int at, const std::string& rel, const std::string& dir,
                                       std::vector<Listed>* scratch) {
    const std::string key = keyOf(dir);
    auto it = key.empty() ? namesOf.end() : namesOf.find(key);
    if (it != namesOf.end()) return &it->second;
    scratch->clear();
    if (int err = readNamesLocked(at, rel, scratch)) {
        errno = err;
        return nullptr;
    }
    if (key.empty()) return scratch;
    return &namesOf.emplace(key, std::move(*scratch)).first->second;
}

// The smallest name in the directory (at, rel; host path dir) that equals
// the host name given ignoring case, or "" (errno set when that is for a
// shortage).
std::string matchIgnoringCase(int at, const std::string& rel, const std::string& dir, const std::string& name) {
    std::lock_guard<std::mutex> hold(namesLock);
    std::vector<Listed> scratch;
    const std::vector<Listed>* names = namesLocked(at, rel, dir, &scratch);
    if (!names) return std::string();
    const Listed wanted{keyLocked(name), std::string()};
    const auto found = std::lower_bound(names->begin(), names->end(), wanted);
    errno = 0;
    return found != names->end() && found->key == wanted.key ? found->name : std::string();
}

// How a name of an OS/2 path is found in a directory: as spelled, then in
// the host's spelling, then ignoring case. The directory is at's entry rel
// ("" for at itself, else ending in "/"), its host path dir, whose names
// are kept. 0 with *found and its status (not following a link); else
// ENOENT with *found the host's spelling (a new file's name), the errno
// of a component not reached (*found as given), or -1 for a shortage.
int lookUp(int at, const std::string& rel, const std::string& dir, const std::string& name, std::string* found,
           struct stat* st) {
    if (fstatat(at, (rel + name).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
        *found = name;
        return 0;
    }
    if (errno != ENOENT) {
        *found = name;
        return errno;
    }
    const std::string host = toHostName(name);
    if (host != name && fstatat(at, (rel + host).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) {
        *found = host;
        return 0;
    }
    const std::string match = matchIgnoringCase(at, rel, dir, host);
    if (match.empty()) {
        *found = host;
        return errno != 0 ? -1 : ENOENT;
    }
    *found = match;
    return fstatat(at, (rel + match).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int lookUp(const std::string& dir, const std::string& name, std::string* found, struct stat* st) {
    return lookUp(AT_FDCWD, dir, dir, name, found, st);
}

}  // namespace

std::u32string caseKey(const std::string& host) {
    std::lock_guard<std::mutex> hold(namesLock);
    return keyLocked(host);
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::lock_guard<std::mutex> hold(namesLock);
    return keyLocked(a) == keyLocked(b);
}

bool namesADrive(const std::string& host) {
    return host.size() >= 2 && isDrive(host.c_str()) && (host.size() == 2 || host[2] == '/');
}

APIRET hostError(int err) {
    if (err == 0) return NO_ERROR;
    if (err == EMFILE || err == ENFILE) return ERROR_TOO_MANY_OPEN_FILES;
    if (err == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
    return HOST_ERROR_BASE + static_cast<APIRET>(err);
}

std::string errorText(APIRET rc) {
    if (rc == HOST_ERROR_BASE + RT_ENOTREG) return "not a regular file";
    if (rc == HOST_ERROR_BASE + RT_EOFFDRIVE) return "a symbolic link leads off its drive";
    if (rc >= HOST_ERROR_BASE) return std::strerror(static_cast<int>(rc - HOST_ERROR_BASE));
    switch (rc) {
    case NO_ERROR: return "no error";
    case ERROR_TOO_MANY_OPEN_FILES: return std::strerror(EMFILE);
    case ERROR_INVALID_HANDLE: return "invalid handle";
    case ERROR_NOT_ENOUGH_MEMORY: return std::strerror(ENOMEM);
    case ERROR_NO_MORE_FILES: return "no more files";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_BUFFER_OVERFLOW: return "buffer too small";
    default: return "error " + std::to_string(rc);
    }
}

std::string hostPath(const char* os2Path) {
    std::string out;
    if (!os2Path || !*os2Path) return out;
    const char* p = os2Path;
    if (isDrive(p)) {
        out = {upperAscii(p[0]), ':', '/'};
        p += 2;
    }
    const std::size_t root = out.size();
    while (*p) {
        const char* name = p;
        while (*p && !isSeparator(*p)) ++p;
        const std::size_t n = static_cast<std::size_t>(p - name);
        if (n == 2 && name[0] == '.' && name[1] == '.') {
            const std::size_t cut = out.rfind('/');
            out.resize(cut == std::string::npos || cut < root ? root : cut);
        } else if (n > 0 && !(n == 1 && name[0] == '.')) {
            if (out.size() > root) out += '/';
            out.append(name, n);
        }
        if (*p) ++p;
    }
    if (out.size() > root && isSeparator(p[-1])) out += '/';
    if (out.empty()) out = ".";
    return out;
}

namespace {

// The rest of a path, component by component; a link's text is put in
// front of what remains.
struct Pending {
    std::vector<std::string> names;  // the next one last
    void push(const std::string& path) {
        std::vector<std::string> parts;
        std::size_t pos = 0;
        while (pos <= path.size()) {
            std::size_t slash = path.find('/', pos);
            if (slash == std::string::npos) slash = path.size();
            if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
            pos = slash + 1;
        }
        names.insert(names.end(), parts.rbegin(), parts.rend());
    }
};

std::string joined(const std::string& drive, const std::vector<std::string>& names) {
    std::string out = drive + "/";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "/" : "") + names[i];
    return out;
}

constexpr int MAX_LINKS = 40;  // as the kernel allows

// The lookup looks at each component by its text; what it finds is opened
// by resolveEntry without following a link, so nothing it saw is trusted.
int lstatText(const std::string& path, struct stat* st) {
    return fstatat(AT_FDCWD, path.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

// Resolves the host path of a drive ("X:/...") beneath the drive's
// directory: every link below the drive is followed by its text, and one
// that leads off the drive (an absolute target elsewhere, or ".." above the
// drive's root) fails with RT_EOFFDRIVE, *offLink naming it and *target its
// text. The drive's own link is followed. A component that does not exist
// as spelled is looked up ignoring case; once one matches nothing, the rest
// is kept as given (a new file's name). The result names no link below the
// drive. "" with errno set on failure.
std::string resolveOnDrive(const std::string& exact, std::string* offLink, std::string* target) {
    const std::size_t slash = std::min(exact.find('/'), exact.size());
    std::string drive = exact.substr(0, slash);
    struct stat st;
    if (lstatText(drive, &st) != 0) {
        if (errno != ENOENT) return exact;
        const std::string found = matchIgnoringCase(AT_FDCWD, std::string(), std::string(), drive);
        if (found.empty()) return errno != 0 ? std::string() : exact;
        drive = found;
    }
    const std::string given = slash < exact.size() ? exact.substr(slash + 1) : std::string();
    // Where the drive leads, for links with an absolute target; asked only
    // when one is met.
    std::string root;

    Pending rest;
    rest.push(given);
    std::vector<std::string> done;
    int links = 0;
    const auto offDrive = [&](const std::string& at, const std::string& text) {
        if (offLink) *offLink = at;
        if (target) *target = text;
        errno = RT_EOFFDRIVE;
        return std::string();
    };
    while (!rest.names.empty()) {
        std::string name = rest.names.back();
        rest.names.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        const std::string here = joined(drive, done);
        const std::string in = done.empty() ? here : here + "/";
        std::string found;
        const int r = lookUp(in, name, &found, &st);
        if (r == -1) return std::string();  // a shortage
        if (r != 0) {
            // Not there (a new file's name), or not reached (a file on the
            // way, no permission): the operation itself fails on it.
            done.push_back(found);
            break;
        }
        name = found;
        const std::string path = in + name;
        if (!S_ISLNK(st.st_mode)) {
            done.push_back(name);
            continue;
        }
        if (++links > MAX_LINKS) {
            errno = ELOOP;
            return std::string();
        }
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t n = readlinkat(AT_FDCWD, path.c_str(), text.data(), PATH_MAX);
        if (n < 0 && errno == EINVAL) {
            rest.names.push_back(name);  // no link any more: swapped since its status, looked at again
            continue;
        }
        if (n < 0) return std::string();
        const std::string to(text.data(), static_cast<std::size_t>(n));
        if (to.empty()) {
            errno = ENOENT;
            return std::string();
        }
        if (to[0] == '/') {
            if (root.empty()) {
                char* real = realpath(drive.c_str(), nullptr);
                if (!real) return std::string();
                root = real;
                std::free(real);
            }
            if (to.compare(0, root.size(), root) != 0 || (to.size() > root.size() && to[root.size()] != '/'))
                return offDrive(path, to);
            done.clear();
            rest.push(to.substr(root.size()));
        } else {
            // ".." above the drive's root in a link's text leaves the drive.
            Pending check;
            check.push(to);
            std::size_t depth = done.size();
            for (auto it = check.names.rbegin(); it != check.names.rend(); ++it) {
                if (*it == "..") {
                    if (depth == 0) return offDrive(path, to);
                    --depth;
                } else if (*it != ".") {
                    ++depth;
                }
            }
            rest.push(to);
        }
    }
    // What is kept as given is joined as the text leads.
    while (!rest.names.empty()) {
        const std::string name = rest.names.back();
        rest.names.pop_back();
        if (name == "..") {
            if (!done.empty()) done.pop_back();
        } else if (name != ".") {
            done.push_back(toHostName(name));
        }
    }
    std::string out = slash < exact.size() ? joined(drive, done) : drive;
    if (exact.back() == '/' && out.back() != '/') out += '/';
    return out;
}

std::string resolve(const char* os2Path, std::string* offLink, std::string* target) {
    const std::string exact = hostPath(os2Path);
    if (exact.empty()) {
        errno = ENOENT;
        return exact;
    }
    // A drive's directory is reached below it however the path was spelt
    // ("\\C:\\X" names the working directory's C: too).
    if (namesADrive(exact)) return resolveOnDrive(exact, offLink, target);

    // In the working directory links are the host's own and are followed.
    struct stat st;
    if (lstatText(exact, &st) == 0 || !missing(errno)) return exact;
    // Each component that misses is looked up in its directory. Once one
    // matches nothing, the rest is kept as given (a new file's name).
    std::size_t pos = 0;
    std::string done;
    while (pos < exact.size()) {
        std::size_t slash = exact.find('/', pos);
        if (slash == std::string::npos) slash = exact.size();
        const std::string name = exact.substr(pos, slash - pos);
        std::string found;
        const int r = lookUp(done, name, &found, &st);
        if (r == -1) return std::string();  // a shortage
        if (r != 0) return done + found + toHostName(exact.substr(slash));
        done += found;
        if (slash < exact.size()) done += '/';
        pos = slash + 1;
    }
    return done;
}

}  // namespace

std::string resolveHostPath(const char* os2Path) {
    try {
        return resolve(os2Path, nullptr, nullptr);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return std::string();
    }
}

bool rtLinkOffDrive(const char* os2Path, std::string* link, std::string* target) {
    try {
        std::string at, to;
        const int saved = errno;
        const bool off = resolve(os2Path, &at, &to).empty() && errno == RT_EOFFDRIVE;
        errno = saved;
        if (!off) return false;
        for (char& c : at)
            if (c == '/') c = '\\';
        if (link) *link = at;
        if (target) *target = to;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::vector<std::string> namesOfDirectory(int dir, const std::string& where) {
    std::vector<std::string> out;
    try {
        std::lock_guard<std::mutex> hold(namesLock);
        std::vector<Listed> scratch;
        if (const std::vector<Listed>* names = namesLocked(dir, std::string(), where, &scratch)) {
            out.reserve(names->size());
            for (const Listed& l : *names) out.push_back(l.name);
        }
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

void noteHostEntry(const std::string& host, bool present) {
    std::lock_guard<std::mutex> hold(namesLock);
    if (namesOf.empty()) return;  // nothing read yet: each is read as it is then
    auto it = namesOf.end();
    try {
        const std::size_t slash = host.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : host.substr(0, slash + 1);
        const std::string name = host.substr(dir.size());
        if (name.empty() || name == "." || name == "..") return;
        it = namesOf.find(keyOf(dir));
        if (it == namesOf.end()) return;  // not read yet: it is read as it is then
        std::vector<Listed>& names = it->second;
        const Listed entry{keyLocked(name), name};
        auto at = std::lower_bound(names.begin(), names.end(), entry);
        const bool listed = at != names.end() && at->name == name;
        if (present && !listed) names.insert(at, entry);
        if (!present && listed) names.erase(at);
    } catch (const std::bad_alloc&) {
        if (it != namesOf.end()) namesOf.erase(it);  // read again when next needed
    }
}

HostEntry::~HostEntry() {
    if (ownsDir && dir >= 0) close(dir);
}

int HostEntry::releaseDir() {
    int fd = dir;
    if (!ownsDir) fd = dir == AT_FDCWD ? openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                       : fcntl(dir, F_DUPFD_CLOEXEC, 0);
    dir = -1;
    ownsDir = true;
    known = false;
    return fd;
}

int HostEntry::noFollow() const { return onDrive ? O_NOFOLLOW : 0; }

namespace {

constexpr int DIRECTORY_ONLY = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens rel (a relative path that names no link, with no "." or "..")
// beneath root, refusing any link on the way with ELOOP: where the kernel
// can, in one call; elsewhere component by component.
int openBeneath(int root, const std::string& rel) {
#if defined(__linux__) && defined(SYS_openat2)
    open_how how = {};
    how.flags = static_cast<std::uint64_t>(DIRECTORY_ONLY);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM) return -1;  // EPERM: a filter that forbids the call
#endif
    int at = root;
    std::size_t pos = 0;
    while (pos < rel.size()) {
        std::size_t slash = rel.find('/', pos);
        if (slash == std::string::npos) slash = rel.size();
        const std::string name = rel.substr(pos, slash - pos);
        pos = slash + 1;
        int next = openat(at, name.c_str(), DIRECTORY_ONLY | O_NOFOLLOW);
        struct stat st;
        // Refused as no directory, then a link or a directory there: a
        // link stood there at the open, whatever stands there now.
        if (next < 0 && errno == ENOTDIR && fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))
            errno = SWAPPED;
        if (next >= 0 && fstat(next, &st) == 0 && !S_ISDIR(st.st_mode)) {
            close(next);
            next = -1;
            errno = S_ISLNK(st.st_mode) ? SWAPPED : ENOTDIR;
        }
        const int err = errno;
        if (at != root) close(at);
        if (next < 0) {
            errno = err;
            return -1;
        }
        at = next;
    }
    return at == root ? openat(root, ".", DIRECTORY_ONLY) : at;
}

// A drive's directory resolved to its text (no link below the drive),
// opened beneath the drive.
int openOnDrive(const std::string& parent) {
    const std::size_t driveEnd = std::min(parent.find('/'), parent.size());
    const int root = openat(AT_FDCWD, parent.substr(0, driveEnd).c_str(), DIRECTORY_ONLY);
    if (root < 0) return -1;
    const int fd = driveEnd < parent.size() ? openBeneath(root, parent.substr(driveEnd + 1)) : root;
    const int err = errno;
    if (fd != root) close(root);
    errno = err;
    return fd;
}

// The directory of a resolved host path and the entry's name in it.
int entryOf(const std::string& resolved, HostEntry* entry) {
    std::string path = resolved;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    entry->host = resolved;
    entry->name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    // The working directory's own links are followed; a drive alone is an
    // entry of it, its link followed too.
    entry->onDrive = namesADrive(parent);
    entry->dir = entry->onDrive ? openOnDrive(parent) : openat(AT_FDCWD, parent.empty() ? "." : parent.c_str(), DIRECTORY_ONLY);
    return entry->dir >= 0 ? 0 : -1;
}

// The directories below a drive that paths were resolved in, kept open
// for the rest of the run by their path as given and as resolved: the next
// path in one of them costs a status call. Each is the descriptor opened
// beneath the drive, so a directory swapped for a link since is never
// followed. Shared by every thread; never closed while the run lasts, as
// another thread may be using one.
struct Kept {
    int fd;
    std::string host;  // the resolved path, without a closing slash
};
std::mutex keptLock;
std::unordered_map<std::string, Kept> kept;  // by keyOf
constexpr std::size_t KEPT_AT_MOST = 64;     // a descriptor each

// The directory of a drive's path (parent, as hostPath gives it), kept
// from an earlier path or opened now; false where that cannot be had
// (the lookup then says why). *owned where it could not be kept, or is not
// to be (keep false).
bool keptDirectory(const std::string& parent, bool keep, int* fd, std::string* host, bool* owned) {
    const std::string cwd = currentDirectory();
    if (cwd.empty()) return false;
    const std::string key = cwd + "/" + parent + "/";
    {
        std::lock_guard<std::mutex> hold(keptLock);
        const auto it = kept.find(key);
        if (it != kept.end()) {
            *fd = it->second.fd;
            *host = it->second.host;
            *owned = false;
            return true;
        }
    }
    // As spelled, without a link on the way, it is what the lookup would
    // find; else the lookup finds it.
    std::string resolved = parent;
    int opened = openOnDrive(resolved);
    if (opened < 0) {
        resolved = resolve(parent.c_str(), nullptr, nullptr);
        while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
        if (resolved.empty() || !namesADrive(resolved) || (opened = openOnDrive(resolved)) < 0) return false;
    }
    *fd = opened;
    *host = resolved;
    *owned = true;
    if (!keep) return true;
    std::lock_guard<std::mutex> hold(keptLock);
    if (kept.size() + 2 > KEPT_AT_MOST) return true;
    const auto it = kept.emplace(key, Kept{opened, resolved});
    if (!it.second) return true;  // another thread kept it meanwhile
    kept.emplace(cwd + "/" + resolved + "/", Kept{opened, resolved});
    *owned = false;
    return true;
}

// The entry of a path whose directory is the working directory or one
// kept: no component on the way is looked at again. False where the
// lookup must go the whole way (a directory not kept, a link in the last
// place below a drive).
bool entryInKept(const std::string& exact, bool keep, HostEntry* entry) {
    std::string path = exact;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    int fd = AT_FDCWD;
    std::string dir;
    bool owned = false;
    const bool onDrive = namesADrive(parent);
    if (onDrive) {
        if (!keptDirectory(parent, keep, &fd, &dir, &owned)) return false;
    } else if (!parent.empty()) {
        return false;
    }
    std::string found;
    struct stat st;
    const int r = lookUp(fd, std::string(), dir.empty() ? dir : dir + "/", name, &found, &st);
    if (r == -1 || (r == 0 && S_ISLNK(st.st_mode) && onDrive)) {
        if (owned) close(fd);
        return false;
    }
    entry->dir = fd;
    entry->ownsDir = owned;
    entry->onDrive = onDrive;
    entry->name = found;
    entry->host = (dir.empty() ? dir : dir + "/") + found;
    if (exact.back() == '/' && entry->host.back() != '/') entry->host += '/';
    if (r == 0 && !S_ISLNK(st.st_mode)) {
        entry->known = true;
        entry->status = st;
    } else if (r == ENOENT) {
        entry->known = true;
        entry->statusError = ENOENT;
    }
    return true;
}

}  // namespace

int resolveEntry(const char* os2Path, HostEntry* entry, bool keepDirectory) {
    try {
        const std::string exact = hostPath(os2Path);
        if (exact.empty()) {
            errno = ENOENT;
            return -1;
        }
        if (entryInKept(exact, keepDirectory, entry)) return 0;
        for (int attempt = 0;; ++attempt) {
            const std::string resolved = resolveHostPath(os2Path);
            if (resolved.empty()) return -1;
            if (entryOf(resolved, entry) == 0) return 0;
            // A directory on the way swapped for a link since the lookup:
            // looked up again, so that the link is named or avoided.
            if (errno != SWAPPED) return -1;
            if (attempt == 2) {
                errno = RT_EOFFDRIVE;  // swapped in at every look
                return -1;
            }
        }
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

int lstatEntry(const HostEntry& entry, struct stat* st) {
    if (entry.known) {
        if (entry.statusError == 0) {
            *st = entry.status;
            return 0;
        }
        errno = entry.statusError;
        return -1;
    }
    return fstatat(entry.dir, entry.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int statEntry(const HostEntry& entry, struct stat* st) {
    // What the lookup saw is no link; a link in the working directory is followed.
    if ((entry.known || entry.onDrive) ? lstatEntry(entry, st) != 0 : fstatat(entry.dir, entry.name.c_str(), st, 0) != 0)
        return -1;
    if (entry.onDrive && S_ISLNK(st->st_mode)) {
        errno = SWAPPED;
        return -1;
    }
    return 0;
}

namespace {

int notRegular(const struct stat& st) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : RT_ENOTREG;
    return -1;
}

int closeFailing(int fd, int err) {
    close(fd);
    errno = err;
    return -1;
}

}  // namespace

int openEntry(const HostEntry& entry, int flags, mode_t mode) {
    struct stat st;
    if (statEntry(entry, &st) == 0) {
        if (!S_ISREG(st.st_mode)) return notRegular(st);
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        return -1;
    }
    flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC | entry.noFollow();
    const int fd = openat(entry.dir, entry.name.c_str(), flags, mode);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) return closeFailing(fd, errno);
    if (!S_ISREG(st.st_mode)) {
        notRegular(st);  // swapped in since the first look
        return closeFailing(fd, errno);
    }
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // F_SETFL takes only the status flags of these
    return fd;
}

int openRegularFile(const char* os2Path, int flags, mode_t mode, std::string* host) {
    return onEntry(os2Path, [&](HostEntry& entry) {
        const int fd = openEntry(entry, flags, mode);
        if (fd >= 0 && host) *host = entry.host;
        return fd;
    });
}

int openDirectory(const char* os2Path, bool keepParent) {
    return onEntry(os2Path, keepParent, [](HostEntry& entry) {
        const int fd = openat(entry.dir, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | entry.noFollow());
        // Not followed, a link says ENOTDIR: swapped in since the lookup
        // (and perhaps back again since the open).
        struct stat st;
        if (fd < 0 && errno == ENOTDIR && entry.onDrive &&
            fstatat(entry.dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))
            errno = SWAPPED;
        return fd;
    });
}

bool modeCallUnsupported(int err) { return err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }
