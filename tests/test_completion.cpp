// The bash completion of the switches, sourced by a real bash and asked as
// readline asks it: the line up to the cursor, split at the colon as bash
// splits words by default.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "TestSupport.h"
#include "ToolSupport.h"

namespace {

const std::string kCompletion = std::string(TOLVANE_SOURCE_DIR) + "/completion/tolvane";

struct CompletionCase {
    const char* name;
    const char* line;     // what is typed, the cursor at its end
    const char* offered;  // COMPREPLY, joined by blanks
    bool nospace;         // no blank after the completed word
};

void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class Completion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, OffersTheSwitches) {
    const std::string bash = ts::onPath("bash");
    if (bash.empty()) GTEST_SKIP() << "bash is not on PATH";
    const CompletionCase& c = GetParam();
    // compopt works only while readline completes: it is stood in for, to
    // see what the function asks of it.
    ts::RunResult r = ts::runProgram(
        bash,
        {"--norc", "--noprofile", "-c",
         ". \"$1\"; compopt() { echo \"compopt $*\"; }; COMP_LINE=$2; COMP_POINT=${#2}; "
         "COMP_WORDBREAKS=$' \\t\\n\"\\'><=;|&(:'; _tolvane; echo \"[${COMPREPLY[*]}]\"",
         "bash", kCompletion, c.line},
        ts::RunOptions());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string expected = std::string(c.nospace ? "compopt -o nospace\n" : "") + "[" + c.offered + "]\n";
    EXPECT_EQ(r.out, expected) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Switches, Completion,
    ::testing::Values(
        CompletionCase{"Everything", "tolvane ",
                       "/ON /OFF /AUTOTIME /AUTOSICO /AUTOINI /NARC: /STATUS /EXPLAIN /DRYRUN --help --version "
                       "--explain --dry-run",
                       false},
        CompletionCase{"EverySlashSwitch", "tolvane /",
                       "/ON /OFF /AUTOTIME /AUTOSICO /AUTOINI /NARC: /STATUS /EXPLAIN /DRYRUN", false},
        CompletionCase{"LowerCaseAsTheProgramTakesIt", "tolvane /a", "/AUTOTIME /AUTOSICO /AUTOINI", false},
        CompletionCase{"MixedCase", "tolvane /aUtOs", "/AUTOSICO", false},
        CompletionCase{"OneLeft", "tolvane /AUTOT", "/AUTOTIME", false},
        CompletionCase{"OnAndOff", "tolvane /o", "/ON /OFF", false},
        CompletionCase{"LaterWord", "tolvane /ON /st", "/STATUS", false},
        CompletionCase{"ArchiveCountWaitsForItsNumber", "tolvane /na", "/NARC:", true},
        CompletionCase{"NothingAfterTheColon", "tolvane /NARC:", "", false},
        CompletionCase{"NumberGiven", "tolvane /narc:3", "", false},
        CompletionCase{"DryRunAndExplain", "tolvane /d", "/DRYRUN", false},
        CompletionCase{"LongOptions", "tolvane --", "--help --version --explain --dry-run", false},
        CompletionCase{"LongOptionIgnoringCase", "tolvane --VER", "--version", false},
        CompletionCase{"NoSwitch", "tolvane x", "", false},
        CompletionCase{"Unknown", "tolvane /X", "", false}),
    [](const ::testing::TestParamInfo<CompletionCase>& info) { return std::string(info.param.name); });

}  // namespace
