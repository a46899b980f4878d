/*
 * Judges what a run of the program left, given as strings: each check returns "" when all is well,
 * or a text naming the first thing wrong. archiveProblem compares two archive control files byte
 * by byte, stateFileProblem walks a state file's lines strictly in order, and stderrProblem looks
 * at how each line begins.
 */
#include "FaultSupport.h"

#include <cstdio>

namespace ts {

namespace {

// The order matters: stateFileProblem expects these lines in this sequence.
const char* const kNumberKeys[] = {"FileCount", "FilesSize", "ApplSize", "KeySize", "KeyValues"};

// Accepts plain decimal only: "-12" and "0" pass, while "", "-", "+5" and "007" do not.
bool isInt32(const std::string& v) {
    std::size_t i = (!v.empty() && v[0] == '-') ? 1 : 0;
    // At most ten digits keep stoll from throwing. 9999999999 still fits a long long and is then
    // refused by the range test.
    if (i == v.size() || v.size() - i > 10) return false;
    for (std::size_t k = i; k < v.size(); ++k)
        if (v[k] < '0' || v[k] > '9') return false;
    if (v.size() - i > 1 && v[i] == '0') return false;
    long long n = std::stoll(v);
    return n >= -2147483648LL && n <= 2147483647LL;
}

// Pads to two digits: 0 gives "arg00", 12 gives "arg12", and 100 gives "arg100".
std::string argKey(std::size_t n) {
    char key[16];
    std::snprintf(key, sizeof key, "arg%02zu", n);
    return key;
}

}  // namespace

std::string archiveProblem(const std::string& original, const std::string& now) {
    if (now.size() != original.size())
        return "the archive control file is " + std::to_string(now.size()) + " bytes long, not " +
               std::to_string(original.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
        // Equal bytes pass whatever they hold; the ranges below apply only to a byte that changed.
        // They are raw values, not digit characters.
        if (now[i] == original[i]) continue;
        const unsigned char b = static_cast<unsigned char>(now[i]);
        if (i == kSwitchAt && b <= 1) continue;
        if (i == kCountAt && b <= 9) continue;
        return "byte " + std::to_string(i) + " of the archive control file became " + std::to_string(b);
    }
    return std::string();
}

std::string stateFileProblem(const std::string& text, StateFile* parsed) {
    if (text.empty()) return "the state file is empty";
    // Because the text ends in CR LF, every search in the loop below finds one, and end is never
    // npos.
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return "the last line has no CR LF";
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find("\r\n", pos);
        std::string line = text.substr(pos, end - pos);
        // The line was cut at the first CR LF, so a CR or LF still inside it stands alone.
        if (line.find_first_of("\r\n") != std::string::npos)
            return "line " + std::to_string(lines.size() + 1) + " holds a bare CR or LF";
        lines.push_back(line);
        pos = end + 2;
    }
    std::size_t at = 0;
    for (const std::string& box : stateHeader())
        if (at >= lines.size() || lines[at++] != box) return "header box line " + std::to_string(at) + " differs";
    // Takes the current line if it begins with key and "=", and moves on. On a mismatch at stays
    // put, so the same line can be tried against another key; that is how the argument loop ends.
    auto keyed = [&](const std::string& key, std::string* value) {
        if (at >= lines.size() || lines[at].compare(0, key.size() + 1, key + "=") != 0) return false;
        *value = lines[at++].substr(key.size() + 1);
        return true;
    };
    StateFile st;
    std::string v;
    if (!keyed("CalledOn", &v) || v.size() != 10) return "no CalledOn line with a date";
    st.values["CalledOn"] = v;
    while (keyed(argKey(st.args.size()), &v)) st.args.push_back(v);
    // The expected key comes from the number of arguments so far, so a gap ends the loop: after
    // arg00, a line arg02 is left over and is reported as a missing InitialisationFile.
    if (st.args.empty()) return "no arg00 line";
    for (const char* key : {"InitialisationFile", "DInitiated", "MInitiated", "YInitiated"}) {
        if (!keyed(key, &v)) return std::string("no ") + key + " line where it belongs";
        st.values[key] = v;
    }
    for (const char* key : kNumberKeys) {
        if (!keyed(key, &v)) return std::string("no ") + key + " line where it belongs";
        if (!isInt32(v)) return std::string(key) + " holds " + v + ", not a 32-bit number";
        st.values[key] = v;
    }
    if (!keyed("MustSwitchOff", &v)) return "no MustSwitchOff line where it belongs";
    st.values["MustSwitchOff"] = v;
    if (at != lines.size()) return "lines after MustSwitchOff";
    // Filled only for a faultless file; on an error the caller's object is untouched.
    if (parsed) *parsed = st;
    return std::string();
}

// Empty output passes. Only the nine characters of the prefix are compared, not the message after
// them.
std::string stderrProblem(const std::string& err) {
    for (std::size_t pos = 0; pos < err.size();) {
        std::size_t end = err.find('\n', pos);
        if (end == std::string::npos) return "stderr ends without a line end: " + err.substr(pos);
        std::string line = err.substr(pos, end - pos);
        if (line.compare(0, 9, "Tolvane: ") != 0) return "stderr holds a line that is no diagnostic: " + line;
        pos = end + 1;
    }
    return std::string();
}

}  // namespace ts
