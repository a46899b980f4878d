// The profile measure, in-process: real OS/2 profiles, written ones, the
// union of the user and system profiles, where the profiles are found, and
// damaged files. The layer's one-pass measure is held against the plain
// reference, which asks for every list and value by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>

#include "Platform.h"
#include "PlatformTesting.h"
#include "ProfileReference.h"
#include "ProfileSupport.h"
#include "ProfileWriter.h"
#include "ProgramTesting.h"
#include "ProtoT.h"
#include "TestSupport.h"
#include "Tolvane.h"

namespace {

using ts::ProfileApp;
using ts::ProfileContent;
using ts::profileString;

// Checks PrfQueryProfileSize, PrfQueryProfileString and PrfQueryProfileData against profiles whose
// contents or measures are known beforehand. A test writes a profile or picks a sample, makes a
// ProfileEnv that names the user and system files, then queries. The first query reads the files,
// so the ProfileEnv must stand before it, and the old one must be gone before the next is made.
// Problems met while reading gather until takeProfileProblems takes them, so tests can expect
// exact counts after a load. The damage tests build a sound image, change bytes at its recorded
// offsets and load it through one fixture.
std::string nul(const std::string& s) { return profileString(s); }

::ProfileMeasures plain(const ts::ProfileMeasures& m) { return {m.applSize, m.keySize, m.keyValues}; }

// The measures of a written content that holds no name twice.
::ProfileMeasures of(const ProfileContent& content) { return plain(ts::measure(content)); }

// ---- Real profiles ------------------------------------------------------------

struct SampleRow {
    const char* file;
    std::size_t apps, keys;
    // The list size counts a NUL after each name and one more that closes the list. The first
    // row's 9 bytes are thus one name of 7, its NUL and the closing NUL.
    std::uint32_t valueBytes, appList;
    // Empty values are left out of withoutNul. In the second row 120 are empty and 429 lack a NUL,
    // so 6 of the 555 values end in one.
    int zeroLength, withoutNul, emptyKeyNames, oddKeyNames;
    std::uint32_t longestValue, largestKeyList;
};

// The measures listed in the samples' README.
const SampleRow kSamples[] = {
    {"pwicq_loaders_os2loader_PWICQ.INI", 1, 3, 35, 9, 0, 3, 0, 0, 17, 19},
    {"pwicq_config_PWICQ_redacted.INI", 10, 555, 4887, 99, 120, 429, 1, 0, 145, 2949},
    {"comscope_DIST_3.8_COMSCOPE.INI", 4, 8, 932, 39, 0, 0, 0, 0, 223, 14},
    {"comscope_DIST_3.8_COMi_OS_TOOLS.INI", 3, 41, 508, 24, 0, 0, 0, 1, 39, 350},
    {"comscope_DIST_3.8_OS_TOOLS.INI", 6, 65, 798, 47, 0, 0, 0, 0, 47, 321},
    {"keyring2_doc_aKR2.INI", 1, 41, 167, 5, 2, 39, 0, 0, 37, 390},
    {"vacpp4_ioc_hello6_HELLO6.INI", 1, 12, 63, 8, 0, 1, 0, 0, 19, 115},
    {"redbook_gg244201_initest_OS2.INI", 21, 233, 7043, 307, 0, 0, 0, 0, 206, 2800},
    {"redbook_gg244201_initest_OS2SYS.INI", 13, 340, 4055, 196, 0, 0, 0, 0, 25, 541},
    {"redbook_gg244201_initest_TEST1.INI", 30, 352, 33272, 479, 0, 2, 0, 1, 4835, 807},
};

class ProfileSamples : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ts::sampleProfilesDir();
        if (dir_.empty()) GTEST_SKIP() << "no sample profiles (set TOLVANE_SAMPLES or put shared/ beside the repository)";
    }
    std::string path(const char* file) const { return dir_ + "/" + file; }
    std::vector<ts::ReferenceApp> read(const char* file) const {
        std::vector<ts::ReferenceApp> apps;
        EXPECT_TRUE(ts::referenceRead(ts::readFile(path(file)), &apps)) << file;
        return apps;
    }
    // The layer's measure of the pair, which must be the reference's.
    ::ProfileMeasures measured(const std::string& user, const std::string& system) const {
        const ts::Measured m = ts::measurePair(user, system);
        EXPECT_TRUE(m.ok) << m.failure.reason << " " << m.failure.err;
        ::ProfileMeasures expected;
        EXPECT_TRUE(ts::referencePair(user, system, &expected));
        EXPECT_EQ(m.measures, expected);
        return m.measures;
    }
    std::string dir_;
    ts::TempDir empty_;  // where the other profile is missing
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
};

// The reference reads what the README lists, and the layer's measure of
// each sample, alone and as either profile, is the reference's.
TEST_F(ProfileSamples, EveryMeasureOfTheReadmeComesOut) {
    const std::string missing = empty_ / "NONE.INI";
    for (const SampleRow& row : kSamples) {
        SCOPED_TRACE(row.file);
        const std::vector<ts::ReferenceApp> apps = read(row.file);
        EXPECT_EQ(apps.size(), row.apps);
        std::size_t keys = 0;
        std::uint32_t valueBytes = 0, longest = 0, largest = 0, appList = 1;
        int zeroLength = 0, withoutNul = 0, emptyNames = 0, oddNames = 0;
        for (const ts::ReferenceApp& app : apps) {
            appList += static_cast<std::uint32_t>(app.name.size() + 1);
            std::uint32_t list = 1;
            keys += app.keys.size();
            for (const auto& key : app.keys) {
                list += static_cast<std::uint32_t>(key.first.size() + 1);
                const std::string& value = key.second;
                valueBytes += static_cast<std::uint32_t>(value.size());
                longest = std::max<std::uint32_t>(longest, static_cast<std::uint32_t>(value.size()));
                if (value.empty()) ++zeroLength;
                else if (value.back() != '\0') ++withoutNul;
                if (key.first.empty()) ++emptyNames;
                for (unsigned char c : key.first)
                    if (c < 32 || c > 126) {
                        ++oddNames;
                        break;
                    }
            }
            largest = std::max(largest, list);
        }
        EXPECT_EQ(keys, row.keys);
        EXPECT_EQ(valueBytes, row.valueBytes);
        EXPECT_EQ(appList, row.appList);
        EXPECT_EQ(zeroLength, row.zeroLength);
        EXPECT_EQ(withoutNul, row.withoutNul);
        EXPECT_EQ(emptyNames, row.emptyKeyNames);
        EXPECT_EQ(oddNames, row.oddKeyNames);
        EXPECT_EQ(longest, row.longestValue);
        EXPECT_EQ(largest, row.largestKeyList);

        EXPECT_EQ(measured(path(row.file), missing).applSize, row.appList);
        EXPECT_EQ(measured(missing, path(row.file)).applSize, row.appList);
        // As both profiles at once: every name shadowed by itself.
        EXPECT_EQ(measured(path(row.file), path(row.file)), measured(path(row.file), missing));
    }
}

