// The settings file, read once at start into the settings of the run, and
// the warnings for a file that is nearly right.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Diag.h"
#include "Numbers.h"
#include "Settings.h"

namespace {

template <std::size_t N>
void text(char (&field)[N], const std::string& value) {
    cutText(field, N, value.c_str());
}

template <std::int32_t Settings::*field>
void integer(Settings& s, const std::string& value) {
    s.*field = toInt32(value.c_str());
}

template <std::int32_t Settings::*field>
void percentage(Settings& s, const std::string& value) {
    s.*field = toHundredths(value.c_str());
}

// The state file is named relative to the program directory, which
// logFile holds before the row is taken.
void stateFileName(Settings& s, const std::string& value) {
    if (!fitText(s.logFile, PATH_BUF, s.logFile, value.c_str())) {
        fail("state file path %s%s is longer than %zu characters; no state is kept", s.logFile, value.c_str(),
             PATH_BUF - 1);
        return;
    }
    // A host path reads as an OS/2 path below the program directory.
    if (!value.empty() && value[0] == '/')
        warn("LogFile=%s in %s is taken in the program directory, as every LogFile is: the state file is %s; host "
             "paths are not taken, so name it as an OS/2 path, such as LogFile=Tolvane.LOG",
             value.c_str(), s.iniFile, shownPath(s.logFile).c_str());
}

const std::vector<SettingRow> rows = {
    {"OSBootDrive", [](Settings& s, const std::string& v) { text(s.bootDrive, v); },
     "the drive of the OS/2 boot volume, a link to it in this directory", "C:"},
    {"BootDir", [](Settings& s, const std::string& v) { text(s.bootDir, v); },
     "the directory of the archive control file on the boot drive", "\\OS2\\BOOT\\"},
    {"CheckDir", [](Settings& s, const std::string& v) { completeDrive(s.checkDir, s.bootDrive, v.c_str()); },
     "the directory that /AUTOSICO counts and sizes, on the boot drive", "\\DESKTOP"},
    {"FileKey",
     [](Settings& s, const std::string& v) {
         text(s.archBaseFile, v);
         shiftBack(s.archBaseFile);
     },
     "the archive control file's name, each character raised by its position (tolvane-filekey)", nullptr},
    {"KeyFile", [](Settings& s, const std::string& v) { completeDrive(s.keyFile, s.bootDrive, v.c_str()); },
     "a list of further files, one a line, that /AUTOSICO sizes too", nullptr},
    {"LogFile", stateFileName,
     "the state file, kept from run to run in this directory", "Tolvane.LOG"},
    {"LogFileCopy",
     [](Settings& s, const std::string& v) {
         s.logCopy = static_cast<std::uint32_t>(toInt32(v.c_str()));
         if (s.logCopy > MAX_LOG_COPIES) s.logCopy = MAX_LOG_COPIES;
     },
     "how many numbered copies of the state file are kept, 0 to 9", "3"},
    {"FileOffset",
     [](Settings& s, const std::string& v) {
         s.fileOffset = hasNumber(v.c_str()) ? static_cast<std::uint32_t>(toInt32(v.c_str())) : DEFAULT_FILE_OFFSET;
     },
     "the position of the switch byte; the archive count is 8 bytes further", "207"},
    {"DailySaveIntervall", integer<&Settings::di>,
     "/AUTOTIME fires this many days after the last daily archive; 0 turns it off", "7"},
    {"MonthlySaveIntervall", integer<&Settings::mi>,
     "/AUTOTIME fires this many months after the last monthly archive; 0 turns it off", "0"},
    {"YearlySaveIntervall", integer<&Settings::yi>,
     "/AUTOTIME fires this many years after the last yearly archive; 0 turns it off", "0"},
    {"FileSizePercent", percentage<&Settings::FileSizePercent>,
     "/AUTOSICO fires when the size of the files changed by more than this percentage", "5"},
    {"FileCountPercent", percentage<&Settings::FileCountPercent>,
     "/AUTOSICO fires when the number of entries changed by more than this percentage", "5"},
    {"ApplPercent", percentage<&Settings::ApplPercent>,
     "/AUTOINI fires when the profiles' application list changed by more than this; 0 judges it not", "2"},
    {"KeyPercent", percentage<&Settings::KeyPercent>,
     "/AUTOINI fires when the profiles' key lists changed by more than this; 0 judges it not", "2"},
    {"KeyValuePercent", percentage<&Settings::KeyValuePercent>,
     "/AUTOINI fires when the bytes of the profiles' values changed by more than this; 0 judges it not",
     "2"},
};

// A settings file saved by an editor in a form whose keys the lookup does
// not find as they stand: UTF-16, or lines ended by CR alone.
void warnUnreadableForm(const std::string& text, const char* name) {
    const bool bom = text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') ||
                                          (text[0] == '\xFE' && text[1] == '\xFF'));
    std::size_t evenNuls = 0, oddNuls = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') ++(i % 2 == 0 ? evenNuls : oddNuls);
    const std::size_t evens = (text.size() + 1) / 2, odds = text.size() / 2;
    const bool alternating = odds >= 2 && (evenNuls * 4 >= evens * 3 || oddNuls * 4 >= odds * 3);
    if (bom || alternating) {
        warn("settings file %s is in UTF-16, so none of its keys is found as it stands; save it as plain text "
             "(ASCII, or code page 850)",
             name);
        return;
    }
    if (text.find('\r') != std::string::npos && text.find('\n') == std::string::npos)
        warn("settings file %s ends its lines with CR alone, so it reads as one line and its keys are not found "
             "as they stand; save it with LF or CR LF line ends",
             name);
}

