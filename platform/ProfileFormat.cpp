// The checks of a profile file: every record claims its bytes, every name
// and value lies inside the file, and one flaw makes the whole file
// unreadable.
#include "ProfileFormat.h"

#include <algorithm>
#include <cstdint>

namespace profile {

namespace {

constexpr std::uint32_t HEADER_SIZE = 20;
constexpr std::uint32_t APP_RECORD_SIZE = 20;
constexpr std::uint32_t KEY_RECORD_SIZE = 24;
constexpr std::uint32_t SIGNATURE = 0xFFFFFFFFu;

// Little-endian fields.
std::uint16_t le16(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t le32(const char* p) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// One bit for each byte of a file. A record is at most 24 bytes, so it
// spans at most two words.
class Bits {
public:
    explicit Bits(std::size_t n) : words_(n / 64 + 2) {}

    bool test(std::uint32_t from, std::uint32_t n = 1) const {
        return (words_[from / 64] & low(from, n)) != 0 || (words_[from / 64 + 1] & high(from, n)) != 0;
    }
    void set(std::uint32_t from, std::uint32_t n) {
        words_[from / 64] |= low(from, n);
        words_[from / 64 + 1] |= high(from, n);
    }

private:
    // The bits of [from, from + n) in the word of from, and in the next one.
    static std::uint64_t low(std::uint32_t from, std::uint32_t n) {
        const std::uint32_t s = from % 64, inFirst = n < 64 - s ? n : 64 - s;
        return (inFirst == 64 ? ~0ull : (1ull << inFirst) - 1) << s;
    }
    static std::uint64_t high(std::uint32_t from, std::uint32_t n) {
        const std::uint32_t s = from % 64, rest = n > 64 - s ? n - (64 - s) : 0;
        return rest == 0 ? 0 : (1ull << rest) - 1;
    }

    std::vector<std::uint64_t> words_;
};

// Walks the links of a profile's records, checks each record, name and
// value, and collects the applications and keys.
class Checker {
public:
    explicit Checker(std::string_view file) : file_(file), used_(file.size()), starts_(file.size()) {}

    // True when the profile is sound; else why() says what is wrong.
    bool read(std::vector<FileApp>& apps, std::vector<Key>& keys) {
        // Records never overlap, so there are never more keys than this;
        // a reservation touches no memory.
        keys.reserve(file_.size() / KEY_RECORD_SIZE);
        std::vector<std::size_t> firstKeys;
        for (std::uint32_t appOff = u32(4); appOff != 0;) {
            if (!record(appOff, APP_RECORD_SIZE, "application")) return false;
            FileApp app;
            if (!name(appOff, "application", u16(appOff + 12), u16(appOff + 14), u32(appOff + 16), &app.name))
                return false;
            for (std::uint32_t keyOff = u32(appOff + 4); keyOff != 0; keyOff = u32(keyOff)) {
                if (!record(keyOff, KEY_RECORD_SIZE, "key")) return false;
                Key key;
                if (!name(keyOff, "key", u16(keyOff + 8), u16(keyOff + 10), u32(keyOff + 12), &key.name)) return false;
                const std::uint16_t valueLen = u16(keyOff + 16), valueLen2 = u16(keyOff + 18);
                const std::uint32_t valueOff = u32(keyOff + 20);
                if (valueLen != valueLen2)
                    return bad("the two value lengths of the key record at offset " + num(keyOff) + " differ (" +
                               num(valueLen) + " and " + num(valueLen2) + ")");
                if (!inside(valueOff, valueLen))
                    return bad("the value of the key record at offset " + num(keyOff) + " (" + num(valueLen) +
                               " bytes at offset " + num(valueOff) + ") lies outside the file (" +
                               num(file_.size()) + " bytes)");
                key.value = file_.substr(valueOff, valueLen);
                keys.push_back(key);
                ++app.count;
            }
            firstKeys.push_back(keys.size() - app.count);
            apps.push_back(std::move(app));
            appOff = u32(appOff);
        }
        for (std::size_t a = 0; a < apps.size(); ++a) apps[a].keys = keys.data() + firstKeys[a];
        return true;
    }

    const std::string& why() const { return why_; }

private:
    std::uint16_t u16(std::uint32_t at) const { return le16(file_.data() + at); }
    std::uint32_t u32(std::uint32_t at) const { return le32(file_.data() + at); }

    bool inside(std::uint64_t off, std::uint64_t len) const { return off + len <= file_.size(); }

    bool bad(std::string why) {
        why_ = std::move(why);
        return false;
    }

    static std::string at(const char* kind, std::uint32_t off) {
        return std::string(kind) + " record at offset " + num(off);
    }

    // Every record claims its bytes: a link that leads back is caught, and
    // there can be no more records than the file has room for.
    bool record(std::uint32_t off, std::uint32_t n, const char* kind) {
        if (off < HEADER_SIZE) return bad("the " + at(kind, off) + " overlaps the header");
        if (!inside(off, n))
            return bad("the " + at(kind, off) + " reaches past the end of the file (" + num(file_.size()) + " bytes)");
        if (starts_.test(off)) return bad("the " + at(kind, off) + " is reached twice (the links loop)");
        starts_.set(off, 1);
        if (used_.test(off, n)) return bad("the " + at(kind, off) + " overlaps another record");
        used_.set(off, n);
        return true;
    }

    bool name(std::uint32_t recordOff, const char* kind, std::uint16_t len, std::uint16_t len2, std::uint32_t off,
              std::string_view* out) {
        if (len != len2)
            return bad("the two name lengths of the " + at(kind, recordOff) + " differ (" + num(len) + " and " +
                       num(len2) + ")");
        if (len == 0) return bad("the " + at(kind, recordOff) + " has a name of length 0");
        if (!inside(off, len))
            return bad("the name of the " + at(kind, recordOff) + " (" + num(len) + " bytes at offset " + num(off) +
                       ") lies outside the file (" + num(file_.size()) + " bytes)");
        if (file_[off + len - 1u] != '\0') return bad("the name of the " + at(kind, recordOff) + " does not end in a NUL");
        *out = file_.substr(off, len - 1u);
        return true;
    }

    std::string_view file_;
    Bits used_;    // bytes that belong to a record
    Bits starts_;  // where records start
    std::string why_;
};

}  // namespace

void FileApp::index() {
    sorted.reserve(count);
    for (const Key& k : *this) sorted.push_back(&k);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Key* a, const Key* b) { return a->name < b->name; });
}

const Key* FileApp::find(std::string_view name) const {
    auto at = std::lower_bound(sorted.begin(), sorted.end(), name,
                               [](const Key* k, std::string_view n) { return k->name < n; });
    return at != sorted.end() && (*at)->name == name ? *at : nullptr;
}

std::string check(std::string_view file, std::vector<FileApp>* apps, std::vector<Key>* keys) {
    const std::size_t length = file.size();
    if (length < HEADER_SIZE) return "it is " + num(length) + " bytes long, shorter than its 20-byte header";
    if (le32(file.data()) != SIGNATURE) return "it does not start with the profile signature FF FF FF FF";
    // Bytes after the size that the header gives are not part of the profile.
    const std::uint32_t size = le32(file.data() + 8);
    if (size > length) return "its header gives a size of " + num(size) + " bytes, but the file has " + num(length);
    if (size < HEADER_SIZE) return "its header gives a size of " + num(size) + " bytes, less than the header itself";

    Checker checker(file.substr(0, size));
    if (!checker.read(*apps, *keys)) return checker.why();
    return std::string();
}

}  // namespace profile
