// Every input the fuzzers were seeded with, and every input that once broke
// a rule, replayed through the same entry as the fuzz target's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FuzzEntries.h"
#include "ProfileWriter.h"
#include "TestSupport.h"

namespace fz {
void PrintTo(const NamedEntry& e, std::ostream* os) { *os << e.name; }
}  // namespace fz

namespace {

std::string replaying;  // the input being replayed, for the failure message

void recordRule(const char* rule) { ADD_FAILURE() << replaying << " breaks the rule " << rule; }

// The files in dir, sorted, without the hidden ones.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> files;
    for (const std::string& name : ts::listDir(dir))
        if (name[0] != '.') files.push_back(dir + "/" + name);
    return files;
}

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A profile seed is kept as the description that mkprofile reads; the
// fuzz stage turns the descriptions into the same inputs: each profile as
// user and system profile at once, and each with the next one as the
// system profile.
std::vector<std::string> asInputs(const std::vector<std::string>& files) {
    std::vector<std::string> inputs, profiles;
    for (const std::string& file : files) {
        const std::string bytes = ts::readFile(file);
        if (!endsWith(file, ".desc")) {
            inputs.push_back(bytes);
            continue;
        }
        ts::ProfileContent apps;
        std::string error;
        EXPECT_TRUE(ts::parseProfileDescription(bytes, &apps, &error)) << file << ": " << error;
        profiles.push_back(ts::profileBytes(apps));
    }
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const std::string& p = profiles[i];
        inputs.push_back(std::string("\x02\x00\x00", 3) + p);
        inputs.push_back(std::string("\x03", 1) + static_cast<char>(p.size() & 0xFF) +
                         static_cast<char>((p.size() >> 8) & 0xFF) + p + profiles[(i + 1) % profiles.size()]);
    }
    return inputs;
}

void replay(const fz::NamedEntry& target, const std::string& bytes) {
    target.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

class FuzzInputs : public ::testing::TestWithParam<fz::NamedEntry> {};

TEST_P(FuzzInputs, ReplayWithoutBreakingARule) {
    const fz::NamedEntry target = GetParam();
    const std::string root = std::string(TOLVANE_SOURCE_DIR) + "/fuzz/";
    const std::vector<std::string> seeds = filesIn(root + "seeds/" + target.name);
    ASSERT_FALSE(seeds.empty()) << "no seeds for " << target.name;

    fz::failure = recordRule;
    const std::vector<std::string> seedInputs = asInputs(seeds);
    for (std::size_t i = 0; i < seedInputs.size(); ++i) {
        replaying = std::string(target.name) + " seed input " + std::to_string(i);
        replay(target, seedInputs[i]);
    }
    // The inputs that once broke a rule are kept exactly as the fuzzer wrote them.
    for (const std::string& file : filesIn(root + "regressions/" + target.name)) {
        replaying = file;
        replay(target, ts::readFile(file));
    }
}

std::vector<fz::NamedEntry> targets() {
    std::vector<fz::NamedEntry> all;
    for (const fz::NamedEntry* e = fz::entries; e->name; ++e) all.push_back(*e);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(targets()),
                         [](const ::testing::TestParamInfo<fz::NamedEntry>& info) { return std::string(info.param.name); });

}  // namespace
