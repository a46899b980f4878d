// Declarations of the program's functions.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "Ascii.h"
#include "Platform.h"

// Program-wide state (Globals.cpp).
bool allocPathBuffers();
void releasePathBuffers();
void initProgramState();  // the values before the loader runs

// Bounded copies into fixed buffers (Text.cpp).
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

// Diagnostics (Diag.cpp). Each is one line on standard error starting with
// "Tolvane: "; standard output is flushed first so the two stay in order.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));  // exit status 1
int exitStatus();
// The path as a message names it: "C:\X.DAT (host path /work/C:/X.DAT)".
std::string shownPath(const char* os2Path);
// Every byte that is no printable ASCII as \xHH, as each diagnostic shows it.
std::string escaped(const char* text);
// The text that vprintf would print.
std::string formatted(const char* format, va_list ap);
// The reason text of a failure (an errno value) on an OS/2 path; a symbolic
// link that leads off its drive is named.
std::string reasonOf(int err, const char* os2Path);
// Standard output is flushed through this after every result line; the
// first write that fails is kept, and reportOutput reports it at the end.
void flushOutput();
void reportOutput();

// Keyed line lookup (Lookup.cpp). A file whose copy was loaded answers from
// it; any other path is read anew for the one lookup.
struct TextCopy {
    bool exists = false;  // false: nothing there, the lookups find nothing
    int err = 0;          // why a file that is there could not be read
    std::string text;     // in text mode: CR LF as LF, no closing 0x1A
};
// Reads the file once, whole, in one open; from then on every lookup of the
// path answers from this copy, until forgetTextCopies.
const TextCopy& loadTextCopy(const char* path);
const TextCopy* textCopyOf(const char* path);  // null when none was loaded
void forgetTextCopies();
std::string fnCheckSection(const char* iniFile, const char* entry);
std::string fnCheckSectionWithEqual(const char* iniFile, const char* entry);

// Settings and state loader (Loader.cpp).
void fnReadIniFile(void* unused);
std::int32_t toInt32(const char* text);        // wraps within 32 bits
bool hasNumber(const char* text);              // a digit after blanks and sign
std::int32_t toHundredths(const char* text);   // a percentage, in hundredths
// dst: a path buffer; value: a looked-up value, which always fits with a drive.
void completeDrive(char* dst, const char* value);
void shiftBack(char* text);

// Archive control file and the automatic switch (Archive.cpp).
std::int32_t switchArchivingOn(BOOL switchOn);
void setNumArchives(const char* parmString);
void switchArchivingAutoOn(BOOL switchOn);
// /STATUS: prints the switch and the count byte, changing nothing.
void showArchiveStatus();
// Whether a write of the switch or the count byte failed in this run: its
// state is then not recorded, so that the next run decides again.
bool archiveWriteFailed();
// Forgets what this run switched (a new run in the same process).
void resetArchiveRun();

// Why the archive control file cannot be used (ArchiveMessages.cpp): each
// reports a failure that leads to the fix.
std::string archiveNamed();  // its OS/2 path and its host path
void failNoArchivePath();    // no path: the settings file, or its keys
void failArchiveOpen(int err, bool reading);
void failArchiveNotRegular();

// Calendar helpers (Utils.cpp).
void strToTm(std::tm* ti, const char* timeString);
void addDaysToTm(std::tm* ti, std::int32_t days);
std::int32_t checkTm(std::tm* ti, std::tm* tlast);
std::int32_t calendarTime(std::tm* t);  // -1 for a failed conversion
void formatDate(char* buffer, std::size_t size, const std::tm* t);

// Time trigger (TimeTrigger.cpp).
std::int32_t checkAutoTimeSwitch();

// Profile change trigger (IniTrigger.cpp): a worker's entry.
void checkIniFiles(void* unused);

// Percentage change test (PercentChange.cpp): the change of current
// against stored (not 0), cut toward zero to whole percent, fires when
// 100 times its magnitude is above the threshold in hundredths.
bool percentageChangeFires(std::int64_t current, std::int64_t stored, std::int32_t threshold);
std::int64_t truncatedPercentage(std::int64_t current, std::int64_t stored);
// The same computation in integer arithmetic, for hosts whose long double
// has no 64-bit significand.
std::int64_t truncatedPercentageSoft(std::int64_t current, std::int64_t stored);

// Size and count trigger (SizeCountTrigger.cpp), the entry of its worker.
void checkAutoSizeCountSwitch(void* unused);
std::int32_t readRecurseDirectory(const char* dir);
std::int32_t addFileSize(const char* fileName);
std::int32_t checkKeyFiles();

// Workers (Workers.cpp): starts entry on its own thread unless one of its
// kind runs; a failed start is reported and the flag set back to 1.
void startWorker(std::atomic<std::int32_t>& ended, ThreadEntry entry, const char* what);

// State file writer (StateFile.cpp).
// False, reported, when the state file exists but cannot be read, or when
// LogFile names the settings file or the archive control file: the run
// then stops before its first argument.
bool stateFileUsable();
// Builds the new state once the workers have ended and writes it; a run in
// which a switch was not written keeps the old state.
std::int32_t writeLogFile(int argc, char** argv);
// Waits for the workers: the paths they read are released after this.
void waitForWorkers();
std::int32_t backupLogFiles();
std::int32_t writeParameterWithValue(int file, const char* parameter, const char* value);
std::int32_t writeWithNewLine(int file, const char* line);

// Explanations (Explain.cpp). /EXPLAIN sets explaining, /DRYRUN both;
// main sets them before the loader runs, and nothing changes them after.
extern bool explaining;
extern bool dryRun;
enum class Topic { time, sizeCount, profiles, switching };  // the order they print in
// One fact of a topic, kept (escaped) until printExplanation; nothing
// unless explaining. Safe from any thread.
void explain(Topic topic, const char* format, ...) __attribute__((format(printf, 2, 3)));
void explainAutoSwitch(BOOL switchOn);  // each call of the automatic switch
void explainSwitchNotWritten();         // a write of the switch byte that failed
void explainDirectSwitchOn();           // the profile trigger's own switch, the memory untouched
std::string percentText(std::int32_t hundredths);                // "10.00 %"
std::string changeText(std::int64_t current, std::int64_t stored);  // "change +2.83 % (2 % counts)"
// The facts, time first, then size and count, profiles, the switch; once
// every worker has ended. What is recorded for the next run is said only
// when the state file was written (in a dry run: would be).
void printExplanation(bool stateWritten);

// Settings that are nearly right (SettingsCheck.cpp): a warning for each
// line whose key is nearly a setting, and for each setting given twice.
// name is how the warnings name the file.
void checkSettingsText(const std::string& text, const char* name);

// Usage text (Usage.cpp).
void usage();
void banner();
void version();     // the banner's first line
void moreUsage();   // the lines that --help adds after the usage text
