// tolvane-image through a real kernel's jfs, vfat and hpfs drivers: a
// virtual machine (Debian's kernel under QEMU's TCG, the host's /usr shared
// read-only over 9p) makes each case's disk, runs the built tolvane-image on
// it, and reads every partition's files back through a mount of its own.
// The host judges what the guest wrote back. One boot runs a group of cases.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

#include "DriveSupport.h"
#include "MessageSupport.h"
#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

const std::string kActivated = "WPS Archiving activated";
const std::string kFive = "OS/2 will hold 5 backups of your WPS";
const std::string kArchive = "OS2/BOOT/WPSARCH.DAT";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// ---- The machine -------------------------------------------------------------------

struct Kernel {
    std::string version;
    std::string image;  // /boot/vmlinuz-VERSION
};

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The installed kernel that has the drivers, or why there is none.
std::string findKernel(Kernel* k) {
    const std::vector<std::string> modules = {"fs/jfs/jfs", "fs/fat/vfat", "fs/hpfs/hpfs", "fs/9p/9p",
                                              "net/9p/9pnet_virtio", "fs/fuse/fuse", "drivers/block/loop"};
    std::string why = "no kernel in /boot with modules in /usr/lib/modules: install linux-image-amd64";
    for (const std::string& version : ts::exists("/usr/lib/modules") ? ts::listDir("/usr/lib/modules")
                                                                       : std::vector<std::string>{}) {
        const std::string image = "/boot/vmlinuz-" + version;
        if (!ts::exists(image)) continue;
        if (!readable(image)) {
            why = image + " is not readable";
            continue;
        }
        std::string lacking;
        for (const std::string& m : modules) {
            const std::string base = "/usr/lib/modules/" + version + "/kernel/" + m + ".ko";
            if (!ts::exists(base) && !ts::exists(base + ".xz") && !ts::exists(base + ".zst") &&
                !ts::exists(base + ".gz"))
                lacking = m;
        }
        if (!lacking.empty()) {
            why = "the kernel " + version + " has no module " + lacking;
            continue;
        }
        // Of several, the last by name.
        *k = {version, image};
        why.clear();
    }
    return why;
}

// Why the virtual machine cannot run here ("" when it can). The guest runs
// the host's own tools from /usr, so they are looked for here.
std::string vmMissing(Kernel* k) {
    struct Tool {
        const char* name;
        const char* package;
    };
    for (const Tool& t : std::vector<Tool>{{"qemu-system-x86_64", "qemu-system-x86"},
                                            {"qemu-storage-daemon", "qemu-system-common"},
                                            {"qemu-img", "qemu-utils"},
                                            {"busybox", "busybox-static"},
                                            {"cpio", "cpio"},
                                            {"mkfs.jfs", "jfsutils"},
                                            {"mkfs.fat", "dosfstools"},
                                            {"fusefat", "fusefat"},
                                            {"fusermount3", "fuse3"},
                                            {"sfdisk", "fdisk"},
                                            {"losetup", "mount"},
                                            {"setpriv", "util-linux"}})
        if (ts::onPath(t.name).empty() && !ts::exists(std::string("/usr/sbin/") + t.name))
            return std::string(t.name) + " is not installed: install " + t.package;
    // The initramfs has nothing else to run it with.
    if (ts::shell("ldd \"$1\" 2>&1 | grep -q 'not a dynamic executable'", {ts::onPath("busybox")}).status != 0)
        return "busybox is not statically linked: install busybox-static";
    return findKernel(k);
}

// The volume of every case: a small OS/2 boot drive. Long names, folders,
// and a file of many clusters, so that a write in the wrong place shows.
std::map<std::string, std::string> volumeFiles(unsigned char switchByte = 0, unsigned char countByte = 3) {
    std::string big(300 * 1024, '\0');
    unsigned v = 12345;
    for (char& c : big) {
        v = v * 1103515245u + 12345u;
        c = static_cast<char>(v >> 16);
    }
    return {{kArchive, ts::archiveImage(switchByte, countByte)},
            {"CONFIG.SYS",
             ts::crlf({"IFS=C:\\OS2\\JFS.IFS /AUTOCHECK:*", "LIBPATH=.;C:\\OS2\\DLL;", "SET OS2_SHELL=PMSHELL.EXE"})},
            {"OS2/OS2.INI", std::string(300, 'u')},
            {"OS2/OS2SYS.INI", std::string(4096, 's')},
            {"OS2/DLL/PMMERGE.DLL", big},
            {"DESKTOP/Readme.txt", std::string(1234, 'r')},
            {"DESKTOP/Program Objects/Command Prompts.txt", "several words in a long name"},
            {"DESKTOP/Folder/Inner/b.dat", std::string(5000, 'b')}};
}

