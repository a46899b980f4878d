// The Debian package of `make package`, made by CPack from this build into a
// temporary directory once for the suite: its fields, its files, what
// lintian says of it, and its programs at work when unpacked into a root of
// their own.
#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

#include "DriveSupport.h"
#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

// Builds the Debian package once with CPack, unpacks it into a temporary root and checks the
// result with dpkg-deb, gzip, bash and lintian. The suite set-up only records what happened in
// static members; the set-up of each test then turns these records into a skip or a failure, so a
// test body may rely on one package that unpacked. Some tests read the package file itself, others
// the unpacked files, which they compare with those in the source tree. Tools that are not on PATH
// lead to a skip.
const std::string kSource = TOLVANE_SOURCE_DIR;

// The value of a control field, "" where the package has none.
std::string field(const std::string& fields, const std::string& name) {
    // The colon and space belong to the key, so a name that merely begins another field's name
    // does not match.
    const std::string key = name + ": ";
    // A key counts only at the start of the text or after a line break. In "Package:
    // tolvane\nVersion: 1.4-1\n" the search for Version gives 16, the line break; one more is the
    // key at 17, and the value runs from 26 up to the break at 31.
    std::size_t at = fields.compare(0, key.size(), key) == 0 ? 0 : fields.find("\n" + key);
    if (at == std::string::npos) return std::string();
    if (at != 0) ++at;
    const std::size_t from = at + key.size();
    // Only the first line of a value is returned, so a long Description gives its synopsis.
    // Without a closing line break the count is huge and substr stops at the end of the text.
    return fields.substr(from, fields.find('\n', from) - from);
}

class Package : public ::testing::Test {
protected:
    // Returning early leaves the later members empty or null, and SetUp checks them in the same
    // order as they are filled here.
    static void SetUpTestSuite() {
        dpkgDeb_ = ts::onPath("dpkg-deb");
        if (dpkgDeb_.empty()) return;
        const std::string exe = ts::tolvaneExe();
        // CPack is given no configuration file by name and so looks for CPackConfig.cmake where it
        // runs: the directory that holds the built program.
        const std::string build = exe.substr(0, exe.rfind('/'));
        out_ = std::make_unique<ts::TempDir>();
        ts::RunOptions options(build);
        options.timeoutSeconds = 240;
        made_ = ts::runProgram(TOLVANE_CPACK, {"-G", "DEB", "-B", out_->path()}, options);
        // CPack also keeps its staging tree below the -B directory, so only names ending in .deb
        // count.
        for (const std::string& name : ts::listDir(out_->path()))
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) debs_.push_back(name);
        if (debs_.size() != 1) return;
        deb_ = *out_ / debs_[0];
        root_ = std::make_unique<ts::TempDir>();
        // Extraction with -x runs no maintainer script and registers nothing with dpkg, so the
        // host's package database is untouched.
        unpacked_ = ts::runProgram(dpkgDeb_, {"-x", deb_, root_->path()}, ts::RunOptions());
    }
    static void TearDownTestSuite() {
        root_.reset();
        out_.reset();
    }

    void SetUp() override {
        if (dpkgDeb_.empty()) GTEST_SKIP() << "dpkg-deb is not on PATH: no Debian package to check";
        // A fatal failure here keeps the test body from running; that is why the bodies can use
        // debs_[0] and root_ without checks.
        ASSERT_EQ(made_.status, 0) << made_.out << made_.err;
        ASSERT_EQ(debs_.size(), 1u) << made_.out;
        ASSERT_EQ(unpacked_.status, 0) << unpacked_.err;
    }

    static std::string installed(const std::string& rel) { return *root_ / rel; }

    static std::string fields() {
        ts::RunResult r = ts::runProgram(dpkgDeb_, {"-f", deb_}, ts::RunOptions());
        // ASSERT_EQ would not compile in a function that returns a value. After a failure the
        // caller goes on with whatever was printed.
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    static std::string dpkgDeb_;
    static std::unique_ptr<ts::TempDir> out_;
    static ts::RunResult made_;
    // File names without their directory; deb_ holds the full path.
    static std::vector<std::string> debs_;
    static std::string deb_;
    static std::unique_ptr<ts::TempDir> root_;
    static ts::RunResult unpacked_;
};

