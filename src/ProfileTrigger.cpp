// The profile change trigger: measures the user and system profiles
// together (the application list, every key list, every value byte) and
// switches archiving when one of the measures has moved past its threshold.
#include <cstdarg>
#include <cstring>
#include <string>

#include "PercentChange.h"
#include "ProfileTrigger.h"

namespace {

// USER_INI and SYSTEM_INI name OS/2 paths; a host path there names nothing.
void warnUnfoundProfile(const ProfilePath& profile, const char* what, const char* usual, Messages& messages) {
    if (!profile.named) return;
    const char* path = profile.path.c_str();
    const int kind = rtKindOf(path);
    // A link whose target is gone is reported like a path with nothing there. This only warns; the
    // measurement still runs and decides for itself what failed.
    if (kind == RT_KIND_NOTHING || kind == RT_KIND_DANGLING_LINK)
        messages.warn("%s %s not found (host path %s), so it counts as missing; %s names an OS/2 path such as %s, "
                      "which lies on the drive's link in the working directory",
                      what, path, rtHostPath(path).c_str(), profile.variable, usual);
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// each call's arguments against its format.
std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string t = formatted(format, ap);
    va_end(ap);
    return t;
}

// What is wrong with a damaged profile, in words.
std::string damageText(const ProfileFailure& f) {
    const char* record = f.record == PRF_APPLICATION_RECORD ? "application" : "key";
    // Widened to match %llu. What the offset holds depends on the damage: mostly a record's
    // position, but the header's stated size for the two PRF_SIZE kinds, and the bytes actually
    // read for PRF_CUT_SHORT.
    const unsigned long long at = f.offset, length = f.length;
    switch (f.err) {
    case PRF_TOO_LARGE: return text("it is %llu bytes long, more than the 64 MiB an OS/2 profile can be", length);
    case PRF_SHORTER_THAN_HEADER: return text("it is %llu bytes long, shorter than its 20-byte header", length);
    case PRF_BAD_SIGNATURE: return "it does not start with the profile signature FF FF FF FF";
    case PRF_SIZE_PAST_END: return text("its header gives a size of %llu bytes, but the file has %llu", at, length);
    case PRF_SIZE_BELOW_HEADER: return text("its header gives a size of %llu bytes, less than the header itself", at);
    case PRF_RECORD_OVER_HEADER: return text("the %s record at offset %llu overlaps the header", record, at);
    case PRF_RECORD_PAST_END:
        return text("the %s record at offset %llu reaches past the end of the file (%llu bytes)", record, at, length);
    case PRF_RECORD_REACHED_TWICE: return text("the %s record at offset %llu is reached twice (the links loop)", record, at);
    case PRF_RECORD_OVERLAPS: return text("the %s record at offset %llu overlaps another record", record, at);
    case PRF_NAME_LENGTHS_DIFFER: return text("the two name lengths of the %s record at offset %llu differ", record, at);
    case PRF_NAME_EMPTY: return text("the %s record at offset %llu has a name of length 0", record, at);
    case PRF_NAME_OUTSIDE:
        return text("the name of the %s record at offset %llu lies outside the file (%llu bytes)", record, at, length);
    case PRF_NAME_WITHOUT_NUL: return text("the name of the %s record at offset %llu does not end in a NUL", record, at);
    case PRF_VALUE_LENGTHS_DIFFER: return text("the two value lengths of the key record at offset %llu differ", at);
    case PRF_VALUE_OUTSIDE:
        return text("the value of the key record at offset %llu lies outside the file (%llu bytes)", at, length);
    case PRF_CUT_SHORT: return text("it was cut short while it was read (%llu of the %llu bytes it had)", at, length);
    case PRF_CHANGED: return "it changed while it was read";
    }
    // Reached by a code that has no case above, so the message still ends in a readable reason
    // with its number.
    return text("its damage is of an unknown kind (%d)", f.err);
}

// The failure of a profile pair in words, naming the profile.
std::string failureText(const ProfileFailure& f, const std::string& userIni, const std::string& systemIni) {
    // Handled before a profile is picked by f.which, since this failure concerns both and the
    // message names both paths.
    if (f.reason == PRF_NOT_FOUND)
        return text("neither the user profile %s (host path %s) nor the system profile %s (host path %s) exists",
                    userIni.c_str(), rtHostPath(userIni.c_str()).c_str(), systemIni.c_str(),
                    rtHostPath(systemIni.c_str()).c_str());
    const std::string& path = f.which == PRF_USER ? userIni : systemIni;
    const std::string what = (f.which == PRF_USER ? "user profile " : "system profile ") + path;
    std::string link, target;
    switch (f.reason) {
    case PRF_DAMAGED: return what + " is damaged: " + damageText(f) + "; it is not read";
    case PRF_NOT_REGULAR: return "cannot read " + what + ": it is not a regular file";
    case PRF_OFF_DRIVE:
        // The link is looked up again just for the message; when that lookup gives nothing, the
        // general sentence below stands in. The first two characters of the link serve as the
        // drive, "C:" for one under C:\OS2.
        if (rtLinkOffDrive(path.c_str(), &link, &target))
            return "cannot read " + what + ": the symbolic link " + link + " leads off drive " + link.substr(0, 2) +
                   " (to " + target + "); it is not read";
        return "cannot read " + what + ": a symbolic link on its way leads off its drive; it is not read";
    case PRF_UNREADABLE: return "cannot read " + what + ": " + reasonText(f.err);
    }
    return "cannot read " + what + text(": the reason is of an unknown kind (%d)", f.reason);
}

void explainJudgement(Facts& facts, const char* what, std::uint32_t current, std::uint32_t stored,
                      std::int32_t threshold) {
    if (!facts.kept) return;
    // The tests follow the order judge decides in and must change along with it. A stored 0 is
    // ruled out before percentageChangeFires, which divides by the stored value.
    const char* verdict = threshold == 0               ? "not judged (threshold 0)"
                          : current == 0               ? "not judged (nothing measured)"
                          : stored == 0   ? "not fired (nothing stored)"
                          : percentageChangeFires(current, stored, threshold) ? "fired"
                                                                               : "not fired";
    facts.add("%s now %u, stored %u, %s, threshold %s: %s", what, static_cast<unsigned>(current),
              static_cast<unsigned>(stored), changeText(current, stored).c_str(), percentText(threshold).c_str(),
              verdict);
}

// One judgement: made only with a current value and a threshold; a stored
// 0 never fires. The stored value follows only its own firing test.
void judge(ProfileVerdict& v, const char* what, std::uint32_t current, std::uint32_t& stored, std::int32_t threshold) {
    // Explained first, because a firing test overwrites stored and the line would then show the
    // new value on both sides.
    explainJudgement(v.facts, what, current, stored, threshold);
    if (current == 0 || threshold == 0) return;
    // With stored 1000 and threshold 200, a current 1035 is 3.5 %, cut to 3; 300 is above 200, so
    // it fires and 1035 becomes the stored value. A current 1025 is cut to 2, and 200 is not above
    // 200: stored stays 1000, so later small changes add up against it.
    const bool fires = stored != 0 && percentageChangeFires(current, stored, threshold);
    if (fires) stored = current;
    // A judged measure that does not fire still records a FALSE; one that is not judged records no
    // call.
    v.calls.push_back(fires ? TRUE : FALSE);
}

}  // namespace

