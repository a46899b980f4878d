// The OS/2 binary profile format: code over bytes only, the same on every
// host. Nothing outside platform/ sees it.
#pragma once

#ifdef TOLVANE_PROGRAM
#error "the platform layer's own header: the program calls the layer through Platform.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace profile {

// A key: its name without its NUL (it may hold other NULs), pointing into
// the bytes of the file, and the sum of its value's bytes modulo 2^32.
struct Key {
    std::string_view name;
    std::uint32_t valueSum;
};

// An application record: its name, and its keys in link order, which are
// keys[first] to keys[first + count - 1] of its file's index.
struct App {
    std::string_view name;
    std::size_t first;
    std::size_t count;
};

struct Index {
    std::vector<App> apps;  // in link order
    std::vector<Key> keys;  // each application's together
};

// What is wrong with a file: a PRF_ damage kind of Platform.h, the record
// it is found in (PRF_APPLICATION_RECORD, PRF_KEY_RECORD or 0), and the
// offset and length that kind names.
struct Damage {
    int kind = 0;
    int record = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The sum of any run of a file's bytes, modulo 2^32, from sums kept at
// every 64th byte, taken as the file is read, while its bytes are at hand:
// values may share or overlap their bytes, so summing each value itself
// could visit the file's bytes many times over. A difference of sums
// survives their wrapping.
class ByteSums {
public:
    explicit ByteSums(std::size_t size);  // the file's, for the reservation
    // The file's next bytes.
    void add(const char* bytes, std::size_t n);
    // The bytes [from, from + n) of the file, all of which were added.
    std::uint32_t sum(std::string_view file, std::size_t from, std::size_t n) const;

private:
    static constexpr std::size_t BLOCK = 64;
    std::vector<std::uint32_t> atBlock_;  // the sum of the bytes before block b
    std::uint32_t sum_ = 0;
    std::size_t inBlock_ = 0;
};

// Checks the bytes of a whole profile file, whose sums are given, and
// indexes its applications and keys. False, with *damage, when it is
// damaged. A file is trusted in nothing: every offset, length and link is
// checked against its length before use, and the work is linear in its
// size. *work grows by the records visited. May throw std::bad_alloc.
bool check(std::string_view file, const ByteSums& sums, Index* index, Damage* damage, std::uint64_t* work);

}  // namespace profile
