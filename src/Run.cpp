// The run over the arguments, in their order.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "ProfileTrigger.h"
#include "Run.h"
#include "SizeCountTrigger.h"
#include "TimeTrigger.h"

namespace {

bool is(const char* argument, const char* option) { return compareIgnoringAsciiCase(argument, option) == 0; }

bool isOneOf(const char* argument, std::initializer_list<const char*> options) {
    for (const char* option : options)
        if (is(argument, option)) return true;
    return false;
}

bool given(int argc, char** argv, std::initializer_list<const char*> options) {
    for (int i = 1; i < argc; ++i)
        if (isOneOf(argv[i], options)) return true;
    return false;
}

// Anywhere on the command line; they change how the run reports, not what
// it does, so the dispatch passes over them.
const std::initializer_list<const char*> explainSwitches = {"/EXPLAIN", "--explain"};
const std::initializer_list<const char*> dryRunSwitches = {"/DRYRUN", "--dry-run", "-n"};
const std::initializer_list<const char*> quietSwitches = {"--quiet", "-q", "/QUIET"};

bool isNarc(const char* argument) { return compareIgnoringAsciiCase(argument, "/NARC:", 6) == 0; }
bool isNarcQuery(const char* argument) { return isNarc(argument) && argument[6] == '?'; }
bool isAutomatic(const char* argument) { return isOneOf(argument, {"/AUTOTIME", "/AUTOSICO", "/AUTOINI"}); }

// What an unknown argument is nearly, by the rule the settings keys follow.
// The help switches are left out: the warning names --help anyway.
const char* nearlySwitch(const char* argument) {
    static const std::vector<const char*> switches = {"/ON",      "/OFF",      "/AUTOTIME", "/AUTOSICO",
                                                      "/AUTOINI", "/STATUS",   "/EXPLAIN",  "--explain",
                                                      "/DRYRUN",  "--dry-run", "/QUIET",    "--quiet"};
    const char* colon = std::strchr(argument, ':');
    if (colon && colon != argument) {
        // /NARK:5 is nearly /NARC: with its value.
        if (nearlyOneOf(std::string(argument, colon + 1), {"/NARC:"})) return "/NARC:";
    }
    return nearlyOneOf(argument, switches);
}

// One worker trigger of the run: its inputs, its thread, and the place for
// its verdict, which only the worker writes until it is joined.
template <typename V, V (*check)(const Settings&, const StoredState&)>
struct Worker {
    explicit Worker(const char* name) : what(name) {}
    // Every argument is taken, so each worker is joined at its place; a
    // run that stopped short would still not end with a worker halfway.
    ~Worker() {
        if (thread) rtJoinThread(thread);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    const char* what;
    const Settings* settings = nullptr;
    const StoredState* stored = nullptr;
    RtThread* thread = nullptr;
    int startError = 0;
    bool named = false;    // its switch is on the command line
    bool applied = false;  // decided, at its first place
    V verdict;

    static void entry(void* job) {
        Worker* w = static_cast<Worker*>(job);
        w->verdict = check(*w->settings, *w->stored);
    }

    void start(const Settings& s, const StoredState& st) {
        settings = &s;
        stored = &st;
        named = true;
        startError = rtBeginThread(entry, this, WORKER_STACK, &thread);
    }

    // The verdict, once the worker has ended; null when it could not start
    // (reported) or was decided already.
    const V* join() {
        if (!named || applied) return nullptr;
        applied = true;
        if (startError != 0) {
            fail("cannot start the %s worker: %s", what, reasonText(startError).c_str());
            return nullptr;
        }
        rtJoinThread(thread);
        thread = nullptr;
        return &verdict;
    }
};

struct Run {
    const Settings& settings;
    const StoredState& previous;
    Outcome outcome;

