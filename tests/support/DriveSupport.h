// A program directory for black-box runs: Tolvane.INA, a drive "C:" with the
// archive control file on it, and the state file beside the settings.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "TestSupport.h"

namespace ts {

constexpr std::size_t kSwitchAt = 207;  // the default FileOffset
constexpr std::size_t kCountAt = kSwitchAt + 8;

// The lines joined, each ending in CR LF.
std::string crlf(const std::vector<std::string>& lines);

// Today's date text (dd.mm.yyyy) in UTC, the zone the runs get.
std::string todayUtc();

// An archive control file: every byte but the two has its own value, so a
// stray write anywhere shows.
std::string archiveImage(unsigned char switchByte, unsigned char countByte, std::size_t size = 512);

struct ProgramDir {
    // The settings: the drive, the file name, LogFile=Tolvane.LOG, then extra.
    explicit ProgramDir(const std::vector<std::string>& extra = {});
    // Replaces the settings with exactly these lines.
    void settings(const std::vector<std::string>& lines) const;
    std::string archive() const { return dir / "C:/OS2/BOOT/WPSARCH.DAT"; }
    std::string state() const { return dir / "Tolvane.LOG"; }
    // Runs the program here as "tolvane", in UTC.
    RunResult run(const std::vector<std::string>& args, long fileSizeLimit = -1) const;
    TempDir dir;
};

// The standard settings lines of ProgramDir, for tests that vary them.
std::vector<std::string> driveSettings();

mode_t modeOf(const std::string& path);  // permission bits, -1 when missing

// Makes a file or directory unwritable also for root: without root the
// write bits are removed, as root it is made immutable. ok() is false where
// neither works; the destructor undoes it.
class Unwritable {
public:
    explicit Unwritable(const std::string& path);
    ~Unwritable();
    Unwritable(const Unwritable&) = delete;
    Unwritable& operator=(const Unwritable&) = delete;
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    std::string path_;
    bool ok_ = false;
    bool immutable_ = false;
    mode_t mode_ = 0;
    std::string why_;
};

}  // namespace ts
