// tolvane-image on a virtual machine's disk image: a partitioned raw image
// with a small OS/2 boot volume, converted to the formats of the machines,
// switched through a real FUSE export and a real fusefat mount; and the runs
// that fail or are stopped, which must leave nothing attached, mounted or
// linked, and the image as it was.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DriveSupport.h"
#include "ImageSupport.h"
#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

using ts::Partition;

const std::string kActivated = "WPS Archiving activated";
const std::string kDeactivated = "WPS Archiving deactivated";
const std::string kFive = "OS/2 will hold 5 backups of your WPS";

#define SKIP_WITHOUT_IMAGES()                                           \
    do {                                                                \
        const std::string missing = ts::imageSuiteMissing();            \
        if (!missing.empty()) GTEST_SKIP() << missing << ": no images"; \
    } while (0)

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The usual disk in a format: the raw image itself or a conversion of it.
std::string os2Image(const ts::TempDir& dir, const std::string& format) {
    const std::string raw = dir / "os2.raw";
    ts::makeRawDisk(raw, ts::os2Disk());
    if (format == "raw") return raw;
    const std::string image = dir / ("os2." + format);
    ts::convertImage(raw, image, format);
    return image;
}

class ImageFormat : public ::testing::TestWithParam<const char*> {};

TEST_P(ImageFormat, SwitchesOnWithFiveArchivesAndLeavesNothingAttached) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string image = os2Image(disks, GetParam());
    const std::string before = ts::readFile(disks / "os2.raw");
    ts::ImageRun here;
    ts::RunResult r = here.run({image, "/ON", "/NARC:5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ts::resultLines(r), (std::vector<std::string>{kActivated, kFive}));
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    // Every other byte of the file is as it was.
    EXPECT_EQ(ts::archiveInImage(image, 2048), ts::archiveImage(1, 5));
    EXPECT_NE(here.state(), "");
    // Nothing else on the disk changed: not the FAT's marks that fusefat
    // sets while it has the volume mounted.
    const std::string after = ts::rawBytesOf(image);
    ASSERT_EQ(after.size(), before.size());
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < before.size(); ++i)
        if (before[i] != after[i]) changed.push_back(i);
    EXPECT_EQ(changed.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Image, ImageFormat, ::testing::Values("raw", "qcow2", "vdi", "vmdk"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The state file stays in the working directory on the host between runs:
// the second run of the day switches off what the first switched on.
TEST(Image, AutotimeTwiceSwitchesOnThenOff) {
    SKIP_WITHOUT_IMAGES();
    ts::RunResult first, second;
    std::string afterFirst, afterSecond, stateFirst, stateSecond;
    ts::onOneDay([&]() {
        ts::TempDir disks;
        const std::string image = os2Image(disks, "qcow2");
        ts::ImageRun here({"DailySaveIntervall=1"});
        first = here.run({image, "/AUTOTIME"});
        afterFirst = ts::archiveInImage(image, 2048);
        stateFirst = here.state();
        second = here.run({image, "/AUTOTIME"});
        afterSecond = ts::archiveInImage(image, 2048);
        stateSecond = here.state();
        EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    });
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(ts::resultLines(first), std::vector<std::string>{kActivated});
    EXPECT_EQ(afterFirst, ts::archiveImage(1, 3));
    EXPECT_EQ(ts::stateValue(stateFirst, "MustSwitchOff"), "True");
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(ts::resultLines(second), std::vector<std::string>{kDeactivated});
    EXPECT_EQ(afterSecond, ts::archiveImage(0, 3));
    EXPECT_EQ(ts::stateValue(stateSecond, "MustSwitchOff"), "False");
}

// Of two OS/2 partitions, --partition names the one switched; the other
// keeps its bytes.
TEST(Image, PartitionNamedIsTheOneSwitched) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string raw = disks / "two.raw";
    ts::makeRawDisk(raw, {{"6", 2048, 12288, true}, {"6", 14336, 12288, true}});
    const std::string image = disks / "two.vdi";
    ts::convertImage(raw, image, "vdi");
    ts::ImageRun here;
    ts::RunResult r = here.run({"--partition", "2", image, "/ON", "/NARC:5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::archiveInImage(image, 2048), ts::archiveImage(0, 3));
    EXPECT_EQ(ts::archiveInImage(image, 14336), ts::archiveImage(1, 5));
}

// Blanks, commas (qemu's option separator) and line feeds in the names of
// the image and of TMPDIR reach every tool as they are.
TEST(Image, OddNamesOfImageAndTemporaryDirectory) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string dir = disks / "VM disks,\nold";
    ts::makeDirs(dir);
    ts::makeRawDisk(dir + "/os2 disk,1.raw", ts::os2Disk());
    const std::string image = dir + "/os2 disk,1.qcow2";
    ts::convertImage(dir + "/os2 disk,1.raw", image, "qcow2");
    ts::ImageRun here;
    const std::string tmp = here.tmp / "tmp,\nodd";
    ts::makeDirs(tmp);
    ts::RunOptions o = here.options();
    o.env = {"TZ=UTC", "TMPDIR=" + tmp};
    ts::RunResult r = ts::runProgram(ts::imageToolExe(), {image, "/ON", "/NARC:5"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::listDir(tmp), std::vector<std::string>{});
    EXPECT_EQ(rmdir(tmp.c_str()), 0);
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::archiveInImage(image, 2048), ts::archiveImage(1, 5));
}

// Started with its standard input and output closed, as from cron with
// them shut: tolvane still runs (on /dev/null) and switches.
TEST(Image, RunsWithStandardDescriptorsClosed) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string image = os2Image(disks, "qcow2");
    ts::ImageRun here;
    ts::RunResult r = ts::shell("cd \"$1\" && TZ=UTC TMPDIR=\"$2\" exec \"$3\" \"$4\" /ON /NARC:5 <&- >&-",
                                {here.work.path(), here.tmp.path(), ts::imageToolExe(), image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::archiveInImage(image, 2048), ts::archiveImage(1, 5));
}

// A tool missing is named with the Debian package that has it, before
// anything is attached. PATH holds only the tools before it.
TEST(Image, NamesThePackageOfAMissingTool) {
    SKIP_WITHOUT_IMAGES();
    struct Missing {
        const char* tool;
        std::vector<const char*> present;
        const char* package;
    };
    ts::TempDir disks;
    const std::string image = os2Image(disks, "qcow2");
    const std::string before = ts::readFile(image);
    for (const Missing& m : std::vector<Missing>{{"qemu-img", {}, "qemu-utils"},
                                                 {"qemu-storage-daemon", {"qemu-img"}, "qemu-system-common"},
                                                 {"setsid", {"qemu-img", "qemu-storage-daemon"}, "util-linux"}}) {
        SCOPED_TRACE(m.tool);
        ts::TempDir bin;
        for (const char* tool : m.present) ASSERT_EQ(symlink(ts::onPath(tool).c_str(), (bin / tool).c_str()), 0);
        ts::ImageRun here;
        ts::RunOptions o = here.options();
        o.env.push_back("PATH=" + bin.path());
        ts::RunResult r = ts::runProgram(ts::imageToolExe(), {image, "/ON"}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("tolvane-image: ") + m.tool + " is not installed: install the Debian package " +
                             m.package + "\n");
        EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    }
    EXPECT_EQ(ts::readFile(image), before);
}

// A qcow2 header can name another file as the image's data: switched, the
// bytes would land in that file, a host file for all the header's writer
// cares (here another machine's disk). Whatever --format says, it is
// refused, naming the data file, with the command for a copy of its own;
// --format is no way out and is not offered. Named raw, such a raw disk is
// read as the raw disk it is.
TEST(Image, ExternalDataFileIsRefusedWhateverTheFormatSays) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string victim = disks / "other-vm.raw", guest = disks / "guest.raw", header = disks / "header.qcow2";
    // qemu-img makes the data file as it makes the header; the disk goes in after.
    ts::RunResult made = ts::shell("qemu-img create -q -f qcow2 -o data_file=\"$2\",data_file_raw=on \"$1\" 16M",
                                   {header, victim});
    ASSERT_EQ(made.status, 0) << made.err;
    ts::makeRawDisk(victim, ts::os2Disk());
    ts::makeRawDisk(guest, ts::os2Disk());
    made = ts::shell("dd if=\"$1\" of=\"$2\" conv=notrunc status=none", {header, guest});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string victimBefore = ts::readFile(victim), guestBefore = ts::readFile(guest);

    ts::ImageRun here;
    for (const std::vector<std::string>& format : {std::vector<std::string>{}, {"--format", "qcow2"}}) {
        SCOPED_TRACE(format.empty() ? "format probed" : "format named");
        std::vector<std::string> args = format;
        args.insert(args.end(), {guest, "/ON", "/NARC:7"});
        ts::RunResult r = here.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tolvane-image: " + guest + " keeps its data in another file, " + victim +
                             "; tolvane-image writes only the image's own file: make a self-contained copy as the "
                             "image's owner, with qemu-img convert -O qcow2 " + guest + " COPY, and switch COPY\n");
        EXPECT_FALSE(has(r.err, "--format")) << r.err;
        EXPECT_EQ(ts::readFile(victim), victimBefore);
    }
    // Named raw: its own first sector, which holds no partition table now.
    ts::RunResult raw = here.run({"--format", "raw", guest, "/ON", "/NARC:7"});
    EXPECT_EQ(raw.status, 1);
    EXPECT_TRUE(has(raw.err, "has no partition table")) << raw.err;
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::readFile(victim), victimBefore);
    EXPECT_EQ(ts::readFile(guest), guestBefore);
}