// The settings whose value names a file or a directory: a blank at the end
// is part of the name, and nobody sees it. FileKey's name is the decoded one.
void warnTrailingBlank(const char* key, const std::string& value, const char* iniFile) {
    static const char* const naming[] = {"BootDir", "CheckDir", "KeyFile", "LogFile", "FileKey"};
    bool names = false;
    for (const char* k : naming) names = names || std::strcmp(k, key) == 0;
    if (!names || value.empty()) return;
    std::string name = value;
    if (std::strcmp(key, "FileKey") == 0) {
        char decoded[PATH_BUF];
        cutText(decoded, PATH_BUF, value.c_str());
        shiftBack(decoded);
        name = decoded;
    }
    if (name.empty() || !isBlank(name.back())) return;
    const bool decoded = std::strcmp(key, "FileKey") == 0;
    warn("settings file %s: %s%s\"%s\"%s ends in a blank, which is part of the name; remove it unless the name "
         "really ends so",
         iniFile, key, decoded ? " decodes to " : "=", name.c_str(), decoded ? ", a name that" : "");
}

void choose(ProfilePath& profile, const char* drive, const char* usual) {
    const char* named = std::getenv(profile.variable);
    profile.named = named && *named;
    profile.path = profile.named ? named : std::string(drive[0] != '\0' ? drive : "C:") + usual;
}

}  // namespace

const std::vector<SettingRow>& settingRows() { return rows; }

static_assert(3 - 1 + (VALUE_BUF - 1) < PATH_BUF, "a drive and a looked-up value fit a path");

void completeDrive(char* dst, const char* drive, const char* value) {
    if (value[0] != '\0' && value[1] == ':') drive = "";
    // Only a value longer than any lookup gives can miss; it is refused, not cut.
    if (!fitText(dst, PATH_BUF, drive, value)) dst[0] = '\0';
}

void shiftBack(char* text) {
    for (std::size_t p = 1; text[p - 1] != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(text[p - 1]);
        c = static_cast<unsigned char>(c - static_cast<unsigned char>(p % 256));
        text[p - 1] = static_cast<char>(c);
        if (c == 0) break;
    }
}

void chooseProfiles(Settings& s) {
    choose(s.userIni, s.bootDrive, "\\OS2\\OS2.INI");
    choose(s.systemIni, s.bootDrive, "\\OS2\\OS2SYS.INI");
}

Settings loadSettings(const std::string& directory, bool explaining, bool dryRun, bool quiet) {
    Settings s;
    s.explaining = explaining || dryRun;
    s.dryRun = dryRun;
    s.quiet = quiet;
    if (fitText(s.iniFile, PATH_BUF, directory.c_str(), SETTINGS_FILE_NAME)) {
        cutText(s.logFile, PATH_BUF, directory.c_str());
        s.text = readTextCopy(s.iniFile);
        warnUnreadableForm(s.text.text, s.iniFile);
        checkSettingsText(s.text.text, s.iniFile);
    } else {
        fail("program directory %s is too long for its settings file (at most %zu characters); no settings are read",
             directory.c_str(), PATH_BUF - 1);
    }
    for (const SettingRow& row : rows) {
        const std::string value = fnCheckSectionWithEqual(s.text, row.key);
        warnTrailingBlank(row.key, value, s.iniFile);
        row.take(s, value);
    }
    chooseProfiles(s);
    if (!fitText(s.archBaseFName, PATH_BUF, s.bootDrive, s.bootDir, s.archBaseFile)) {
        fail("archive control file path %s%s%s is longer than %zu characters; nothing is switched", s.bootDrive,
             s.bootDir, s.archBaseFile, PATH_BUF - 1);
        s.archBaseFName[0] = '\0';
    }
    return s;
}

// Settings that are nearly right: a key the loader would never find
// (DailySaveInterval= keeps the time trigger silent for ever, Logfile=
// keeps no state), and a setting given twice, of which the first counts.
namespace {

// The setting that key nearly is, or null.
const char* nearlySetting(const std::string& key) {
    std::vector<const char*> keys;
    for (const SettingRow& row : settingRows()) keys.push_back(row.key);
    return nearlyOneOf(key, keys);
}

}  // namespace

void checkSettingsText(const std::string& text, const char* name) {
    const std::vector<SettingRow>& rows = settingRows();
    std::vector<std::size_t> firstLine(rows.size(), 0);
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // The loader reads "Key=": the key is all before the first "=".
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string key = line.substr(0, eq);
        bool isSetting = false;
        for (std::size_t k = 0; k < firstLine.size(); ++k) {
            if (key != rows[k].key) continue;
            isSetting = true;
            if (firstLine[k] == 0) firstLine[k] = lineNumber;
            else
                warn("settings file %s, line %zu: %s is set again; line %zu set it first, and the first counts", name,
                     lineNumber, rows[k].key, firstLine[k]);
        }
        if (isSetting) continue;
        if (const char* setting = nearlySetting(key))
            warn("settings file %s, line %zu: \"%s\" is no setting and is ignored; did you mean %s?", name,
                 lineNumber, key.c_str(), setting);
    }
}