// The first 18 sectors of an HPFS volume that is nothing but its boot
// block, its superblock (sector 16) and its spare block (sector 17): enough
// for blkid and for the kernel's driver to take it for HPFS, with none of
// the structures they point to.
std::string hpfsHead(unsigned sectors) {
    std::string head(18 * 512, '\0');
    auto put32 = [&](std::size_t at, unsigned v) {
        for (int i = 0; i < 4; ++i) head[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    head[510] = '\x55';
    head[511] = '\xAA';
    const std::size_t super = 16 * 512, spare = 17 * 512;
    put32(super, 0xF995E849);
    put32(super + 4, 0xFA53E9C5);
    head[super + 8] = 2;           // version
    head[super + 9] = 2;           // functional version: small disks
    put32(super + 12, 20);         // root fnode
    put32(super + 16, sectors);    // sectors in the volume
    put32(super + 24, 18);         // the bitmap list
    put32(spare, 0xF9911849);
    put32(spare + 4, 0xFA5229C5);  // its flags, 0: clean
    return head;
}

// ---- The cases ---------------------------------------------------------------------

// What a run must come to. Switched: status 0, the archive control file of
// the partition switched reads (1, 5) and every other file as it was.
// NotWritten: tolvane fails, every file as it was. Refused: tolvane-image
// fails, the image keeps every byte. Queried: status 0, the image keeps
// every byte.
enum class Outcome { Switched, NotWritten, Refused, Queried };

const char* nameOf(Outcome o) {
    switch (o) {
    case Outcome::Switched: return "switched";
    case Outcome::NotWritten: return "not written";
    case Outcome::Refused: return "refused";
    case Outcome::Queried: return "queried";
    }
    return "?";
}

struct VmCase {
    VmCase(std::string n, std::string f, std::string l, Outcome o)
        : name(std::move(n)), fs(std::move(f)), layout(std::move(l)), expect(o) {}
    VmCase& options(std::string o) { opts = std::move(o); return *this; }
    VmCase& arguments(std::string a) { args = std::move(a); return *this; }
    VmCase& switching(int p) { part = p; return *this; }
    VmCase& withSettings(std::vector<std::string> s) { settings = std::move(s); return *this; }
    VmCase& saying(std::string e) { errHas = std::move(e); return *this; }
    VmCase& onDevice(std::string d) { device = std::move(d); return *this; }

    std::string name;
    std::string fs;      // jfs, vfat, hpfs
    std::string layout;  // primary, bootmgr, linuxlogical, gpt, two, overlay, superblock (see guest.sh)
    Outcome expect;
    std::string opts;    // tolvane-image's options
    std::string args = "/ON /NARC:5";
    int part = 1;        // the partition it switches
    std::vector<std::string> settings = ts::driveSettings();
    std::string user = "root";   // or nobody (uid 65534)
    std::string modules;         // loaded before the run
    std::string errHas;          // on standard error
    std::string device;          // given as a block device: "disk" or "partition"
};

struct GuestRun {
    bool done = false;
    std::string setupFailed, readbackFailed;
    int status = -1;
    ts::RunResult result;
    std::string left, identical, base, seconds;
    std::string dmesg;  // the kernel's messages during the case
    std::map<int, ts::Snapshot> parts;
    std::map<int, std::string> unreadable;
};

std::string fileOr(const std::string& path, const std::string& otherwise = "") {
    return ts::exists(path) ? ts::readFile(path) : otherwise;
}

GuestRun resultOf(const ts::TempDir& share, const VmCase& c) {
    GuestRun r;
    const std::string out = share / ("out/" + c.name);
    r.done = ts::exists(out + "/done");
    r.setupFailed = fileOr(out + "/setup-failed");
    r.readbackFailed = fileOr(out + "/readback-failed");
    const std::string status = trimmed(fileOr(out + "/status"));
    r.status = status.empty() ? -1 : std::stoi(status);
    r.result.status = r.status;
    r.result.out = fileOr(out + "/stdout");
    r.result.err = fileOr(out + "/stderr");
    r.left = fileOr(out + "/left");
    r.identical = trimmed(fileOr(out + "/identical"));
    r.base = trimmed(fileOr(out + "/base"));
    r.dmesg = fileOr(out + "/dmesg");
    double begun = 0, ended = 0, runBegun = 0, runEnded = 0;
    if (std::sscanf(fileOr(out + "/uptime").c_str(), "%lf %lf", &begun, &ended) == 2 &&
        std::sscanf(fileOr(out + "/run.uptime").c_str(), "%lf %lf", &runBegun, &runEnded) == 2) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f s, of which tolvane-image %.1f s", ended - begun, runEnded - runBegun);
        r.seconds = text;
    }
    if (ts::exists(out))
        for (const std::string& entry : ts::listDir(out)) {
            if (entry.compare(0, 5, "part-") != 0) continue;
            const std::size_t dot = entry.find('.');
            const int number = std::stoi(entry.substr(5, dot));
            if (dot == std::string::npos)
                r.parts[number] = ts::snapshot(out + "/" + entry);
            else
                r.unreadable[number] = ts::readFile(out + "/" + entry);
        }
    return r;
}

// Where two files' bytes differ, in a few words.
std::string differences(const std::string& got, const std::string& want) {
    std::string text = std::to_string(got.size()) + " bytes read back, " + std::to_string(want.size()) + " expected";
    int shown = 0;
    for (std::size_t i = 0; i < got.size() && i < want.size() && shown < 4; ++i)
        if (got[i] != want[i]) {
            text += "; at " + std::to_string(i) + ": " + std::to_string(static_cast<unsigned char>(got[i])) +
                    ", not " + std::to_string(static_cast<unsigned char>(want[i]));
            ++shown;
        }
    return text;
}

// The differences of a partition read back from the files it must hold:
// names, kinds and bytes (times and modes are the copy's).
void compareFiles(int number, const ts::Snapshot& got, const std::map<std::string, std::string>& want,
                  std::vector<std::string>* problems) {
    const std::string at = "partition " + std::to_string(number) + ": ";
    std::map<std::string, bool> dirs = {{".", true}};
    for (const auto& [path, bytes] : want) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            dirs[path.substr(0, slash)] = true;
        auto found = got.find(path);
        if (found == got.end())
            problems->push_back(at + path + " is missing");
        else if (!S_ISREG(found->second.mode))
            problems->push_back(at + path + " is no longer a file");
        else if (found->second.content != bytes)
            problems->push_back(at + path + " differs (" + differences(found->second.content, bytes) + ")");
    }
    for (const auto& [path, entry] : got) {
        if (want.count(path)) continue;
        if (dirs.count(path) && S_ISDIR(entry.mode)) continue;
        // The file systems' own entries.
        if (path == "lost+found") continue;
        problems->push_back(at + path + " is there, and was not");
    }
}