// What real files hold that is no damage: an empty key name, names with
// CR LF and binary bytes, a last value that ends the file without a NUL.
TEST_F(ProfileSamples, OddNamesAndValuesAreFoundAsStored) {
    auto keyOf = [](const std::vector<ts::ReferenceApp>& apps, const std::string& app, const std::string& key) {
        for (const ts::ReferenceApp& a : apps)
            if (a.name == app)
                for (const auto& k : a.keys)
                    if (k.first == key) return true;
        return false;
    };
    const std::string missing = empty_ / "NONE.INI";
    const std::vector<ts::ReferenceApp> pwicq = read("pwicq_config_PWICQ_redacted.INI");
    EXPECT_TRUE(keyOf(pwicq, "6838492", ""));
    // The empty key name ends the walk of its application's key list: the
    // values after it are not measured, as the trigger's walk stops there.
    const ::ProfileMeasures m = measured(path("pwicq_config_PWICQ_redacted.INI"), missing);
    std::uint32_t allBytes = 0;
    for (const ts::ReferenceApp& a : pwicq)
        for (const auto& k : a.keys)
            for (unsigned char c : k.second) allBytes += c;
    EXPECT_LT(m.keyValues, allBytes);

    EXPECT_TRUE(keyOf(read("comscope_DIST_3.8_COMi_OS_TOOLS.INI"), "Utilities", "INIDUMP.EXE\r\nProgramSize"));
    measured(path("comscope_DIST_3.8_COMi_OS_TOOLS.INI"), missing);
    EXPECT_TRUE(keyOf(read("redbook_gg244201_initest_TEST1.INI"), "PM_Workplace:Location", "\x90\x4F\x1E\x01\xEC\xF3\x03"));
    measured(path("redbook_gg244201_initest_TEST1.INI"), missing);

    // The last value ends exactly at the end of the file, without a NUL.
    const std::vector<ts::ReferenceApp> loader = read("pwicq_loaders_os2loader_PWICQ.INI");
    ASSERT_EQ(loader.size(), 1u);
    ASSERT_EQ(loader[0].keys.size(), 3u);
    EXPECT_EQ(loader[0].keys[2].second.size(), 17u);
    EXPECT_NE(loader[0].keys[2].second.back(), '\0');
    measured(path("pwicq_loaders_os2loader_PWICQ.INI"), missing);
}

TEST_F(ProfileSamples, UserAndSystemProfileTogether) {
    const ::ProfileMeasures m =
        measured(path("redbook_gg244201_initest_OS2.INI"), path("redbook_gg244201_initest_OS2SYS.INI"));
    // Both hold PM_INFO and PM_SPOOLER; the union lists them once.
    EXPECT_EQ(m.applSize, 307u + 196u - 1u - sizeof("PM_INFO") - sizeof("PM_SPOOLER"));
    measured(path("redbook_gg244201_initest_OS2SYS.INI"), path("redbook_gg244201_initest_OS2.INI"));
}

// ---- Written profiles: the union and the answers ----------------------------

class ProfileQueries : public ::testing::Test {
protected:
    // The layer's measure of the pair; the reference's must be the same.
    ::ProfileMeasures use(const ProfileContent& user, const ProfileContent* system = nullptr) {
        ts::writeProfile(dir_ / "USER.INI", user);
        if (system) ts::writeProfile(dir_ / "SYSTEM.INI", *system);
        else unlink((dir_ / "SYSTEM.INI").c_str());
        const ts::Measured m = ts::measurePair(dir_ / "USER.INI", dir_ / "SYSTEM.INI");
        EXPECT_TRUE(m.ok);
        ::ProfileMeasures reference;
        EXPECT_TRUE(ts::referencePair(dir_ / "USER.INI", dir_ / "SYSTEM.INI", &reference));
        EXPECT_EQ(m.measures, reference);
        return m.measures;
    }
    ts::TempDir dir_;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
};

TEST_F(ProfileQueries, UnionTakesTheUserProfileFirst) {
    const ProfileContent user = {
        {"A", {{"k1", nul("u1")}, {"k2", nul("u2")}}},
        {"C", {{"k3", nul("c3")}}},
    };
    const ProfileContent system = {
        {"B", {{"k1", nul("b1")}}},
        {"A", {{"k2", nul("s2")}, {"k3", nul("s3")}}},
    };
    // A's k2 is the user's, k3 the system's.
    const ProfileContent together = {
        {"A", {{"k1", nul("u1")}, {"k2", nul("u2")}, {"k3", nul("s3")}}},
        {"C", {{"k3", nul("c3")}}},
        {"B", {{"k1", nul("b1")}}},
    };
    const ::ProfileMeasures m = use(user, &system);
    EXPECT_EQ(m, of(together));
    EXPECT_EQ(m.applSize, 7u);
}

TEST_F(ProfileQueries, NamesAndValuesThatRealFilesHold) {
    const std::string binaryName("\x90\x4F\x1E\x01\xEC\xF3\x03", 7);
    const ProfileContent content = {
        {"App", {{"first", nul("1")}, {"line\r\nbreak", "x"}, {binaryName, std::string("\x01\x00\x00\x00", 4)},
                 {"nothing", ""}, {"bare", "abc"}}},
        {"NoKeys", {}},
    };
    EXPECT_EQ(use(content), of(content));
    // An empty key name ends the walk of its list: what follows it is listed
    // and sized, but its values are not measured.
    ProfileContent withEmpty = content;
    withEmpty[0].keys.insert(withEmpty[0].keys.begin() + 1, {"", nul("0")});
    const ::ProfileMeasures m = use(withEmpty);
    EXPECT_EQ(m.applSize, of(withEmpty).applSize);
    EXPECT_EQ(m.keySize, of(withEmpty).keySize);
    EXPECT_EQ(m.keyValues, static_cast<ULONG>('1'));
}

