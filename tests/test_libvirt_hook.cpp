// The example libvirt qemu hook, run as libvirt runs it (the domain's name,
// the operation and its phase as arguments, the domain's XML on standard
// input) with the built tolvane-image on PATH: from a domain of several
// disks it switches the one its configuration names, in the format the
// domain gives; it leaves a disk alone where the start resumes a state, and
// lets the guest start whatever failed.
#include <gtest/gtest.h>

#include <ostream>
#include <unistd.h>

#include "DriveSupport.h"
#include "ImageSupport.h"
#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

const std::string kHook = std::string(TOLVANE_SOURCE_DIR) + "/packaging/examples/libvirt-qemu-hook";
const std::string kUuid = "4dea22b3-1d52-d8f3-2516-782e98ab3fa0";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A domain as virsh dumpxml shows it: a CD-ROM, a data disk whose FAT holds
// an archive control file too, and the OS/2 disk.
std::string domainXml(const std::string& cdrom, const std::string& data, const std::string& os2,
                      const std::string& os2Format, const std::string& os2Kind = "file") {
    return "<domain type='kvm'>\n"
           "  <name>arcaos</name>\n"
           "  <uuid>" + kUuid + "</uuid>\n"
           "  <memory unit='KiB'>524288</memory>\n"
           "  <os>\n    <type arch='x86_64' machine='pc-i440fx-7.2'>hvm</type>\n  </os>\n"
           "  <devices>\n"
           "    <emulator>/usr/bin/qemu-system-x86_64</emulator>\n"
           "    <disk type='file' device='cdrom'>\n"
           "      <driver name='qemu' type='raw'/>\n"
           "      <source file='" + cdrom + "'/>\n"
           "      <target dev='sda' bus='sata'/>\n"
           "      <readonly/>\n"
           "    </disk>\n"
           "    <disk type='file' device='disk'>\n"
           "      <driver name='qemu' type='raw'/>\n"
           "      <source file='" + data + "'/>\n"
           "      <target dev='vda' bus='virtio'/>\n"
           "    </disk>\n"
           "    <disk type='" + os2Kind + "' device='disk'>\n"
           "      <driver name='qemu' type='" + os2Format + "'/>\n"
           "      <source " + (os2Kind == "block" ? "dev" : "file") + "='" + os2 + "'/>\n"
           "      <target dev='vdb' bus='virtio'/>\n"
           "    </disk>\n"
           "    <disk type='network' device='disk'>\n"
           "      <driver name='qemu' type='raw'/>\n"
           "      <source protocol='nbd' name='backup'>\n        <host name='nas' port='10809'/>\n      </source>\n"
           "      <target dev='vdc' bus='virtio'/>\n"
           "    </disk>\n"
           "  </devices>\n"
           "</domain>\n";
}

// The hook's place: its configuration, its marks, the working directory of
// tolvane-image (Tolvane.INA, the state file) and its TMPDIR.
class Hook : public ::testing::Test {
protected:
    void SetUp() override {
        if (ts::onPath("xmllint").empty())
            GTEST_SKIP() << "xmllint is not on PATH (Debian package libxml2-utils): the hook cannot read the domain";
    }

    void configure(const std::string& line) const { ts::writeFile(dir / "libvirt-hook.conf", "# the guests\n" + line + "\n"); }

    ts::RunResult hook(const std::string& xml, const std::vector<std::string>& call,
                       const std::string& marks = std::string()) const {
        ts::writeFile(dir / "domain.xml", xml);
        ts::RunOptions o = here.options();
        o.env.push_back("PATH=" + directoryOf(ts::tolvaneExe()) + ":/usr/sbin:/usr/bin:/sbin:/bin");
        o.env.push_back("TOLVANE_HOOK_CONF=" + dir / "libvirt-hook.conf");
        o.env.push_back("TOLVANE_HOOK_RUN=" + (marks.empty() ? dir / "marks" : marks));
        o.env.push_back("DOMAIN_XML=" + dir / "domain.xml");
        o.timeoutSeconds = 180;
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" <\"$DOMAIN_XML\"", kHook};
        args.insert(args.end(), call.begin(), call.end());
        return ts::runProgram("/bin/sh", args, o);
    }

    ts::TempDir dir;
    ts::ImageRun here;
};

// The disks of domainXml, made for a run of tolvane-image.
struct Disks {
    explicit Disks(const std::string& os2Format = "qcow2") {
        ts::makeRawDisk(data, ts::os2Disk());
        ts::makeRawDisk(dir / "os2.raw", ts::os2Disk());
        ts::convertImage(dir / "os2.raw", os2, "qcow2");
        ts::writeFile(cdrom, std::string(2048, 'C'));
        xml = domainXml(cdrom, data, os2, os2Format);
    }
    ts::TempDir dir;
    const std::string cdrom = dir / "install.iso", data = dir / "data.raw", os2 = dir / "os2.qcow2";
    std::string xml;
};