// What is wrong with a case's result for the outcome expected; empty when
// nothing is.
std::vector<std::string> problems(const VmCase& c, Outcome expect, const GuestRun& r) {
    std::vector<std::string> p;
    if (!r.done) return {"no result from the guest"};
    if (!r.setupFailed.empty()) return {"the guest could not make the disk: " + trimmed(r.setupFailed)};
    const bool succeeds = expect == Outcome::Switched || expect == Outcome::Queried;
    if ((r.status == 0) != succeeds)
        p.push_back("status " + std::to_string(r.status) + ", " + (succeeds ? "0" : "a failure") + " expected: " +
                    trimmed(r.result.err));
    if (succeeds && !r.result.err.empty()) p.push_back("standard error: " + trimmed(r.result.err));
    if (expect == Outcome::Switched) {
        const std::vector<std::string> lines = ts::resultLines(r.result);
        if (lines != std::vector<std::string>{kActivated, kFive})
            p.push_back("standard output: " + trimmed(r.result.out));
    }
    if (!c.errHas.empty() && !has(r.result.err, c.errHas))
        p.push_back("standard error lacks \"" + c.errHas + "\": " + trimmed(r.result.err));
    if (expect == Outcome::Refused) {
        const std::vector<std::string> lines = ts::splitLines(r.result.err);
        if (lines.size() != 1 || lines[0].compare(0, 15, "tolvane-image: ") != 0)
            p.push_back("not one line of tolvane-image's own: " + trimmed(r.result.err));
    }
    if (!r.left.empty()) p.push_back("left behind: " + trimmed(r.left));
    if ((expect == Outcome::Refused || expect == Outcome::Queried) && r.identical != "yes")
        p.push_back("the image did not keep every byte");
    if (c.layout == "overlay" && r.base != "kept") p.push_back("the backing file did not keep its bytes");
    if (c.fs != "hpfs") {
        if (!r.readbackFailed.empty()) p.push_back(trimmed(r.readbackFailed));
        for (const auto& [number, why] : r.unreadable) p.push_back(trimmed(why));
        // The partitions guest.sh makes for the layout.
        const std::vector<int> numbers =
            c.layout == "two"            ? std::vector<int>{1, 2}
            : c.layout == "bootmgr"      ? std::vector<int>{5}
            : c.layout == "linuxlogical" ? std::vector<int>{6}
                                         : std::vector<int>{1};
        for (const int number : numbers) {
            auto got = r.parts.find(number);
            if (got == r.parts.end()) {
                if (!r.unreadable.count(number)) p.push_back("partition " + std::to_string(number) + " not read back");
                continue;
            }
            const bool switched = expect == Outcome::Switched && number == c.part;
            compareFiles(number, got->second, switched ? volumeFiles(1, 5) : volumeFiles(), &p);
        }
    }
    return p;
}

