#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time, about a
# minute in all. Any finding fails the run and leaves its input under
# <build>/findings/<target>/: fix the fault, then keep the input in
# fuzz/regressions/<target>/ so that the tests replay it.
#
#   fuzz/run-fuzz.sh [build-dir]
#
# FUZZ_SECONDS (60) is the time for all targets together. FUZZ_SEED fixes
# the fuzzers' random choices, so that a CI run finds what the last one
# found; FUZZ_SEED=0 lets them choose anew each run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
seed=${FUZZ_SEED:-20261220}

need_install=()
command -v clang++ >/dev/null 2>&1 || need_install+=(clang)
command -v cmake >/dev/null 2>&1 || need_install+=(cmake)
if [ ${#need_install[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_install[@]}" >/dev/null
fi
# The fuzzer runtime ships apart from the compiler on some systems.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libclang-rt-dev >/dev/null
fi

CXX=clang++ cmake -S "$root" -B "$build" -DTOLVANE_FUZZ=ON -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

targets=()
for source in "$root"/fuzz/fuzz_*.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("$name")
done
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}" mkprofile >/dev/null

# Profile seeds are kept as mkprofile descriptions: each profile becomes an
# input as user and system profile at once, and one with the next profile
# as the system profile (layout byte, split position, bytes). Other files
# there are inputs already.
seeds_of() {
    local input=$1 dir=$root/fuzz/seeds/$1
    if ! compgen -G "$dir/*.desc" >/dev/null; then
        echo "$dir"
        return
    fi
    local gen=$build/seeds/$input i n size p q
    rm -rf "$gen"
    mkdir -p "$gen"
    local profiles=()
    for desc in "$dir"/*.desc; do
        p=$gen/$(basename "$desc" .desc).ini
        "$build/mkprofile" "$desc" "$p"
        profiles+=("$p")
    done
    n=${#profiles[@]}
    for ((i = 0; i < n; i++)); do
        p=${profiles[i]}
        q=${profiles[(i + 1) % n]}
        size=$(stat -c %s "$p")
        { printf '\x02\x00\x00'; cat "$p"; } >"$gen/$i.both"
        { printf '\x03'"$(printf '\\x%02x\\x%02x' $((size & 255)) $(((size >> 8) & 255)))"; cat "$p" "$q"; } >"$gen/$i.pair"
    done
    rm -f "${profiles[@]}"
    # Inputs kept as bytes (what a description cannot say: records that
    # share a value's bytes) are seeds as they stand.
    for seed in "$dir"/*; do
        case $seed in *.desc) ;; *) cp "$seed" "$gen/" ;; esac
    done
    echo "$gen"
}

per=$(( seconds / ${#targets[@]} ))
[ "$per" -ge 5 ] || per=5

# The targets write their scratch files here; memory is fastest and the
# state file writer syncs every file it writes.
scratch=$(mktemp -d "$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp )/tolvane-fuzz.XXXXXX")
trap 'rm -rf "$probe" "$scratch"' EXIT

failed=0
for name in "${targets[@]}"; do
    input=${name#fuzz_}
    corpus=$build/corpus/$input        # grows from run to run; the seeds stay as committed
    findings=$build/findings/$input
    mkdir -p "$corpus" "$findings"
    dirs=("$corpus" "$(seeds_of "$input")")
    [ -d "$root/fuzz/regressions/$input" ] && dirs+=("$root/fuzz/regressions/$input")
    log=$build/$name.log
    if TMPDIR=$scratch "$build/fuzz/$name" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4096 -seed="$seed" -print_final_stats=1 -artifact_prefix="$findings/" "${dirs[@]}" >"$log" 2>&1; then
        echo "fuzz $input: $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs in ${per}s, no finding"
    else
        echo "fuzz $input: FINDING (log: $log, input under $findings/)"
        tail -n 40 "$log"
        failed=1
    fi
done
exit $failed