std::string Package::dpkgDeb_;
std::unique_ptr<ts::TempDir> Package::out_;
ts::RunResult Package::made_;
std::vector<std::string> Package::debs_;
std::string Package::deb_;
std::unique_ptr<ts::TempDir> Package::root_;
ts::RunResult Package::unpacked_;

TEST_F(Package, ControlFieldsAreReal) {
    const std::string f = fields();
    EXPECT_EQ(field(f, "Package"), "tolvane") << f;
    // Upstream 1.4, Debian revision 1: the changelog is a Debian one.
    EXPECT_EQ(field(f, "Version"), "1.4-1") << f;
    EXPECT_EQ(debs_[0].compare(0, 14, "tolvane_1.4-1_"), 0) << debs_[0];
    EXPECT_EQ(field(f, "Section"), "utils") << f;
    EXPECT_NE(field(f, "Description"), "") << f;
    // Its long description names the four programs.
    for (const char* program : {" tolvane;", " tolvane-filekey,", " tolvane-setup,", " tolvane-image,"})
        EXPECT_NE(f.find(program), std::string::npos) << program << " in " << f;
    // A sanitizer build depends on its runtimes too.
    EXPECT_NE(field(f, "Depends").find("libc6"), std::string::npos) << f;

    // A maintainer that mail can reach: a name, and an address in no domain
    // kept for examples or for no mail at all.
    const std::string maintainer = field(f, "Maintainer");
    const std::size_t open = maintainer.find(" <");
    ASSERT_NE(open, std::string::npos) << maintainer;
    ASSERT_EQ(maintainer.back(), '>') << maintainer;
    const std::string address = maintainer.substr(open + 2, maintainer.size() - open - 3);
    const std::size_t at = address.find('@');
    ASSERT_NE(at, std::string::npos) << address;
    const std::string domain = address.substr(at + 1);
    for (const char* bogus : {"example", "invalid", "localhost", "localdomain", "test", "noreply", "no-reply"})
        EXPECT_EQ(domain.find(bogus), std::string::npos) << bogus << " in " << maintainer;
    EXPECT_EQ(address.find("noreply"), std::string::npos) << maintainer;
}

TEST_F(Package, EveryFileIsOwnedByRoot) {
    // Ownership is read from the archive's own listing, since files unpacked by an ordinary user
    // belong to that user.
    ts::RunResult contents = ts::runProgram(dpkgDeb_, {"-c", deb_}, ts::RunOptions());
    ASSERT_EQ(contents.status, 0) << contents.err;
    for (const std::string& line : ts::splitLines(contents.out))
        EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
}

TEST_F(Package, ManualPagesAreCompressedCopiesOfTheSource) {
    for (const std::string page : {"tolvane.1", "tolvane-filekey.1", "tolvane-setup.1", "tolvane-image.1"}) {
        ts::RunResult text = ts::shell("gzip -dc \"$1\"", {installed("usr/share/man/man1/" + page + ".gz")});
        EXPECT_EQ(text.status, 0) << page << ": " << text.err;
        EXPECT_EQ(text.out, ts::readFile(kSource + "/man/" + page)) << page;
    }
}