// ---- A boot ------------------------------------------------------------------------

struct Boot {
    ts::RunResult qemu;
    double wallSeconds = 0;
    std::string userland;  // seconds from power-on to the guest's script
    std::string guestLog;
};

void writeShare(const ts::TempDir& share, const std::vector<VmCase>& cases) {
    ts::writeFile(share / "guest.sh", ts::readFile(std::string(TOLVANE_VM_DIR) + "/guest.sh"));
    for (const auto& [path, bytes] : volumeFiles()) {
        const std::string to = share / ("tree/" + path);
        ts::makeDirs(to.substr(0, to.rfind('/')));
        ts::writeFile(to, bytes);
    }
    ts::writeFile(share / "hpfs-head", hpfsHead(32 * 2048));
    std::string order;
    for (const VmCase& c : cases) {
        const std::string dir = share / ("cases/" + c.name);
        ts::makeDirs(dir);
        ts::writeFile(dir + "/case", "fs=" + c.fs + "\nlayout=" + c.layout + "\nuser=" + c.user + "\nopts='" +
                                         c.opts + "'\nargs='" + c.args + "'\nmodules='" + c.modules +
                                         "'\ndevice='" + c.device + "'\n");
        ts::writeFile(dir + "/Tolvane.INA", ts::crlf(c.settings));
        order += c.name + "\n";
    }
    ts::writeFile(share / "cases/order", order);
    ts::makeDirs(share / "out");
}

// A path in a QEMU option, its commas doubled.
std::string optionPath(std::string path) {
    for (std::size_t at = path.find(','); at != std::string::npos; at = path.find(',', at + 2)) path.insert(at, ",");
    return path;
}

