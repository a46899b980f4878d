// The checks of a profile file: every record claims its bytes, every name
// and value lies inside the file, and one flaw makes the whole file
// unreadable.
#include "ProfileFormat.h"

#include "Platform.h"

#include <cstdlib>
#include <memory>
#include <new>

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

// One bit for each byte of a file. A record is at most 24 bytes, so it
// spans at most two words.
class Bits {
public:
    // calloc: fresh pages come zeroed, and are not cleared a second time.
    explicit Bits(std::size_t n) : words_(static_cast<std::uint64_t*>(std::calloc(n / 64 + 2, 8))) {
        if (!words_) throw std::bad_alloc();
    }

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

    struct Free {
        void operator()(std::uint64_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint64_t[], Free> words_;
};

// Walks the links of a profile's records, checks each record, name and
// value, and collects the applications and keys.
class Checker {
public:
    Checker(std::string_view file, const ByteSums& sums, std::uint64_t* work) : file_(file), sums_(sums), work_(work) {}

    // True when the profile is sound; else damage() says what is wrong.
    bool read(Index& index) {
        // Records never overlap, so there are never more keys than this;
        // a reservation touches no memory.
        index.keys.reserve(file_.size() / KEY_RECORD_SIZE);
        for (std::uint32_t appOff = u32(4); appOff != 0;) {
            if (!record(appOff, APP_RECORD_SIZE, PRF_APPLICATION_RECORD)) return false;
            App app{std::string_view(), index.keys.size(), 0};
            if (!name(appOff, PRF_APPLICATION_RECORD, u16(appOff + 12), u16(appOff + 14), u32(appOff + 16), &app.name))
                return false;
            for (std::uint32_t keyOff = u32(appOff + 4); keyOff != 0; keyOff = u32(keyOff)) {
                if (!record(keyOff, KEY_RECORD_SIZE, PRF_KEY_RECORD)) return false;
                Key key{std::string_view(), 0};
                if (!name(keyOff, PRF_KEY_RECORD, u16(keyOff + 8), u16(keyOff + 10), u32(keyOff + 12), &key.name))
                    return false;
                const std::uint16_t valueLen = u16(keyOff + 16), valueLen2 = u16(keyOff + 18);
                const std::uint32_t valueOff = u32(keyOff + 20);
                if (valueLen != valueLen2) return bad(PRF_VALUE_LENGTHS_DIFFER, PRF_KEY_RECORD, keyOff);
                if (!inside(valueOff, valueLen)) return bad(PRF_VALUE_OUTSIDE, PRF_KEY_RECORD, keyOff, file_.size());
                key.valueSum = sums_.sum(file_, valueOff, valueLen);
                index.keys.push_back(key);
                ++app.count;
            }
            index.apps.push_back(app);
            appOff = u32(appOff);
        }
        return true;
    }

    const Damage& damage() const { return damage_; }

private:
    std::uint16_t u16(std::uint32_t at) const { return le16(file_.data() + at); }
    std::uint32_t u32(std::uint32_t at) const { return le32(file_.data() + at); }

    bool inside(std::uint64_t off, std::uint64_t len) const { return off + len <= file_.size(); }

    bool bad(int kind, int record, std::uint64_t offset, std::uint64_t length = 0) {
        damage_ = Damage{kind, record, offset, length};
        return false;
    }

    // Every record claims its bytes: a link that leads back is caught, and
    // there can be no more records than the file has room for. While each
    // record lies after the one before, as writers lay them out, none can
    // overlap another or be reached twice; the first that does not has the
    // bytes of those before it marked, and from then on each is checked
    // against the marks.
    bool record(std::uint32_t off, std::uint32_t n, int kind) {
        *work_ += 1;
        if (off < HEADER_SIZE) return bad(PRF_RECORD_OVER_HEADER, kind, off);
        if (!inside(off, n)) return bad(PRF_RECORD_PAST_END, kind, off, file_.size());
        if (!used_ && off >= orderedEnd_) {
            orderedEnd_ = off + n;
            ++ordered_;
            return true;
        }
        if (!used_) markOrdered();
        if (starts_->test(off)) return bad(PRF_RECORD_REACHED_TWICE, kind, off);
        starts_->set(off, 1);
        if (used_->test(off, n)) return bad(PRF_RECORD_OVERLAPS, kind, off);
        used_->set(off, n);
        return true;
    }

