// /AUTOINI through the real executable: profiles written on the OS/2 drive,
// the previous state in Tolvane.LOG, and what the run prints and stores.
// ctest label: threaded (its tests run threads side by side)
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DriveSupport.h"
#include "ProfileWriter.h"

namespace {

using ts::ProfileContent;

const std::string& kOn = ts::kOnLine;
const std::string& kOff = ts::kOffLine;

std::string nul(const std::string& s) { return ts::profileString(s); }
std::string num(std::uint32_t v) { return std::to_string(static_cast<std::int32_t>(v)); }

std::string printed(const std::vector<std::string>& lines) {
    std::string text = ts::kBanner;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::vector<std::string> thresholds(const char* appl, const char* key, const char* values) {
    return {std::string("ApplPercent=") + appl, std::string("KeyPercent=") + key,
            std::string("KeyValuePercent=") + values};
}

std::vector<std::string> stored(std::uint32_t appl, std::uint32_t key, std::uint32_t values, const char* mustSwitchOff) {
    std::vector<std::string> lines = {"ApplSize=" + num(appl), "KeySize=" + num(key), "KeyValues=" + num(values)};
    if (mustSwitchOff) lines.push_back(std::string("MustSwitchOff=") + mustSwitchOff);
    return lines;
}

const ProfileContent kProfile = {
    {"PM_Workplace:Location", {{"<WP_DESKTOP>", nul("C:\\DESKTOP")}, {"<WP_NOWHERE>", nul("C:\\NOWHERE")}}},
    {"PM_ControlPanel", {{"Beep", nul("1")}, {"BorderWidth", std::string("\x04\x00\x00\x00", 4)}, {"Empty", ""}}},
    {"FolderWorkareaRunningObjects", {{"C:\\DESKTOP", std::string(64, '\xAA')}}},
};

// Values whose bytes add up to exactly 50,000,000: 196,078 bytes of 0xFF and one of 110.
ProfileContent fiftyMillion() {
    return {{"Big",
             {{"a", std::string(65535, '\xFF')}, {"b", std::string(65535, '\xFF')},
              {"c", std::string(65008, '\xFF')}, {"d", std::string(1, '\x6E')}}}};
}

// Applications whose name list takes exactly the given size.
ProfileContent applicationList(std::uint32_t size) {
    ProfileContent apps;
    std::uint32_t left = size - 1;  // the closing NUL
    for (int i = 0; left > 0; ++i) {
        std::uint32_t take = left <= 100 ? left : (left - 100 == 1 ? 99 : 100);
        std::string name = "App" + std::to_string(i);
        name.resize(take - 1, 'x');
        apps.push_back({name, {{"k", nul("v")}}});
        left -= take;
    }
    return apps;
}

TEST(IniTrigger, JudgementsAndTheResetStep) {
    const ts::ProfileMeasures m = ts::measure(kProfile);
    const ProfileContent big = fiftyMillion();
    const ts::ProfileMeasures mb = ts::measure(big);
    ASSERT_EQ(mb.keyValues, 50000000u);
    const ProfileContent apps1060 = applicationList(1060), apps1050 = applicationList(1050);
    const ts::ProfileMeasures m1060 = ts::measure(apps1060), m1050 = ts::measure(apps1050);
    ASSERT_EQ(m1060.applSize, 1060u);
    ASSERT_EQ(m1050.applSize, 1050u);

    struct Case {
        const char* name;
        const ProfileContent* profile;  // null: no profile at all
        std::vector<std::string> settings;
        std::vector<std::string> state;  // empty: the first run, no state file
        char switchBefore;
        std::vector<std::string> lines;
        std::uint32_t applSize, keySize, keyValues;
        std::string mustSwitchOff;
        char switchAfter;
    };
    const Case cases[] = {
        {"first run: bytes judged against 2, then the reset", &kProfile, thresholds("5", "5", "5"), {}, 0,
         {kOn, kOn}, m.applSize, m.keySize, m.keyValues, "True", 1},
        // The reset step's direct switch is a call that fired: True is
        // recorded, so that the next run switches off again (it once
        // recorded nothing, and the archive it asked for stayed on).
        {"first run with KeyValuePercent 0: on directly, True", &kProfile, thresholds("5", "5", "0"), {}, 0,
         {kOn}, m.applSize, m.keySize, m.keyValues, "True", 1},
        {"first run with a byte sum of 50,000,000", &big, thresholds("5", "5", "21474836"), {}, 0, {kOn, kOn},
         mb.applSize, mb.keySize, 50000000u, "True", 1},
        {"nothing changed after True", &kProfile, thresholds("5", "5", "5"),
         stored(m.applSize, m.keySize, m.keyValues, "True"), 1, {kOff, kOff, kOff}, m.applSize, m.keySize,
         m.keyValues, "False", 0},
        // The application list fires; the key lists and value bytes do not,
        // but a call that fired wins its run, so they change nothing: the
        // new ApplSize is stored and archived, not switched off again.
        {"only the application list changed after True", &kProfile, thresholds("5", "5", "5"),
         stored(m.applSize / 2, m.keySize, m.keyValues, "True"), 1, {kOn}, m.applSize, m.keySize, m.keyValues,
         "True", 1},
        {"only the value bytes changed, no True before", &kProfile, thresholds("5", "5", "5"),
         stored(m.applSize, m.keySize, m.keyValues / 2, "False"), 0, {kOn}, m.applSize, m.keySize, m.keyValues,
         "True", 1},
        {"ApplPercent 0 and no stored ApplSize", &kProfile, thresholds("0", "5", "5"),
         {"KeySize=" + num(m.keySize), "KeyValues=" + num(m.keyValues)}, 0, {kOn}, m.applSize, m.keySize,
         m.keyValues, "True", 1},  // on directly: True, as above
        {"KeyValuePercent 0 with a stored 0", &kProfile, thresholds("5", "5", "0"),
         stored(m.applSize, m.keySize, 0, nullptr), 0, {}, m.applSize, m.keySize, 2, "", 0},
        {"application list 1000 to 1060 at 5%", &apps1060, thresholds("5", "5", "5"),
         stored(1000, m1060.keySize, m1060.keyValues, nullptr), 0, {kOn}, 1060, m1060.keySize, m1060.keyValues,
         "True", 1},
        {"application list 1000 to 1050 at 5%", &apps1050, thresholds("5", "5", "5"),
         stored(1000, m1050.keySize, m1050.keyValues, nullptr), 0, {}, 1000, m1050.keySize, m1050.keyValues, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ts::Drive drive(c.settings);
        ts::writeFile(drive.archive(), ts::archiveImage(c.switchBefore, 3));
        if (c.profile) ts::writeProfile(drive.userProfile(), *c.profile);
        if (!c.state.empty()) drive.previousState(c.state);

        ts::RunResult r = drive.run({"/AUTOINI"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, printed(c.lines));
        const std::string state = drive.state();
        EXPECT_EQ(ts::stateValue(state, "ApplSize"), num(c.applSize));
        EXPECT_EQ(ts::stateValue(state, "KeySize"), num(c.keySize));
        EXPECT_EQ(ts::stateValue(state, "KeyValues"), num(c.keyValues));
        EXPECT_EQ(ts::stateValue(state, "MustSwitchOff"), c.mustSwitchOff);
        EXPECT_EQ(drive.switchByte(), c.switchAfter);
    }
}

// Neither profile there: the measurement fails, naming both with their
// host paths; nothing is judged or stored and nothing switches, with
// measures stored or on a first run. (Measuring the empty pair found
// nothing stored and switched on directly at every run, with nothing
// recorded to switch off.)
TEST(IniTrigger, NeitherProfileDecidesNothing) {
    const ts::ProfileMeasures m = ts::measure(kProfile);
    for (const bool firstRun : {true, false}) {
        SCOPED_TRACE(firstRun ? "first run" : "measures stored");
        ts::Drive drive(thresholds("5", "5", "5"));
        ts::writeFile(drive.archive(), ts::archiveImage(0, 3));
        if (!firstRun) drive.previousState(stored(m.applSize, m.keySize, m.keyValues, "True"));
        const ts::RunResult r = drive.run({"/AUTOINI"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, printed({}));
        EXPECT_EQ(r.err, "Tolvane: neither the user profile C:\\OS2\\OS2.INI (host path " + drive.userProfile() +
                             ") nor the system profile C:\\OS2\\OS2SYS.INI (host path " + drive.systemProfile() +
                             ") exists; nothing is decided and the stored profile measurements stay\n");
        EXPECT_EQ(drive.stored("ApplSize"), firstRun ? "0" : num(m.applSize));
        EXPECT_EQ(drive.stored("KeyValues"), firstRun ? "0" : num(m.keyValues));
        EXPECT_EQ(drive.stored("MustSwitchOff"), firstRun ? "" : "True");
        EXPECT_EQ(drive.switchByte(), 0);
    }
}

// A boot volume on E:: the default profiles are E:'s. Neither there fails
// the run naming both, with the state and the byte as they were; with
// them there they are measured (a first run switches on directly).
TEST(IniTrigger, DefaultProfilesFollowTheBootDrive) {
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present ? "profiles on E:" : "no profile on E:");
        std::vector<std::string> settings = ts::driveSettings();
        settings[0] = "OSBootDrive=E:";
        const std::vector<std::string> limits = thresholds("5", "5", "5");
        settings.insert(settings.end(), limits.begin(), limits.end());
        ts::Drive drive;
        drive.settings(settings);
        ASSERT_EQ(rename(drive.path("C:").c_str(), drive.path("E:").c_str()), 0);
        const std::string archive = drive.path("E:/OS2/BOOT/WPSARCH.DAT");
        ts::writeFile(archive, ts::archiveImage(0, 3));
        // Where a C: default would be found: it must not be.
        ts::makeDirs(drive.path("C:/OS2"));
        ts::writeProfile(drive.path("C:/OS2/OS2.INI"), kProfile);
        if (present) ts::writeProfile(drive.path("E:/OS2/OS2.INI"), kProfile);
        drive.previousState({"MustSwitchOff=False"});
        const ts::RunResult r = drive.run({"/AUTOINI"});
        if (!present) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, printed({}));
            EXPECT_EQ(r.err, "Tolvane: neither the user profile E:\\OS2\\OS2.INI (host path " +
                                 drive.path("E:/OS2/OS2.INI") + ") nor the system profile E:\\OS2\\OS2SYS.INI (host path " +
                                 drive.path("E:/OS2/OS2SYS.INI") +
                                 ") exists; nothing is decided and the stored profile measurements stay\n");
            // Recorded as it was: nothing measured, nothing to switch off.
            EXPECT_EQ(drive.stored("ApplSize"), "0");
            EXPECT_EQ(drive.stored("KeySize"), "0");
            EXPECT_EQ(drive.stored("MustSwitchOff"), "False");
            EXPECT_EQ(ts::readFile(archive), ts::archiveImage(0, 3));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("WPS Archiving activated\n"), std::string::npos) << r.out;
            EXPECT_EQ(drive.stored("ApplSize"), num(ts::measure(kProfile).applSize));
            EXPECT_EQ(ts::readFile(archive), ts::archiveImage(1, 3));
        }
    }
}