// A name that is stored twice answers with its first record: a key listed
// twice counts its first value twice, an application listed twice its
// first record's key list twice.
TEST_F(ProfileQueries, RepeatedNamesAnswerWithTheFirst) {
    const ::ProfileMeasures m = use({
        {"A", {{"k", nul("first")}, {"k", nul("second")}, {"m", nul("m")}}},
        {"A", {{"x", nul("other")}}},
    });
    const ::ProfileMeasures once = of({{"A", {{"k", nul("first")}, {"k", nul("first")}, {"m", nul("m")}}}});
    EXPECT_EQ(m.applSize, 5u);
    EXPECT_EQ(m.keySize, 2 * once.keySize);
    EXPECT_EQ(m.keyValues, 2 * once.keyValues);
}

// A profile measured again measures what it holds now.
TEST_F(ProfileQueries, ReloadedProfileAnswersAnew) {
    const ProfileContent old = {{"A", {{"k", nul("old")}}}}, newer = {{"A", {{"k", nul("newer")}}}},
                         other = {{"A", {{"j", nul("j")}}}};
    EXPECT_EQ(use(old), of(old));
    EXPECT_EQ(use(newer), of(newer));
    EXPECT_EQ(use(other), of(other));
}

// An application that the user profile holds twice takes the system
// profile's keys into its first one only.
TEST_F(ProfileQueries, RepeatedApplicationJoinsTheSystemProfileOnce) {
    const ProfileContent user = {{"A", {{"k1", nul("u1")}}}, {"A", {{"k2", nul("u2")}}}};
    const ProfileContent system = {{"A", {{"k2", nul("s2")}}}};
    const ::ProfileMeasures m = use(user, &system);
    const ::ProfileMeasures first = of({{"A", {{"k1", nul("u1")}, {"k2", nul("s2")}}}});
    EXPECT_EQ(m.applSize, 5u);
    EXPECT_EQ(m.keySize, 2 * first.keySize);  // 7 each time
    EXPECT_EQ(m.keyValues, 2 * first.keyValues);
}

TEST_F(ProfileQueries, LargeProfileIsReadWhole) {
    ProfileContent big = {{"Big", {}}};
    for (int k = 0; k < 80; ++k) {
        std::string value(60000, static_cast<char>(k + 1));
        value.back() = static_cast<char>(0xF0);
        big[0].keys.push_back({"k" + std::to_string(k), value});
    }
    EXPECT_EQ(use(big), of(big));
}

// Names keep their case, and a name that holds a NUL is looked up piece by
// piece, as the list delivers it: a piece that names another application
// or key measures that one.
TEST_F(ProfileQueries, NamesAreLookedUpAsTheListsDeliverThem) {
    EXPECT_EQ(use({{"App", {{"key", nul("v")}}}, {"app", {}}}), of({{"App", {{"key", nul("v")}}}, {"app", {}}}));
    const std::string inner("B\0C", 3);
    const ::ProfileMeasures m = use({{inner, {{"x", "1"}}}, {"C", {{"y", "2"}}}});
    // The list: "B", "C" (from the first name, which names nothing), "C".
    EXPECT_EQ(m.applSize, 1u + 4u + 2u);
    EXPECT_EQ(m.keySize, 2u * 3u);
    EXPECT_EQ(m.keyValues, 2u * '2');
}

// ---- Where the profiles are found -------------------------------------------------

// The trigger in-process: the measures it took, or the failure it printed.
struct TriggerRun {
    std::uint32_t applSize;
    std::string err;
};

TriggerRun runTrigger() {
    EXPECT_TRUE(allocPathBuffers());
    initProgramState();
    // Measured, but nothing judged and nothing to reset: no switch is called.
    ApplPercent = KeyPercent = KeyValuePercent = 0;
    applSize = keySize = 1;
    testing::internal::CaptureStderr();
    checkIniFiles(nullptr);
    TriggerRun r{cApplSize, testing::internal::GetCapturedStderr()};
    releasePathBuffers();
    testResetExitStatus();
    return r;
}

