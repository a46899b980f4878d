#!/usr/bin/env bash
# Profile trigger benchmark, both sides pinned to the same two cores
# (taskset), run alternately, each figure over the rounds as
# min / median / max of the ratio of a round's pair of runs:
#   /AUTOINI, 13 MB pair (100,000 keys) / cksum of the pair     (target at most 3)
#   /AUTOINI, 1 MB pair (8,000 keys) / /AUTOTIME on that drive (target at most 1.5)
#   peak resident memory of /AUTOINI / (pair size + 3 MiB)      (target at most 1)
# and the time of /AUTOINI over the crafted 564 kB profile that once made
# measuring quadratic (10,000 applications all named A, 9,300 keys, one
# shared 64 KB value), beside the profile work counted in records and bytes.
#
#   bench/profile_bench.sh [build-dir] [rounds]
#
# Builds tolvane, tolvane-filekey and mkprofile in build-dir (default:
# build). TOLVANE=path times that executable instead (an older build, for
# a before and after); CORES (2,3) are the cores both sides run on;
# CRAFTED=0 leaves the crafted profile out (a build that measures it in
# quadratic time takes about a quarter of an hour a run).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
rounds=${2:-15}
cores=${CORES:-2,3}

cmake -S "$here" -B "$build" >/dev/null
cmake --build "$build" --target tolvane mkprofile tolvane-filekey >/dev/null
build=$(cd "$build" && pwd)   # the runs below change directory
tolvane=${TOLVANE:-$build/tolvane}
tolvane=$(cd "$(dirname "$tolvane")" && pwd)/$(basename "$tolvane")
mkprofile=$build/mkprofile
pin() { "$@"; }  # the shell itself is pinned before the runs

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

worker=$work/profile_worker
${CXX:-c++} -O2 -std=c++17 -pthread -I"$here/src" -I"$here/platform" "$here/bench/profile_worker.cpp" \
    "$build/libtolvanecore.a" "$build/libtolvaneplatform.a" -o "$worker"
peakrss=$work/peakrss
${CXX:-c++} -O2 -o "$peakrss" "$here/bench/peakrss.cpp"

# Writes the descriptions of a user and a system profile with $1 keys in
# all: 100 keys per application, three in five applications in the user
# profile, and one system application in twenty sharing a user one's name.
describe() {
    awk -v keys="$1" -v user="$2" -v sys="$3" '
    function random() { seed = (seed * 69069 + 1) % 4294967296; return int(seed / 65536) }
    BEGIN {
        seed = 12345
        apps = int(keys / 100)
        letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        pool = ""
        while (length(pool) < 8192) pool = pool substr(letters, random() % 62 + 1, 1)
        for (a = 0; a < apps; a++) {
            out = (a % 5 < 3) ? user : sys
            name = (out == sys && a % 50 == 4) ? "Application" (a - 4) : "Application" a
            print "[" name "]" > out
            for (k = 0; k < 100; k++)
                print "Key" a "_" k ":" substr(pool, random() % 7900 + 1, random() % 201) > out
        }
    }'
}

setup() {
    dir=$work/$1
    mkdir -p "$dir/C:/OS2/BOOT"
    case $1 in
    crafted) "$worker" craft 10000 9300 "$dir/C:/OS2/OS2.INI" ;;
    *)
        describe "$1" "$dir/user.txt" "$dir/system.txt"
        "$mkprofile" "$dir/user.txt" "$dir/C:/OS2/OS2.INI"
        "$mkprofile" "$dir/system.txt" "$dir/C:/OS2/OS2SYS.INI"
        ;;
    esac
    head -c 512 /dev/zero >"$dir/C:/OS2/BOOT/WPSARCH.DAT"
    filekey=$("$build/tolvane-filekey" WPSARCH.DAT)
    printf 'OSBootDrive=C:\r\nBootDir=\\OS2\\BOOT\\\r\nFileKey=%s\r\nLogFile=Tolvane.LOG\r\nApplPercent=5\r\nKeyPercent=5\r\nKeyValuePercent=5\r\nDailySaveIntervall=7\r\n' \
        "$filekey" >"$dir/Tolvane.INA"
}

# Runs a command once, pinned, and prints its wall time in microseconds.
# The clock is the shell's own: starting a process to read it would be
# timed too.
timed() {
    local start=${EPOCHREALTIME/./} end
    pin "$@" >/dev/null 2>&1 || true
    end=${EPOCHREALTIME/./}
    echo $((end - start))
}

