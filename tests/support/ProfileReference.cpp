#include "ProfileReference.h"

#include <cstdint>
#include <map>

namespace ts {

namespace {

using Apps = std::vector<ReferenceApp>;

std::uint32_t u16(const std::string& b, std::uint64_t at) {
    return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t u32(const std::string& b, std::uint64_t at) {
    return u16(b, at) | (u16(b, at + 2) << 16);
}

// The records read so far, by start: [start, end).
class Claims {
public:
    explicit Claims(std::uint64_t size) : size_(size) {}
    bool claim(std::uint64_t at, std::uint64_t n) {
        if (at < 20 || at + n > size_) return false;
        auto next = taken_.lower_bound(at);
        if (next != taken_.end() && next->first < at + n) return false;
        if (next != taken_.begin() && std::prev(next)->second > at) return false;
        taken_[at] = at + n;
        return true;
    }

private:
    std::uint64_t size_;
    std::map<std::uint64_t, std::uint64_t> taken_;
};

bool readName(const std::string& file, std::uint64_t lengthAt, std::string* name) {
    const std::uint64_t len = u16(file, lengthAt), off = u32(file, lengthAt + 4);
    if (len != u16(file, lengthAt + 2) || len == 0 || off + len > file.size() || file[off + len - 1] != '\0')
        return false;
    *name = file.substr(off, len - 1);
    return true;
}

// The queries of the pair, by name, answered by searching the records.
struct Pair {
    const Apps* user;
    const Apps* system;

    static const ReferenceApp* find(const Apps* apps, const std::string& name) {
        if (apps)
            for (const ReferenceApp& a : *apps)
                if (a.name == name) return &a;
        return nullptr;
    }
    static const std::string* value(const ReferenceApp* app, const std::string& key) {
        if (app)
            for (const auto& k : app->keys)
                if (k.first == key) return &k.second;
        return nullptr;
    }

    // A list as delivered: each name and its NUL, then the closing NUL.
    static std::string list(const std::vector<std::string>& names) {
        std::string l;
        for (const std::string& n : names) l += n + '\0';
        return l + '\0';
    }

    std::string applicationList() const {
        std::vector<std::string> names;
        if (user)
            for (const ReferenceApp& a : *user) names.push_back(a.name);
        if (system)
            for (const ReferenceApp& a : *system)
                if (!find(user, a.name)) names.push_back(a.name);
        return list(names);
    }

    bool keyList(const std::string& app, std::string* out) const {
        const ReferenceApp* u = find(user, app);
        const ReferenceApp* s = find(system, app);
        if (!u && !s) return false;
        std::vector<std::string> names;
        if (u)
            for (const auto& k : u->keys) names.push_back(k.first);
        if (s)
            for (const auto& k : s->keys)
                if (!value(u, k.first)) names.push_back(k.first);
        *out = list(names);
        return true;
    }

    const std::string* keyValue(const std::string& app, const std::string& key) const {
        const std::string* v = value(find(user, app), key);
        return v ? v : value(find(system, app), key);
    }
};

// Walks a delivered list as the trigger does: up to the closing NUL, or a
// name whose NUL lies past what is left.
template <typename Visit>
void walk(const std::string& list, Visit visit) {
    std::size_t at = 0, left = list.size();
    while (left > 0 && list[at] != '\0') {
        const std::size_t nul = list.find('\0', at);
        if (nul == std::string::npos || nul - at + 1 > left) return;
        visit(list.substr(at, nul - at));
        left -= nul - at + 1;
        at = nul + 1;
    }
}

}  // namespace

bool referenceRead(const std::string& bytes, std::vector<ReferenceApp>* apps) {
    apps->clear();
    if (bytes.size() < 20 || u32(bytes, 0) != 0xFFFFFFFFu) return false;
    const std::uint32_t size = u32(bytes, 8);
    if (size < 20 || size > bytes.size()) return false;
    const std::string file = bytes.substr(0, size);
    Claims claims(file.size());
    for (std::uint64_t app = u32(file, 4); app != 0; app = u32(file, app)) {
        if (!claims.claim(app, 20)) return false;
        ReferenceApp a;
        if (!readName(file, app + 12, &a.name)) return false;
        for (std::uint64_t key = u32(file, app + 4); key != 0; key = u32(file, key)) {
            if (!claims.claim(key, 24)) return false;
            std::string name;
            if (!readName(file, key + 8, &name)) return false;
            const std::uint64_t len = u16(file, key + 16), off = u32(file, key + 20);
            if (len != u16(file, key + 18) || off + len > file.size()) return false;
            a.keys.emplace_back(name, file.substr(off, len));
        }
        apps->push_back(a);
    }
    return true;
}

bool referenceMeasure(const std::vector<ReferenceApp>* user, const std::vector<ReferenceApp>* system,
                      ::ProfileMeasures* m) {
    const Pair pair{user, system};
    const std::string apps = pair.applicationList();
    *m = ::ProfileMeasures{0, 0, 0};
    if (apps.size() > 0xFFFFFFFFu) return false;
    m->applSize = static_cast<ULONG>(apps.size());
    walk(apps, [&](const std::string& app) {
        std::string keys;
        if (!pair.keyList(app, &keys) || keys.size() > 0xFFFFFFFFu) return;
        m->keySize += static_cast<ULONG>(keys.size());
        walk(keys, [&](const std::string& key) {
            if (const std::string* v = pair.keyValue(app, key))
                for (unsigned char c : *v) m->keyValues += c;
        });
    });
    return true;
}

}  // namespace ts
