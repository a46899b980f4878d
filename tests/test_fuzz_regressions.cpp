// Every input the fuzzers were seeded with, and every input that once broke
// a rule, replayed through the same entry as the fuzz target's.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <string>
#include <vector>

#include "FuzzEntries.h"
#include "TestSupport.h"

namespace {

std::string replaying;  // the input being replayed, for the failure message

void recordRule(const char* rule) { ADD_FAILURE() << replaying << " breaks the rule " << rule; }

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzInputs : public ::testing::TestWithParam<fz::NamedEntry> {};

TEST_P(FuzzInputs, ReplayWithoutBreakingARule) {
    const fz::NamedEntry target = GetParam();
    const std::string root = std::string(TOLVANE_SOURCE_DIR) + "/fuzz/";
    std::vector<std::string> inputs = filesIn(root + "seeds/" + target.name);
    const std::vector<std::string> kept = filesIn(root + "regressions/" + target.name);
    ASSERT_FALSE(inputs.empty()) << "no seeds for " << target.name;
    inputs.insert(inputs.end(), kept.begin(), kept.end());

    fz::failure = recordRule;
    for (const std::string& input : inputs) {
        replaying = input;
        const std::string bytes = ts::readFile(input);
        target.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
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
