#!/usr/bin/env bash
# Compares what two builds of tolvane print and store: the demo session, and
# random situations (settings, a previous state, a watched tree, profiles, a
# command line), each run by both builds in the same directory from the
# same start. A difference is counted; those where a worker trigger comes
# before another argument that prints or switches (its lines came whenever
# its worker ended) and those where the profile trigger's reset step runs
# (it now records True) are counted apart, since the second build is to
# differ there; every other difference is shown.
#
#   bench/compare_builds.sh BEFORE-BUILD AFTER-BUILD [SITUATIONS] [SEED]
#
# SHOW=1 shows every difference, also those counted apart.
set -euo pipefail

before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
count=${3:-300}
RANDOM=${4:-2027}
here=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# ---- the demo session --------------------------------------------------------

demo() {  # $1: before or after; the same directory for both
    rm -rf "$work/demo-build"
    mkdir -p "$work/demo-build"
    local build=${!1}
    for tool in tolvane tolvane-filekey mkprofile; do cp "$build/$tool" "$work/demo-build/"; done
    bash "$here/demo/run-demo.sh" "$work/demo-build" >"$work/demo.$1.out" 2>"$work/demo.$1.err" || true
    (cd "$work/demo-build/demo" && for f in Tolvane.LOG Tolvane.LO[1-9] C:/OS2/BOOT/WPSARCH.DAT; do
        [ -e "$f" ] && { echo "== $f"; od -c "$f"; }
    done) >"$work/demo.$1.files" 2>/dev/null || true
}
demo before
demo after
if cmp -s "$work/demo.before.out" "$work/demo.after.out" && cmp -s "$work/demo.before.err" "$work/demo.after.err" &&
    cmp -s "$work/demo.before.files" "$work/demo.after.files"; then
    echo "demo: the same bytes on standard output, standard error, the state file, its copies and the archive"
else
    echo "demo: DIFFERS"
    diff "$work/demo.before.out" "$work/demo.after.out" | head -40 || true
    diff "$work/demo.before.err" "$work/demo.after.err" | head -20 || true
fi

# ---- random situations -----------------------------------------------------------

pick() { local a=("$@"); echo "${a[RANDOM % ${#a[@]}]}"; }
filekey=$("$after/tolvane-filekey" WPSARCH.DAT | tail -1)
today=$(TZ=UTC date +%d.%m.%Y)

# One situation in $1: the settings, the state, the tree, the profiles, the
# archive; the command line in $1.args, whether a worker races a later
# argument in $1.race, whether the reset step runs in $1.reset.
situation() {
    local d=$1
    mkdir -p "$d/C:/OS2/BOOT" "$d/C:/DESKTOP"
    printf '%s\r\n' "OSBootDrive=C:" 'BootDir=\OS2\BOOT\' "FileKey=$filekey" 'CheckDir=\DESKTOP' \
        "$(pick 'KeyFile=\OS2\KEYS.LST' '' '')" "LogFile=Tolvane.LOG" "LogFileCopy=$(pick 0 1 3)" \
        "DailySaveIntervall=$(pick 0 1 7)" "MonthlySaveIntervall=$(pick 0 0 1)" \
        "FileCountPercent=$(pick 0 1 50)" "FileSizePercent=$(pick 0 1 50)" \
        "ApplPercent=$(pick 0 1 50)" "KeyPercent=$(pick 0 1 50)" "KeyValuePercent=$(pick 0 1 50)" >"$d/Tolvane.INA"
    local files=$((RANDOM % 30)) i
    for ((i = 0; i < files; i++)); do head -c $((RANDOM % 100)) /dev/zero >"$d/C:/DESKTOP/f$i"; done
    printf '        OS2.INI\r\n        NONE.DAT\r\n' >"$d/C:/OS2/KEYS.LST"
    if [ $((RANDOM % 4)) -ne 0 ]; then
        printf '[PM_Workplace]\nA=%s\n[App%d]\nB:%s\n' "$RANDOM" $((RANDOM % 3)) "$(head -c $((RANDOM % 50)) /dev/zero | tr '\0' x)" |
            "$after/mkprofile" - "$d/C:/OS2/OS2.INI"
    fi
    [ $((RANDOM % 3)) -eq 0 ] && printf '[Sys]\nS=1\n' | "$after/mkprofile" - "$d/C:/OS2/OS2SYS.INI"
    head -c 512 /dev/zero >"$d/C:/OS2/BOOT/WPSARCH.DAT"
    printf "\\$(printf %o $((RANDOM % 2)))" | dd of="$d/C:/OS2/BOOT/WPSARCH.DAT" bs=1 seek=207 conv=notrunc status=none
    chmod 444 "$d/C:/OS2/BOOT/WPSARCH.DAT"
    local appl=$(pick 0 0 30 60) key=$(pick 0 40 80)
    echo 0 >"$d.reset"
    if [ $((RANDOM % 4)) -ne 0 ]; then
        {
            printf '%s\r\n' "********************************************************************************"
            printf '%s\r\n' "DInitiated=$(pick "$today" 01.01.2020 '' garbage)" "MInitiated=$(pick "$today" 01.01.2020)" \
                "YInitiated=$(pick "$today" 01.01.2020)" "FileCount=$(pick 0 $((files + 2)) 5)" \
                "FilesSize=$(pick 0 100 1000)" "ApplSize=$appl" "KeySize=$key" "KeyValues=$(pick 0 500 3000)" \
                "MustSwitchOff=$(pick True False '')"
        } >"$d/Tolvane.LOG"
        [ "$appl" = 0 ] || [ "$key" = 0 ] && echo 1 >"$d.reset"
    else
        echo 1 >"$d.reset"
    fi
    local n=$((1 + RANDOM % 4)) args=() worker=0 race=0 a
    for ((i = 0; i < n; i++)); do
        a=$(pick /ON /OFF /AUTOTIME /AUTOSICO /AUTOINI /NARC:3 '/NARC:?' /STATUS /EXPLAIN /DRYRUN /BOGUS /autosico)
        case $a in
        /EXPLAIN | /DRYRUN) ;;
        *) [ $worker = 1 ] && race=1 ;;
        esac
        case $a in /AUTOSICO | /AUTOINI | /autosico) worker=1 ;; esac
        args+=("$a")
    done
    printf '%s\n' "${args[@]}" >"$d.args"
    echo $race >"$d.race"
    case " ${args[*]} " in *" /AUTOINI "*) ;; *) echo 0 >"$d.reset" ;; esac
}

