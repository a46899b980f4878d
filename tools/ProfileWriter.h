// Writes OS/2 binary profiles (the INI format) for mkprofile and the tests,
// laid out the way real files are: header, then for each
// application its record and name, then for each key its record, name and
// value, every link pointing at the next byte. The offsets of the records
// come back too, so that a test can damage exactly one field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace profilewriter {

struct ProfileKey {
    std::string name;   // without its NUL
    std::string value;  // the stored bytes, exactly
};

struct ProfileApp {
    std::string name;
    std::vector<ProfileKey> keys;
};

using ProfileContent = std::vector<ProfileApp>;

// A value as the profile services store a string: its text and a NUL.
std::string profileString(const std::string& text);

struct ProfileImage {
    std::string bytes;
    std::vector<std::uint32_t> appRecords;               // offset of each application record
    std::vector<std::vector<std::uint32_t>> keyRecords;  // per application, offset of each key record
};

// Field offsets within the records.
namespace field {
constexpr std::uint32_t HEADER_FIRST_APP = 4;
constexpr std::uint32_t HEADER_SIZE = 8;
constexpr std::uint32_t APP_NEXT = 0;
constexpr std::uint32_t APP_FIRST_KEY = 4;
constexpr std::uint32_t APP_NAME_LEN = 12;
constexpr std::uint32_t APP_NAME_LEN2 = 14;
constexpr std::uint32_t APP_NAME_OFF = 16;
constexpr std::uint32_t KEY_NEXT = 0;
constexpr std::uint32_t KEY_NAME_LEN = 8;
constexpr std::uint32_t KEY_NAME_LEN2 = 10;
constexpr std::uint32_t KEY_NAME_OFF = 12;
constexpr std::uint32_t KEY_VALUE_LEN = 16;
constexpr std::uint32_t KEY_VALUE_LEN2 = 18;
constexpr std::uint32_t KEY_VALUE_OFF = 20;
}  // namespace field

// Throws std::invalid_argument when a name or value is too long for its
// 16-bit length, or the file would pass 4 GiB.
ProfileImage buildProfile(const ProfileContent& apps);
std::string profileBytes(const ProfileContent& apps);
// Written beside the target and renamed over it, so it is never half there.
void writeProfile(const std::string& path, const std::string& bytes);
void writeProfile(const std::string& path, const ProfileContent& apps);

std::uint32_t getU32(const std::string& bytes, std::uint32_t at);
void putU16(std::string& bytes, std::uint32_t at, std::uint16_t v);
void putU32(std::string& bytes, std::uint32_t at, std::uint32_t v);

// The measures the program takes of a profile, computed from the content:
// the application list and key list sizes (names with their NULs and the
// closing NUL) and the sum of all value bytes modulo 2^32.
struct ProfileMeasures {
    std::uint32_t applSize = 0;
    std::uint32_t keySize = 0;
    std::uint32_t keyValues = 0;
};
ProfileMeasures measure(const ProfileContent& apps);

// Parses the text description that mkprofile reads; on a mistake returns
// false and sets *error to "line N: what". The format:
//   # or ; at the start of a line: a comment; empty lines are skipped
//   [name]          starts an application
//   key=text        a string value: the text and a NUL
//   key:text        a data value: exactly the bytes of text (may be empty)
// Names and texts take the escapes \\ \= \: \] \r \n \t \0 and \xHH; the
// first unescaped '=' or ':' ends the key name. A CR before the line end
// is dropped, so the description may have CR LF lines.
bool parseProfileDescription(const std::string& text, ProfileContent* apps, std::string* error);

}  // namespace profilewriter
