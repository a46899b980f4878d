// Keyed line lookup: "Key=value" lines, the first matching line counts. The
// settings file and the state file are each read once, whole, into a copy
// that every lookup of the run answers from, so that a file changed
// meanwhile cannot mix two versions.
#pragma once

#include <string>

struct TextCopy {
    bool exists = false;  // false: nothing there, the lookups find nothing
    int err = 0;          // why a file that is there could not be read
    std::string text;     // in text mode: CR LF as LF, no closing 0x1A
};

// Reads the file once, whole, in one open.
TextCopy readTextCopy(const char* path);

// The value of the first line that starts with entry, as the lookup reads
// lines (999 characters at most); "" when there is none.
std::string fnCheckSection(const TextCopy& copy, const char* entry);
// The value of key=, cut to 199 characters.
std::string fnCheckSectionWithEqual(const TextCopy& copy, const char* key);
// The same on a file read anew for the one lookup.
std::string fnCheckSection(const char* path, const char* entry);
std::string fnCheckSectionWithEqual(const char* path, const char* key);
