// tolvane-setup: links a mounted OS/2 boot volume as a drive in the current
// directory and writes the settings file Tolvane.INA there for it.
//
//   tolvane-setup [--drive X:] VOLUME_DIR
//   tolvane-setup --help | -h | --version
//
// The archive control file is the one regular file in the volume's
// OS2\BOOT long enough for both bytes tolvane reads, found as tolvane finds
// files (case ignored, links kept on the drive). The settings file holds
// every row of the settings table, described; it is written beside and
// linked into place, so it is whole or not there, and an existing one is
// never replaced. Neither is an existing drive. A run that fails leaves the
// directory as it found it.
//
// Exit status: 0 written, 1 refused or failed, 2 usage.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Diag.h"
#include "FileKey.h"
#include "Lookup.h"
#include "Numbers.h"
#include "Platform.h"
#include "Settings.h"
#include "Usage.h"

namespace {

const char* const kUsage = "usage: tolvane-setup [--drive X:] VOLUME_DIR\n";

const char* const kHelp =
    "Links the mounted OS/2 boot volume VOLUME_DIR as drive X: (C: unless\n"
    "--drive names another) in the current directory, finds its archive\n"
    "control file in OS2\\BOOT, and writes Tolvane.INA here: the drive, the\n"
    "file's FileKey, a state file, and every trigger's setting at a default,\n"
    "each with a comment. An existing drive or Tolvane.INA is never\n"
    "replaced. Then run tolvane /STATUS here. --version prints the version.\n";

const char* const kProgram = "tolvane-setup";

int refuse(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return 1;
}

void note(const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
}

int usageError(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, why.c_str(), kUsage);
    return 2;
}

int finish() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return refuse(std::string("standard output: ") + std::strerror(errno ? errno : EIO));
    return 0;
}

const SettingRow& row(const char* key) {
    const std::vector<SettingRow>& rows = settingRows();
    return *std::find_if(rows.begin(), rows.end(), [key](const SettingRow& r) { return std::strcmp(r.key, key) == 0; });
}

