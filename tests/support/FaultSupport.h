// Helpers of the fault and load tests: a sample drive, runs of the
// executable that the test can kill or run many at once, and a strict
// reading of the state file.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "TestSupport.h"

namespace ts {

// <root>/C:/OS2/BOOT/WPSARCH.DAT (512 bytes, read-only), <root>/C:/DESKTOP
// with a few files, the key-files list <root>/C:/OS2/KEYFILES.LST, and
// <root>/Tolvane.INA naming all of them and the state file Tolvane.LOG.
struct SampleDrive {
    std::string root;
    std::string archive;   // host path of the archive control file
    std::string original;  // its bytes as made
    std::string state;     // host path of the state file
};
SampleDrive makeSampleDrive(const std::string& root, const std::string& moreSettings = "");

// The positions of the switch byte and the archive count byte.
constexpr std::size_t kSwitchByte = 207;
constexpr std::size_t kCountByte = 215;

// "" when only the switch byte and the count byte differ between the two
// archive control files, and both hold values the program writes;
// otherwise what differs.
std::string archiveProblem(const std::string& original, const std::string& now);

struct StateFile {
    std::vector<std::string> args;             // arg00, arg01, ...
    std::map<std::string, std::string> values;  // every other key
};
// "" when text is a whole state file: the header box, CalledOn, the
// arguments in order, InitialisationFile, the three dates, the five
// numbers, MustSwitchOff last, every line ended by CR LF and nothing else.
// Otherwise the first thing wrong.
std::string stateFileProblem(const std::string& text, StateFile* parsed = nullptr);

// A run of the executable that the caller waits for or kills (Child,
// finishChild and killChild are in TestSupport).
Child startTolvane(const std::vector<std::string>& args, const RunOptions& options, bool capture = true);


// "" when every line on stderr is one of the program's diagnostics.
std::string stderrProblem(const std::string& err);

}  // namespace ts
