// Character rules that hold whatever the locale: a drive letter and the
// names the layer itself makes compare ignoring ASCII case, and numbers in
// names are ASCII digits. Names from a setting are compared as the lookup
// compares them (caseKey), the code page's letters too.
#pragma once

inline char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The entries every directory lists for itself and its parent.
inline bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}
