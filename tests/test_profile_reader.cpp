// The profile services, in-process: real OS/2 profiles, written ones, the
// union of the user and system profiles, where the profiles are found, and
// damaged files.
// ctest label: threaded (its tests run threads side by side)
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
#include "ProfileSupport.h"
#include "ProfileWriter.h"
#include "ProfileTrigger.h"
#include "ProgramTesting.h"
#include "TestSupport.h"

namespace {

using ts::ProfileApp;
using ts::ProfileContent;
using ts::profileString;

std::string nul(const std::string& s) { return profileString(s); }

ULONG sizeOf(const char* app, const char* key = nullptr) {
    ULONG size = 0xDEADBEEF;
    EXPECT_TRUE(PrfQueryProfileSize(HINI_PROFILE, app, key, &size)) << (app ? app : "(apps)");
    return size;
}

bool listed() {
    ULONG size = 0;
    return PrfQueryProfileSize(HINI_PROFILE, nullptr, nullptr, &size) != 0;
}

// ---- Real profiles ------------------------------------------------------------

struct SampleRow {
    const char* file;
    std::size_t apps, keys;
    std::uint32_t valueBytes, appList;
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
    std::string dir_;
    ts::TempDir empty_;  // where the other profile is missing
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
};

TEST_F(ProfileSamples, EveryMeasureOfTheReadmeComesOut) {
    for (const SampleRow& row : kSamples) {
        SCOPED_TRACE(row.file);
        const std::string missing = empty_ / "NONE.INI";
        ts::ProfileEnv env(path(row.file).c_str(), missing.c_str());

        EXPECT_EQ(sizeOf(nullptr), row.appList);
        bool ok;
        std::vector<std::string> apps = ts::profileList(nullptr, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(apps.size(), row.apps);

        std::size_t keys = 0;
        std::uint32_t valueBytes = 0, longest = 0, largest = 0;
        int zeroLength = 0, withoutNul = 0, emptyNames = 0, oddNames = 0;
        for (const std::string& app : apps) {
            largest = std::max<std::uint32_t>(largest, sizeOf(app.c_str()));
            std::vector<std::string> names = ts::profileList(app.c_str(), &ok);
            ASSERT_TRUE(ok) << app;
            keys += names.size();
            for (const std::string& key : names) {
                std::string value = ts::profileValue(app, key, &ok);
                ASSERT_TRUE(ok) << app << " / " << key;
                valueBytes += static_cast<std::uint32_t>(value.size());
                longest = std::max<std::uint32_t>(longest, static_cast<std::uint32_t>(value.size()));
                if (value.empty()) ++zeroLength;
                else if (value.back() != '\0') ++withoutNul;
                if (key.empty()) ++emptyNames;
                for (unsigned char c : key)
                    if (c < 32 || c > 126) {
                        ++oddNames;
                        break;
                    }
            }
        }
        EXPECT_EQ(keys, row.keys);
        EXPECT_EQ(valueBytes, row.valueBytes);
        EXPECT_EQ(zeroLength, row.zeroLength);
        EXPECT_EQ(withoutNul, row.withoutNul);
        EXPECT_EQ(emptyNames, row.emptyKeyNames);
        EXPECT_EQ(oddNames, row.oddKeyNames);
        EXPECT_EQ(longest, row.longestValue);
        EXPECT_EQ(largest, row.largestKeyList);
        EXPECT_TRUE(ts::takeProfileProblems().empty());
    }
}

TEST_F(ProfileSamples, OddNamesAndValuesAreFoundAsStored) {
    {
        ts::ProfileEnv env(path("pwicq_config_PWICQ_redacted.INI").c_str(), (empty_ / "NONE.INI").c_str());
        // The empty key name: a double NUL after the first 83 bytes of the list.
        ULONG size = sizeOf("6838492");
        EXPECT_EQ(size, 2248u);
        std::string list(size, '\x7f');
        ASSERT_EQ(PrfQueryProfileString(HINI_PROFILE, "6838492", nullptr, "", &list[0], size), size);
        EXPECT_EQ(list.substr(82, 2), std::string(2, '\0'));
        char value[8];
        EXPECT_EQ(PrfQueryProfileString(HINI_PROFILE, "6838492", "", "none", value, sizeof value), 2u);
        EXPECT_STREQ(value, "0");
    }
    {
        ts::ProfileEnv env(path("comscope_DIST_3.8_COMi_OS_TOOLS.INI").c_str(), (empty_ / "NONE.INI").c_str());
        ULONG size = 0;
        EXPECT_TRUE(PrfQueryProfileSize(HINI_PROFILE, "Utilities", "INIDUMP.EXE\r\nProgramSize", &size));
    }
    {
        ts::ProfileEnv env(path("redbook_gg244201_initest_TEST1.INI").c_str(), (empty_ / "NONE.INI").c_str());
        ULONG size = 0;
        EXPECT_TRUE(PrfQueryProfileSize(HINI_PROFILE, "PM_Workplace:Location", "\x90\x4F\x1E\x01\xEC\xF3\x03", &size));
    }
    {
        // The last value ends exactly at the end of the file, without a NUL.
        ts::ProfileEnv env(path("pwicq_loaders_os2loader_PWICQ.INI").c_str(), (empty_ / "NONE.INI").c_str());
        bool ok;
        std::vector<std::string> apps = ts::profileList(nullptr, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(apps.size(), 1u);
        std::vector<std::string> keys = ts::profileList(apps[0].c_str(), &ok);
        ASSERT_EQ(keys.size(), 3u);
        std::string last = ts::profileValue(apps[0], keys[2], &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(last.size(), 17u);
        EXPECT_NE(last.back(), '\0');
    }
}

TEST_F(ProfileSamples, UserAndSystemProfileTogether) {
    ts::ProfileEnv env(path("redbook_gg244201_initest_OS2.INI").c_str(),
                       path("redbook_gg244201_initest_OS2SYS.INI").c_str());
    // Both hold PM_INFO and PM_SPOOLER; the union lists them once.
    EXPECT_EQ(sizeOf(nullptr), 307u + 196u - 1u - sizeof("PM_INFO") - sizeof("PM_SPOOLER"));
    bool ok;
    std::vector<std::string> apps = ts::profileList(nullptr, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(apps.size(), 21u + 13u - 2u);
    EXPECT_EQ(std::count(apps.begin(), apps.end(), "PM_INFO"), 1);
    EXPECT_EQ(std::count(apps.begin(), apps.end(), "PM_SPOOLER"), 1);
}

// ---- Written profiles: the union and the answers ----------------------------

class ProfileQueries : public ::testing::Test {
protected:
    void use(const ProfileContent& user, const ProfileContent* system = nullptr) {
        ts::writeProfile(dir_ / "USER.INI", user);
        if (system) ts::writeProfile(dir_ / "SYSTEM.INI", *system);
        env_.reset();  // the old one restores the environment first
        env_.reset(new ts::ProfileEnv((dir_ / "USER.INI").c_str(), (dir_ / "SYSTEM.INI").c_str()));
    }
    void TearDown() override { env_.reset(); }
    ts::TempDir dir_;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
    std::unique_ptr<ts::ProfileEnv> env_;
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
    use(user, &system);
    bool ok;
    EXPECT_EQ(ts::profileList(nullptr, &ok), (std::vector<std::string>{"A", "C", "B"}));
    EXPECT_EQ(sizeOf(nullptr), 7u);
    EXPECT_EQ(ts::profileList("A", &ok), (std::vector<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(sizeOf("A"), 10u);
    EXPECT_EQ(ts::profileValue("A", "k2", &ok), nul("u2"));
    EXPECT_EQ(ts::profileValue("A", "k3", &ok), nul("s3"));
    EXPECT_EQ(ts::profileValue("B", "k1", &ok), nul("b1"));
    EXPECT_EQ(ts::profileList("C", &ok), (std::vector<std::string>{"k3"}));
    EXPECT_EQ(ts::profileValue("C", "k3", &ok), nul("c3"));
}

TEST_F(ProfileQueries, NamesAndValuesThatRealFilesHold) {
    const std::string binaryName("\x90\x4F\x1E\x01\xEC\xF3\x03", 7);
    use({
        {"App", {{"first", nul("1")}, {"", nul("0")}, {"line\r\nbreak", "x"}, {binaryName, std::string("\x01\x00\x00\x00", 4)},
                 {"nothing", ""}, {"bare", "abc"}}},
        {"NoKeys", {}},
    });
    bool ok;
    EXPECT_EQ(ts::profileList("App", &ok),
              (std::vector<std::string>{"first", "", "line\r\nbreak", binaryName, "nothing", "bare"}));
    EXPECT_EQ(ts::profileValue("App", "", &ok), nul("0"));
    EXPECT_EQ(ts::profileValue("App", "line\r\nbreak", &ok), "x");
    EXPECT_EQ(ts::profileValue("App", binaryName, &ok), std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(sizeOf("App", "nothing"), 0u);
    EXPECT_EQ(ts::profileValue("App", "nothing", &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_EQ(sizeOf("NoKeys"), 1u);

    // As strings: cut at the first NUL, terminated; a value without a NUL gets one.
    char text[16];
    EXPECT_EQ(PrfQueryProfileString(HINI_PROFILE, "App", "bare", "", text, sizeof text), 4u);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(PrfQueryProfileString(HINI_PROFILE, "App", "nothing", "dflt", text, sizeof text), 1u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(PrfQueryProfileString(HINI_PROFILE, "App", "absent", "dflt", text, sizeof text), 5u);
    EXPECT_STREQ(text, "dflt");
    EXPECT_EQ(PrfQueryProfileString(HINI_PROFILE, "App", "bare", "", text, 3), 3u);
    EXPECT_STREQ(text, "ab");
}

TEST_F(ProfileQueries, ShortBuffersGetWholeNamesAndTheClosingNul) {
    use({{"Alpha", {{"k", nul("123456")}}}, {"Be", {}}, {"Gamma", {}}});
    ASSERT_EQ(sizeOf(nullptr), 16u);  // Alpha\0Be\0Gamma\0\0
    struct Case {
        ULONG buffer;
        std::string delivered;
    };
    const Case cases[] = {
        {16, std::string("Alpha\0Be\0Gamma\0\0", 16)},
        {15, std::string("Alpha\0Be\0\0", 10)},
        {10, std::string("Alpha\0Be\0\0", 10)},
        {9, std::string("Alpha\0\0", 7)},
        {6, std::string("\0", 1)},
        {1, std::string("\0", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer);
        std::string buf(32, '\x7f');
        EXPECT_EQ(PrfQueryProfileString(HINI_PROFILE, nullptr, nullptr, "", &buf[0], c.buffer), c.delivered.size());
        EXPECT_EQ(buf.substr(0, c.delivered.size()), c.delivered);
        EXPECT_EQ(buf.substr(c.buffer), std::string(32 - c.buffer, '\x7f'));  // nothing past the buffer
    }
    char none = '\x7f';
    EXPECT_EQ(PrfQueryProfileString(HINI_PROFILE, nullptr, nullptr, "", &none, 0), 0u);
    EXPECT_EQ(none, '\x7f');

    // Data: at most the buffer's length, and the length delivered comes back.
    char data[8] = {};
    ULONG length = 3;
    EXPECT_TRUE(PrfQueryProfileData(HINI_PROFILE, "Alpha", "k", data, &length));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(data, 4), std::string("123\0", 4));
    length = sizeof data;
    EXPECT_TRUE(PrfQueryProfileData(HINI_PROFILE, "Alpha", "k", data, &length));
    EXPECT_EQ(length, 7u);
}

// A name that is stored twice answers with its first record, in whatever
// order the queries come.
TEST_F(ProfileQueries, RepeatedNamesAnswerWithTheFirst) {
    use({
        {"A", {{"k", nul("first")}, {"k", nul("second")}, {"m", nul("m")}}},
        {"A", {{"x", nul("other")}}},
    });
    bool ok;
    EXPECT_EQ(ts::profileList(nullptr, &ok), (std::vector<std::string>{"A", "A"}));
    EXPECT_EQ(ts::profileList("A", &ok), (std::vector<std::string>{"k", "k", "m"}));
    for (const char* order : {"kkm", "mkk", "kmk"}) {
        SCOPED_TRACE(order);
        for (const char* k = order; *k; ++k) {
            std::string key(1, *k);
            EXPECT_EQ(ts::profileValue("A", key, &ok), nul(key == "k" ? "first" : "m"));
        }
    }
    ULONG size = 0;
    EXPECT_FALSE(PrfQueryProfileSize(HINI_PROFILE, "A", "x", &size));
}

// A reset profile answers from what it holds now, also for the key that
// was asked for last.
TEST_F(ProfileQueries, ReloadedProfileAnswersAnew) {
    bool ok;
    use({{"A", {{"k", nul("old")}}}});
    EXPECT_EQ(ts::profileValue("A", "k", &ok), nul("old"));
    use({{"A", {{"k", nul("newer")}}}});
    EXPECT_EQ(ts::profileValue("A", "k", &ok), nul("newer"));
    use({{"A", {{"j", nul("j")}}}});
    ULONG size = 0;
    EXPECT_FALSE(PrfQueryProfileSize(HINI_PROFILE, "A", "k", &size));
}

// An application that the user profile holds twice takes the system
// profile's keys into its first one only; the size reported is that of the
// list delivered.
TEST_F(ProfileQueries, RepeatedApplicationJoinsTheSystemProfileOnce) {
    const ProfileContent user = {{"A", {{"k1", nul("u1")}}}, {"A", {{"k2", nul("u2")}}}};
    const ProfileContent system = {{"A", {{"k2", nul("s2")}}}};
    use(user, &system);
    bool ok;
    EXPECT_EQ(ts::profileList("A", &ok), (std::vector<std::string>{"k1", "k2"}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(sizeOf("A"), 7u);
    EXPECT_EQ(ts::profileValue("A", "k2", &ok), nul("s2"));
}

TEST_F(ProfileQueries, LargeProfileIsReadWhole) {
    ProfileContent big = {{"Big", {}}};
    std::uint32_t sum = 0;
    for (int k = 0; k < 80; ++k) {
        std::string value(60000, static_cast<char>(k + 1));
        value.back() = static_cast<char>(0xF0);
        for (unsigned char c : value) sum += c;
        big[0].keys.push_back({"k" + std::to_string(k), value});
    }
    use(big);
    bool ok;
    std::uint32_t got = 0;
    for (const std::string& key : ts::profileList("Big", &ok))
        for (unsigned char c : ts::profileValue("Big", key, &ok)) got += c;
    EXPECT_EQ(got, sum);
    EXPECT_TRUE(ts::takeProfileProblems().empty());
}

TEST_F(ProfileQueries, WhatIsNotThereIsNotFound) {
    use({{"App", {{"key", nul("v")}}}});
    ULONG size = 77;
    EXPECT_FALSE(PrfQueryProfileSize(HINI_PROFILE, "Other", nullptr, &size));
    EXPECT_FALSE(PrfQueryProfileSize(HINI_PROFILE, "App", "other", &size));
    EXPECT_FALSE(PrfQueryProfileSize(HINI_PROFILE, "app", nullptr, &size));  // names keep their case
    EXPECT_FALSE(PrfQueryProfileSize(HINI_PROFILE, nullptr, "key", &size));
    EXPECT_FALSE(PrfQueryProfileSize(HINI_PROFILE + 1, nullptr, nullptr, &size));
    EXPECT_EQ(size, 77u);
    char buf[8];
    ULONG length = sizeof buf;
    EXPECT_FALSE(PrfQueryProfileData(HINI_PROFILE, "App", "other", buf, &length));
    EXPECT_EQ(PrfQueryProfileString(HINI_PROFILE, "Other", nullptr, "", buf, sizeof buf), 1u);
}

// ---- Where the profiles are found -------------------------------------------------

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
        std::vector<std::string> apps;  // empty: the list cannot be had
        std::size_t problems;
    };
    const Case cases[] = {
        {"defaults", nullptr, nullptr, {{"C:/OS2/OS2.INI", 0}, {"C:/OS2/OS2SYS.INI", 1}}, {"UserApp", "SysApp"}, 0},
        {"defaults in other case", nullptr, nullptr, {{"c:/os2/os2.ini", 0}, {"c:/os2/OS2sys.Ini", 1}},
         {"UserApp", "SysApp"}, 0},
        {"empty variables mean the defaults", "", "", {{"C:/OS2/OS2.INI", 0}, {"C:/OS2/OS2SYS.INI", 1}},
         {"UserApp", "SysApp"}, 0},
        {"OS/2 paths in the variables", "D:\\PROF\\MINE.INI", "e:system.ini",
         {{"D:/PROF/MINE.INI", 0}, {"E:/SYSTEM.INI", 1}, {"C:/OS2/OS2.INI", 2}}, {"UserApp", "SysApp"}, 0},
        {"only the system profile", nullptr, nullptr, {{"C:/OS2/OS2SYS.INI", 1}}, {"SysApp"}, 0},
        {"only the user profile", "U.INI", nullptr, {{"U.INI", 0}}, {"UserApp"}, 0},
        {"neither", nullptr, nullptr, {}, {}, 0},
        {"user damaged", nullptr, nullptr, {{"C:/OS2/OS2.INI", 2}, {"C:/OS2/OS2SYS.INI", 1}}, {"SysApp"}, 1},
        {"both damaged", nullptr, nullptr, {{"C:/OS2/OS2.INI", 2}, {"C:/OS2/OS2SYS.INI", 2}}, {}, 2},
        {"user is a directory", nullptr, nullptr, {{"C:/OS2/OS2.INI", 3}, {"C:/OS2/OS2SYS.INI", 1}}, {"SysApp"}, 1},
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
        bool ok;
        std::vector<std::string> apps = ts::profileList(nullptr, &ok);
        EXPECT_EQ(ok, !c.apps.empty());
        EXPECT_EQ(apps, c.apps);
        EXPECT_EQ(ts::takeProfileProblems().size(), c.problems);
    }
}

TEST(ProfileLocation, EmptyProfileListsNothing) {
    ts::TempDir dir;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
    ts::writeProfile(dir / "EMPTY.INI", ProfileContent{});
    ts::ProfileEnv env((dir / "EMPTY.INI").c_str(), (dir / "NONE.INI").c_str());
    EXPECT_EQ(sizeOf(nullptr), 1u);
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(PrfQueryProfileString(HINI_PROFILE, nullptr, nullptr, "", buf, 1), 1u);
    EXPECT_EQ(buf[0], '\0');
}

// ---- Damage --------------------------------------------------------------------------

const ProfileContent kBase = {
    {"First", {{"one", nul("1")}, {"two", nul("22")}}},
    {"Second", {{"three", nul("333")}, {"four", nul("4444")}}},
};

struct Damage {
    const char* name;
    const char* reason;  // part of the report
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
        {"empty file", "shorter than its 20-byte header", [](ts::ProfileImage& i) { i.bytes.clear(); }},
        {"shorter than the header", "shorter than its 20-byte header", [](ts::ProfileImage& i) { i.bytes.resize(12); }},
        {"cut after the header's size", "but the file has", [](ts::ProfileImage& i) { i.bytes.resize(i.bytes.size() - 5); }},
        {"cut, header size cut too", "reaches past the end",
         [&](ts::ProfileImage& i) { setSize(i, key(i, 1, 1) + 10); }},
        {"wrong signature", "signature", [](ts::ProfileImage& i) { i.bytes[2] = 0; }},
        {"header size below the header", "less than the header", [](ts::ProfileImage& i) { ts::putU32(i.bytes, HEADER_SIZE, 12); }},
        {"first application past the end", "reaches past the end",
         [](ts::ProfileImage& i) { ts::putU32(i.bytes, HEADER_FIRST_APP, static_cast<std::uint32_t>(i.bytes.size() - 3)); }},
        {"key record past the end", "reaches past the end",
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, key(i, 0, 0) + KEY_NEXT, 0xFFFFFFF0u); }},
        {"application name past the end", "lies outside the file",
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, app(i, 1) + APP_NAME_OFF, static_cast<std::uint32_t>(i.bytes.size() - 2)); }},
        {"key name offset wraps", "lies outside the file",
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, key(i, 1, 0) + KEY_NAME_OFF, 0xFFFFFFFFu); }},
        {"value past the end", "lies outside the file",
         [&](ts::ProfileImage& i) {
             ts::putU16(i.bytes, key(i, 1, 1) + KEY_VALUE_LEN, 60000);
             ts::putU16(i.bytes, key(i, 1, 1) + KEY_VALUE_LEN2, 60000);
         }},
        {"application name lengths differ", "two name lengths",
         [&](ts::ProfileImage& i) { ts::putU16(i.bytes, app(i, 0) + APP_NAME_LEN2, 3); }},
        {"key name lengths differ", "two name lengths",
         [&](ts::ProfileImage& i) { ts::putU16(i.bytes, key(i, 1, 1) + KEY_NAME_LEN, 9); }},
        {"value lengths differ", "two value lengths",
         [&](ts::ProfileImage& i) { ts::putU16(i.bytes, key(i, 0, 1) + KEY_VALUE_LEN2, 2); }},
        {"application name without its NUL", "does not end in a NUL",
         [&](ts::ProfileImage& i) { i.bytes[ts::getU32(i.bytes, app(i, 1) + APP_NAME_OFF) + 6] = 'x'; }},
        {"key name without its NUL", "does not end in a NUL",
         [&](ts::ProfileImage& i) { i.bytes[ts::getU32(i.bytes, key(i, 0, 0) + KEY_NAME_OFF) + 3] = 'x'; }},
        {"key name of length 0", "length 0",
         [&](ts::ProfileImage& i) {
             ts::putU16(i.bytes, key(i, 0, 1) + KEY_NAME_LEN, 0);
             ts::putU16(i.bytes, key(i, 0, 1) + KEY_NAME_LEN2, 0);
         }},
        {"applications in a cycle", "reached twice",
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, app(i, 1) + APP_NEXT, app(i, 0)); }},
        {"key linked to itself", "reached twice",
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, key(i, 1, 1) + KEY_NEXT, key(i, 1, 1)); }},
        {"two applications share their keys", "reached twice",
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, app(i, 1) + APP_FIRST_KEY, key(i, 0, 0)); }},
        {"application record over the header", "overlaps the header",
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, app(i, 0) + APP_NEXT, 8); }},
        {"key record over the header", "overlaps the header",
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, app(i, 0) + APP_FIRST_KEY, 4); }},
        {"key record inside another record", "overlaps another record",
         [&](ts::ProfileImage& i) { ts::putU32(i.bytes, key(i, 0, 0) + KEY_NEXT, key(i, 0, 0) + 4); }},
    };
}