// What an entry of the current directory is, as a refusal names it: both
// spellings of a drive are looked at, as tolvane takes either.
std::string whatIsThere(const std::string& drive) {
    std::string lower = drive;
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    for (const std::string& name : {drive, lower}) {
        struct stat st;
        if (lstat(name.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlink(name.c_str(), target, sizeof target - 1);
            target[n < 0 ? 0 : n] = '\0';
            return "a symbolic link " + escaped(name.c_str()) + " to " + escaped(target);
        }
        if (S_ISDIR(st.st_mode)) return "a directory " + escaped(name.c_str());
        if (S_ISREG(st.st_mode)) return "a file " + escaped(name.c_str());
        return "an entry " + escaped(name.c_str()) + " that is no directory";
    }
    return "an entry of that name";
}

// The drive link made by this run, removed again when the run fails, and
// only while it still leads where this run made it lead.
struct DriveLink {
    std::string name;
    std::string target;
    bool made = false;
    ~DriveLink() {
        if (!made) return;
        char now[PATH_MAX];
        const ssize_t n = readlink(name.c_str(), now, sizeof now - 1);
        if (n >= 0 && target.compare(0, std::string::npos, now, static_cast<std::size_t>(n)) == 0)
            unlink(name.c_str());
    }
};

struct Found {
    std::string name;
    ULONG size;
};

std::string listed(const std::vector<Found>& files) {
    std::string out;
    for (const Found& f : files) out += "\n  " + escaped(f.name.c_str()) + "  " + std::to_string(f.size) + " bytes";
    return out;
}

bool isAscii(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The archive control file's name in bootDir (an OS/2 path), or "" after a
// refusal was said.
std::string findArchive(const std::string& bootDir, std::uint32_t offset) {
    RtDirectory* dir = nullptr;
    const APIRET rc = rtOpenDirectory(bootDir.c_str(), &dir);
    if (rc != NO_ERROR) {
        refuse("no directory " + shownPath(bootDir.c_str()) + " to find the archive control file in: " +
               errorText(rc) + "; nothing is written");
        return std::string();
    }
    const std::uint64_t needed = std::uint64_t{offset} + 9;
    std::vector<Found> files, candidates;
    DirEntry entry;
    APIRET read;
    while ((read = rtReadDirectory(dir, &entry)) == NO_ERROR) {
        if (entry.kind != EntryKind::file) continue;
        files.push_back({entry.name, entry.size});
        if (entry.size >= needed) candidates.push_back(files.back());
    }
    rtCloseDirectory(dir);
    if (read != ERROR_NO_MORE_FILES) {
        refuse("the directory " + shownPath(bootDir.c_str()) + " cannot be read: " + errorText(read) +
               "; nothing is written");
        return std::string();
    }
    auto byName = [](const Found& a, const Found& b) { return a.name < b.name; };
    std::sort(files.begin(), files.end(), byName);
    std::sort(candidates.begin(), candidates.end(), byName);
    const std::string longEnough = "long enough for the switch byte at " + std::to_string(offset) +
                                   " and the archive count at " + std::to_string(offset + 8) + " (" +
                                   std::to_string(needed) + " bytes or more)";
    if (candidates.empty()) {
        refuse("no file in " + shownPath(bootDir.c_str()) + " is " + longEnough + "; nothing is written" +
               (files.empty() ? std::string("; it holds no file") : ". Its files:" + listed(files)));
        return std::string();
    }
    if (candidates.size() > 1) {
        refuse("several files in " + shownPath(bootDir.c_str()) + " are " + longEnough +
               ", so which is the archive control file cannot be told; nothing is written. They are:" +
               listed(candidates));
        return std::string();
    }
    // A name beyond ASCII is in the host's encoding here, and tolvane reads
    // FileKey in the system's code page.
    if (!isAscii(candidates[0].name)) {
        refuse("the archive control file's name " + escaped(candidates[0].name.c_str()) +
               " holds letters beyond ASCII; make its FileKey with tolvane-filekey from the name in the "
               "system's code page; nothing is written");
        return std::string();
    }
    // Joined into a path, a backslash would be read as a directory's end.
    if (candidates[0].name.find('\\') != std::string::npos) {
        refuse("the archive control file's name " + escaped(candidates[0].name.c_str()) +
               " holds a backslash, which no OS/2 name holds; nothing is written");
        return std::string();
    }
    return candidates[0].name;
}

// The OS/2 path that CONFIG.SYS on the drive sets variable to, its drive
// letter made the linked drive's, or "".
std::string configured(const std::string& drive, const char* variable) {
    const std::string value =
        fnCheckSection((drive + "\\CONFIG.SYS").c_str(), ("SET " + std::string(variable) + "=").c_str());
    if (value.size() < 2 || value[1] != ':') return std::string();
    return drive + value.substr(2);
}

// Says where the profiles that /AUTOINI measures are not where tolvane
// looks first.
void checkProfiles(const std::string& drive) {
    struct Profile {
        const char* variable;
        const char* usual;
        const char* what;
    };
    for (const Profile& p : {Profile{"USER_INI", "\\OS2\\OS2.INI", "user"},
                             Profile{"SYSTEM_INI", "\\OS2\\OS2SYS.INI", "system"}}) {
        const std::string usual = drive + p.usual;
        if (rtKindOf(usual.c_str()) == RT_KIND_REGULAR_FILE) continue;
        const std::string there = configured(drive, p.variable);
        if (!there.empty() && rtKindOf(there.c_str()) == RT_KIND_REGULAR_FILE)
            note("no " + std::string(p.what) + " profile at " + usual + "; CONFIG.SYS names " + there +
                 ": set " + p.variable + "=" + escaped(there.c_str()) + " in tolvane's environment for /AUTOINI");
        else
            note("no " + std::string(p.what) + " profile at " + shownPath(usual.c_str()) + "; set " + p.variable +
                 " in tolvane's environment to the OS/2 path of the " + p.what + " profile for /AUTOINI");
    }
}

// The settings file's text: for each row its description as a comment (no
// "=" in it, so no check mistakes it for a setting), then its line.
std::string settingsText(const std::string& volume, const std::string& drive, const std::string& key) {
    const char* const eol = "\r\n";
    std::string text = std::string("; Tolvane.INA, written by tolvane-setup for the OS/2 volume ") +
                       escaped(volume.c_str()) + ", linked here as drive " + drive + eol +
                       "; Each setting follows the line that says it; a line that is no setting is ignored." + eol;
    for (const SettingRow& r : settingRows()) {
        std::string value = r.fallback ? r.fallback : "";
        if (std::strcmp(r.key, "OSBootDrive") == 0) value = drive;
        if (std::strcmp(r.key, "FileKey") == 0) value = key;
        text += std::string(eol) + "; " + r.key + ": " + r.description + eol;
        if (r.fallback || !value.empty()) text += std::string(r.key) + "=" + value + eol;
        else text += std::string("; (not set)") + eol;
    }
    return text;
}

bool writeAll(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the file whole beside its name, then links it into place, which
// fails where the name is taken meanwhile: it is never replaced.
int writeNew(const char* name, const std::string& text) {
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    const std::string temp = std::string(name) + ".~" + std::to_string(getpid()) + ".new";
    rtHoldStopSignals();
    int err = 0;
    const int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = errno;
    } else {
        if (!writeAll(fd, text) || fsync(fd) != 0) err = errno;
        if (close(fd) != 0 && err == 0) err = errno;
        if (err == 0 && linkat(dir, temp.c_str(), dir, name, 0) != 0) {
            err = errno;
            // A file system without hard links (vfat) may still rename
            // without replacing.
            if ((err == EPERM || err == EOPNOTSUPP) && renameat2(dir, temp.c_str(), dir, name, RENAME_NOREPLACE) == 0)
                err = 0;
        }
        unlinkat(dir, temp.c_str(), 0);
        if (err == 0) fsync(dir);
    }
    close(dir);
    rtReleaseStopSignals();
    return err;
}

int setUp(const std::string& drive, const char* volume) {
    struct stat st;
    if (stat(volume, &st) != 0)
        return refuse("volume directory " + escaped(volume) + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return refuse("volume directory " + escaped(volume) + " is no directory");
    const int settings = rtKindOf(SETTINGS_FILE_NAME);
    if (settings < 0)
        return refuse("cannot tell whether " + shownPath(SETTINGS_FILE_NAME) + " is there: " + std::strerror(errno));
    if (settings != RT_KIND_NOTHING)
        return refuse(shownPath(SETTINGS_FILE_NAME) + " is there already and is never replaced; nothing is written");

    DriveLink link;
    std::string place;
    if (!rtDrivePlace(drive.c_str(), &place, &link.name)) return usageError("no drive " + drive);
    const int kind = rtKindOf(drive.c_str());
    if (kind < 0) return refuse("cannot tell whether drive " + drive + " is in " + place + ": " + std::strerror(errno));
    if (kind != RT_KIND_NOTHING)
        return refuse("drive " + drive + " is in " + place + " already, " + whatIsThere(drive) +
                      "; it is never replaced: remove it, or name another drive with --drive");
    char* real = realpath(volume, nullptr);
    if (!real) return refuse("volume directory " + escaped(volume) + ": " + std::strerror(errno));
    link.target = real;
    std::free(real);
    if (symlink(link.target.c_str(), link.name.c_str()) != 0)
        return refuse(errno == EEXIST ? "drive " + drive + " was made in " + place + " meanwhile, " +
                                            whatIsThere(drive) + "; it is never replaced"
                                      : "cannot link drive " + drive + " in " + place + ": " + std::strerror(errno));
    link.made = true;

    const std::string offsetText = row("FileOffset").fallback;
    const std::uint32_t offset = static_cast<std::uint32_t>(toInt32(offsetText.c_str()));
    const std::string bootDir = row("BootDir").fallback;
    const std::string name = findArchive(drive + bootDir.substr(0, bootDir.size() - 1), offset);
    if (name.empty()) {
        if (rtIsEmptyDirectory(drive.c_str()) == 1)
            note("the volume directory " + escaped(volume) + " is empty: is the volume mounted there?");
        return 1;
    }
    std::string key, why;
    if (!makeFileKey(name, &key, &why))
        return refuse("no FileKey for " + escaped(name.c_str()) + ": " + why + "; nothing is written");

    const std::string text = settingsText(link.target, drive, key);
    if (const int err = writeNew(SETTINGS_FILE_NAME, text))
        return refuse(err == EEXIST ? shownPath(SETTINGS_FILE_NAME) + " was written meanwhile and is not replaced"
                                    : "cannot write " + shownPath(SETTINGS_FILE_NAME) + ": " + std::strerror(err));
    link.made = false;  // kept

    std::printf("Linked drive %s to %s\n", drive.c_str(), escaped(link.target.c_str()).c_str());
    std::printf("Wrote %s for the archive control file %s%s%s\n", SETTINGS_FILE_NAME, drive.c_str(), bootDir.c_str(),
                escaped(name.c_str()).c_str());
    const std::string checkDir = drive + row("CheckDir").fallback;
    if (rtKindOf(checkDir.c_str()) != RT_KIND_DIRECTORY)
        note("no directory " + shownPath(checkDir.c_str()) + "; set CheckDir in " + SETTINGS_FILE_NAME +
             " to the desktop's directory for /AUTOSICO");
    checkProfiles(drive);
    return finish();
}

// "e:" and "E:" name drive E:; anything else is no drive.
bool driveName(const char* text, std::string* drive) {
    const unsigned char letter = static_cast<unsigned char>(text[0]);
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) || text[1] != ':' || text[2] != '\0')
        return false;
    *drive = std::string(1, static_cast<char>(letter & ~0x20)) + ":";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (rtOpenClosedStandardFiles() != 0) return 1;
    rtFailWritesInsteadOfStopping();
    std::string drive = row("OSBootDrive").fallback;
    std::vector<const char*> operands;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (options && std::strcmp(a, "--") == 0) {
            options = false;
        } else if (options && (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0)) {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return finish();
        } else if (options && std::strcmp(a, "--version") == 0) {
            // The version of the program whose settings it writes.
            version();
            return finish();
        } else if (options && (std::strcmp(a, "--drive") == 0 || std::strncmp(a, "--drive=", 8) == 0)) {
            const char* value = a[7] == '=' ? a + 8 : (i + 1 < argc ? argv[++i] : nullptr);
            if (!value) return usageError("--drive needs a drive, such as E:");
            if (!driveName(value, &drive)) return usageError("--drive " + escaped(value) + " is no drive, such as E:");
        } else if (options && a[0] == '-' && a[1] != '\0') {
            return usageError("unknown option " + escaped(a) + " (a directory that begins with - follows --)");
        } else {
            operands.push_back(a);
        }
    }
    if (operands.empty()) return usageError("no volume directory given");
    if (operands.size() > 1) return usageError("one volume directory only");
    if (operands[0][0] == '\0') return usageError("the volume directory is empty");
    return setUp(drive, operands[0]);
}
