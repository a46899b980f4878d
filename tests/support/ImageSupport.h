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
};

// The partitions of the usual disk: one OS/2 FAT16 partition of 10 MiB at 1 MiB.
std::vector<Partition> os2Disk();

// A raw disk image of 16 MiB with these partitions (MBR). Each os2 one holds
// archiveImage(0, 3) as its archive control file.
void makeRawDisk(const std::string& path, const std::vector<Partition>& partitions);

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
enum class Hold { Writable, ReadOnly, OpenOnly };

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
