/*
 * Builds a program directory on disk, runs the program in it and reads back what the run left
 * there. Free functions make the texts and bytes, and the Drive constructor writes the starting
 * files from them. A test may then add a previous state or a sample desktop before run() or
 * start(), which both take their options through here(). The queries read the files afresh on each
 * call, so they show the latest run.
 */
#include "DriveSupport.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ts {

std::string crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

std::string todayUtc() { return dateUtc(0); }

std::string dateUtc(int daysFromToday) {
    // Whole days of 86400 seconds are exact here because UTC has no clock changes.
    std::time_t t = std::time(nullptr) + static_cast<std::time_t>(daysFromToday) * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%d.%m.%Y", &tm);
    return text;
}

std::string archiveImage(unsigned char switchByte, unsigned char countByte, std::size_t size) {
    std::string image(size, '\0');
    // As 7 is odd, a value comes back only after 256 bytes: bytes 0, 1 and 2 hold 3, 10 and 17,
    // and byte 256 holds 3 again.
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    // A short image goes without the bytes it has no room for: with size 210 the switch byte at
    // 207 is set and the count byte at 215 is not.
    if (kSwitchAt < size) image[kSwitchAt] = static_cast<char>(switchByte);
    if (kCountAt < size) image[kCountAt] = static_cast<char>(countByte);
    return image;
}

// These values must agree with archive() and statePath(), which spell out the same places as host
// paths.
std::vector<std::string> driveSettings() {
    return {"OSBootDrive=C:", "BootDir=\\OS2\\BOOT\\", "FileKey=" + shiftForward("WPSARCH.DAT"),
            "LogFile=Tolvane.LOG"};
}

std::vector<std::string> watchingDesk(const std::vector<std::string>& extra) {
    std::vector<std::string> lines = {"CheckDir=\\DESKTOP"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

Drive::Drive(const std::vector<std::string>& extraSettings) {
    makeDirs(path("C:/OS2/BOOT"));
    makeDirs(desk());
    writeFile(archive(), archiveImage(0, 3));
    std::vector<std::string> lines = driveSettings();
    // An extra line that repeats a standard key is added beside it, not in its place; settings()
    // replaces the whole file.
    lines.insert(lines.end(), extraSettings.begin(), extraSettings.end());
    settings(lines);
}

void Drive::settings(const std::vector<std::string>& lines) const { writeFile(path("Tolvane.INA"), crlf(lines)); }

// A state file that a run wrote begins with the header box; a file that
// does not is no state file and stops the run.
std::string stateText(const std::vector<std::string>& lines) {
    std::vector<std::string> all = lines;
    // Only the first line is compared, so lines that start like the header box must bring all of
    // it. No lines at all give the box alone.
    if (all.empty() || all.front() != stateHeader().front())
        all.insert(all.begin(), stateHeader().begin(), stateHeader().end());
    return crlf(all);
}

void Drive::previousState(const std::vector<std::string>& lines) const { writeFile(statePath(), stateText(lines)); }

void Drive::sampleDesktop() const {
    makeDirs(desk() + "/Folder/Inner");
    writeFile(desk() + "/readme.txt", std::string(1234, 'r'));
    writeFile(desk() + "/Folder/a.dat", std::string(77, 'a'));
    writeFile(desk() + "/Folder/Inner/b.dat", std::string(5000, 'b'));
    writeFile(userProfile(), std::string(300, 'u'));
    writeFile(path("C:/OS2/KEYFILES.LST"), crlf({"12345678OS2.INI", "12345678C:\\DESKTOP\\readme.txt"}));
    // Appends to the settings already there, so a later settings() call drops both lines again.
    writeFile(path("Tolvane.INA"), readFile(path("Tolvane.INA")) + crlf(watchingDesk({"KeyFile=\\OS2\\KEYFILES.LST"})));
}

std::string Drive::state() const { return readFile(statePath()); }

std::string Drive::stored(const std::string& key) const { return stateValue(state(), key); }

std::string Drive::archiveBytes() const { return readFile(archive()); }

int Drive::byteAt(std::size_t at) const {
    const std::string bytes = archiveBytes();
    // The cast keeps bytes from 0x80 up positive, so -1 can only mean past the end.
    return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : -1;
}

RunOptions Drive::here(RunOptions options) const {
    if (options.cwd.empty()) options.cwd = dir.path();
    // Without a backslash in the name, the program takes its current directory as the program
    // directory, hence cwd above.
    if (options.argv0.empty()) options.argv0 = "tolvane";
    for (const char* fallback : {"TZ=UTC", "USER_INI=", "SYSTEM_INI="}) {
        // The name keeps its "=", so "TZ=CET" from the caller replaces the default while "TZX=1"
        // does not.
        const std::string name = std::string(fallback).substr(0, std::string(fallback).find('=') + 1);
        bool given = false;
        for (const std::string& e : options.env) given = given || e.compare(0, name.size(), name) == 0;
        if (!given) options.env.push_back(fallback);
    }
    return options;
}

RunResult Drive::run(const std::vector<std::string>& args, RunOptions options) const {
    return runTolvane(args, here(std::move(options)));
}

Child Drive::start(const std::vector<std::string>& args, RunOptions options, bool capture) const {
    return startProgram(tolvaneExe(), args, here(std::move(options)), capture);
}

long addressSpaceThatRuns(const Drive& drive, const std::vector<std::string>& args) {
    // Each try is a full run on the same drive, so its changes carry over to the next. If 40 MiB
    // is the first limit that works, the result is 41 MiB.
    for (long mib = 2; mib <= 256; ++mib) {
        RunOptions o;
        o.addressSpaceLimit = mib << 20;
        if (drive.run(args, o).status == 0) return (mib + 1) << 20;
    }
    return -1;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    // Drops the file type bits, so no real mode can equal the -1 of a missing path.
    return st.st_mode & 07777;
}

namespace {

bool chattr(const char* flag, const std::string& path) {
    std::string command = std::string("chattr ") + flag + " '" + path + "' 2>/dev/null";
    // A missing chattr command or a file system that refuses the flag gives a nonzero status,
    // hence false.
    return std::system(command.c_str()) == 0;
}

}  // namespace

// The mode is read before it is changed, because the destructor puts it back: 0644 becomes 0444
// and then 0644 again.
Unwritable::Unwritable(const std::string& path) : path_(path), mode_(modeOf(path)) {
    if (geteuid() != 0) {
        ok_ = chmod(path.c_str(), mode_ & ~static_cast<mode_t>(0222)) == 0;
        if (!ok_) why_ = "cannot remove the write bits of " + path;
        return;
    }
    // Root writes whatever the mode says; only the immutable flag stops it.
    immutable_ = chattr("+i", path);
    ok_ = immutable_;
    if (!ok_) why_ = "running as root and chattr +i does not work on " + path;
}

// Undoes only what the constructor achieved. Declare the object after the Drive it acts on, so
// that it is destroyed first, while the path still exists.
Unwritable::~Unwritable() {
    if (immutable_) chattr("-i", path_);
    else if (ok_) chmod(path_.c_str(), mode_);
}

}  // namespace ts