class ProfileDamage : public ::testing::Test {
protected:
    // Loads the bytes as the only profile; returns the problems reported.
    std::vector<std::string> load(const std::string& bytes) {
        ts::writeFile(dir_ / "OS2.INI", bytes);
        env_.reset();  // the old one restores the environment first
        env_.reset(new ts::ProfileEnv((dir_ / "OS2.INI").c_str(), (dir_ / "NONE.INI").c_str()));
        listed();
        return ts::takeProfileProblems();
    }
    void TearDown() override { env_.reset(); }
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
        // Unreadable from then on, and reported no more.
        EXPECT_FALSE(listed());
        ULONG size = 0;
        EXPECT_FALSE(PrfQueryProfileSize(HINI_PROFILE, "First", nullptr, &size));
        EXPECT_TRUE(ts::takeProfileProblems().empty());
    }
}

TEST_F(ProfileDamage, BytesAfterTheHeadersSizeAreIgnored) {
    std::string bytes = ts::profileBytes(kBase) + "trailing bytes of no profile";
    EXPECT_TRUE(load(bytes).empty());
    EXPECT_EQ(sizeOf(nullptr), sizeof("First") + sizeof("Second") + 1);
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
    bool ok;
    EXPECT_EQ(ts::profileList(nullptr, &ok), (std::vector<std::string>{"Third", "Second", "First"}));
    EXPECT_EQ(ts::profileList("First", &ok), (std::vector<std::string>{"three", "two", "one"}));
    EXPECT_EQ(ts::profileValue("First", "two", &ok), nul("22"));
}

