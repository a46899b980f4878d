// The systemd units of the boot-time run, installed by `cmake --install` into
// a fresh prefix: systemd-analyze verify takes them, for working directories
// of any spelling, and the check the service runs first refuses a drive that
// leads to no mount point, the empty directory of a volume not mounted.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <unistd.h>

#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Units : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (ts::onPath("cmake").empty()) return;
        const std::string exe = ts::tolvaneExe();
        prefix_ = std::make_unique<ts::TempDir>();
        installed_ = ts::shell("cmake --install \"$1\" --prefix \"$2\"", {exe.substr(0, exe.rfind('/')), prefix_->path()});
    }
    static void TearDownTestSuite() { prefix_.reset(); }

    void SetUp() override {
        if (!prefix_) GTEST_SKIP() << "cmake is not on PATH";
        ASSERT_EQ(installed_.status, 0) << installed_.out << installed_.err;
    }

    static std::string units() { return *prefix_ / "lib/systemd/system"; }
    static std::string service() { return ts::readFile(units() + "/tolvane@.service"); }

    static std::unique_ptr<ts::TempDir> prefix_;
    static ts::RunResult installed_;
};

std::unique_ptr<ts::TempDir> Units::prefix_;
ts::RunResult Units::installed_;

TEST_F(Units, RunTheInstalledProgramQuietlyAtEveryStart) {
    const std::string text = service();
    EXPECT_TRUE(has(text, "\nExecStart=" + *prefix_ / "bin/tolvane --quiet /AUTOTIME /AUTOSICO /AUTOINI\n")) << text;
    EXPECT_TRUE(has(text, "\nWorkingDirectory=%f\n")) << text;
    EXPECT_TRUE(has(text, "\nRequiresMountsFor=%f\n")) << text;
    EXPECT_FALSE(has(text, "\nUser=")) << "the volume's files may belong to anyone";
    const std::string timer = ts::readFile(units() + "/tolvane@.timer");
    EXPECT_TRUE(has(timer, "\nOnBootSec=")) << timer;
    EXPECT_TRUE(has(timer, "\nWantedBy=timers.target\n")) << timer;
    // One run a start: a second run soon after would switch off again what
    // the first switched on before OS/2 has seen it.
    for (const char* other : {"OnCalendar=", "OnUnitActiveSec=", "OnUnitInactiveSec=", "Persistent="})
        EXPECT_FALSE(has(timer, std::string("\n") + other)) << other;
}

// Working directories as systemd-escape --path names them: blanks, dashes,
// a name beyond ASCII.
TEST_F(Units, SystemdAnalyzeVerifiesThem) {
    const std::string analyze = ts::onPath("systemd-analyze"), escape = ts::onPath("systemd-escape");
    if (analyze.empty() || escape.empty())
        GTEST_SKIP() << "systemd-analyze or systemd-escape is not on PATH (Debian package systemd): the units are "
                        "not verified";
    // The manual page it names is looked up below the prefix; the program
    // and /bin/sh must exist.
    const std::vector<std::string> env = {"MANPATH=" + *prefix_ / "share/man", "SYSTEMD_UNIT_PATH=" + units() + ":"};
    ts::RunOptions options;
    options.env = env;
    ts::RunResult files =
        ts::runProgram(analyze, {"verify", units() + "/tolvane@.service", units() + "/tolvane@.timer"}, options);
    if (files.status != 0 && !has(files.err, "tolvane"))
        GTEST_SKIP() << "systemd-analyze verify does not run here: " << files.err;
    EXPECT_EQ(files.status, 0) << files.err;
    EXPECT_EQ(files.err, "");  // an unknown key is only a warning
    for (const char* dir : {"/srv/tolvane", "/root/tolvane", "/srv/OS2 box/tol-vane", "/mnt/Arbeitsoberfl\xc3\xa4" "che"}) {
        ts::RunResult name = ts::runProgram(escape, {"--path", dir}, ts::RunOptions());
        ASSERT_EQ(name.status, 0) << dir << ": " << name.err;
        const std::string instance = "tolvane@" + name.out.substr(0, name.out.size() - 1);
        ts::RunResult r = ts::runProgram(analyze, {"verify", instance + ".service", instance + ".timer"}, options);
        EXPECT_EQ(r.status, 0) << dir << ": " << r.err;
        EXPECT_EQ(r.err, "") << dir;
    }
}

