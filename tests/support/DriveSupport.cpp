#include "DriveSupport.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ts {

std::string crlf(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

std::string todayUtc() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%d.%m.%Y", &tm);
    return text;
}

std::string archiveImage(unsigned char switchByte, unsigned char countByte, std::size_t size) {
    std::string image(size, '\0');
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    if (kSwitchAt < size) image[kSwitchAt] = static_cast<char>(switchByte);
    if (kCountAt < size) image[kCountAt] = static_cast<char>(countByte);
    return image;
}

std::vector<std::string> driveSettings() {
    return {"OSBootDrive=C:", "BootDir=\\OS2\\BOOT\\", "FileKey=" + shiftForward("WPSARCH.DAT"),
            "LogFile=Tolvane.LOG"};
}

ProgramDir::ProgramDir(const std::vector<std::string>& extra) {
    makeDirs(dir / "C:/OS2/BOOT");
    std::vector<std::string> lines = driveSettings();
    lines.insert(lines.end(), extra.begin(), extra.end());
    settings(lines);
}

void ProgramDir::settings(const std::vector<std::string>& lines) const {
    writeFile(dir / "Tolvane.INA", crlf(lines));
}

RunResult ProgramDir::run(const std::vector<std::string>& args, long fileSizeLimit) const {
    RunOptions options(dir.path());
    options.argv0 = "tolvane";
    options.env = {"TZ=UTC"};
    options.fileSizeLimit = fileSizeLimit;
    return runTolvane(args, options);
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

namespace {

bool chattr(const char* flag, const std::string& path) {
    std::string command = std::string("chattr ") + flag + " '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

}  // namespace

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

Unwritable::~Unwritable() {
    if (immutable_) chattr("-i", path_);
    else if (ok_) chmod(path_.c_str(), mode_);
}

}  // namespace ts
