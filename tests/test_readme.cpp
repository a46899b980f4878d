// The README's walkthrough of a real installation, followed as written: its
// Tolvane.INA and its FileKey command on a drive, /STATUS and /NARC:? first,
// then the triggers, each of which must react to a change on its next run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriveSupport.h"
#include "FatSupport.h"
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

// The lines that run it unattended: cron's names the program in full and
// keeps standard output quiet, as the manual's does; systemd's enables the
// shipped timer for a working directory; the libvirt steps copy files the
// install puts where they say, and name a guest as the example
// configuration does.
TEST_F(Readme, UnattendedRunsAreQuietAndNameWhatIsInstalled) {
    const std::string cron = "15 6 * * *  cd \"$HOME/tolvane\" && /usr/bin/tolvane --quiet /AUTOTIME /AUTOSICO /AUTOINI";
    EXPECT_NE(readme.find("    " + cron + "\n"), std::string::npos) << cron;
    EXPECT_NE(ts::readFile(std::string(TOLVANE_SOURCE_DIR) + "/man/tolvane.1").find(
                  "15 6 * * *  cd \"$HOME/tolvane\" && /usr/bin/tolvane \\-\\-quiet /AUTOTIME /AUTOSICO /AUTOINI\n"),
              std::string::npos);
    EXPECT_NE(readme.find("    systemctl enable --now tolvane@$(systemd-escape --path /srv/tolvane).timer\n"),
              std::string::npos);
    EXPECT_TRUE(ts::exists(std::string(TOLVANE_SOURCE_DIR) + "/packaging/systemd/tolvane@.timer"));

    const std::string steps = block(readme, "libvirt hook");
    ASSERT_NE(steps, "") << "the README's libvirt hook block between its markers";
    const std::string exe = ts::tolvaneExe();
    ts::TempDir prefix;
    ts::RunResult r = ts::shell("cmake --install \"$1\" --prefix \"$2\"", {directoryOf(exe), prefix.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string docs = "/usr/share/doc/tolvane/";
    int named = 0;
    for (std::size_t at = steps.find(docs); at != std::string::npos; at = steps.find(docs, at + 1), ++named) {
        const std::string rel = steps.substr(at + 5, steps.find_first_of(" \n", at) - at - 5);
        EXPECT_TRUE(ts::exists(prefix / rel)) << rel;
    }
    EXPECT_EQ(named, 3) << steps;
    const std::string guest = "arcaos  vda  /var/lib/tolvane/arcaos  --quiet /AUTOTIME /AUTOSICO /AUTOINI\n";
    EXPECT_NE(readme.find("    " + guest), std::string::npos);
    EXPECT_NE(ts::readFile(std::string(TOLVANE_SOURCE_DIR) + "/packaging/examples/libvirt-hook.conf").find("\n#" + guest),
              std::string::npos);
}

// The disk image section, followed as written on a partitioned raw image
// with a FAT16 partition: mounted (by the kernel's vfat or fusefat),
// switched, unmounted, and its bytes checked as the README checks them.
TEST_F(Readme, DiskImageSectionSwitchesTheImage) {
    const std::string unavailable = ts::FatVolume::unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << "no FAT file system through FUSE: " << unavailable;
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    ASSERT_NE(readme.find("## Switching a virtual machine's disk image\n"), std::string::npos);
    std::string script;
    for (const char* what : {"disk image mount", "disk image switch", "disk image unmount", "disk image check"}) {
        const std::string commands = block(readme, what);
        ASSERT_NE(commands, "") << "the README's " << what << " block between its markers";
        script += commands;
    }
    ts::FatVolume image(24, true);
    image.makeDirs("OS2/BOOT");
    image.put("OS2/BOOT/WPSARCH.DAT", ts::archiveImage(0, 3));
    if (!image.ok()) GTEST_SKIP() << image.why();

    ts::TempDir mnt;
    ts::removeTree(d.path("C:"));  // the README links it
    ts::RunOptions shell(d.dir.path());
    shell.env = {"IMG=" + image.image(), "MNT=" + mnt.path(),
                 "PATH=" + directoryOf(ts::tolvaneExe()) + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    ts::RunResult r = ts::runProgram("/bin/sh", {"-c", script}, shell);
    // Whatever failed, nothing stays mounted or attached.
    ts::runProgram("/bin/sh", {"-c", "mountpoint -q \"$1\" && { fusermount -u \"$1\" || umount \"$1\"; }; "
                                     "losetup -j \"$2\" -O NAME -n | xargs -r -n 1 losetup -d",
                                     "sh", mnt.path(), image.image()},
                   ts::RunOptions());
    if (r.status != 0 && r.err.find("losetup") != std::string::npos && r.out.find("WPS Archiving") == std::string::npos)
        GTEST_SKIP() << "no loop device here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("WPS Archiving is inactive\nOS/2 will hold 3 backups of your WPS\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("WPS Archiving activated\n"), std::string::npos) << r.out;
    // od's line: the position, the switch byte, seven bytes, the count byte.
    const std::string image1 = ts::archiveImage(1, 3);
    std::string line = "0000207";
    for (std::size_t i = 207; i < 216; ++i) {
        const std::string n = std::to_string(static_cast<unsigned char>(image1[i]));
        line += std::string(4 - n.size(), ' ') + n;
    }
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(image.get("OS2/BOOT/WPSARCH.DAT"), image1);
}

}  // namespace
