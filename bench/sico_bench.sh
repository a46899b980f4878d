#!/usr/bin/env bash
# The walk of /AUTOSICO against its floor, and a boot run against du and
# cksum:
#
#   walk:  tolvane /AUTOSICO over trees of 100,000 and 1,000,000 files
#          against cwalk (bench/cwalk.c, built here with cc: one thread,
#          getdents64 with a 64 KiB buffer, fstatat per file) on the same
#          tree, and du -sb beside them; target at most 1.05 x cwalk.
#   boot:  tolvane /AUTOTIME /AUTOSICO /AUTOINI over 5,000 files and a
#          profile pair of about 1 MB against `du -sb C:/DESKTOP; cksum
#          OS2.INI OS2SYS.INI` in sequence; target at most 0.8.
#
# Everything runs pinned to the same two cores (taskset), on a warm cache,
# the commands alternating round by round. Each line gives the medians and
# the ratio of each round's pair as min / median / max. cwalk's totals are
# checked against the state file's, so both walks are known to meet the
# same entries.
#
#   bench/sico_bench.sh [path/to/tolvane] [rounds]
#
# tolvane defaults to build/tolvane; tolvane-filekey and mkprofile are taken
# from beside it. Environment: WORK (where the trees are made, default a
# fresh directory under /tmp), CORES (default 0,1), SIZES (the walk's trees,
# default "100000 1000000"; "" for the boot run alone), BOOT_FILES (default
# 5000), KEEP=1 to keep the trees (a later run with the same WORK reuses
# them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
exe=${1:-build/tolvane}
rounds=${2:-15}
cores=${CORES:-0,1}
sizes=${SIZES-100000 1000000}
boot_files=${BOOT_FILES:-5000}

[ -x "$exe" ] || { echo "no executable $exe; build it first (make)" >&2; exit 1; }
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
for tool in tolvane-filekey mkprofile; do
    [ -x "$(dirname "$exe")/$tool" ] || { echo "no $(dirname "$exe")/$tool; build it first (make)" >&2; exit 1; }
done
for tool in cc du cksum taskset awk; do
    command -v $tool >/dev/null || { echo "$tool not found" >&2; exit 1; }
done
work=${WORK:-$(mktemp -d /tmp/sico-bench.XXXXXX)}
mkdir -p "$work"
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

taskset -cp "$cores" $$ >/dev/null  # this shell, and so every command it starts
cwalk=$work/cwalk
cc -O2 -o "$cwalk" "$here/cwalk.c"

# make_drive DIR FILES: a program directory with its settings file and the
# drive C:, whose C:\DESKTOP holds FILES files of 0 to 2,000 bytes from a
# fixed seed, 200 to a directory, the directories 10 to a parent.
make_drive() {
    local root=$1 n=$2 dirs
    mkdir -p "$root/C:/OS2/BOOT" "$root/C:/DESKTOP"
    head -c 512 /dev/zero >"$root/C:/OS2/BOOT/WPSARCH.DAT"
    printf 'OSBootDrive=C:\r\nBootDir=\\OS2\\BOOT\\\r\nFileKey=%s\r\nLogFile=Tolvane.LOG\r\nCheckDir=\\DESKTOP\r\nFileCountPercent=5\r\nFileSizePercent=5\r\nDailySaveIntervall=1\r\nApplPercent=5\r\nKeyPercent=5\r\nKeyValuePercent=5\r\n' \
        "$("$(dirname "$exe")/tolvane-filekey" WPSARCH.DAT)" >"$root/Tolvane.INA"
    [ -e "$root/.made" ] && return
    dirs=$(((n + 199) / 200))
    (cd "$root/C:/DESKTOP" && for ((j = 0; j < dirs; j++)); do echo "D$((j / 10))/F$j"; done | xargs mkdir -p)
    awk -v top="$root/C:/DESKTOP" -v n="$n" 'BEGIN {
        pad = sprintf("%2000s", ""); seed = 42
        for (i = 0; i < n; i++) {
            seed = (seed * 69069 + 1) % 4294967296
            j = int(i / 200)
            f = top "/D" int(j / 10) "/F" j "/file" i ".txt"
            printf "%s", substr(pad, 1, int(seed / 65536) % 2001) > f
            close(f)
        }
    }'
    touch "$root/.made"
}

