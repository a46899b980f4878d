// Settings that are nearly right: a key the loader would never find
// (DailySaveInterval= keeps the time trigger silent for ever, Logfile=
// keeps no state), and a setting given twice, of which the first counts.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Diag.h"
#include "Settings.h"

namespace {

// Shorter keys are one or two letters off nearly anything.
constexpr std::size_t MIN_NEARLY_LENGTH = 5;
constexpr std::size_t MAX_DISTANCE = 2;

// Edits (insert, delete, replace, letter case ignored) from a to b; anything
// above limit is limit + 1.
std::size_t distance(const std::string& a, const std::string& b, std::size_t limit) {
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t replace = upperAscii(a[i - 1]) == upperAscii(b[j - 1]) ? 0 : 1;
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + replace});
            diagonal = above;
        }
    }
    return std::min(row[b.size()], limit + 1);
}

// The setting that key nearly is, or null.
const char* nearlySetting(const std::string& key) {
    if (key.size() < MIN_NEARLY_LENGTH) return nullptr;
    const char* best = nullptr;
    std::size_t bestDistance = MAX_DISTANCE + 1;
    for (const SettingRow& row : settingRows()) {
        const std::size_t d = distance(key, row.key, MAX_DISTANCE);
        if (d < bestDistance) {
            best = row.key;
            bestDistance = d;
        }
    }
    return best;
}

}  // namespace

void checkSettingsText(const std::string& text, const char* name) {
    const std::vector<SettingRow>& rows = settingRows();
    std::vector<std::size_t> firstLine(rows.size(), 0);
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // The loader reads "Key=": the key is all before the first "=".
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string key = line.substr(0, eq);
        bool isSetting = false;
        for (std::size_t k = 0; k < firstLine.size(); ++k) {
            if (key != rows[k].key) continue;
            isSetting = true;
            if (firstLine[k] == 0) firstLine[k] = lineNumber;
            else
                warn("settings file %s, line %zu: %s is set again; line %zu set it first, and the first counts", name,
                     lineNumber, rows[k].key, firstLine[k]);
        }
        if (isSetting) continue;
        if (const char* setting = nearlySetting(key))
            warn("settings file %s, line %zu: %s is no setting and is ignored; did you mean %s?", name, lineNumber,
                 key.c_str(), setting);
    }
}