# What a run leaves: its output, its exit status, the state file, the
# copies and the archive. Both builds run as the same path in the same
# directory, so that what they record of it is alike.
mkdir -p "$work/bin"
outcome() {  # $1 build, $2 directory
    local d=$2 args
    mapfile -t args <"$d.args"
    cp "$1/tolvane" "$work/bin/tolvane"
    local status=0
    (cd "$d" && env -u USER_INI -u SYSTEM_INI TZ=UTC "$work/bin/tolvane" "${args[@]}") >"$d.out" 2>"$d.err" || status=$?
    echo "exit $status"
    cat "$d.out"
    echo "-- stderr"
    cat "$d.err"
    for f in Tolvane.LOG Tolvane.LO1 Tolvane.LO2 Tolvane.LO3 C:/OS2/BOOT/WPSARCH.DAT; do
        [ -e "$d/$f" ] && { echo "-- $f"; od -c "$d/$f"; }
    done
}

same=0 racing=0 reset=0 other=0 unsteady=0
for ((s = 0; s < count; s++)); do
    rm -rf "$work/s" "$work/s.pristine"
    situation "$work/s"
    cp -a "$work/s" "$work/s.pristine"
    outcome "$before" "$work/s" >"$work/before.txt"
    rm -rf "$work/s"
    cp -a "$work/s.pristine" "$work/s"
    outcome "$after" "$work/s" >"$work/after.txt"
    # The second build's outcome does not hang on timing: a second run from
    # the same start leaves the same.
    rm -rf "$work/s"
    cp -a "$work/s.pristine" "$work/s"
    outcome "$after" "$work/s" >"$work/again.txt"
    if ! cmp -s "$work/after.txt" "$work/again.txt"; then
        unsteady=$((unsteady + 1))
        echo "== situation $s, run twice by the second build: $(paste -sd' ' "$work/s.args")"
        diff "$work/after.txt" "$work/again.txt" | head -20 || true
    fi
    if cmp -s "$work/before.txt" "$work/after.txt"; then
        same=$((same + 1))
    elif [ "$(cat "$work/s.race")" = 1 ] && [ -z "${SHOW:-}" ]; then
        racing=$((racing + 1))
    elif [ "$(cat "$work/s.reset")" = 1 ] && [ -z "${SHOW:-}" ]; then
        reset=$((reset + 1))
    else
        other=$((other + 1))
        echo "== situation $s: $(paste -sd' ' "$work/s.args")"
        diff "$work/before.txt" "$work/after.txt" | head -20 || true
    fi
done
echo "random situations: $count; the same bytes: $same; differing where a worker raced a later argument: $racing;" \
    "where the reset step ran: $reset; otherwise: $other; second build unlike itself: $unsteady"
