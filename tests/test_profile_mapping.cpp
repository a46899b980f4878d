// Large profiles are mapped from their files rather than copied. Another
// process may cut such a file short while it is loaded: what is gone reads
// as zeros, and the program goes on.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform.h"
#include "ProfileSupport.h"
#include "ProfileWriter.h"
#include "TestSupport.h"

namespace {

using namespace ts::field;

// 40 keys of 60,000 bytes: well past the size from which a profile is mapped.
ts::ProfileContent bigContent() {
    ts::ProfileContent content = {{"Big", {}}};
    for (int k = 0; k < 40; ++k) {
        std::string value(60000, static_cast<char>(k + 1));
        value[k] = static_cast<char>(0xF0);
        content[0].keys.push_back({"key" + std::to_string(k), value});
    }
    return content;
}

TEST(MappedProfile, FileCutShortWhileLoaded) {
    ts::TempDir dir;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
    const std::string path = dir / "OS2.INI";
    const ts::ProfileContent content = bigContent();
    const ts::ProfileImage image = ts::buildProfile(content);
    ts::writeProfile(path, image.bytes);
    ts::ProfileEnv env(path.c_str(), (dir / "NONE.INI").c_str());

    bool ok;
    ASSERT_EQ(ts::profileList(nullptr, &ok), (std::vector<std::string>{"Big"}));
    for (std::uint32_t cut : {static_cast<std::uint32_t>(image.bytes.size() * 2 / 3), 1000u, 0u}) {
        SCOPED_TRACE(cut);
        ASSERT_EQ(truncate(path.c_str(), cut), 0);
        for (std::size_t k = 0; k < content[0].keys.size(); ++k) {
            const ts::ProfileKey& key = content[0].keys[k];
            const std::uint32_t record = image.keyRecords[0][k];
            const std::uint32_t nameOff = ts::getU32(image.bytes, record + KEY_NAME_OFF);
            const std::uint32_t valueOff = ts::getU32(image.bytes, record + KEY_VALUE_OFF);
            SCOPED_TRACE(key.name);
            std::string value = ts::profileValue("Big", key.name, &ok);
            if (nameOff + key.name.size() + 1 > cut) {
                EXPECT_FALSE(ok);  // its name is gone with the rest
                continue;
            }
            ASSERT_TRUE(ok);
            ASSERT_EQ(value.size(), key.value.size());
            // Bytes before the cut as stored; past it as stored or zero.
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < value.size(); ++i)
                if (value[i] != key.value[i] && (valueOff + i < cut || value[i] != '\0')) ++wrong;
            EXPECT_EQ(wrong, 0u);
        }
    }
    // Said once, however many reads met the cut.
    const std::vector<std::string> problems = ts::takeProfileProblems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("user profile"), std::string::npos) << problems[0];
    EXPECT_NE(problems[0].find("cut short"), std::string::npos) << problems[0];
    EXPECT_TRUE(ts::takeProfileProblems().empty());
}

// Only the bus errors of the profiles' own mappings are taken care of: any
// other still ends the process by SIGBUS. (The child puts back the default
// action first, so that a sanitizer's own handler does not report it.)
TEST(MappedProfileDeathTest, OtherBusErrorsStillEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ts::TempDir dir;
    // Paths without a drive lie in the working directory: the root, so that
    // the host paths given below name their files.
    ts::InDirectory fromRoot{"/"};
    const std::string path = dir / "OS2.INI";
    ts::writeProfile(path, bigContent());
    const std::string other = dir / "other";
    ts::writeFile(other, std::string(8192, 'x'));
    EXPECT_EXIT(
        {
            signal(SIGBUS, SIG_DFL);
            ts::ProfileEnv env(path.c_str(), (dir / "NONE.INI").c_str());
            ULONG size = 0;
            PrfQueryProfileSize(HINI_PROFILE, nullptr, nullptr, &size);  // maps the profile
            int fd = open(other.c_str(), O_RDONLY);
            void* p = mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED || truncate(other.c_str(), 0) != 0) _exit(3);
            volatile const char* bytes = static_cast<const char*>(p);
            (void)bytes[4096];
            _exit(0);
        },
        testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
