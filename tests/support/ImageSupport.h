// Virtual machine disk images for runs of tolvane-image: a partitioned raw
// image with a small OS/2 boot volume on a FAT16 partition, made with
// sfdisk, mkfs.fat and mtools, and converted with qemu-img; and what a run
// may have left behind (mounts, exports, FUSE drivers, a C: link).
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace ts {

// The built tolvane-image, beside the built tolvane.
std::string imageToolExe();

// Why images cannot be attached here ("" when they can): no /dev/fuse, not
// root, or a tool missing.
std::string imageSuiteMissing();

// A partition of a disk image, in 512-byte sectors.
struct Partition {
    std::string type;   // the MBR type, as sfdisk takes it ("6", "83")
    long start;
    long sectors;
    bool os2 = false;   // a FAT16 file system holding C:\OS2\BOOT\WPSARCH.DAT
    bool fat = false;   // a FAT16 file system without it (a data volume)
    std::string label = {};  // the FAT volume label, if any
};

// The partitions of the usual disk: one OS/2 FAT16 partition of 10 MiB at 1 MiB.
std::vector<Partition> os2Disk();

// A raw disk image of 16 MiB with these partitions (MBR). Each os2 one holds
// archiveImage(0, 3) as its archive control file.
void makeRawDisk(const std::string& path, const std::vector<Partition>& partitions);

// A whole-disk FAT12 floppy image (1440 KiB, no partition table) holding
// archiveImage(0, 3) as C:\OS2\BOOT\WPSARCH.DAT.
void makeFloppy(const std::string& path);

// Why a JFS volume cannot be made and switched through libguestfs here ("" when
// it can): guestfish, guestmount or mkfs.jfs missing.
std::string guestfsMissing();

// A raw disk image of 64 MiB with one JFS partition (type 35, made with
// mkfs.jfs -O as OS/2 makes it) at sector 2048 holding archiveImage(0, 3) as
// C:\OS2\BOOT\WPSARCH.DAT (written through guestfish).
void makeJfsDisk(const std::string& path);

// The archive control file on the first partition of a raw disk, read back
// through guestfish; "" when it cannot be read.
std::string archiveInGuestDisk(const std::string& raw);

// A loop device attached to a file (losetup), at an offset, until destroyed.
class LoopDevice {
public:
    LoopDevice(const std::string& file, long offset = 0, long sizeLimit = 0);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& device() const { return device_; }  // "" when losetup failed
    const std::string& error() const { return error_; }

private:
    std::string device_, error_;
};

// A FUSE file system that has stopped answering, as a hung sshfs or NFS
// mount does: a small FAT volume through fusefat, a process holding a file
// open on it, then fusefat stopped (SIGSTOP). Every request to it waits
// until it is continued, in the destructor.
class StuckFuse {
public:
    StuckFuse();
    ~StuckFuse();
    StuckFuse(const StuckFuse&) = delete;
    StuckFuse& operator=(const StuckFuse&) = delete;
    bool stuck() const { return stuck_; }  // set up and stopped
    std::string mountPoint() const { return dir_ / "mnt"; }
    // Whether listing the mount point still waits after a few seconds (the
    // listing is then killed): that it really was stuck all along.
    bool stillStuck() const;

private:
    TempDir dir_;
    Child fusefat_, holder_;
    bool stuck_ = false;
};

// The image converted to another format (qemu-img convert -O format).
void convertImage(const std::string& from, const std::string& to, const std::string& format);

// The disk's bytes, whatever the image's format (converted to raw).
std::string rawBytesOf(const std::string& image);

// The archive control file on the partition at this sector, read back from
// the image (converted to raw, read with mcopy); "" when it cannot be read.
std::string archiveInImage(const std::string& image, long startSector);

// A place to run tolvane-image: the working directory with Tolvane.INA
// (driveSettings() and the extra lines) and no C:, and its TMPDIR, which
// the run's own temporary directory goes into.
class ImageRun {
public:
    explicit ImageRun(const std::vector<std::string>& extraSettings = {});
    ~ImageRun();  // takes down whatever a failed run left, before removing anything
    ImageRun(const ImageRun&) = delete;
    ImageRun& operator=(const ImageRun&) = delete;

    RunOptions options() const;  // here, in UTC, with that TMPDIR
    RunResult run(const std::vector<std::string>& args) const;
    Child start(const std::vector<std::string>& args, RunOptions options) const;

    // What the run left: mounts or processes naming its TMPDIR, entries
    // in the TMPDIR, a C: in the working directory. Empty when nothing.
    std::vector<std::string> leftBehind() const;

    std::string state() const;  // the state file's text in the working directory

    TempDir work;
    TempDir tmp;
};

// The processes whose command line holds text, as "pid command".
std::vector<std::string> processesNaming(const std::string& text);

// The pid of a running child of parent whose command name is comm, or -1.
int childNamed(int parent, const std::string& comm);

// How an image is held: by a qemu-storage-daemon, as QEMU holds the image
// of a running machine (its lock), writable or read-only; or only open for
// writing, without a lock, as VirtualBox keeps it.
// Or only open for reading, as a machine started with file.locking=off and
// readonly=on keeps it.
enum class Hold { Writable, ReadOnly, OpenOnly, OpenForReading };

// A process that holds a qcow2 image, until destroyed.
class ImageHolder {
public:
    ImageHolder(const std::string& image, Hold how);
    ~ImageHolder();
    ImageHolder(const ImageHolder&) = delete;
    ImageHolder& operator=(const ImageHolder&) = delete;
    bool holding() const { return holding_; }
    int pid() const { return child_.pid; }

private:
    TempDir dir_;
    Child child_;
    bool holding_ = false;
};

}  // namespace ts
