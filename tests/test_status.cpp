// /STATUS through the executable: the switch byte and the count byte, read
// in command-line order without changing anything, and every reason it
// cannot be read said as a failure.
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DriveSupport.h"
#include "MessageSupport.h"
#include "ProcessSupport.h"

namespace {

using Args = std::vector<std::string>;

using ts::kOn;
using ts::kOff;
// What one /STATUS prints: the first line comes from the switch byte and the second from the count
// byte, so active(7) stands for a nonzero switch byte and a count byte of 7.
std::string active(int count) { return "WPS Archiving is active\nOS/2 will hold " + std::to_string(count) + " backups of your WPS\n"; }
std::string inactive(int count) {
    return "WPS Archiving is inactive\nOS/2 will hold " + std::to_string(count) + " backups of your WPS\n";
}
// The count line by itself, as /NARC:6 prints it when it sets the count.
std::string held(int count) { return "OS/2 will hold " + std::to_string(count) + " backups of your WPS\n"; }

struct OrderCase {
    const char* name;
    // Index of the switch byte in the archive file; the count byte lies 8 further on, so the file
    // must be longer than at + 8.
    std::size_t at;  // FileOffset
    unsigned char switchByte, countByte;  // before the run
    Args args;
    std::string out;  // after the banner
};

TEST(Status, ShowsTheBytesInCommandLineOrder) {
    // Each /STATUS must see what earlier arguments stored. From bytes 0 and 3, /NARC:6 makes the
    // count 6 and /ON sets the switch, so the /STATUS that follows prints active(6) rather than
    // the starting inactive(3).
    const OrderCase cases[] = {
        {"alone, off", ts::kSwitchAt, 0, 3, {"/STATUS"}, inactive(3)},
        {"alone, on", ts::kSwitchAt, 1, 7, {"/status"}, active(7)},
        {"any byte but 0 is active, shown unsigned", ts::kSwitchAt, 200, 200, {"/Status"}, active(200)},
        {"after what the first two did", ts::kSwitchAt, 0, 3, {"/NARC:6", "/ON", "/STATUS"}, held(6) + kOn + active(6)},
        {"between switches", ts::kSwitchAt, 0, 3, {"/STATUS", "/ON", "/STATUS", "/OFF", "/STATUS"},
         inactive(3) + kOn + active(3) + kOff + inactive(3)},
        {"at the last bytes of the file", 503, 1, 9, {"/STATUS"}, active(9)},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> settings;
        // Left out for the usual position, so those cases run on the drive's own settings. With
        // 503 the count byte is at 511.
        if (c.at != ts::kSwitchAt) settings.push_back("FileOffset=" + std::to_string(c.at));
        ts::Drive d(settings);
        // Both bytes at the usual position start as 0. In the 503 case a program that ignored
        // FileOffset would therefore report inactive(0) instead of active(9).
        std::string image = ts::archiveImage(0, 0);
        // Where char is signed, 200 is stored as a negative value with the same bits; the expected
        // text holds 200, so the program has to read the byte back as unsigned.
        image[c.at] = static_cast<char>(c.switchByte);
        image[c.at + 8] = static_cast<char>(c.countByte);
        ts::writeFile(d.archive(), image);
        ts::RunResult r = d.run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, ts::kBanner + c.out);
        // Among other arguments it is recorded like them; a run of nothing
        // but queries records no state.
        const bool onlyStatus = std::all_of(c.args.begin(), c.args.end(), [](const std::string& a) {
            // Lists the spellings used in the table. A case with another spelling must add it
            // here, or it would be taken for a run that records its arguments.
            return a == "/STATUS" || a == "/status" || a == "/Status";
        });
        if (onlyStatus) {
            EXPECT_EQ(d.state(), "");
        }
        // arg00 is the program name, so argument i is stored under i + 1. The fixed "arg0" prefix
        // holds for up to nine arguments.
        for (std::size_t i = 0; !onlyStatus && i < c.args.size(); ++i)
            EXPECT_EQ(d.stored("arg0" + std::to_string(i + 1)), c.args[i]);
    }
}

