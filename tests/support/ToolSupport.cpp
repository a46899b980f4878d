/*
 * Locates the built tools, runs shell commands through runProgram(), and inspects or adapts what
 * the tests feed to them.
 */
#include "ToolSupport.h"

#include "DriveSupport.h"

namespace ts {

std::string filekeyExe() { return TOLVANE_FILEKEY_EXE; }

std::string mkprofileExe() { return TOLVANE_MKPROFILE_EXE; }

std::string setupExe() { return TOLVANE_SETUP_EXE; }

RunResult shell(const std::string& script, const std::vector<std::string>& args) {
    // The "sh" after the script becomes $0, so that args start at $1.
    std::vector<std::string> all{"-c", script, "sh"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram("/bin/sh", all, RunOptions());
}

std::string onPath(const std::string& tool) {
    RunResult r = shell("command -v \"$1\"", {tool});
    // For a shell builtin, command -v prints a bare name; only an absolute path counts as a
    // program found.
    if (r.status != 0 || r.out.empty() || r.out[0] != '/') return std::string();
    return r.out.substr(0, r.out.find('\n'));
}

std::vector<std::string> unstrippedSections(const std::string& path) {
    // Named, each with its closing NUL, in the section name table; strip
    // takes them out of it.
    const std::string bytes = readFile(path);
    std::vector<std::string> found;
    for (const char* section : {".symtab", ".debug_info", ".debug_line"})
        if (bytes.find(std::string(section) + '\0') != std::string::npos) found.push_back(section);
    return found;
}

std::vector<std::string> settingsWithFileKey(const std::string& value) {
    std::vector<std::string> lines = driveSettings();
    // Replaces the whole line behind the 8-character prefix; settings without such a line come
    // back unchanged.
    for (std::string& line : lines)
        if (line.compare(0, 8, "FileKey=") == 0) line = "FileKey=" + value;
    return lines;
}

}  // namespace ts