// The README's drop-in that names the volume's mount point, as systemctl
// edit puts it, verified with the unit.
TEST_F(Units, TheReadmesDropInVerifies) {
    const std::string analyze = ts::onPath("systemd-analyze");
    if (analyze.empty())
        GTEST_SKIP() << "systemd-analyze is not on PATH (Debian package systemd): the drop-in is not verified";
    const std::string readme = ts::readFile(std::string(TOLVANE_SOURCE_DIR) + "/README.md");
    const std::string begin = "<!-- systemd drop-in begins -->\n```\n", end = "```\n<!-- systemd drop-in ends -->";
    const std::size_t from = readme.find(begin), to = readme.find(end);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to);
    const std::string dropIn = readme.substr(from + begin.size(), to - from - begin.size());
    EXPECT_NE(dropIn.find("RequiresMountsFor=/mnt/os2\n"), std::string::npos) << dropIn;
    ts::makeDirs(units() + "/tolvane@srv-tolvane.service.d");
    ts::writeFile(units() + "/tolvane@srv-tolvane.service.d/override.conf", dropIn);
    ts::RunOptions options;
    options.env = {"MANPATH=" + *prefix_ / "share/man", "SYSTEMD_UNIT_PATH=" + units() + ":"};
    ts::RunResult r = ts::runProgram(analyze, {"verify", "tolvane@srv-tolvane.service"}, options);
    std::remove((units() + "/tolvane@srv-tolvane.service.d/override.conf").c_str());
    if (r.status != 0 && !has(r.err, "tolvane")) GTEST_SKIP() << "systemd-analyze verify does not run here: " << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

struct DriveCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // name in the working directory, its target
    int status;
    const char* said;  // part of standard error, "" for none
};

void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }

class DriveCheck : public Units, public ::testing::WithParamInterface<DriveCase> {};

// The check before the run, as systemd runs it: the shell command line of
// ExecStartPre= with $$ and %f put as systemd puts them, in the working
// directory, with the real mountpoint(1). "/" is a mount point everywhere;
// EMPTY is a directory that is none.
TEST_P(DriveCheck, RefusesADriveWithNoMountBehindIt) {
    const std::string text = service();
    const std::string key = "\nExecStartPre=/bin/sh -c '";
    const std::size_t from = text.find(key);
    ASSERT_NE(from, std::string::npos) << text;
    const std::size_t begin = from + key.size();
    const std::size_t end = text.find("'\n", begin);
    ASSERT_NE(end, std::string::npos);
    ts::TempDir work, empty;
    std::string script;
    for (std::size_t i = begin; i < end; ++i) {
        if (text.compare(i, 2, "$$") == 0) {
            script += '$';
            ++i;
        } else if (text.compare(i, 2, "%f") == 0) {
            script += work.path();
            ++i;
        } else {
            script += text[i];
        }
    }
    for (const auto& [name, target] : GetParam().links) {
        std::string to = target;
        if (to == "EMPTY") to = empty.path();
        if (to == "GONE") to = work / "gone";
        if (to == "DIR") {
            ts::makeDirs(work / name);
            continue;
        }
        ASSERT_EQ(symlink(to.c_str(), (work / name).c_str()), 0) << name;
    }
    ts::RunResult r = ts::runProgram("/bin/sh", {"-c", script}, ts::RunOptions(work.path()));
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    const std::string said = GetParam().said;
    std::string expected = said;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"WORK", work.path()}, {"EMPTY", empty.path()}})
        for (std::size_t at; (at = expected.find(from)) != std::string::npos;) expected.replace(at, from.size(), to);
    if (said.empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_TRUE(has(r.err, expected)) << r.err << "\nwanted: " << expected;
}

INSTANTIATE_TEST_SUITE_P(
    Units, DriveCheck,
    ::testing::Values(
        DriveCase{"NoDrive", {}, 0, ""},
        DriveCase{"MountedVolume", {{"C:", "/"}}, 0, ""},
        DriveCase{"NoDriveLetter", {{"CD:", "EMPTY"}, {"notes", "EMPTY"}}, 0, ""},
        DriveCase{"VolumeNotMounted", {{"C:", "EMPTY"}}, 1,
                  "drive C: in WORK leads to EMPTY, which is no mount point: mount the OS/2 volume there"},
        DriveCase{"OneOfTwoNotMounted", {{"C:", "/"}, {"e:", "EMPTY"}}, 1, "drive e: in WORK leads to EMPTY"},
        DriveCase{"MountPointGone", {{"C:", "GONE"}}, 1, "drive C: in WORK leads to WORK/gone, which is no mount point"},
        DriveCase{"DirectoryThatIsNoMount", {{"D:", "DIR"}}, 1, "drive D: in WORK leads to WORK/D:, which is no"}),
    [](const ::testing::TestParamInfo<DriveCase>& info) { return std::string(info.param.name); });

}  // namespace