#define SKIP_WITHOUT_IMAGES()                                           \
    do {                                                                \
        const std::string missing = ts::imageSuiteMissing();            \
        if (!missing.empty()) GTEST_SKIP() << missing << ": no images"; \
    } while (0)

TEST_F(Hook, SwitchesTheDiskThatHoldsTheVolume) {
    SKIP_WITHOUT_IMAGES();
    Disks disks;
    const std::string dataBefore = ts::readFile(disks.data);
    configure("arcaos  vdb  " + here.work.path() + "  /ON /NARC:5");
    ts::RunResult r = hook(disks.xml, {"arcaos", "prepare", "begin", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "tolvane hook: arcaos: WPS Archiving activated\n")) << r.err;
    EXPECT_TRUE(has(r.err, "tolvane hook: arcaos: OS/2 will hold 5 backups of your WPS\n")) << r.err;
    EXPECT_EQ(ts::archiveInImage(disks.os2, 2048), ts::archiveImage(1, 5));
    EXPECT_EQ(ts::readFile(disks.data), dataBefore) << "the data disk";
    EXPECT_EQ(ts::readFile(disks.cdrom), std::string(2048, 'C'));
    EXPECT_NE(here.state(), "") << "the state file in the working directory";
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
}

// A loop device over a file, as long as it lives: a block device.
struct Loop {
    explicit Loop(const std::string& file) {
        ts::RunResult r = ts::shell("losetup -f --show \"$1\"", {file});
        if (r.status == 0 && !r.out.empty()) device = r.out.substr(0, r.out.size() - 1);
        else why = r.err;
    }
    ~Loop() {
        if (!device.empty()) ts::shell("losetup -d \"$1\"", {device});
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    std::string device, why;
};

// libvirt's <disk type='block'>: a partition table on a device (a dual-boot
// disk, an LVM volume) is switched as a raw image.
TEST_F(Hook, SwitchesABlockDevice) {
    SKIP_WITHOUT_IMAGES();
    Disks disks;
    const Loop loop(disks.dir / "os2.raw");
    if (loop.device.empty()) GTEST_SKIP() << "no loop device here: " << loop.why;
    configure("arcaos  vdb  " + here.work.path() + "  /ON");
    ts::RunResult r = hook(domainXml(disks.cdrom, disks.data, loop.device, "raw", "block"),
                           {"arcaos", "prepare", "begin", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "tolvane hook: arcaos: WPS Archiving activated\n")) << r.err;
    EXPECT_EQ(ts::archiveInImage(disks.dir / "os2.raw", 2048), ts::archiveImage(1, 3));
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
}

// The format is libvirt's, never probed: a qcow2 file that the domain gives
// QEMU as raw is a raw disk, which has no partition table. The guest starts
// all the same.
TEST_F(Hook, TakesTheFormatTheDomainGivesAndLetsTheGuestStartWhenItFails) {
    SKIP_WITHOUT_IMAGES();
    Disks disks("raw");
    const std::string before = ts::readFile(disks.os2);
    configure("arcaos  vdb  " + here.work.path() + "  /ON");
    ts::RunResult r = hook(disks.xml, {"arcaos", "prepare", "begin", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "tolvane hook: arcaos: tolvane-image: ")) << r.err;
    EXPECT_TRUE(has(r.err, "ended with status 1; the guest starts all the same")) << r.err;
    EXPECT_FALSE(has(r.err, "WPS Archiving")) << r.err;
    EXPECT_EQ(ts::readFile(disks.os2), before);
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
}

// A disk that a running guest holds is refused by tolvane-image; the hook
// says so and lets libvirt go on (which then finds it in use itself).
TEST_F(Hook, LeavesADiskInUseAlone) {
    SKIP_WITHOUT_IMAGES();
    Disks disks;
    ts::ImageHolder holder(disks.os2, ts::Hold::Writable);
    ASSERT_TRUE(holder.holding());
    configure("arcaos  vdb  " + here.work.path() + "  /ON");
    ts::RunResult r = hook(disks.xml, {"arcaos", "prepare", "begin", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "the guest starts all the same")) << r.err;
    EXPECT_FALSE(has(r.err, "WPS Archiving")) << r.err;
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
}

struct ResumeCase {
    const char* name;
    const char* operation;  // what libvirt announces first
    bool released;          // the resume failed: release end came before a start
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class Resume : public Hook, public ::testing::WithParamInterface<ResumeCase> {};

// An incoming migration or a restore is announced before its prepare: that
// guest's disk is in use elsewhere or cached in its saved memory, and is
// left alone. The next plain start switches again.
TEST_P(Resume, LeavesTheDiskOfAResumedGuestAlone) {
    SKIP_WITHOUT_IMAGES();
    Disks disks;
    const std::string before = ts::readFile(disks.os2);
    configure("arcaos  vdb  " + here.work.path() + "  /ON");
    ts::RunResult announced = hook(disks.xml, {"arcaos", GetParam().operation, "begin", "-"});
    EXPECT_EQ(announced.status, 0) << announced.err;
    EXPECT_EQ(announced.out, "") << "read back as the domain's XML";
    EXPECT_EQ(announced.err, "");
    if (GetParam().released) {
        ts::RunResult released = hook(disks.xml, {"arcaos", "release", "end", "-"});
        EXPECT_EQ(released.status, 0) << released.err;
        EXPECT_EQ(released.out + released.err, "");
    } else {
        ts::RunResult resumed = hook(disks.xml, {"arcaos", "prepare", "begin", "-"});
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_EQ(resumed.out, "");
        EXPECT_TRUE(has(resumed.err, "resumes a saved or migrated state: its disk is left alone")) << resumed.err;
        EXPECT_EQ(ts::readFile(disks.os2), before);
    }
    ts::RunResult fresh = hook(disks.xml, {"arcaos", "prepare", "begin", "-"});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_TRUE(has(fresh.err, "WPS Archiving activated")) << fresh.err;
    EXPECT_EQ(ts::archiveInImage(disks.os2, 2048), ts::archiveImage(1, 3));
}

INSTANTIATE_TEST_SUITE_P(Hook, Resume,
                         ::testing::Values(ResumeCase{"IncomingMigration", "migrate", false},
                                           ResumeCase{"Restore", "restore", false},
                                           ResumeCase{"FailedRestore", "restore", true}),
                         [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// Where the mark of a resume cannot be made, the resume is refused: the
// next prepare would switch a disk in use.
TEST_F(Hook, RefusesAResumeItCannotMark) {
    ts::writeFile(dir / "file", "");
    configure("arcaos  vdb  " + here.work.path() + "  /ON");
    ts::RunResult r = hook(domainXml("cd", "data", "os2", "qcow2"), {"arcaos", "migrate", "begin", "-"},
                           dir / "file/marks");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "tolvane hook: arcaos: cannot mark its migrate in " + dir / "file/marks")) << r.err;
}

// Calls that switch nothing, and print nothing: the other operations, a
// domain the configuration does not name, a commented line.
TEST_F(Hook, OtherCallsDoNothing) {
    const std::string xml = domainXml("cd", "data", "os2", "qcow2");
    configure("#arcaos  vdb  " + here.work.path() + "  /ON\narcaos  vdb  " + here.work.path() + "  /ON");
    for (const std::vector<std::string>& call : std::vector<std::vector<std::string>>{
             {"arcaos", "start", "begin", "-"},
             {"arcaos", "started", "begin", "-"},
             {"arcaos", "stopped", "end", "-"},
             {"arcaos", "release", "end", "-"},
             {"arcaos", "reconnect", "begin", "-"},
             {"warp4", "prepare", "begin", "-"},
             {"#arcaos", "prepare", "begin", "-"}}) {
        ts::RunResult r = hook(xml, call);
        EXPECT_EQ(r.status, 0) << call[0] << " " << call[1];
        EXPECT_EQ(r.out + r.err, "") << call[0] << " " << call[1];
    }
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
}

struct RefusalCase {
    const char* name;
    const char* disk;  // the disk the configuration names
    const char* said;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public Hook, public ::testing::WithParamInterface<RefusalCase> {};

// A configuration that names no disk the hook can give tolvane-image: said,
// nothing run, the guest starts.
TEST_P(Refusal, SaysWhyAndLetsTheGuestStart) {
    configure(std::string("arcaos  ") + GetParam().disk + "  " + here.work.path() + "  /ON");
    ts::RunResult r = hook(domainXml("cd", "data", "os2", "qcow2"), {"arcaos", "prepare", "begin", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::string said = GetParam().said;
    if (const std::size_t at = said.find("CONF"); at != std::string::npos) said.replace(at, 4, dir / "libvirt-hook.conf");
    EXPECT_EQ(r.err, "tolvane hook: arcaos: " + said + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Hook, Refusal,
    ::testing::Values(RefusalCase{"NoSuchDisk", "vdz", "has no disk vdz: nothing switched"},
                      RefusalCase{"CdRom", "sda", "disk sda is a cdrom, not a disk: nothing switched"},
                      RefusalCase{"NetworkDisk", "vdc", "disk vdc is of type network; tolvane-image takes files and "
                                                        "block devices"},
                      RefusalCase{"NoTargetName", "vd'a", "disk \"vd'a\" in "
                                                          "CONF is no target name (vda, sda, hdb)"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
