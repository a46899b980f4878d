#!/usr/bin/env bash
# The fixed cost of a run, each as a ratio against its anchor in the same
# run, both sides pinned to the same two cores and alternating in pairs:
#
#   /NARC:?                        against /bin/true (and its system calls)
#   two /AUTOTIME runs started together   against the same two in sequence
#   /AUTOTIME with 3 and with 9 copies of the state file   against /bin/true
#
# Prints min / median / max of the paired ratios.
#
#   bench/start_bench.sh [path/to/tolvane] [pairs]
#
# The executable defaults to build/tolvane; pairs to 21. Environment: CORES
# (default 0,1), WORK (default a fresh directory under /tmp), KEEP=1 keeps it.
set -euo pipefail

exe=${1:-build/tolvane}
pairs=${2:-21}
cores=${CORES:-0,1}

[ -x "$exe" ] || { echo "no executable $exe; build it first (make)" >&2; exit 1; }
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
filekey=$(dirname "$exe")/tolvane-filekey
[ -x "$filekey" ] || { echo "no $filekey; build it first (make)" >&2; exit 1; }
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$cores")
work=${WORK:-$(mktemp -d /tmp/start-bench.XXXXXX)}
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

# A drive with an archive control file, a settings file with a daily
# interval and a state file, so that /AUTOTIME decides and writes its state.
mkdir -p "$work/C:/OS2/BOOT"
head -c 512 /dev/zero >"$work/C:/OS2/BOOT/WPSARCH.DAT"
printf 'OSBootDrive=C:\r\nBootDir=\\OS2\\BOOT\\\r\nFileKey=%s\r\nLogFile=Tolvane.LOG\r\nLogFileCopy=3\r\nDailySaveIntervall=1\r\n' \
    "$("$filekey" WPSARCH.DAT)" >"$work/Tolvane.INA"
(cd "$work" && "$exe" /AUTOTIME >/dev/null && "$exe" /AUTOTIME >/dev/null)

now() { printf '%s' "${EPOCHREALTIME/./}"; }  # microseconds

# elapsed CMD...: the wall time of one run in microseconds, in $work.
elapsed() {
    local t0 t1
    t0=$(now)
    (cd "$work" && "${pin[@]}" "$@" >/dev/null 2>&1) || true
    t1=$(now)
    echo $((t1 - t0))
}

together() {
    local t0 t1
    t0=$(now)
    (cd "$work" && { "${pin[@]}" "$exe" /AUTOTIME >/dev/null 2>&1 & "${pin[@]}" "$exe" /AUTOTIME >/dev/null 2>&1 & wait; })
    t1=$(now)
    echo $((t1 - t0))
}

in_sequence() {
    local t0 t1
    t0=$(now)
    (cd "$work" && "${pin[@]}" "$exe" /AUTOTIME >/dev/null 2>&1; "${pin[@]}" "$exe" /AUTOTIME >/dev/null 2>&1)
    t1=$(now)
    echo $((t1 - t0))
}

# ratios NAME A-FUNCTION B-FUNCTION: pairs of runs in alternating order,
# one ratio a pair, then min / median / max.
ratios() {
    local name=$1 a=$2 b=$3 k ta tb r=()
    for ((k = 0; k < pairs; k++)); do
        if ((k % 2)); then tb=$($b); ta=$($a); else ta=$($a); tb=$($b); fi
        r+=("$(awk -v a="$ta" -v b="$tb" 'BEGIN { printf "%.4f", a / b }')")
    done
    printf '%s\n' "${r[@]}" | sort -n | awk -v name="$name" -v n="$pairs" '
        { v[NR] = $1 } END { printf "%-44s %.2f / %.2f / %.2f  (%d pairs)\n", name, v[1], v[int((n + 1) / 2)], v[n], n }'
}

# The same drive with nine copies: what the rotation costs per copy.
work9=$work/nine
mkdir -p "$work9"
ln -s "../C:" "$work9/C:"
sed 's/LogFileCopy=3/LogFileCopy=9/' "$work/Tolvane.INA" >"$work9/Tolvane.INA"
for ((k = 0; k < 10; k++)); do (cd "$work9" && "$exe" /AUTOTIME >/dev/null); done

query() { elapsed "$exe" '/NARC:?'; }
autotime() { elapsed "$exe" /AUTOTIME; }
autotime9() {
    local t0 t1
    t0=$(now)
    (cd "$work9" && "${pin[@]}" "$exe" /AUTOTIME >/dev/null 2>&1) || true
    t1=$(now)
    echo $((t1 - t0))
}
truth() { elapsed /bin/true; }

echo "ratios, min / median / max, pinned to cores $cores:"
ratios "/NARC:? against /bin/true" query truth
ratios "two /AUTOTIME together against in sequence" together in_sequence
ratios "/AUTOTIME, 3 copies, against /bin/true" autotime truth
ratios "/AUTOTIME, 9 copies, against /bin/true" autotime9 truth
if command -v strace >/dev/null; then
    calls=$(cd "$work" && strace -f -c -o /dev/stdout "$exe" '/NARC:?' 2>/dev/null | awk '/total/ { print $4 }')
    truecalls=$(strace -f -c -o /dev/stdout /bin/true 2>/dev/null | awk '/total/ { print $4 }')
    echo "system calls: /NARC:? $calls, /bin/true $truecalls"
else
    echo "system calls: strace not found (Debian package strace)"
fi
