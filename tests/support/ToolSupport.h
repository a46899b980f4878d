// The programs beside tolvane that the tests run: the FileKey maker, the
// shell, and tools that may or may not be installed.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace ts {

// The path of the built tolvane-filekey.
std::string filekeyExe();
// The path of the built mkprofile.
std::string mkprofileExe();
// The path of the built tolvane-setup.
std::string setupExe();

// Runs a shell command line with the given arguments as $1, $2, ...
RunResult shell(const std::string& script, const std::vector<std::string>& args);

// The path of the program of that name on PATH, or "" where there is none.
std::string onPath(const std::string& tool);

// The sections of an unstripped ELF file that the file at path names (its
// symbol table, its debugging information); empty for a stripped one.
std::vector<std::string> unstrippedSections(const std::string& path);

// The settings of a Drive (driveSettings()) with this FileKey value in
// place of its own.
std::vector<std::string> settingsWithFileKey(const std::string& value);

}  // namespace ts