// A vmdk descriptor names its extents, files anywhere: refused before any
// tool opens them, naming them.
TEST(Image, VmdkWithExtentsElsewhereIsRefusedBeforeTheyAreOpened) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string victim = disks / "victim.raw", descriptor = disks / "disk.vmdk";
    ts::makeRawDisk(victim, ts::os2Disk());
    ts::writeFile(descriptor, "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                              "createType=\"monolithicFlat\"\n\nRW 32768 FLAT \"" + victim + "\" 0\n");
    const std::string victimBefore = ts::readFile(victim);
    ts::ImageRun here;
    for (const std::vector<std::string>& format : {std::vector<std::string>{}, {"--format", "vmdk"}}) {
        std::vector<std::string> args = format;
        args.insert(args.end(), {descriptor, "/ON"});
        ts::RunResult r = here.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "is a vmdk descriptor whose data is in other files (" + victim + ")")) << r.err;
        EXPECT_FALSE(has(r.err, "--format")) << r.err;
    }
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::readFile(victim), victimBefore);
}

// What a header names is never opened on its say-so: under strace, no
// process of the run opens the backing file of a probed overlay, the data
// file of a qcow2 (format probed or named), or a vmdk descriptor's extent.
TEST(Image, FilesAHeaderNamesAreNeverOpened) {
    SKIP_WITHOUT_IMAGES();
    if (ts::onPath("strace").empty()) GTEST_SKIP() << "strace is not on PATH";
    ts::TempDir disks;
    const std::string other = disks / "other.raw";
    ts::makeRawDisk(other, ts::os2Disk());
    const std::string overlay = disks / "overlay.qcow2", withData = disks / "data.qcow2", vmdk = disks / "flat.vmdk";
    ASSERT_EQ(ts::shell("qemu-img create -q -f qcow2 -b \"$1\" -F raw \"$2\" && "
                        "qemu-img create -q -f qcow2 -o data_file=\"$1\",data_file_raw=on \"$3\" 16M",
                        {other, overlay, withData})
                  .status,
              0);
    ts::writeFile(vmdk, "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                        "createType=\"monolithicFlat\"\n\nRW 32768 FLAT \"" + other + "\" 0\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{overlay}, {withData}, {"--format", "qcow2", withData}, {vmdk}}) {
        SCOPED_TRACE(args.back());
        ts::ImageRun here;
        const std::string log = here.tmp / "strace.log";
        std::vector<std::string> all = {"-f", "-qq", "-e", "trace=open,openat,openat2", "-o", log,
                                        ts::imageToolExe()};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("/ON");
        ts::RunOptions o = here.options();
        o.timeoutSeconds = 120;
        ts::RunResult r = ts::runProgram(ts::onPath("strace"), all, o);
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string opens = ts::readFile(log);
        EXPECT_FALSE(has(opens, "\"" + other + "\"")) << r.err;
        EXPECT_TRUE(has(opens, "\"" + args.back() + "\"")) << "strace saw no open at all";
        unlink(log.c_str());
    }
}

