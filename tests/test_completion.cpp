// The bash completion of tolvane, tolvane-image and tolvane-setup, sourced by a real bash
// and asked as readline asks it: the function that `complete` names for the
// command, the line up to the cursor, split at the colon and the equals sign
// as bash splits words by default, in a directory of a few disk images.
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
    const char* option;   // what it asks of compopt, or nullptr
};

constexpr const char* kNoSpace = "compopt -o nospace\n";  // no blank after the word
constexpr const char* kFileNames = "compopt -o filenames\n";  // names, quoted, a / after a directory

void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class Completion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, OffersTheSwitches) {
    const std::string bash = ts::onPath("bash");
    if (bash.empty()) GTEST_SKIP() << "bash is not on PATH";
    const CompletionCase& c = GetParam();
    ts::TempDir here;
    for (const char* image : {"os2.qcow2", "notes.txt"}) ts::writeFile(here / image, "");
    ts::makeDirs(here / "vm");
    // compopt works only while readline completes: it is stood in for, to
    // see what the function asks of it.
    ts::RunResult r = ts::runProgram(
        bash,
        {"--norc", "--noprofile", "-c",
         ". \"$1\"; compopt() { echo \"compopt $*\"; }; COMP_LINE=$2; COMP_POINT=${#2}; "
         "COMP_WORDBREAKS=$' \\t\\n\"\\'><=;|&(:'; how=$(complete -p \"${2%% *}\") || exit; "
         "set -- $how; \"$3\"; echo \"[${COMPREPLY[*]}]\"",
         "bash", kCompletion, c.line},
        ts::RunOptions(here.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string expected = std::string(c.option ? c.option : "") + "[" + c.offered + "]\n";
    EXPECT_EQ(r.out, expected) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Switches, Completion,
    ::testing::Values(
        CompletionCase{"Everything", "tolvane ",
                       "/ON /OFF /AUTOTIME /AUTOSICO /AUTOINI /NARC: /STATUS /EXPLAIN /DRYRUN /QUIET --help --version "
                       "--explain --dry-run --quiet",
                       nullptr},
        CompletionCase{"EverySlashSwitch", "tolvane /",
                       "/ON /OFF /AUTOTIME /AUTOSICO /AUTOINI /NARC: /STATUS /EXPLAIN /DRYRUN /QUIET", nullptr},
        CompletionCase{"LowerCaseAsTheProgramTakesIt", "tolvane /a", "/AUTOTIME /AUTOSICO /AUTOINI", nullptr},
        CompletionCase{"MixedCase", "tolvane /aUtOs", "/AUTOSICO", nullptr},
        CompletionCase{"OneLeft", "tolvane /AUTOT", "/AUTOTIME", nullptr},
        CompletionCase{"OnAndOff", "tolvane /o", "/ON /OFF", nullptr},
        CompletionCase{"LaterWord", "tolvane /ON /st", "/STATUS", nullptr},
        CompletionCase{"ArchiveCountWaitsForItsNumber", "tolvane /na", "/NARC:", kNoSpace},
        // After the colon, the counts the help names and the query.
        CompletionCase{"CountsAfterTheColon", "tolvane /NARC:", "1 2 3 4 5 6 7 8 9 ?", nullptr},
        CompletionCase{"CountsIgnoringCase", "tolvane /narc:", "1 2 3 4 5 6 7 8 9 ?", nullptr},
        CompletionCase{"NumberGiven", "tolvane /narc:3", "3", nullptr},
        CompletionCase{"NoCountOfTwoDigits", "tolvane /NARC:10", "", nullptr},
        // Quoted, as the query must be, the quote is no part of the word.
        CompletionCase{"QuotedQuery", "tolvane '/NARC:", "1 2 3 4 5 6 7 8 9 ?", nullptr},
        CompletionCase{"QuotedSwitch", "tolvane \"/st", "/STATUS", nullptr},
        CompletionCase{"DryRunAndExplain", "tolvane /d", "/DRYRUN", nullptr},
        CompletionCase{"Quiet", "tolvane /q", "/QUIET", nullptr},
        CompletionCase{"LongOptions", "tolvane --", "--help --version --explain --dry-run --quiet", nullptr},
        CompletionCase{"LongOptionIgnoringCase", "tolvane --VER", "--version", nullptr},
        CompletionCase{"NoSwitch", "tolvane x", "", nullptr},
        CompletionCase{"Unknown", "tolvane /X", "", nullptr}),
    [](const ::testing::TestParamInfo<CompletionCase>& info) { return std::string(info.param.name); });

// tolvane-image [--partition N] [--format FORMAT] IMAGE [ARGUMENT...]: its
// options and their values before the image, a file name for the image,
// tolvane's switches after it.
INSTANTIATE_TEST_SUITE_P(
    Image, Completion,
    ::testing::Values(
        CompletionCase{"Options", "tolvane-image --", "--partition --format --help --", nullptr},
        CompletionCase{"OneOption", "tolvane-image --f", "--format", nullptr},
        CompletionCase{"Formats", "tolvane-image --format ", "raw qcow2 vdi vmdk", nullptr},
        CompletionCase{"FormatBegun", "tolvane-image --format v", "vdi vmdk", nullptr},
        CompletionCase{"FormatAfterEquals", "tolvane-image --format=q", "qcow2", nullptr},
        CompletionCase{"PartitionNumber", "tolvane-image --partition ", "", nullptr},
        CompletionCase{"ImageFile", "tolvane-image os2", "os2.qcow2", kFileNames},
        CompletionCase{"ImageAfterOptions", "tolvane-image --partition 2 --format qcow2 o", "os2.qcow2", kFileNames},
        CompletionCase{"ImageInADirectory", "tolvane-image v", "vm", kFileNames},
        // After --, a word that begins with a dash is the image.
        CompletionCase{"ImageAfterTheEndOfOptions", "tolvane-image -- o", "os2.qcow2", kFileNames},
        CompletionCase{"SwitchesAfterTheImage", "tolvane-image os2.qcow2 /st", "/STATUS", nullptr},
        CompletionCase{"SwitchesAfterAnImageNamedLikeAnOption", "tolvane-image -- --partition /o", "/ON /OFF",
                       nullptr},
        CompletionCase{"LongOptionsAfterTheImage", "tolvane-image --format raw disk.img --",
                       "--help --version --explain --dry-run --quiet", nullptr},
        CompletionCase{"CountsAfterTheImage", "tolvane-image os2.qcow2 /ON /NARC:", "1 2 3 4 5 6 7 8 9 ?", nullptr},
        CompletionCase{"CountWaitsAfterTheImage", "tolvane-image os2.qcow2 /na", "/NARC:", kNoSpace}),
    [](const ::testing::TestParamInfo<CompletionCase>& info) { return std::string(info.param.name); });

// tolvane-setup [--drive X:] VOLUME_DIR: its options, the drives after
// --drive, directories for the volume.
INSTANTIATE_TEST_SUITE_P(
    Setup, Completion,
    ::testing::Values(CompletionCase{"Options", "tolvane-setup --", "--drive --help --version --", nullptr},
                      CompletionCase{"Drives", "tolvane-setup --drive E", "E:", kNoSpace},
                      CompletionCase{"DriveIgnoringCase", "tolvane-setup --drive z", "Z:", kNoSpace},
                      CompletionCase{"VolumeIsADirectory", "tolvane-setup v", "vm", kFileNames},
                      CompletionCase{"VolumeAfterTheDrive", "tolvane-setup --drive E: ", "vm", kFileNames}),
    [](const ::testing::TestParamInfo<CompletionCase>& info) { return std::string(info.param.name); });

}  // namespace
