// A real FAT file system for the tests: a FAT16 image made with mkfs.fat,
// filled with mtools, mounted with fusefat, and read back with mtools once
// it is unmounted. fusefat runs in the foreground as a child of the test,
// so that unmounting can wait for it to have written the image.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace ts {

class FatVolume {
public:
    // Why no FAT volume can be had on this host, or "" when it can:
    // /dev/fuse or one of the tools is missing.
    static std::string unavailable();

    // A fresh image of the given size; ok() tells whether it was made. A
    // partitioned one is a disk image as a virtual machine has it: a DOS
    // partition table whose one partition (type 06, FAT16, bootable)
    // starts at sector 2048 and holds the file system.
    explicit FatVolume(int megabytes = 16, bool partitioned = false);
    ~FatVolume();  // unmounts, if mounted
    FatVolume(const FatVolume&) = delete;
    FatVolume& operator=(const FatVolume&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }  // the first failure
    const std::string& image() const { return image_; }
    const std::string& mountPoint() const { return mountPoint_; }
    // Where the file system starts in the image, in bytes.
    long long offset() const { return offset_; }

    // Filling and reading back, while it is not mounted. A path is the
    // volume's, with slashes ("OS2/BOOT/WPSARCH.DAT"), in UTF-8 (a long
    // name beyond ASCII as fusefat shows it).
    bool makeDirs(const std::string& path);
    bool put(const std::string& path, const std::string& bytes);
    // The file's bytes; *found (when given) false where it is not there.
    std::string get(const std::string& path, bool* found = nullptr);
    // The names in a directory of the volume, sorted, as the volume spells them.
    std::vector<std::string> list(const std::string& dir);
    // fsck.fat -n: "" when it finds nothing wrong, else what it says (a
    // partitioned image is not checked: fsck.fat takes no offset).
    std::string check();

    // fusefat -o rw+ (readWrite) or -o ro, until it serves the mount point;
    // a partitioned image through a loop device (losetup -o).
    bool mount(bool readWrite = true);
    // fusermount -u, then waits for fusefat to end (and detaches the loop
    // device).
    bool unmount();

private:
    RunResult tool(const std::string& name, const std::vector<std::string>& args);
    bool failed(const std::string& what, const RunResult& r);

    TempDir dir_;
    std::string image_;
    std::string mountPoint_;
    std::string mtoolsImage_;  // the image as mtools names the file system in it
    long long offset_ = 0;
    std::string loop_;
    int fusePid_ = -1;
    std::string why_;
};

}  // namespace ts
