#!/usr/bin/env bash
# A short session of tolvane against the sample OS/2 drive in demo/.
#
#   demo/run-demo.sh [build-dir]      (default: build; `make demo` runs it)
#
# Everything happens in a copy, <build-dir>/demo; the files under demo/ are
# never changed. There the sample drive is linked as C:, the way a mounted
# OS/2 volume would be, and tolvane runs with that directory as its current
# directory, so it takes Tolvane.INA and its state file from there.
#
# Each step is a function step_<name>, run in the order of STEPS. To add
# one (say /AUTOSICO), write its function and put its name in STEPS.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
exe=$build/tolvane
filekey=$build/tolvane-filekey
mkprofile=$build/mkprofile
work=$build/demo
archive=C:/OS2/BOOT/WPSARCH.DAT

STEPS=(status query_count switch_on set_count switch_off autotime autosico autoini rehearse)

# ---- helpers ------------------------------------------------------------------

banner_shown=
# Runs tolvane in the work directory with the given arguments. The banner,
# which every run prints, is shown for the first run only.
tolvane() {
    echo "\$ tolvane $*"
    if [ -z "$banner_shown" ]; then
        (cd "$work" && "$exe" "$@")
        banner_shown=1
    else
        (cd "$work" && "$exe" "$@") | sed '1,/^$/d'
    fi
}

heading() { printf '\n== %s\n' "$*"; }

# The switch byte and the archive count byte, as numbers.
show_bytes() {
    local offset=$(( $(sed -n 's/^FileOffset=\([0-9]*\)\r\{0,1\}$/\1/p' "$work/Tolvane.INA") ))
    heading "The two bytes of $archive"
    printf 'switch byte   at %d: %s\n' "$offset" "$(od -An -tu1 -j"$offset" -N1 "$work/$archive" | tr -d ' ')"
    printf 'archive count at %d: %s\n' "$((offset + 8))" "$(od -An -tu1 -j$((offset + 8)) -N1 "$work/$archive" | tr -d ' ')"
}

show_state() {
    heading "The state file, Tolvane.LOG (its lines end in CR LF)"
    sed 's/\r$//' "$work/Tolvane.LOG"
    heading "Its numbered copies"
    (cd "$work" && ls Tolvane.LO[1-9] 2>/dev/null) || echo "(none)"
}

# ---- the steps ------------------------------------------------------------------

step_status() {
    heading "Is archiving on? (/STATUS only reads, so it is the first safe check)"
    tolvane /STATUS
}

step_query_count() {
    heading "How many archives does OS/2 keep?"
    tolvane /NARC:?
}

step_switch_on() {
    heading "Switch archiving on"
    tolvane /ON
}

step_set_count() {
    heading "Keep five archives"
    tolvane /NARC:5
}

step_switch_off() {
    heading "Switch archiving off"
    tolvane /OFF
}

# The sample state has no dates yet, so the first /AUTOTIME fires.
step_autotime() {
    heading "Decide by time (daily 7, monthly 1, yearly 1)"
    tolvane /AUTOTIME
}

# The watched tree is C:\DESKTOP, the key files C:\CONFIG.SYS and
# C:\OS2\STARTUP.CMD (named in C:\OS2\KEYFILES.LST); thresholds 10 %.
step_autosico() {
    measured() { sed -n 's/^\(File[A-Za-z]*=[-0-9]*\)\r$/\1/p' "$work/Tolvane.LOG" | paste -sd' ' -; }
    heading "Decide by the files under C:\DESKTOP and the key files (first run: nothing stored)"
    tolvane /AUTOSICO
    echo "stored: $(measured)"
    heading "Again, nothing changed: the previous run switched on, so this one switches off"
    tolvane /AUTOSICO
    echo "stored: $(measured)"
    heading "A new file on the desktop: one entry more of eight is 12 %"
    echo "Call back on Friday." >"$work/C:/DESKTOP/Reminder.txt"
    tolvane /AUTOSICO
    echo "stored: $(measured)"
}

# The user and system profiles, C:\OS2\OS2.INI and OS2SYS.INI, written from
# demo/profiles/*.txt; thresholds 10 %.
step_autoini() {
    measured() { sed -n 's/^\(\(Appl\|Key\)[A-Za-z]*=[-0-9]*\)\r$/\1/p' "$work/Tolvane.LOG" | paste -sd' ' -; }
    heading "Decide by the profiles (first run: nothing stored)"
    echo "(the two list sizes have nothing to compare with and count as unchanged, so they switch off what"
    echo " /AUTOSICO switched on; the value bytes, judged against 2, switch on; then the missing"
    echo " measures are stored and archiving is switched on directly)"
    tolvane /AUTOINI
    echo "stored: $(measured)"
    heading "Again, nothing changed: the previous run switched on, so each of the three measures switches off"
    tolvane /AUTOINI
    echo "stored: $(measured)"
    heading "A program adds its application to the user profile: the application list grows by 15 %, the value bytes by 11 %"
    echo "(the key lists grow too, by 10.39 %, which counts as 10 % and does not pass their threshold of"
    echo " 10 %: they do not fire, and do not switch off what the application list switched on, for a"
    echo " trigger that fired wins its run; a measure is stored only when it fires, so KeySize stays)"
    { cat "$here/profiles/OS2.txt"; printf '[Tolvane:Settings]\nInstalled=1.4\nPath=C:\\\\TOOLS\n'; } |
        "$mkprofile" - "$work/C:/OS2/OS2.INI"
    tolvane /AUTOINI
    echo "stored: $(measured)"
}

# The cron line, rehearsed: measured, decided and explained, nothing written
# (the state file shown below is the last real run's).
step_rehearse() {
    heading "The cron line as a dry run: what each trigger measured and why, and what the run would do"
    tolvane /AUTOTIME /AUTOSICO /AUTOINI /DRYRUN
}

# ---- the session ------------------------------------------------------------------

for tool in "$exe" "$filekey" "$mkprofile"; do
    if [ ! -x "$tool" ]; then
        echo "run-demo.sh: $tool is missing; build first (make demo does)" >&2
        exit 1
    fi
done

rm -rf "$work"
mkdir -p "$work"
cp -R "$here/drive" "$work/"
ln -s drive "$work/C:"
# The settings name the archive control file by its FileKey value, which
# tolvane-filekey makes from the file name; the other lines are copied.
key=$("$filekey" "${archive##*/}")
while IFS= read -r line || [ -n "$line" ]; do
    case $line in
        FileKey=*) printf 'FileKey=%s\r\n' "$key" ;;
        *) printf '%s\n' "$line" ;;
    esac
done <"$here/Tolvane.INA" >"$work/Tolvane.INA"
for profile in OS2 OS2SYS; do
    "$mkprofile" "$here/profiles/$profile.txt" "$work/C:/OS2/$profile.INI"
done
echo "Demo directory: $work (drive C: is the link C: -> drive)"
echo "Tolvane.INA names ${archive##*/} as FileKey=$key, the value of: tolvane-filekey ${archive##*/}"
show_bytes

for step in "${STEPS[@]}"; do
    "step_$step"
done

show_state
show_bytes
