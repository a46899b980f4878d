// A real FAT file system, mounted through FUSE (fusefat) for the length of
// a test: a volume without permission bits or owners, as OS/2 writes them.
#pragma once

#include <string>

namespace ts {

class FatVolume {
public:
    // Makes a FAT image of the given size in dir and mounts it at dir/fat.
    explicit FatVolume(const std::string& dir, int kilobytes = 4096);
    ~FatVolume();
    FatVolume(const FatVolume&) = delete;
    FatVolume& operator=(const FatVolume&) = delete;
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }  // when not ok
    const std::string& root() const { return root_; }

private:
    std::string image_, root_, why_;
    bool mounted_ = false;
};

}  // namespace ts
