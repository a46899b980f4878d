#!/usr/bin/env bash
# Profile trigger benchmark: `tolvane /AUTOINI` over user and system profiles
# holding 10,000, 16,000 (about 1 MB a profile, a well-used desktop) and
# 100,000 keys (spread over applications, values of 0 to 200 bytes), beside
# `tolvane /NARC:?` on the 16,000-key drive and cksum over the 100,000-key
# files, all run alternately. Prints the medians and the ratios
#   1 MB profiles: /AUTOINI / /NARC:?   (the profile work costs no more than
#                                        the rest of a run: at most 2)
#   100k / 10k                          (linear growth: at most 12)
#   100k: tolvane / cksum               (at most 10)
# and, for the cost of waiting for the worker, /AUTOINI without any profile
# beside /ON.
#
#   bench/profile_bench.sh [build-dir] [rounds]
#
# Builds tolvane, tolvane-filekey and mkprofile in build-dir (default: build) when needed.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
rounds=${2:-15}

cmake -S "$here" -B "$build" >/dev/null
cmake --build "$build" --target tolvane mkprofile tolvane-filekey >/dev/null
build=$(cd "$build" && pwd)   # the runs below change directory
tolvane=$build/tolvane
mkprofile=$build/mkprofile

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# The worker alone, in-process, beside the whole program.
worker=$work/profile_worker
${CXX:-c++} -O2 -std=c++17 -pthread -I"$here/src" -I"$here/platform" "$here/bench/profile_worker.cpp" \
    "$build/libtolvanecore.a" "$build/libtolvaneplatform.a" -o "$worker"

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
    if [ "$1" != none ]; then
        describe "$1" "$dir/user.txt" "$dir/system.txt"
        "$mkprofile" "$dir/user.txt" "$dir/C:/OS2/OS2.INI"
        "$mkprofile" "$dir/system.txt" "$dir/C:/OS2/OS2SYS.INI"
    fi
    head -c 512 /dev/zero >"$dir/C:/OS2/BOOT/WPSARCH.DAT"
    filekey=$("$build/tolvane-filekey" WPSARCH.DAT)
    printf 'OSBootDrive=C:\r\nBootDir=\\OS2\\BOOT\\\r\nFileKey=%s\r\nLogFile=Tolvane.LOG\r\nApplPercent=5\r\nKeyPercent=5\r\nKeyValuePercent=5\r\n' \
        "$filekey" >"$dir/Tolvane.INA"
}

# Runs a command once and prints its wall time in microseconds. The clock
# is the shell's own: starting a process to read it would be timed too.
timed() {
    local start=${EPOCHREALTIME/./} end
    "$@" >/dev/null 2>&1
    end=${EPOCHREALTIME/./}
    echo $((end - start))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

setup 10000
setup 16000
setup 100000
setup none
# The profiles just written are still being written back to the disk; that
# would compete with each run's flush of its state file.
sync
small=$work/10000
desktop=$work/16000
large=$work/100000
none=$work/none
sizes() { echo "$(wc -c <"$1/C:/OS2/OS2.INI") + $(wc -c <"$1/C:/OS2/OS2SYS.INI")"; }
echo "profiles (user + system, bytes): 10k keys $(sizes "$small"), 16k keys $(sizes "$desktop")," \
    "100k keys $(sizes "$large")"

# One run of each to warm the caches, then the measured rounds, alternating.
(cd "$small" && "$tolvane" /AUTOINI >/dev/null 2>&1)
(cd "$desktop" && "$tolvane" /AUTOINI >/dev/null 2>&1)
(cd "$large" && "$tolvane" /AUTOINI >/dev/null 2>&1)
cksum "$large/C:/OS2/OS2.INI" "$large/C:/OS2/OS2SYS.INI" >/dev/null
: >"$work/t10k"
: >"$work/t16k"
: >"$work/q16k"
: >"$work/t100k"
: >"$work/tcksum"
: >"$work/w10k"
: >"$work/w100k"
: >"$work/tnone"
: >"$work/ton"
i=0
while [ "$i" -lt "$rounds" ]; do
    (cd "$small" && timed "$tolvane" /AUTOINI) >>"$work/t10k"
    (cd "$desktop" && timed "$tolvane" /AUTOINI) >>"$work/t16k"
    (cd "$desktop" && timed "$tolvane" /NARC:?) >>"$work/q16k"
    (cd "$large" && timed "$tolvane" /AUTOINI) >>"$work/t100k"
    timed cksum "$large/C:/OS2/OS2.INI" "$large/C:/OS2/OS2SYS.INI" >>"$work/tcksum"
    (cd "$small" && "$worker" 2>/dev/null) >>"$work/w10k"
    (cd "$large" && "$worker" 2>/dev/null) >>"$work/w100k"
    (cd "$none" && timed "$tolvane" /AUTOINI) >>"$work/tnone"
    (cd "$none" && timed "$tolvane" /ON) >>"$work/ton"
    i=$((i + 1))
done

m10k=$(median <"$work/t10k")
m16k=$(median <"$work/t16k")
q16k=$(median <"$work/q16k")
m100k=$(median <"$work/t100k")
mcksum=$(median <"$work/tcksum")
w10k=$(median <"$work/w10k")
w100k=$(median <"$work/w100k")
mnone=$(median <"$work/tnone")
mon=$(median <"$work/ton")
echo "median wall time over $rounds rounds (microseconds):"
echo "  tolvane /AUTOINI, 10k keys:   $m10k"
echo "  tolvane /AUTOINI, 16k keys:   $m16k"
echo "  tolvane /NARC:?, same drive:  $q16k"
echo "  tolvane /AUTOINI, 100k keys:  $m100k"
echo "  cksum, 100k-key profiles:     $mcksum"
echo "  the worker alone, 10k keys:   $w10k"
echo "  the worker alone, 100k keys:  $w100k"
echo "  tolvane /AUTOINI, no profile: $mnone"
echo "  tolvane /ON:                  $mon"
awk -v a="$m10k" -v b="$m100k" -v c="$mcksum" -v wa="$w10k" -v wb="$w100k" -v d="$m16k" -v q="$q16k" 'BEGIN {
    printf "ratio 16k: /AUTOINI / /NARC:?: %.2f (target at most 2)\n", d / q
    printf "ratio 100k / 10k:          %.2f (target at most 12)\n", b / a
    printf "ratio tolvane / cksum:     %.2f (target at most 10)\n", b / c
    printf "worker 100k / 10k:         %.2f\n", wb / wa
    printf "worker / cksum:            %.2f\n", wb / c
}'
grep -a -E '^(ApplSize|KeySize|KeyValues)=' "$large/Tolvane.LOG" | tr -d '\r' | sed 's/^/  100k state: /'
