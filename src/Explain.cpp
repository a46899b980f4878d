// /EXPLAIN and /DRYRUN: the facts the triggers found, printed in a fixed
// order once the run has ended.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "Explain.h"
#include "PercentChange.h"

// Collects diagnostic facts per topic and prints them as one report. A Facts object gathers lines,
// take files them under their topic, and printExplanation merges them with the SwitchLog into a
// verdict on the archive switch. Lines within a topic keep the order in which they were added and
// taken.
void Facts::add(const char* format, ...) {
    if (!kept) return;
    va_list ap;
    va_start(ap, format);
    // Escaped after formatting, so a control byte brought in by an argument cannot split a fact
    // over two lines.
    lines.push_back(escaped(formatted(format, ap).c_str()));
    va_end(ap);
}

void Explanation::take(Topic topic, const Facts& found) {
    std::vector<std::string>& to = facts[static_cast<int>(topic)];
    to.insert(to.end(), found.lines.begin(), found.lines.end());
}

// The sign is printed apart from the digits, because -5 / 100 is 0 and would lose it: -5 gives
// "-0.05 %", -1234 gives "-12.34 %".
std::string percentText(std::int32_t hundredths) {
    // Widened first, since the lowest 32-bit value has no positive counterpart in 32 bits.
    const std::int64_t h = hundredths;
    const std::int64_t m = h < 0 ? -h : h;
    char text[40];
    std::snprintf(text, sizeof text, "%s%lld.%02lld %%", h < 0 ? "-" : "", static_cast<long long>(m / 100),
                  static_cast<long long>(m % 100));
    return text;
}

// The change with two decimals, and the whole percent that the test takes.
std::string changeText(std::int64_t current, std::int64_t stored) {
    if (stored == 0) return "no change computed (nothing stored)";
    // Both operands are converted before the subtraction, so the difference cannot overflow 64
    // bits. Current 1055 against stored 1000 gives +5.50.
    const long double change = (static_cast<long double>(current) - static_cast<long double>(stored)) * 100.0L /
                               static_cast<long double>(stored);
    const std::int64_t whole = truncatedPercentage(current, stored);
    char text[120];
    std::snprintf(text, sizeof text, "change %+.2Lf %% (%lld %% counts)", change, static_cast<long long>(whole));
    return text;
}

void printExplanation(const Settings& settings, const Explanation& explanation, const SwitchLog& log,
                      const char* rmustSwitchOff, const char* mustSwitchOff, bool stateWritten) {
    if (!settings.explaining) return;
    const bool dryRun = settings.dryRun;
    const std::vector<std::string>* facts = explanation.facts;
    // Only facts from the first three topics bring a verdict; without them the switch topic prints
    // just its own facts.
    const bool triggersRan = !facts[0].empty() || !facts[1].empty() || !facts[2].empty();
    // A copy, because the verdict is put in front and the explanation is const.
    std::vector<std::string> sw = facts[static_cast<int>(Topic::switching)];
    if (triggersRan) {
        const bool failed = log.switchNotWritten;
        // A switch that should have moved the byte but could not says so
        // in its first words.
        const char* on = failed ? (dryRun ? "would fail to switch archiving on" : "not switched on")
                                : (dryRun ? "would switch archiving on" : "switched on");
        const char* off = failed ? (dryRun ? "would fail to switch archiving off" : "not switched off")
                                 : (dryRun ? "would switch archiving off" : "switched off");
        const char* alone = dryRun ? "would leave archiving alone" : "left alone";
        const bool previousOn = std::strcmp(rmustSwitchOff, "True") == 0;
        std::string verdict;
        // The order matters: a fired trigger outranks the direct switch-on, and both outrank the
        // previous run's "True", which switches off only if nothing won.
        if (log.anyFired) verdict = std::string(on) + ": a trigger fired";
        else if (log.directOn) verdict = std::string(on) + " directly by the profile trigger, which had nothing stored";
        else if (log.autoCalls == 0) verdict = std::string(alone) + ": no trigger decided";
        else if (previousOn) verdict = std::string(off) + ": the previous run had switched on and nothing fired";
        else verdict = std::string(alone) + ": nothing fired, and the previous run had not switched on";
        if (failed)
            verdict += std::string(", but the switch byte ") + (dryRun ? "would not be written" : "could not be written") +
                       " (the failure is reported above)";
        sw.insert(sw.begin(), verdict);
        // The memory is reported only when the switch byte did not fail, something decided, and
        // the state was written.
        if (!failed && (log.autoCalls > 0 || log.directOn) && stateWritten)
            sw.push_back(std::string(dryRun ? "would record" : "recorded") + " for the next run: MustSwitchOff=" +
                         escaped(mustSwitchOff));
    }
    // Indexed by topic number, so the order must match Topic.
    static const char* const names[TOPICS] = {"time", "size and count", "profiles", "switch"};
    for (int t = 0; t < TOPICS; ++t)
        for (const std::string& fact : t == static_cast<int>(Topic::switching) ? sw : facts[t])
            std::printf("%s: %s\n", names[t], fact.c_str());
    flushOutput();
}