    // Marks the records read in order so far, walking the links again as
    // far as they went.
    void markOrdered() {
        used_.reset(new Bits(file_.size()));
        starts_.reset(new Bits(file_.size()));
        std::size_t left = ordered_;
        auto mark = [&](std::uint32_t off, std::uint32_t n) {
            if (left == 0) return false;
            --left;
            *work_ += 1;
            starts_->set(off, 1);
            used_->set(off, n);
            return true;
        };
        for (std::uint32_t appOff = u32(4); mark(appOff, APP_RECORD_SIZE); appOff = u32(appOff))
            for (std::uint32_t keyOff = u32(appOff + 4); keyOff != 0; keyOff = u32(keyOff))
                if (!mark(keyOff, KEY_RECORD_SIZE)) return;
    }

    bool name(std::uint32_t recordOff, int kind, std::uint16_t len, std::uint16_t len2, std::uint32_t off,
              std::string_view* out) {
        if (len != len2) return bad(PRF_NAME_LENGTHS_DIFFER, kind, recordOff);
        if (len == 0) return bad(PRF_NAME_EMPTY, kind, recordOff);
        if (!inside(off, len)) return bad(PRF_NAME_OUTSIDE, kind, recordOff, file_.size());
        if (file_[off + len - 1u] != '\0') return bad(PRF_NAME_WITHOUT_NUL, kind, recordOff);
        *out = file_.substr(off, len - 1u);
        return true;
    }

    std::string_view file_;
    std::uint64_t orderedEnd_ = HEADER_SIZE;  // where the records read in order end
    std::size_t ordered_ = 0;                 // how many they are
    std::unique_ptr<Bits> used_;    // bytes that belong to a record, once out of order
    std::unique_ptr<Bits> starts_;  // where records start
    const ByteSums& sums_;
    std::uint64_t* work_;
    Damage damage_;
};

}  // namespace

ByteSums::ByteSums(std::size_t size) { atBlock_.reserve(size / BLOCK + 1); atBlock_.push_back(0); }

void ByteSums::add(const char* bytes, std::size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    auto one = [&]() {
        sum_ += *p++;
        --n;
        if (++inBlock_ == BLOCK) {
            atBlock_.push_back(sum_);
            inBlock_ = 0;
        }
    };
    while (n > 0 && inBlock_ != 0) one();
    for (; n >= BLOCK; n -= BLOCK, p += BLOCK) {
        std::uint32_t s = 0;
        for (std::size_t i = 0; i < BLOCK; ++i) s += p[i];
        sum_ += s;
        atBlock_.push_back(sum_);
    }
    while (n > 0) one();
}

std::uint32_t ByteSums::sum(std::string_view file, std::size_t from, std::size_t n) const {
    auto plain = [&](std::size_t at, std::size_t count) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(file.data()) + at;
        std::uint32_t s = 0;
        for (std::size_t i = 0; i < count; ++i) s += p[i];
        return s;
    };
    const std::size_t to = from + n, fromBlock = (from + BLOCK - 1) / BLOCK, toBlock = to / BLOCK;
    if (fromBlock >= toBlock) return plain(from, n);
    return plain(from, fromBlock * BLOCK - from) + (atBlock_[toBlock] - atBlock_[fromBlock]) +
           plain(toBlock * BLOCK, to - toBlock * BLOCK);
}

bool check(std::string_view file, const ByteSums& sums, Index* index, Damage* damage, std::uint64_t* work) {
    const std::size_t length = file.size();
    if (length < HEADER_SIZE) {
        *damage = Damage{PRF_SHORTER_THAN_HEADER, 0, 0, length};
        return false;
    }
    if (le32(file.data()) != SIGNATURE) {
        *damage = Damage{PRF_BAD_SIGNATURE, 0, 0, length};
        return false;
    }
    // Bytes after the size that the header gives are not part of the profile.
    const std::uint32_t size = le32(file.data() + 8);
    if (size > length || size < HEADER_SIZE) {
        *damage = Damage{size > length ? PRF_SIZE_PAST_END : PRF_SIZE_BELOW_HEADER, 0, size, length};
        return false;
    }
    Checker checker(file.substr(0, size), sums, work);
    if (checker.read(*index)) return true;
    *damage = checker.damage();
    return false;
}

}  // namespace profile