// With ApplPercent 0 the reset step runs until it has stored an application
// list size; after that nothing fires. The reset step recorded True, so
// the next run switches off, once for each judgement, and the one after it
// prints nothing.
TEST(IniTrigger, ApplPercentZeroResetsOnlyUntilStored) {
    const ts::ProfileMeasures m = ts::measure(kProfile);
    ts::Drive drive(thresholds("0", "5", "5"));
    ts::writeProfile(drive.userProfile(), kProfile);
    drive.previousState({"ApplSize=0", "KeySize=" + num(m.keySize), "KeyValues=" + num(m.keyValues)});
    EXPECT_EQ(drive.run({"/AUTOINI"}).out, printed({kOn}));
    EXPECT_EQ(drive.stored("ApplSize"), num(m.applSize));
    EXPECT_EQ(drive.stored("MustSwitchOff"), "True");
    EXPECT_EQ(drive.run({"/AUTOINI"}).out, printed({kOff, kOff}));
    EXPECT_EQ(drive.stored("MustSwitchOff"), "False");
    EXPECT_EQ(drive.run({"/AUTOINI"}).out, printed({}));
    EXPECT_EQ(drive.stored("ApplSize"), num(m.applSize));
}

// The measures cover both profiles; where both have an application, the
// user profile's keys come first and the system profile adds the others.
TEST(IniTrigger, MeasuresTheUserAndSystemProfileTogether) {
    const ProfileContent user = {{"Shared", {{"k1", nul("user")}, {"k2", nul("u")}}}, {"UserOnly", {{"x", "1"}}}};
    const ProfileContent system = {{"SystemOnly", {{"y", "22"}}}, {"Shared", {{"k2", nul("system")}, {"k3", "3"}}}};
    const ProfileContent together = {{"Shared", {{"k1", nul("user")}, {"k2", nul("u")}, {"k3", "3"}}},
                                     {"UserOnly", {{"x", "1"}}},
                                     {"SystemOnly", {{"y", "22"}}}};
    const ts::ProfileMeasures m = ts::measure(together);
    ts::Drive drive(thresholds("5", "5", "5"));
    ts::writeProfile(drive.userProfile(), user);
    ts::writeProfile(drive.systemProfile(), system);
    ts::RunResult r = drive.run({"/AUTOINI"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(drive.stored("ApplSize"), num(m.applSize));
    EXPECT_EQ(drive.stored("KeySize"), num(m.keySize));
    EXPECT_EQ(drive.stored("KeyValues"), num(m.keyValues));
}

// A damaged profile beside a good one: half of the pair is not the pair.
// The measurement fails (one line naming it, exit 1): nothing is judged,
// no stored value changes, the reset step switches nothing. (Measuring the
// other alone stored half the desktop's measures, and the repaired profile
// then fired again.)
TEST(IniTrigger, DamagedProfileIsReportedOnceAndLeftOut) {
    const ProfileContent system = {{"SystemOnly", {{"y", nul("22")}}}};
    ts::Drive drive(thresholds("5", "5", "5"));
    std::string damaged = ts::profileBytes(kProfile);
    const std::size_t whole = damaged.size();
    damaged.resize(whole / 2);
    ts::writeFile(drive.userProfile(), damaged);
    ts::writeProfile(drive.systemProfile(), system);
    for (const bool firstRun : {true, false}) {
        SCOPED_TRACE(firstRun ? "first run" : "measures stored");
        if (!firstRun) drive.previousState(stored(483, 300, 9000, "True"));
        ts::RunResult r = drive.run({"/AUTOINI"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, printed({}));
        EXPECT_EQ(r.err, "Tolvane: user profile C:\\OS2\\OS2.INI is damaged: its header gives a size of " +
                             std::to_string(whole) + " bytes, but the file has " + std::to_string(damaged.size()) +
                             "; it is not read; nothing is decided and the stored profile measurements stay\n");
        EXPECT_EQ(drive.stored("ApplSize"), firstRun ? "0" : "483");
        EXPECT_EQ(drive.stored("KeySize"), firstRun ? "0" : "300");
        EXPECT_EQ(drive.stored("KeyValues"), firstRun ? "0" : "9000");
        EXPECT_EQ(drive.stored("MustSwitchOff"), firstRun ? "" : "True");
        EXPECT_EQ(drive.switchByte(), 0);
    }
}

// A profile too large for the memory the run may have cannot be read: the
// measurement fails as for a damaged one, and nothing breaks. One larger
// than 64 MiB is refused unread. (Sparse: their bytes take no room on the
// disk.)
TEST(IniTrigger, ProfileWithoutMemoryToReadItIsReportedAndLeftOut) {
#ifdef TOLVANE_SANITIZED
    GTEST_SKIP() << "sanitizers reserve far more address space than a limit here would allow";
#else
    const ProfileContent system = {{"SystemOnly", {{"y", nul("22")}}}};
    ts::Drive drive(thresholds("5", "5", "5"));
    ts::writeProfile(drive.systemProfile(), system);
    const long limit = ts::addressSpaceThatRuns(drive, {"/AUTOINI"});
    if (limit < 0) GTEST_SKIP() << "no address space limit up to 256 MiB lets the program run";
    drive.previousState(stored(483, 300, 9000, nullptr));
    struct Case {
        std::uint32_t size;
        const char* why;
    };
    const Case cases[] = {
        {60u << 20, "cannot read user profile C:\\OS2\\OS2.INI: Cannot allocate memory"},
        {0x20000000u, "user profile C:\\OS2\\OS2.INI is damaged: it is 536870912 bytes long, more than the 64 MiB an "
                      "OS/2 profile can be; it is not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string header = ts::profileBytes({});
        ts::putU32(header, ts::field::HEADER_SIZE, c.size);
        ts::writeFile(drive.userProfile(), header);
        ASSERT_EQ(truncate(drive.userProfile().c_str(), c.size), 0);
        ts::RunOptions o;
        o.addressSpaceLimit = limit + (16 << 20);
        const ts::RunResult r = drive.run({"/AUTOINI"}, o);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, std::string("Tolvane: ") + c.why + "; nothing is decided and the stored profile measurements stay\n");
        EXPECT_EQ(drive.stored("ApplSize"), "483");
        EXPECT_EQ(drive.stored("KeyValues"), "9000");
    }
#endif
}

// Both workers, the time trigger and /ON at once. Which call reaches the
// switch last is not fixed; that every one of them switches on, and what
// each trigger stores, is.
TEST(ThreadedProfile, BothWorkersBesideTheMainThread) {
    const ts::ProfileMeasures m = ts::measure(kProfile);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> settings = thresholds("5", "5", "5");
        settings.insert(settings.end(), {"CheckDir=\\DATA", "DailySaveIntervall=1"});
        ts::Drive drive(settings);
        ts::makeDirs(drive.path("C:/DATA"));
        ts::writeFile(drive.path("C:/DATA/notes.txt"), "12345");
        ts::writeProfile(drive.userProfile(), kProfile);

        ts::RunResult r = drive.run({"/AUTOSICO", "/AUTOINI", "/AUTOTIME", "/ON"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, printed({kOn, kOn, kOn, kOn, kOn}));
        const std::string state = drive.state();
        EXPECT_EQ(ts::stateValue(state, "FileCount"), "3");  // ".", ".." and the file
        EXPECT_EQ(ts::stateValue(state, "FilesSize"), "5");
        EXPECT_EQ(ts::stateValue(state, "ApplSize"), num(m.applSize));
        EXPECT_EQ(ts::stateValue(state, "KeySize"), num(m.keySize));
        EXPECT_EQ(ts::stateValue(state, "KeyValues"), num(m.keyValues));
        EXPECT_EQ(ts::stateValue(state, "MustSwitchOff"), "True");
        EXPECT_EQ(drive.switchByte(), 1);
    }
}

// Profiles of more than a mebibyte each, with an application list long
// enough to be shared out: the two are read side by side and several
// threads measure the applications. The measures are still those of the
// union, each application and key counted once.
TEST(ThreadedProfile, LongListsAreMeasuredAsOne) {
    ProfileContent user, system, both;
    auto value = [](int a, int k) {
        std::string v(150 + (a * 7 + k) % 60, '\0');
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>((a * 31 + k * 17 + i) % 251);
        return v;
    };
    for (int a = 0; a < 600; ++a) {
        ts::ProfileApp app{"Application" + std::to_string(a), {}};
        for (int k = 0; k < 10; ++k) app.keys.push_back({"Key" + std::to_string(k), value(a, k)});
        user.push_back(app);
    }
    both = user;
    for (int a = 0; a < 300; ++a) {
        // Every third shares a user application's name: its first five keys
        // are shadowed by the user's, the other five join the user's list.
        const bool shared = a % 3 == 0;
        ts::ProfileApp app{shared ? "Application" + std::to_string(a * 2) : "System" + std::to_string(a), {}};
        for (int k = 0; k < 20; ++k) app.keys.push_back({"Key" + std::to_string(shared ? k / 2 * 2 + (k % 2) * 11 : k), value(a + 1000, k)});
        system.push_back(app);
        if (!shared) {
            both.push_back(app);
            continue;
        }
        ts::ProfileApp& joined = both[static_cast<std::size_t>(a * 2)];
        for (const ts::ProfileKey& key : app.keys) {
            bool known = false;
            for (const ts::ProfileKey& have : user[static_cast<std::size_t>(a * 2)].keys) known = known || have.name == key.name;
            if (!known) joined.keys.push_back(key);
        }
    }
    const ts::ProfileMeasures m = ts::measure(both);
    ASSERT_GT(m.applSize, 8192u);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ts::Drive drive(thresholds("5", "5", "5"));
        ts::writeProfile(drive.userProfile(), user);
        ts::writeProfile(drive.systemProfile(), system);
        ASSERT_GT(ts::readFile(drive.userProfile()).size(), 1u << 20);
        ASSERT_GT(ts::readFile(drive.systemProfile()).size(), 1u << 20);

        ts::RunResult r = drive.run({"/AUTOINI"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, printed({kOn, kOn}));
        const std::string state = drive.state();
        EXPECT_EQ(ts::stateValue(state, "ApplSize"), num(m.applSize));
        EXPECT_EQ(ts::stateValue(state, "KeySize"), num(m.keySize));
        EXPECT_EQ(ts::stateValue(state, "KeyValues"), num(m.keyValues));
    }
}

}  // namespace