Boot boot(const Kernel& k, const ts::TempDir& share) {
    Boot b;
    ts::TempDir scratch;
    const std::string initrd = scratch / "initrd.cpio";
    const std::string vm = TOLVANE_VM_DIR;
    ts::RunResult made =
        ts::shell("exec bash \"$1/make-initramfs.sh\" \"$2\" \"$1/init\" \"$3\"", {vm, k.version, initrd});
    if (made.status != 0) {
        b.qemu.err = "make-initramfs.sh: " + made.err;
        return b;
    }
    const std::string exe = ts::tolvaneExe();
    const std::string build = exe.substr(0, exe.rfind('/'));
    // /dev/kvm here cannot run a guest: TCG, on two threads.
    ts::RunOptions o(scratch.path());
    o.timeoutSeconds = 1200;
    const auto start = std::chrono::steady_clock::now();
    b.qemu = ts::runProgram(
        ts::onPath("qemu-system-x86_64"),
        {"-accel", "tcg,thread=multi", "-cpu", "max", "-m", "2048", "-smp", "2", "-nographic", "-no-reboot", "-nic",
         "none", "-nodefaults", "-serial", "stdio", "-kernel", k.image, "-initrd", initrd, "-append",
         "console=ttyS0 panic=-1 quiet", "-virtfs",
         "local,path=/usr,mount_tag=hostusr,security_model=none,readonly=on", "-virtfs",
         "local,path=" + optionPath(build) + ",mount_tag=build,security_model=none,readonly=on", "-virtfs",
         "local,path=" + optionPath(share.path()) + ",mount_tag=share,security_model=none"},
        o);
    b.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    b.guestLog = fileOr(share / "guest.log");
    double begun = 0, ended = 0;
    if (std::sscanf(fileOr(share / "out/uptime").c_str(), "%lf %lf", &begun, &ended) == 2) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f s", begun);
        b.userland = text;
    }
    return b;
}

// Boots once for the cases and checks each against its outcome; the
// figures go to standard output.
std::map<std::string, GuestRun> runGroup(const std::vector<VmCase>& cases) {
    std::map<std::string, GuestRun> runs;
    Kernel k;
    const std::string missing = vmMissing(&k);
    if (!missing.empty()) {
        ADD_FAILURE() << "cannot boot: " << missing;  // never reached: the tests skip first
        return runs;
    }
    ts::TempDir share;
    writeShare(share, cases);
    const Boot b = boot(k, share);
    EXPECT_FALSE(b.qemu.timedOut) << "the guest did not power off";
    EXPECT_EQ(b.qemu.status, 0) << b.qemu.err;
    std::printf("boot: %s to the guest's script, %.1f s wall for the group\n",
                b.userland.empty() ? "?" : b.userland.c_str(), b.wallSeconds);
    for (const VmCase& c : cases) {
        const GuestRun r = resultOf(share, c);
        const std::vector<std::string> wrong = problems(c, c.expect, r);
        std::printf("%-22s %-12s %s%s\n", c.name.c_str(), nameOf(c.expect),
                    wrong.empty() ? "as expected" : "NOT as expected",
                    r.seconds.empty() ? "" : (", " + r.seconds).c_str());
        std::string all;
        for (const std::string& w : wrong) all += "\n  " + w;
        if (!wrong.empty() && !r.dmesg.empty()) {
            // The kernel's last words on it.
            const std::vector<std::string> lines = ts::splitLines(r.dmesg);
            all += "\n  kernel:";
            for (std::size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i)
                all += "\n    " + lines[i];
        }
        EXPECT_TRUE(wrong.empty()) << c.name << " (" << c.fs << ", " << c.layout << ", " << c.args << "), expected "
                                   << nameOf(c.expect) << ":" << all;
        runs[c.name] = r;
    }
    if (::testing::Test::HasFailure())
        std::printf("guest log:\n%s\nconsole:\n%s\n", b.guestLog.c_str(), b.qemu.out.c_str());
    std::fflush(stdout);
    return runs;
}

// ---- The check itself ----------------------------------------------------------------

// A guest's result as a good switch of the primary layout leaves it.
GuestRun goodSwitch() {
    GuestRun r;
    r.done = true;
    r.status = 0;
    r.result.status = 0;
    r.result.out = std::string(ts::kBanner) + kActivated + "\n" + kFive + "\n";
    r.identical = "no";
    ts::Snapshot files;
    files["."].mode = S_IFDIR | 0755;
    for (const auto& [path, bytes] : volumeFiles(1, 5)) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            files[path.substr(0, slash)].mode = S_IFDIR | 0755;
        files[path].mode = S_IFREG | 0644;
        files[path].content = bytes;
    }
    r.parts[1] = files;
    return r;
}