TEST(ProfileLocation, EnvironmentAndDefaults) {
    const ProfileContent userContent = {{"UserApp", {{"k", nul("u")}}}};
    const ProfileContent systemContent = {{"SysApp", {{"k", nul("s")}}}};
    const std::string damaged = "not a profile at all";
    struct File {
        const char* path;  // relative to the current directory
        int kind;          // 0 user content, 1 system content, 2 damaged, 3 a directory
    };
    struct Case {
        const char* name;
        const char* userIni;    // null: unset
        const char* systemIni;
        std::vector<File> files;
        std::vector<std::string> apps;  // measured
        const char* failure;            // or the failure printed
    };
    const Case cases[] = {
        {"defaults", nullptr, nullptr, {{"C:/OS2/OS2.INI", 0}, {"C:/OS2/OS2SYS.INI", 1}}, {"UserApp", "SysApp"}, nullptr},
        {"defaults in other case", nullptr, nullptr, {{"c:/os2/os2.ini", 0}, {"c:/os2/OS2sys.Ini", 1}},
         {"UserApp", "SysApp"}, nullptr},
        {"empty variables mean the defaults", "", "", {{"C:/OS2/OS2.INI", 0}, {"C:/OS2/OS2SYS.INI", 1}},
         {"UserApp", "SysApp"}, nullptr},
        {"OS/2 paths in the variables", "D:\\PROF\\MINE.INI", "e:system.ini",
         {{"D:/PROF/MINE.INI", 0}, {"E:/SYSTEM.INI", 1}, {"C:/OS2/OS2.INI", 2}}, {"UserApp", "SysApp"}, nullptr},
        {"only the system profile", nullptr, nullptr, {{"C:/OS2/OS2SYS.INI", 1}}, {"SysApp"}, nullptr},
        {"only the user profile", "U.INI", nullptr, {{"U.INI", 0}}, {"UserApp"}, nullptr},
        {"neither", nullptr, nullptr, {}, {},
         "neither the user profile C:\\OS2\\OS2.INI (host path "},
        {"user damaged", nullptr, nullptr, {{"C:/OS2/OS2.INI", 2}, {"C:/OS2/OS2SYS.INI", 1}}, {},
         "user profile C:\\OS2\\OS2.INI is damaged: "},
        {"both damaged", nullptr, nullptr, {{"C:/OS2/OS2.INI", 2}, {"C:/OS2/OS2SYS.INI", 2}}, {},
         "user profile C:\\OS2\\OS2.INI is damaged: "},
        {"system damaged", nullptr, nullptr, {{"C:/OS2/OS2.INI", 0}, {"C:/OS2/OS2SYS.INI", 2}}, {},
         "system profile C:\\OS2\\OS2SYS.INI is damaged: "},
        {"user is a directory", nullptr, nullptr, {{"C:/OS2/OS2.INI", 3}, {"C:/OS2/OS2SYS.INI", 1}}, {},
         "cannot read user profile C:\\OS2\\OS2.INI: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ts::TempDir dir;
        for (const File& f : c.files) {
            std::string p = dir / f.path;
            ts::makeDirs(p.substr(0, p.rfind('/')));
            if (f.kind == 3)
                ts::makeDirs(p);
            else if (f.kind == 2)
                ts::writeFile(p, damaged);
            else
                ts::writeProfile(p, f.kind == 0 ? userContent : systemContent);
        }
        ts::InDirectory in(dir.path());
        ts::ProfileEnv env(c.userIni, c.systemIni);
        const TriggerRun r = runTrigger();
        std::uint32_t applSize = 0;
        if (!c.apps.empty()) {
            applSize = 1;
            for (const std::string& a : c.apps) applSize += static_cast<std::uint32_t>(a.size() + 1);
        }
        EXPECT_EQ(r.applSize, applSize);
        if (c.failure) {
            EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("; nothing is decided and the stored profile measurements stay\n"), std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// Both profiles are read, so that each one that fails is told, the user
// profile's first; neither there is one failure.
TEST(ProfileLocation, EachProfileThatFailsIsTold) {
    ts::TempDir dir;
    ts::InDirectory fromRoot{"/"};
    ts::writeFile(dir / "USER.INI", "damaged");
    ts::makeDirs(dir / "SYSTEM.INI");
    const ts::Measured both = ts::measurePair(dir / "USER.INI", dir / "SYSTEM.INI");
    ASSERT_EQ(both.failures, 2);
    EXPECT_EQ(both.failure.which, PRF_USER);
    EXPECT_EQ(both.failure.err, PRF_SHORTER_THAN_HEADER);
    EXPECT_EQ(both.second.which, PRF_SYSTEM);
    EXPECT_EQ(both.second.reason, PRF_UNREADABLE);
    EXPECT_EQ(both.second.err, EISDIR);
    const ts::Measured neither = ts::measurePair(dir / "NONE.INI", dir / "NOTHING.INI");
    ASSERT_EQ(neither.failures, 1);
    EXPECT_EQ(neither.failure.reason, PRF_NOT_FOUND);
}

TEST(ProfileLocation, EmptyProfileListsNothing) {
    ts::TempDir dir;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
    ts::writeProfile(dir / "EMPTY.INI", ProfileContent{});
    const ts::Measured m = ts::measurePair(dir / "EMPTY.INI", dir / "NONE.INI");
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.measures, (::ProfileMeasures{1, 0, 0}));
}

// ---- Damage --------------------------------------------------------------------------

const ProfileContent kBase = {
    {"First", {{"one", nul("1")}, {"two", nul("22")}}},
    {"Second", {{"three", nul("333")}, {"four", nul("4444")}}},
};

struct Damage {
    const char* name;
    const char* reason;  // part of the report
    int kind;            // the layer's code for it
    std::function<void(ts::ProfileImage&)> apply;
};

using namespace ts::field;

std::vector<Damage> damages() {
    auto app = [](ts::ProfileImage& i, int a) { return i.appRecords.at(static_cast<std::size_t>(a)); };
    auto key = [](ts::ProfileImage& i, int a, int k) {
        return i.keyRecords.at(static_cast<std::size_t>(a)).at(static_cast<std::size_t>(k));
    };
    auto setSize = [](ts::ProfileImage& i, std::size_t n) {
        i.bytes.resize(n);
        if (n >= 12) ts::putU32(i.bytes, HEADER_SIZE, static_cast<std::uint32_t>(n));
    };
    return {
        {"empty file", "shorter than its 20-byte header", PRF_SHORTER_THAN_HEADER, [](ts::ProfileImage& i) { i.bytes.clear(); }},
        {"shorter than the header", "shorter than its 20-byte header", PRF_SHORTER_THAN_HEADER, [](ts::ProfileImage& i) { i.bytes.resize(12); }},
        {"cut after the header's size", "but the file has", PRF_SIZE_PAST_END, [](ts::ProfileImage& i) { i.bytes.resize(i.bytes.size() - 5); }},
        {"cut, header size cut too", "reaches past the end", PRF_RECORD_PAST_END,
         [&](ts::ProfileImage& i) { setSize(i, key(i, 1, 1) + 10); }},
        {"wrong signature", "signature", PRF_BAD_SIGNATURE, [](ts::ProfileImage& i) { i.bytes[2] = 0; }},
        {"header size below the header", "less than the header", PRF_SIZE_BELOW_HEADER, [](ts::ProfileImage& i) { ts::putU32(i.bytes, HEADER_SIZE, 12); }},
        {"first application past the end", "reaches past the end", PRF_RECORD_PAST_END,
         [](ts::ProfileImage& i) { ts::putU32(i.bytes, HEADER_FIRST_APP, static_cast<std::uint32_t>(i.bytes.size() - 3)); }},
        {"key record past the end", "reaches past the end", PRF_RECORD_PAST_END,
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, key(i, 0, 0) + KEY_NEXT, 0xFFFFFFF0u); }},
        {"application name past the end", "lies outside the file", PRF_NAME_OUTSIDE,
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, app(i, 1) + APP_NAME_OFF, static_cast<std::uint32_t>(i.bytes.size() - 2)); }},
        {"key name offset wraps", "lies outside the file", PRF_NAME_OUTSIDE,
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, key(i, 1, 0) + KEY_NAME_OFF, 0xFFFFFFFFu); }},
        {"value past the end", "lies outside the file", PRF_VALUE_OUTSIDE,
         [&](ts::ProfileImage& i) {
             ts::putU16(i.bytes, key(i, 1, 1) + KEY_VALUE_LEN, 60000);
             ts::putU16(i.bytes, key(i, 1, 1) + KEY_VALUE_LEN2, 60000);
         }},
        {"application name lengths differ", "two name lengths", PRF_NAME_LENGTHS_DIFFER,
         [&](ts::ProfileImage& i) { ts::putU16(i.bytes, app(i, 0) + APP_NAME_LEN2, 3); }},
        {"key name lengths differ", "two name lengths", PRF_NAME_LENGTHS_DIFFER,
         [&](ts::ProfileImage& i) { ts::putU16(i.bytes, key(i, 1, 1) + KEY_NAME_LEN, 9); }},
        {"value lengths differ", "two value lengths", PRF_VALUE_LENGTHS_DIFFER,
         [&](ts::ProfileImage& i) { ts::putU16(i.bytes, key(i, 0, 1) + KEY_VALUE_LEN2, 2); }},
        {"application name without its NUL", "does not end in a NUL", PRF_NAME_WITHOUT_NUL,
         [&](ts::ProfileImage& i) { i.bytes[ts::getU32(i.bytes, app(i, 1) + APP_NAME_OFF) + 6] = 'x'; }},
        {"key name without its NUL", "does not end in a NUL", PRF_NAME_WITHOUT_NUL,
         [&](ts::ProfileImage& i) { i.bytes[ts::getU32(i.bytes, key(i, 0, 0) + KEY_NAME_OFF) + 3] = 'x'; }},
        {"key name of length 0", "length 0", PRF_NAME_EMPTY,
         [&](ts::ProfileImage& i) {
             ts::putU16(i.bytes, key(i, 0, 1) + KEY_NAME_LEN, 0);
             ts::putU16(i.bytes, key(i, 0, 1) + KEY_NAME_LEN2, 0);
         }},
        {"applications in a cycle", "reached twice", PRF_RECORD_REACHED_TWICE,
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, app(i, 1) + APP_NEXT, app(i, 0)); }},
        {"key linked to itself", "reached twice", PRF_RECORD_REACHED_TWICE,
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, key(i, 1, 1) + KEY_NEXT, key(i, 1, 1)); }},
        {"two applications share their keys", "reached twice", PRF_RECORD_REACHED_TWICE,
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, app(i, 1) + APP_FIRST_KEY, key(i, 0, 0)); }},
        {"application record over the header", "overlaps the header", PRF_RECORD_OVER_HEADER,
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, app(i, 0) + APP_NEXT, 8); }},
        {"key record over the header", "overlaps the header", PRF_RECORD_OVER_HEADER,
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, app(i, 0) + APP_FIRST_KEY, 4); }},
        {"key record inside another record", "overlaps another record", PRF_RECORD_OVERLAPS,
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, key(i, 0, 0) + KEY_NEXT, key(i, 0, 0) + 4); }},
    };
}

