#!/usr/bin/env bash
# /AUTOSICO against GNU du -sb on the same tree: files in directories of
# sizes 0 to 2,000 bytes, under a drive C: with its settings file. Both run
# alternately on a warm cache; the medians, their ratio, tolvane's peak RSS
# and the growth over 10,000, 50,000 and 100,000 files are printed.
#
#   bench/sico_bench.sh [path/to/tolvane] [runs]
#
# The tolvane executable defaults to build/tolvane. Environment: WORK (where
# the trees are made, default a fresh directory under /tmp), FILES (default
# 100000), DIRS (default 500), SMALL_FILES (default 10000), MID_FILES
# (default 50000), KEEP=1 to keep the trees.
set -euo pipefail

exe=${1:-build/tolvane}
runs=${2:-7}
files=${FILES:-100000}
dirs=${DIRS:-500}
small=${SMALL_FILES:-10000}
mid=${MID_FILES:-50000}

[ -x "$exe" ] || { echo "no executable $exe; build it first (make)" >&2; exit 1; }
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
command -v du >/dev/null || { echo "du not found" >&2; exit 1; }
work=${WORK:-$(mktemp -d /tmp/sico-bench.XXXXXX)}
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

# FileKey holds the archive control file's name shifted; the maker built
# beside the program gives it.
filekey=$(dirname "$exe")/tolvane-filekey
[ -x "$filekey" ] || { echo "no $filekey; build it first (make)" >&2; exit 1; }

# make_tree DIR FILES DIRS: FILES files spread over DIRS directories below
# DIR/C:/DESKTOP, sizes 0 to 2,000 bytes from a fixed seed.
make_tree() {
    local root=$1 n=$2 d=$3 i j per size pad
    mkdir -p "$root/C:/OS2/BOOT" "$root/C:/DESKTOP"
    head -c 512 /dev/zero >"$root/C:/OS2/BOOT/WPSARCH.DAT"
    printf 'OSBootDrive=C:\r\nBootDir=\\OS2\\BOOT\\\r\nFileKey=%s\r\nLogFile=Tolvane.LOG\r\nCheckDir=\\DESKTOP\r\nFileCountPercent=5\r\nFileSizePercent=5\r\n' \
        "$("$filekey" WPSARCH.DAT)" >"$root/Tolvane.INA"
    printf -v pad '%2000s' ''
    RANDOM=42
    per=$((n / d))
    for ((j = 0; j < d; j++)); do
        mkdir -p "$root/C:/DESKTOP/D$((j % 10))/F$j"
        for ((i = 0; i < per; i++)); do
            size=$(((RANDOM * 32768 + RANDOM) % 2001))
            printf '%s' "${pad:0:size}" >"$root/C:/DESKTOP/D$((j % 10))/F$j/file$i.txt"
        done
    done
}

now() { printf '%s' "${EPOCHREALTIME/./}"; }  # microseconds

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

# The peak RSS in KiB of one run of a command in directory $1.
peakrss=
if [ ! -x /usr/bin/time ]; then
    peakrss=$work/peakrss
    "${CXX:-c++}" -O2 -o "$peakrss" "$(dirname "$0")/peakrss.cpp"
fi
peak_rss_kib() {
    local dir=$1
    shift
    if [ -n "$peakrss" ]; then
        (cd "$dir" && "$peakrss" "$@")
    else
        (cd "$dir" && /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1)
    fi
}

# bench DIR: prints "tolvane_median_us du_median_us"
bench() {
    local root=$1 t0 t1 k tv=() dv=()
    (cd "$root" && "$exe" /AUTOSICO >/dev/null && du -sb C:/DESKTOP >/dev/null)  # warm the cache
    for ((k = 0; k < runs; k++)); do
        t0=$(now); (cd "$root" && "$exe" /AUTOSICO >/dev/null); t1=$(now); tv+=($((t1 - t0)))
        t0=$(now); du -sb "$root/C:/DESKTOP" >/dev/null; t1=$(now); dv+=($((t1 - t0)))
    done
    printf '%s %s\n' "$(printf '%s\n' "${tv[@]}" | median)" "$(printf '%s\n' "${dv[@]}" | median)"
}

echo "making trees in $work: $small, $mid and $files files in $dirs directories"
make_tree "$work/small" "$small" "$dirs"
make_tree "$work/mid" "$mid" "$dirs"
make_tree "$work/large" "$files" "$dirs"
(cd "$work/large" && "$exe" /AUTOSICO >/dev/null)
echo "large tree: du -sb $(du -sb "$work/large/C:/DESKTOP" | cut -f1) bytes (files and directories)," \
     "tolvane FileCount=$(grep -a '^FileCount=' "$work/large/Tolvane.LOG" | tr -d '\r' | cut -d= -f2)" \
     "FilesSize=$(grep -a '^FilesSize=' "$work/large/Tolvane.LOG" | tr -d '\r' | cut -d= -f2)"

read -r ts ds < <(bench "$work/small")
read -r tm dm < <(bench "$work/mid")
read -r tl dl < <(bench "$work/large")
rss_small=$(peak_rss_kib "$work/small" "$exe" /AUTOSICO)
rss_large=$(peak_rss_kib "$work/large" "$exe" /AUTOSICO)
rss_trivial=$(peak_rss_kib "$work/large" "$exe")
rss_du=$(peak_rss_kib "$work/large" du -sb C:/DESKTOP)

awk -v ts="$ts" -v ds="$ds" -v tm="$tm" -v dm="$dm" -v tl="$tl" -v dl="$dl" -v runs="$runs" \
    -v small="$small" -v mid="$mid" -v files="$files" \
    -v rs="$rss_small" -v rl="$rss_large" -v rt="$rss_trivial" -v rd="$rss_du" 'BEGIN {
    printf "medians of %d warm runs, alternating:\n", runs
    printf "  %6d files: tolvane %7.1f ms  du -sb %7.1f ms  ratio %.2f\n", small, ts/1000, ds/1000, ts/ds
    printf "  %6d files: tolvane %7.1f ms  du -sb %7.1f ms  ratio %.2f\n", mid, tm/1000, dm/1000, tm/dm
    printf "  %6d files: tolvane %7.1f ms  du -sb %7.1f ms  ratio %.2f\n", files, tl/1000, dl/1000, tl/dl
    printf "growth %d -> %d files: tolvane x%.2f, du x%.2f\n", small, files, tl/ts, dl/ds
    printf "time per further file: tolvane %.2f us (%d-%d) %.2f us (%d-%d); du %.2f us, %.2f us\n",
        (tm-ts)/(mid-small), small, mid, (tl-tm)/(files-mid), mid, files, (dm-ds)/(mid-small), (dl-dm)/(files-mid)
    printf "peak RSS: tolvane %s KiB (%d files), %s KiB (%d files), %s KiB without arguments; du -sb %s KiB\n",
        rs, small, rl, files, rt, rd
}'
