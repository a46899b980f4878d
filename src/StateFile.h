// The state file: what one run leaves for the next (the dates of the last
// archives, the stored measures, the switch-off memory). This room owns
// both its reading at start and its writing at the end, from one table.
//
// Life cycle: loadState reads the file once, whole, before the first
// argument, and refuses a file that must not be replaced; the run works on
// a copy of the state; writeStateFile builds the new text whole, writes it
// beside the old file and flushes it, then rotates the numbered copies and
// renames it over the old one (in place where no file can be added beside).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Lookup.h"
#include "Settings.h"
#include "Text.h"

struct StoredState {
    char DLast[DATE_BUF] = "";  // DInitiated: the date of the last daily archive
    char MLast[DATE_BUF] = "";  // MInitiated
    char YLast[DATE_BUF] = "";  // YInitiated
    std::int32_t fileCount = 0;  // FileCount
    std::int32_t fileSizes = 0;  // FilesSize
    std::uint32_t applSize = 0;  // ApplSize: the application list's size
    std::uint32_t keySize = 0;   // KeySize
    std::uint32_t keyValues = 0; // KeyValues
    // MustSwitchOff: "True" when the run switched archiving on, so that the
    // next run switches it off again unless a trigger fires.
    char mustSwitchOff[SWITCH_BUF] = "";
};

// One key of the state file: how its value is read back and written. The
// loader and the writer follow this table; the writer in its order.
struct StateRow {
    const char* key;
    void (*read)(StoredState& state, const std::string& value);
    std::string (*write)(const StoredState& state);
};
const std::vector<StateRow>& stateRows();

// The state of the previous run: false, reported, when the state file
// exists but cannot be read, is no state file of this program, or is the
// settings file or the archive control file; the run then stops before its
// first argument. A missing file is the first run: the empty state.
bool loadState(const Settings& settings, StoredState* state);

// The state from the text of a state file.
StoredState stateFromText(const TextCopy& copy);

// Writes the state that the run records, with the arguments it was given;
// a run in which a switch was not written (switchFailed) keeps the old
// state. In a dry run, says what it would do. True when the state file was
// (or would be) written.
bool writeStateFile(const Settings& settings, const StoredState& state, bool switchFailed, int argc,
                    char** argv);