class ProfileDamage : public ::testing::Test {
protected:
    // Measures the bytes as the only profile, by the layer and by the
    // reference; the two agree on whether it is damaged and on what it
    // measures. quick: the layer and the reference alone.
    void measure(const std::string& bytes) {
        ts::writeFile(dir_ / "OS2.INI", bytes);
        m_ = ts::measurePair(dir_ / "OS2.INI", dir_ / "NONE.INI");
        ::ProfileMeasures reference;
        const bool sound = ts::referencePair(dir_ / "OS2.INI", dir_ / "NONE.INI", &reference);
        EXPECT_EQ(m_.ok, sound);
        if (m_.ok && sound) {
            EXPECT_EQ(m_.measures, reference);
        } else if (!m_.ok) {
            EXPECT_EQ(m_.failure.which, PRF_USER);
            EXPECT_EQ(m_.failure.reason, PRF_DAMAGED);
        }
    }
    // As measure, then the trigger in-process over the same profile;
    // returns the lines it printed, each a problem.
    std::vector<std::string> load(const std::string& bytes) {
        measure(bytes);
        // The system profile's default, C:\OS2\OS2SYS.INI, is not there.
        ts::ProfileEnv env((dir_ / "OS2.INI").c_str(), nullptr);
        std::vector<std::string> problems;
        const std::string err = runTrigger().err;
        for (std::size_t at = 0; at < err.size();) {
            const std::size_t end = err.find('\n', at);
            problems.push_back(err.substr(at, end - at));
            at = end == std::string::npos ? err.size() : end + 1;
        }
        return problems;
    }
    bool listed() const { return m_.ok; }
    ts::Measured m_;
    ts::TempDir dir_;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
    std::unique_ptr<ts::ProfileEnv> env_;
};

TEST_F(ProfileDamage, EachKindIsReportedOnceAndTheProfileIsNotRead) {
    ASSERT_TRUE(load(ts::profileBytes(kBase)).empty());
    ASSERT_TRUE(listed());
    for (const Damage& d : damages()) {
        SCOPED_TRACE(d.name);
        ts::ProfileImage image = ts::buildProfile(kBase);
        d.apply(image);
        std::vector<std::string> problems = load(image.bytes);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find("user profile " + (dir_ / "OS2.INI") + " is damaged: "), std::string::npos)
            << problems[0];
        EXPECT_NE(problems[0].find(d.reason), std::string::npos) << problems[0];
        EXPECT_FALSE(listed());
        EXPECT_EQ(m_.failure.err, d.kind);
    }
}

TEST_F(ProfileDamage, BytesAfterTheHeadersSizeAreIgnored) {
    std::string bytes = ts::profileBytes(kBase) + "trailing bytes of no profile";
    EXPECT_TRUE(load(bytes).empty());
    EXPECT_EQ(m_.measures, of(kBase));
}