// Many applications whose key lists all lead to the same keys: a small file
// that would stand for millions of records if the links were followed.
TEST_F(ProfileDamage, SharedKeyListsDoNotMultiplyTheRecords) {
    ProfileContent content;
    content.push_back({"Keys", {}});
    for (int k = 0; k < 1000; ++k) content[0].keys.push_back({"key" + std::to_string(k), nul("value")});
    for (int a = 0; a < 20000; ++a) content.push_back({"App" + std::to_string(a), {}});
    ts::ProfileImage image = ts::buildProfile(content);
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
    const ts::ProfileMeasures expected = ts::measure(content);

    // Every list, and the sum of every value, as the trigger takes them.
    auto measured = [&]() {
        bool ok = false;
        ts::ProfileMeasures m;
        const std::vector<std::string> apps = ts::profileList(nullptr, &ok);
        if (!ok) return m;
        m.applSize = sizeOf(nullptr);
        for (const std::string& app : apps) {
            m.keySize += sizeOf(app.c_str());
            for (const std::string& key : ts::profileList(app.c_str(), &ok))
                for (unsigned char c : ts::profileValue(app, key, &ok)) m.keyValues += c;
        }
        return m;
    };
    auto same = [](const ts::ProfileMeasures& a, const ts::ProfileMeasures& b) {
        return a.applSize == b.applSize && a.keySize == b.keySize && a.keyValues == b.keyValues;
    };

    EXPECT_TRUE(load(base.bytes).empty());
    EXPECT_TRUE(same(measured(), expected));

    // Applications linked from the last to the first: sound, but not the
    // usual layout.
    ts::ProfileImage backwards = base;
    const std::vector<std::uint32_t>& apps = base.appRecords;
    ts::putU32(backwards.bytes, HEADER_FIRST_APP, apps.back());
    for (std::size_t a = apps.size(); a-- > 0;) ts::putU32(backwards.bytes, apps[a] + APP_NEXT, a > 0 ? apps[a - 1] : 0);
    EXPECT_TRUE(load(backwards.bytes).empty());
    bool ok = false;
    const std::vector<std::string> names = ts::profileList(nullptr, &ok);
    ASSERT_EQ(names.size(), content.size());
    EXPECT_EQ(names.front(), "Application299");
    EXPECT_TRUE(same(measured(), expected));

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
    };
    const Case cases[] = {
        {"cut short", [] { ASSERT_EQ(truncate(gChanging.c_str(), 30), 0); }, "was cut short while it was read (30 of"},
        {"grown", [] { ts::writeFile(gChanging, ts::readFile(gChanging) + std::string(100, 'x')); },
         "changed while it was read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gChanging = dir_ / "OS2.INI";
        testSetBeforeProfileRead(c.change);
        std::vector<std::string> problems = load(bytes);
        testSetBeforeProfileRead(nullptr);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find(" is damaged: "), std::string::npos) << problems[0];
        EXPECT_NE(problems[0].find(c.reason), std::string::npos) << problems[0];
        EXPECT_FALSE(listed());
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
    const ts::ProfileMeasures stored = ts::measure(kBase);
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "read whole");
        ts::writeProfile(gChanging, kBase);
        ts::ProfileEnv env("OS2.INI", "NONE.INI");
        Settings settings;
        chooseProfiles(settings);
        StoredState state;
        state.applSize = stored.applSize;
        state.keySize = stored.keySize;
        state.keyValues = stored.keyValues;
        settings.ApplPercent = settings.KeyPercent = settings.KeyValuePercent = 100;
        cutText(state.mustSwitchOff, SWITCH_BUF, "True");
        void (*cutShort)() = [] { ASSERT_EQ(truncate(gChanging.c_str(), 30), 0); };
        testSetBeforeProfileRead(cut ? cutShort : nullptr);
        const ProfileVerdict v = checkIniFiles(settings, state);
        testing::internal::CaptureStderr();
        v.messages.say();
        const std::string err = testing::internal::GetCapturedStderr();
        testSetBeforeProfileRead(nullptr);
        EXPECT_EQ(v.applSize, stored.applSize);
        EXPECT_EQ(v.keySize, stored.keySize);
        EXPECT_EQ(v.keyValues, stored.keyValues);
        if (cut) {
            EXPECT_NE(err.find("was cut short while it was read"), std::string::npos) << err;
            EXPECT_EQ(v.measured.cApplSize, 0u);
            EXPECT_TRUE(v.calls.empty());  // nothing judged: the memory stays
        } else {
            EXPECT_EQ(v.measured.cApplSize, stored.applSize);
            // Each judgement, not fired: each switches off after True.
            EXPECT_EQ(v.calls, std::vector<BOOL>(3, FALSE));
        }
        testResetExitStatus();
    }
}