    // A verdict at its place: the trigger's lines, its facts, then its calls
    // of the automatic switch in their order.
    void apply(Topic topic, const Verdict& v) {
        v.messages.say();
        outcome.explanation.take(topic, v.facts);
        StoredState& state = outcome.state;
        for (BOOL fired : v.calls)
            switchArchivingAutoOn(settings, fired, previous.mustSwitchOff, state.mustSwitchOff, outcome.switches);
        if (v.switchOnDirectly) {
            const bool on = switchOnDirectly(settings, state.mustSwitchOff, outcome.switches);
            Facts f;
            f.kept = settings.explaining;
            if (on)
                f.add("no application list or key list size stored: %s",
                      settings.dryRun ? "would store all three measures and switch archiving on directly"
                                      : "all three measures stored, archiving switched on directly");
            else
                f.add("no application list or key list size stored: %s",
                      settings.dryRun ? "would fail to switch archiving on directly, so nothing would be stored"
                                      : "archiving not switched on directly (the switch byte could not be "
                                        "written), so nothing is stored");
            outcome.explanation.take(topic, f);
        }
    }

    void apply(const TimeVerdict& v) {
        cutText(outcome.state.DLast, DATE_BUF, v.DLast);
        cutText(outcome.state.MLast, DATE_BUF, v.MLast);
        cutText(outcome.state.YLast, DATE_BUF, v.YLast);
        apply(Topic::time, v);
    }

    void apply(const SizeCountVerdict& v) {
        outcome.state.fileCount = v.fileCount;
        outcome.state.fileSizes = v.fileSizes;
        apply(Topic::sizeCount, v);
    }

    void apply(const ProfileVerdict& v) {
        outcome.state.applSize = v.applSize;
        outcome.state.keySize = v.keySize;
        outcome.state.keyValues = v.keyValues;
        apply(Topic::profiles, v);
    }
};

}  // namespace

const char* helpSwitch(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        for (const char* option : {"/?", "-h", "--help", "--version"})
            if (is(argv[i], option)) return option;
    return nullptr;
}

bool asksToExplain(int argc, char** argv) { return given(argc, argv, explainSwitches); }
bool asksForDryRun(int argc, char** argv) { return given(argc, argv, dryRunSwitches); }
bool asksForQuiet(int argc, char** argv) { return given(argc, argv, quietSwitches); }

bool onlyQueries(int argc, char** argv) {
    bool query = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (is(a, "/STATUS") || isNarcQuery(a)) query = true;
        else if (!isOneOf(a, explainSwitches) && !isOneOf(a, dryRunSwitches) && !isOneOf(a, quietSwitches))
            return false;
    }
    return query;
}

bool runsAutomaticTrigger(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (isAutomatic(argv[i])) return true;
    return false;
}

Outcome runArguments(const Settings& settings, const StoredState& previous, int argc, char** argv) {
    Run run{settings, previous, Outcome()};
    run.outcome.state = previous;
    Worker<SizeCountVerdict, checkAutoSizeCountSwitch> sizeCount("size and count");
    Worker<ProfileVerdict, checkIniFiles> profiles("profile");
    if (given(argc, argv, {"/AUTOSICO"})) sizeCount.start(settings, previous);
    if (given(argc, argv, {"/AUTOINI"})) profiles.start(settings, previous);

    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (is(argument, "/ON")) {
            switchArchivingOn(settings, TRUE, run.outcome.switches);
        } else if (is(argument, "/OFF")) {
            switchArchivingOn(settings, FALSE, run.outcome.switches);
        } else if (is(argument, "/AUTOTIME")) {
            run.apply(checkAutoTimeSwitch(settings, run.outcome.state));
        } else if (is(argument, "/AUTOSICO")) {
            if (const SizeCountVerdict* v = sizeCount.join()) run.apply(*v);
        } else if (is(argument, "/AUTOINI")) {
            if (const ProfileVerdict* v = profiles.join()) run.apply(*v);
        } else if (isNarc(argument)) {
            setNumArchives(settings, argument, run.outcome.switches);
        } else if (is(argument, "/STATUS")) {
            showArchiveStatus(settings);
        } else if (isOneOf(argument, explainSwitches) || isOneOf(argument, dryRunSwitches) ||
                   isOneOf(argument, quietSwitches)) {
            // taken before the run
        } else if (const char* meant = nearlySwitch(argument)) {
            warn("ignoring unknown argument %s; did you mean %s?", argument, meant);
        } else {
            warn("ignoring unknown argument %s (--help lists the switches)", argument);
        }
    }
    return run.outcome;
}