// Records may lie anywhere, linked backwards too: only the links count.
TEST_F(ProfileDamage, RecordsInAnyOrderAreNotDamage) {
    const ProfileContent content = {
        {"First", {{"one", nul("1")}, {"two", nul("22")}, {"three", nul("333")}}},
        {"Second", {{"four", nul("4444")}}},
        {"Third", {{"five", nul("5")}}},
    };
    ts::ProfileImage image = ts::buildProfile(content);
    // Applications from the last to the first, and the first's keys backwards.
    ts::putU32(image.bytes, HEADER_FIRST_APP, image.appRecords[2]);
    ts::putU32(image.bytes, image.appRecords[2] + APP_NEXT, image.appRecords[1]);
    ts::putU32(image.bytes, image.appRecords[1] + APP_NEXT, image.appRecords[0]);
    ts::putU32(image.bytes, image.appRecords[0] + APP_NEXT, 0);
    const std::vector<std::uint32_t>& keys = image.keyRecords[0];
    ts::putU32(image.bytes, image.appRecords[0] + APP_FIRST_KEY, keys[2]);
    ts::putU32(image.bytes, keys[2] + KEY_NEXT, keys[1]);
    ts::putU32(image.bytes, keys[1] + KEY_NEXT, keys[0]);
    ts::putU32(image.bytes, keys[0] + KEY_NEXT, 0);
    EXPECT_TRUE(load(image.bytes).empty());
    EXPECT_EQ(m_.measures, of(content));
}

// Many applications whose key lists all lead to the same keys: a small file
// that would stand for millions of records if the links were followed.
TEST_F(ProfileDamage, SharedKeyListsDoNotMultiplyTheRecords) {
    ProfileContent content;
    content.push_back({"Keys", {}});
    // With 1,000 keys behind each of 20,000 applications, following the links would visit 20
    // million records more than the file holds.
    for (int k = 0; k < 1000; ++k) content[0].keys.push_back({"key" + std::to_string(k), nul("value")});
    for (int a = 0; a < 20000; ++a) content.push_back({"App" + std::to_string(a), {}});
    ts::ProfileImage image = ts::buildProfile(content);
    // Starts at 1 because the first application owns the keys. The second one's link is already
    // enough to be reached twice.
    for (std::size_t a = 1; a < image.appRecords.size(); ++a)
        ts::putU32(image.bytes, image.appRecords[a] + APP_FIRST_KEY, image.keyRecords[0][0]);
    std::vector<std::string> problems = load(image.bytes);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("reached twice"), std::string::npos) << problems[0];
}

// A profile of several mebibytes answers as a small one does, and a flaw
// anywhere in it, or a layout out of the usual order, is found and told.
TEST_F(ProfileDamage, LargeProfilesAreReadAsWhole) {
    ProfileContent content;
    for (int a = 0; a < 300; ++a) {
        ProfileApp app{"Application" + std::to_string(a), {}};
        for (int k = 0; k < 20; ++k) app.keys.push_back({"key" + std::to_string(k), std::string(1100, static_cast<char>('a' + (a + k) % 26))});
        if (a % 50 == 7) app.keys.clear();  // some have no keys
        content.push_back(app);
    }
    const ts::ProfileImage base = ts::buildProfile(content);
    ASSERT_GT(base.bytes.size(), 6u << 20);
    const ::ProfileMeasures expected = of(content);

    EXPECT_TRUE(load(base.bytes).empty());
    EXPECT_EQ(m_.measures, expected);

    // Applications linked from the last to the first: sound, but not the
    // usual layout.
    ts::ProfileImage backwards = base;
    const std::vector<std::uint32_t>& apps = base.appRecords;
    ts::putU32(backwards.bytes, HEADER_FIRST_APP, apps.back());
    for (std::size_t a = apps.size(); a-- > 0;) ts::putU32(backwards.bytes, apps[a] + APP_NEXT, a > 0 ? apps[a - 1] : 0);
    EXPECT_TRUE(load(backwards.bytes).empty());
    EXPECT_EQ(m_.measures, expected);

    // Flaws far from the start.
    struct Flaw {
        const char* name;
        const char* reason;
        std::function<void(ts::ProfileImage&)> apply;
    };
    const Flaw flaws[] = {
        {"a value past the end", "lies outside the file",
         [](ts::ProfileImage& i) { ts::putU32(i.bytes, i.keyRecords[290][3] + KEY_VALUE_OFF, static_cast<std::uint32_t>(i.bytes.size() - 10)); }},
        {"a key linked back to another application's", "reached twice",
         [](ts::ProfileImage& i) { ts::putU32(i.bytes, i.keyRecords[200][19] + KEY_NEXT, i.keyRecords[20][0]); }},
        {"a key record across the next application's", "is damaged",
         [](ts::ProfileImage& i) { ts::putU32(i.bytes, i.keyRecords[150][19] + KEY_NEXT, i.appRecords[151] - 4); }},
        {"a key name without its NUL", "does not end in a NUL",
         [](ts::ProfileImage& i) { i.bytes[ts::getU32(i.bytes, i.keyRecords[250][5] + KEY_NAME_OFF) + 4] = 'x'; }},
    };
    for (const Flaw& f : flaws) {
        SCOPED_TRACE(f.name);
        ts::ProfileImage image = base;
        f.apply(image);
        const std::vector<std::string> problems = load(image.bytes);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find(f.reason), std::string::npos) << problems[0];
        EXPECT_FALSE(listed());
    }
}

// Another process cuts the profile short or rewrites it between its opening
// and its reading: the profile is damaged, not measured from what is left.
std::string gChanging;  // the profile that the hook changes

