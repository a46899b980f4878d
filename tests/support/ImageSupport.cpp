/*
 * Builds disk images, reads files back out of them, and keeps mounts or images busy for tests,
 * mostly through shell commands and child processes. The functions that build or convert images
 * throw when a command fails, whereas those that fetch the archive file return an empty string.
 * ImageRun gives the image tool its own working directory and TMPDIR; mounts and processes left
 * over are recognised by that TMPDIR path. The classes that start children or attach devices
 * release them in their destructors.
 */
#include "ImageSupport.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DriveSupport.h"
#include "ToolSupport.h"

namespace ts {

namespace {

constexpr long kSector = 512;

// The args reach the script as "$1", "$2" and so on, so paths need no quoting of their own. A
// nonzero status becomes an exception carrying the script and its output.
void mustRun(const std::string& script, const std::vector<std::string>& args) {
    RunResult r = shell(script, args);
    if (r.status != 0) throw std::runtime_error(script + ": " + r.out + r.err);
}

// The lines of /proc/mounts whose mount point lies under dir.
std::vector<std::string> mountsUnder(const std::string& dir) {
    std::vector<std::string> found;
    std::ifstream mounts("/proc/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string source, point;
        fields >> source >> point;
        // The slash is part of the comparison, so "/tmp/ab/x" does not count as under "/tmp/a",
        // nor does dir itself.
        if (point.compare(0, dir.size() + 1, dir + "/") == 0) found.push_back(line);
    }
    return found;
}

// Cuts the parent out of the text instead of appending "/..", so it also works where the mount
// point is a regular file, as in ImageHolder. The path needs a slash and must not end in one.
bool isMountPoint(const std::string& path) {
    struct stat here, parent;
    const std::string up = path.substr(0, path.rfind('/'));
    return stat(path.c_str(), &here) == 0 && stat(up.c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
}

}  // namespace

std::string imageToolExe() {
    const std::string exe = tolvaneExe();
    return exe.substr(0, exe.rfind('/')) + "/tolvane-image";
}

std::string imageSuiteMissing() {
    struct stat st;
    if (stat("/dev/fuse", &st) != 0 || !S_ISCHR(st.st_mode)) return "there is no /dev/fuse: no FUSE export or mount";
    if (geteuid() != 0) return "attaching and mounting an image needs root";
    // Only PATH counts here, because the scripts below call most of these tools by their bare
    // names.
    for (const char* tool : {"qemu-img", "qemu-storage-daemon", "sfdisk", "blkid", "setsid", "fusefat", "mkfs.fat",
                             "mcopy", "mmd"})
        if (onPath(tool).empty()) return std::string(tool) + " is not on PATH";
    return std::string();
}

std::vector<Partition> os2Disk() { return {{"6", 2048, 20480, true}}; }

void makeRawDisk(const std::string& path, const std::vector<Partition>& partitions) {
    std::string table = "label: dos\n";
    for (const Partition& p : partitions)
        table += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) + ", type=" + p.type + "\n";
    // 16 MiB are 32768 sectors, which every partition has to fit into. The table is printed
    // through '%s', so nothing in it is read as a printf format.
    mustRun("truncate -s 16M \"$1\" && printf '%s' \"$2\" | sfdisk -q \"$1\"", {path, table});
    TempDir scratch;
    writeFile(scratch / "WPSARCH.DAT", archiveImage(0, 3));
    for (const Partition& p : partitions) {
        // Other partitions get an entry in the table but no file system.
        if (!p.os2 && !p.fat) continue;
        // mtools wants the start in bytes after "@@", 1048576 for sector 2048, while mkfs.fat's
        // --offset takes sectors. An empty label leaves out the -n option altogether.
        const std::string at = path + "@@" + std::to_string(p.start * kSector);
        // mkfs.fat counts blocks of 1 KiB.
        mustRun("mkfs.fat --offset \"$2\" -F 16 -s 1 ${6:+-n \"$6\"} \"$1\" \"$3\" >/dev/null 2>&1",
                {path, std::to_string(p.start), std::to_string(p.sectors / 2), at, "", p.label});
        if (p.os2)
            mustRun("MTOOLS_SKIP_CHECK=1 mmd -i \"$1\" ::OS2 ::OS2/BOOT && "
                    "MTOOLS_SKIP_CHECK=1 mcopy -i \"$1\" \"$2\" ::OS2/BOOT/WPSARCH.DAT",
                    {at, scratch / "WPSARCH.DAT"});
    }
}

// A floppy has no partition table: its file system starts at byte 0, so mtools needs no "@@"
// offset and archiveInImage takes start sector 0. The 1440 blocks of 1 KiB are made as FAT12.
void makeFloppy(const std::string& path) {
    TempDir scratch;
    writeFile(scratch / "WPSARCH.DAT", archiveImage(0, 3));
    mustRun("mkfs.fat -C -F 12 \"$1\" 1440 >/dev/null 2>&1 && MTOOLS_SKIP_CHECK=1 mmd -i \"$1\" ::OS2 ::OS2/BOOT && "
            "MTOOLS_SKIP_CHECK=1 mcopy -i \"$1\" \"$2\" ::OS2/BOOT/WPSARCH.DAT",
            {path, scratch / "WPSARCH.DAT"});
}

std::string guestfsMissing() {
    for (const char* tool : {"guestfish", "guestmount", "guestunmount", "mkfs.jfs"})
        if (onPath(tool).empty())
            return std::string(tool) + " is not on PATH (the Debian packages libguestfs-tools, jfsutils)";
    return std::string();
}

namespace {

// libguestfs boots a small virtual machine; /dev/kvm on these hosts cannot
// run one, so QEMU's emulation does.
const char* const kGuestfish = "LIBGUESTFS_BACKEND_SETTINGS=force_tcg timeout 300 guestfish";

}  // namespace

// The sizes belong together: 59 MiB are 120832 sectors, exactly the partition's size, and with the
// 2048 before it they fit into the disk's 131072. dd's seek leaves the partition table alone, and
// without notrunc the disk would be cut off at the end of the volume. mkfs.jfs makes an empty
// volume, so guestfish adds the archive file afterwards.
void makeJfsDisk(const std::string& path) {
    TempDir scratch;
    writeFile(scratch / "WPSARCH.DAT", archiveImage(0, 3));
    // mkfs.jfs takes a file; the volume goes into the disk at its partition.
    mustRun("truncate -s 64M \"$1\" && printf 'start=2048, size=120832, type=35\\n' | sfdisk -q \"$1\" && "
            "truncate -s 59M \"$2/jfs\" && mkfs.jfs -q -O \"$2/jfs\" >/dev/null && "
            "dd if=\"$2/jfs\" of=\"$1\" bs=512 seek=2048 conv=notrunc,fsync status=none && " +
                std::string(kGuestfish) +
                " --rw --format=raw -a \"$1\" -m /dev/sda1 mkdir-p /OS2/BOOT : upload \"$2/WPSARCH.DAT\" "
                "/OS2/BOOT/WPSARCH.DAT",
            {path, scratch.path()});
}

// The disk is opened read-only. Any failure gives an empty string, which an empty archive file
// would give too.
std::string archiveInGuestDisk(const std::string& raw) {
    TempDir scratch;
    RunResult r = shell(std::string(kGuestfish) +
                            " --ro --format=raw -a \"$1\" -m /dev/sda1 download /OS2/BOOT/WPSARCH.DAT \"$2\"",
                        {raw, scratch / "out"});
    return r.status == 0 && exists(scratch / "out") ? readFile(scratch / "out") : std::string();
}

// Without a positive sizeLimit the third argument is empty, the option is dropped and the device
// reaches to the end of the file. losetup prints the device name with a newline, which is cut off.
// On failure device_ stays empty and the destructor detaches nothing.
LoopDevice::LoopDevice(const std::string& file, long offset, long sizeLimit) {
    RunResult r = shell("losetup -f --show -o \"$2\" ${3:+--sizelimit \"$3\"} \"$1\"",
                        {file, std::to_string(offset), sizeLimit > 0 ? std::to_string(sizeLimit) : ""});
    if (r.status == 0 && !r.out.empty()) device_ = r.out.substr(0, r.out.find('\n'));
    else error_ = r.err;
}

LoopDevice::~LoopDevice() {
    if (!device_.empty()) shell("losetup -d \"$1\"", {device_});
}

// The order matters: the server must be mounted and must have answered the holder's open before
// SIGSTOP freezes it, or the holder itself would hang in that open. Each wait lasts about thirty
// seconds at most, and stuck_ is set only at the last step.
StuckFuse::StuckFuse() {
    const std::string volume = dir_ / "volume.img", point = dir_ / "mnt";
    makeDirs(point);
    if (shell("mkfs.fat -C \"$1\" 1440 >/dev/null 2>&1 && echo held >\"$2\" && "
              "MTOOLS_SKIP_CHECK=1 mcopy -i \"$1\" \"$2\" ::HELD.TXT",
              {volume, dir_ / "held"})
            .status != 0)
        return;
    RunOptions o;
    o.timeoutSeconds = 0;
    fusefat_ = startProgram(onPath("fusefat"), {"-f", "-o", "ro", volume, point}, o, false);
    for (int i = 0; i < 3000 && !isMountPoint(point); ++i) usleep(10000);
    if (!isMountPoint(point)) return;
    // The shell opens the file before exec replaces it with sleep under the same pid. Once comm
    // reads "sleep", the file is therefore open.
    holder_ = startProgram("/bin/sh", {"-c", "exec sleep 600 <\"$1\"", "sh", point + "/HELD.TXT"}, o, false);
    for (int i = 0; i < 3000; ++i) {
        std::ifstream comm("/proc/" + std::to_string(holder_.pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "sleep") {
            stuck_ = kill(fusefat_.pid, SIGSTOP) == 0;
            return;
        }
        usleep(10000);
    }
}

// timeout gives 137 (128 + 9) when it had to kill ls after three seconds. Any other status means
// that ls came back by itself.
bool StuckFuse::stillStuck() const {
    // SIGKILL: a request to a FUSE file system waits killably only.
    return shell("timeout -s KILL 3 ls \"$1\" >/dev/null 2>&1", {mountPoint()}).status == 137;
}

// Wakes the server first, as a stopped one cannot answer, then ends the holder, whose open file
// keeps the mount busy. Only then is the volume unmounted, with a lazy umount as the last resort;
// fusefat ends with its mount and is reaped here.
StuckFuse::~StuckFuse() {
    if (fusefat_.pid > 0) kill(fusefat_.pid, SIGCONT);
    if (holder_.pid > 0) killChild(holder_);
    if (fusefat_.pid > 0) {
        shell("fusermount3 -u \"$1\" 2>/dev/null || fusermount -u \"$1\" 2>/dev/null || umount -l \"$1\"",
              {mountPoint()});
        int status;
        while (waitpid(fusefat_.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void convertImage(const std::string& from, const std::string& to, const std::string& format) {
    mustRun("qemu-img convert -O \"$3\" \"$1\" \"$2\"", {from, to, format});
}

std::string rawBytesOf(const std::string& image) {
    TempDir scratch;
    // The -U option lets qemu-img read an image that another process holds locked.
    mustRun("qemu-img convert -U -O raw \"$1\" \"$2\"", {image, scratch / "disk.raw"});
    return readFile(scratch / "disk.raw");
}

// Converts to raw first because mtools cannot read other image formats. The "-" makes mcopy write
// the file to standard output, so r.out is its content; a failure of either command gives an empty
// string.
std::string archiveInImage(const std::string& image, long startSector) {
    TempDir scratch;
    const std::string raw = scratch / "disk.raw";
    // fusefat leaves the FAT's second entry changed, which mtools refuse
    // without MTOOLS_SKIP_CHECK.
    RunResult r = shell("qemu-img convert -U -O raw \"$1\" \"$2\" && "
                        "MTOOLS_SKIP_CHECK=1 mcopy -n -i \"$2@@$3\" ::OS2/BOOT/WPSARCH.DAT -",
                        {image, raw, std::to_string(startSector * kSector)});
    return r.status == 0 ? r.out : std::string();
}

ImageRun::ImageRun(const std::vector<std::string>& extraSettings) {
    std::vector<std::string> lines = driveSettings();
    lines.insert(lines.end(), extraSettings.begin(), extraSettings.end());
    writeFile(work / "Tolvane.INA", crlf(lines));
}

ImageRun::~ImageRun() {
    // A run that left its mounts would have the removal below walk into
    // them: take them down first, the innermost first, and end the drivers.
    std::vector<std::string> mounts = mountsUnder(tmp.path());
    // /proc/mounts lists mounts in the order they were made, so going backwards reaches a nested
    // mount before the one it lies in.
    for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) {
        std::istringstream fields(*m);
        std::string source, point;
        fields >> source >> point;
        shell("umount -l \"$1\" 2>/dev/null || fusermount -uz \"$1\" 2>/dev/null", {point});
    }
    // Each entry starts with the pid and a space, and stoi stops at that space.
    for (const std::string& p : processesNaming(tmp.path())) kill(std::stoi(p), SIGKILL);
    // unlink removes the name itself; if it is a link, what it leads to stays untouched.
    unlink((work / "C:").c_str());
}

// TMPDIR is what ties a run to this object: leftBehind() and the destructor find mounts and
// processes by the path of tmp.
RunOptions ImageRun::options() const {
    RunOptions o(work.path());
    o.env = {"TZ=UTC", "TMPDIR=" + tmp.path()};
    return o;
}

RunResult ImageRun::run(const std::vector<std::string>& args) const {
    RunOptions o = options();
    o.timeoutSeconds = 120;
    return runProgram(imageToolExe(), args, o);
}

// The options are passed on as given, so they should be based on options() for leftBehind() to see
// what the child leaves.
Child ImageRun::start(const std::vector<std::string>& args, RunOptions o) const {
    return startProgram(imageToolExe(), args, o);
}

// Meaningful only after the tool has ended, since a running one may rightly have mounts and
// processes. An empty list means nothing was found.
std::vector<std::string> ImageRun::leftBehind() const {
    std::vector<std::string> left = mountsUnder(tmp.path());
    for (const std::string& p : processesNaming(tmp.path())) left.push_back("process " + p);
    for (const std::string& name : listDir(tmp.path())) left.push_back("in TMPDIR: " + name);
    struct stat st;
    // lstat does not follow links, so a link whose target has gone is still reported.
    if (lstat((work / "C:").c_str(), &st) == 0) left.push_back("C: in the working directory");
    return left;
}

std::string ImageRun::state() const { return exists(work / "Tolvane.LOG") ? readFile(work / "Tolvane.LOG") : ""; }

namespace {

// A file of /proc/PID, "" once the process has gone (reads then fail).
std::string procFile(const std::string& pid, const char* name) {
    std::string text;
    const int fd = open(("/proc/" + pid + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (;;) {
        // Files in /proc report no useful size, so this reads until the end or an error and keeps
        // what came before.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// The process ids of /proc.
std::vector<std::string> processIds() {
    std::vector<std::string> ids;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const std::string pid = e->d_name;
            if (pid.find_first_not_of("0123456789") == std::string::npos) ids.push_back(pid);
        }
        closedir(proc);
    }
    return ids;
}

}  // namespace

// Returns the first match, or -1. The kernel cuts comm to 15 characters, so "qemu-storage-daemon"
// has to be asked for as "qemu-storage-da". Zombies are passed over, as they have ended and only
// wait to be reaped.
int childNamed(int parent, const std::string& comm) {
    for (const std::string& pid : processIds()) {
        const std::string stat = procFile(pid, "stat");
        // The name may itself hold spaces and parentheses, so it runs from the first "(" to the
        // last ")". In "41 (sh) S 7" these are at 3 and 6: the name is "sh", and the rest from 8
        // gives state S and parent 7.
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm && state != "Z") return std::stoi(pid);
    }
    return -1;
}

// The arguments in cmdline are separated by NUL bytes, which become spaces only after the search,
// so text is found within one argument and not across two.
std::vector<std::string> processesNaming(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& pid : processIds()) {
        std::string cmdline = procFile(pid, "cmdline");
        if (cmdline.find(text) == std::string::npos) continue;
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        found.push_back(pid + " " + cmdline);
    }
    return found;
}

ImageHolder::ImageHolder(const std::string& image, Hold how) {
    const bool writable = how != Hold::ReadOnly;
    const std::string ro = writable ? "off" : "on";
    const std::string point = dir_ / "export";
    // The FUSE export is mounted over a regular file, which has to exist beforehand.
    writeFile(point, "");
    RunOptions o;
    o.timeoutSeconds = 0;
    if (how == Hold::OpenOnly || how == Hold::OpenForReading) {
        const char* open = how == Hold::OpenOnly ? "exec 3<>\"$1\" && exec sleep 600" : "exec 3<\"$1\" && exec sleep 600";
        child_ = startProgram("/bin/sh", {"-c", open, "sh", image}, o, false);
        // Held once sleep has it open.
        const std::string fd = "/proc/" + std::to_string(child_.pid) + "/fd/3";
        for (int i = 0; i < 3000 && !holding_; ++i) {
            // As in StuckFuse, exec keeps the pid, so comm and descriptor 3 together show that the
            // image is open. procFile keeps the newline that getline would drop.
            holding_ = procFile(std::to_string(child_.pid), "comm") == "sleep\n" && exists(fd);
            if (!holding_) usleep(10000);
        }
        return;
    }
    // Stacks a qcow2 node on a file node and exports that, so the image must be qcow2. Both nodes
    // and the export agree on whether writing is allowed.
    child_ = startProgram(onPath("qemu-storage-daemon"),
                          {"--blockdev", "driver=file,node-name=file,filename=" + image + ",read-only=" + ro,
                           "--blockdev", "driver=qcow2,node-name=image,file=file,read-only=" + ro, "--export",
                           "type=fuse,id=export,node-name=image,mountpoint=" + point +
                               ",writable=" + (writable ? "on" : "off")},
                          o, false);
    // Held once its export is there.
    for (int i = 0; i < 3000 && !holding_; ++i) {
        int status;
        // The daemon ended without an export. It is reaped already, so the pid is cleared to keep
        // the destructor from signalling or awaiting it, and holding_ stays false.
        if (waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
            child_.pid = -1;
            return;
        }
        holding_ = isMountPoint(point);
        if (!holding_) usleep(10000);
    }
}

// SIGTERM lets qemu-storage-daemon shut down in order and take its export away; it ends sleep as
// well. Waiting makes sure the image is released before dir_ and its mount point go.
ImageHolder::~ImageHolder() {
    if (child_.pid < 0) return;
    kill(child_.pid, SIGTERM);
    int status;
    while (waitpid(child_.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace ts