// False means failure and ends the check. Profiles that list no application give true with all
// measures 0, which judge then passes over.
bool measureProfiles(const Settings& settings, ProfileMeasures* measures, Verdict& v) {
    *measures = ProfileMeasures();
    const std::string& userIni = settings.userIni.path;
    const std::string& systemIni = settings.systemIni.path;
    warnUnfoundProfile(settings.userIni, "user profile", "C:\\OS2\\OS2.INI", v.messages);
    warnUnfoundProfile(settings.systemIni, "system profile", "C:\\OS2\\OS2SYS.INI", v.messages);
    ProfileFailure failures[2];
    const int failed = rtMeasureProfiles(userIni.c_str(), systemIni.c_str(), measures, failures);
    // Cleared again so that no partial result of the failed call stays in the verdict.
    if (failed > 0) {
        *measures = ProfileMeasures();
        for (int i = 0; i < failed; ++i) {
            const std::string problem = failureText(failures[i], userIni, systemIni);
            v.messages.fail("%s; nothing is decided and the stored profile measurements stay", problem.c_str());
            v.facts.add("a profile failed: %s", problem.c_str());
        }
        // The first entry is enough to choose the closing words, as PRF_NOT_FOUND speaks for both
        // profiles at once.
        v.facts.add("%s", failures[0].reason == PRF_NOT_FOUND
                              ? "nothing decided: neither profile exists"
                              : "nothing decided: a profile that exists could not be measured");
        return false;
    }
    if (measures->applSize == 0) {
        *measures = ProfileMeasures();
        v.facts.add("nothing measured: the profiles list no application");
    }
    return true;
}

ProfileVerdict checkIniFiles(const Settings& settings, const StoredState& stored) {
    ProfileVerdict v;
    // Set before anything is measured, since measureProfiles already adds facts.
    v.facts.kept = settings.explaining;
    // The verdict starts from the stored values, so the early return after a failed measurement
    // hands them back unchanged. The judgements below update these copies, not the caller's state.
    v.applSize = stored.applSize;
    v.keySize = stored.keySize;
    v.keyValues = stored.keyValues;
    if (!measureProfiles(settings, &v.measured, v)) return v;
    const ProfileMeasures& m = v.measured;

    judge(v, "application list", m.applSize, v.applSize, settings.ApplPercent);
    judge(v, "key lists", m.keySize, v.keySize, settings.KeyPercent);
    // Raised before the judgement, so this measure never counts as having nothing stored: a first
    // 5000 against 2 is a change of 249900 % and fires at a threshold of 1000.
    if (v.keyValues < 2) v.keyValues = 2;
    judge(v, "value bytes", m.keyValues, v.keyValues, settings.KeyValuePercent);

    // A missing stored measure: take all three and archive now.
    if (v.applSize == 0 || v.keySize == 0) {
        // Tested after the judgements, which leave a stored 0 as it is. The value bytes are
        // replaced too, even if their own test did not fire, and the calls recorded so far remain.
        v.applSize = m.applSize;
        v.keySize = m.keySize;
        v.keyValues = m.keyValues;
        // What the reset step did is said by the run, which takes it.
        v.switchOnDirectly = true;
    }
    return v;
}
