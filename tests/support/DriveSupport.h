// A program directory for black-box runs: Tolvane.INA, a drive "C:" with the
// archive control file on it, and the state file beside the settings.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "TestSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVANE_SANITIZED 1
#endif
#endif

namespace ts {

constexpr std::size_t kSwitchAt = 207;  // the default FileOffset
constexpr std::size_t kCountAt = kSwitchAt + 8;

// The lines joined, each ending in CR LF.
std::string crlf(const std::vector<std::string>& lines);

// A state file's text: the header box unless the lines begin with it, then
// the lines, each ending in CR LF.
std::string stateText(const std::vector<std::string>& lines);

// Today's date text (dd.mm.yyyy) in UTC, the zone the runs get.
std::string todayUtc();
// The date text of today plus the given number of days, in UTC.
std::string dateUtc(int daysFromToday);

// Runs a scenario until it runs within one UTC day, so that "today" is the
// date the test computed; a midnight in between would move it under the
// scenario, which must therefore set up everything afresh. Returns that day.
template <class Scenario>
std::string onOneDay(Scenario scenario) {
    for (;;) {
        const std::string today = todayUtc();
        scenario();
        if (todayUtc() == today) return today;
    }
}

// An archive control file: every byte but the two has its own value, so a
// stray write anywhere shows.
std::string archiveImage(unsigned char switchByte, unsigned char countByte, std::size_t size = 512);

// The standard settings lines of Drive, for tests that vary them.
std::vector<std::string> driveSettings();

// CheckDir=\DESKTOP (Drive::desk()), then the extra lines: settings that
// watch the drive's desktop.
std::vector<std::string> watchingDesk(const std::vector<std::string>& extra = {});

// The program directory of a black-box run, beside an OS/2 drive C: (the
// directory "C:" in it):
//   Tolvane.INA              driveSettings(), then the extra lines given
//   C:/OS2/BOOT/WPSARCH.DAT  archiveImage(0, 3), mode 0644
//   C:/DESKTOP               an empty directory to watch (CheckDir=\DESKTOP)
// The state file Tolvane.LOG is there only once a run or the test writes it.
class Drive {
public:
    explicit Drive(const std::vector<std::string>& extraSettings = {});

    // The host path of rel inside the program directory ("C:/OS2/OS2.INI").
    std::string path(const std::string& rel) const { return dir / rel; }
    std::string archive() const { return path("C:/OS2/BOOT/WPSARCH.DAT"); }
    std::string statePath() const { return path("Tolvane.LOG"); }
    std::string userProfile() const { return path("C:/OS2/OS2.INI"); }
    std::string systemProfile() const { return path("C:/OS2/OS2SYS.INI"); }
    std::string desk() const { return path("C:/DESKTOP"); }

    // Replaces the settings file with exactly these lines (CR LF).
    void settings(const std::vector<std::string>& lines) const;
    // Writes a previous run's state file with these lines (CR LF), after
    // the header box unless they begin with it.
    void previousState(const std::vector<std::string>& lines) const;
    // A sample desktop for whole runs: C:/DESKTOP/readme.txt (1234 bytes),
    // C:/DESKTOP/Folder/a.dat (77) and Folder/Inner/b.dat (5000), the user
    // profile C:/OS2/OS2.INI (300 bytes that are no profile), and the
    // key-files list C:/OS2/KEYFILES.LST naming OS2.INI and readme.txt;
    // CheckDir=\DESKTOP and KeyFile=\OS2\KEYFILES.LST join the settings.
    void sampleDesktop() const;

    std::string state() const;                         // the state file's text, "" when missing
    std::string stored(const std::string& key) const;  // a value of it, "" when absent
    std::string archiveBytes() const;
    int byteAt(std::size_t at) const;  // -1 past the end
    int switchByte() const { return byteAt(kSwitchAt); }
    int countByte() const { return byteAt(kCountAt); }

    // Runs the program here as "tolvane", in UTC, the profiles where OS/2
    // keeps them (USER_INI and SYSTEM_INI empty) unless options.env says
    // otherwise; options.cwd and options.argv0 are taken when given.
    RunResult run(const std::vector<std::string>& args, RunOptions options = RunOptions()) const;
    Child start(const std::vector<std::string>& args, RunOptions options = RunOptions(), bool capture = true) const;
    // The options of such a run: here, in UTC, the default profiles.
    RunOptions here(RunOptions options) const;

    TempDir dir;
};

// The smallest address space (RLIMIT_AS, in steps of 1 MiB up to 256 MiB)
// in which a run with these arguments ends well, plus one MiB; -1 where
// none does. Sanitizers reserve far more than any such limit allows.
long addressSpaceThatRuns(const Drive& drive, const std::vector<std::string>& args);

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
