// Removal of a scratch tree, for the tests and the fuzz targets alike: it
// needs nothing but POSIX, so that the fuzz targets, which have no
// GoogleTest, can link it too.
#pragma once

#include <string>

namespace ts {

// Removes path and everything below it, making each directory readable
// first (tests leave some unreadable); a link is removed, never followed.
void removeTree(const std::string& path);

}  // namespace ts
