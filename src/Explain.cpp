// /EXPLAIN and /DRYRUN: what each trigger measured and why it decided so,
// collected where the decisions are taken and printed once every trigger
// has ended, in a fixed order, whichever thread finished first.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ProtoT.h"
#include "Tolvane.h"

bool explaining = false;
bool dryRun = false;

namespace {

// Guards everything below: each trigger writes its own topic from its own
// thread, the switch from whichever thread calls it.
std::mutex factLock;
std::vector<std::string> facts[4];  // by Topic
int autoCalls = 0;                  // calls of the automatic switch
bool anyFired = false;
bool writeFailed = false;  // a write of the switch byte did not happen
bool directOn = false;     // the profile trigger switched on without the automatic switch

}  // namespace

void explain(Topic topic, const char* format, ...) {
    if (!explaining) return;
    va_list ap;
    va_start(ap, format);
    const std::string fact = escaped(formatted(format, ap).c_str());
    va_end(ap);
    std::lock_guard<std::mutex> hold(factLock);
    facts[static_cast<int>(topic)].push_back(fact);
}

void explainAutoSwitch(BOOL switchOn) {
    if (!explaining) return;
    std::lock_guard<std::mutex> hold(factLock);
    ++autoCalls;
    if (switchOn == 1) anyFired = true;
}

void explainDirectSwitchOn() {
    if (!explaining) return;
    std::lock_guard<std::mutex> hold(factLock);
    directOn = true;
}

void explainSwitchNotWritten() {
    if (!explaining) return;
    std::lock_guard<std::mutex> hold(factLock);
    writeFailed = true;
}

std::string percentText(std::int32_t hundredths) {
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
    const long double change = (static_cast<long double>(current) - static_cast<long double>(stored)) * 100.0L /
                               static_cast<long double>(stored);
    const std::int64_t whole = truncatedPercentage(current, stored);
    char text[120];
    std::snprintf(text, sizeof text, "change %+.2Lf %% (%lld %% counts)", change, static_cast<long long>(whole));
    return text;
}

void printExplanation(bool stateWritten) {
    if (!explaining) return;
    std::lock_guard<std::mutex> hold(factLock);
    const bool triggersRan = !facts[0].empty() || !facts[1].empty() || !facts[2].empty();
    std::vector<std::string>& sw = facts[static_cast<int>(Topic::switching)];
    if (triggersRan) {
        // A switch that should have moved the byte but could not says so
        // in its first words.
        const char* on = writeFailed ? (dryRun ? "would fail to switch archiving on" : "not switched on")
                                     : (dryRun ? "would switch archiving on" : "switched on");
        const char* off = writeFailed ? (dryRun ? "would fail to switch archiving off" : "not switched off")
                                      : (dryRun ? "would switch archiving off" : "switched off");
        const char* alone = dryRun ? "would leave archiving alone" : "left alone";
        const bool previousOn = std::strcmp(rmustSwitchOff, "True") == 0;
        std::string verdict;
        if (anyFired) verdict = std::string(on) + ": a trigger fired";
        else if (directOn) verdict = std::string(on) + " directly by the profile trigger, which had nothing stored";
        else if (autoCalls == 0) verdict = std::string(alone) + ": no trigger decided";
        else if (previousOn) verdict = std::string(off) + ": the previous run had switched on and nothing fired";
        else verdict = std::string(alone) + ": nothing fired, and the previous run had not switched on";
        if (writeFailed)
            verdict += std::string(", but the switch byte ") + (dryRun ? "would not be written" : "could not be written") +
                       " (the failure is reported above)";
        sw.insert(sw.begin(), verdict);
        if (!writeFailed && autoCalls > 0 && stateWritten)
            sw.push_back(std::string(dryRun ? "would record" : "recorded") + " for the next run: MustSwitchOff=" +
                         escaped(mustSwitchOff));
    }
    static const char* const names[] = {"time", "size and count", "profiles", "switch"};
    for (int t = 0; t < 4; ++t)
        for (const std::string& fact : facts[t]) std::printf("%s: %s\n", names[t], fact.c_str());
    flushOutput();
}