TEST_F(Package, DocumentsItsCopyrightAndItsDebianChangelog) {
    const std::string copyright = ts::readFile(installed("usr/share/doc/tolvane/copyright"));
    EXPECT_EQ(copyright, ts::readFile(kSource + "/packaging/copyright"));
    const std::string format = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n";
    EXPECT_EQ(copyright.compare(0, format.size(), format), 0) << copyright;
    for (const char* part : {"\nFiles: *\n", "\nCopyright: ", "\nLicense: "})
        EXPECT_NE(copyright.find(part), std::string::npos) << part;
    // MIT, as Debian names it, with the terms of LICENSE word for word: each
    // of its lines after the title and the copyright line, indented, a line
    // with a dot between paragraphs.
    EXPECT_NE(copyright.find("\nFiles: *\nCopyright: 2026-2027 The Tolvane developers\nLicense: Expat\n"),
              std::string::npos)
        << copyright;
    const std::vector<std::string> licence = ts::splitLines(ts::readFile(kSource + "/LICENSE"));
    ASSERT_GT(licence.size(), 4u);
    EXPECT_EQ(licence[2], "Copyright (c) 2026-2027 The Tolvane developers");
    std::string terms = "\nLicense: Expat\n";
    for (std::size_t i = 4; i < licence.size(); ++i) terms += (licence[i].empty() ? " ." : " " + licence[i]) + "\n";
    EXPECT_NE(copyright.find(terms), std::string::npos) << terms;

    // Compressed without name or time stamp (gzip -9n): the header's flags
    // carry no name and its time is 0.
    const std::string gz = installed("usr/share/doc/tolvane/changelog.Debian.gz");
    const std::string raw = ts::readFile(gz);
    ASSERT_GE(raw.size(), 10u);
    EXPECT_EQ(raw.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(raw[3] & 0x08, 0) << "the original file name is stored";
    EXPECT_EQ(raw.substr(4, 4), std::string(4, '\0')) << "a time stamp is stored";
    ts::RunResult text = ts::shell("gzip -dc \"$1\"", {gz});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, ts::readFile(kSource + "/packaging/changelog.Debian"));
    // Its newest entry is this version.
    const std::string top = "tolvane (" + field(fields(), "Version") + ") ";
    EXPECT_EQ(text.out.compare(0, top.size(), top), 0) << text.out;
}

// A script, packaged as it is (nothing stripped from it).
TEST_F(Package, HoldsTheImageRunnerAsItIs) {
    const std::string script = installed("usr/bin/tolvane-image");
    EXPECT_EQ(access(script.c_str(), X_OK), 0);
    EXPECT_EQ(ts::readFile(script), ts::readFile(kSource + "/tools/tolvane-image"));
}

TEST_F(Package, ProgramsAreStripped) {
    for (const char* program : {"usr/bin/tolvane", "usr/bin/tolvane-filekey", "usr/bin/tolvane-setup"}) {
        const std::string path = installed(program);
        EXPECT_EQ(access(path.c_str(), X_OK), 0) << program;
        EXPECT_EQ(ts::readFile(path).compare(0, 4, "\x7f" "ELF"), 0) << program;
        EXPECT_EQ(ts::unstrippedSections(path), std::vector<std::string>()) << program;
    }
}

// bash-completion loads a completion by the command's name: one file for
// each, and each completes its own command.
TEST_F(Package, CompletesTheSwitches) {
    for (const char* command : {"tolvane", "tolvane-image"}) {
        const std::string completion = installed(std::string("usr/share/bash-completion/completions/") + command);
        EXPECT_EQ(ts::readFile(completion), ts::readFile(kSource + "/completion/tolvane")) << command;
        ts::RunResult r = ts::shell(
            "exec bash --norc --noprofile -c '. \"$1\"; complete -p \"$2\"; COMP_LINE=\"$2 $3/st\"; "
            "COMP_POINT=${#COMP_LINE}; set -- $(complete -p \"$2\"); \"$3\"; echo \"${COMPREPLY[*]}\"' "
            "bash \"$1\" \"$2\" \"$3\"",
            {completion, command, std::string(command) == "tolvane" ? "" : "os2.qcow2 "});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string function = std::string(command) == "tolvane" ? "_tolvane" : "_tolvane_image";
        EXPECT_EQ(r.out, "complete -F " + function + " " + command + "\n/STATUS\n") << r.err;
    }
    EXPECT_EQ(ts::readFile(installed("usr/share/bash-completion/completions/tolvane-setup")),
              ts::readFile(kSource + "/completion/tolvane"));
}

