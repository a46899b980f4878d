// Runs that went on not as meant without a word: each now says so on
// standard error with its exit status as it was; and --quiet, which keeps
// standard output for what was asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriveSupport.h"
#include "MessageSupport.h"
#include "ProfileWriter.h"

namespace {

using Lines = std::vector<std::string>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- --quiet ------------------------------------------------------------------

struct QuietCase {
    const char* name;
    Lines args;
    std::string out;  // all of standard output: no banner
    int switchByte;   // afterwards; it is 0 before
    int countByte;    // 3 before
};

TEST(Quiet, PrintsOnlyWhatWasAsked) {
    const QuietCase cases[] = {
        // The boot-time run: it fires on its first run.
        {"the boot-time run", {"/AUTOTIME", "--quiet"}, "", 1, 3},
        {"a direct switch", {"-q", "/ON"}, "", 1, 3},
        {"a count", {"/NARC:5", "/QUIET"}, "", 0, 5},
        {"switched and counted", {"/quiet", "/ON", "/NARC:6", "/OFF"}, "", 0, 6},
        {"the status", {"/STATUS", "--quiet"}, "WPS Archiving is inactive\nOS/2 will hold 3 backups of your WPS\n", 0, 3},
        {"the count asked", {"-q", "/NARC:?"}, "OS/2 will hold 3 backups of your WPS\n", 0, 3},
        {"after a switch", {"-q", "/NARC:4", "/STATUS"}, "WPS Archiving is inactive\nOS/2 will hold 4 backups of your WPS\n",
         0, 4},
        {"rehearsed", {"-q", "/ON", "-n"},
         "would switch archiving on\nwould write state file Tolvane.LOG (host path {dir}/Tolvane.LOG)\n"
         "cannot tell whether the disk and the directory have room for the new state: only writing shows that\n",
         0, 3},
        {"nothing but quiet", {"--quiet"}, "", 0, 3},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive d({"DailySaveIntervall=1"});
        ts::RunResult r = d.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::string out = c.out;
        const std::size_t at = out.find("{dir}");
        if (at != std::string::npos) out.replace(at, 5, ts::realPath(d.dir.path()));
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(d.switchByte(), c.switchByte);
        EXPECT_EQ(d.countByte(), c.countByte);
    }
}

// What a timer runs at boot, quietly: the byte switched and the state
// written as without --quiet, and the explanation still printed when asked.
TEST(Quiet, BootTimeRunRecordsItsState) {
    ts::Drive d({"DailySaveIntervall=1"});
    ts::RunResult r = d.run({"--quiet", "/AUTOTIME"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(d.switchByte(), 1);
    EXPECT_EQ(d.stored("MustSwitchOff"), "True");
    EXPECT_EQ(d.stored("DInitiated"), ts::todayUtc());
    EXPECT_EQ(d.stored("arg01"), "--quiet");

    r = d.run({"/AUTOTIME", "-q", "/EXPLAIN"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("time: ", 0), 0u) << r.out;
    EXPECT_TRUE(has(r.out, "switch: switched off: the previous run had switched on and nothing fired\n")) << r.out;
    EXPECT_EQ(d.switchByte(), 0);
}

// The whole boot-time line of the timer and cron, on a first run (every
// trigger fires) and the next (none does): nothing on standard output.
TEST(Quiet, WholeBootTimeLinePrintsNothing) {
    ts::Drive d({"DailySaveIntervall=1", "FileCountPercent=5", "FileSizePercent=5", "ApplPercent=5", "KeyPercent=5",
                 "KeyValuePercent=5"});
    d.sampleDesktop();
    ts::writeProfile(d.userProfile(), ts::ProfileContent{{"PM_Colors", {{"Background", ts::profileString("0 0 0")}}}});
    const Lines line = {"--quiet", "/AUTOTIME", "/AUTOSICO", "/AUTOINI"};
    ts::RunResult r = d.run(line);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(d.switchByte(), 1);
    EXPECT_EQ(d.stored("MustSwitchOff"), "True");
    EXPECT_NE(d.stored("FileCount"), "0");
    EXPECT_NE(d.stored("ApplSize"), "0");

    r = d.run(line);  // nothing changed: switched off again, quietly
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(d.switchByte(), 0);
    EXPECT_EQ(d.stored("MustSwitchOff"), "False");
}

// Warnings and failures go to standard error as ever, with their status.
TEST(Quiet, WarningsAndFailuresStillSaid) {
    ts::Drive d;
    ts::RunResult r = d.run({"-q", "/AUTOTIM"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Tolvane: ignoring unknown argument /AUTOTIM; did you mean /AUTOTIME?\n");

    ts::removeTree(d.archive());
    r = d.run({"--quiet", "/ON"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Tolvane: ", 0), 0u) << r.err;
}

// ---- Warnings of a run that goes on -------------------------------------------

struct WarnCase {
    const char* name;
    Lines settings;  // in place of the drive's own when not empty
    Lines extra;     // after them
    Lines args;
    std::string warning;  // a part of standard error; "" for none at all
    int status;
};

Lines withoutLogFile() {
    Lines lines = ts::driveSettings();
    lines.pop_back();
    return lines;
}

Lines replaced(const std::string& key, const std::string& line) {
    Lines lines = ts::driveSettings();
    for (std::string& l : lines)
        if (l.rfind(key + "=", 0) == 0) l = line;
    return lines;
}

TEST(Warnings, SaidWithTheStatusUnchanged) {
    const std::string noLog = "LogFile is not set in Tolvane.INA: no state is kept, so each automatic trigger fires "
                              "at every run (set LogFile=Tolvane.LOG)";
    const WarnCase cases[] = {
        {"time trigger without LogFile", withoutLogFile(), {"DailySaveIntervall=1"}, {"/AUTOTIME"}, noLog, 0},
        {"size trigger without LogFile", withoutLogFile(), {"CheckDir=\\DESKTOP"}, {"/autosico"}, noLog, 0},
        {"a direct switch needs no state", withoutLogFile(), {}, {"/ON", "/NARC:4"}, "", 0},
        {"nearly /AUTOTIME", {}, {}, {"/AUTOTIM"},
         "ignoring unknown argument /AUTOTIM; did you mean /AUTOTIME?", 0},
        {"nearly /AUTOSICO", {}, {}, {"/autosic0"},
         "ignoring unknown argument /autosic0; did you mean /AUTOSICO?", 0},
        {"without its slash", {}, {}, {"AUTOINI"}, "ignoring unknown argument AUTOINI; did you mean /AUTOINI?", 0},
        {"nearly /NARC:", {}, {}, {"/NARK:5"}, "ignoring unknown argument /NARK:5; did you mean /NARC:?", 0},
        {"nearly --quiet", {}, {}, {"--quite"}, "ignoring unknown argument --quite; did you mean --quiet?", 0},
        {"nearly /STATUS", {}, {}, {"/STAUTS"}, "ignoring unknown argument /STAUTS; did you mean /STATUS?", 0},
        {"nearly nothing", {}, {}, {"/bogus"}, "ignoring unknown argument /bogus (--help lists the switches)", 0},
        {"a count in words", {}, {}, {"/NARC:five"},
         "/NARC:five: \"five\" is no number from 1 to 9, so 0 is written as the number of archives", 0},
        {"a count too high", {}, {}, {"/NARC:10"},
         "/NARC:10: \"10\" is no number from 1 to 9, so 3 is written as the number of archives", 0},
        {"a count below 1", {}, {}, {"/NARC:-1"},
         "/NARC:-1: \"-1\" is no number from 1 to 9, so 3 is written as the number of archives", 0},
        {"a count rehearsed", {}, {}, {"/NARC:0", "-n"},
         "/NARC:0: \"0\" is no number from 1 to 9, so 0 would be written as the number of archives", 0},
        {"a key with a blank before =", {}, {"BootDir =1"}, {"/ON"},
         "settings file Tolvane.INA, line 5: \"BootDir \" is no setting and is ignored; did you mean BootDir?", 0},
        {"a state file whose name ends in a blank", replaced("LogFile", "LogFile=Tolvane.LOG "), {}, {"/ON"},
         "settings file Tolvane.INA: LogFile=\"Tolvane.LOG \" ends in a blank, which is part of the name", 0},
        {"a watched directory that ends in a blank", {}, {"CheckDir=\\DESKTOP "}, {"/ON"},
         "settings file Tolvane.INA: CheckDir=\"\\DESKTOP \" ends in a blank, which is part of the name", 0},
        {"a key-files list that ends in a blank", {}, {"KeyFile=\\OS2\\KEYS.LST\t"}, {"/ON"},
         "settings file Tolvane.INA: KeyFile=\"\\OS2\\KEYS.LST\\x09\" ends in a blank", 0},
        {"an archive name that ends in a blank", replaced("FileKey", "FileKey=" + ts::shiftForward("WPSARCH.DAT ")), {},
         {"/ON"}, "settings file Tolvane.INA: FileKey decodes to \"WPSARCH.DAT \", a name that ends in a blank", 1},
        {"a host path as LogFile", replaced("LogFile", "LogFile=/tmp/tolvane-never-taken.log"), {}, {"/STATUS"},
         "LogFile=/tmp/tolvane-never-taken.log in Tolvane.INA is taken in the program directory, as every LogFile is: "
         "the state file is /tmp/tolvane-never-taken.log (host path {dir}/tmp/tolvane-never-taken.log); host paths "
         "are not taken",
         0},
    };
    for (const WarnCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive d;
        Lines settings = c.settings.empty() ? ts::driveSettings() : c.settings;
        settings.insert(settings.end(), c.extra.begin(), c.extra.end());
        d.settings(settings);
        ts::makeFiles(d.desk(), 3, 10);
        ts::RunResult r = d.run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string warning = c.warning;
        const std::size_t at = warning.find("{dir}");
        if (at != std::string::npos) warning.replace(at, 5, ts::realPath(d.dir.path()));
        if (warning.empty()) EXPECT_EQ(r.err, "");
        else EXPECT_TRUE(has(r.err, "Tolvane: " + warning)) << r.err;
    }
}

// A misspelt switch is still ignored and the run still recorded, as
// before; the warning is what is new.
TEST(Warnings, NearlyASwitchIsStillIgnored) {
    ts::Drive d({"DailySaveIntervall=1"});
    ts::RunResult r = d.run({"/AUTOTIM"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(d.switchByte(), 0);
    EXPECT_EQ(d.stored("arg01"), "/AUTOTIM");
}

// BootDir with a blank after its closing backslash: the blank is named and
// the fix is to remove it, not to add another backslash.
TEST(Warnings, BlankAfterTheClosingBackslash) {
    ts::Drive d;
    d.settings(replaced("BootDir", "BootDir=\\OS2\\BOOT\\ "));
    ts::RunResult r = d.run({"/ON"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "BootDir=\"\\OS2\\BOOT\\ \" in Tolvane.INA ends in a blank after its closing backslash"))
        << r.err;
    EXPECT_TRUE(has(r.err, "remove the blank: BootDir=\\OS2\\BOOT\\\n")) << r.err;
    EXPECT_FALSE(has(r.err, "lacks its closing backslash")) << r.err;
    EXPECT_EQ(d.switchByte(), 0);
}

// Settings files an editor saved in a form whose keys are not found.
struct FormCase {
    const char* name;
    std::string text;
    const char* warning;
};

std::string utf16(const std::string& text, bool bigEndian, bool bom) {
    std::string out;
    if (bom) out = bigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    for (char c : text) {
        if (bigEndian) out += '\0';
        out += c;
        if (!bigEndian) out += '\0';
    }
    return out;
}

TEST(Warnings, SettingsFileInAnotherForm) {
    const std::string settings = ts::crlf(ts::driveSettings());
    std::string crOnly = settings;
    for (std::size_t at; (at = crOnly.find("\r\n")) != std::string::npos;) crOnly.erase(at + 1, 1);
    const FormCase cases[] = {
        {"UTF-16, little-endian", utf16(settings, false, true), "is in UTF-16, so none of its keys is found"},
        {"UTF-16, big-endian", utf16(settings, true, true), "is in UTF-16, so none of its keys is found"},
        {"UTF-16 without a mark", utf16(settings, false, false), "is in UTF-16, so none of its keys is found"},
        {"CR alone", crOnly, "ends its lines with CR alone"},
    };
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive d;
        ts::writeFile(d.path("Tolvane.INA"), c.text);
        ts::RunResult r = d.run({"/STATUS"});
        EXPECT_EQ(r.status, 1);  // no archive path: its keys were not found
        EXPECT_EQ(r.err.rfind(std::string("Tolvane: settings file Tolvane.INA ") + c.warning, 0), 0u) << r.err;
    }
    // The usual forms say nothing.
    ts::Drive d;
    ts::writeFile(d.path("Tolvane.INA"), "\xEF\xBB\xBF" + settings);
    EXPECT_EQ(d.run({"/STATUS"}).err, "");
}

// ---- Explanations that say only what happened -----------------------------------

// The profile trigger's reset step whose switch could not be written: the
// state is kept, so nothing was stored and nothing switched.
TEST(Explanations, FailedDirectSwitchStoresNothing) {
    const ts::ProfileContent profile = {{"PM_Colors", {{"Background", ts::profileString("0 0 0")}}}};
    for (const bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "rehearsed" : "real");
        ts::Drive d({"ApplPercent=1"});
        ts::writeProfile(d.userProfile(), profile);
        d.previousState({"MustSwitchOff=False"});
        const std::string before = d.state();
        ts::HeldLock other(d.archive());
        ASSERT_TRUE(other.ok());
        Lines args = {"/AUTOINI", "/EXPLAIN"};
        if (dryRun) args.push_back("-n");
        ts::RunResult r = d.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(has(r.out, "all three measures stored")) << r.out;
        EXPECT_FALSE(has(r.out, "would store all three measures")) << r.out;
        EXPECT_TRUE(has(r.out, dryRun ? "profiles: no application list or key list size stored: would fail to switch "
                                        "archiving on directly, so nothing would be stored\n"
                                      : "profiles: no application list or key list size stored: archiving not "
                                        "switched on directly (the switch byte could not be written), so nothing is "
                                        "stored\n"))
            << r.out;
        EXPECT_EQ(d.state(), before);
        EXPECT_EQ(d.switchByte(), 0);
    }
}

}  // namespace