TEST_F(ProfileDamage, ChangedWhileReadIsDamaged) {
    const std::string bytes = ts::profileBytes(kBase);
    struct Case {
        const char* name;
        void (*change)();
        const char* reason;
        int kind;
    };
    const Case cases[] = {
        {"cut short", [] { ASSERT_EQ(truncate(gChanging.c_str(), 30), 0); }, "was cut short while it was read (30 of",
         PRF_CUT_SHORT},
        {"grown", [] { ts::writeFile(gChanging, ts::readFile(gChanging) + std::string(100, 'x')); },
         "changed while it was read", PRF_CHANGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gChanging = dir_ / "OS2.INI";
        ts::writeFile(gChanging, bytes);
        testSetBeforeProfileRead(c.change);
        const ts::Measured m = ts::measurePair(gChanging, dir_ / "NONE.INI");
        ts::writeFile(gChanging, bytes);
        std::string err;
        {
            ts::ProfileEnv env(gChanging.c_str(), nullptr);
            err = runTrigger().err;
        }
        testSetBeforeProfileRead(nullptr);
        ASSERT_FALSE(m.ok);
        EXPECT_EQ(m.failure.reason, PRF_DAMAGED);
        EXPECT_EQ(m.failure.err, c.kind);
        EXPECT_NE(err.find(" is damaged: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
    // The same file left alone is sound.
    EXPECT_TRUE(load(bytes).empty());
    EXPECT_TRUE(listed());
}

// The trigger over a profile cut short while it is read judges and stores
// nothing: the stored measures and the switch-off memory stay. Read whole,
// the same unchanged profile is judged, and each judgement switches
// archiving off again.
TEST(ProfileTrigger, ProfileCutShortWhileReadIsNeitherJudgedNorStored) {
    ts::TempDir dir;
    ts::InDirectory here(dir.path());
    gChanging = "OS2.INI";
    const ::ProfileMeasures stored = of(kBase);
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "read whole");
        ts::writeProfile(gChanging, kBase);
        ts::ProfileEnv env("OS2.INI", "NONE.INI");
        ASSERT_TRUE(allocPathBuffers());
        initProgramState();
        applSize = stored.applSize;
        keySize = stored.keySize;
        keyValues = stored.keyValues;
        ApplPercent = KeyPercent = KeyValuePercent = 100;
        cutText(rmustSwitchOff, SWITCH_BUF, "True");
        cutText(mustSwitchOff, SWITCH_BUF, "True");
        void (*cutShort)() = [] { ASSERT_EQ(truncate(gChanging.c_str(), 30), 0); };
        testSetBeforeProfileRead(cut ? cutShort : nullptr);
        testing::internal::CaptureStderr();
        checkIniFiles(nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        testSetBeforeProfileRead(nullptr);
        EXPECT_EQ(applSize, stored.applSize);
        EXPECT_EQ(keySize, stored.keySize);
        EXPECT_EQ(keyValues, stored.keyValues);
        if (cut) {
            EXPECT_NE(err.find("was cut short while it was read"), std::string::npos) << err;
            EXPECT_EQ(cApplSize, 0u);
            EXPECT_STREQ(mustSwitchOff, "True");
        } else {
            EXPECT_EQ(cApplSize, stored.applSize);
            EXPECT_STREQ(mustSwitchOff, "False");
        }
        releasePathBuffers();
        testResetExitStatus();
    }
}

// Whatever the bytes, the layer either measures the profile as the
// reference does or finds it damaged where the reference does.
TEST_F(ProfileDamage, RandomDamageNeverCrashes) {
    ts::ProfileImage base = ts::buildProfile({
        {"Alpha", {{"a", nul("1")}, {"", ""}, {"bb", "22"}}},
        {"Beta", {}},
        {"Gamma", {{"c", std::string(40, 'c')}}},
    });
    std::mt19937 rng(20240601);
    auto exercise = [&](const std::string& bytes) {
        measure(bytes);
    };
    for (std::size_t n = 0; n < base.bytes.size(); ++n) {
        std::string cut = base.bytes.substr(0, n);
        if (n >= 12) ts::putU32(cut, HEADER_SIZE, static_cast<std::uint32_t>(n));
        exercise(cut);
    }
    for (int round = 0; round < 1500; ++round) {
        std::string bytes = base.bytes;
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            std::size_t at = 20 + rng() % (bytes.size() - 20);
            bytes[at] = static_cast<char>(rng() % 3 == 0 ? 0 : rng());
        }
        exercise(bytes);
    }
}

// The crafted profile that made measuring quadratic: apps applications
// all named A, keys keys under the first, every key's value the same 64 KB.
std::string sharedValueProfile(int apps, int keys, std::uint32_t* valueSum) {
    ProfileContent content(static_cast<std::size_t>(apps), ProfileApp{"A", {}});
    for (int k = 0; k < keys; ++k) content[0].keys.push_back({"k" + std::to_string(k), ""});
    ts::ProfileImage image = ts::buildProfile(content);
    const std::uint32_t at = static_cast<std::uint32_t>(image.bytes.size());
    *valueSum = 0;
    for (std::uint32_t i = 0; i < 0xFFFF; ++i) {
        image.bytes += static_cast<char>(i * 7 + 3);
        *valueSum += static_cast<unsigned char>(image.bytes.back());
    }
    ts::putU32(image.bytes, HEADER_SIZE, static_cast<std::uint32_t>(image.bytes.size()));
    for (std::uint32_t key : image.keyRecords[0]) {
        ts::putU16(image.bytes, key + KEY_VALUE_LEN, 0xFFFF);
        ts::putU16(image.bytes, key + KEY_VALUE_LEN2, 0xFFFF);
        ts::putU32(image.bytes, key + KEY_VALUE_OFF, at);
    }
    return image.bytes;
}

// Measured as the queries answer it (each listing of A measures A's key
// list and every value again), with work that grows with the file, not
// with the applications times the keys times the value.
TEST_F(ProfileDamage, ApplicationsListedManyTimesOverSharedValuesAreMeasuredOnce) {
    std::uint32_t valueSum = 0;
    measure(sharedValueProfile(30, 20, &valueSum));  // small enough for the reference
    ASSERT_TRUE(listed());

    const int apps = 10000, keys = 9300;
    const std::string bytes = sharedValueProfile(apps, keys, &valueSum);
    ASSERT_GT(bytes.size(), 560000u);  // 564 kB
    ts::writeFile(dir_ / "OS2.INI", bytes);
    const ts::Measured m = ts::measurePair(dir_ / "OS2.INI", dir_ / "NONE.INI");
    ASSERT_TRUE(m.ok);
    std::uint32_t list = 1;
    for (int k = 0; k < keys; ++k) list += static_cast<std::uint32_t>(("k" + std::to_string(k)).size() + 1);
    EXPECT_EQ(m.measures.applSize, 1u + 2u * apps);
    EXPECT_EQ(m.measures.keySize, list * static_cast<std::uint32_t>(apps));
    EXPECT_EQ(m.measures.keyValues, valueSum * static_cast<std::uint32_t>(keys) * static_cast<std::uint32_t>(apps));
    EXPECT_LE(testProfileWork(), 4 * bytes.size());
}

// The same with names: applications that all share one long name's bytes,
// and keys under the first that share one long key name's. Each listing
// and each key counts as the queries answer it, and the long names are
// read once, not once for every record.
TEST_F(ProfileDamage, RecordsSharingALongNameReadItOnce) {
    auto build = [](int apps, int keys) {
        ProfileContent content(static_cast<std::size_t>(apps), ProfileApp{"A", {}});
        for (int k = 0; k < keys; ++k) content[0].keys.push_back({"k", nul(std::to_string(k))});
        ts::ProfileImage image = ts::buildProfile(content);
        const std::uint32_t appName = static_cast<std::uint32_t>(image.bytes.size());
        image.bytes += std::string(60000, 'A') + '\0';
        const std::uint32_t keyName = static_cast<std::uint32_t>(image.bytes.size());
        image.bytes += std::string(60000, 'k') + '\0';
        ts::putU32(image.bytes, HEADER_SIZE, static_cast<std::uint32_t>(image.bytes.size()));
        auto point = [&](std::uint32_t record, std::uint32_t len, std::uint32_t len2, std::uint32_t off, std::uint32_t at) {
            ts::putU16(image.bytes, record + len, 60001);
            ts::putU16(image.bytes, record + len2, 60001);
            ts::putU32(image.bytes, record + off, at);
        };
        for (std::uint32_t app : image.appRecords) point(app, APP_NAME_LEN, APP_NAME_LEN2, APP_NAME_OFF, appName);
        for (std::uint32_t key : image.keyRecords[0]) point(key, KEY_NAME_LEN, KEY_NAME_LEN2, KEY_NAME_OFF, keyName);
        return image.bytes;
    };
    measure(build(3, 4));  // small enough for the reference
    ASSERT_TRUE(listed());

    const int apps = 2000, keys = 2000;
    const std::string bytes = build(apps, keys);
    ts::writeFile(dir_ / "OS2.INI", bytes);
    const ts::Measured m = ts::measurePair(dir_ / "OS2.INI", dir_ / "NONE.INI");
    ASSERT_TRUE(m.ok);
    const std::uint32_t list = 1 + keys * 60001u;
    EXPECT_EQ(m.measures.applSize, 1u + apps * 60001u);
    EXPECT_EQ(m.measures.keySize, list * static_cast<std::uint32_t>(apps));
    EXPECT_EQ(m.measures.keyValues, static_cast<std::uint32_t>('0' + 0u) * keys * apps);  // every key: the first's value, "0"
    EXPECT_LE(testProfileWork(), 4 * bytes.size());
}

// No OS/2 system writes a profile of more than 64 MiB: one is refused as
// damaged before it is read; one of 64 MiB is read. (Sparse: their bytes
// take no room on the disk.)
TEST_F(ProfileDamage, ProfilesBeyond64MiBAreRefusedUnread) {
    for (const std::uint32_t size : {64u << 20, (64u << 20) + 1}) {
        SCOPED_TRACE(size);
        std::string header = ts::profileBytes({});
        ts::putU32(header, HEADER_SIZE, size);
        ts::writeFile(dir_ / "OS2.INI", header);
        ASSERT_EQ(truncate((dir_ / "OS2.INI").c_str(), size), 0);
        const ts::Measured m = ts::measurePair(dir_ / "OS2.INI", dir_ / "NONE.INI");
        if (size == 64u << 20) {
            EXPECT_TRUE(m.ok);
            EXPECT_EQ(m.measures, (::ProfileMeasures{1, 0, 0}));
            EXPECT_GE(testProfileWork(), size);  // read and summed
        } else {
            ASSERT_FALSE(m.ok);
            EXPECT_EQ(m.failure.reason, PRF_DAMAGED);
            EXPECT_EQ(m.failure.err, PRF_TOO_LARGE);
            EXPECT_EQ(m.failure.length, size);
            EXPECT_EQ(testProfileWork(), 0u);  // not a byte of it read
        }
    }
}

// ---- Threads -------------------------------------------------------------------------

// Runs body(t) for t = 0 to n - 1, each on a thread of its own, all let go
// at the same moment.
void atOnce(std::size_t n, const std::function<void(std::size_t)>& body) {
    // Holds the threads back until all have been started. Otherwise the first could finish its
    // body before the last exists, and nothing would overlap.
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < n; ++t)
        threads.emplace_back([&, t] {
            while (go.load() == 0) {
            }
            body(t);
        });
    // Lets go of them together. The joins below must come before the return, as the threads use go
    // and body by reference.
    go.store(1);
    for (std::thread& t : threads) t.join();
}

// Threads that measure the same pair at the same moment each get the
// reference's measures: a measure shares nothing with another.
TEST(ThreadedProfileReader, ConcurrentWalksOfTheSameListsAgree) {
    ts::TempDir dir;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
    ProfileContent user, system;
    for (int a = 0; a < 40; ++a) {
        ProfileApp u{"App" + std::to_string(a), {}}, s{"App" + std::to_string(a), {}};
        for (int k = 0; k < 12; ++k) {
            u.keys.push_back({"Key" + std::to_string(k), profileString("user" + std::to_string(a * k))});
            s.keys.push_back({"Key" + std::to_string(k + 6), profileString("system" + std::to_string(a + k))});
        }
        u.keys.push_back({"Key0", profileString("repeated")});  // a repeat: the first Key0 answers
        user.push_back(u);
        system.push_back(s);
    }
    ts::writeProfile(dir / "USER.INI", user);
    ts::writeProfile(dir / "SYSTEM.INI", system);
    ::ProfileMeasures expected;
    ASSERT_TRUE(ts::referencePair(dir / "USER.INI", dir / "SYSTEM.INI", &expected));

    std::vector<int> wrong(6, 0);
    atOnce(wrong.size(), [&](std::size_t t) {
        for (int round = 0; round < 10; ++round) {
            const ts::Measured m = ts::measurePair(dir / "USER.INI", dir / "SYSTEM.INI");
            if (!m.ok || m.measures != expected) ++wrong[t];
        }
    });
    for (std::size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(ThreadedProfileReader, ConcurrentFirstQueriesLoadOnce) {
    ts::TempDir dir;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
    ts::writeProfile(dir / "USER.INI", kBase);
    ts::writeFile(dir / "SYSTEM.INI", "damaged");
    std::vector<ts::Measured> results(8);
    atOnce(results.size(), [&](std::size_t t) { results[t] = ts::measurePair(dir / "USER.INI", dir / "SYSTEM.INI"); });
    for (const ts::Measured& m : results) {
        EXPECT_FALSE(m.ok);
        EXPECT_EQ(m.failure.which, PRF_SYSTEM);
        EXPECT_EQ(m.failure.reason, PRF_DAMAGED);
        EXPECT_EQ(m.failure.err, PRF_SHORTER_THAN_HEADER);
    }
}

}  // namespace