// A snapshot overlay over a backing file is such an image too: with its
// format named, the overlay takes the switch and the backing file keeps
// its bytes.
TEST(Image, OverlayOnABackingFileIsSwitchedWithItsFormatNamed) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string base = os2Image(disks, "qcow2"), overlay = disks / "snapshot.qcow2";
    ts::RunResult made = ts::shell("qemu-img create -q -f qcow2 -b \"$1\" -F qcow2 \"$2\"", {base, overlay});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string baseBefore = ts::readFile(base);
    ts::ImageRun here;
    ts::RunResult refused = here.run({overlay, "/ON", "/NARC:5"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(has(refused.err, "uses the file " + base + ": if it is one, name its format with --format qcow2"))
        << refused.err;
    ts::RunResult r = here.run({"--format", "qcow2", overlay, "/ON", "/NARC:5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::archiveInImage(overlay, 2048), ts::archiveImage(1, 5));
    EXPECT_EQ(ts::readFile(base), baseBefore);
}

// Machines sharing a base image do not block each other: a base open for
// reading elsewhere is no hindrance; open for writing, it is refused,
// naming the writer.
TEST(Image, SharedBaseImageCountsOnlyWhenOpenForWriting) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string base = os2Image(disks, "qcow2"), overlay = disks / "snapshot.qcow2";
    ASSERT_EQ(ts::shell("qemu-img create -q -f qcow2 -b \"$1\" -F qcow2 \"$2\"", {base, overlay}).status, 0);
    const std::string baseBefore = ts::readFile(base);
    ts::ImageRun here;
    {
        ts::ImageHolder reader(base, ts::Hold::OpenForReading);
        ASSERT_TRUE(reader.holding());
        ts::RunResult r = here.run({"--format", "qcow2", overlay, "/ON", "/NARC:5"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(ts::archiveInImage(overlay, 2048), ts::archiveImage(1, 5));
    const std::string overlayBefore = ts::readFile(overlay);
    {
        ts::ImageHolder writer(base, ts::Hold::OpenOnly);
        ASSERT_TRUE(writer.holding());
        ts::RunResult r = here.run({"--format", "qcow2", overlay, "/OFF"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tolvane-image: the backing file " + base + " of " + overlay +
                             " is in use for writing by process " + std::to_string(writer.pid()) +
                             " (sleep): shut the virtual machine down first\n");
    }
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::readFile(overlay), overlayBefore);
    EXPECT_EQ(ts::readFile(base), baseBefore);
}

// ---- Failures --------------------------------------------------------------------

bool hostHasDriver(const std::string& fs) {
    return ts::shell("grep -qw \"$1\" /proc/filesystems || "
                     "find \"/lib/modules/$(uname -r)\" -name \"$1.ko*\" 2>/dev/null | grep -q .",
                     {fs})
               .status == 0;
}

// The usual disk with an HPFS signature in place of its FAT boot sector.
void makeHpfsLook(const std::string& raw) {
    const long at = 2048L * 512;
    ts::RunResult r = ts::shell("dd if=/dev/zero of=\"$1\" bs=512 seek=2048 count=1 conv=notrunc 2>/dev/null && "
                                "printf '\\111\\350\\225\\371' | dd of=\"$1\" bs=1 seek=\"$2\" conv=notrunc 2>/dev/null && "
                                "printf '\\111\\030\\221\\371' | dd of=\"$1\" bs=1 seek=\"$3\" conv=notrunc 2>/dev/null",
                                {raw, std::to_string(at + 8192), std::to_string(at + 8704)});
    ASSERT_EQ(r.status, 0) << r.err;
}

using ts::Hold;

struct FailureCase {
    const char* name;
    std::vector<Partition> partitions;  // none: no image file at all
    std::optional<Hold> hold;           // held by another process, and how
    std::vector<std::string> options;   // before the image
    std::vector<std::string> settings;  // extra, or in place of the FileKey
    std::string existingC;              // a link C: that is there before
    std::function<void(const std::string&)> spoil;  // applied to the raw image
    int status;
    std::string message;  // on standard error; "<pid>" stands for the holder's
    bool own = true;      // tolvane-image's failure, not tolvane's
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ImageFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ImageFailure, LeavesNothingBehindAndTheImageAsItWas) {
    SKIP_WITHOUT_IMAGES();
    const FailureCase& c = GetParam();
    if (c.name == std::string("HpfsWithoutKernelDriver") && hostHasDriver("hpfs"))
        GTEST_SKIP() << "this host's kernel has an hpfs driver";
    ts::TempDir disks;
    std::string image = disks / "os2.qcow2";
    if (!c.partitions.empty()) {
        const std::string raw = disks / "os2.raw";
        ts::makeRawDisk(raw, c.partitions);
        if (c.spoil) c.spoil(raw);
        ts::convertImage(raw, image, "qcow2");
    }
    const std::string before = ts::exists(image) ? ts::readFile(image) : "";

    std::unique_ptr<ts::ImageHolder> holder;
    if (c.hold) {
        holder.reset(new ts::ImageHolder(image, *c.hold));
        ASSERT_TRUE(holder->holding()) << "the holder did not take the image";
    }
    ts::ImageRun here;
    if (!c.settings.empty()) ts::writeFile(here.work / "Tolvane.INA", ts::crlf(c.settings));
    if (!c.existingC.empty()) {
        ASSERT_EQ(symlink(c.existingC.c_str(), (here.work / "C:").c_str()), 0);
    }

    std::vector<std::string> args = c.options;
    args.push_back(image);
    args.insert(args.end(), {"/ON", "/NARC:5"});
    ts::RunResult r = here.run(args);

    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::string message = c.message;
    const std::size_t pid = message.find("<pid>");
    if (pid != std::string::npos) message.replace(pid, 5, std::to_string(holder->pid()));
    EXPECT_TRUE(has(r.err, message)) << r.err;
    // Its own failure is one line; tolvane's lines are tolvane's.
    for (const std::string& line : ts::splitLines(r.err))
        EXPECT_EQ(line.compare(0, c.own ? 15 : 9, c.own ? "tolvane-image: " : "Tolvane: "), 0) << line;
    if (c.own) {
        EXPECT_EQ(ts::splitLines(r.err).size(), 1u) << r.err;
    }
    holder.reset();
    if (!c.existingC.empty()) {
        char target[256] = {};
        EXPECT_EQ(readlink((here.work / "C:").c_str(), target, sizeof target - 1), long(c.existingC.size()));
        EXPECT_EQ(std::string(target), c.existingC);
        unlink((here.work / "C:").c_str());
    }
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::exists(image) ? ts::readFile(image) : "", before);
}

const Partition kOs2 = {"6", 2048, 20480, true};

INSTANTIATE_TEST_SUITE_P(
    Image, ImageFailure,
    ::testing::Values(
        FailureCase{"MissingImage", {}, {}, {}, {}, "", nullptr, 1, "tolvane-image: the image "},
        FailureCase{"NoOs2Partition", {{"83", 2048, 20480, false}}, {}, {}, {}, "", nullptr, 1,
                    "has no FAT, HPFS or JFS partition (it has 1: unknown)"},
        FailureCase{"TwoCandidates", {{"6", 2048, 12288, true}, {"6", 14336, 12288, true}}, {}, {}, {}, "",
                    nullptr, 1,
                    "has several OS/2 partitions, and tolvane finds its archive control file on 2 of them: 1 (vfat, "
                    "6 MiB), 2 (vfat, 6 MiB); name the one to switch with --partition N"},
        FailureCase{"PartitionNotThere", {kOs2}, {}, {"--partition", "3"}, {}, "", nullptr, 1,
                    "has no partition 3 (it has 1: vfat)"},
        FailureCase{"PartitionNotOs2", {kOs2, {"83", 22528, 8192, false}}, {}, {"--partition", "2"}, {}, "",
                    nullptr, 1, "partition 2 of "},
        FailureCase{"HeldByWriter", {kOs2}, {Hold::Writable}, {}, {}, "", nullptr, 1,
                    "is in use by process <pid> (qemu-storage-daemon): shut the virtual machine down first"},
        FailureCase{"HeldByReader", {kOs2}, {Hold::ReadOnly}, {}, {}, "", nullptr, 1,
                    "is in use by process <pid> (qemu-storage-daemon): shut the virtual machine down first"},
        FailureCase{"OpenForReadingWithoutLock", {kOs2}, {Hold::OpenForReading}, {}, {}, "", nullptr, 1,
                    "is in use by process <pid> (sleep): shut the virtual machine down first"},
        FailureCase{"NoneOfTwoFatPartitionsHoldsTheArchive",
                    {{"6", 2048, 12288, false, true, "DATA"}, {"6", 14336, 12288, false, true}}, {}, {}, {}, "",
                    nullptr, 1,
                    "has several OS/2 partitions, and tolvane finds its archive control file on none of them: 1 "
                    "(vfat, 6 MiB, label DATA), 2 (vfat, 6 MiB); name the one to switch with --partition N"},
        FailureCase{"OpenForWritingWithoutLock", {kOs2}, {Hold::OpenOnly}, {}, {}, "", nullptr, 1,
                    "is in use by process <pid> (sleep): shut the virtual machine down first"},
        FailureCase{"HpfsWithoutKernelDriver", {kOs2}, {}, {"--via", "kernel"}, {}, "", makeHpfsLook, 1,
                    "--via kernel: this host's kernel has no hpfs driver"},
        FailureCase{"ViaFusefatOnHpfs", {kOs2}, {}, {"--via", "fusefat"}, {}, "", makeHpfsLook, 1,
                    "--via fusefat: fusefat mounts only FAT"},
        FailureCase{"ViaUnknown", {kOs2}, {}, {"--via", "loop"}, {}, "", nullptr, 1,
                    "tolvane-image: --via takes kernel, fusefat or guestmount, not loop"},
        FailureCase{"ExistingC", {kOs2}, {}, {}, {}, "/nonexistent/elsewhere", nullptr, 1,
                    "the working directory already has a C:"},
        // tolvane's own failure: its status and its message.
        FailureCase{"WrongFileKey", {kOs2}, {}, {}, ts::settingsWithFileKey(ts::shiftForward("WPSARCH.DA")), "",
                    nullptr, 1, "Tolvane: cannot open archive control file C:\\OS2\\BOOT\\WPSARCH.DA", false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// ---- Stopped while tolvane runs ----------------------------------------------------

class ImageStopped : public ::testing::TestWithParam<int> {};

// tolvane is held at its first line on standard error (the pipe is full)
// when the signal reaches tolvane-image: it is certainly running, with the
// partition mounted and linked. The run ends by that signal, and only after
// everything is taken down.
TEST_P(ImageStopped, BySignalWhileTolvaneRunsLeavesNothingBehind) {
    SKIP_WITHOUT_IMAGES();
    const int sig = GetParam();
    ts::TempDir disks;
    const std::string image = os2Image(disks, "qcow2");
    const std::string before = ts::readFile(image);
    ts::ImageRun here;
    ts::writeFile(here.work / "Tolvane.INA", ts::crlf(ts::settingsWithFileKey(ts::shiftForward("WPSARCH.DA"))));

    int script = -1, tolvane = -1;
    bool linked = false;
    ts::RunOptions options = here.options();
    options.timeoutSeconds = 120;
    options.errorPipeFull = true;
    options.errorDrainedWhen = [&]() {
        if (script < 0) return false;
        tolvane = ts::childNamed(script, "tolvane");
        if (tolvane < 0) return false;
        struct stat st;
        linked = lstat((here.work / "C:").c_str(), &st) == 0;
        kill(script, sig);
        return true;
    };
    ts::Child child = here.start({image, "/ON", "/NARC:5"}, options);
    script = child.pid;
    ts::RunResult r = ts::finishChild(child, options.timeoutSeconds);

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    ASSERT_GT(tolvane, 0);
    EXPECT_TRUE(linked);
    EXPECT_NE(kill(tolvane, 0), 0) << "tolvane still runs";
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::readFile(image), before);
}

INSTANTIATE_TEST_SUITE_P(Image, ImageStopped, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "Term" : info.param == SIGINT ? "Int" : "Hangup");
                         });

// ---- Beside another run -------------------------------------------------------------

// Runs tolvane-image with a wrong FileKey, so that tolvane is held at its
// message (standard error full) with the partition attached and mounted;
// while it is held, during() runs once, given the run's pid. Returns the
// held run's result.
ts::RunResult whileAttached(const ts::ImageRun& here, const std::string& image,
                            const std::function<void(int)>& during) {
    ts::writeFile(here.work / "Tolvane.INA", ts::crlf(ts::settingsWithFileKey(ts::shiftForward("WPSARCH.DA"))));
    int script = -1;
    ts::RunOptions options = here.options();
    options.timeoutSeconds = 120;
    options.errorPipeFull = true;
    options.errorDrainedWhen = [&]() {
        if (script < 0 || ts::childNamed(script, "tolvane") < 0) return false;
        during(script);
        return true;
    };
    ts::Child child = here.start({image, "/ON"}, options);
    script = child.pid;
    return ts::finishChild(child, options.timeoutSeconds);
}

// The pid of a run's program (qemu-storage-daemon, fusefat) in that TMPDIR, or "".
std::string processOf(const ts::ImageRun& run, const std::string& program) {
    for (const std::string& p : ts::processesNaming(run.tmp.path()))
        if (p.find(program) != std::string::npos) return p.substr(0, p.find(' '));
    return std::string();
}

// A run of tolvane-image in the background, its standard error going to a
// file that can be read while it runs.
struct Background {
    ts::TempDir dir;
    ts::Child child;
    std::string err() const { return ts::exists(dir / "err") ? ts::readFile(dir / "err") : ""; }
};

void startInBackground(Background& b, const ts::ImageRun& run, const std::vector<std::string>& args) {
    ts::RunOptions o = run.options();
    o.timeoutSeconds = 0;
    std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" 2>\"$ERRFILE\"", ts::imageToolExe()};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    o.env.push_back("ERRFILE=" + (b.dir / "err"));
    b.child = ts::startProgram("/bin/sh", shellArgs, o);
}

// Waits (a hang guard, not a timing) until the text shows on its standard error.
bool saysSoon(const Background& b, const std::string& text) {
    for (int i = 0; i < 1200; ++i) {
        if (has(b.err(), text)) return true;
        usleep(50000);
    }
    return false;
}

// A second run on an image that a first run has attached waits for it,
// saying so after a second, as tolvane's runs wait for each other; then it
// switches. The first is not disturbed.
TEST(Image, SecondRunOnAnAttachedImageWaitsForTheFirst) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string image = os2Image(disks, "qcow2");
    ts::ImageRun first, second, third;
    Background other, stopped;
    int firstPid = -1;
    bool waiting = false, thirdWaiting = false;
    ts::RunResult thirdResult;
    ts::RunResult r = whileAttached(first, image, [&](int script) {
        firstPid = script;
        startInBackground(other, second, {image, "/ON", "/NARC:5"});
        waiting = saysSoon(other, "waiting for");
        // A waiting run still hears a termination signal.
        startInBackground(stopped, third, {image, "/OFF"});
        thirdWaiting = saysSoon(stopped, "waiting for");
        kill(stopped.child.pid, SIGTERM);
        thirdResult = ts::finishChild(stopped.child, 60);
    });
    EXPECT_TRUE(thirdWaiting) << stopped.err();
    EXPECT_FALSE(thirdResult.timedOut);
    EXPECT_EQ(thirdResult.status, 128 + SIGTERM) << stopped.err();
    EXPECT_EQ(third.leftBehind(), std::vector<std::string>{});
    ts::RunResult after = ts::finishChild(other.child, 120);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(waiting) << other.err();
    EXPECT_EQ(after.status, 0) << other.err();
    EXPECT_EQ(other.err(), "tolvane-image: waiting for the run of tolvane-image (pid " + std::to_string(firstPid) +
                               ") on " + image + "\n");
    EXPECT_EQ(ts::resultLines(after), (std::vector<std::string>{kActivated, kFive}));
    EXPECT_EQ(first.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(second.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::archiveInImage(image, 2048), ts::archiveImage(1, 5));
}

// A run killed outright (SIGKILL: no clean-up can run) leaves its tolvane,
// mount, export, temporary directory, C: link and the FAT's marks. The next
// run on the image takes all that down, says so, and switches; of the disk
// only the two bytes have changed.
TEST(Image, WhatAKilledRunLeftIsTakenDownByTheNext) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string image = os2Image(disks, "qcow2");
    const std::string before = ts::rawBytesOf(image);
    ts::ImageRun killed, next;
    ts::RunResult other;
    std::string qsd, fusefat;
    int tolvane = -1;
    bool leftMounted = false;
    ts::RunResult r = whileAttached(killed, image, [&](int script) {
        tolvane = ts::childNamed(script, "tolvane");
        qsd = processOf(killed, "qemu-storage-daemon");
        fusefat = processOf(killed, "fusefat");
        kill(script, SIGKILL);
        // Reaped by finishChild only: wait until its export has a new parent.
        for (int i = 0; i < 5000 && ts::childNamed(script, "qemu-storage-da") > 0; ++i) usleep(1000);
        leftMounted = !killed.leftBehind().empty();
        other = next.run({image, "/ON", "/NARC:5"});
    });
    EXPECT_EQ(r.status, 128 + SIGKILL);
    ASSERT_NE(qsd, "");
    ASSERT_NE(fusefat, "");
    EXPECT_TRUE(leftMounted);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_TRUE(has(other.err, "tolvane-image: a run of tolvane-image on " + image + " (process ")) << other.err;
    for (const std::string& what : {std::string("its tolvane"), "the link " + killed.work.path() + "/C:",
                                    std::string("the mount at "), std::string("the FAT's entries put back"),
                                    "its export (qemu-storage-daemon, process " + qsd + ")",
                                    std::string("its temporary directory")})
        EXPECT_TRUE(has(other.err, what)) << what << "\n" << other.err;
    EXPECT_EQ(ts::splitLines(other.err).size(), 1u) << other.err;
    EXPECT_NE(kill(tolvane, 0), 0) << "the killed run's tolvane still runs";
    EXPECT_EQ(killed.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(next.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::archiveInImage(image, 2048), ts::archiveImage(1, 5));
    const std::string after = ts::rawBytesOf(image);
    ASSERT_EQ(after.size(), before.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < before.size(); ++i) changed += before[i] != after[i];
    EXPECT_EQ(changed, 2u);
}

// A process that still works on the volume when tolvane has ended keeps it
// from being unmounted: the run says so and leaves the mount and its export
// as they are; stopping the export under the mount, or removing the
// temporary directory through it, would lose the volume's files.
TEST(Image, VolumeStillInUseIsLeftMountedAndSaidSo) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string image = os2Image(disks, "qcow2");
    ts::ImageRun here;
    ts::Child busy;
    ts::RunResult r = whileAttached(here, image, [&](int) {
        ts::RunOptions inside(here.work / "C:/OS2");
        inside.timeoutSeconds = 0;
        busy = ts::startProgram("/bin/sleep", {"600"}, inside, false);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "tolvane-image: cannot unmount the partition at ")) << r.err;
    std::string volume;
    for (const std::string& line : ts::splitLines(ts::readFile("/proc/mounts")))
        if (line.find(here.tmp.path()) != std::string::npos && line.rfind("fusefat ", 0) == 0)
            volume = line.substr(8, line.find(' ', 8) - 8);
    ASSERT_NE(volume, "") << "the volume was unmounted";
    EXPECT_EQ(ts::readFile(volume + "/OS2/BOOT/WPSARCH.DAT"), ts::archiveImage(0, 3));
    ts::killChild(busy);
}

// ---- What holds an image, and what must not hang the check --------------------

// A partition of the image attached as a loop device is the kernel's, held
// by no process: refused, naming the device.
TEST(Image, LoopAttachedImageIsRefusedNamingTheDevice) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string image = os2Image(disks, "raw");
    const std::string before = ts::readFile(image);
    ts::LoopDevice loop(image, 2048L * 512);
    if (loop.device().empty()) GTEST_SKIP() << "losetup cannot attach a loop device here: " << loop.error();
    ts::ImageRun here;
    ts::RunResult r = here.run({image, "/ON"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tolvane-image: " + image + " is attached as the loop device " + loop.device() +
                         ": unmount it and detach it (losetup -d " + loop.device() + ") first\n");
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::readFile(image), before);
}

// A process holds a file open on a FUSE file system that answers nothing
// (as a hung sshfs or NFS mount would): looking for the image's holders
// asks that file system nothing, so the run goes through; and a SIGTERM
// while it runs ends it, with everything taken down. The test's timeouts
// only guard against a hang.
TEST(Image, StuckFuseFileSystemElsewhereNeitherHangsTheRunNorDeafensIt) {
    SKIP_WITHOUT_IMAGES();
    ts::StuckFuse stuck;
    ASSERT_TRUE(stuck.stuck()) << "no stopped FUSE file system to test with";
    ts::TempDir disks;
    const std::string image = os2Image(disks, "qcow2");
    ts::ImageRun here;
    ts::RunResult r = here.run({image, "/ON", "/NARC:5"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::archiveInImage(image, 2048), ts::archiveImage(1, 5));

    ts::ImageRun stopped;
    ts::writeFile(stopped.work / "Tolvane.INA", ts::crlf(ts::settingsWithFileKey(ts::shiftForward("WPSARCH.DA"))));
    int script = -1;
    ts::RunOptions options = stopped.options();
    options.timeoutSeconds = 120;
    options.errorPipeFull = true;
    options.errorDrainedWhen = [&]() {
        if (script < 0 || ts::childNamed(script, "tolvane") < 0) return false;
        kill(script, SIGTERM);
        return true;
    };
    ts::Child child = stopped.start({image, "/OFF"}, options);
    script = child.pid;
    ts::RunResult term = ts::finishChild(child, options.timeoutSeconds);
    EXPECT_FALSE(term.timedOut);
    EXPECT_EQ(term.status, 128 + SIGTERM) << term.err;
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(stopped.leftBehind(), std::vector<std::string>{});
    EXPECT_TRUE(stuck.stillStuck()) << "the FUSE file system answered after all: the case shows nothing";
}

// ---- Read-only runs, and disks of other shapes -----------------------------------

// A run of only queries exports and mounts read-only: not a byte of the
// image file changes (not the FAT's marks, not the qcow2 header).
TEST(Image, QueriesOnlyLeaveTheImageFileByteIdentical) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string image = os2Image(disks, "qcow2");
    const std::string before = ts::readFile(image);
    ts::ImageRun here;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"/STATUS"}, {"/STATUS", "/EXPLAIN"}, {"/status", "--explain"}, {"/STATUS", "/DRYRUN"},
             {"/NARC:?"}, {"/narc:?", "--quiet"}, {"-q", "/STATUS", "/NARC:?"}}) {
        std::vector<std::string> all = {image};
        all.insert(all.end(), args.begin(), args.end());
        SCOPED_TRACE(args[0]);
        ts::RunResult r = here.run(all);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ts::readFile(image), before);
        EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    }
}