// Whatever the bytes, the reader either takes the profile or reports it once;
// everything it then answers stays inside its own data.
TEST_F(ProfileDamage, RandomDamageNeverCrashes) {
    ts::ProfileImage base = ts::buildProfile({
        {"Alpha", {{"a", nul("1")}, {"", ""}, {"bb", "22"}}},
        {"Beta", {}},
        {"Gamma", {{"c", std::string(40, 'c')}}},
    });
    std::mt19937 rng(20240601);
    auto exercise = [&](const std::string& bytes) {
        std::vector<std::string> problems = load(bytes);
        EXPECT_LE(problems.size(), 1u);
        bool ok;
        for (const std::string& app : ts::profileList(nullptr, &ok))
            for (const std::string& key : ts::profileList(app.c_str(), &ok)) ts::profileValue(app, key, &ok);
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

// ---- Threads -------------------------------------------------------------------------

// The first queries of several threads at once load the profiles once.
// Runs body(t) for t = 0 to n - 1, each on a thread of its own, all let go
// at the same moment.
void atOnce(std::size_t n, const std::function<void(std::size_t)>& body) {
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < n; ++t)
        threads.emplace_back([&, t] {
            while (go.load() == 0) {
            }
            body(t);
        });
    go.store(1);
    for (std::thread& t : threads) t.join();
}

// Threads that walk the same lists at the same moment, each key's size
// and then its value as the trigger asks, all see the union: an
// application's marks are made once, whichever thread asks first.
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
    ts::ProfileEnv env((dir / "USER.INI").c_str(), (dir / "SYSTEM.INI").c_str());

    // What each list and value must be: the user's keys, then the system's
    // Key12 to Key17, which the user lacks.
    std::vector<std::string> expectedKeys;
    for (int k = 0; k < 12; ++k) expectedKeys.push_back("Key" + std::to_string(k));
    expectedKeys.push_back("Key0");
    for (int k = 12; k < 18; ++k) expectedKeys.push_back("Key" + std::to_string(k));
    auto expectedValue = [](int a, int k) {
        return k < 12 ? profileString("user" + std::to_string(a * k)) : profileString("system" + std::to_string(a + k - 6));
    };

    std::vector<int> wrong(6, 0);
    atOnce(wrong.size(), [&](std::size_t t) {
        for (int a = 0; a < 40; ++a) {
            const std::string app = "App" + std::to_string(a);
            bool ok = false;
            const std::vector<std::string> keys = ts::profileList(app.c_str(), &ok);
            if (!ok || keys != expectedKeys) ++wrong[t];
            for (const std::string& key : keys) {
                const std::string v = ts::profileValue(app, key, &ok);
                if (!ok || v != expectedValue(a, std::stoi(key.substr(3)))) ++wrong[t];
            }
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
    ts::ProfileEnv env((dir / "USER.INI").c_str(), (dir / "SYSTEM.INI").c_str());
    std::atomic<int> problems{0};
    std::vector<ULONG> sizes(8, 0);
    atOnce(sizes.size(), [&](std::size_t t) {
        PrfQueryProfileSize(HINI_PROFILE, nullptr, nullptr, &sizes[t]);
        std::string text;
        while (PrfTakeProblem(&text)) problems.fetch_add(1);
    });
    for (ULONG s : sizes) EXPECT_EQ(s, sizeof("First") + sizeof("Second") + 1);
    EXPECT_EQ(problems.load(), 1);
}

}  // namespace