// The check finds each way a run can go wrong, a result that never came
// back among them; what a good run leaves passes it.
TEST(VmCheck, FindsEveryWayARunWentWrong) {
    const VmCase c("jfs-primary", "jfs", "primary", Outcome::Switched);
    EXPECT_EQ(problems(c, Outcome::Switched, goodSwitch()), std::vector<std::string>{});
    struct Spoiled {
        const char* what;
        std::function<void(GuestRun&)> spoil;
        const char* found;
    };
    for (const Spoiled& s : std::vector<Spoiled>{
             {"no result", [](GuestRun& r) { r = GuestRun(); }, "no result from the guest"},
             {"byte not written", [](GuestRun& r) { r.parts[1][kArchive].content = ts::archiveImage(0, 3); },
              "WPSARCH.DAT differs"},
             {"another file changed", [](GuestRun& r) { r.parts[1]["OS2/OS2.INI"].content[7] = 'x'; },
              "OS2/OS2.INI differs"},
             {"a file lost", [](GuestRun& r) { r.parts[1].erase("CONFIG.SYS"); }, "CONFIG.SYS is missing"},
             {"a file added", [](GuestRun& r) { r.parts[1]["FOUND.000"].mode = S_IFREG | 0644; }, "FOUND.000 is there"},
             {"a mount left", [](GuestRun& r) { r.left = "mount: /dev/loop0 /tmp/x/c jfs rw 0 0\n"; }, "left behind"},
             {"status", [](GuestRun& r) { r.status = 1; }, "status 1"},
             {"not read back", [](GuestRun& r) { r.parts.clear(); }, "partition 1 not read back"},
         }) {
        SCOPED_TRACE(s.what);
        GuestRun r = goodSwitch();
        s.spoil(r);
        const std::vector<std::string> found = problems(c, Outcome::Switched, r);
        ASSERT_FALSE(found.empty());
        bool named = false;
        for (const std::string& f : found) named = named || has(f, s.found);
        EXPECT_TRUE(named) << found.front();
    }
    // The backing file of an overlay, and an image that must keep its bytes.
    GuestRun base = goodSwitch();
    base.base = "changed";
    EXPECT_FALSE(problems(VmCase("o", "jfs", "overlay", Outcome::Switched), Outcome::Switched, base).empty());
    GuestRun queried = goodSwitch();
    queried.parts[1][kArchive].content = ts::archiveImage(0, 3);
    EXPECT_FALSE(problems(c, Outcome::Queried, queried).empty());
    queried.identical = "yes";
    EXPECT_EQ(problems(c, Outcome::Queried, queried), std::vector<std::string>{});
}

#define SKIP_WITHOUT_VM()                                                     \
    do {                                                                      \
        Kernel k_;                                                            \
        const std::string missing_ = vmMissing(&k_);                          \
        if (!missing_.empty()) GTEST_SKIP() << missing_ << ": no virtual machine"; \
    } while (0)

// The layouts of OS/2 disks, for one file system; and a run that cannot
// write (a FileKey naming no file).
std::vector<VmCase> layouts(const std::string& fs) {
    const std::string p = fs == "jfs" ? "jfs-" : "fat-";
    return {
        VmCase(p + "primary", fs, "primary", Outcome::Switched),
        VmCase(p + "bootmgr", fs, "bootmgr", Outcome::Switched).switching(5),
        VmCase(p + "linuxlogical", fs, "linuxlogical", Outcome::Switched).switching(6),
        VmCase(p + "gpt", fs, "gpt", Outcome::Switched),
        VmCase(p + "two", fs, "two", Outcome::Switched).options("--partition 2").switching(2),
        VmCase(p + "overlay", fs, "overlay", Outcome::Switched).options("--format qcow2"),
        VmCase(p + "wrong-key", fs, "primary", Outcome::NotWritten)
            .withSettings(ts::settingsWithFileKey(ts::shiftForward("WPSARCH.DA")))
            .saying("Tolvane: cannot open archive control file C:\\OS2\\BOOT\\WPSARCH.DA"),
    };
}