// A floppy image holds one FAT volume over the whole disk, with no partition
// table: switched whole.
TEST(Image, WholeDiskFloppyImageIsSwitched) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string image = disks / "os2.img";
    ts::makeFloppy(image);
    ts::ImageRun here;
    ts::RunResult r = here.run({"--format", "raw", image, "/ON", "/NARC:5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::resultLines(r), (std::vector<std::string>{kActivated, kFive}));
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::archiveInImage(image, 0), ts::archiveImage(1, 5));
}

// Of two FAT partitions, the one that holds the archive control file is
// the one switched, without --partition; the other keeps its bytes.
TEST(Image, OfTwoFatPartitionsTheOneWithTheArchiveIsTaken) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string raw = disks / "two.raw";
    ts::makeRawDisk(raw, {{"6", 2048, 12288, false, true, "DATA"}, {"6", 14336, 12288, true}});
    const std::string before = ts::readFile(raw);
    ts::ImageRun here;
    ts::RunResult r = here.run({"--format", "raw", raw, "/ON", "/NARC:5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::archiveInImage(raw, 14336), ts::archiveImage(1, 5));
    const std::string after = ts::readFile(raw);
    EXPECT_EQ(after.substr(0, 14336 * 512), before.substr(0, 14336 * 512));
}

// QEMU cannot write a streamOptimized vmdk in place: said before anything
// is mounted, with the command that makes a writable copy. Read-only, it is
// read.
TEST(Image, StreamOptimizedVmdkIsRefusedForWritingBeforeMounting) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks;
    const std::string raw = disks / "os2.raw", image = disks / "os2.vmdk";
    ts::makeRawDisk(raw, ts::os2Disk());
    ASSERT_EQ(ts::shell("qemu-img convert -O vmdk -o subformat=streamOptimized \"$1\" \"$2\"", {raw, image}).status, 0);
    const std::string before = ts::readFile(image);
    ts::ImageRun here;
    ts::RunResult r = here.run({image, "/ON"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tolvane-image: " + image +
                         " is a streamOptimized vmdk, which QEMU cannot write in place: make a writable copy with "
                         "qemu-img convert -f vmdk -O vmdk -o subformat=monolithicSparse " + image +
                         " COPY.vmdk, switch COPY.vmdk, and give it to the virtual machine\n");
    ts::RunResult status = here.run({image, "/STATUS"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::readFile(image), before);
}

// An overlay whose backing file its owner cannot read is not read for them
// with root's rights: refused before anything is exported.
TEST(Image, BackingFileTheImageOwnerCannotReadIsRefused) {
    SKIP_WITHOUT_IMAGES();
    ts::TempDir disks, secret;
    const std::string base = secret / "root-only.qcow2", overlay = disks / "overlay.qcow2";
    ts::makeRawDisk(secret / "root-only.raw", ts::os2Disk());
    ts::convertImage(secret / "root-only.raw", base, "qcow2");
    ASSERT_EQ(ts::shell("chmod 700 \"$1\" && qemu-img create -q -f qcow2 -b \"$2\" -F qcow2 \"$3\" && "
                        "chown 65534:65534 \"$3\" && chmod 755 \"$4\"",
                        {secret.path(), base, overlay, disks.path()})
                  .status,
              0);
    const std::string before = ts::readFile(overlay);
    ts::ImageRun here;
    ts::RunResult r = here.run({"--format", "qcow2", overlay, "/ON"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "tolvane-image: the owner of " + overlay +
                               " (uid 65534) cannot read every file of its backing chain"))
        << r.err;
    EXPECT_EQ(ts::splitLines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::readFile(overlay), before);
}

// A block device is taken like an image: a whole disk (its partition
// table read), and a partition that is the volume itself. Loop devices
// stand in for a disk and for a dual-boot partition.
TEST(Image, BlockDevicesAreTakenLikeImages) {
    SKIP_WITHOUT_IMAGES();
    struct Case {
        const char* name;
        long offset, sizeLimit;  // of the loop device over the raw disk, in bytes
    };
    for (const Case& c : {Case{"whole disk", 0, 0}, Case{"partition", 2048L * 512, 20480L * 512}}) {
        SCOPED_TRACE(c.name);
        ts::TempDir disks;
        const std::string image = os2Image(disks, "raw");
        std::string device;
        {
            ts::LoopDevice loop(image, c.offset, c.sizeLimit);
            if (loop.device().empty()) GTEST_SKIP() << "losetup cannot attach a loop device here: " << loop.error();
            device = loop.device();
            ts::ImageRun here;
            ts::RunResult r = here.run({device, "/ON", "/NARC:5"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(ts::resultLines(r), (std::vector<std::string>{kActivated, kFive}));
            EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
        }
        EXPECT_EQ(ts::archiveInImage(image, 2048), ts::archiveImage(1, 5));
    }
}

// ---- Without root ----------------------------------------------------------------

// Directories and files of a test made over to the user who runs it.
void giveTo(int uid, const std::vector<std::string>& paths) {
    for (const std::string& p : paths)
        ASSERT_EQ(ts::shell("chown -R \"$2:$2\" \"$1\"", {p, std::to_string(uid)}).status, 0) << p;
}

constexpr int kNobody = 65534;

// A user who may not open /dev/fuse is told so, not that the image is bad.
// /dev/fuse is made unopenable for them in a mount namespace of the run's own.
TEST(Image, NoAccessToDevFuseIsSaid) {
    SKIP_WITHOUT_IMAGES();
    if (ts::shell("unshare -m true", {}).status != 0)
        GTEST_SKIP() << "no mount namespace of its own can be made here (unshare -m)";
    ts::TempDir disks;
    const std::string image = os2Image(disks, "qcow2");
    ts::ImageRun here;
    giveTo(kNobody, {disks.path(), here.work.path(), here.tmp.path()});
    ts::RunResult r = ts::shell(
        "mknod \"$1/fuse\" c 10 229 && chmod 600 \"$1/fuse\" && "
        "exec unshare -m sh -c 'mount --bind \"$1/fuse\" /dev/fuse && cd \"$2\" && "
        "exec setpriv --reuid 65534 --regid 65534 --clear-groups env TMPDIR=\"$3\" \"$4\" \"$5\" /ON' sh \"$@\"",
        {disks.path(), here.work.path(), here.tmp.path(), ts::imageToolExe(), image});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "tolvane-image: this user cannot open /dev/fuse (permission denied), which the export of the "
                     "image through FUSE needs: give this user read and write access to /dev/fuse, or run "
                     "tolvane-image as root\n");
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
}

// Where neither the kernel's driver nor fusefat can take a volume (JFS here,
// and no root), libguestfs's guestmount does: a JFS disk as OS/2 makes it,
// switched by an ordinary user. In CI libguestfs is installed, and a skip
// there would hide the one path no other test takes: it fails instead.
TEST(Image, JfsSwitchedWithoutRootThroughGuestmount) {
    SKIP_WITHOUT_IMAGES();
    const std::string missing = ts::guestfsMissing();
    if (!missing.empty()) {
        if (std::getenv("CI")) FAIL() << missing << ": CI installs libguestfs-tools, and this case must run there";
        GTEST_SKIP() << missing << ": no guestmount fallback to test";
    }
    ts::TempDir disks;
    const std::string image = disks / "arca.raw";
    ts::makeJfsDisk(image);
    ASSERT_EQ(ts::archiveInGuestDisk(image), ts::archiveImage(0, 3));
    ts::ImageRun here;
    // The user's own runtime directory (the run's lock and record) and
    // libguestfs's cache of its small machine, outside TMPDIR.
    ts::TempDir runtime, cache;
    giveTo(kNobody, {disks.path(), here.work.path(), here.tmp.path(), runtime.path(), cache.path()});
    ts::RunOptions o = here.options();
    o.env.push_back("XDG_RUNTIME_DIR=" + runtime.path());
    o.env.push_back("LIBGUESTFS_CACHEDIR=" + cache.path());
    o.uid = kNobody;
    o.gid = kNobody;
    o.timeoutSeconds = 600;
    ts::RunResult r = ts::runProgram(ts::imageToolExe(), {"--format", "raw", image, "/ON", "/NARC:5"}, o);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ts::resultLines(r), (std::vector<std::string>{kActivated, kFive}));
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::archiveInGuestDisk(image), ts::archiveImage(1, 5));
}

// A mount that fails says why, in the mounting tool's own words, not only
// its last line: here a volume that is only an HPFS superblock, which
// libguestfs's kernel will not mount.
TEST(Image, FailedMountKeepsItsCause) {
    SKIP_WITHOUT_IMAGES();
    const std::string missing = ts::guestfsMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ts::TempDir disks;
    const std::string raw = disks / "hpfs.raw";
    ts::makeRawDisk(raw, ts::os2Disk());
    makeHpfsLook(raw);
    const std::string before = ts::readFile(raw);
    ts::ImageRun here;
    ts::TempDir cache;  // libguestfs's cache of its small machine, outside TMPDIR
    ts::RunOptions o = here.options();
    o.env.push_back("LIBGUESTFS_CACHEDIR=" + cache.path());
    o.timeoutSeconds = 600;
    ts::RunResult r = ts::runProgram(ts::imageToolExe(), {"--via", "guestmount", "--format", "raw", raw, "/ON"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "tolvane-image: cannot mount partition 1 with guestmount (")) << r.err;
    EXPECT_TRUE(has(r.err, "could not be mounted")) << r.err;
    EXPECT_TRUE(has(r.err, "): check the volume in the virtual machine")) << r.err;
    EXPECT_FALSE(has(r.err, "as root")) << r.err;
    EXPECT_EQ(ts::splitLines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(here.leftBehind(), std::vector<std::string>{});
    EXPECT_EQ(ts::readFile(raw), before);
}

}  // namespace
