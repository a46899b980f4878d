// Bounded text helpers, the only way anything is copied into a fixed
// buffer, and the sizes of the program's fixed texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Ascii.h"

constexpr std::size_t PATH_BUF = 260;      // a path: 259 characters and a NUL
constexpr std::size_t DATE_BUF = 50;       // a date text buffer
constexpr std::size_t DATE_WORK_BUF = 100; // where a date text is formatted
constexpr std::size_t SWITCH_BUF = 20;     // MustSwitchOff memory
constexpr std::size_t VALUE_BUF = 200;     // a looked-up value: 199 characters
constexpr std::size_t LINE_BUF = 1000;     // a line of the lookup: 999 characters
constexpr std::size_t WALK_BUF = 600;      // a path of the directory walk
constexpr std::size_t KEY_LINE_BUF = 260;  // a line of the key-files list

// Copies at most size - 1 characters and always terminates.
void cutText(char* dst, std::size_t size, const char* src);
// Joins the parts into dst when they fit; otherwise leaves dst as it was
// and returns false. A path is refused, never cut: a cut path names
// another file.
bool fitText(char* dst, std::size_t size, const char* a, const char* b = "", const char* c = "");
int compareIgnoringAsciiCase(const char* a, const char* b, std::size_t n = static_cast<std::size_t>(-1));
// Blanks as number conversions skip them, whatever the locale: space, tab,
// LF, VT, FF, CR.
bool isBlank(char c);
// An OS/2 path up to and including its last backslash; "" without one.
std::string directoryOf(const char* path);
// A path that ends in its directory names no file.
bool namesAFile(const char* path);
// The candidate that word nearly is (the same ignoring case, or one or two
// letters off), or null; a word shorter than five characters is one or two
// letters off nearly anything, and gets none.
const char* nearlyOneOf(const std::string& word, const std::vector<const char*>& candidates);