// The units of the boot-time run where systemd looks for a package's, naming
// the packaged program, and enabled by no maintainer script: the package
// has none.
TEST_F(Package, ShipsTheSystemdUnitsDisabled) {
    std::string service = ts::readFile(kSource + "/packaging/systemd/tolvane@.service.in");
    const std::string bindir = "@TOLVANE_BINDIR@";
    ASSERT_NE(service.find(bindir), std::string::npos);
    service.replace(service.find(bindir), bindir.size(), "/usr/bin");
    EXPECT_EQ(ts::readFile(installed("usr/lib/systemd/system/tolvane@.service")), service);
    EXPECT_NE(service.find("\nExecStart=/usr/bin/tolvane --quiet /AUTOTIME /AUTOSICO /AUTOINI\n"), std::string::npos);
    EXPECT_EQ(ts::readFile(installed("usr/lib/systemd/system/tolvane@.timer")),
              ts::readFile(kSource + "/packaging/systemd/tolvane@.timer"));
    ts::RunResult control = ts::shell("dpkg-deb --ctrl-tarfile \"$1\" | tar -t", {deb_});
    ASSERT_EQ(control.status, 0) << control.err;
    for (const std::string& name : ts::splitLines(control.out))
        EXPECT_TRUE(name == "./" || name == "./control" || name == "./md5sums") << name;
}

// The README and the examples, as Debian keeps documents: those larger than
// 4 KiB compressed (gzip -9n), the copyright file and the smaller ones plain;
// the hook ready to be copied into place.
TEST_F(Package, ShipsTheReadmeAndTheExamples) {
    const std::string doc = installed("usr/share/doc/tolvane");
    ts::RunResult readme = ts::shell("gzip -dc \"$1\"", {doc + "/README.md.gz"});
    EXPECT_EQ(readme.status, 0) << readme.err;
    EXPECT_EQ(readme.out, ts::readFile(kSource + "/README.md"));
    for (const char* example : {"Tolvane.INA", "libvirt-hook.conf", "libvirt-qemu-hook"})
        EXPECT_EQ(ts::readFile(doc + "/examples/" + example), ts::readFile(kSource + "/packaging/examples/" + example))
            << example;
    EXPECT_EQ(access((doc + "/examples/libvirt-qemu-hook").c_str(), X_OK), 0);
    ts::RunResult sizes = ts::shell("cd \"$1\" && find . -type f -size +4096c ! -name '*.gz' ! -name copyright", {doc});
    EXPECT_EQ(sizes.status, 0) << sizes.err;
    EXPECT_EQ(sizes.out, "") << "documents larger than 4 KiB, not compressed";
}

TEST_F(Package, LintianFindsNoErrorOrWarning) {
    const std::string lintian = ts::onPath("lintian");
    if (lintian.empty()) GTEST_SKIP() << "lintian is not on PATH (Debian package lintian): the package is not checked";
    // A package made outside the Debian archive closes no bug of its
    // upload; every other warning fails.
    ts::RunOptions options;
    options.timeoutSeconds = 240;
    // With --no-cfg a lintian configuration on the host cannot change the outcome.
    ts::RunResult r = ts::runProgram(lintian,
                                     {"--fail-on", "error,warning", "--suppress-tags", "initial-upload-closes-no-bugs",
                                      "--no-cfg", deb_},
                                     options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Repeats the verdict line by line, so that a failure names each tag.
    for (const std::string& line : ts::splitLines(r.out))
        EXPECT_TRUE(line.compare(0, 3, "E: ") != 0 && line.compare(0, 3, "W: ") != 0) << line;
}

// The packaged key maker names the drive's archive control file, and the
// packaged program switches it.
TEST_F(Package, ProgramsRunUnpacked) {
    ts::RunResult key = ts::runProgram(installed("usr/bin/tolvane-filekey"), {"WPSARCH.DAT"}, ts::RunOptions());
    ASSERT_EQ(key.status, 0) << key.err;
    // Fatal, because the key goes into the drive's settings below, without its line break.
    ASSERT_EQ(key.out, "XRVEWIO6MK_\n");
    ts::Drive drive;
    drive.settings(ts::settingsWithFileKey(key.out.substr(0, key.out.size() - 1)));
    ts::RunOptions options(drive.dir.path());
    options.argv0 = "tolvane";
    options.env = {"TZ=UTC"};
    ts::RunResult on = ts::runProgram(installed("usr/bin/tolvane"), {"/ON"}, options);
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_NE(on.out.find("WPS Archiving activated"), std::string::npos) << on.out;
    EXPECT_EQ(drive.archiveBytes(), ts::archiveImage(1, 3));
}

}  // namespace
