// The OS/2 binary profile format: code over bytes only, the same on every
// host. Nothing outside platform/ sees it.
#pragma once

#ifdef TOLVANE_PROGRAM
#error "the platform layer's own header: the program calls the layer through Platform.h"
#endif

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace profile {

// A name without its NUL (it may hold other NULs), or a value; both point
// into the bytes of the file.
struct Key {
    std::string_view name;
    std::string_view value;
};

// One file's application record and its keys.
struct FileApp {
    std::string_view name;
    const Key* keys = nullptr;  // in link order
    std::size_t count = 0;
    std::vector<const Key*> sorted;  // by name; of one name, the first in link order first

    const Key* begin() const { return keys; }
    const Key* end() const { return keys + count; }

    // Builds sorted, which find needs.
    void index();
    const Key* find(std::string_view name) const;
};

// Checks the bytes of a whole profile file and collects its applications
// and keys (each application's together, in link order). Returns what is
// wrong with the file, or an empty text when it is sound. A file is trusted
// in nothing: every offset, length and link is checked against its length
// before use. May throw std::bad_alloc.
std::string check(std::string_view file, std::vector<FileApp>* apps, std::vector<Key>* keys);

}  // namespace profile
