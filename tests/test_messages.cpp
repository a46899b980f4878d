// The failures a new user meets first, through the executable: each is one
// printable line that names the OS/2 path, the host path it became, and
// what to change.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "DriveSupport.h"
#include "MessageSupport.h"
#include "ToolSupport.h"

namespace {

using Args = std::vector<std::string>;
using Keep = std::shared_ptr<void>;  // what must last while the program runs

// One row of the table. The test gives each row a fresh drive, lets setup damage it, runs the
// program once and looks for every entry of words in standard error. The entries are searched for
// one by one, so their order in the message is not checked.
struct MessageCase {
    const char* name;
    // Runs before the program. What it returns is held until the run is over: the lock row returns
    // its lock, the rows whose damage stays on disk return null.
    std::function<Keep(const ts::Drive&)> setup;
    std::vector<std::string> words;  // "{dir}" is the program directory, as the host names it
    // Rows may leave this out. The one that sets it, SUB\DIR\tolvane, moves the program directory
    // to {dir}/SUB/DIR, and the message must follow.
    std::string argv0 = "";
};

// Works on a copy of the drive's settings and replaces each line that starts with key, case
// included. Pass key with its "=", so that a longer key with the same beginning is not hit. Where
// no line matches, the settings come back unchanged and nothing reports it.
std::vector<std::string> withLine(const std::string& key, const std::string& line) {
    std::vector<std::string> lines = ts::driveSettings();
    for (std::string& l : lines)
        if (l.compare(0, key.size(), key) == 0) l = line;
    return lines;
}

// Returns null, so that a row's lambda can be a single return statement: the file written needs
// nothing kept alive.
Keep settings(const ts::Drive& d, const std::vector<std::string>& lines) {
    d.settings(lines);
    return nullptr;
}

// Fills in every "{dir}" (5 characters): with /tmp/x, "{dir}/C:" becomes "/tmp/x/C:". Each search
// starts again from the front, so a dir that itself held "{dir}" would keep the loop going for
// ever.
std::string replaced(std::string text, const std::string& dir) {
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
    return text;
}

// Must stay above kCases, whose rows copy it while the file's globals are initialised in order.
// "{dir}" stays unfilled here because each run has a directory of its own.
const std::string kArchive = "archive control file C:\\OS2\\BOOT\\WPSARCH.DAT (host path {dir}/C:/OS2/BOOT/WPSARCH.DAT)";

// The lambdas run only inside the test, once for each run. In the plain-name row the program still
// decodes FileKey, so the message shows the garbled VNP=M=A&;7I as the file it tried, not
// WPSARCH.DAT.
const MessageCase kCases[] = {
    {"no settings file",
     [](const ts::Drive& d) -> Keep {
         unlink(d.path("Tolvane.INA").c_str());
         return nullptr;
     },
     {"no archive control file: settings file Tolvane.INA not found in {dir} (the program directory: the "
      "invocation path up to its last backslash, else the current directory)"}},
    {"no settings file in the program directory",
     [](const ts::Drive&) -> Keep { return nullptr; },
     {"settings file SUB\\DIR\\Tolvane.INA not found in {dir}/SUB/DIR (the program directory"},
     "SUB\\DIR\\tolvane"},
    {"settings without the three keys",
     [](const ts::Drive& d) { return settings(d, {"osbootdrive=C:", "bootdir=\\OS2\\BOOT\\", "LogFile=Tolvane.LOG"}); },
     {"no archive control file: settings file Tolvane.INA (host path {dir}/Tolvane.INA) sets none of OSBootDrive, "
      "BootDir and FileKey", "case included"}},
    {"FileKey in lower case",
     [](const ts::Drive& d) { return settings(d, withLine("FileKey=", "filekey=" + ts::shiftForward("WPSARCH.DAT"))); },
     {"FileKey is not set in settings file Tolvane.INA (host path {dir}/Tolvane.INA), so C:\\OS2\\BOOT\\ names no "
      "archive control file", "FileKey=<its file name, shifted>", "= right after it", "tolvane-filekey NAME"}},
    {"FileKey with a blank before =",
     [](const ts::Drive& d) { return settings(d, withLine("FileKey=", "FileKey = " + ts::shiftForward("WPSARCH.DAT"))); },
     {"FileKey is not set in settings file Tolvane.INA", "= right after it", "tolvane-filekey NAME"}},
    {"FileKey holding the plain name",
     [](const ts::Drive& d) { return settings(d, ts::settingsWithFileKey("WPSARCH.DAT")); },
     {"cannot open archive control file C:\\OS2\\BOOT\\VNP=M=A&;7I (host path {dir}/C:/OS2/BOOT/VNP=M=A&;7I)",
      "FileKey=WPSARCH.DAT in Tolvane.INA is the plain name of a file that is there", "shifted",
      "tolvane-filekey WPSARCH.DAT"}},
    {"FileKey naming no file",
     [](const ts::Drive& d) { return settings(d, ts::settingsWithFileKey(ts::shiftForward("NOSUCH.DAT"))); },
     {"cannot open archive control file C:\\OS2\\BOOT\\NOSUCH.DAT (host path {dir}/C:/OS2/BOOT/NOSUCH.DAT)",
      "No such file or directory", "the name NOSUCH.DAT is what FileKey in Tolvane.INA decodes to", "shifted",
      "tolvane-filekey NAME"}},
    {"FileKey with a trailing control byte",
     [](const ts::Drive& d) { return settings(d, ts::settingsWithFileKey(ts::shiftForward("WPSARCH.DAT") + "\x15")); },
     {"C:\\OS2\\BOOT\\WPSARCH.DAT\\x09 (host path {dir}/C:/OS2/BOOT/WPSARCH.DAT\\x09)"}},
    {"no drive link",
     [](const ts::Drive& d) -> Keep {
         // Takes the archive control file away too, but the message has to name the missing drive
         // as the cause.
         ts::removeTree(d.path("C:"));
         return nullptr;
     },
     {kArchive, "drive C: has no link in the working directory {dir}; link the mounted OS/2 volume there: "
                "ln -s /mnt/os2 C:"}},
    {"dangling drive link",
     [](const ts::Drive& d) -> Keep {
         // The old entry has to go first: symlink fails where the name is taken.
         ts::removeTree(d.path("C:"));
         // Nothing creates "unmounted", so the link exists but leads nowhere. EXPECT and not
         // ASSERT, since a fatal assertion returns void and would not compile in a lambda that
         // returns Keep.
         EXPECT_EQ(symlink(d.path("unmounted").c_str(), d.path("C:").c_str()), 0);
         return nullptr;
     },
     {kArchive, "drive C: is a link in the working directory {dir} that leads to nothing",
      "is the OS/2 volume mounted?"}},
    {"drive that is a file",
     [](const ts::Drive& d) -> Keep {
         ts::removeTree(d.path("C:"));
         // The name C: exists, so this must be told apart from a missing link.
         ts::writeFile(d.path("C:"), "not a volume");
         return nullptr;
     },
     {kArchive, "drive C: in the working directory {dir} is not a directory", "ln -s /mnt/os2 C:"}},
    {"drive that is an empty mount point",
     [](const ts::Drive& d) -> Keep {
         ts::removeTree(d.path("C:"));
         // A directory with nothing in it, which is what a mount point looks like before the
         // volume is mounted.
         ts::makeDirs(d.path("C:"));
         return nullptr;
     },
     {kArchive, "drive C: in the working directory {dir} (host path {dir}/C:) is empty: is the OS/2 volume mounted?"}},
    {"BootDir misspelt",
     [](const ts::Drive& d) { return settings(d, withLine("BootDir=", "Bootdir=\\OS2\\BOOT\\")); },
     {"C:WPSARCH.DAT (host path {dir}/C:/WPSARCH.DAT)",
      "BootDir is not set in Tolvane.INA, so the name is looked for in the root of the drive (C:WPSARCH.DAT)",
      "BootDir=\\OS2\\BOOT\\"}},
    {"BootDir without its closing backslash",
     [](const ts::Drive& d) { return settings(d, withLine("BootDir=", "BootDir=\\OS2\\BOOT")); },
     {"C:\\OS2\\BOOTWPSARCH.DAT (host path {dir}/C:/OS2/BOOTWPSARCH.DAT)",
      "BootDir=\\OS2\\BOOT in Tolvane.INA lacks its closing backslash", "write BootDir=\\OS2\\BOOT\\"}},
    {"BootDir naming no directory",
     [](const ts::Drive& d) { return settings(d, withLine("BootDir=", "BootDir=\\OS2\\BOT\\")); },
     {"C:\\OS2\\BOT\\WPSARCH.DAT (host path {dir}/C:/OS2/BOT/WPSARCH.DAT)",
      "the directory C:\\OS2\\BOT\\ does not exist; BootDir in Tolvane.INA names it"}},
    {"locked by another process",
     [](const ts::Drive& d) -> Keep { return std::make_shared<ts::HeldLock>(d.archive()); },
     {kArchive, "it is locked by another process"}},
    {"too short for the switch byte",
     [](const ts::Drive& d) -> Keep {
         // The file is there and is 100 bytes long, so it ends before position 207: the failure is
         // about its length, not about opening it.
         ts::writeFile(d.archive(), ts::archiveImage(0, 3, 100));
         return nullptr;
     },
     {kArchive, "has no switch byte at position 207 (it is 100 bytes long)", "FileOffset in Tolvane.INA"}},
};

// Drops the warnings that may precede a failure, so that the rest can be checked to be one line.
// "?" alone is not enough to drop a line: the failure "is the OS/2 volume mounted?" ends in one as
// well and must be kept.
std::string withoutNearMisses(const std::string& err) {
    std::string kept;
    for (const std::string& line : ts::splitLines(err))
        if ((line.find("?") == std::string::npos || line.find("did you mean") == std::string::npos) &&
            line.find("ends in a blank, ") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// Every case, for a write and for /STATUS, which only reads: the same
// message, exit status 1, nothing on standard output but the banner, and
// the archive control file as it was.
TEST(Messages, LeadToTheFix) {
    for (const MessageCase& c : kCases) {
        for (const Args& args : {Args{"/ON"}, Args{"/STATUS"}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + args[0]);
            // New for each run, so that neither the damage nor an earlier run carries over.
            ts::Drive d;
            // Has to stay in scope across the run: dropping it at once would release the lock
            // before the program meets it.
            Keep kept = c.setup(d);
            // Read after setup, so that a row which rewrites the archive is compared with its own
            // short image.
            const std::string before = ts::readFile(d.archive());
            ts::RunOptions options;
            options.argv0 = c.argv0;
            ts::RunResult r = d.run(args, options);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, ts::kBanner);
            // A key that is nearly a setting, or a name ending in a blank,
            // is warned about first, on a line of its own; the failure is
            // still one line.
            EXPECT_EQ(ts::oneLineProblem(withoutNearMisses(r.err)), "");
            // The messages give resolved paths, and the temporary directory may itself be reached
            // through a link.
            const std::string dir = ts::realPath(d.dir.path());
            // Searches all of standard error, the warnings included, not the filtered text.
            for (const std::string& word : c.words) EXPECT_NE(r.err.find(replaced(word, dir)), std::string::npos) << word;
            // The system's own wording for a busy file must not show through in the lock row.
            EXPECT_EQ(r.err.find("Device or resource busy"), std::string::npos) << r.err;
            kept.reset();
            EXPECT_EQ(ts::readFile(d.archive()), before);
        }
    }
}

// An argument holding a byte that a terminal would not show is named with
// that byte escaped: still one line, and the run goes on.
TEST(Messages, UnprintableBytesAreEscaped) {
    // In these literals a hex escape takes in every hex digit that follows it. The escapes here
    // end because N and r are none; a letter from a to f in their place would change the byte.
    const struct {
        std::string argument;
        std::string shown;
    } cases[] = {
        {"/O\x1bN", "/O\\x1bN"},
        {"two\nlines", "two\\x0alines"},
        {"back\rward", "back\\x0dward"},
        {"tab\t", "tab\\x09"},
        {"\xe4rger", "\\xe4rger"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        ts::Drive d;
        // The odd argument comes first, so the activation below shows that the run went on past
        // it.
        ts::RunResult r = d.run({c.argument, "/ON"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(ts::kBanner) + "WPS Archiving activated\n");
        EXPECT_EQ(ts::oneLineProblem(r.err), "");
        // Compares the whole of standard error, so a second warning or a "did you mean" would fail
        // too.
        EXPECT_EQ(r.err, "Tolvane: ignoring unknown argument " + c.shown + " (--help lists the switches)\n");
    }
}

}  // namespace
