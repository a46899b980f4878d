// The settings of a run: the settings file Tolvane.INA in the program
// directory, read once at start, and the paths composed from it. One value,
// passed by const reference to every room that needs a setting; nothing
// changes it after the load. The field names are the variables' names of
// the original, so that each rule can be found by them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Lookup.h"
#include "Text.h"

constexpr const char* SETTINGS_FILE_NAME = "Tolvane.INA";
constexpr std::uint32_t DEFAULT_FILE_OFFSET = 207;
constexpr std::uint32_t MAX_LOG_COPIES = 9;

// One of the profile pair: an OS/2 path, and whether its environment
// variable named it (a default that names nothing is no one's slip).
struct ProfilePath {
    std::string path;
    const char* variable;  // USER_INI or SYSTEM_INI
    bool named = false;
};

struct Settings {
    // Taken from the command line before the load: they change how the run
    // reports, not what it decides.
    bool explaining = false;  // /EXPLAIN, and /DRYRUN
    bool dryRun = false;      // /DRYRUN: decides and says, changes nothing
    bool quiet = false;       // --quiet: no banner, no result lines of a switch

    char iniFile[PATH_BUF] = "";        // the settings file: the program directory and Tolvane.INA
    char logFile[PATH_BUF] = "";        // the state file: the program directory and LogFile
    char bootDrive[3] = "";             // OSBootDrive
    char bootDir[PATH_BUF] = "";        // BootDir
    char checkDir[PATH_BUF] = "";       // CheckDir, the drive completed
    char keyFile[PATH_BUF] = "";        // KeyFile, the drive completed
    char archBaseFile[PATH_BUF] = "";   // FileKey, shifted back
    char archBaseFName[PATH_BUF] = "";  // bootDrive, bootDir and archBaseFile joined
    std::uint32_t logCopy = 0;          // LogFileCopy, 0 to 9
    std::uint32_t fileOffset = DEFAULT_FILE_OFFSET;
    std::int32_t di = 0, mi = 0, yi = 0;  // the intervals: days, months, years
    // The thresholds, in hundredths of a percent.
    std::int32_t FileSizePercent = 0;
    std::int32_t FileCountPercent = 0;
    std::int32_t ApplPercent = 0;
    std::int32_t KeyPercent = 0;
    std::int32_t KeyValuePercent = 0;

    ProfilePath userIni{"", "USER_INI"};
    ProfilePath systemIni{"", "SYSTEM_INI"};

    TextCopy text;  // the settings file as read, for the messages that quote it
};

// One setting: its key in the file and how its value is taken. The loader,
// the check of the file and the manual's list follow this table in its
// order; a new setting is one row. tolvane-setup writes each row as its
// description, a comment line (so it holds no "="), then key=fallback;
// where fallback is null the setting is described and left unset.
struct SettingRow {
    const char* key;
    void (*take)(Settings& settings, const std::string& value);
    const char* description;
    const char* fallback;  // what a new settings file holds; the volume's own facts replace some
};
const std::vector<SettingRow>& settingRows();

// The settings of a run whose program directory is given (the invocation
// path up to its last backslash). A directory too long for its paths is
// reported, and then no settings are read.
Settings loadSettings(const std::string& programDirectory, bool explaining, bool dryRun, bool quiet = false);

// The settings file's own text, read again from the load: a warning for
// each line whose key is nearly a setting, and for each setting given
// twice. name is how the warnings name the file.
void checkSettingsText(const std::string& text, const char* name);

// USER_INI and SYSTEM_INI where set, else OS2\OS2.INI and OS2\OS2SYS.INI
// on the boot drive (C: when OSBootDrive is not set), as OS/2 finds them.
void chooseProfiles(Settings& settings);

// dst: a path buffer; value: a looked-up value, which always fits with a drive.
void completeDrive(char* dst, const char* drive, const char* value);
void shiftBack(char* text);
