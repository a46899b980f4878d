#include "FatVolume.h"

#include <sys/stat.h>

#include "TestSupport.h"

namespace ts {

namespace {

// The first of the places where the tool may be, or "".
std::string tool(std::initializer_list<const char*> places) {
    for (const char* p : places) {
        struct stat st;
        if (stat(p, &st) == 0) return p;
    }
    return std::string();
}

}  // namespace

FatVolume::FatVolume(const std::string& dir, int kilobytes) : image_(dir + "/fat.img"), root_(dir + "/fat") {
    const std::string mkfs = tool({"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"});
    const std::string fusefat = tool({"/usr/bin/fusefat", "/bin/fusefat"});
    if (mkfs.empty() || fusefat.empty() || !exists("/dev/fuse")) {
        why_ = "mkfs.fat, fusefat or /dev/fuse is missing";
        return;
    }
    makeDirs(root_);
    RunResult made = runProgram(mkfs, {"-C", image_, std::to_string(kilobytes)}, RunOptions());
    if (made.status != 0) {
        why_ = "mkfs.fat failed: " + made.err;
        return;
    }
    // fusefat returns once the volume is mounted; the server it leaves
    // behind keeps any pipe open, so none is given to it.
    Child server = startProgram(fusefat, {"-o", "rw+", image_, root_}, RunOptions(), false);
    RunResult mounted = finishChild(server, 30);
    struct stat inside, outside;
    if (mounted.status != 0 || stat(root_.c_str(), &inside) != 0 || stat(dir.c_str(), &outside) != 0 ||
        inside.st_dev == outside.st_dev) {
        why_ = "fusefat could not mount the image (exit status " + std::to_string(mounted.status) + ")";
        return;
    }
    mounted_ = true;
}

FatVolume::~FatVolume() {
    if (!mounted_) return;
    const std::string fusermount = tool({"/usr/bin/fusermount", "/bin/fusermount", "/usr/bin/fusermount3"});
    if (!fusermount.empty()) runProgram(fusermount, {"-u", root_}, RunOptions());
}

}  // namespace ts
