// A program directory for /AUTOSICO runs: settings, a drive C: with a zeroed
// archive control file, and the watched directory C:\DESKTOP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace sico {

std::string crlf(const std::vector<std::string>& lines);

// n files of the given size in dir, named f0, f1, ...
void makeFiles(const std::string& dir, int n, std::size_t bytesEach);
// A file of the given size that holds no data (a hole).
void makeSparse(const std::string& path, long long size);

struct Tree {
    // extra: further settings lines, e.g. "FileCountPercent=5".
    explicit Tree(const std::vector<std::string>& extra = {});

    void settings(const std::vector<std::string>& extra) const;
    // A previous state file: the stored measurements, MustSwitchOff and
    // further lines.
    void storedState(std::int32_t count, std::int32_t size, const std::string& mustSwitchOff = "",
                     const std::vector<std::string>& extra = {}) const;

    ts::RunResult run(const std::vector<std::string>& args = {"/AUTOSICO"}) const;
    ts::RunResult run(const std::vector<std::string>& args, ts::RunOptions options) const;

    std::string desk() const { return dir / "C:/DESKTOP"; }
    std::string archive() const { return dir / "C:/OS2/BOOT/WPSARCH.DAT"; }
    std::string state() const { return ts::readFile(dir / "Tolvane.LOG"); }
    std::string stored(const std::string& key) const { return ts::stateValue(state(), key); }
    int switchByte() const;
    int countByte() const;

    ts::TempDir dir;
};

// The stdout lines of a run that follow the banner.
std::vector<std::string> resultLines(const ts::RunResult& r);

// Runs the program with standard error full, so that the first warning a
// worker gives holds it up until the main thread has begun the state file
// (its new file exists beside the old one). Then standard error is drained
// and the run completes.
ts::RunResult runWithWorkerHeldAtWarning(const Tree& s, const std::vector<std::string>& args);

}  // namespace sico
