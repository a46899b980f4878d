// The README's walkthrough of a real installation, followed as written: its
// Tolvane.INA and its FileKey command on a drive, /STATUS and /NARC:? first,
// then the triggers, each of which must react to a change on its next run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriveSupport.h"
#include "ProfileWriter.h"
#include "ToolSupport.h"

namespace {

// The fenced block between the README's two marker comments.
std::string block(const std::string& readme, const std::string& what) {
    const std::string begin = "<!-- " + what + " begins -->\n```\n";
    const std::string end = "```\n<!-- " + what + " ends -->";
    const std::size_t from = readme.find(begin);
    const std::size_t to = readme.find(end);
    if (from == std::string::npos || to == std::string::npos || to < from) return std::string();
    return readme.substr(from + begin.size(), to - from - begin.size());
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

const ts::ProfileContent kUserProfile = {
    {"PM_Workplace", {{"Version", ts::profileString("4.52")}, {"Folder", ts::profileString("<WP_DESKTOP>")}}},
    {"PM_Colors", {{"Background", ts::profileString("0 128 128")}}},
};

class Readme : public ::testing::Test {
protected:
    void SetUp() override {
        readme = ts::readFile(std::string(TOLVANE_SOURCE_DIR) + "/README.md");
        ASSERT_FALSE(readme.empty());
        // What a desktop holds: files with bytes, and both profiles.
        ts::makeFiles(d.desk(), 20, 1000);
        ts::writeProfile(d.userProfile(), kUserProfile);
        ts::writeProfile(d.systemProfile(), ts::ProfileContent{{"PM_SystemFonts", {{"Default", ts::profileString("Helv")}}}});
    }

    ts::RunResult run(const std::vector<std::string>& args) const {
        ts::RunResult r = d.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r;
    }

    // The triggers as the README runs them, and the switch byte they leave.
    int triggers(const char* what) const {
        SCOPED_TRACE(what);
        run({"/AUTOTIME", "/AUTOSICO", "/AUTOINI"});
        return d.switchByte();
    }

    std::string readme;
    ts::Drive d;
};

TEST_F(Readme, WalkthroughSwitchesAndEveryTriggerReacts) {
    const std::string settings = block(readme, "Tolvane.INA");
    const std::string fileKeyCommand = block(readme, "FileKey line");
    ASSERT_NE(settings, "") << "the README's Tolvane.INA between its markers";
    ASSERT_NE(fileKeyCommand, "") << "the README's FileKey command between its markers";
    for (const char* step : {"ln -s /mnt/os2 C:", "tolvane /STATUS", "tolvane '/NARC:?'",
                             "tolvane /AUTOTIME /AUTOSICO /AUTOINI"})
        EXPECT_NE(readme.find(step), std::string::npos) << step;

    // Step 2: the settings as printed, then the FileKey line made as the
    // README makes it, by the shell and tolvane-filekey.
    ts::writeFile(d.path("Tolvane.INA"), settings);
    ts::RunOptions shell(d.dir.path());
    shell.env = {"PATH=" + directoryOf(ts::filekeyExe()) + ":/usr/bin:/bin"};
    ts::RunResult made = ts::runProgram("/bin/sh", {"-c", fileKeyCommand}, shell);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(ts::readFile(d.path("Tolvane.INA")), settings + "FileKey=" + ts::shiftForward("WPSARCH.DAT") + "\r\n");

    // Step 3: the checks, which change nothing.
    EXPECT_EQ(ts::resultLines(run({"/STATUS"})),
              (std::vector<std::string>{"WPS Archiving is inactive", "OS/2 will hold 3 backups of your WPS"}));
    EXPECT_EQ(ts::resultLines(run({"/NARC:?"})), std::vector<std::string>{"OS/2 will hold 3 backups of your WPS"});
    EXPECT_EQ(d.archiveBytes(), ts::archiveImage(0, 3));

    // Step 4: on at the first run, off at the next quiet one.
    EXPECT_EQ(triggers("first run"), 1);
    EXPECT_EQ(d.stored("MustSwitchOff"), "True");
    EXPECT_EQ(ts::resultLines(run({"/STATUS"})),
              (std::vector<std::string>{"WPS Archiving is active", "OS/2 will hold 3 backups of your WPS"}));
    EXPECT_EQ(triggers("nothing changed"), 0);
    EXPECT_EQ(d.stored("MustSwitchOff"), "False");

    // Each trigger on its own change: on in that run, off in the next.
    const std::string countBefore = d.stored("FileCount");
    ts::makeFiles(d.desk() + "/New", 10, 1000);
    EXPECT_EQ(triggers("the desktop tree grew"), 1);
    EXPECT_NE(d.stored("FileCount"), countBefore) << "/AUTOSICO fired";
    EXPECT_EQ(triggers("quiet after /AUTOSICO"), 0);

    const std::string applBefore = d.stored("ApplSize");
    ts::ProfileContent changed = kUserProfile;
    changed.push_back({"WPS_NewFolder", {{"Title", ts::profileString("Projects")}}});
    ts::writeProfile(d.userProfile(), changed);
    EXPECT_EQ(triggers("a profile changed"), 1);
    EXPECT_NE(d.stored("ApplSize"), applBefore) << "/AUTOINI fired";
    EXPECT_EQ(triggers("quiet after /AUTOINI"), 0);

    // A week passes: the last daily archive lies 8 days back.
    std::string state = d.state();
    const std::string today = "DInitiated=" + d.stored("DInitiated");
    state.replace(state.find(today), today.size(), "DInitiated=" + ts::dateUtc(-8));
    ts::writeFile(d.statePath(), state);
    EXPECT_EQ(triggers("a week passed"), 1);
    EXPECT_NE(d.stored("DInitiated"), ts::dateUtc(-8)) << "/AUTOTIME fired";
    EXPECT_EQ(triggers("quiet after /AUTOTIME"), 0);

    // Nothing but the two bytes changed, and LogFileCopy=3 keeps three copies.
    std::string expected = ts::archiveImage(0, 3);
    EXPECT_EQ(d.archiveBytes(), expected);
    for (const char* copy : {"Tolvane.LO1", "Tolvane.LO2", "Tolvane.LO3"}) EXPECT_TRUE(ts::exists(d.path(copy))) << copy;
    EXPECT_FALSE(ts::exists(d.path("Tolvane.LO4")));
}

}  // namespace
