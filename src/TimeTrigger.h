// The time trigger, /AUTOTIME: the daily, monthly and yearly periods since
// the last archive. Runs on the main thread at each of its places.
#pragma once

#include "Settings.h"
#include "StateFile.h"
#include "Verdict.h"

struct TimeVerdict : Verdict {
    // The last dates as the trigger leaves them: today's for a period that
    // fired or held no date.
    char DLast[DATE_BUF] = "";
    char MLast[DATE_BUF] = "";
    char YLast[DATE_BUF] = "";
    // This run's date text for each period.
    char DInitiated[DATE_BUF] = "";
    char MInitiated[DATE_BUF] = "";
    char YInitiated[DATE_BUF] = "";
};

TimeVerdict checkAutoTimeSwitch(const Settings& settings, const StoredState& stored);