# min / median / max of the numbers on standard input.
spread() {
    sort -g | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.2f / %.2f / %.2f", v[1], m, v[NR] }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

setup 8000
setup 100000
setup crafted
# The profiles just written are still being written back to the disk; that
# would compete with each run's flush of its state file.
sync
small=$work/8000
large=$work/100000
crafted=$work/crafted
pair() { cat "$1/C:/OS2/OS2.INI" "$1/C:/OS2/OS2SYS.INI" 2>/dev/null | wc -c; }
echo "tolvane: $tolvane; cores $cores; $rounds rounds"
echo "profile pairs (bytes): 1 MB $(pair "$small"), 13 MB $(pair "$large"), crafted $(pair "$crafted")"

# This shell, and so every command it starts, on the cores: a taskset
# started per run would be timed on both sides and hide the difference.
taskset -cp "$cores" $$ >/dev/null
# One run of each to warm the caches, then the measured rounds, alternating.
for dir in "$small" "$large"; do (cd "$dir" && pin "$tolvane" /AUTOINI >/dev/null 2>&1 || true); done
(cd "$small" && pin "$tolvane" /AUTOTIME >/dev/null 2>&1 || true)
pin cksum "$large/C:/OS2/OS2.INI" "$large/C:/OS2/OS2SYS.INI" >/dev/null
for f in ini1 time1 ini13 cksum13 tcrafted r1 r13; do : >"$work/$f"; done
i=0
while [ "$i" -lt "$rounds" ]; do
    a=$(cd "$small" && timed "$tolvane" /AUTOINI)
    b=$(cd "$small" && timed "$tolvane" /AUTOTIME)
    c=$(cd "$large" && timed "$tolvane" /AUTOINI)
    d=$(timed cksum "$large/C:/OS2/OS2.INI" "$large/C:/OS2/OS2SYS.INI")
    [ "${CRAFTED:-1}" = 0 ] || (cd "$crafted" && timed "$tolvane" /AUTOINI) >>"$work/tcrafted"
    echo "$a" >>"$work/ini1"
    echo "$b" >>"$work/time1"
    echo "$c" >>"$work/ini13"
    echo "$d" >>"$work/cksum13"
    awk -v a="$a" -v b="$b" 'BEGIN { print a / b }' >>"$work/r1"
    awk -v c="$c" -v d="$d" 'BEGIN { print c / d }' >>"$work/r13"
    i=$((i + 1))
done

echo "median wall time (microseconds):"
echo "  /AUTOINI, 1 MB pair:      $(median <"$work/ini1")"
echo "  /AUTOTIME, same drive:    $(median <"$work/time1")"
echo "  /AUTOINI, 13 MB pair:     $(median <"$work/ini13")"
echo "  cksum, 13 MB pair:        $(median <"$work/cksum13")"
[ "${CRAFTED:-1}" = 0 ] ||
    echo "  /AUTOINI, crafted 564 kB: $(median <"$work/tcrafted") (min / median / max $(spread <"$work/tcrafted"))"
echo "ratio min / median / max:"
echo "  13 MB pair: /AUTOINI / cksum:   $(spread <"$work/r13") (target at most 3)"
echo "  1 MB pair: /AUTOINI / /AUTOTIME: $(spread <"$work/r1") (target at most 1.5)"
for dir in "$small" "$large"; do
    kib=$(cd "$dir" && pin "$peakrss" "$tolvane" /AUTOINI || true)
    bytes=$(pair "$dir")
    awk -v k="$kib" -v b="$bytes" -v n="$(basename "$dir")" 'BEGIN {
        printf "peak resident, /AUTOINI, %s keys: %d KiB; pair + 3 MiB: %d KiB; ratio %.2f (target at most 1)\n",
            n, k, b / 1024 + 3072, k / (b / 1024 + 3072) }'
done
grep -a -E '^(ApplSize|KeySize|KeyValues)=' "$large/Tolvane.LOG" | tr -d '\r' | sed 's/^/  13 MB state: /'
[ "${CRAFTED:-1}" = 0 ] ||
    grep -a -E '^(ApplSize|KeySize|KeyValues)=' "$crafted/Tolvane.LOG" | tr -d '\r' | sed 's/^/  crafted state: /'