# A user and a system profile of about half a megabyte each: 100 keys an
# application, values of 0 to 200 bytes, one system application in twenty
# sharing a user one's name.
make_profiles() {
    local root=$1
    [ -e "$root/C:/OS2/OS2SYS.INI" ] && return
    awk -v keys=8000 -v user="$root/user.txt" -v sys="$root/system.txt" '
    function random() { seed = (seed * 69069 + 1) % 4294967296; return int(seed / 65536) }
    BEGIN {
        seed = 12345; apps = int(keys / 100)
        letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        while (length(pool) < 8192) pool = pool substr(letters, random() % 62 + 1, 1)
        for (a = 0; a < apps; a++) {
            out = (a % 2) ? sys : user
            name = (out == sys && a % 20 == 1) ? "Application" (a - 1) : "Application" a
            print "[" name "]" > out
            for (k = 0; k < 100; k++) print "Key" a "_" k ":" substr(pool, random() % 7900 + 1, random() % 201) > out
        }
    }'
    "$(dirname "$exe")/mkprofile" "$root/user.txt" "$root/C:/OS2/OS2.INI"
    "$(dirname "$exe")/mkprofile" "$root/system.txt" "$root/C:/OS2/OS2SYS.INI"
}

now() { printf '%s' "${EPOCHREALTIME/./}"; }  # microseconds, without starting a process

median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
# "min / median / max" of the numbers on standard input
spread() { sort -g | awk '{a[NR] = $1} END {m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
                                            printf "%.2f / %.2f / %.2f", a[1], m, a[NR]}'; }
ratios() { paste -d' ' "$1" "$2" | awk '{printf "%.6f\n", $1 / $2}' | spread; }
ms() { awk -v us="$(median <"$1")" 'BEGIN {printf "%.1f ms", us / 1000}'; }

# The commands of a round, each timed once; the times go to $work/t.<name>.
# Run in the program directory.
boot_anchor() { du -sb C:/DESKTOP >/dev/null; cksum C:/OS2/OS2.INI C:/OS2/OS2SYS.INI >/dev/null; }
time_rounds() {
    local name t0 t1 k
    for name in "$@"; do : >"$work/t.$name"; done
    for ((k = 0; k < rounds; k++)); do
        for name in "$@"; do
            case $name in
            sico) t0=$(now); "$exe" /AUTOSICO >/dev/null; t1=$(now) ;;
            cwalk) t0=$(now); "$cwalk" C:/DESKTOP >/dev/null; t1=$(now) ;;
            du) t0=$(now); du -sb C:/DESKTOP >/dev/null; t1=$(now) ;;
            boot) t0=$(now); "$exe" /AUTOTIME /AUTOSICO /AUTOINI >/dev/null; t1=$(now) ;;
            anchor) t0=$(now); boot_anchor; t1=$(now) ;;
            esac
            echo $((t1 - t0)) >>"$work/t.$name"
        done
    done
}

stored() { grep -a "^$1=" Tolvane.LOG | tr -d '\r' | cut -d= -f2; }

echo "tolvane: $exe; cores $cores; $rounds rounds; trees in $work"
for n in $sizes; do
    make_drive "$work/walk$n" "$n"
    cd "$work/walk$n"
    "$exe" /AUTOSICO >/dev/null  # warms the cache, and stores the totals
    read -r count size < <("$cwalk" C:/DESKTOP)
    if [ "$count/$size" != "$(stored FileCount)/$(stored FilesSize)" ]; then
        echo "cwalk met $count entries of $size bytes, tolvane $(stored FileCount) of $(stored FilesSize)" >&2
        exit 1
    fi
    du -sb C:/DESKTOP >/dev/null
    time_rounds sico cwalk du
    printf 'walk %8d files (%d entries): tolvane %s, cwalk %s, du -sb %s; tolvane/cwalk %s (target 1.05), du/cwalk %s\n' \
        "$n" "$count" "$(ms "$work/t.sico")" "$(ms "$work/t.cwalk")" "$(ms "$work/t.du")" \
        "$(ratios "$work/t.sico" "$work/t.cwalk")" "$(ratios "$work/t.du" "$work/t.cwalk")"
done

make_drive "$work/boot" "$boot_files"
make_profiles "$work/boot"
cd "$work/boot"
pair=$(cat C:/OS2/OS2.INI C:/OS2/OS2SYS.INI | wc -c)
"$exe" /AUTOTIME /AUTOSICO /AUTOINI >/dev/null
boot_anchor
time_rounds boot anchor
printf 'boot run, %d files, profile pair of %d bytes: tolvane %s, du -sb + cksum %s; ratio %s (target 0.8)\n' \
    "$boot_files" "$pair" "$(ms "$work/t.boot")" "$(ms "$work/t.anchor")" "$(ratios "$work/t.boot" "$work/t.anchor")"