// Reading changes nothing: not a byte, not the mode, not the time.
TEST(Status, ChangesNothing) {
    ts::Drive d;
    struct stat before;
    ASSERT_EQ(stat(d.archive().c_str(), &before), 0);
    ts::RunResult r = d.run({"/STATUS", "/STATUS"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ts::kBanner + inactive(3) + inactive(3));
    struct stat after;
    ASSERT_EQ(stat(d.archive().c_str(), &after), 0);
    EXPECT_EQ(ts::archiveImage(0, 3), d.archiveBytes());
    EXPECT_EQ(after.st_mode, before.st_mode);
    // Writing the same bytes back would pass the content check above; the modification time,
    // compared down to nanoseconds, is there to show such a write.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A file this user may read but not write, as on a volume mounted
// read-only: /STATUS answers, a query of the count cannot, since it opens
// the file for writing. Root may write whatever the mode says, so as root
// the run is made as nobody over a file that root owns.
TEST(Status, AnswersOnAFileThatMayOnlyBeRead) {
    ts::Drive d;
    ts::writeFile(d.archive(), ts::archiveImage(1, 5));
    ts::Unprivileged user;
    if (!user.canReach(d.dir.path())) GTEST_SKIP() << "user nobody cannot reach " << d.dir.path();
    user.ownTree(d.dir.path());
    if (user.asRoot) {
        ASSERT_EQ(chown(d.archive().c_str(), 0, 0), 0);
    }
    ASSERT_EQ(chmod(d.archive().c_str(), 0444), 0);

    ts::RunResult r = d.run({"/STATUS"}, user.options());
    if (ts::notRun(r)) GTEST_SKIP() << "cannot run the program as an unprivileged user (status " << r.status << ")";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ts::kBanner + active(5));
    EXPECT_EQ(ts::modeOf(d.archive()), 0444u);

    if (!user.asRoot) return;  // the owner of a file may always make it writable
    // The count's query reads only too, and answers; a count needs the
    // file writable, and fails saying what only reads.
    r = d.run({"/NARC:?", "/STATUS"}, user.options());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(ts::kBanner) + "OS/2 will hold 5 backups of your WPS\n" + active(5));
    r = d.run({"/NARC:4", "/STATUS"}, user.options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ts::kBanner + active(5));
    EXPECT_NE(r.err.find("cannot open archive control file C:\\OS2\\BOOT\\WPSARCH.DAT (host path "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Permission denied; this user may not write it (/STATUS and /NARC:? only read)"), std::string::npos)
        << r.err;
    EXPECT_EQ(d.archiveBytes(), ts::archiveImage(1, 5));
    EXPECT_EQ(ts::modeOf(d.archive()), 0444u);
}

struct FailCase {
    const char* name;
    // Prepares the archive and returns whatever must stay alive during the run, or null when
    // nothing must.
    std::function<std::shared_ptr<void>(const ts::Drive&)> setup;
    std::string says;
    // Set where the failure depends on the file mode, which root is not held to.
    bool unprivileged = false;
};

// No status line, one message that says why, exit status 1, nothing
// created or changed, and no hang on a FIFO.
TEST(Status, FailsWithoutAStatusLine) {
    const FailCase cases[] = {
        {"missing",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             unlink(d.archive().c_str());
             return nullptr;
         },
         "No such file or directory; the name WPSARCH.DAT is what FileKey in Tolvane.INA decodes to"},
        {"no switch byte",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             // The third argument is the length: 207 bytes end at index 206, just short of the
             // switch byte.
             ts::writeFile(d.archive(), ts::archiveImage(0, 3, ts::kSwitchAt));
             return nullptr;
         },
         "has no switch byte at position 207 (it is 207 bytes long)"},
        {"switch byte but no count byte",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             // The switch byte is present and set, yet no active line may appear: both bytes have
             // to be read before anything is printed.
             ts::writeFile(d.archive(), ts::archiveImage(1, 3, ts::kCountAt));
             return nullptr;
         },
         "has no archive count byte at position 215 (it is 215 bytes long)"},
        {"locked by another process",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             auto lock = std::make_shared<ts::HeldLock>(d.archive());
             // A fatal ASSERT returns void, so it cannot be used in a lambda that returns a value.
             EXPECT_TRUE(lock->ok());
             return lock;
         },
         "to read: it is locked by another process"},
        {"unreadable",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             ts::Unprivileged().ownTree(d.dir.path());
             // The owner may write but not read, so the refusal concerns reading alone.
             EXPECT_EQ(chmod(d.archive().c_str(), 0200), 0);
             return nullptr;
         },
         "to read: Permission denied; this user may not read it", true},
        {"a directory",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             unlink(d.archive().c_str());
             EXPECT_EQ(mkdir(d.archive().c_str(), 0755), 0);
             return nullptr;
         },
         "is not a regular file"},
        {"a FIFO",
         [](const ts::Drive& d) -> std::shared_ptr<void> {
             unlink(d.archive().c_str());
             // Opening a FIFO for reading normally blocks until a writer comes, and none does
             // here; the timeout below turns such a hang into a failed check.
             EXPECT_EQ(mkfifo(d.archive().c_str(), 0644), 0);
             return nullptr;
         },
         "is not a regular file"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive d;
        ts::Unprivileged user;
        // Moves on to the next case, since GTEST_SKIP would leave the test and drop the directory
        // and FIFO cases too.
        if (c.unprivileged && !user.canReach(d.dir.path())) continue;
        auto kept = c.setup(d);
        // Taken after the setup, so that the setup's own changes belong to the state the run must
        // preserve.
        const ts::Snapshot before = ts::snapshot(d.path("C:"));
        ts::RunOptions options;
        options.timeoutSeconds = 10;
        ts::RunResult r = d.run({"/STATUS"}, c.unprivileged ? user.options(options) : options);
        if (c.unprivileged && ts::notRun(r)) continue;
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, ts::kBanner);
        EXPECT_EQ(ts::oneLineProblem(r.err), "");
        EXPECT_NE(r.err.find("archive control file C:\\OS2\\BOOT\\WPSARCH.DAT (host path " +
                             ts::realPath(d.dir.path()) + "/C:/OS2/BOOT/WPSARCH.DAT)"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Lets go of the lock, in the case that has one, now that the run is over; released
        // earlier, it would leave the program nothing to fail on.
        kept.reset();
        EXPECT_TRUE(ts::snapshot(d.path("C:")) == before);
    }
}

}  // namespace