// The run whose archive control file is not written is a failure by the
// check of a switch; only its own outcome passes it.
void checkNegativeBothWays(const std::vector<VmCase>& cases, const std::map<std::string, GuestRun>& runs) {
    for (const VmCase& c : cases) {
        if (c.expect != Outcome::NotWritten) continue;
        auto r = runs.find(c.name);
        ASSERT_NE(r, runs.end());
        const std::vector<std::string> asSwitch = problems(c, Outcome::Switched, r->second);
        bool namesArchive = false;
        for (const std::string& w : asSwitch) namesArchive = namesArchive || has(w, kArchive + " differs");
        EXPECT_TRUE(namesArchive) << c.name << ": the check of a switch passed a run that did not write";
    }
}

TEST(VmKernel, JfsLayoutsSwitchThroughTheJfsDriver) {
    SKIP_WITHOUT_VM();
    const std::vector<VmCase> cases = layouts("jfs");
    checkNegativeBothWays(cases, runGroup(cases));
}

TEST(VmKernel, FatLayoutsSwitchThroughTheVfatDriver) {
    SKIP_WITHOUT_VM();
    const std::vector<VmCase> cases = layouts("vfat");
    checkNegativeBothWays(cases, runGroup(cases));
}

// A block device is taken like an image: a whole disk, exported as one,
// and a partition of it, mounted directly.
TEST(VmKernel, BlockDevicesAreTakenLikeImages) {
    SKIP_WITHOUT_VM();
    runGroup({VmCase("jfs-disk-device", "jfs", "bootmgr", Outcome::Switched).switching(5).onDevice("disk"),
              VmCase("jfs-partition-device", "jfs", "primary", Outcome::Switched).onDevice("partition"),
              VmCase("fat-partition-device", "vfat", "primary", Outcome::Switched).onDevice("partition")});
}

// Only queries: the volume is mounted read-only, and the image keeps every
// byte (a read-write mount alone writes JFS's superblock and log).
TEST(VmKernel, QueriesLeaveTheImageByteIdentical) {
    SKIP_WITHOUT_VM();
    runGroup({VmCase("jfs-status", "jfs", "primary", Outcome::Queried).arguments("/STATUS"),
              VmCase("jfs-explained-status", "jfs", "gpt", Outcome::Queried).arguments("/STATUS /EXPLAIN"),
              VmCase("fat-status", "vfat", "primary", Outcome::Queried).arguments("/STATUS")});
}

// /NARC:? only reads the count byte: a query like /STATUS, and so mounted
// read-only.
TEST(VmKernel, CountQueryLeavesTheImageByteIdentical) {
    SKIP_WITHOUT_VM();
    runGroup({VmCase("jfs-narc-query", "jfs", "primary", Outcome::Queried).arguments("/NARC:?")});
}

// A volume that is only a superblock: the driver refuses it. The run says
// why the mount failed (not "run as root": it is root), and the volume
// keeps every byte; a read-write mount that the driver gets far enough
// into marks it dirty, so it is checked read-only first.
TEST(VmKernel, HpfsSuperblockOnlyIsRefusedAndKeptAsItWas) {
    SKIP_WITHOUT_VM();
    std::vector<VmCase> cases = {VmCase("hpfs-switch", "hpfs", "superblock", Outcome::Refused),
                                 VmCase("hpfs-status", "hpfs", "superblock", Outcome::Refused).arguments("/STATUS")};
    for (VmCase& c : cases) c.errHas = "tolvane-image: cannot mount partition 1";
    const auto runs = runGroup(cases);
    for (const auto& [name, r] : runs) {
        EXPECT_FALSE(has(r.result.err, "as root")) << name << ": " << r.result.err;
        EXPECT_TRUE(has(r.result.err, "wrong fs type")) << name << ": mount's own cause is not kept: " << r.result.err;
    }
}

// A user who may not mount, on a host whose kernel has vfat (loaded, as for
// an EFI partition), is taken through fusefat.
TEST(VmKernel, NonRootUserWithVfatLoadedGoesThroughFusefat) {
    SKIP_WITHOUT_VM();
    VmCase c("fat-nobody", "vfat", "primary", Outcome::Switched);
    c.user = "nobody";
    c.modules = "vfat";
    runGroup({c});
}

}  // namespace
