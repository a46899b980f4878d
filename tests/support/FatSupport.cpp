/*
 * Makes a FAT16 image and works on it by running command-line tools as child processes. The
 * constructor builds the image; makeDirs, put, get and list then reach into it through mtools,
 * while mount hands it to a fusefat child and unmount takes it back. The two ways must not
 * overlap, since what fusefat writes is complete in the image only once it has ended. The first
 * failure stays in why_, and from then on ok() is false and mount refuses. A nonzero offset_ marks
 * a partitioned image.
 */
#include "FatSupport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ToolSupport.h"

namespace ts {

namespace {

const char* const kTools[] = {"mkfs.fat", "mmd", "mcopy", "mtype", "mdir", "fsck.fat", "fusefat", "fusermount"};

// mtools refuses a FAT whose second entry fusefat changed ("Initial bytes
// of fat is not 0xff"); fsck.fat finds nothing wrong with it.
const std::vector<std::string> kToolEnv = {"MTOOLS_SKIP_CHECK=1", "LC_ALL=C"};

// PATH comes first, then the two sbin directories, which an ordinary user's PATH often lacks. The
// result is empty where nothing executable is found.
std::string toolPath(const std::string& name) {
    std::string p = onPath(name);
    for (const char* dir : {"/usr/sbin/", "/sbin/"})
        if (p.empty() && access((std::string(dir) + name).c_str(), X_OK) == 0) p = std::string(dir) + name;
    return p;
}

// A mounted directory has another device number than its parent. If either stat fails, the answer
// is false.
bool mounted(const std::string& point) {
    struct stat inside, above;
    return stat(point.c_str(), &inside) == 0 && stat((point + "/..").c_str(), &above) == 0 &&
           inside.st_dev != above.st_dev;
}

// Ends when the process has, or after the timeout; true when it ended.
bool waitEnd(int pid, int seconds) {
    // Polls every 10 ms, so 30 seconds make 3000 polls. A successful waitpid also reaps the child;
    // ECHILD means there is no such child left to wait for and counts as ended.
    for (int i = 0; i < seconds * 100; ++i) {
        int raw;
        const pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

std::string FatVolume::unavailable() {
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse on this host";
    for (const char* t : kTools)
        if (toolPath(t).empty()) return std::string("no ") + t + " on this host (Debian: fusefat mtools dosfstools)";
    return std::string();
}

FatVolume::FatVolume(int megabytes, bool partitioned)
    : image_(dir_ / "volume.img"), mountPoint_(dir_ / "mnt"), mtoolsImage_(image_) {
    why_ = unavailable();
    if (!ok()) return;
    // The ts:: is needed: the member makeDirs would otherwise be chosen and run mmd on an image
    // that does not exist yet.
    ts::makeDirs(mountPoint_);
    for (const char* t : {"sfdisk", "losetup"})
        if (partitioned && why_.empty() && toolPath(t).empty()) why_ = std::string("no ") + t + " on this host";
    if (!ok()) return;
    if (!partitioned) {
        failed("mkfs.fat", tool("mkfs.fat", {"-C", "-F", "16", image_, std::to_string(megabytes * 1024)}));
        return;
    }
    constexpr long long kStartSector = 2048;
    offset_ = kStartSector * 512;
    const long long bytes = static_cast<long long>(megabytes) * 1024 * 1024;
    // truncate creates no file, so in a fresh directory this call fails and writeFile makes the
    // empty file that the next call enlarges.
    if (truncate(image_.c_str(), 0) != 0) writeFile(image_, "");
    if (truncate(image_.c_str(), bytes) != 0) {
        why_ = "cannot size the image";
        return;
    }
    const std::string table = "start=" + std::to_string(kStartSector) + ", type=06, bootable\n";
    if (failed("sfdisk", shell("printf '" + table + "' | sfdisk -q \"$1\"", {image_}))) return;
    // For 16 MiB this is (16777216 - 1048576) / 512 = 30720 sectors. mkfs.fat takes the offset in
    // sectors but the size in blocks of 1 KiB, hence 15360.
    const long long sectors = (bytes - offset_) / 512;
    failed("mkfs.fat", tool("mkfs.fat", {"-F", "16", "--offset", std::to_string(kStartSector), image_,
                                        std::to_string(sectors / 2)}));
    mtoolsImage_ = image_ + "@@" + std::to_string(offset_);
}

FatVolume::~FatVolume() {
    if (fusePid_ > 0) unmount();
}

RunResult FatVolume::tool(const std::string& name, const std::vector<std::string>& args) {
    RunOptions options;
    // LC_ALL must stay the last entry of kToolEnv, because the loop below replaces the back
    // element.
    options.env = kToolEnv;
    // A long name beyond ASCII, given in UTF-8, is one mtools converts only
    // in a UTF-8 locale.
    for (const std::string& arg : args)
        for (char c : arg)
            if (static_cast<unsigned char>(c) >= 0x80) options.env.back() = "LC_ALL=C.UTF-8";
    return runProgram(toolPath(name), args, options);
}

bool FatVolume::failed(const std::string& what, const RunResult& r) {
    if (r.status == 0) return false;
    if (why_.empty()) why_ = what + " failed (" + std::to_string(r.status) + "): " + r.err + r.out;
    return true;
}

// Makes each leading part in turn: for "OS2/BOOT" first "OS2", then "OS2/BOOT". The status of mmd
// is ignored, as a directory may exist already; listing the full path at the end decides.
bool FatVolume::makeDirs(const std::string& path) {
    std::string sofar;
    for (std::size_t pos = 0; pos <= path.size();) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        sofar = path.substr(0, slash);
        tool("mmd", {"-D", "s", "-i", mtoolsImage_, "::" + sofar});  // fails where it is there
        pos = slash + 1;
    }
    return !failed("mmd " + path, tool("mdir", {"-b", "-i", mtoolsImage_, "::" + path + "/"}));
}

bool FatVolume::put(const std::string& path, const std::string& bytes) {
    const std::string source = dir_ / "put.tmp";
    writeFile(source, bytes);
    RunResult r = tool("mcopy", {"-o", "-i", mtoolsImage_, source, "::" + path});
    unlink(source.c_str());
    return !failed("mcopy " + path, r);
}

// A missing file is an ordinary answer here, so it does not go through failed() and the volume
// stays ok(). Only found tells it from an empty file.
std::string FatVolume::get(const std::string& path, bool* found) {
    RunResult r = tool("mtype", {"-i", mtoolsImage_, "::" + path});
    if (found) *found = r.status == 0;
    return r.status == 0 ? r.out : std::string();
}

std::vector<std::string> FatVolume::list(const std::string& dir) {
    RunResult r = tool("mdir", {"-b", "-i", mtoolsImage_, "::" + dir + "/"});
    std::vector<std::string> names;
    for (const std::string& line : splitLines(r.out)) {
        // The search starts before the last character to step over a directory's trailing slash:
        // "::/OS2/BOOT/" gives "BOOT/", then "BOOT".
        const std::size_t slash = line.find_last_of('/', line.size() > 1 ? line.size() - 2 : 0);
        std::string name = slash == std::string::npos ? line : line.substr(slash + 1);
        if (!name.empty() && name.back() == '/') name.pop_back();
        if (!name.empty()) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string FatVolume::check() {
    if (offset_ != 0) return std::string();  // fsck.fat takes no offset
    RunResult r = tool("fsck.fat", {"-n", image_});
    return r.status == 0 ? std::string() : r.out + r.err;
}

bool FatVolume::mount(bool readWrite) {
    if (!ok()) return false;
    RunOptions options;
    options.env = kToolEnv;
    std::string device = image_;
    if (offset_ != 0) {
        RunResult r = tool("losetup", {"-f", "--show", "-o", std::to_string(offset_), image_});
        if (failed("losetup", r)) return false;
        loop_ = r.out.substr(0, r.out.find('\n'));
        device = loop_;
    }
    Child c = startProgram(toolPath("fusefat"), {"-f", "-o", readWrite ? "rw+" : "ro", device, mountPoint_}, options,
                           false);
    fusePid_ = c.pid;
    for (int i = 0; i < 1000 && !mounted(mountPoint_); ++i) {
        int raw;
        // An early end is noticed at once instead of after ten seconds. waitpid has reaped the
        // child, so its pid must be forgotten, and the loop device is detached here because
        // unmount does nothing without a pid.
        if (waitpid(fusePid_, &raw, WNOHANG) == fusePid_) {
            fusePid_ = -1;
            why_ = "fusefat ended without mounting the image (no FUSE mounts allowed here?)";
            if (!loop_.empty()) tool("losetup", {"-d", loop_});
            loop_.clear();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!mounted(mountPoint_)) {
        // Set before unmount, which records its own message only while why_ is empty.
        why_ = "fusefat did not mount the image within ten seconds";
        unmount();
        return false;
    }
    return true;
}

bool FatVolume::unmount() {
    if (fusePid_ <= 0) return true;
    bool done = false;
    for (int attempt = 0; attempt < 50 && !done; ++attempt) {
        done = tool("fusermount", {"-u", mountPoint_}).status == 0;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // still busy
    }
    // After 50 busy attempts a lazy unmount detaches the directory anyway; done stays false, so
    // the caller still learns of it.
    if (!done) tool("fusermount", {"-u", "-z", mountPoint_});
    // Only once fusefat has ended is everything it wrote in the image.
    if (!waitEnd(fusePid_, 30)) {
        kill(fusePid_, SIGKILL);
        waitEnd(fusePid_, 5);
        done = false;
    }
    fusePid_ = -1;
    // The loop device comes last because fusefat has it open until it ends.
    if (!loop_.empty() && tool("losetup", {"-d", loop_}).status != 0) done = false;
    loop_.clear();
    if (!done && why_.empty()) why_ = "fusermount -u or losetup -d failed";
    return done;
}

}  // namespace ts
