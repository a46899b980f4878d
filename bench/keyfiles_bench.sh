#!/usr/bin/env bash
# /AUTOSICO with a key-files list of NAMES names in a C:\OS2 of ENTRIES
# files, three ways: every name spelled as on disk, every name present but
# spelled in another case, every name missing. A name not found as spelled
# is looked up ignoring case, which reads its directory once per run; the
# two other lists should cost at most 3 x the exact one. The runs alternate
# on a warm cache; the medians and the ratios are printed.
#
#   bench/keyfiles_bench.sh [path/to/tolvane] [runs]
#
# The tolvane executable defaults to build/tolvane. Environment: WORK (where
# the drive is made, default a fresh directory under /tmp), NAMES (default
# 10000), ENTRIES (default 20000), KEEP=1 to keep the drive.
set -euo pipefail

exe=${1:-build/tolvane}
runs=${2:-7}
names=${NAMES:-10000}
entries=${ENTRIES:-20000}

[ -x "$exe" ] || { echo "no executable $exe; build it first (make)" >&2; exit 1; }
[ "$names" -le "$entries" ] || { echo "NAMES must not exceed ENTRIES" >&2; exit 1; }
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
work=${WORK:-$(mktemp -d /tmp/keyfiles-bench.XXXXXX)}
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

# FileKey holds the archive control file's name shifted; the maker built
# beside the program gives it.
filekey=$(dirname "$exe")/tolvane-filekey
[ -x "$filekey" ] || { echo "no $filekey; build it first (make)" >&2; exit 1; }

now() { printf '%s' "${EPOCHREALTIME/./}"; }  # microseconds

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

# One program directory per list, all beside the same C:\OS2 (the drive
# C: of each is a link to it), so that each run reads the same directory.
echo "making C:\\OS2 with $entries files and lists of $names names in $work"
mkdir -p "$work/volume/OS2/BOOT" "$work/volume/DESKTOP"
head -c 512 /dev/zero >"$work/volume/OS2/BOOT/WPSARCH.DAT"
printf 'x' >"$work/volume/DESKTOP/file"
(cd "$work/volume/OS2" && seq -f 'KeyFile%05g.Dat' 0 $((entries - 1)) | xargs truncate -s 3)
for list in exact othercase missing; do
    mkdir -p "$work/$list"
    ln -s ../volume "$work/$list/C:"
    printf 'OSBootDrive=C:\r\nBootDir=\\OS2\\BOOT\\\r\nFileKey=%s\r\nLogFile=Tolvane.LOG\r\nCheckDir=\\DESKTOP\r\nKeyFile=\\KEYS.LST\r\n' \
        "$("$filekey" WPSARCH.DAT)" >"$work/$list/Tolvane.INA"
done
seq -f '12345678KeyFile%05g.Dat' 0 $((names - 1)) >"$work/volume/KEYS.exact"
seq -f '12345678KEYFILE%05g.DAT' 0 $((names - 1)) >"$work/volume/KEYS.othercase"
seq -f '12345678KeyFile%05g.Gone' 0 $((names - 1)) >"$work/volume/KEYS.missing"

# Each list is C:\KEYS.LST while its runs take place; the files are of 3 bytes.
run_list() {
    cp "$work/volume/KEYS.$1" "$work/volume/KEYS.LST"
    (cd "$work/$1" && "$exe" /AUTOSICO >/dev/null)
}

for list in exact othercase missing; do run_list "$list"; done  # warm the cache
te=() to=() tm=()
for ((k = 0; k < runs; k++)); do
    for list in exact othercase missing; do
        cp "$work/volume/KEYS.$list" "$work/volume/KEYS.LST"
        t0=$(now); (cd "$work/$list" && "$exe" /AUTOSICO >/dev/null); t1=$(now)
        case $list in
        exact) te+=($((t1 - t0))) ;;
        othercase) to+=($((t1 - t0))) ;;
        missing) tm+=($((t1 - t0))) ;;
        esac
    done
done
e=$(printf '%s\n' "${te[@]}" | median)
o=$(printf '%s\n' "${to[@]}" | median)
m=$(printf '%s\n' "${tm[@]}" | median)
sizes=$(for list in exact othercase missing; do
    grep -a '^FilesSize=' "$work/$list/Tolvane.LOG" | tr -d '\r' | cut -d= -f2
done | tr '\n' ' ')

awk -v e="$e" -v o="$o" -v m="$m" -v runs="$runs" -v names="$names" -v entries="$entries" -v sizes="$sizes" 'BEGIN {
    printf "medians of %d warm runs, %d names in a directory of %d files (FilesSize: %s):\n", runs, names, entries, sizes
    printf "  spelled as on disk      %8.1f ms\n", e/1000
    printf "  spelled in another case %8.1f ms  ratio %.2f\n", o/1000, o/e
    printf "  missing                 %8.1f ms  ratio %.2f\n", m/1000, m/e
}'
